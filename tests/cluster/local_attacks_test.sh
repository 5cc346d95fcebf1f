#!/usr/bin/env bash
# What an ordinary user of a cluster machine (nobody, uid 65534) can do to
# the daemons of that machine, each row with the legitimate case beside it:
#   - job numbers: nobody floods the schedd with more job number requests
#     (GetJobid, 30) than the number window holds, on one kept connection,
#     while alice's submission waits between its number and its job; her
#     job is still taken, and the flood leaves no TIME-WAIT sockets; on the
#     Unix socket, and over TCP (alice proven by MUNGE, nobody's flood in
#     the old form that proves no user);
#   - the history file: a symbolic link that nobody planted under its name
#     is neither opened nor has its target's mode changed; a plain file
#     gets the history mode;
#   - the resource manager's lock file: one that nobody made and holds, and
#     one left open to others that nobody holds, keep it from nothing; a
#     second resource manager (same COMM, or another COMM) ends with exit
#     code 1 and the reason, and the first one keeps its port and socket;
#   - the set-user-id master: nobody is refused with the reason (exit 1),
#     an administrator of TALVO_ADMIN is not, "-v" stays open to all;
#   - tqcheckpriv on a FIFO answers at once.
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers (tqsubmit, Talvo_negotiator).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the users"
FLOOD=$(sb_user_copy "$TQ_TOOLS/tq_localattack") || sb_fail "cannot copy tq_localattack for the user"
NEG=$PEERS/Talvo_negotiator
RESMGR=$BIN/Talvo_resource_mgr
command -v strace >/dev/null || { echo "strace is not installed"; exit 77; }
command -v flock >/dev/null || { echo "flock is not installed"; exit 77; }
ALICE=4100

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the users"
sb_run $H chmod 0711 "$HR" || sb_fail "cannot open $HR"
# alice: a second ordinary user, and an administrator (TALVO_ADMIN).
sb_run $H sh -c "echo 'alice:x:$ALICE:$ALICE::/nonexistent:/bin/sh' >>/etc/passwd &&
    echo 'alice:x:$ALICE:' >>/etc/group" || sb_fail "no user alice"
as() {
    local uid=$1
    shift
    sb_run $H setpriv --reuid=$uid --regid=$uid --clear-groups -- env --chdir=/ "LD_LIBRARY_PATH=$TQ_PREFIX/lib" "$@"
}
MD=$HR/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"

# The history files lie in a directory that nobody may write.
HD=$HR/hist
sb_run $H mkdir -p "$HD" && sb_run $H chown 65534:65534 "$HD" || sb_fail "no history directory"
schedd_config SCHEDD_INTERVAL=60 "MUNGE_SOCKET=$MD/socket" "machine_list=$H" "HISTORY=$HD/history" \
    "RESERVATION_HISTORY=$HD/reservation_history" || sb_fail "configuration not loaded"
sb_run $H sed -i -e 's/^TALVO_ADMIN .*/TALVO_ADMIN = root alice/' -e 's/^ACCT .*/ACCT = A_ON A_RES/' \
    /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "configuration not reloaded"

# nobody plants a link to a root file under the job history file's name,
# and makes the reservation history file a plain file of its own.
VICTIM=$HR/victim
echo "root's own" >"$VICTIM" && chmod 0644 "$VICTIM" || sb_fail "no victim file"
as 65534 ln -s "$VICTIM" "$HD/history" || sb_fail "nobody cannot plant the link"
as 65534 sh -c "umask 022 && : >'$HD/reservation_history'" || sb_fail "nobody cannot make the file"

sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
RMD_PID=$RESMGR_PID
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
SOCK=$HR/comm/Talvo_schedd_stream
for ((i = 0; i < 50; i++)); do [[ -S $SOCK ]] && break; sleep 0.1; done
sb_run $H chmod 0755 "$HR/comm"

# -- the history file ----------------------------------------------------------------
wait_for "$SCHEDLOG" "Cannot open history file $HD/history" 10 || sb_fail "the planted link was not refused"
sb_expect_eq "the link's target keeps its mode" 644 "$(stat -c %a "$VICTIM")"
sb_expect_eq "the link's target keeps its text" "root's own" "$(cat "$VICTIM")"
sb_expect_eq "the link stays a link" symbolic "$(stat -c %F "$HD/history" | cut -d' ' -f1)"
sb_expect_eq "a plain history file gets the history mode" 660 "$(stat -c %a "$HD/reservation_history")"

# -- job numbers: nobody's flood beside alice's submission ------------------------------
U=$HR/alice
sb_run $H mkdir -p "$U" && sb_run $H chown $ALICE:$ALICE "$U" || sb_fail "no directory for alice"
as $ALICE sh -c "cd '$U' && printf '#!/bin/sh\ntrue\n' >w.sh && chmod 0755 w.sh &&
    printf 'executable = ./w.sh\nnotification = never\nqueue\n' >one.jcf" || sb_fail "no job for alice"
out=$(as $ALICE sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' one.jcf" 2>&1) || sb_fail "alice's submission failed: $out"
[[ $out =~ ^$H\.[0-9]+$ ]] || sb_fail "alice's tqsubmit printed \"$out\""
echo "ok: alice's submission without a flood"

# hold_alice ARGS...: alice's submitter (tqsubmit ARGS one.jcf) is stopped,
# under strace, right after its first send (the job number request): the
# schedd hands her a number, and she has not sent her job yet.  HELD is the
# stopped tqsubmit, ALICE_OUT its output file.
hold_alice() {
    ALICE_OUT=$HR/log/alice-$1.out
    local tag=$1
    shift
    sb_bg $H "alice-$tag.out" setpriv --reuid=$ALICE --regid=$ALICE --clear-groups -- env --chdir="$U" \
        "LD_LIBRARY_PATH=$TQ_PREFIX/lib" sh -c "strace -qq -o /dev/null -e trace=sendto \
            -e inject=sendto:signal=SIGSTOP:when=1 '$SUBMIT' $* one.jcf; echo rc=\$?"
    local ash=$SB_LAST_PID st ts i
    HELD=""
    for ((i = 0; i < 100; i++)); do
        st=$(pgrep -P "$ash" -x strace | head -1)
        ts=${st:+$(pgrep -P "$st" -x tqsubmit | head -1)}
        if [[ -n $ts && $(awk '{print $3}' /proc/$ts/stat 2>/dev/null) == [tT] ]]; then
            sleep 0.5
            [[ $(awk '{print $3}' /proc/$ts/stat 2>/dev/null) == [tT] ]] && { HELD=$ts; break; }
        fi
        sleep 0.1
    done
    [[ -n $HELD ]] || sb_fail "alice's submitter ($tag) was not seen waiting with its number"
}
# release_alice: her submitter goes on; her job must be taken.
release_alice() {
    local i
    kill -CONT "$HELD" 2>/dev/null
    for ((i = 0; i < 100; i++)); do grep -q '^rc=' "$ALICE_OUT" 2>/dev/null && break; sleep 0.1; done
    grep -qx 'rc=0' "$ALICE_OUT" || sb_fail "alice's held submission failed: $(cat "$ALICE_OUT")"
    grep -qE "^$H\.[0-9]+$" "$ALICE_OUT" || sb_fail "alice's held submission printed: $(cat "$ALICE_OUT")"
    grep -qF "its number was not handed out by this schedd" "$SCHEDLOG" && sb_fail "a job number was refused"
    return 0
}
# flood TARGET: nobody asks for more numbers than the window holds, on one
# connection to TARGET (the Unix socket, or HOST:PORT), in the form that
# proves no user; the flood leaves no TIME-WAIT sockets.
FLOOD_N=66000
flood() {
    local out tw
    out=$(as 65534 "$FLOOD" jobids "$1" $FLOOD_N) || sb_fail "the flood was not answered on its connection: $out"
    [[ $out == "numbers $FLOOD_N "* ]] || sb_fail "the flood got: $out"
    tw=$(sb_run $H ss -Htan state time-wait | wc -l)
    ((tw < 50)) || sb_fail "$tw sockets in TIME-WAIT after the flood"
    echo "ok: $FLOOD_N job numbers answered on one connection to $1 ($tw sockets in TIME-WAIT)"
}
# The rows: alice's submission on the Unix socket (the kernel proves her)
# beside nobody's flood there; and alice's submission over TCP (MUNGE
# proves her on the job number request) beside nobody's flood over TCP in
# the old form, which only the address answers for: the flood evicts only
# the address's own numbers, never the proven user's.
hold_alice unix -c "'$HR/comm'"
flood "$SOCK"
release_alice
echo "ok: alice's job on the Unix socket is taken after nobody's flood of $FLOOD_N numbers"
hold_alice tcp -s $H -m "'$MD/socket'"
flood $H:9605
release_alice
echo "ok: alice's job over TCP is taken after nobody's flood of $FLOOD_N numbers by address"

# -- a second schedd ----------------------------------------------------------------------
daemon_start Talvo_schedd "$HR/log/schedd-second.out" "$SCHEDD" -f -c "$HR/comm"
daemon_wait 20
sb_expect_eq "a second schedd ends with" 1 "$DSTATUS"
grep -qF "Talvo_schedd: Not started: cannot listen on stream port 9605" "$HR/log/schedd-second.out" ||
    sb_fail "no reason from the second schedd: $(cat "$HR/log/schedd-second.out")"
[[ $(count_of "$SCHEDLOG" "TALVO_SCHEDD STARTING UP") == 1 ]] || sb_fail "the second schedd wrote into the first one's log"
kill -0 "$SPID" 2>/dev/null || sb_fail "the first schedd ended"
out=$(as 65534 "$FLOOD" jobids "$SOCK" 1) || sb_fail "the first schedd's Unix socket does not answer: $out"
echo "ok: a second schedd ends with exit code 1; the first keeps its socket"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with $SSTATUS"
kill "$RMD_PID" 2>/dev/null
for ((i = 0; i < 100; i++)); do sb_run $H ss -Hltn "sport = :9618" | grep -q . || break; sleep 0.1; done

# -- the resource manager's lock file -------------------------------------------------
RMLOG=$HR/log/ResMgrLog
LOCK=$HR/comm/Talvo_resource_mgr.lock
# The resource manager of the schedd's part above left its own lock file.
sb_run $H rm -f "$LOCK"
sb_run $H chmod 1777 "$HR/comm"
# rm_start TAG: the resource manager in the background (RPID, RNPID).
rm_start() {
    daemon_start Talvo_resource_ "$HR/log/resmgr-$1.out" "$RESMGR" -f -c "$HR/comm"
    RPID=$DPID RNPID=$DNPID
}
rm_stop() {
    kill -TERM "$RPID" 2>/dev/null
    daemon_wait 20 "$RPID" "$RNPID"
}
# A lock file that nobody made and holds.
sb_bg $H holder1.out setpriv --reuid=65534 --regid=65534 --clear-groups -- flock -x "$LOCK" sleep 600
HOLDER=$SB_LAST_PID
for ((i = 0; i < 50; i++)); do [[ $(stat -c %u "$LOCK" 2>/dev/null) == 65534 ]] && break; sleep 0.1; done
[[ $(stat -c %u "$LOCK" 2>/dev/null) == 65534 ]] || sb_fail "nobody did not make the lock file"
rm_start held-by-owner
sb_wait_port $H 9618 tcp 15 || sb_fail "the resource manager did not start beside nobody's lock: $(cat "$HR/log/resmgr-held-by-owner.out")"
wait_for "$HR/log/resmgr-held-by-owner.out" "(uid 65534, mode 100644) is not this daemon's own file; it is replaced" 5 ||
    sb_fail "the replaced lock file was not told: $(cat "$HR/log/resmgr-held-by-owner.out")"
sb_expect_eq "the lock file is the daemon's own" "0:600" "$(stat -c %u:%a "$LOCK")"
echo "ok: a lock file that nobody made and holds is replaced"

# -- a second resource manager -----------------------------------------------------------
daemon_start Talvo_resource_ "$HR/log/resmgr-second.out" "$RESMGR" -f -c "$HR/comm"
daemon_wait 15
sb_expect_eq "a second resource manager with the same COMM ends with" 1 "$DSTATUS"
grep -qE "Another Talvo_resource_mgr \(pid [0-9]+\) is running" "$HR/log/resmgr-second.out" ||
    sb_fail "no reason from the second: $(cat "$HR/log/resmgr-second.out")"
sb_run $H mkdir -p "$HR/comm2" && sb_run $H chmod 0777 "$HR/comm2"
banners=$(count_of "$RMLOG" "TALVO_RESOURCE_MANAGER_DAEMON STARTING UP")
daemon_start Talvo_resource_ "$HR/log/resmgr-third.out" "$RESMGR" -f -c "$HR/comm2"
daemon_wait 15
sb_expect_eq "a second resource manager with another COMM ends with" 1 "$DSTATUS"
grep -qF "Not started: cannot listen on stream port 9618" "$HR/log/resmgr-third.out" ||
    sb_fail "no reason from the third: $(cat "$HR/log/resmgr-third.out")"
[[ -S $HR/comm2/resource_mgr_stream ]] && sb_fail "the third opened its Unix socket"
sb_expect_eq "start-up banners in the first one's log" "$banners" \
    "$(count_of "$RMLOG" "TALVO_RESOURCE_MANAGER_DAEMON STARTING UP")"
kill -0 "$RPID" 2>/dev/null || sb_fail "the first resource manager ended"
sb_run $H test -S "$HR/comm/resource_mgr_stream" || sb_fail "the first one's Unix socket is gone"
sb_wait_port $H 9618 tcp 2 || sb_fail "the first one's port is gone"
echo "ok: a second resource manager ends with exit code 1 and the reason; the first goes on"
rm_stop
[[ $DSTATUS == 0 ]] || sb_fail "the resource manager ended with $DSTATUS"
kill "$HOLDER" 2>/dev/null

# A lock file that an older daemon left open to others, held by nobody
# through a descriptor opened for reading.
rm -f "$LOCK" && echo 1 >"$LOCK" && chmod 0644 "$LOCK" || sb_fail "no open lock file"
sb_bg $H holder2.out setpriv --reuid=65534 --regid=65534 --clear-groups -- flock -s "$LOCK" sleep 600
HOLDER=$SB_LAST_PID
for ((i = 0; i < 50; i++)); do sb_run $H flock -n -x "$LOCK" true || break; sleep 0.1; done
sb_run $H flock -n -x "$LOCK" true && sb_fail "nobody does not hold the lock"
rm_start held-by-reader
sb_wait_port $H 9618 tcp 15 || sb_fail "the resource manager did not start beside nobody's hold: $(cat "$HR/log/resmgr-held-by-reader.out")"
wait_for "$HR/log/resmgr-held-by-reader.out" "is held by a process that is no Talvo_resource_mgr; it is replaced" 5 ||
    sb_fail "the held lock file was not told: $(cat "$HR/log/resmgr-held-by-reader.out")"
sb_expect_eq "the new lock file is the daemon's own" "0:600" "$(stat -c %u:%a "$LOCK")"
rm_stop
kill "$HOLDER" 2>/dev/null
echo "ok: a lock file that nobody holds for reading is replaced"

# -- the set-user-id master ------------------------------------------------------------
[[ -u $BIN/Talvo_master ]] || sb_fail "Talvo_master is not installed set-user-id"
out=$(as 65534 "$BIN/Talvo_master" -f 2>&1)
rc=$?
sb_expect_eq "the master run by nobody ends with" 1 "$rc"
[[ $out == *"Only root or a Talvoren administrator (TALVO_ADMIN) may run the master; nobody (uid 65534) may not."* ]] ||
    sb_fail "nobody's master said: $out"
out=$(as 65534 "$BIN/Talvo_master" -V 2>&1)
[[ $? == 1 && $out == *"may not"* ]] || sb_fail "nobody's version report of the daemons was run: $out"
out=$(as 65534 "$BIN/Talvo_master" -v 2>&1) || sb_fail "-v for nobody failed: $out"
[[ $out == Talvo_master* ]] || sb_fail "-v for nobody printed: $out"
out=$(as $ALICE "$BIN/Talvo_master" -V 2>&1)
[[ $out == *"may not"* ]] && sb_fail "the administrator alice was refused: $out"
# Past the check she reaches the configuration's own checks.
[[ $out == *"config file"* || $out == *Talvo_* ]] || sb_fail "alice's version report: $out"
echo "ok: the set-user-id master refuses nobody and serves the administrator"

# -- tqcheckpriv on a FIFO ---------------------------------------------------------------
CP=$HR/cp
sb_run $H mkdir -p "$CP" && sb_run $H chown 65534:65534 "$CP" || sb_fail "no directory for tqcheckpriv"
as 65534 sh -c "cd '$CP' && mkfifo fifo && echo x >in" || sb_fail "no FIFO"
check() { as 65534 timeout 10 "$BIN/tqcheckpriv" "$CP" "$@" >/dev/null 2>&1; echo $?; }
sb_expect_eq "tqcheckpriv on plain files" 0 "$(check in out err)"
sb_expect_eq "tqcheckpriv with a FIFO as input" 0 "$(check fifo out err)"
sb_expect_eq "tqcheckpriv with a FIFO nobody reads as output" 254 "$(check in fifo err)"
echo "ok: tqcheckpriv never waits on a FIFO"

echo "PASS: local attacks"
