#!/usr/bin/env bash
# A step whose startd goes down: the schedd settles it itself.  Two steps
# are stored under way on machine n3: Running and Remove Pending.  The
# start-up read-back asks n3's startd to verify them; that startd takes the
# request and never answers.  Meanwhile the local master drains the schedd,
# which is draining while the steps are active.  Then n3's startd dies: the
# Running step goes back to Idle and the Remove Pending step to Removed,
# the schedd becomes drained (the central manager's ScheddInfo says so) and,
# after a restart, the read-back finds both steps in their new states.
# Arguments: the directory of the programs, the examples directory, the
# directories of the master double and of the startd stand-in.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
MASTER=${3:?master double dir}/Talvo_master
STARTD=${4:?startd stand-in dir}/Talvo_startd
source "$(dirname "$0")/schedd_lib.sh"
FILL=$BIN/tq_schedd_fill
# fail MSG: the schedd's log and the collector's record, then sb_fail.
fail() {
    tail -25 "$SCHEDLOG"
    grep -F ScheddInfo "$HR/cm.rec" | tail -3
    sb_fail "$@"
}

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n3 10.254.0.13 || sb_fail "cannot add n3"
# n3's startd: takes every request and never answers.
mkdir -p "$SB_ROOT/n3/execute" "$SB_ROOT/n3/log"
sb_bg n3 startd.out "$STARTD" -f -c "$SB_ROOT/n3/comm" --record "$SB_ROOT/n3/startd.rec" \
    --execute-dir "$SB_ROOT/n3/execute" --silent
STARTD_PID=$SB_LAST_PID
sb_wait_port n3 9611 tcp 10 || sb_fail "no startd stand-in on n3"
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H n3" || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
ids=$(sb_run $H "$FILL" --spool "$HR/spool" --host $H --state Running:n3 --state Remove_Pending:n3 \
    --log "$HR/log/fill.log") || sb_fail "fill: $ids"
[[ $ids == n1.1 ]] || sb_fail "stored job: '$ids'"

schedd_start
sb_wait_port $H 9605 tcp 15 || fail "the schedd did not start"
wait_for "$SB_ROOT/n3/startd.rec" "silent" 10 || fail "the verification did not reach n3"
# The verification holds the configuration shared while it waits for n3:
# the drain, which needs it exclusively, runs once the verification ended.
sb_run $H "$MASTER" --send 45 -c "$HR/comm" >/dev/null 2>&1 &
DRAINER=$!
sleep 1
grep -qF "moved from state" "$SCHEDLOG" && fail "a step moved before the verification failed"
kill -KILL "$STARTD_PID" || fail "cannot stop n3's startd"
wait "$DRAINER" || fail "the master double could not send 45"
wait_for "$SCHEDLOG" "DRAIN_COMMAND: Schedd is draining." 10 || fail "the drain did not arrive"
wait_for "$SCHEDLOG" "forceIdle: Step n1.1.0 moved from state 3 to 0." 30 || fail "the Running step did not go back to Idle"
wait_for "$SCHEDLOG" "forceRemove: Step n1.1.1 moved from state 6 to 10." 10 ||
    fail "the Remove Pending step was not removed"
grep -qF "due to an internal communication error, attempting to communicate with startd on n3." "$SCHEDLOG" ||
    grep -qF "on n3 set to status" "$SCHEDLOG" || fail "the machine's status was not set"
wait_for "$HR/cm.rec" "ScheddInfo from $H machine $H drain 1" 10 || fail "no ScheddInfo with the drain state 1 (drained) once the steps ended"
grep -qF "ScheddInfo from $H machine $H drain 2" "$HR/cm.rec" && echo "ok: the schedd was draining while the steps were active"
echo "ok: the failed verification moved the steps, and the schedd is drained"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "exit status $SSTATUS after SIGTERM"
: >"$SCHEDLOG"
schedd_start
wait_for "$SCHEDLOG" "jobs with" 15 || fail "no read-back after the restart"
grep -qF "doScanQueueJob: Step n1.1.0 is marked Idle." "$SCHEDLOG" || fail "the Idle state was not stored"
grep -qF "doScanQueueJob: Step n1.1.1 is marked Removed." "$SCHEDLOG" || fail "the Removed state was not stored"
grep -qF "Verifying status of step" "$SCHEDLOG" && fail "a settled step was verified again"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "exit status $SSTATUS after SIGTERM"
echo "PASS: schedd verification of steps whose startd went down"
