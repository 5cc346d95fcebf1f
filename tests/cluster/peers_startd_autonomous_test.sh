#!/usr/bin/env bash
# The autonomous startd stand-in runs real jobs on a one-machine cluster:
# our schedd, the central manager stand-in (listening, and scripted to send
# JobStart), the startd with its starter.  A job submitted with tqsubmit by
# an ordinary user runs as that user with exactly its arguments, the schedd
# receives 2, 3, 60 and 11 with the start order's dispatch time, the job
# ends and its history record is written; a program that exits 3 and one
# killed by a signal have their wait status recorded; a Remove of a running
# step kills its whole process group and reports 13; a job of root and one
# of a user unknown here are refused with 12 and run nothing; the startd
# refuses start orders from a machine that is not a schedd of the cluster;
# a step running while the schedd is killed with -9 is verified after its
# restart and ends with one history record; a parallel step starts on
# InitiateExec; the machine tells both managers its state (StartdInfo) and its end
# (StartdShutdown); a startd killed with -9 leaves nothing running; SIGTERM
# ends the running steps before the exit 0.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator
STARTD=$PEERS/Talvo_startd
DRIVER=$PEERS/tq_startd_driver
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
TAB=$'\t'
HIST=$HR/spool/history
SREC=$HR/startd.rec
fail() {
    echo "--- SchedLog" >&2
    tail -30 "$SCHEDLOG" >&2
    echo "--- startd" >&2
    tail -30 "$HR/startd.out" >&2
    echo "--- startd record" >&2
    tail -30 "$SREC" >&2
    sb_fail "$@"
}

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host stranger 10.254.0.13 || sb_fail "cannot add the stranger"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"

schedd_config ACCT=A_ON SCHEDD_INTERVAL=1 "machine_list=$H" || sb_fail "configuration not loaded"
sb_run $H chmod 0755 "$HR/execute"

# A job of root and one of a user this machine does not know, stored before
# the schedd starts (the schedd takes no such job from tqsubmit).
ROOTJOB=$(sb_run $H "$FILL" --spool "$HR/spool" --host $H --owner root --files --state Idle \
    --log "$HR/log/fill.log") || sb_fail "fill of root's job: $ROOTJOB"
GHOSTJOB=$(sb_run $H "$FILL" --spool "$HR/spool" --host $H --owner no_such_user_tq --files --state Idle \
    --log "$HR/log/fill.log") || sb_fail "fill of the unknown user's job: $GHOSTJOB"
for j in $ROOTJOB $GHOSTJOB; do
    k=$(printf '%06d' "${j##*.}")
    sb_run $H sh -c "printf '#!/bin/sh\ntouch $HR/ran.$j\n' >'$HR/spool/job$k.ickpt.0'" || sb_fail "no executable for $j"
done

rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
startd_start() {
    daemon_start Talvo_startd "$HR/startd.out" "$STARTD" -f -c "$HR/comm" --record "$SREC" \
        --execute-dir "$HR/execute" --autonomous --schedd-list $H --checkpriv "$BIN/tqcheckpriv" --kill-grace 1 \
        --central-manager $H --resource-manager $H --update-interval 1
    STARTD_PID=$DPID STARTD_NPID=$DNPID
    sb_wait_port $H 9611 tcp 10 || fail "no autonomous startd"
}
startd_start
wait_for "$SREC" 'state="Idle",max_starters=1,running=0' 10 || fail "no Idle StartdInfo at the start"
# It tells the machine's own processors and memory (all of it, in MiB).
ncpu=$(sb_run $H getconf _NPROCESSORS_ONLN) || fail "no processor count"
mem=$(sb_run $H awk '$1 == "MemTotal:" { print int($2 / 1024) }' /proc/meminfo) || fail "no memory size"
grep -q "running=0,cpus=$ncpu,memory=[0-9]*,total_memory=$mem,swap=" "$SREC" ||
    fail "the StartdInfo does not tell $ncpu processors and $mem MiB: $(grep -m1 StartdInfo "$SREC")"

# The user's directory: the program writes its user name and arguments.
U=$HR/user
sb_run $H mkdir -p "$U" && sb_run $H chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && cat >work.sh && chmod 0755 work.sh" <<'EOF' || sb_fail "no script"
#!/bin/sh
id -un
for a in "$@"; do echo "[$a]"; done
echo "env: $(env | sort | tr '\n' ' ')"
case $1 in
exit3) exit 3 ;;
signal) kill -USR1 $$ ;;
sleep) sleep 300 & echo $! >"$2"; sleep 300 ;;
esac
EOF
jcf() { # NAME ARGUMENTS [KEYWORD LINE]
    as_user sh -c "cd '$U' && cat >$1.jcf" <<EOF || sb_fail "no job command file $1"
${3:-}
job_name    = $1
executable  = ./work.sh
arguments   = $2
environment = PATH=/usr/bin:/bin; TQ_JOB=$1
output      = $1.out
error       = $1.err
notification = never
queue
EOF
}
submit() { as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"; }

schedd_start
sb_wait_port $H 9605 tcp 15 || fail "the schedd does not listen on 9605"
for ((i = 0; i < 50; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
sb_run $H chmod 0755 "$HR/comm"

# reports STEP: the statuses the startd sent for STEP ("2 3 60:1 11:0" ...):
# JobStatus as STATE[:EXIT] when an exit status is carried, AcctUpdate as 60.
reports() {
    awk -F"$TAB" -v s="step=\"$1\"" '
        $2 == "out" && index($6, s) == 1 {
            if ($3 == 60) { printf "60 "; next }
            st = $6; sub(/.*state=/, "", st); sub(/,.*/, "", st)
            ex = ""; if (index($6, ",exit=")) { ex = $6; sub(/.*,exit=/, "", ex); sub(/,.*/, "", ex); ex = ":" ex }
            printf "%s%s ", st, ex
        }' "$SREC" | sed 's/ $//'
}
# wait_reports STEP TEXT: until the reports of STEP end with TEXT.
wait_reports() {
    local k
    for ((k = 0; k < 150; k++)); do
        [[ $(reports "$1") == *"$2" ]] && return 0
        sleep 0.1
    done
    return 1
}
# acked STEP: every report of STEP was answered by the schedd (int:1).
acked() {
    awk -F"$TAB" -v s="step=\"$1\"" '$2 == "out" && index($6, s) == 1 && $7 != "int:1" && $7 !~ /^int:99 networks:/ {bad = 1} END {exit bad}' "$SREC"
}
record_of() { sb_run $H "$DUMP" "$HIST" 2>/dev/null | awk -v j="job id:     $1" '$0 == j {p = 1} p && /^$/ {exit} p'; }
wait_record() {
    local k
    for ((k = 0; k < 100; k++)); do
        [[ -n $(record_of "$1") ]] && return 0
        sleep 0.1
    done
    return 1
}
start() { # STEP: JobStart from the central manager for STEP on this machine
    script $H "start.$1" "3 s:$1 m:$H --answer" || fail "JobStart of $1: $OUT"
    [[ $OUT == "3 JobStart int:1" ]] || fail "JobStart of $1 answered: $OUT"
}
job_of() { # NAME: submits NAME.jcf, JOB is the job id
    JOB=$(submit "$1" 2>&1) || fail "tqsubmit $1: $JOB"
    [[ $JOB =~ ^$H\.[0-9]+$ ]] || fail "tqsubmit $1 printed \"$JOB\""
    wait_for "$HR/neg.rec" "job=\"$JOB\"" 10 || fail "no JobArrived of $JOB"
}

# sleeper NAME: a job whose program sleeps in the background and in the
# foreground, started and running; JOB is its id, BGPID its background child.
sleeper() {
    jcf "$1" "sleep $U/$1.pid"
    job_of "$1"
    start $JOB.0
    wait_reports $JOB.0 "3" || fail "the reports of $JOB.0: $(reports $JOB.0)"
    for ((i = 0; i < 50; i++)); do [[ -s $U/$1.pid ]] && break; sleep 0.1; done
    BGPID=$(cat "$U/$1.pid")
    [[ -n $BGPID ]] && sb_run $H kill -0 "$BGPID" || fail "the background child of $JOB.0 does not run"
}

# -- a job runs as its owner, and its history record is written ------------------
jcf plain 'one two  $HOME;*'
job_of plain
STEP=$JOB.0
start $STEP
wait_reports $STEP "11:0" || fail "the reports of $STEP: $(reports $STEP)"
sb_expect_eq "reports of $STEP" "2 3 60 11:0" "$(reports $STEP)"
acked $STEP || fail "a report of $STEP was not accepted"
# (PWD is the shell's own.)
out=$(sed 's/ PWD=[^ ]*//' "$U/plain.out")
want=$'nobody\n[one]\n[two]\n[$HOME;*]\nenv: PATH=/usr/bin:/bin TQ_JOB=plain '
[[ $out == "$want" ]] || fail "the output of $STEP: '$out'"
[[ $(stat -c %U "$U/plain.out") == nobody ]] || fail "the output file is not the user's"
# Every report carries the order's dispatch time; the running one its start.
d=$(awk -F"$TAB" -v s="step=\"$STEP\"" '$2 == "out" && $3 == 63 && index($6, s) == 1 {
        x = $6; sub(/.*dispatch=/, "", x); sub(/,.*/, "", x); print x }' "$SREC" | sort -u)
[[ $d =~ ^[0-9]+$ && $d != 0 ]] || fail "dispatch times of $STEP: $d"
grep -F "${TAB}out${TAB}63${TAB}" "$SREC" | grep -F "step=\"$STEP\"" | grep -F "state=3," | grep -qF ",start=" ||
    fail "the running report of $STEP has no start date"
wait_record $JOB || fail "no history record of $JOB"
rec=$(record_of $JOB)
grep -qF "owner:      nobody" <<<"$rec" || fail "history record: $rec"
grep -qF "step:       $STEP (Completed)" <<<"$rec" || fail "history record: $rec"
grep -qF "  exit:     " <<<"$rec" || fail "history record: $rec"
# The step's files go with RmStartdFiles after the end.
wait_for "$SREC" "${TAB}17${TAB}RmStartdFiles${TAB}" 10 || fail "no RmStartdFiles"
grep -F "${TAB}17${TAB}RmStartdFiles${TAB}" "$SREC" | grep -F "step=\"$STEP\"" | grep -qF "${TAB}removed" ||
    fail "RmStartdFiles of $STEP: $(grep -F "${TAB}17${TAB}" "$SREC")"
[[ ! -e $HR/execute/$STEP ]] || fail "the step directory is still there"
echo "ok: $STEP ran as nobody with its exact arguments and environment; 2 3 60 11; history written"

# -- six jobs started at once run side by side, each ends with its own record ------------
jcf many 'side by side'
MANY=()
lines=()
for k in 1 2 3 4 5 6; do
    job_of many
    MANY+=($JOB)
    lines+=("3 s:$JOB.0 m:$H --answer")
done
script $H many "${lines[@]}" || fail "the six JobStarts: $OUT"
[[ $(grep -c "^3 JobStart int:1$" <<<"$OUT") == 6 ]] || fail "the six JobStarts answered: $OUT"
for j in "${MANY[@]}"; do
    wait_reports $j.0 "11:0" || fail "the reports of $j.0: $(reports $j.0)"
    sb_expect_eq "reports of $j.0" "2 3 60 11:0" "$(reports $j.0)"
    acked $j.0 || fail "a report of $j.0 was not accepted"
    wait_record $j || fail "no history record of $j"
done
echo "ok: six jobs started at once ran side by side, each with 2 3 60 11 and its history record"

# -- exit 3 and a signal: the wait status is reported and recorded ---------------
jcf exit3 exit3
job_of exit3
E3=$JOB
start $E3.0
wait_reports $E3.0 "11:768" || fail "the reports of $E3.0: $(reports $E3.0)"
sb_expect_eq "reports of $E3.0" "2 3 60 11:768" "$(reports $E3.0)"
wait_record $E3 || fail "no history record of $E3"
record_of $E3 | grep -E "^  exit: " | grep -q "3" || fail "exit 3 not in the record: $(record_of $E3)"

jcf signal signal
job_of signal
SG=$JOB
start $SG.0
wait_reports $SG.0 "11:10" || fail "the reports of $SG.0: $(reports $SG.0)"
sb_expect_eq "reports of $SG.0" "2 3 60 11:10" "$(reports $SG.0)"
wait_record $SG || fail "no history record of $SG"
echo "ok: exit 3 (768) and SIGUSR1 (10) reported with their wait statuses and recorded"

# -- a Remove of a running step: its whole process group ends, 13 -------------------
sleeper removed
SL=$JOB
# While it runs, the machine tells both managers it is busy (one starter).
busy() { awk -F"$TAB" -v t="$1" '$2 == "out" && $3 == 20 && $1 > t && index($6, "state=\"Busy\",max_starters=1,running=1")' "$SREC" | wc -l; }
T0=$(date +%s.%N)
for ((i = 0; i < 40; i++)); do (($(busy $T0) >= 2)) && break; sleep 0.1; done
(($(busy $T0) >= 2)) || fail "no Busy StartdInfo to both managers while the step ran"
out=$(sb_run $H "$DRIVER" send --to $H --command 53 --step $SL.0 --originator $H 2>&1) || fail "Remove: $out"
[[ $out == "failures 0" ]] || fail "Remove answered: $out"
wait_reports $SL.0 "13:15" || fail "the reports of $SL.0: $(reports $SL.0)"
sb_expect_eq "reports of $SL.0" "2 3 60 13:15" "$(reports $SL.0)"
sb_run $H kill -0 "$BGPID" 2>/dev/null && fail "the removed step's background child still runs"
[[ -z $(sb_run $H pgrep -u nobody) ]] || fail "processes of nobody are left: $(sb_run $H pgrep -au nobody)"
echo "ok: a Remove ended the step's process group (SIGTERM) and reported 13"

# -- Preempt (95) stops the whole group, Resume (96) continues it; a Remove ends a stopped step
sleeper paused
PS=$JOB
tree() { sb_run $H "$DRIVER" send --to $H --command $1 --step $PS.0 --originator $H 2>&1; }
out=$(tree 95)
[[ $out == "failures 0" ]] || fail "Preempt answered: $out"
wait_reports $PS.0 "18" || fail "the reports of $PS.0: $(reports $PS.0)"
for ((i = 0; i < 30; i++)); do [[ $(sb_run $H ps -o stat= -p "$BGPID") == T* ]] && break; sleep 0.1; done
[[ $(sb_run $H ps -o stat= -p "$BGPID") == T* ]] || fail "the preempted step's child is not stopped"
out=$(tree 96)
wait_reports $PS.0 "4" || fail "the reports of $PS.0: $(reports $PS.0)"
for ((i = 0; i < 30; i++)); do [[ $(sb_run $H ps -o stat= -p "$BGPID") != T* ]] && break; sleep 0.1; done
[[ $(sb_run $H ps -o stat= -p "$BGPID") != T* ]] || fail "the resumed step's child is still stopped"
tree 95 >/dev/null
wait_reports $PS.0 "18" || fail "the reports of $PS.0: $(reports $PS.0)"
tree 53 >/dev/null
wait_reports $PS.0 "13:15" || fail "the reports of $PS.0: $(reports $PS.0)"
sb_expect_eq "reports of $PS.0" "2 3 18 4 18 60 13:15" "$(reports $PS.0)"
sb_run $H kill -0 "$BGPID" 2>/dev/null && fail "the removed stopped step's child still runs"
echo "ok: Preempt stops the group (18), Resume continues it (4), a stopped step is removed (13)"

# -- refusals: root, a user unknown here -----------------------------------------------
for j in $ROOTJOB $GHOSTJOB; do
    start $j.0
    wait_reports $j.0 "12:0" || fail "the reports of $j.0: $(reports $j.0)"
    sb_expect_eq "reports of $j.0" "2 12:0" "$(reports $j.0)"
    [[ ! -e $HR/ran.$j ]] || fail "the program of $j ran"
done
grep -F "step=\"$ROOTJOB.0\"" "$SREC" | grep -F "state=12" | grep -qF "steps of root are not run" ||
    fail "root's refusal carries no reason"
grep -F "step=\"$GHOSTJOB.0\"" "$SREC" | grep -F "state=12" | grep -qF "is unknown on this machine" ||
    fail "the unknown user's refusal carries no reason"
echo "ok: steps of root and of an unknown user refused with 12 and the reason; nothing ran"

# An input the user may not read (tqcheckpriv as the user says 255), an
# executable gone from the spool (the fetch fails): 12 with the reason.
sb_run $H sh -c "echo secret >'$HR/secret' && chmod 0600 '$HR/secret'"
jcf noinput plain "input       = $HR/secret"
job_of noinput
NI=$JOB
jcf noexec plain
job_of noexec
NX=$JOB
sb_run $H rm -f "$HR/spool/job$(printf '%06d' "${NX##*.}").ickpt.0"
for j in $NI $NX; do
    start $j.0
    wait_reports $j.0 "12:0" || fail "the reports of $j.0: $(reports $j.0)"
    sb_expect_eq "reports of $j.0" "2 12:0" "$(reports $j.0)"
done
[[ ! -e $U/noinput.out && ! -e $U/noexec.out ]] || fail "a refused step ran"
grep -F "step=\"$NI.0\"" "$SREC" | grep -F "state=12" | grep -qF "tqcheckpriv failed with 255: the input file" ||
    fail "the unreadable input's refusal: $(grep -F "step=\"$NI.0\"" "$SREC")"
grep -F "step=\"$NX.0\"" "$SREC" | grep -F "state=12" | grep -qF "could not be fetched" ||
    fail "the missing executable's refusal: $(grep -F "step=\"$NX.0\"" "$SREC")"
echo "ok: an input the user may not read and an executable that cannot be fetched: 12 with the reason"

# -- start orders from elsewhere: refused, nothing runs ------------------------------------
jcf late late
job_of late
LATE=$JOB
out=$(sb_run stranger "$DRIVER" send --to $H --command start --step $LATE.0 --originator $H 2>&1)
[[ $out == *"failures 1"* ]] || fail "a start order from the stranger gave: $out"
grep -F "${TAB}103${TAB}HierarchicalMessage${TAB}stranger${TAB}" "$SREC" | grep -qF "refused" ||
    fail "the stranger's message was not refused"
out=$(sb_run $H "$DRIVER" send --to $H --command start --step $LATE.0 --originator stranger 2>&1)
[[ $out == *"failures 1"* ]] || fail "a start order of another originator gave: $out"
grep -F "JobStartOrder" "$SREC" | grep -qF "refused: the originator is not a schedd of the cluster" ||
    fail "the order of another originator was not refused"
out=$(sb_run $H "$DRIVER" send --to $H --command start --step $LATE.0 --originator $H 2>&1)
[[ $out == *"failures 1"* ]] || fail "a start order without the step gave: $out"
grep -F "JobStartOrder" "$SREC" | grep -qF "refused: the order carries no such step" ||
    fail "the order without its step was not refused"
sleep 0.5
[[ -z $(reports $LATE.0) ]] || fail "a refused order was reported: $(reports $LATE.0)"
echo "ok: start orders from a stranger, of another originator, or without the step are refused"

# -- CompleteJob (89) from the step's schedd only ------------------------------------
CLIENT=$PEERS/tq_peer_client
sleeper done
DN=$JOB
out=$(sb_run stranger "$CLIENT" $H 9611 89 2 4 --answer s:$DN.0 2>&1)
[[ $out == "int:0" ]] || fail "CompleteJob from the stranger answered: $out"
out=$(sb_run $H "$CLIENT" $H 9611 89 2 4 --answer s:$H.999.0 2>&1)
[[ $out == "int:0" ]] || fail "CompleteJob of an unknown step answered: $out"
sleep 0.3
[[ $(reports $DN.0) == "2 3" ]] || fail "CompleteJob from the stranger acted: $(reports $DN.0)"
out=$(sb_run $H "$CLIENT" $H 9611 89 2 4 --answer s:$DN.0 2>&1)
[[ $out == "int:1" ]] || fail "CompleteJob from the step's schedd answered: $out"
wait_reports $DN.0 "11:15" || fail "the reports of $DN.0: $(reports $DN.0)"
sb_expect_eq "reports of $DN.0" "2 3 60 11:15" "$(reports $DN.0)"
wait_record $DN || fail "no history record of $DN"
echo "ok: CompleteJob acts only for the step's schedd: the step ends, 11"

# -- a starter killed with -9: its program does not run on -------------------------
sleeper orphan
OR=$JOB
STP=$(sb_run $H pgrep -x Talvo_starter)
[[ $STP =~ ^[0-9]+$ ]] || fail "not one starter: $STP"
# The starter holds none of the daemon's descriptors (sockets, record).
fds=$(sb_run $H sh -c "ls -l /proc/$STP/fd | sed -n 's/.* -> //p'")
grep -qE "socket:|startd\.rec" <<<"$fds" && fail "the starter holds the daemon's descriptors: $fds"
sb_run $H kill -KILL "$STP"
wait_reports $OR.0 "14:0" || fail "the reports of $OR.0: $(reports $OR.0)"
sb_expect_eq "reports of $OR.0" "2 3 14:0" "$(reports $OR.0)"
for ((i = 0; i < 30; i++)); do [[ -z $(sb_run $H pgrep -u nobody) ]] && break; sleep 0.1; done
[[ -z $(sb_run $H pgrep -u nobody) ]] || fail "processes of nobody are left: $(sb_run $H pgrep -au nobody)"
grep -F "step=\"$OR.0\"" "$SREC" | grep -F "state=14" | grep -qF "the starter ended while the step ran" ||
    fail "the vacate carries no reason"
echo "ok: a starter killed with -9: the program's group is killed, the step vacated (14)"

# -- the schedd killed with -9 while a step runs: the step is verified and ends ------------
sleeper survivor
SV=$JOB
schedd_stop KILL 10
schedd_start
sb_wait_port $H 9605 tcp 15 || fail "the schedd did not come back"
wait_for "$SREC" "${TAB}55${TAB}Verify${TAB}" 15 || fail "no Verify after the schedd's restart"
grep -F "${TAB}55${TAB}Verify${TAB}" "$SREC" | grep -F "step=\"$SV.0\"" | grep -qF "status:3" ||
    fail "the Verify of $SV.0: $(grep -F "${TAB}55${TAB}" "$SREC")"
out=$(sb_run $H "$CLIENT" $H 9611 89 2 4 --answer s:$SV.0 2>&1)
[[ $out == "int:1" ]] || fail "CompleteJob after the restart answered: $out"
wait_reports $SV.0 "11:15" || fail "the reports of $SV.0: $(reports $SV.0)"
wait_record $SV || fail "no history record of $SV after the schedd's restart"
[[ $(record_of $SV | grep -c "^step: ") == 1 ]] || fail "the record of $SV: $(record_of $SV)"
echo "ok: after the schedd's kill -9 the running step is verified (3), ends and is recorded once"

# -- a parallel step waits at 2 until the schedd's InitiateExec starts it ---------------
jcf para para "job_type    = parallel"
job_of para
PA=$JOB
start $PA.0
wait_reports $PA.0 "11:0" || fail "the reports of $PA.0: $(reports $PA.0)"
sb_expect_eq "reports of $PA.0" "2 3 60 11:0" "$(reports $PA.0)"
grep -F "${TAB}in${TAB}64${TAB}InitiateExec${TAB}$H${TAB}step=\"$PA.0\"${TAB}int:0" "$SREC" >/dev/null ||
    fail "no InitiateExec of $PA.0 answered 0: $(grep -F "${TAB}64${TAB}" "$SREC")"
# 64 comes after the 2 (the schedd waits for every machine's 2), the 3 after the 64.
order=$(awk -F"$TAB" -v s="step=\"$PA.0\"" 'index($6, s) == 1 && ($3 == 64 || $3 == 63) {
    x = $3; if ($3 == 63) { x = $6; sub(/.*state=/, "", x); sub(/,.*/, "", x) } printf "%s ", x }' "$SREC")
[[ $order == "2 64 3 11 " ]] || fail "the order of $PA.0's exchanges: $order"
[[ $(sed -n 1p "$U/para.out") == nobody ]] || fail "the parallel step's output: $(cat "$U/para.out")"
wait_record $PA || fail "no history record of $PA"
out=$(sb_run stranger "$CLIENT" $H 9611 64 2 4 --answer s:$PA.0 2>&1)
[[ $out == "int:-1" ]] || fail "InitiateExec from the stranger answered: $out"
echo "ok: a parallel step reports 2, starts on InitiateExec (answer 0), then 3 60 11"

# -- the startd killed with -9: its starter ends the program and itself -------------------
sleeper abandoned
AB=$JOB
STP=$(sb_run $H pgrep -x Talvo_starter)
kill -KILL "$STARTD_PID"
daemon_wait 10 "$STARTD_PID" "$STARTD_NPID"
for ((i = 0; i < 50; i++)); do
    [[ -z $(sb_run $H pgrep -u nobody) && -z $(sb_run $H pgrep -x Talvo_starter) ]] && break
    sleep 0.1
done
[[ -z $(sb_run $H pgrep -u nobody) ]] || fail "the program outlived its startd: $(sb_run $H pgrep -au nobody)"
[[ -z $(sb_run $H pgrep -x Talvo_starter) ]] || fail "the starter outlived its startd"
startd_start
echo "ok: a startd killed with -9 leaves nothing running: its starter killed the program's group"

# -- SIGTERM: the running steps end and are reported before exit 0 --------------------------
sleeper last
LAST=$JOB
kill -TERM "$STARTD_PID"
daemon_wait 20 "$STARTD_PID" "$STARTD_NPID"
[[ $DSTATUS == 0 ]] || fail "the startd exited $DSTATUS after SIGTERM"
[[ $(reports $LAST.0) == "2 3 60 14:9" ]] || fail "the reports of $LAST.0 at the startd's end: $(reports $LAST.0)"
[[ -z $(sb_run $H pgrep -u nobody) ]] || fail "processes of nobody are left: $(sb_run $H pgrep -au nobody)"
[[ -z $(sb_run $H pgrep -x Talvo_starter) ]] || fail "a starter is left"
[[ $(awk -F"$TAB" '$2 == "out" && $3 == 27 && $4 == "StartdShutdown" && $5 == "'$H'"' "$SREC" | wc -l) == 2 ]] ||
    fail "not one StartdShutdown to each manager: $(grep -F "${TAB}27${TAB}" "$SREC")"
echo "ok: SIGTERM vacated the running step (14), killed its group, exit 0"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "exit status $SSTATUS after SIGTERM"
echo "PASS: the autonomous startd runs jobs as their owners"
