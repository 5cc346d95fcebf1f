#!/usr/bin/env bash
# Steps across schedd restarts and a self-drain, with the autonomous central
# manager and startds (one slot on each of n1 and n2): a step Pending at a
# kill -9 of the schedd whose startd, started again meanwhile, does not know
# it is Idle again after the restart and runs; the central manager goes on
# placing jobs across five restarts (kill -9 and SIGTERM); and a job refused
# its start while the schedd drained itself (its spool full) starts once the
# spool has room again.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
SPOOL=$HR/spool
HIST=$HR/hist/history
N2=n2
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
master_mail_recorder || sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$N2:$SB_ROOT/$N2/log/StartLog" "$H:$HR/log/NegotiatorLog")

chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
U=$HR/home/carol
for h in $H $N2; do
    sb_run $h useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --uid 2001 --user-group carol ||
        sb_fail "cannot add carol on $h"
done
mkdir -p "$U" "$HR/hist" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
job() {  # NAME SECONDS: a job command file NAME.jcf of one step that sleeps
    printf '#!/bin/sh\nsleep %s\nid -un\n' "$2" >"$U/$1.sh" && chmod 0755 "$U/$1.sh" &&
        printf 'executable = ./%s.sh\noutput = %s.$(jobid).out\nnotification = never\nqueue\n' "$1" "$1" >"$U/$1.jcf"
}
job quick 0
job short 2
job long 8
job longer 20
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}

schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=2 "HISTORY=$HIST" "machine_list=$H $N2" ||
    sb_fail "configuration not loaded"
printf '%s: type = machine\n    startd = true\n    max_starters = 1\n' $N2 |
    sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "cannot add $N2 to the configuration"
# The spool: a small file system of its own, to be filled.
sb_run $H mount -t tmpfs -o size=2m,mode=0755 tqspool "$SPOOL" || sb_fail "cannot mount the spool tmpfs"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
startd() { autonomous_startd $1 --machine-list "$H,$N2" --central-manager $H --max-starters 1 --update-interval 2; }
startd $H
startd $N2

up() { schedd_up; }
# record ID, count ID, wait_count ID N [SECONDS]: the history of step ID.0.
record() { history_of "$1.0"; }
count() { history_count "$1.0"; }
wait_count() { wait_history "$1.0" "$2" "${3:-30}"; }
startd_states() {  # HOST ID
    awk -F"$TAB" -v s="step=\"$2.0\"" '$2 == "out" && $3 == 63 && index($6, s) == 1' "$SB_ROOT/$1/startd.rec" |
        sed -n 's/.*,state=\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//'
}
running_on() {  # ID: waits until a startd reports it running; prints the host
    local i h
    for ((i = 0; i < 200; i++)); do
        for h in $H $N2; do
            [[ " $(startd_states $h "$1") " == *" 3 "* ]] && echo $h && return 0
        done
        sleep 0.1
    done
    return 1
}
job_starts() { grep -cP "^[^\t]*\tout\t3\tJobStart\t" "$HR/neg.rec" 2>/dev/null || true; }

up

echo "== a step Pending at a kill -9, unknown to its startd after the restart"
a=$(submit long) || sb_fail "tqsubmit long: $a"
ah=$(running_on "$a") || sb_fail "$a did not run"
other=$([[ $ah == "$H" ]] && echo $N2 || echo $H)
# The other machine's startd takes nothing in: the next step stays Pending.
v="STARTD_PID_$other"
# (nsenter, its parent, stops with it: it is woken again after the kill.)
vparent=$(ps -o ppid= -p "${!v}" | tr -d ' ')
kill -STOP "${!v}" || sb_fail "cannot stop the startd of $other"
p=$(submit quick) || sb_fail "tqsubmit quick: $p"
wait_for "$SCHEDLOG" "JOB_START: Step $p.0 on (1) servers:" 20 || sb_fail "$p was not started"
sleep 0.5
schedd_stop KILL 10
kill -KILL "${!v}"
[[ -n $vparent ]] && kill -CONT "$vparent" 2>/dev/null
for ((i = 0; i < 50; i++)); do kill -0 "${!v}" 2>/dev/null || break; sleep 0.1; done
startd $other
up
wait_count "$p" 1 40 || sb_fail "$p never ran after the restart: $(grep -F "$p.0" "$SCHEDLOG" | tail -5)"
wait_count "$a" 1 30 || sb_fail "$a was lost across the restart"
record "$p" | grep -q '(Completed)$' && record "$a" | grep -q '(Completed)$' ||
    sb_fail "records: $(record "$p") / $(record "$a")"
awk -F"$TAB" -v s="step=\"$p.0\"" '$2 == "in" && $3 == 55 && index($6, s) == 1 { print $7 }' \
    "$SB_ROOT/$other/startd.rec" | grep -qx "status:15 unknown step" ||
    sb_fail "the Verify of $p was not answered idle: $(grep -F "$p.0" "$SB_ROOT/$other/startd.rec")"
sleep 1
(($(count "$p") == 1 && $(count "$a") == 1)) || sb_fail "records: $p $(count "$p"), $a $(count "$a")"
echo "ok: $p Idle again after the restart and run; $a, running meanwhile, recorded once ($SECONDS s)"

echo "== the central manager places jobs across five restarts"
# Each round: jobs submitted, the schedd stopped while they start or run
# (kill -9, or SIGTERM every other round), started again; the next job
# must be placed, and in the end every job runs and is recorded once.
all=()
for k in 1 2 3 4 5; do
    for n in quick short quick; do j=$(submit $n) && all+=("$j") || sb_fail "round $k: tqsubmit $n: $j"; done
    sleep 0.$((RANDOM % 8))
    if ((k % 2)); then schedd_stop KILL 10; else schedd_stop TERM 20; fi
    up
    before=$(job_starts)
    j=$(submit quick) || sb_fail "restart $k: tqsubmit: $j"
    all+=("$j")
    wait_count "$j" 1 40 || sb_fail "restart $k: $j was never placed: $(job_starts) JobStarts, $before before"
    echo "round $k: $j placed after the restart ($SECONDS s)"
done
for j in "${all[@]}"; do
    wait_count "$j" 1 40 || sb_fail "$j never ran: $(grep -F "$j.0" "$SCHEDLOG" | tail -5)"
done
sleep 1
for j in "${all[@]}"; do (($(count "$j") == 1)) || sb_fail "$j has $(count "$j") records"; done
echo "ok: after each of five restarts the next job ran; all ${#all[@]} jobs recorded once ($SECONDS s)"

echo "== refused during the self-drain, started after the resume"
# Both slots busy, one job waiting for a slot.
l1=$(submit longer) && l2=$(submit longer) || sb_fail "tqsubmit longer"
running_on "$l1" >/dev/null && running_on "$l2" >/dev/null || sb_fail "the long jobs did not run"
w=$(submit short) || sb_fail "tqsubmit short: $w"
# The spool fills; a submission fails and the schedd drains itself.
printf '#!/bin/sh\nexec nsenter -t %s -n -i -u -m -p -- setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin sh -c "cd %s && %s -c %s quick.jcf"\n' \
    "${_SB_PID[$H]}" "$U" "$SUBMIT" "$HR/comm" >"$SB_ROOT/submit-quick" && chmod 0755 "$SB_ROOT/submit-quick"
t0=$SECONDS
# Whatever the schedd frees in the spool is taken again at once, until the
# test lets the spool go.
: >"$SB_ROOT/keepfull"
sb_bg $H filler.out sh -c "end=\$((\$(date +%s) + 90)); while [ -e '$SB_ROOT/keepfull' ] && [ \$(date +%s) -lt \$end ]; do dd if=/dev/zero of='$SPOOL/filler' bs=4k oflag=append conv=notrunc 2>/dev/null; done" ||
    sb_fail "no filler"
FILLER=$SB_LAST_PID
for ((i = 0; i < 10; i++)); do
    grep -qF "DRAIN_COMMAND: Schedd is draining." "$SCHEDLOG" && break
    echo "submission $i at $((SECONDS - t0)) s"
    timeout 10 "$SB_ROOT/submit-quick" >/dev/null 2>&1
done
wait_for "$SCHEDLOG" "DRAIN_COMMAND: Schedd is draining." 10 || sb_fail "the schedd did not drain itself"
echo "drained after $((SECONDS - t0)) s and $i submissions"
# A slot is freed at once: l1's starter dies under it (a vacate), and the
# central manager starts l1 again, then w, on the freed slot while the
# schedd is drained.
h1=$(running_on "$l1") || sb_fail "$l1 does not run"
p1=$(sb_run $h1 pgrep -f -- "Talvo_starter run --schedd $H --step $l1.0 " | head -1)
[[ -n $p1 ]] || sb_fail "no starter of $l1"
sb_run $h1 kill -KILL "$p1"
wait_for "$SCHEDLOG" "JOB_START: Step $l1.0 rejected. Schedd flushed or drained." 15 ||
    sb_fail "$l1 was not refused while drained: $(record "$l1"); $w: $H '$(startd_states $H "$w")' $N2 '$(startd_states $N2 "$w")'; $l1: $H '$(startd_states $H "$l1")' $N2 '$(startd_states $N2 "$l1")'; $l2: $H '$(startd_states $H "$l2")' $N2 '$(startd_states $N2 "$l2")'; $(grep -E "DRAIN|Resume|JOB_START: Step $w.0|Step $w.0" "$SCHEDLOG" | tail -25)"
RECOVERED="ResumeSchedd: the spool file system has been recovered now."
r0=$(count_of "$SCHEDLOG" "$RECOVERED")
rm -f "$SB_ROOT/keepfull"
for ((i = 0; i < 50; i++)); do kill -0 "$FILLER" 2>/dev/null || break; sleep 0.1; done
sb_run $H rm -f "$SPOOL/filler"
for ((i = 0; i < 200; i++)); do (($(count_of "$SCHEDLOG" "$RECOVERED") > r0)) && break; sleep 0.1; done
(($(count_of "$SCHEDLOG" "$RECOVERED") > r0)) || sb_fail "no recovery"
for j in "$l1" "$w" "$l2"; do
    wait_count "$j" 1 60 || sb_fail "$j never ran after the resume: $(grep -F "$j.0" "$SCHEDLOG" | tail -5)"
    record "$j" | grep -q '(Completed)$' || sb_fail "$j: $(record "$j")"
    grep -F "$j.0" "$SCHEDLOG" | grep -qF "REJECT_STEP" && sb_fail "the drain's refusal of $j counted as a reject"
done
sleep 1
for j in "$l1" "$w" "$l2"; do (($(count "$j") == 1)) || sb_fail "$j has $(count "$j") records"; done
echo "ok: $l1 refused while drained; it, $w and $l2 ran once after the resume"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with $SSTATUS"
sb_run $H pgrep -u carol >/dev/null && sb_fail "a process of carol is left: $(sb_run $H pgrep -au carol)"
echo "PASS: steps survive restarts and the self-drain; the central manager keeps placing"
