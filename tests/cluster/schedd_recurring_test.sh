#!/usr/bin/env bash
# Jobs bound to reservations at their end.  The scripted central manager
# sends two reservations (ChangeReservationCmd): a recurring one without an
# end and a one-time one; a machine that is not the central manager may
# not.  The schedd keeps them in its reservation queue across a restart.
# Two stored jobs whose steps all ended are then finished at the schedd's
# start: the one bound to the recurring reservation has its records written
# and goes back to Idle with every step, announced to the central manager
# with RecurringJobArrived (171); the one bound to the one-time reservation
# ends and leaves the queue.
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers, the directory of tq_schedd_fill.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
FILL=${4:?fill tool dir}/tq_schedd_fill
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
[[ -x $FILL && -x $DUMP && -x $NEG ]] || sb_fail "tq_schedd_fill, tq_history_dump or Talvo_negotiator missing"
HIST=$HR/spool/history
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host node2 10.254.0.12 || sb_fail "cannot add node2"

schedd_config ACCT=A_ON SCHEDD_INTERVAL=60 "machine_list=$H node2" || sb_fail "configuration not loaded"
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"

echo "== the central manager's reservations"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
NOW=$(date +%s)
# id, kind (1 recurring), first occurrence, period, end (-1 none).
script $H res "124 r:$H.1.r,1,$((NOW - 100)),3600,-1 --answer" "124 r:$H.2.r,0,$((NOW - 100)),0,-1 --answer" ||
    sb_fail "the reservations were not taken: $OUT"
sb_expect_eq "recurring reservation" "124 ChangeReservationCmd int:0" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "one-time reservation" "124 ChangeReservationCmd int:0" "$(sed -n 2p <<<"$OUT")"
# Another machine of the cluster may not change reservations: not read, not
# answered, and the connection stays in step.
script node2 refused "124 r:$H.3.r,1,$NOW,60,-1 --no-answer" "30 --reply s,i" ||
    sb_fail "the connection did not stay in step after the refusal: $OUT"
[[ $(sed -n 2p <<<"$OUT") =~ ^30\ GetJobid\ string: ]] || sb_fail "the request after the refusal: $OUT"
grep -qF "Transaction ChangeReservationCmd (124) from node2 refused: only the central manager may send it." \
    "$SCHEDLOG" || sb_fail "ChangeReservationCmd from node2 not refused"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
grep -qF "schedd shutting down with 2 reservations on the queue." "$SCHEDLOG" ||
    sb_fail "not two reservations: $(grep -F 'reservations on the queue' "$SCHEDLOG")"
echo "ok: two reservations taken, the one from node2 refused"

echo "== two ended jobs, one in each reservation"
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host $H --dispatch $NOW --log "$HR/log/fill.log" "$@"; }
rec=$(fill --files --reservation "$H.1.r.0" --state Completed:$H --state Completed:$H) || sb_fail "fill 1: $rec"
one=$(fill --files --reservation "$H.2.r" --state Completed:$H) || sb_fail "fill 2: $one"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the second start: no port"
wait_for "$HR/neg.rec" "${TAB}171${TAB}RecurringJobArrived${TAB}" 15 ||
    { tail -30 "$SCHEDLOG"; sb_fail "no RecurringJobArrived at the central manager"; }
line=$(grep -F "${TAB}171${TAB}RecurringJobArrived${TAB}" "$HR/neg.rec")
[[ $(wc -l <<<"$line") == 1 ]] || sb_fail "RecurringJobArrived sent more than once: $line"
grep -qF "job=\"$rec\"" <<<"$line" || sb_fail "RecurringJobArrived of another job: $line"
grep -qF "steps=\"$rec.0/$rec.1\"" <<<"$line" || grep -qF "steps=$rec.0/$rec.1" <<<"$line" ||
    sb_fail "RecurringJobArrived without both steps: $line"
grep -qF "int:1" <<<"$line" || sb_fail "RecurringJobArrived not answered: $line"

# The history holds the run of both jobs: the records come first.
records() { sb_run $H "$DUMP" "$HIST" | sed -n 's/^step: *\([^ ]*\) .*/\1/p' | sort; }
for i in $(seq 50); do [[ $(records | wc -l) -ge 3 ]] && break; sleep 0.1; done
sb_expect_eq "records" "$(printf '%s\n' "$rec.0" "$rec.1" "$one.0" | sort)" "$(records)"
for s in "$rec.0" "$rec.1"; do
    grep -qF "TQ: Step $s: state change" "$SCHEDLOG" || sb_fail "no state change of $s"
    grep -F "TQ: Step $s: state change" "$SCHEDLOG" | tail -1 | grep -qF ">Idle(new)" ||
        sb_fail "$s is not Idle again: $(grep -F "TQ: Step $s: state change" "$SCHEDLOG" | tail -1)"
done
grep -qF "Job $rec is Idle again for the next occurrence of reservation" "$SCHEDLOG" ||
    sb_fail "no restore line for $rec"
grep -qF "in function stepsHaveTerminated, reservation is a one-time reservation. remove the job step." \
    "$SCHEDLOG" || sb_fail "no one-time line for $one"
# Only the recurring job is still in the queue.
script $H list "25" "118" || sb_fail "the job list: $OUT"
sb_expect_eq "jobs in the queue" "25 SendAllJobs jobs:[\"$rec\"] count:1" "$(sed -n 1p <<<"$OUT")"
echo "ok: $rec is Idle again with its records written and 171 sent; $one ended"

echo "== a restart reads the recurring job back Idle, nothing ends twice"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the third start: no port"
wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back line"
grep -F "read from the job queue" "$SCHEDLOG" | tail -1 | grep -qF "1 jobs with 2 steps" ||
    sb_fail "third read-back: $(grep -F 'read from the job queue' "$SCHEDLOG" | tail -1)"
sleep 1
sb_expect_eq "records after the restart" "$(printf '%s\n' "$rec.0" "$rec.1" "$one.0" | sort)" "$(records)"
[[ $(grep -cF "${TAB}171${TAB}RecurringJobArrived${TAB}" "$HR/neg.rec") == 1 ]] ||
    sb_fail "the Idle job was announced again at the restart"
schedd_stop TERM 20
grep -qF "schedd shutting down with 1 jobs on the queue." "$SCHEDLOG" || sb_fail "the recurring job is not in the queue"
# Both reservations came back from the reservation queue at each start.
grep -qF "schedd shutting down with 2 reservations on the queue." "$SCHEDLOG" ||
    sb_fail "the reservations were not read back: $(grep -F 'reservations on the queue' "$SCHEDLOG")"
echo "PASS: a job in a recurring reservation is queued again, one in a one-time reservation ends"
