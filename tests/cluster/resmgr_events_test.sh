#!/usr/bin/env bash
# Scheduler registrations and job events on a one-machine cluster n1 with
# the real schedd and resource manager and the autonomous central manager
# and startd: the resource manager's own registration reaches the schedd
# in its registration list, the all-jobs event fills the resource manager's
# store with the queued jobs, an external scheduler registers (answer 0,
# the file rewritten) and receives the same events as the resource
# manager, a new job arrives as an add-job event and its step's reports as
# state changes in order, and a restarted resource manager rebuilds its
# store from the schedd with nothing missing.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
RMLOG=$HR/log/ResMgrLog
EXT=$PEERS/tq_ext_scheduler
REGFILE=$HR/spool/scheduler_registrations
[[ -x $EXT ]] || sb_fail "no external scheduler stand-in"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$RMLOG" "$H:$HR/log/StartLog" "$H:$HR/ext.log")

# The user carol and her jobs: quick runs at once, slow holds its step a
# while so that it is still queued when the resource manager restarts.
U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
job() {
    printf '#!/bin/sh\n%s\n' "$2" >"$U/$1.sh" && chmod 0755 "$U/$1.sh" &&
        printf 'executable = ./%s.sh\nnotification = never\nqueue\n' "$1" >"$U/$1.jcf"
}
job quick 'exit 0'
job slow 'sleep 600'
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}

schedd_config SCHEDD_INTERVAL=2 RESOURCE_MGR_DEBUG=D_RESMGR SCHEDD_DEBUG=D_FULLDEBUG ||
    sb_fail "configuration not loaded"
# Four slots on n1: the slow jobs run beside the quick one.
sb_run $H sed -i "s|^    resource_manager = true\$|&\n    max_starters = 4|" /etc/talvoren/talvo.config &&
    sb_run $H grep -q "^    max_starters = 4\$" /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "no max_starters for $H"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 4
schedd_up

# stored ID: the resource manager's log says the job went into its store
# (the count of such lines since the daemon's last start).
since_start() { awk '/TALVO_RESOURCE_MANAGER_DAEMON STARTING UP/ { n = NR } { l[NR] = $0 } END { for (i = n; i <= NR; i++) print l[i] }' "$RMLOG"; }
stored() { since_start | grep -cF "Job $1 added to jobpath" || true; }
wait_stored() {
    local i
    for ((i = 0; i < ${2:-20} * 10; i++)); do (($(stored "$1") >= 1)) && return 0; sleep 0.1; done
    return 1
}

echo "== the resource manager's own registration reaches the schedd"
wait_for "$SCHEDLOG" "SchedulerRegistration = <, $H, 9618>, action = SCHEDULER_REGISTRATION_REPLACE" 20 ||
    sb_fail "no registration list from the resource manager: $(grep -F SchedulerRegistration "$SCHEDLOG")"
echo "ok: the list of the ScheddReset, the resource manager's own registration first"

echo "== queued jobs reach the resource manager's store"
s1=$(submit slow) || sb_fail "tqsubmit slow: $s1"
s2=$(submit slow) || sb_fail "tqsubmit slow: $s2"
s3=$(submit slow) || sb_fail "tqsubmit slow: $s3"
for j in "$s1" "$s2" "$s3"; do wait_stored "$j" || sb_fail "$j is not in the resource manager's store"; done
echo "ok: $s1 $s2 $s3 stored"

echo "== an external scheduler registers and is sent the same events"
sb_run $H test -f "$REGFILE" || sb_fail "the resource manager made no $REGFILE"
ino_before=$(stat -c %i "$REGFILE")
sb_bg $H ext.out "$EXT" --id ext --resmgr "$HR/comm/resource_mgr_stream" --port 9690 --record "$HR/ext.rec" \
    --log "$HR/ext.log" || sb_fail "no external scheduler"
EXT_PID=$SB_LAST_PID
wait_for "$HR/ext.rec" $'\t202\tRegisterScheduler\t' 20 || sb_fail "the scheduler did not register"
grep -F $'\t202\tRegisterScheduler\t' "$HR/ext.rec" | tail -1 | grep -qF 'int:0' ||
    sb_fail "the registration was not answered 0: $(cat "$HR/ext.rec")"
sb_run $H test -f "$REGFILE" || sb_fail "no $REGFILE"
[[ $(stat -c %a "$REGFILE") == 660 ]] || sb_fail "$REGFILE has mode $(stat -c %a "$REGFILE")"
grep -qaF "ext" "$REGFILE" || sb_fail "the file does not hold the registration"
# Rewritten whole: a new file took the name, and none is left beside it.
[[ $(stat -c %i "$REGFILE") != "$ino_before" ]] || sb_fail "$REGFILE was written in place"
[[ ! -e $HR/spool/.scheduler_registrations.new ]] || sb_fail "a new file is left in the spool"
wait_for "$SCHEDLOG" "SchedulerRegistration = <ext, $H, 9690>, action = SCHEDULER_REGISTRATION_ADD" 20 ||
    sb_fail "the schedd was not told of the registration"
wait_for "$HR/ext.rec" "event=TQR_ALL_MACHINES_EVENT" 10 || sb_fail "no all-machines event at the scheduler"
echo "ok: answer 0, the file replaced whole and holding it (mode 0660), the schedd added it"

q=$(submit quick) || sb_fail "tqsubmit quick: $q"
wait_for "$HR/ext.rec" "event=TQR_JOB_ADD_EVENT job=\"$q\"" 20 || sb_fail "no add-job event for $q: $(cat "$HR/ext.rec")"
wait_for "$HR/ext.rec" "step=\"$q.0\" state=Completed" 30 || sb_fail "no completion of $q: $(cat "$HR/ext.rec")"
# The step's states in the order the schedd went through them.
states=$(grep -F "step=\"$q.0\" state=" "$HR/ext.rec" | sed 's/.* state=\([A-Za-z ]*\).*/\1/' | tr '\n' ' ')
case $states in
    *Running*Completed*) ;;
    *) sb_fail "the state changes of $q.0 are not in order: $states" ;;
esac
add_line=$(grep -nF "event=TQR_JOB_ADD_EVENT job=\"$q\"" "$HR/ext.rec" | head -1 | cut -d: -f1)
first_state=$(grep -nF "step=\"$q.0\" state=" "$HR/ext.rec" | head -1 | cut -d: -f1)
((add_line < first_state)) || sb_fail "a state change of $q came before its add-job event"
wait_for "$HR/ext.rec" "event=TQR_JOB_DELETE_EVENT job=\"$q\"" 20 || sb_fail "no delete-job event for $q"
# The resource manager got the same events.
wait_stored "$q" || sb_fail "$q is not in the resource manager's store"
wait_for "$RMLOG" "Job $q removed from jobpath" 20 || sb_fail "$q did not leave the resource manager's store"
since_start | grep -qF "TQ: Step $q.0: state change" || sb_fail "no state change of $q.0 at the resource manager"
echo "ok: $q as add-job, state changes ($states) and delete-job, at the scheduler and the resource manager"

echo "== a restart of the resource manager rebuilds its store"
kill -9 "$RESMGR_PID"
for ((i = 0; i < 50; i++)); do kill -0 "$RESMGR_PID" 2>/dev/null || break; sleep 0.1; done
resmgr_start || sb_fail "the resource manager did not come back"
for j in "$s1" "$s2" "$s3"; do
    wait_stored "$j" 60 || sb_fail "$j is missing after the restart: $(since_start | tail -40; grep -F SchedulerRegistration "$SCHEDLOG")"
done
for j in "$s1" "$s2" "$s3"; do
    since_start | grep -qF "Job $j does not exists in jobpath, job will be added" ||
        sb_fail "$j did not come with the schedd's all-jobs event"
done
(($(stored "$q") == 0)) || sb_fail "$q, which ended before the restart, is in the rebuilt store"
# The registration survived the restart and went to the schedd again.
wait_for "$RMLOG" 'Scheduler <id="ext", hostname="'"$H"'", port=9690>' 10 ||
    sb_fail "the registration was not loaded after the restart"
echo "ok: the store rebuilt ($s1 $s2 $s3) and the registration loaded"

echo "== the scheduler unregisters at its stop"
kill -TERM "$EXT_PID"
for ((i = 0; i < 100; i++)); do kill -0 "$EXT_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$EXT_PID" 2>/dev/null && sb_fail "the scheduler did not stop"
grep -F $'\t202\tRegisterScheduler\t' "$HR/ext.rec" | grep -F 'action=1' | grep -qF 'int:0' ||
    sb_fail "no unregistration: $(grep -F RegisterScheduler "$HR/ext.rec")"
wait_for "$SCHEDLOG" "SchedulerRegistration = <ext, $H, 9690>, action = SCHEDULER_REGISTRATION_REMOVE" 20 ||
    sb_fail "the schedd was not told of the removal"
schedd_stop TERM 20
echo "PASS: registrations, events and the resource manager's store"
