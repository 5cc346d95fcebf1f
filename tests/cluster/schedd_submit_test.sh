#!/usr/bin/env bash
# Job intake: tqsubmit run by an ordinary user against the schedd, with the
# central manager stand-in recording the new-job notice.  The job id, the
# spool files under their final names, the job after a restart and after
# kill -9, exactly one JobArrived at the central manager, the drained
# schedd, a submission over TCP with a MUNGE credential from this host's own
# munged, and the bad input that tqsubmit refuses before it sends anything.
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers (Talvo_negotiator, tqsubmit), the master double's.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
MASTERD=${4:?master double dir}
source "$(dirname "$0")/schedd_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
NEG=$PEERS/Talvo_negotiator

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
# The ordinary user must reach the host's tree, which lies in this run's
# private directory.
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"

# This host's own munged with a key made here; never the machine's.
MD=$HR/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"

schedd_config SCHEDD_INTERVAL=60 "MUNGE_SOCKET=$MD/socket" "machine_list=$H node2" || sb_fail "configuration not loaded"
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
NEG_PID=$SB_LAST_PID
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"

# The user's directory: a job command file of two steps and its script.
U=$HR/user
sb_run $H mkdir -p "$U" && sb_run $H chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho \$1\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script"
as_user sh -c "cd '$U' && cat >demo.jcf" <<'EOF' || sb_fail "no job command file"
job_name   = demo
executable = ./work.sh
arguments  = 5
output     = demo.$(jobid).$(stepid).out
notification = never
queue
arguments  = 10
queue
EOF
submit() { as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' -m '$MD/socket' $*"; }

schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
for ((i = 0; i < 50; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
sb_run $H chmod 0755 "$HR/comm"

# -- the job over the Unix socket ------------------------------------------------
out=$(submit demo.jcf 2>&1) || sb_fail "tqsubmit failed: $out"
[[ $out =~ ^$H\.([0-9]+)$ ]] || sb_fail "tqsubmit printed \"$out\", not the job id"
KEY=${BASH_REMATCH[1]}
K6=$(printf '%06d' "$KEY")
for f in job$K6.ickpt.0 job$K6.ickpt.1 job$K6.jcf; do
    [[ -f $HR/spool/$f ]] || sb_fail "the spool has no $f"
done
cmp -s "$HR/spool/job$K6.ickpt.0" "$U/work.sh" || sb_fail "the executable in the spool differs"
cmp -s "$HR/spool/job$K6.jcf" "$U/demo.jcf" || sb_fail "the job command file in the spool differs"
ls "$HR/spool" | grep -q '\.tmp$' && sb_fail "a transfer name is left in the spool"
grep -qF "JOB_ARRIVED: Receiving job from request." "$SCHEDLOG" || sb_fail "no arrival in the log"
echo "ok: tqsubmit printed $out; two executables and the job command file in the spool"

for ((i = 0; i < 50; i++)); do grep -qP "\tin\t7\tJobArrived\t" "$HR/neg.rec" 2>/dev/null && break; sleep 0.1; done
n=$(grep -cP "\tin\t7\tJobArrived\t" "$HR/neg.rec")
[[ $n == 1 ]] || sb_fail "the central manager received $n JobArrived"
grep -P "\tin\t7\t" "$HR/neg.rec" | grep -qF "job=\"$out\",owner=\"nobody\",steps=$out.0/$out.1" ||
    sb_fail "JobArrived items: $(grep -P '\tin\t7\t' "$HR/neg.rec")"
echo "ok: exactly one JobArrived at the central manager, owner nobody"

# -- read back after a restart and after kill -9 -----------------------------------
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
schedd_start
wait_for "$SCHEDLOG" "1 jobs with 2 steps read from the job queue." 15 || sb_fail "the job was not read back"
out2=$(submit -n demo.jcf 2>&1) || sb_fail "second tqsubmit failed: $out2"
sleep 0.3
schedd_stop KILL 10
schedd_start
wait_for "$SCHEDLOG" "2 jobs with 4 steps read from the job queue." 15 || sb_fail "the jobs were not read back after kill -9"
[[ -f $HR/spool/job$K6.ickpt.1 ]] || sb_fail "the first job's files went at the read-back"
echo "ok: the jobs are read back after a restart and after kill -9"

# -- over TCP with a MUNGE credential -------------------------------------------------
out3=$(submit -s $H demo.jcf 2>&1) || sb_fail "tqsubmit over TCP failed: $out3"
[[ $out3 =~ ^$H\.[0-9]+$ ]] || sb_fail "tqsubmit over TCP printed \"$out3\""
echo "ok: a submission over TCP proven by MUNGE"

# -- from another machine: with the cluster's key taken, with another key refused -----------
N2=node2
N2R=$SB_ROOT/$N2
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
sb_run $N2 mkdir -p "$N2R/munge" "$N2R/other" "$N2R/user" && sb_run $N2 chmod 0711 "$N2R/munge" "$N2R/other" &&
    sb_run $N2 chown 65534:65534 "$N2R/user" || sb_fail "no directories on $N2"
cp -p "$MD/key" "$N2R/munge/key" || sb_fail "cannot give $N2 the cluster's munge key"
sb_munged $N2 "$N2R/munge" "$N2R/munge/key" || sb_fail "munged on $N2"
sb_munged $N2 "$N2R/other" || sb_fail "munged with another key on $N2"
n2_user() { sb_run $N2 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
n2_user sh -c "cd '$N2R/user' && printf '#!/bin/sh\ntrue\n' >w.sh && chmod 0755 w.sh &&
    printf 'executable = ./w.sh\nqueue\n' >one.jcf" || sb_fail "no job on $N2"
out6=$(n2_user sh -c "cd '$N2R/user' && '$SUBMIT' -s $H -m '$N2R/munge/socket' one.jcf" 2>&1) ||
    sb_fail "tqsubmit from $N2 failed: $out6"
[[ $out6 =~ ^$H\.[0-9]+$ ]] || sb_fail "tqsubmit from $N2 printed \"$out6\""
out7=$(n2_user sh -c "cd '$N2R/user' && '$SUBMIT' -s $H -m '$N2R/other/socket' one.jcf" 2>&1)
rc=$?
# Refused at its job number request, which carries the same proof.
[[ $rc == 1 && $out7 == *"the schedd did not take the user's proof"* ]] ||
    sb_fail "a credential of another key gave exit $rc: $out7"
wait_for "$SCHEDLOG" "GET_JOBID: The user's credential from $N2 does not hold" 5 || sb_fail "no security log line for $N2"
echo "ok: from $N2 a job proven with the cluster's key is taken, one of another key refused"

# -- a submitter killed in the middle of an executable: nothing of its job is left ----------
as_user sh -c "cd '$U' && truncate -s 400M big.bin && chmod 0755 big.bin &&
    printf 'executable = ./big.bin\nqueue\n' >big.jcf" || sb_fail "no big job"
as_user sh -c "cd '$U' && exec '$SUBMIT' -c '$HR/comm' big.jcf" >/dev/null 2>&1 &
BG=$!
for ((i = 0; i < 200; i++)); do
    ls "$HR/spool" | grep -q '\.ickpt\.0\.tmp$' && break
    sleep 0.02
done
ls "$HR/spool" | grep -q '\.ickpt\.0\.tmp$' || sb_fail "the big transfer was not seen under way"
TS=$(pgrep -x tqsubmit | head -1)
# While that submitter stalls in the middle of its transfer, another
# submission goes through: a stalled transfer holds no lock of the daemon.
# The processes between this script and the submitter mirror its stop
# (nsenter does): they are let go on again by their ids once it is killed.
UP=()
p=$TS
while p=$(ps -o ppid= -p "$p" 2>/dev/null | tr -d ' ') && [[ -n $p && $p != 1 && $p != "$$" && $p != "$BG" ]]; do
    UP+=("$p")
done
stalled_gone() {
    [[ -n $TS ]] && kill -KILL "$TS"
    for p in "${UP[@]}"; do kill -CONT "$p" 2>/dev/null; done
    return 0
}
[[ -n $TS ]] && kill -STOP "$TS"
t0=$(date +%s%N)
submit demo.jcf >"$SB_ROOT/beside.out" 2>&1 &
B2=$!
for ((i = 0; i < 100; i++)); do kill -0 "$B2" 2>/dev/null || break; sleep 0.1; done
ms=$((($(date +%s%N) - t0) / 1000000))
beside=ok
if kill -0 "$B2" 2>/dev/null; then
    beside="still waiting after $ms ms"
    kill -KILL "$B2" 2>/dev/null
fi
wait "$B2" 2>/dev/null || [[ $beside != ok ]] || beside="failed: $(cat "$SB_ROOT/beside.out")"
if [[ $beside != ok ]]; then
    stalled_gone
    sb_fail "a submission beside a stalled transfer $beside"
fi
echo "ok: a submission beside a stalled transfer took $ms ms ($(cat "$SB_ROOT/beside.out"))"
stalled_gone
wait "$BG" 2>/dev/null
wait_for "$SCHEDLOG" "JOB_ARRIVED: Cannot receive executables from request." 10 ||
    sb_fail "the cut transfer was not noticed"
sleep 0.3
ls "$HR/spool" | grep -q '\.tmp$' && sb_fail "a transfer name is left after the cut"
big=$(ls "$HR/spool" | grep -c 'ickpt' || true)
schedd_stop TERM 20
schedd_start
wait_for "$SCHEDLOG" "jobs with" 15 || sb_fail "no read-back after the cut"
n=$(grep -o '[0-9]* jobs with [0-9]* steps read from the job queue' "$SCHEDLOG" | tail -1)
sb_expect_eq "jobs read back after the cut" "5 jobs with 9 steps read from the job queue" "$n"
sb_expect_eq "executables in the spool after the cut" "$big" "$(ls "$HR/spool" | grep -c 'ickpt' || true)"
echo "ok: a transfer cut off leaves neither files nor a job behind"

# -- a job the schedd refuses: root's, whoever claims it --------------------------------------
out5=$(sb_run $H sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' demo.jcf" 2>&1)
rc=$?
[[ $rc == 1 && $out5 == *"job refused"* ]] || sb_fail "root's job gave exit $rc: $out5"
wait_for "$SCHEDLOG" "failed security validation. Owner is root" 5 || sb_fail "no security log line"
echo "ok: a job of root is refused with ack 0 and the security log line"

# -- bad input: no job is sent (the number asked for meanwhile goes unused) -------------
before=$(grep -c "JOB_ARRIVED: Receiving job" "$SCHEDLOG")
numbers=$(grep -c "GET_JOBID: Returned jobid" "$SCHEDLOG")
bad() {
    local want=$1 text=$2 out rc
    as_user sh -c "cd '$U' && cat >bad.jcf" <<<"$text"
    out=$(submit bad.jcf 2>&1)
    rc=$?
    [[ $rc == 2 ]] || sb_fail "exit $rc for \"$want\": $out"
    [[ $out == *"$want"* ]] || sb_fail "\"$out\" does not say \"$want\""
}
bad "line 1: unknown keyword colour" $'colour = red\nexecutable = ./work.sh\nqueue'
bad "line 3: executable is given twice in one step" $'executable = ./work.sh\narguments = 1\nexecutable = ./work.sh\nqueue'
bad "line 2: notification = sometimes" $'executable = ./work.sh\nnotification = sometimes\nqueue'
bad "line 3: settings after the last queue" $'executable = ./work.sh\nqueue\narguments = 2'
bad "no queue" $'executable = ./work.sh'
bad "not a regular file" $'executable = /tmp\nqueue'
bad "/etc/shadow: Permission denied" $'executable = /etc/shadow\nqueue'  # not readable by the user
bad "line 1026: more than 1024 steps" "executable = ./work.sh
$(for ((i = 0; i < 1025; i++)); do echo queue; done)"
sb_expect_eq "no job sent for bad input" "$before" "$(grep -c "JOB_ARRIVED: Receiving job" "$SCHEDLOG")"
# To this machine's schedd the job number was asked for before the file
# was checked: the bad ones asked (the schedd answered, or found them gone);
# the next job (below) is taken.
sleep 0.3
asked=$(($(grep -c "GET_JOBID: Returned jobid" "$SCHEDLOG") + $(grep -c "GET_JOBID: Error routing" "$SCHEDLOG")))
((asked >= numbers + 8)) || sb_fail "the bad submissions asked for $((asked - numbers)) job numbers, not 8"
echo "ok: bad job command files and executables refused before any job is sent"

# -- a central manager that takes no JobArrived: five retries, then one reset ---------------
kill "$NEG_PID" 2>/dev/null
for ((i = 0; i < 50; i++)); do kill -0 "$NEG_PID" 2>/dev/null || break; sleep 0.1; done
rm -f "$HR/neg.ports"
sb_bg $H neg2.out "$NEG" -f --drop --record "$HR/neg2.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator --drop did not come up"
out4=$(submit -n demo.jcf 2>&1) || sb_fail "tqsubmit failed with a dropping central manager: $out4"
wait_for "$SCHEDLOG" "Job $out4 tried to send to central manager 6 times. Giving up." 60 ||
    sb_fail "the notice of $out4 was not given up"
sleep 1
sb_expect_eq "ScheddResets queued by the give-up" 1 \
    "$(grep -c 'JOB_NEW(.*): Queuing ResetCMOutboundTransaction to central manager.' "$SCHEDLOG")"
n=$(grep -c "JOB_NEW: Job $out4 queued to CM." "$SCHEDLOG")
[[ $n == 6 ]] || sb_fail "$n attempts to tell the central manager of $out4, not 6"
echo "ok: six attempts, then one ScheddReset"

# -- a drained schedd ----------------------------------------------------------------------
sb_run $H "$MASTERD/Talvo_master" --send 45 -c "$HR/comm" >/dev/null 2>&1
wait_for "$SCHEDLOG" "DRAIN_COMMAND: Schedd is draining." 5 || sb_fail "the schedd was not drained"
out=$(submit demo.jcf 2>&1)
rc=$?
[[ $rc == 1 && $out == *"schedd drained"* ]] || sb_fail "a drained schedd gave exit $rc: $out"
echo "ok: a drained schedd makes tqsubmit exit 1"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "ok: schedd_submit"
