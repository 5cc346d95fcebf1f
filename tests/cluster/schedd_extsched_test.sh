#!/usr/bin/env bash
# An external scheduler's jobs on a one-machine cluster n1 with the real
# schedd and resource manager, the autonomous central manager and startd
# and the external scheduler stand-in: a job of the scheduler's id is not
# sent to the central manager; the scheduler starts it with RmJobStepStartCmd
# (its machine, task and CPU) and it runs to its history record; preempt and
# resume answer each code a cluster can give; DeleteJob answers 0 to 3;
# JobIdle takes back a step being vacated and refuses an idle and a held
# one; a script's start without machines, on a machine outside the
# cluster, of an unknown or of a running step is refused; JobControlSigCmd
# with signal 9 reaches the startd as 219 with the argument 9 and the
# program dies.  The requests are refused from a host
# outside the cluster and from a user of n1 (who cannot prove a daemon); a
# machine of the cluster that is neither the resource manager's nor a
# registered scheduler's is refused too (the unit tests).
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
EXT=$PEERS/tq_ext_scheduler
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
HIST=$HR/spool/history
[[ -x $EXT ]] || sb_fail "no external scheduler stand-in"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
_SB_BG_LOGS+=("$H:$HR/log/ResMgrLog" "$H:$HR/log/StartLog" "$H:$HR/ext.log")

U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
# job NAME SCHEDULER PROGRAM [EXTRA]: a job command file of one step.
job() {
    printf '#!/bin/sh\n%s\n' "$3" >"$U/$1.sh" && chmod 0755 "$U/$1.sh" &&
        printf 'executable = ./%s.sh\nnotification = never\n%s%s\nqueue\n' "$1" \
            "${2:+scheduler = $2$'\n'}" "${4:-}" >"$U/$1.jcf"
}
job quick ext 'exit 0'
job slow ext 'sleep 600'
job stubborn ext "trap '' TERM; sleep 600"
job held ext 'exit 0' 'hold = user'
job cmslow "" 'sleep 600'
job victim ext 'echo $$ > '"$U"'/victim.pid; exec sleep 600'
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}
# send CODE [ANSWERS] ITEM...: one request of a script to the schedd, as root
# of n1 (proven with the cluster key); prints the answers.
send() {
    local code=$1 answers=1
    shift
    [[ $1 == --answers ]] && { answers=$2; shift 2; }
    sb_run $H "$EXT" --send "$code" --to "$H" --answers "$answers" "$@"
}
expect() { # WHAT WANT CODE ITEM...
    local what=$1 want=$2 got
    shift 2
    got=$(send "$@") || true
    [[ $got == "$want" ]] || sb_fail "$what: answered \"$got\", not \"$want\""
    echo "ok: $what: $got"
}
state_of() { grep -F "step=\"$1\" state=" "$HR/ext.rec" | tail -1 | sed 's/.* state=\([A-Za-z ]*\).*/\1/'; }
# wait_running STEP: until the schedd's log has the step Running.
wait_running() {
    local i
    for ((i = 0; i < 300; i++)); do
        grep -qE "TQ: Step $1: state change .*->Running\(new\)" "$SCHEDLOG" && return 0
        sleep 0.1
    done
    return 1
}
wait_state() { # STEP STATE [SECONDS]
    local i
    for ((i = 0; i < ${3:-20} * 10; i++)); do [[ $(state_of "$1") == "$2" ]] && return 0; sleep 0.1; done
    return 1
}

schedd_config SCHEDD_DEBUG=D_FULLDEBUG RESOURCE_MGR_DEBUG=D_RESMGR || sb_fail "configuration not loaded"
sb_run $H sed -i "s|^    resource_manager = true\$|&\n    max_starters = 4|" /etc/talvoren/talvo.config &&
    sb_run $H grep -q "^    max_starters = 4\$" /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "no max_starters for $H"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 4
schedd_up
sb_bg $H ext.out "$EXT" --id ext --resmgr "$HR/comm/resource_mgr_stream" --port 9690 --slots 4 \
    --record "$HR/ext.rec" --log "$HR/ext.log" || sb_fail "no external scheduler"
wait_for "$SCHEDLOG" "SchedulerRegistration = <ext, $H, 9690>, action = SCHEDULER_REGISTRATION_ADD" 20 ||
    sb_fail "the schedd was not told of the registration"
wait_for "$HR/ext.rec" "event=TQR_ALL_MACHINES_EVENT" 20 || sb_fail "no all-machines event at the scheduler"

echo "== a job of the scheduler's id: started by the scheduler, run to its record"
q=$(submit quick) || sb_fail "tqsubmit quick: $q"
wait_for "$HR/ext.rec" "step=\"$q.0\" machines=[$H:1{0=0}]"$'\t'"int:1" 20 ||
    sb_fail "no start of $q.0 by the scheduler: $(grep -F RmJobStepStartCmd "$HR/ext.rec")"
wait_for "$SCHEDLOG" "JOB_START: Step $q.0 node 0: master task 0 on $H, CPUs [0]." 10 ||
    sb_fail "the schedd did not build the scheduler's assignment: $(grep -F "$q.0" "$SCHEDLOG" | head)"
wait_history "$q.0" 1 30 || sb_fail "no history record of $q.0"
grep -F $'\t7\t' "$HR/neg.rec" | grep -qF "\"$q\"" && sb_fail "$q was sent to the central manager"
grep -qF "$q" "$HR/neg.rec" && sb_fail "the central manager heard of $q: $(grep -F "$q" "$HR/neg.rec")"
echo "ok: $q started on $H (task 0, CPU 0), its record written, the central manager never told"

echo "== preempt and resume"
s=$(submit slow) || sb_fail "tqsubmit slow: $s"
wait_state "$s.0" Running || sb_fail "$s.0 does not run: $(state_of "$s.0")"
h=$(submit held) || sb_fail "tqsubmit held: $h"
wait_for "$HR/ext.rec" "event=TQR_JOB_ADD_EVENT job=\"$h\"" 20 || sb_fail "no add-job event of $h"
c=$(submit cmslow) || sb_fail "tqsubmit cmslow: $c"
wait_running "$c.0" || sb_fail "the central manager's job $c does not run"
expect "222 on a running step" int:1 222 s:"$s.0" s:"$h.0" i:1
wait_for "$HR/startd.rec" $'\t95\t' 10 || sb_fail "no preempt order at the startd"
expect "221 as another user" int:-3 221 s:"$s.0" s:dave
expect "221 as the owner" int:1 221 s:"$s.0" s:carol
wait_for "$HR/startd.rec" $'\t96\t' 10 || sb_fail "no resume order at the startd"
expect "222 on a job id" int:1 222 s:"$s" s:"" i:0
expect "221 on the job with no user" int:1 221 s:"$s" s:""
expect "222 on an idle step" int:-3 222 s:"$h.0" s:"" i:0
expect "221 on an idle step" int:-4 221 s:"$h.0" s:""
expect "222 on a step not held" int:-2 222 s:"$H.999.0" s:"" i:0
expect "221 on a job not held" int:-2 221 s:"$H.999" s:""
expect "222 on a text that names nothing" int:-2 222 s:"no-such-id" s:"" i:0
expect "222 on the central manager's job, no preemption function" int:-3 222 s:"$c.0" s:"" i:0
grep -qF "Step $c.0: Preemption function is not available." "$SCHEDLOG" || sb_fail "no reason logged for $c.0"

echo "== DeleteJob"
expect "204 as another user" int:2 204 s:"$h" s:dave
expect "204 of a job with a running step" int:3 204 s:"$s" s:""
expect "204 as the owner" int:0 204 s:"$h" s:carol
wait_for "$HR/ext.rec" "event=TQR_JOB_DELETE_EVENT job=\"$h\"" 10 || sb_fail "no delete-job event of $h"
expect "204 of a job not held" int:1 204 s:"$h" s:""
sb_run $H sh -c "ls '$HR/spool'" | grep -q "$(printf 'job%06d' "${h##*.}")" && sb_fail "spool files of $h are left"

echo "== JobIdle"
v=$(submit stubborn) || sb_fail "tqsubmit stubborn: $v"
wait_state "$v.0" Running || sb_fail "$v.0 does not run"
h2=$(submit held) || sb_fail "tqsubmit held: $h2"
wait_for "$HR/ext.rec" "event=TQR_JOB_ADD_EVENT job=\"$h2\"" 20 || sb_fail "no add-job event of $h2"
expect "220 vacate of a step that ignores SIGTERM" int:1 220 s:"$v.0" s:carol i:1 s:"" i:0 i:0
expect "205 on the step being vacated" int:1 205 s:"$v.0" s:carol
wait_for "$SCHEDLOG" "TQ: Step $v.0: state change Running(old)->Vacate Pending(cur)->Idle(new)" 10 ||
    sb_fail "$v.0 did not go back to Idle: $(grep -F "$v.0: state" "$SCHEDLOG")"
expect "205 on an idle step" int:-3 205 s:"$v.0" s:""
expect "205 on a held step" int:-3 205 s:"$h2.0" s:""
expect "205 as another user" int:-2 205 s:"$h2.0" s:dave
expect "205 on a step not held" int:-4 205 s:"$H.999.0" s:""

echo "== a script's step starts"
expect "217 of an assignment without machines" int:-1 217 s:"$h2.0"
expect "217 naming a machine outside the cluster" int:-1 217 s:"$h2.0" m:n2:1:0=0
expect "217 of a step not held" int:-2 217 s:"$H.999.0" m:$H:1:0=0
expect "217 of a running step" int:-3 217 s:"$s.0" m:$H:1:0=0
grep -F "Step $h2.0 is not started: the assignment names no machine." "$SCHEDLOG" >/dev/null ||
    sb_fail "no reason logged for the empty assignment"
[[ $(state_of "$h2.0") != Pending ]] || sb_fail "$h2.0 was started"

echo "== JobControlSigCmd: signal 9"
k=$(submit victim) || sb_fail "tqsubmit victim: $k"
wait_state "$k.0" Running || sb_fail "$k.0 does not run"
for i in $(seq 50); do [[ -s $U/victim.pid ]] && break; sleep 0.1; done
pid=$(cat "$U/victim.pid" 2>/dev/null) || sb_fail "the victim wrote no pid"
expect "220 signal without a signal value" int:-4 220 s:"$k.0" s:carol i:4 s:"" i:9 i:0
expect "220 as another verify user" int:-3 220 s:"$k.0" s:carol i:4 s:dave i:9 i:1
expect "220 signal 9" int:1 220 s:"$k.0" s:carol i:4 s:carol i:9 i:1
wait_for "$HR/startd.rec" "219,dispatch=" 10 || sb_fail "no 219 at the startd"
grep -F "$k.0" "$HR/startd.rec" | grep -F $'\t219\t' | grep -qF "argument=9" ||
    sb_fail "219 did not carry 9: $(grep -F $'\t219\t' "$HR/startd.rec")"
for i in $(seq 100); do sb_run $H kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
sb_run $H kill -0 "$pid" 2>/dev/null && sb_fail "the program $pid still runs"
wait_history "$k.0" 1 30 || sb_fail "no history record of $k.0"
echo "ok: 219 with the argument 9 reached the startd, the program $pid died, $k.0 ended"

echo "== refusals"
out=$(sb_run n2 "$EXT" --send 204 --to "$H" s:"$s" s:"" 2>&1) && sb_fail "204 from n2 answered: $out"
wait_for "$SCHEDLOG" "Connections from 10.254.0.12, which is not a machine of the cluster, are closed." 10 ||
    sb_fail "no refusal of n2 in the log: $out"
EXTU=$(sb_user_copy "$EXT") || sb_fail "cannot copy the scheduler for the user"
out=$(sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env "LD_LIBRARY_PATH=${TQ_PREFIX:?}/lib" "$EXTU" --send 220 --to "$H" s:"$s.0" s:carol \
    i:0 s:"" i:0 i:0) && sb_fail "220 from a user answered: $out"
wait_for "$SCHEDLOG" "The request proves no daemon" 10 || sb_fail "no refusal of the user in the log"
[[ $(state_of "$s.0") == Running || -z $(grep -F "step=\"$s.0\" state=Removed" "$HR/ext.rec") ]] ||
    sb_fail "$s.0 was removed by a refused request"
echo "ok: refused from n2 (outside the cluster) and from a user of n1"

expect "220 remove of the slow job" int:1 220 s:"$s" s:carol i:0 s:"" i:0 i:0
expect "220 remove of the stubborn job" int:1 220 s:"$v" s:carol i:0 s:"" i:0 i:0
schedd_stop TERM 30
echo "PASS: the external scheduler's requests"
