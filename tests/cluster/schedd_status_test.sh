#!/usr/bin/env bash
# The startds' status reports (JobStatus, 63) and the step states they
# drive: steps stored with tq_schedd_fill on machine n2; the scripted startd
# of n2 reports 2 and then 3 for a Pending step, which goes Starting and then
# Running with the machine stored at 4, and the central manager stand-in
# hears Running (9) once; while the number of networks is unknown the answer
# is 99 and one networks record follows; a transition the filter forbids, a
# report of another dispatch and reports from a machine that is not the
# step's (in the cluster or outside it) change nothing; after kill -9 the
# stored states come back and the Running step is verified at its startd.
# HierarchicalStatusCmd (158) and HierarchicalAcctCmd (160) act only from
# the step's machines, and a 158 of an unknown step removes it (161) where
# it was reported.  The machines' SMT values (63, and 158 for ready
# machines) are stored with the step.  The scripted 158, 160 and 60 are read
# back by a status port double.
# Arguments: the directory of the programs, the examples directory, the
# directory of the startd stand-in, the directory of the peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
STARTDS=${3:?startd stand-in dir}
PEERS=${4:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
STARTD=$STARTDS/Talvo_startd
DRIVER=$STARTDS/tq_startd_driver
NEG=$PEERS/Talvo_negotiator
[[ -x $FILL && -x $STARTD && -x $DRIVER && -x $NEG ]] || sb_fail "a program is missing"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
sb_host n3 10.254.0.13 || sb_fail "cannot add n3"
sb_host stranger 10.254.0.14 || sb_fail "cannot add the stranger"
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H n2 n3" || sb_fail "configuration not loaded"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" --interval 0
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
mkdir -p "$SB_ROOT/n2/execute"
sb_bg n2 startd.out "$STARTD" -f -c "$SB_ROOT/n2/comm" --record "$SB_ROOT/n2/startd.rec" \
    --execute-dir "$SB_ROOT/n2/execute"
sb_wait_port n2 9611 tcp 10 || sb_fail "no startd stand-in on n2"

# -- the stored queue: n1.1.0 and n1.2.0 Pending, n1.3.0 Preempt Pending with
# the machine preempted, n1.4.0 Pending; all on n2, dispatched at T.
T=1766350000
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host $H --dispatch $T --log "$HR/log/fill.log" "$@"; }
ids=$(fill --jobs 2 --state Pending:n2=1) || sb_fail "fill: $ids"
ids+=" "$(fill --state 21:n2=18) || sb_fail "fill: $ids"
ids+=" "$(fill --state Pending:n2=1) || sb_fail "fill: $ids"
[[ $(echo $ids) == "n1.1 n1.2 n1.3 n1.4" ]] || sb_fail "stored jobs: '$ids'"

schedd_start
sb_wait_port $H 9606 tcp 20 || sb_fail "the schedd does not listen on its status port"
wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back line"

# report HOST STEP CODE [ARGS...]: one scripted JobStatus; prints the answer.
report() {
    local from=$1 step=$2 code=$3
    shift 3
    sb_run $from "$DRIVER" report --schedd $H --step "$step" --code "$code" --dispatch $T --timeout-ms 3000 "$@"
}
# has DIR CODE NAME STEP: how many record lines of the negotiator match.
neg_count() {
    awk -F'\t' -v d="$1" -v c="$2" -v s="step=\"$3\"" '$2 == d && $3 == c && index($0, s) { n++ } END { print n + 0 }' \
        "$HR/neg.rec"
}

# -- the number of networks: asked while unknown, 0 leaves it unknown --------
out=$(report n2 n1.2.0 1 --networks 0) || sb_fail "first report not answered: $out"
[[ $out == $'ack 99\nnetworks 0' ]] || sb_fail "unknown networks: '$out'"
out=$(report n2 n1.2.0 1 --networks 3) || sb_fail "second report not answered: $out"
[[ $out == $'ack 99\nnetworks 3' ]] || sb_fail "networks still unknown after 0: '$out'"
out=$(report n2 n1.2.0 1) || sb_fail "third report not answered"
[[ $out == "ack 1" ]] || sb_fail "networks known, yet: '$out'"
echo "ok: 99 and one networks record while the number is unknown, 1 once it is known"

# -- 2 then 3: Starting, then Running with the machine at 4 -------------------
out=$(report n2 n1.1.0 2 --smt 1) || sb_fail "ready report not answered"
[[ $out == "ack 1" ]] || sb_fail "ready report: '$out'"
wait_for "$SCHEDLOG" "Step n1.1.0: state change Idle(old)->Pending(cur)->Starting(new)" 5 ||
    sb_fail "the step did not go Starting"
out=$(report n2 n1.1.0 3 --smt 1) || sb_fail "running report not answered"
[[ $out == "ack 1" ]] || sb_fail "running report: '$out'"
wait_for "$SCHEDLOG" "Step n1.1.0: state change Pending(old)->Starting(cur)->Running(new)" 5 ||
    sb_fail "the step did not go Running"
# The machine's SMT value goes into the step's SMT record, stored with it.
wait_for "$SCHEDLOG" "JOBQ: Step n1.1.0 (Running) written to the job queue; machines: n2=4; smt: n2=1." 5 ||
    sb_fail "Running not written with the machine at 4 and SMT on: $(grep -F 'JOBQ: Step n1.1.0' "$SCHEDLOG")"
for ((i = 0; i < 50; i++)); do [[ $(neg_count in 9 n1.1.0) -ge 1 ]] && break; sleep 0.1; done
sleep 0.5
[[ $(neg_count in 9 n1.1.0) == 1 ]] || sb_fail "Running reached the central manager $(neg_count in 9 n1.1.0) times"
grep -qF "step=\"n1.1.0\",dispatch=$T" "$HR/neg.rec" || sb_fail "the Running report lacks the dispatch time"
# A second running report of the Running step changes nothing and tells nobody.
out=$(report n2 n1.1.0 4) || sb_fail "late running report not answered"
[[ $out == "ack 1" ]] || sb_fail "late running report: '$out'"
sleep 0.5
[[ $(neg_count in 9 n1.1.0) == 1 ]] || sb_fail "a second Running report went to the central manager"
echo "ok: 2 then 3 make the step Starting, then Running with its machine at 4; Running (9) told once"

# -- what changes nothing -----------------------------------------------------
out=$(report n2 n1.3.0 4) || sb_fail "filtered report not answered"
[[ $out == "ack 1" ]] || sb_fail "a report the filter drops is still acknowledged with 1: '$out'"
wait_for "$SCHEDLOG" "STATUS_UPDATE: The received step status will be ignored." 5 || sb_fail "the filter did not drop it"
grep -qF "Current step status is Preempt Pending" "$SCHEDLOG" || sb_fail "the filter's message names no state"
grep -q "Step n1.3.0: state change" "$SCHEDLOG" && sb_fail "the filtered report changed the step"

out=$(report n2 n1.2.0 2 --dispatch $((T + 1))) || sb_fail "report of another dispatch not answered"
[[ $out == "ack -1" ]] || sb_fail "another dispatch: '$out'"
grep -qF "does not match the step dispatch time" "$SCHEDLOG" || sb_fail "the other dispatch is not explained"

out=$(report n3 n1.2.0 2) || sb_fail "report of another machine not answered"
[[ $out == "ack -1" ]] || sb_fail "a machine not of the step: '$out'"
grep -qF "STATUS_UPDATE: n1.2.0 Cannot find status object for machine n3." "$SCHEDLOG" ||
    sb_fail "the other machine is not explained"
out=$(report stranger n1.2.0 2) && sb_fail "a host outside the cluster was answered: $out"
[[ -z $out ]] || sb_fail "a host outside the cluster got '$out'"
# A host outside the cluster is closed at accept, before its report is read.
wait_for "$SCHEDLOG" "Connections from 10.254.0.14, which is not a machine of the cluster, are closed." 5 || sb_fail "the stranger's report is not refused"
out=$(report n2 n9.9.9 2) || sb_fail "report of an unknown step not answered"
[[ $out == "ack -1" ]] || sb_fail "an unknown step: '$out'"
grep -q "Step n1.2.0: state change" "$SCHEDLOG" && sb_fail "a refused report changed n1.2.0"
echo "ok: the filter, another dispatch, another machine, a stranger and an unknown step change nothing"

# -- the tree's reports: 158 moves the step, 160 its usage; only from its machines
out=$(report n3 n1.4.0 2 --command 158 --machines n2=2) || sb_fail "158 from n3 not answered"
[[ $out == "ack -1" ]] || sb_fail "158 from a machine not of the step: '$out'"
grep -qF "H_STATUS_UPDATE: Step n1.4.0 is not reported by n3" "$SCHEDLOG" || sb_fail "n3's 158 not refused"
out=$(report stranger n1.4.0 2 --command 158 --machines n2=2) && sb_fail "158 from the stranger answered: $out"
out=$(report n2 n1.4.0 2 --command 158 --machines n2=2 --smt 0) || sb_fail "158 not answered"
[[ $out == "ack 1" ]] || sb_fail "158 from the step's machine: '$out'"
wait_for "$SCHEDLOG" "Step n1.4.0: state change Idle(old)->Pending(cur)->Starting(new)" 5 ||
    sb_fail "158 did not make the step Starting"
wait_for "$SCHEDLOG" "JOBQ: Step n1.4.0 (Starting) written to the job queue; machines: n2=2; smt: n2=0." 5 ||
    sb_fail "158's SMT value not stored with the step: $(grep -F 'JOBQ: Step n1.4.0' "$SCHEDLOG")"
out=$(report n2 n1.4.0 2 --command 158 --machines n2=2 --smt 2 2>&1) && sb_fail "an SMT value of 2 was sent: $out"
# An unknown step is answered -1 and removed on the machines the report names.
out=$(report n2 n9.8.0 2 --command 158 --machines n2=2) || sb_fail "158 of an unknown step not answered"
[[ $out == "ack -1" ]] || sb_fail "158 of an unknown step: '$out'"
for ((i = 0; i < 50; i++)); do
    grep -F $'\t161\tHierarchicalRemoveStepCmd\t' "$SB_ROOT/n2/startd.rec" 2>/dev/null | grep -qF 'step="n9.8.0"' && break
    sleep 0.1
done
grep -F $'\t161\tHierarchicalRemoveStepCmd\t' "$SB_ROOT/n2/startd.rec" | grep -qF 'step="n9.8.0"' ||
    sb_fail "no removal of the unknown step at n2: $(cat "$SB_ROOT/n2/startd.rec")"
out=$(report n2 n1.4.0 4 --command 160 --machines n2=4 --user-sec 5) || sb_fail "160 not answered"
[[ $out == "ack 1" ]] || sb_fail "160 from the step's machine: '$out'"
wait_for "$SCHEDLOG" "H_ACCT_UPDATE: Step n1.4.0 received usage from Startd for n2." 5 || sb_fail "160 not applied"
grep -qF "ACCT_UPDATE: Step n1.4.0 usage totals recomputed after 1 reports: 5 user seconds." "$SCHEDLOG" ||
    sb_fail "160 did not recompute the one-machine step's usage"
out=$(report n3 n1.4.0 4 --command 160 --machines n2=4 --user-sec 500) || sb_fail "160 from n3 not answered"
[[ $out == "ack -1" ]] || sb_fail "160 from a machine not of the step: '$out'"
grep -qF "H_ACCT_UPDATE: Step n1.4.0 is not reported by n3" "$SCHEDLOG" || sb_fail "n3's 160 not refused"
echo "ok: 158 and 160 act only from the step's machines; an unknown step is removed where it was reported"

# -- the scripted reports as a status port reads them --------------------------
mkdir -p "$SB_ROOT/n3/log"
sb_bg n3 double.out "$DRIVER" schedd --record "$SB_ROOT/n3/double.rec" --port 9700
sb_wait_port n3 9700 tcp 10 || sb_fail "no status port double on n3"
dreport() { sb_run n2 "$DRIVER" report --schedd n3 --port 9700 --step n1.2.0 --dispatch $T "$@" >/dev/null; }
dreport --code 2 --command 158 --machines n2=2,n3=4 || sb_fail "158 not answered by the double"
dreport --code 11 --command 160 --machines n2=11 --user-sec 5 || sb_fail "160 not answered by the double"
dreport --code 11 --command 60 --user-sec 7 || sb_fail "60 not answered by the double"
drec=$SB_ROOT/n3/double.rec
grep -F $'\t158\t' "$drec" | grep -qF "step=\"n1.2.0\",dispatch=$T,machines=n2=2:user=0/n3=4:user=0" || sb_fail "158 as read: $(cat "$drec")"
grep -F $'\t160\t' "$drec" | grep -qF 'step="n1.2.0",machines=n2=11:user=5' || sb_fail "160 as read: $(cat "$drec")"
grep -F $'\t60\t' "$drec" | grep -qF 'step="n1.2.0",state=11,user=7' || sb_fail "60 as read: $(cat "$drec")"
echo "ok: the scripted 158, 160 and 60 carry the machines, codes and usage given"

# -- kill -9: the stored states come back, the Running step is verified -------
schedd_stop KILL 10
[[ $SSTATUS == 137 ]] || sb_fail "kill -9 gave status $SSTATUS"
schedd_start
sb_wait_port $H 9606 tcp 20 || sb_fail "no status port after the restart"
wait_for "$SCHEDLOG" "doScanQueueJob: Step n1.1.0 is marked Running." 10 || sb_fail "Running not read back"
grep -qF "doScanQueueJob: Step n1.2.0 is marked Pending." "$SCHEDLOG" || sb_fail "Pending not read back"
grep -qF "doScanQueueJob: Step n1.3.0 is marked Preempt Pending." "$SCHEDLOG" || sb_fail "Preempt Pending not read back"
wait_for "$SCHEDLOG" "verifyJobStatus: Verifying status of step n1.1.0 with startd." 10 || sb_fail "no verification"
for ((i = 0; i < 100; i++)); do
    grep -F $'\t55\tVerify\t' "$SB_ROOT/n2/startd.rec" 2>/dev/null | grep -qF 'step="n1.1.0"' && break
    sleep 0.1
done
grep -F $'\t55\tVerify\t' "$SB_ROOT/n2/startd.rec" | grep -qF 'step="n1.1.0"' || sb_fail "no Verify of n1.1.0 at n2"
# The number of networks is asked for again by the new process.
out=$(report n2 n1.2.0 1 --networks 2) || sb_fail "report after the restart not answered"
[[ $out == $'ack 99\nnetworks 2' ]] || sb_fail "after the restart: '$out'"
echo "ok: after kill -9 the stored states are read back and the Running step is verified at n2"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: status reports, the step states they drive and their central manager notices"
