#!/usr/bin/env bash
# The schedd's start-up read-back of a stored queue, twice: jobs stored with
# tq_schedd_fill (steps Idle, Pending, Running, Remove Pending, Completed,
# Removed, on machines n1 and n2 where recording startd stand-ins listen),
# orphan spool files planted beside the jobs' own files and names of other
# forms; the schedd reads the jobs back, removes the orphans only, asks the
# startds to verify the active steps and to remove the ended steps' files;
# after kill -9 a second start reads the same jobs and steps again, nothing
# twice, and the job numbers go on.
# Arguments: the installed programs' directory, the examples directory, the
# directory of the startd stand-in.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?startd stand-in dir}
source "$(dirname "$0")/schedd_lib.sh"
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
STARTD=$PEERS/Talvo_startd
[[ -x $FILL && -x $STARTD ]] || sb_fail "tq_schedd_fill or Talvo_startd missing"

# The startd records of Verify (55) and RmStartdFiles (17): the schedd sends
# them through its hierarchical sender.  Set to 0 to check only the log.
STARTD_CHECKS=${TQ_RECOVERY_STARTD_CHECKS:-1}
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
schedd_config || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"

# -- the startds: one on each host, on the startd port ----------------------
for h in n1 n2; do
    mkdir -p "$SB_ROOT/$h/execute" "$SB_ROOT/$h/log"
    sb_bg $h startd.out "$STARTD" -f -c "$SB_ROOT/$h/comm" --record "$SB_ROOT/$h/startd.rec" \
        --execute-dir "$SB_ROOT/$h/execute"
    sb_wait_port $h 9611 tcp 10 || sb_fail "no startd stand-in on $h"
done

# -- the stored queue -------------------------------------------------------
T=1766350000
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host n1 --dispatch $T --log "$HR/log/fill.log" "$@"; }
ids=$(fill --files --state Idle --state Running:n1=RUNNING --state Completed:n2) || sb_fail "fill 1: $ids"
ids+=" "$(fill --files --state Idle --state Pending:n2 --state Removed:n1 --state Removed) || sb_fail "fill 2"
ids+=" "$(fill --state Idle --state Remove_Pending:n1,n2) || sb_fail "fill 3"
[[ $(echo $ids) == "n1.1 n1.2 n1.3" ]] || sb_fail "stored jobs: '$ids'"
ACTIVE="n1.1.1 n1.2.1 n1.3.1"
ENDED_ON="n1.1.2:n2 n1.2.2:n1"
QUIET="n1.1.0 n1.2.0 n1.2.3 n1.3.0"
declare -A MARK=([n1.1.0]=Idle [n1.1.1]=Running [n1.1.2]=Completed [n1.2.0]=Idle [n1.2.1]=Pending
    [n1.2.2]=Removed [n1.2.3]=Removed [n1.3.0]=Idle [n1.3.1]="Remove Pending")
echo "ok: 3 jobs with 9 steps stored"

# Orphans (well-formed names of a key no job has) and names the sweep must
# leave: another form, a link at a well-formed orphan name, the queue files.
SP=$HR/spool
echo x >"$SP/job999999.jcf"
echo x >"$SP/job999999.ickpt.0"
echo x >"$SP/job000004.ckpt.1"
echo notes >"$SP/job_notes.txt"
echo precious >"$HR/precious"
ln -s "$HR/precious" "$SP/job999998.jcf"
OWN="job000001.jcf job000001.ickpt.0 job000001.ickpt.1 job000001.ickpt.2 job000002.jcf job000002.ickpt.0
     job000002.ickpt.3"
# The ended step on n2 still has its files there.
mkdir -p "$SB_ROOT/n2/execute/n1.1.2/out" && echo x >"$SB_ROOT/n2/execute/n1.1.2/out/stdout"

# check_start N: the checks after the N-th start.
check_start() {
    local n=$1 s got
    sb_wait_port $H 9605 tcp 20 || sb_fail "start $n: the schedd does not listen on 9605"
    wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "start $n: no read-back line"
    got=$(count_of "$SCHEDLOG" "Talvo_schedd: 3 jobs with 9 steps read from the job queue.")
    [[ $got == "$n" ]] || { grep -F "read from the job queue" "$SCHEDLOG"; sb_fail "start $n: read-back lines: $got"; }
    for s in "${!MARK[@]}"; do
        got=$(count_of "$SCHEDLOG" "doScanQueueJob: Step $s is marked ${MARK[$s]}.")
        [[ $got == "$n" ]] || sb_fail "start $n: step $s marked $got times"
    done
    [[ $(count_of "$SCHEDLOG" "is marked") == $((9 * n)) ]] || sb_fail "start $n: steps marked more than once"
    for s in $ACTIVE; do
        got=$(count_of "$SCHEDLOG" "verifyJobStatus: Verifying status of step $s with startd.")
        [[ $got == "$n" ]] || sb_fail "start $n: step $s verified $got times"
    done
    for s in $QUIET ${ENDED_ON//:n[12]/}; do
        [[ $(count_of "$SCHEDLOG" "Verifying status of step $s ") == 0 ]] || sb_fail "start $n: $s verified"
    done
    grep -qF "ATTENTION" "$SCHEDLOG" && sb_fail "start $n: a duplicate in the trees"
    # The sweep: orphans gone, everything else in place.
    for f in job999999.jcf job999999.ickpt.0 job000004.ckpt.1; do
        [[ ! -e $SP/$f ]] || sb_fail "start $n: orphan $f is still there"
    done
    for f in $OWN job_notes.txt job_queue.dir job_queue.pag; do
        [[ -f $SP/$f ]] || sb_fail "start $n: $f went"
    done
    [[ -L $SP/job999998.jcf && $(cat "$HR/precious") == precious ]] || sb_fail "start $n: the link or its target changed"
    echo "ok: start $n: jobs, steps and verifications in the log, orphans removed, the rest kept"

    ((STARTD_CHECKS)) || { echo "skipped: start $n: startd records (TQ_RECOVERY_STARTD_CHECKS=0)"; return 0; }
    local e h
    for s in $ACTIVE; do
        for h in $(case $s in n1.1.1) echo n1 ;; n1.2.1) echo n2 ;; *) echo n1 n2 ;; esac); do
            wait_count "$SB_ROOT/$h/startd.rec" "${TAB}55${TAB}Verify${TAB}" "step=\"$s\"" "$n" ||
                sb_fail "start $n: $h has $(grep -c "step=\"$s\"" "$SB_ROOT/$h/startd.rec") Verify of $s"
        done
    done
    for e in $ENDED_ON; do
        s=${e%:*} h=${e#*:}
        wait_count "$SB_ROOT/$h/startd.rec" "${TAB}17${TAB}RmStartdFiles${TAB}" "step=\"$s\",command=17,dispatch=$T" "$n" ||
            sb_fail "start $n: $h has no RmStartdFiles of $s"
    done
    sleep 0.5
    local active_re quiet_re
    active_re="step=\"($(echo $ACTIVE | sed 's/\./\\./g; s/ /|/g'))\""
    quiet_re="step=\"($(echo $QUIET | sed 's/\./\\./g; s/ /|/g'))\""
    for h in n1 n2; do
        grep -F "${TAB}55${TAB}" "$SB_ROOT/$h/startd.rec" | grep -vE "$active_re" &&
            sb_fail "start $n: $h verified a step that was not under way"
        grep -E "$quiet_re" "$SB_ROOT/$h/startd.rec" && sb_fail "start $n: $h got a request for a step that needs none"
    done
    [[ ! -e $SB_ROOT/n2/execute/n1.1.2 ]] || sb_fail "start $n: the ended step's files are still on n2"
    echo "ok: start $n: Verify at the startds of the active steps, RmStartdFiles at those of the ended ones"
}
# wait_count FILE TAG TEXT N: until FILE has N lines holding TAG and TEXT (15 s)
wait_count() {
    local i
    for ((i = 0; i < 150; i++)); do
        [[ $(grep -F -- "$2" "$1" 2>/dev/null | grep -cF -- "$3") -ge $4 ]] && break
        sleep 0.1
    done
    [[ $(grep -F -- "$2" "$1" 2>/dev/null | grep -cF -- "$3") == "$4" ]]
}

echo "== first start"
schedd_start
check_start 1

echo "== kill -9 and a second start"
schedd_stop KILL 10
[[ $SSTATUS == 137 ]] || sb_fail "kill -9 gave status $SSTATUS"
echo x >"$SP/job999999.jcf"
schedd_start
check_start 2
[[ $(count_of "$SCHEDLOG" "TALVO_SCHEDD STARTING UP") == 2 ]] || sb_fail "not two start-ups in the log"

echo "== shut-down; the numbers go on after the two starts"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
grep -qF "schedd shutting down with 3 jobs on the queue." "$SCHEDLOG" || sb_fail "no job count at shut-down"
id=$(fill --state Idle) || sb_fail "fill after the restarts: $id"
[[ $id == n1.4 ]] || sb_fail "the next job got '$id', not n1.4"
echo "PASS: schedd recovery read-back, orphan sweep and restart after kill -9"
