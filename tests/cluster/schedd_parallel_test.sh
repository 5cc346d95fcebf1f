#!/usr/bin/env bash
# Parallel steps and the central manager's preemption against the real
# schedd, the autonomous central manager and two autonomous startds (n1,
# n2, one slot each).  A two-node MPICH job: both machines report ready,
# the first gets InitiateExec (64) and tells its master port, one master
# port goes to both, the tasks run on both and the job ends with one
# record.  Then a running two-node job is preempted (95) and resumed (96)
# by the central manager: one job command down the tree at the startds'
# version (the first machine also gets the direct preempt the status
# machine sends once the others are preempted); the step becomes Preempted, the central manager hears of it
# (98), and Running again (99).  Last, n2's startd announces version 139:
# a serial step there gets one StartdPreempt request of its own.  A
# JobModify on the running job extends its hard limit at its startd; one
# with a value list shorter than its kinds changes nothing.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
HIST=$HR/spool/history
NEG=$PEERS/Talvo_negotiator
N2=n2
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$N2:$SB_ROOT/$N2/log/StartLog" "$H:$HR/log/NegotiatorLog")
chmod o+x "$(dirname "$SB_ROOT")" "$SB_RUN_DIR" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
for h in $H $N2; do
    sb_run $h useradd --no-create-home --home-dir "$HR/home/carol" --shell /usr/sbin/nologin --uid 2001 \
        --user-group carol || sb_fail "cannot add carol on $h"
done
mkdir -p "$HR/home/carol" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
# job NAME BODY [KEYWORD=VALUE...]: a job command file of one step running NAME.sh.
job() {
    local d=$HR/home/carol name=$1 body=$2 kv
    shift 2
    printf '#!/bin/sh\n%s\n' "$body" >"$d/$name.sh" && chmod 0755 "$d/$name.sh" || return 1
    {
        printf 'executable = ./%s.sh\noutput = %s.$(jobid).$(host).out\n' "$name" "$name"
        for kv in "$@"; do printf '%s = %s\n' "${kv%%=*}" "${kv#*=}"; done
        printf 'queue\n'
    } >"$d/$name.jcf"
}
job par 'sleep 1; hostname' job_type=parallel node=2 mpich=yes
job long 'sleep 8; hostname' job_type=parallel node=2 mpich=yes
job lone 'sleep 8; hostname' "requirements=$N2"
sb_run $H chown -R carol:carol "$HR/home/carol" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for carol"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$HR/home/carol' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}

schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=2 MACHINE_UPDATE_INTERVAL=2 "machine_list=$H $N2" ||
    sb_fail "configuration not loaded"
printf '%s: type = machine\n    startd = true\n    max_starters = 1\n' $N2 |
    sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "cannot add $N2 to the configuration"
sb_bg $H neg.out "$NEG" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
startd() { autonomous_startd $1 --machine-list "$H,$N2" --central-manager $H --max-starters 1 --update-interval 2 "${@:2}"; }
startd $H
startd $N2
schedd_up

rec() { awk -F"$TAB" -v d="$2" -v c="$3" -v s="step=\"$4\"" '$2 == d && $3 == c && index($6, s)' "$SB_ROOT/$1/startd.rec"; }
states() { rec "$1" out 63 "$2" | sed -n 's/.*,state=\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//'; }
# until_state HOST ID CODE: until HOST reported CODE for ID (20 s).
until_state() {
    local i
    for ((i = 0; i < 200; i++)); do
        [[ " $(states "$1" "$2") " == *" $3 "* ]] && return 0
        sleep 0.1
    done
    return 1
}
cm_reports() { awk -F"$TAB" -v s="\"$2\"" '$2 == "in" && $3 == '"$1"' && index($6, s)' "$HR/neg.rec" | wc -l; }
until_cm() {
    local i
    for ((i = 0; i < 100; i++)); do (($(cm_reports "$1" "$2") >= 1)) && return 0; sleep 0.1; done
    return 1
}

echo "== a two-node MPICH job"
p=$(submit par) || sb_fail "tqsubmit par: $p"
wait_history "$p.0" 1 60 || sb_fail "$p never ended: $(grep -F "$p.0" "$SCHEDLOG" | tail -8)"
for h in $H $N2; do
    [[ $(states $h "$p.0") == "2 3 11" ]] || sb_fail "$p on $h reported '$(states $h "$p.0")', not 2 3 11"
done
first=$(rec $H in 64 "$p.0" | wc -l)
second=$(rec $N2 in 64 "$p.0" | wc -l)
((first + second == 1)) || sb_fail "InitiateExec went $first times to $H and $second times to $N2"
master=$H
((second == 1)) && master=$N2
[[ $(rec $master out 164 "$p.0" | wc -l) == 1 ]] || sb_fail "the first machine did not tell its master port once"
for h in $H $N2; do
    n=$(awk -F"$TAB" -v s="$p.0" '$3 == 103 && $4 == "HierMasterPort" && index($6, s)' "$SB_ROOT/$h/startd.rec" | wc -l)
    [[ $n == 1 ]] || sb_fail "$h got the master port of $p $n times"
done
sleep 1
(($(history_count "$p.0") == 1)) || sb_fail "$(history_count "$p.0") records of $p"
history_of "$p.0" | grep -q '(Completed)$' || sb_fail "the record of $p: $(history_of "$p.0")"
echo "ok: InitiateExec to $master, one master port to both, both tasks ran, one record"

echo "== preempted and resumed by the central manager"
l=$(submit long) || sb_fail "tqsubmit long: $l"
until_state $H "$l.0" 3 && until_state $N2 "$l.0" 3 || sb_fail "$l did not run on both machines"
# JobModify: the hard limit extended by 2 minutes under a gang scheduler
# reaches the primary machine's startd, hard only; a value list shorter
# than its kinds changes nothing and sends nothing.
limits() { cat "$SB_ROOT/$H/startd.rec" "$SB_ROOT/$N2/startd.rec" | awk -F"$TAB" -v s="step=\"$l.0\"" '$3 == 35 && index($6, s)'; }
script $H modify "35 mod:$l.0/0x11003=l:2" || sb_fail "the modify script failed: $OUT"
for ((i = 0; i < 100; i++)); do [[ -n $(limits) ]] && break; sleep 0.1; done
sb_expect_eq "the startd's extension" "step=\"$l.0\",seconds=120,hard=1,soft=0${TAB}recorded" "$(limits | cut -f6-7)"
script $H modshort "35 mod:$l.0/5=s:acct9/0x11003" || sb_fail "the modify script failed: $OUT"
wait_for "$SCHEDLOG" "MODIFY: The request names 2 changes but carries 1 values; nothing is modified." 5 ||
    sb_fail "the short value list was not refused"
sleep 0.5
[[ $(limits | wc -l) == 1 ]] || sb_fail "the refused request reached the startd: $(limits)"
echo "ok: JobModify extends the hard limit at the startd; a short value list changes nothing"
script $H preempt "95 s:$l.0 s:$H.999.0 i:0 --answer" || sb_fail "the preempt script failed: $OUT"
sb_expect_eq "JobPreempt acknowledged" "95 JobPreempt int:1" "$(sed -n 1p <<<"$OUT")"
until_state $H "$l.0" 18 && until_state $N2 "$l.0" 18 || sb_fail "$l was not stopped on both machines"
for h in $H $N2; do
    [[ $(awk -F"$TAB" -v s="$l.0" '$3 == 95 && index($6, s) && index($6, "command=95")' "$SB_ROOT/$h/startd.rec" | wc -l) == 1 ]] ||
        sb_fail "$h did not get one hierarchical preempt: $(grep -F "$l.0" "$SB_ROOT/$h/startd.rec" | cut -f2-7)"
done
until_cm 98 "$l.0" || sb_fail "the central manager did not hear that $l was preempted"
script $H resume "96 s:$l.0 --answer" || sb_fail "the resume script failed: $OUT"
sb_expect_eq "JobResume acknowledged" "96 JobResume int:1" "$(sed -n 1p <<<"$OUT")"
until_state $H "$l.0" 4 && until_state $N2 "$l.0" 4 || sb_fail "$l was not continued on both machines"
until_cm 99 "$l.0" || sb_fail "the central manager did not hear that $l runs again"
wait_history "$l.0" 1 60 || sb_fail "$l never ended after its resume"
echo "ok: one hierarchical preempt and resume, Preempted (98) and Running again (99)"

echo "== a startd of version 139"
kill "$STARTD_PID_n2" && for ((i = 0; i < 50; i++)); do kill -0 "$STARTD_PID_n2" 2>/dev/null || break; sleep 0.1; done
sleep 6 # the central manager counts n2 down
mv "$SB_ROOT/$N2/startd.rec" "$SB_ROOT/$N2/startd.first.rec"
startd $N2 --announce-version 139
o=$(submit lone) || sb_fail "tqsubmit lone: $o"
until_state $N2 "$o.0" 3 || sb_fail "$o did not run on $N2"
script $H preempt139 "95 s:$o.0 s:$H.998.0 i:1 --answer" || sb_fail "the preempt script failed: $OUT"
until_state $N2 "$o.0" 18 || sb_fail "$o was not stopped"
[[ $(rec $N2 in 95 "$o.0" | awk -F"$TAB" '!index($6, "command=")' | wc -l) == 1 ]] ||
    sb_fail "$N2 did not get one StartdPreempt: $(rec $N2 in 95 "$o.0")"
until_cm 98 "$o.0" || sb_fail "the central manager did not hear that $o was preempted"
script $H resume139 "96 s:$o.0 --answer" || sb_fail "the resume script failed: $OUT"
until_state $N2 "$o.0" 4 || sb_fail "$o was not continued"
[[ $(rec $N2 in 96 "$o.0" | awk -F"$TAB" '!index($6, "command=")' | wc -l) == 1 ]] || sb_fail "$N2 did not get one StartdResume"
[[ -z $(rec $N2 in 95 "$o.0" | awk -F"$TAB" 'index($6, "command=")') ]] || sb_fail "$N2 at 139 got a job command"
wait_history "$o.0" 1 60 || sb_fail "$o never ended"
# An unknown step: acknowledged, and the central manager hears it removed.
script $H unknown "95 s:$H.4040.0 s:$H.1.0 i:0 --answer" || sb_fail "the script failed: $OUT"
sb_expect_eq "JobPreempt of an unknown step" "95 JobPreempt int:1" "$(sed -n 1p <<<"$OUT")"
until_cm 8 "$H.4040.0" || sb_fail "no removed-step notice for the unknown step"
echo "PASS: parallel steps on two machines, preempted and resumed by the central manager"
