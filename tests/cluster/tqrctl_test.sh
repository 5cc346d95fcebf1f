#!/usr/bin/env bash
# tqrctl against the real masters of a two-machine cluster (n1: central
# manager, resource manager, schedd, startd; n2: schedd, startd), each
# machine with its master and its munged (one key for both):
#   - "-h n2 drain" has n2's master drain its schedd (job number requests
#     answer "Drained"), "resume" undoes it, "drain jobmgr" quietly, "-g";
#   - an ordinary user is refused by the command (7261-025); alice, an
#     administrator in n2's configuration only, is refused by n1's master;
#     a forged request (a claimed uid 0, no credential) is refused by the
#     master and changes nothing;
#   - "recycle" has the master execute itself again, "reconfig" reaches it;
#   - "stop" ends the master of the machine named, "start" starts it again
#     through the configured remote shell (a recording stand-in that runs
#     the words on the machine named, as a remote shell's server does), with
#     the words as an argument vector of quoted words; a start on a machine
#     that cannot be reached reports it and exits 1; a local stop and start;
#   - "start" by an ordinary user gets past the command's check and is
#     refused by the master itself;
#   - "-q -H" prints nothing and exits 0; a hostile LANG goes as "C";
#   - the local "rmshm" of an ordinary user is refused by the configurator
#     and exits 1, root's removes the configuration segment.
# Arguments: the directory of the programs, the directory of tq_peer_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
PEERS=${2:?peers dir}
CTL=$BIN/tqrctl
CLIENT=$PEERS/tq_peer_client
CFGR=$BIN/Talvo_configurator
[[ -x $CTL && -x $CLIENT && -x $BIN/Talvo_master && -x $BIN/Talvo_schedd ]] || sb_fail "a program is missing"
ALICE=4100

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to other users"
CLIENT_U=$(sb_user_copy "$CLIENT") || sb_fail "cannot copy tq_peer_client for nobody"
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=${TQ_PREFIX:?installed prefix}/lib")
AS_ALICE=(setpriv --reuid=$ALICE --regid=$ALICE --clear-groups)

# ---- the remote shell stand-in --------------------------------------------------------
# $TOOLS/rsh HOST [-n] -- WORDS...: records its arguments, one "[word]" each,
# in $RSHLOG, then hands the words, joined by blanks as a remote shell sends
# them, to the server loop of HOST, which runs them with "sh -c" there; its
# output comes back and its exit status is the stand-in's.  A HOST without a
# server cannot be reached: exit 255 at once.
TOOLS=$SB_ROOT/tools
Q=$SB_ROOT/rshq
RSHLOG=$SB_ROOT/rsh.log
mkdir -p "$TOOLS" "$Q" && chmod 0755 "$TOOLS" || sb_fail "no tools directory"
cat >"$TOOLS/rsh" <<EOS
#!/bin/sh
{ printf 'argv:'; for a in "\$@"; do printf ' [%s]' "\$a"; done; printf '\n'; } >>"$RSHLOG"
host=\$1; shift
[ "\$1" = -n ] && shift
[ "\$1" = -- ] && shift
d="$Q/\$host"
[ -d "\$d" ] || { echo "rsh: \$host: unreachable" >&2; exit 255; }
n=\$\$.\$(date +%s%N)
printf '%s' "\$*" >"\$d/.req.\$n" && mv "\$d/.req.\$n" "\$d/req.\$n"
i=0
while [ ! -e "\$d/done.\$n" ]; do
    i=\$((i + 1)); [ \$i -gt 600 ] && { echo "rsh: \$host: no answer" >&2; exit 255; }
    sleep 0.1
done
cat "\$d/out.\$n"
exit \$(cat "\$d/done.\$n")
EOS
cat >"$TOOLS/rshd" <<EOS
#!/bin/sh
# The server loop of one host: runs each request with the shell, as the
# server of a remote shell does.
d="$Q/\$1"
mkdir -p "\$d"
while :; do
    for r in "\$d"/req.*; do
        [ -e "\$r" ] || continue
        n=\${r##*/req.}
        mv "\$r" "\$d/run.\$n"
        sh -c "\$(cat "\$d/run.\$n")" </dev/null >"\$d/out.\$n" 2>&1
        echo \$? >"\$d/.done.\$n" && mv "\$d/.done.\$n" "\$d/done.\$n"
    done
    sleep 0.1
done
EOS
chmod 0755 "$TOOLS/rsh" "$TOOLS/rshd"

# ---- munged on each machine (one key), at the configuration's MUNGE_SOCKET ------------------
mkdir -m 0700 "$SB_ROOT/mungekey" || sb_fail "no munge key directory"
KEY=$SB_ROOT/mungekey/key
/usr/sbin/mungekey --create --keyfile="$KEY" >/dev/null 2>&1 || sb_fail "no munge key"
for h in n1 n2; do sb_munged $h "$SB_ROOT/$h/munge" "$KEY" || sb_fail "munged did not come up on $h"; done

# ---- the cluster's configuration (TALVO_ADMIN differs: alice only on n2) ------------------
for h in n1 n2; do
    r=$SB_ROOT/$h
    admins=root
    [[ $h == n2 ]] && admins="root alice"
    sb_run $h sh -c "echo 'alice:x:$ALICE:$ALICE::/nonexistent:/bin/sh' >>/etc/passwd &&
        echo 'alice:x:$ALICE:' >>/etc/group" || sb_fail "no user alice on $h"
    sb_run $h mkdir -p /etc/talvoren "$r/spool" "$r/log" "$r/comm" "$r/execute" || sb_fail "no directories on $h"
    chmod 0777 "$r/comm"
    sb_write_file $h /etc/Talvo.cfg <<EOF || sb_fail "no /etc/Talvo.cfg on $h"
TalvoUserid = root
TalvoGroupid = root
TalvoConfig = /etc/talvoren/talvo.config
EOF
    sb_write_file $h /etc/talvoren/talvo.config <<EOF || sb_fail "no configuration on $h"
BIN              = $BIN
LOCAL_DIR        = $r
SPOOL            = \$(LOCAL_DIR)/spool
LOG              = \$(LOCAL_DIR)/log
EXECUTE          = \$(LOCAL_DIR)/execute
COMM             = \$(LOCAL_DIR)/comm
TALVO_ADMIN      = $admins
TQ_RSH_COMMAND   = $TOOLS/rsh
MUNGE_SOCKET     = $r/munge/socket
MASTER           = \$(BIN)/Talvo_master
MASTER_LOG       = \$(LOG)/MasterLog
SCHEDD           = \$(BIN)/Talvo_schedd
SCHEDD_LOG       = \$(LOG)/SchedLog
RESOURCE_MGR     = \$(BIN)/Talvo_resource_mgr
RESOURCE_MGR_LOG = \$(LOG)/ResMgrLog
NEGOTIATOR       = \$(BIN)/Talvo_negotiator
NEGOTIATOR_LOG   = \$(LOG)/NegotiatorLog
NEGOTIATOR_AUTONOMOUS = true
STARTD           = \$(BIN)/Talvo_startd
STARTD_LOG       = \$(LOG)/StartLog
STARTD_AUTONOMOUS = true
STARTER          = \$(BIN)/Talvo_starter
STARTER_LOG      = \$(LOG)/StarterLog
tq_cluster: type = cluster
    central_manager_list = n1
    resource_mgr_list    = n1
    schedd_list          = n1 n2
n1: type = machine
    central_manager  = true
    schedd_host      = true
    startd           = true
    resource_manager = true
n2: type = machine
    schedd_host      = true
    startd           = true
default: type = class
batch: type = class
default: type = user
    default_class = batch
default: type = group
EOF
    out=$(sb_run $h "$CFGR" 2>&1) || sb_fail "the configuration of $h does not load: $out"
done

# port_open HOST PORT: something listens on it now.
port_open() { sb_wait_port "$1" "$2" tcp 0 >/dev/null 2>&1; }
# wait_closed HOST PORT SECONDS: until nothing listens on it.
wait_closed() {
    local i
    for ((i = 0; i < $3 * 10; i++)); do port_open "$1" "$2" || return 0; sleep 0.1; done
    return 1
}
# wait_master HOST: its master and schedd listen.
wait_master() {
    sb_wait_port "$1" 9616 tcp 30 || sb_fail "no master on $1: $(tail -5 $SB_ROOT/$1/log/MasterLog 2>/dev/null)"
    sb_wait_port "$1" 9605 tcp 30 || sb_fail "no schedd on $1: $(tail -5 $SB_ROOT/$1/log/MasterLog 2>/dev/null)"
}
sb_bg n1 master.out "$BIN/Talvo_master" -f
wait_master n1
sb_bg n2 master.out "$BIN/Talvo_master" -f
wait_master n2
sb_bg n2 rshd.out "$TOOLS/rshd" n2
for ((i = 0; i < 50; i++)); do [[ -d $Q/n2 ]] && break; sleep 0.1; done

# ctl HOST [WRAPPER...] -- ARGS...: tqrctl on HOST; OUT its output, RC its exit.
ctl() {
    local host=$1 wrap=()
    shift
    while [[ $1 != -- ]]; do wrap+=("$1"); shift; done
    shift
    OUT=$(sb_run $host "${wrap[@]}" "$CTL" "$@" 2>&1 </dev/null)
    RC=$?
}
# jobid HOST: a job number request to the schedd of HOST.
jobid() { sb_run n1 "$CLIENT" "$1" 9605 30 8 2 --reply s,i 2>&1; }
schedlog() { cat "$SB_ROOT/$1/log/SchedLog" 2>/dev/null; }
count_in() { schedlog "$1" | grep -cF -- "$2" || true; }
wait_count() { # HOST TEXT N: SchedLog of HOST holds TEXT N times (10 s)
    local i
    for ((i = 0; i < 100; i++)); do (($(count_in "$1" "$2") >= $3)) && return 0; sleep 0.1; done
    return 1
}
DRAINED="DRAIN_COMMAND: Schedd is draining."
RESUMED="RESUME_COMMAND: Schedd is resuming"
expect_drained() {
    local out
    out=$(jobid "$1")
    [[ $out == 'string:"Drained" int:-1' ]] || sb_fail "$2: the schedd of $1 is not drained: $out"
}
expect_numbers() {
    local out
    out=$(jobid "$1")
    [[ $out =~ ^string:\"$1\"\ int:[1-9][0-9]*$ ]] || sb_fail "$2: the schedd of $1 gives no job number: $out"
}
wait_numbers() {
    local i
    for ((i = 0; i < 100; i++)); do [[ $(jobid "$1") =~ int:[1-9] ]] && return 0; sleep 0.1; done
    sb_fail "$2: the schedd of $1 gives no job number: $(jobid "$1")"
}
wait_numbers n1 "start"
wait_numbers n2 "start"

# ---- options --------------------------------------------------------------------------
ctl n1 -- -q -H
sb_expect_eq "-q -H: exit" 0 "$RC"
sb_expect_eq "-q -H: output" "" "$OUT"
ctl n1 -- -H
[[ $RC == 0 && $OUT == *'-g means "send command to all machines in the cluster"'* ]] || sb_fail "-H: $RC $OUT"

# ---- drain and resume ------------------------------------------------------------------
ctl n1 -- -h n2 drain
sb_expect_eq "drain n2: exit" 0 "$RC"
sb_expect_eq "drain n2: output" "tqrctl: Sent drain command to host n2" "$OUT"
wait_count n2 "$DRAINED" 1 || sb_fail "n2's schedd did not drain: $(schedlog n2 | tail -5)"
expect_drained n2 "drain"
expect_numbers n1 "n1 while n2 is drained"
echo "ok: tqrctl -h n2 drain: n2's schedd is drained, n1's is not"

ctl n1 -- -h n2 resume
sb_expect_eq "resume n2: exit" 0 "$RC"
sb_expect_eq "resume n2: output" "tqrctl: Sent resume command to host n2" "$OUT"
wait_count n2 "$RESUMED" 1 || sb_fail "n2's schedd did not resume"
wait_numbers n2 "resume"
echo "ok: tqrctl -h n2 resume undoes it"

ctl n2 -- -q drain jobmgr -h n2
sb_expect_eq "quiet drain jobmgr: exit" 0 "$RC"
sb_expect_eq "quiet drain jobmgr: output" "" "$OUT"
wait_count n2 "$DRAINED" 2 || sb_fail "drain jobmgr did not drain n2's schedd"
expect_drained n2 "drain jobmgr"
ctl n1 -- -g resume
sb_expect_eq "-g resume: exit" 0 "$RC"
[[ $OUT == *"Sent resume command to host n1"* && $OUT == *"Sent resume command to host n2"* ]] ||
    sb_fail "-g resume: $OUT"
wait_numbers n2 "-g resume"
echo "ok: a quiet drain jobmgr from n2 itself, and -g resume to both machines"

# ---- refusals ----------------------------------------------------------------------------
before=$(count_in n2 "$DRAINED")
ctl n1 "${NOBODY[@]}" -- -h n2 drain
sb_expect_eq "nobody: exit" 1 "$RC"
sb_expect_eq "nobody: output" "tqrctl: 7261-025 Only the Talvoren administrator is permitted to issue this command." "$OUT"
# alice passes n2's own check, and n1's master refuses her.
ctl n2 "${AS_ALICE[@]}" -- -h n1 drain
sb_expect_eq "alice to n1: exit" 1 "$RC"
sb_expect_eq "alice to n1: output" "tqrctl: 7261-025 Only the Talvoren administrator is permitted to issue this command." "$OUT"
grep -q "Control request from n2 refused: alice is not in TALVO_ADMIN" $SB_ROOT/n1/log/MasterLog ||
    sb_fail "n1's master did not say why: $(grep -i control $SB_ROOT/n1/log/MasterLog | tail -3)"
# Forged requests: nobody's credential with a claim of root, and no credential.
for item in sctl:4:0:root:n2 ctl:4:0:root:n2; do
    a=$(sb_run n1 "${NOBODY[@]}" "$CLIENT_U" n2 9616 71 8 9 --answer --munge-socket "$SB_ROOT/n1/munge/socket" "$item" 2>&1)
    sb_expect_eq "forged $item: the master's answer" "int:-1" "$a"
done
grep -q "the request claims user root (uid 0) but comes from nobody (uid 65534)" $SB_ROOT/n2/log/MasterLog ||
    sb_fail "n2's master did not take nobody's credential for nobody: $(grep -i refused $SB_ROOT/n2/log/MasterLog | tail -3)"
sleep 1
sb_expect_eq "drains after the refusals" "$before" "$(count_in n2 "$DRAINED")"
expect_numbers n1 "after the refusals"
expect_numbers n2 "after the refusals"
echo "ok: an ordinary user, an administrator of another machine and forged requests are refused"

# ---- recycle and reconfig -------------------------------------------------------------------
mpid=$(sb_run n2 pgrep -x Talvo_master | head -1)
ctl n1 -- -h n2 recycle
sb_expect_eq "recycle n2: exit" 0 "$RC"
sb_expect_eq "recycle n2: output" "tqrctl: Sent recycle command to host n2" "$OUT"
# The recycled master executes itself again with "-r" (the same process).
for ((i = 0; i < 300; i++)); do
    [[ $(sb_run n2 cat /proc/$mpid/cmdline 2>/dev/null | tr '\0' ' ') == *" -r"* ]] && break
    sleep 0.1
done
[[ $(sb_run n2 cat /proc/$mpid/cmdline 2>/dev/null | tr '\0' ' ') == *" -r"* ]] ||
    sb_fail "n2's master was not recycled: $(grep -i recycl $SB_ROOT/n2/log/MasterLog | tail -3)"
wait_master n2
wait_numbers n2 "after the recycle"
ctl n1 -- -q -h n2 reconfig
sb_expect_eq "reconfig n2: exit" 0 "$RC"
sb_expect_eq "reconfig n2: output" "" "$OUT"
for ((i = 0; i < 100; i++)); do grep -q "Got RECONFIG command" $SB_ROOT/n2/log/MasterLog && break; sleep 0.1; done
grep -q "Got RECONFIG command" $SB_ROOT/n2/log/MasterLog || sb_fail "n2's master got no reconfig"
echo "ok: recycle has n2's master execute itself again, reconfig reaches it"

# ---- stop and start through the remote shell ------------------------------------------------
ctl n1 -- -h n2 stop
sb_expect_eq "stop n2: exit" 0 "$RC"
sb_expect_eq "stop n2: output" "tqrctl: Sent stop command to host n2" "$OUT"
wait_closed n2 9616 30 || sb_fail "n2's master did not stop"
wait_closed n2 9605 30 || sb_fail "n2's schedd did not stop"
ctl n1 -- -h n2 drain
sb_expect_eq "drain of a stopped master: exit" 1 "$RC"
sb_expect_eq "drain of a stopped master" "tqrctl: 7261-183 Error occurred sending drain command to n2" "$OUT"
echo "ok: stop ends n2's master and its daemons; a request to it then fails and says so"

: >"$RSHLOG"
ctl n1 -- -h n2 start
sb_expect_eq "start n2: exit" 0 "$RC"
sb_expect_eq "the remote shell's arguments" "argv: [n2] [-n] [--] ['$BIN/tqrctl'] ['start']" "$(cat "$RSHLOG")"
[[ $OUT == *"tqrctl: Attempting to start Talvoren on host n2"* ]] || sb_fail "start n2 output: $OUT"
wait_master n2
wait_numbers n2 "after the start"
echo "ok: start runs tqrctl on n2 through the remote shell, which starts the master"

: >"$RSHLOG"
ctl n1 -- -q -h n9 start
sb_expect_eq "start on an unreachable machine: exit" 1 "$RC"
[[ $OUT == *"Talvoren could not be started on n9 (exit status 255)."* ]] || sb_fail "unreachable start: $OUT"
sb_expect_eq "its arguments" "argv: [n9] [-n] [--] ['$BIN/tqrctl'] ['-q'] ['start']" "$(cat "$RSHLOG")"
echo "ok: a start that the remote shell cannot carry out is reported, exit 1"

# A hostile LANG goes as "C", and nothing of it runs on n2.
: >"$RSHLOG"
ctl n1 env "LANG=C;touch $SB_ROOT/n2/owned" -- -h n2 version
grep -qF "[LANG=C] ['$BIN/Talvo_master'] ['-E']" "$RSHLOG" || sb_fail "version's arguments: $(cat "$RSHLOG")"
[[ -e $SB_ROOT/n2/owned ]] && sb_fail "the LANG of the caller ran on n2"
echo "ok: version on n2: LANG=C and quoted words"

# An ordinary user's start gets past the command's check; the master
# itself refuses to run for that user.
ctl n2 "${NOBODY[@]}" -- start
sb_expect_eq "nobody's start: exit" 1 "$RC"
[[ $OUT != *7261-025* && $OUT == *"Attempting to start Talvoren on host n2"* &&
    $OUT == *"Talvoren could not be started on n2 (exit status 1)."* ]] || sb_fail "nobody's start: $OUT"
[[ $OUT == *"may not"* ]] || sb_fail "the master's refusal was not shown: $OUT"
port_open n2 9616 || sb_fail "n2's master went away"
echo "ok: start by an ordinary user is not refused by tqrctl, and the master refuses it"

# ---- a local stop and start ---------------------------------------------------------------------
ctl n2 -- stop
sb_expect_eq "local stop: exit" 0 "$RC"
wait_closed n2 9616 30 || sb_fail "the local stop did not stop n2's master"
ctl n2 -- start
sb_expect_eq "local start: exit" 0 "$RC"
[[ $OUT == "tqrctl: Attempting to start Talvoren on host n2"$'\n'"Talvo_master "* ]] || sb_fail "local start: $OUT"
wait_master n2
echo "ok: a local stop and start on n2"

ctl n1 -- -g stop
sb_expect_eq "-g stop: exit" 0 "$RC"
wait_closed n1 9616 30 || sb_fail "n1's master did not stop"
wait_closed n2 9616 30 || sb_fail "n2's master did not stop"

# ---- the local rmshm: the configurator's, with its own check of the real user ----------------
segments() { sb_run n1 ipcs -m | grep -c '^0x' || true; }
((($(segments)) > 0)) || sb_fail "no configuration segment on n1"
ctl n1 "${NOBODY[@]}" -- rmshm
sb_expect_eq "nobody's rmshm: exit" 1 "$RC"
[[ $OUT == *"Only root or a Talvoren administrator may use the -d option."* ]] || sb_fail "nobody's rmshm: $OUT"
((($(segments)) > 0)) || sb_fail "nobody's rmshm removed the segment"
ctl n1 -- rmshm
sb_expect_eq "root's rmshm: exit" 0 "$RC"
sb_expect_eq "segments after root's rmshm" 0 "$(segments)"
echo "ok: the local rmshm is refused to an ordinary user (exit 1) and removes the segment for root"
echo "PASS: tqrctl"
