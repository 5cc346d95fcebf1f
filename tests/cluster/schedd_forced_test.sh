#!/usr/bin/env bash
# A step whose machine dies must not stay Running: the real schedd with the
# autonomous central manager and two autonomous startds (one slot each on
# h and n2).  A startd killed with -9 under a running step stops its
# machine updates; the central manager sends MachineFailure (2), the schedd
# sets the machine to 14 and the step goes back to Idle and runs again on
# the other machine, recorded once.  The same with the schedd killed -9 in
# the middle and started again: still one record.  Then the central
# manager's MachineFailure by hand: a name the step does not use is
# answered -1 and changes nothing; a sender that is not the central
# manager is refused.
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

command -v munged >/dev/null && command -v mungekey >/dev/null || { echo "munged is not installed"; exit 77; }
sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
# MUNGE for the administrator's purge.
chmod o+x "$SB_RUN_DIR" "$SB_ROOT" || sb_fail "cannot open the run directory for searching"
mkdir -m 0700 "$SB_ROOT/keys" && mungekey --create --keyfile="$SB_ROOT/keys/cluster" || sb_fail "no MUNGE key"
for h in $H $N2; do
    mkdir -p "$SB_ROOT/$h" && chmod 0711 "$SB_ROOT/$h" || sb_fail "cannot open $SB_ROOT/$h"
    sb_munged $h "$SB_ROOT/$h/munge" "$SB_ROOT/keys/cluster" || sb_fail "no munged on $h"
done
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$N2:$SB_ROOT/$N2/log/StartLog" "$H:$HR/log/NegotiatorLog")

chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
for h in $H $N2; do
    sb_run $h useradd --no-create-home --home-dir "$HR/home/carol" --shell /usr/sbin/nologin --uid 2001 \
        --user-group carol || sb_fail "cannot add carol on $h"
done
mkdir -p "$HR/home/carol" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
# job NAME BODY: a job command file NAME.jcf of one step running NAME.sh.
job() {
    local d=$HR/home/carol
    printf '#!/bin/sh\n%s\n' "$2" >"$d/$1.sh" && chmod 0755 "$d/$1.sh" || return 1
    printf 'executable = ./%s.sh\noutput = %s.$(jobid).out\nqueue\n' "$1" "$1" >"$d/$1.jcf"
}
job lost 'sleep 6; id -un'
job long 'sleep 60'
job slow 'sleep 12; id -un'
sb_run $H chown -R carol:carol "$HR/home/carol" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for carol"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$HR/home/carol' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}

# Machine updates every 2 seconds: a startd silent for 6 is down.
schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=2 MACHINE_UPDATE_INTERVAL=2 "machine_list=$H $N2" \
    "MUNGE_SOCKET=$HR/munge/socket" ||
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

startd_states() {
    awk -F"$TAB" -v s="step=\"$2.0\"" '$2 == "out" && $3 == 63 && index($6, s) == 1' "$SB_ROOT/$1/startd.rec" |
        sed -n 's/.*,state=\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//'
}
running_on() {
    local i h
    for ((i = 0; i < 200; i++)); do
        for h in $H $N2; do
            [[ " $(startd_states $h "$1") " == *" 3 "* ]] && echo $h && return 0
        done
        sleep 0.1
    done
    return 1
}
other() { [[ $1 == "$H" ]] && echo $N2 || echo $H; }
# kill_machine HOST: the startd of HOST killed with -9, with what it ran
# (a dead machine runs nothing).
kill_machine() {
    local v="STARTD_PID_$1" p
    kill -KILL "${!v}" 2>/dev/null
    for ((i = 0; i < 50; i++)); do kill -0 "${!v}" 2>/dev/null || break; sleep 0.1; done
    kill -0 "${!v}" 2>/dev/null && sb_fail "the startd of $1 outlived kill -9"
    for p in $(sb_run $1 pgrep -x Talvo_starter) $(sb_run $1 pgrep -u carol); do sb_run $1 kill -KILL "$p" 2>/dev/null; done
}
# failures ID: the central manager's MachineFailure requests for ID.0 and
# their answers.
failures() {
    awk -F"$TAB" -v s="\"$1.0\"" '$2 == "out" && $3 == 2 && index($6, s) { print $7 }' "$HR/neg.rec" | tr '\n' ' ' |
        sed 's/ $//'
}
count() { history_count "$1.0"; }

echo "== a startd killed with -9 under a running step"
a=$(submit lost) || sb_fail "tqsubmit lost: $a"
ah=$(running_on "$a") || sb_fail "$a did not run"
kill_machine "$ah"
wait_history "$a.0" 1 60 || sb_fail "$a never ended: $(grep -F "$a.0" "$SCHEDLOG" | tail -8)"
[[ $(failures "$a") == "int:1" ]] || sb_fail "MachineFailure for $a: '$(failures "$a")'"
grep -qF "MACH_FAILURE: Received step id $a.0 from Central Manager on $H." "$SCHEDLOG" ||
    sb_fail "the schedd did not log the failure of $a"
history_of "$a.0" | grep -q '(Completed)$' || sb_fail "the record of $a: $(history_of "$a.0")"
[[ $(startd_states "$(other "$ah")" "$a") == "2 3 11" ]] ||
    sb_fail "$a did not run again on $(other "$ah"): '$(startd_states "$(other "$ah")" "$a")'"
sleep 2
(($(count "$a") == 1)) || sb_fail "$(count "$a") records of $a"
echo "ok: the machine of $a failed (MachineFailure answered 1); it ran again on $(other "$ah"), recorded once"
startd "$ah"

echo "== the same with the schedd killed with -9 in the middle"
sleep 4
b=$(submit lost) || sb_fail "tqsubmit lost: $b"
bh=$(running_on "$b") || sb_fail "$b did not run"
kill_machine "$bh"
schedd_stop KILL 10
sleep 3
schedd_up
wait_history "$b.0" 1 90 || sb_fail "$b never ended after the restart: $(grep -F "$b.0" "$SCHEDLOG" | tail -8)"
sleep 3
(($(count "$b") == 1)) || sb_fail "$(count "$b") records of $b after the restart"
grep -F "$b.0" "$SCHEDLOG" | grep -q "Running" && ! history_of "$b.0" | grep -q '(Completed)$' &&
    sb_fail "the record of $b: $(history_of "$b.0")"
echo "ok: $b ended once although its machine died and the schedd restarted: $(history_of "$b.0" | head -1)"
startd "$bh"

echo "== the administrator's purge of a machine whose startd ignores the vacate request"
for h in $H $N2; do
    v="STARTD_PID_$h"
    kill -TERM "${!v}"
    for ((i = 0; i < 100; i++)); do kill -0 "${!v}" 2>/dev/null || break; sleep 0.1; done
    startd $h --on-vacate ignore
done
sleep 4
d=$(submit slow) || sb_fail "tqsubmit slow: $d"
dh=$(running_on "$d") || sb_fail "$d did not run"
out=$(sb_run $H "$PEERS/tq_peer_client" $H 9605 71 8 2 --answer --munge-socket "$HR/munge/socket" \
    "sctl:71:0:root:$dh" 2>&1)
[[ $out == int:1 ]] || sb_fail "the purge was answered: $out"
wait_for "$SCHEDLOG" "VACATE_FRGN_JOB: Step $d.0 cannot contact Startd on $dh. Purging vacate request." 60 ||
    sb_fail "the ignored vacate was not given up: $(grep -e "$d.0" -e PURGE -e "MachineQueue" "$SCHEDLOG" | tail -12; grep -P '\t56\t' "$SB_ROOT/$dh/startd.rec")"
(($(grep -cF "VACATE_FRGN_JOB: Step $d.0 retrying vacate request to $dh." "$SCHEDLOG") == 3)) ||
    sb_fail "not 3 retries: $(grep -F "VACATE_FRGN_JOB: Step $d.0" "$SCHEDLOG")"
(($(awk -F"$TAB" -v s="step=\"$d.0\"" '$2 == "in" && $3 == 56 && index($6, s) == 1 && $7 == "ignored"' \
    "$SB_ROOT/$dh/startd.rec" | wc -l) == 4)) || sb_fail "the startd did not ignore 4 vacate requests"
wait_history "$d.0" 1 60 || sb_fail "$d never ended after the forced idle: $(grep -F "$d.0" "$SCHEDLOG" | tail -8)"
sleep 2
(($(count "$d") == 1)) || sb_fail "$(count "$d") records of $d"
awk -F"$TAB" -v s="step=\"$d.0\"" '$2 == "in" && $3 == 12 && index($6, s) == 1' "$HR/neg.rec" | grep -q . ||
    sb_fail "the central manager was not told $d vacated"
history_of "$d.0" | grep -q '(Completed)$' || sb_fail "the record of $d: $(history_of "$d.0")"
echo "ok: the fourth failed vacate forced $d back to Idle; it ran again and was recorded once"

echo "== MachineFailure by hand"
sleep 4
c=$(submit long) || sb_fail "tqsubmit long: $c"
ch=$(running_on "$c") || sb_fail "$c did not run"
script $H mf "2 se:$c.0 v:nosuch --answer" || sb_fail "script failed: $OUT"
sb_expect_eq "a machine the step does not use" "2 MachineFailure int:-1" "$(sed -n 1p <<<"$OUT")"
grep -qF "MACH_FAILURE: Machine nosuch, is not allocated to job step $c.0." "$SCHEDLOG" ||
    sb_fail "no line for the machine the step does not use"
script $H mf2 "2 se:nosuch.1.0 v:$ch --answer" || sb_fail "script failed: $OUT"
sb_expect_eq "an unknown step" "2 MachineFailure int:-1" "$(sed -n 1p <<<"$OUT")"
script $N2 mf3 "2 se:$c.0 v:$ch --no-answer" "30 --reply s,i" || sb_fail "script from $N2 failed: $OUT"
grep -qF "Transaction MachineFailure (2) from $N2 refused: only the central manager may send it." "$SCHEDLOG" ||
    sb_fail "MachineFailure from $N2 not refused"
sleep 1
[[ $(startd_states "$ch" "$c") == "2 3" ]] || sb_fail "$c changed: '$(startd_states "$ch" "$c")'"
# The step's own machine: the step leaves it (14), back to Idle.
script $H mf4 "2 se:$c.0 v:$ch --answer" || sb_fail "script failed: $OUT"
sb_expect_eq "the step's machine" "2 MachineFailure int:1" "$(sed -n 1p <<<"$OUT")"
script $H mf5 "2 se:$c.0 v:$ch --answer" || sb_fail "script failed: $OUT"
[[ $(sed -n 1p <<<"$OUT") =~ ^2\ MachineFailure\ int:-(1|2)$ ]] || sb_fail "a second failure: $OUT"
echo "ok: -1 for a machine the step does not use and for an unknown step, refused from $N2, 1 for its machine"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with $SSTATUS"
echo "PASS: a dead machine's step runs again elsewhere, recorded once; MachineFailure answers as it should"
