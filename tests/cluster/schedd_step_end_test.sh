#!/usr/bin/env bash
# Every way a batch step leaves its machines, with everything real but the
# central manager and the startds (the autonomous stand-ins, one starter
# slot on each of n1 and n2): a step whose starter refuses it (its output
# file cannot be written: tqcheckpriv 254, report 12) is dispatched again,
# and at the reject limit cancelled (one owner mail, its history record,
# the central manager told) while another user's jobs run on the same
# slots, which are free again afterwards; then a table of the reject (12),
# vacate (14: its starter dies under it) and idle (15: a startd that no
# longer knows it, after a restart) reports with the state the step ends
# in, the reports to the central manager, the owner mails and the history
# line; and the reject limit's hold.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
HIST=$HR/spool/history
N2=n2
TAB=$'\t'
NOEXIT="exited 0"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
master_mail_recorder || sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$N2:$SB_ROOT/$N2/log/StartLog" "$H:$HR/log/NegotiatorLog")

# The users carol and dave, the same on both machines, and their jobs.
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the users"
uid=2001
for u in carol dave; do
    for h in $H $N2; do
        sb_run $h useradd --no-create-home --home-dir "$HR/home/$u" --shell /usr/sbin/nologin --uid $uid \
            --user-group $u || sb_fail "cannot add the user $u on $h"
    done
    mkdir -p "$HR/home/$u" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for $u"
    uid=$((uid + 1))
done
mkdir -p "$HR/locked" && chmod 0755 "$HR/locked" || sb_fail "no locked directory"
# job USER NAME BODY [KEY=VALUE...]: a job command file NAME.jcf of one step
# running NAME.sh, its owner mailed always.
job() {
    local u=$1 n=$2 body=$3 d=$HR/home/$1 kv out="$2.\$(jobid).out"
    shift 3
    printf '#!/bin/sh\n%s\n' "$body" >"$d/$n.sh" && chmod 0755 "$d/$n.sh" || return 1
    {
        printf 'executable = ./%s.sh\nnotification = always\n' "$n"
        for kv in "$@"; do
            [[ ${kv%%=*} == output ]] && out=${kv#*=} && continue
            printf '%s = %s\n' "${kv%%=*}" "${kv#*=}"
        done
        printf 'output = %s\nqueue\n' "$out"
    } >"$d/$n.jcf"
}
job carol refused 'echo never' "output=$HR/locked/refused.out"
job carol vac 'sleep 3; id -un'
job carol novac 'sleep 30; id -un' restart=no
job carol lost 'sleep 3; id -un'
job dave slow 'sleep 4; id -un'
job dave quick 'id -un'
for u in carol dave; do sb_run $H chown -R $u:$u "$HR/home/$u" || sb_fail "cannot give $u her files"; done
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the users"
submit() {  # USER NAME: the job id
    sb_run $H setpriv --reuid=$1 --regid=$1 --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$HR/home/$1' && '$SUBMIT' -c '$HR/comm' $2.jcf"
}

# The configuration: two machines of one slot each; a step refused twice
# is cancelled.
schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=2 STEP_REJECT_LIMIT=2 STEP_REJECT_ACTION=cancel \
    "machine_list=$H $N2" || sb_fail "configuration not loaded"
printf '%s: type = machine\n    startd = true\n    max_starters = 1\n' $N2 |
    sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "cannot add $N2 to the configuration"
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
# reports ID: the codes of the step reports the central manager received
# for ID.0, in order.
reports() {
    awk -F"$TAB" -v s="step=\"$1.0\"" '$2 == "in" && ($3 ~ /^(8|9|10|11|12|98|99|114)$/) && index($6, s) == 1 { print $3 }' \
        "$HR/neg.rec" | tr '\n' ' ' | sed 's/ $//'
}
# startd_states HOST ID: the states HOST's startd reported for ID.0.
startd_states() {
    awk -F"$TAB" -v s="step=\"$2.0\"" '$2 == "out" && $3 == 63 && index($6, s) == 1' "$SB_ROOT/$1/startd.rec" |
        sed -n 's/.*,state=\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//'
}
# mails_of ID: the owner mails about step ID.0.
mails_of() { grep -liF "job step: $1.0" "$MAILDIR"/mail.* 2>/dev/null | wc -l; }
mail_text() { grep -liF "job step: $1.0" "$MAILDIR"/mail.* 2>/dev/null | xargs -r cat; }
gone() { ! ls "$HR/spool" | grep -q "^job$(printf '%06d' "${1##*.}")\."; }
wait_gone() {
    local i
    for ((i = 0; i < 50; i++)); do gone "$1" && return 0; sleep 0.1; done
    return 1
}
# starter_of HOST ID: the pid of the starter of step ID.0 on HOST.
starter_of() { sb_run $1 pgrep -f -- "Talvo_starter run --schedd $H --step $2.0 " | head -1; }
# host_of ID: the machine whose startd took ID.0 last.
host_of() {
    local h
    for h in $H $N2; do [[ -n $(startd_states $h "$1") ]] && echo $h; done | tail -1
}
# running_on ID: waits until a startd reports ID.0 running; prints its host.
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
# kill_starter ID: kill -9 of the starter of ID.0 once it runs the program.
kill_starter() {
    local h p
    h=$(running_on "$1") || sb_fail "$1 did not run"
    p=$(starter_of $h "$1") && [[ -n $p ]] || sb_fail "no starter of $1 on $h"
    sb_run $h kill -KILL "$p"
}

up

echo "== a refused step is dispatched again, then cancelled, while dave's jobs run on the same slots"
s1=$(submit dave slow) || sb_fail "tqsubmit slow: $s1"
r=$(submit carol refused) || sb_fail "tqsubmit refused: $r"
wait_count "$r" 1 40 || sb_fail "the refused step never ended: $(grep -F "$r.0" "$SCHEDLOG" | tail -5)"
wait_count "$s1" 1 30 || sb_fail "dave's job did not run beside it"
record "$r" | grep -q "^step: *$r.0 .*(Removed)$" || sb_fail "the refused step: $(record "$r")"
record "$s1" | grep -q '(Completed)$' || sb_fail "dave's job: $(record "$s1")"
# Refused on each machine once: dispatched again after the first refusal.
[[ $(startd_states $H "$r") == "2 12" && $(startd_states $N2 "$r") == "2 12" ]] ||
    sb_fail "refusals: $H '$(startd_states $H "$r")', $N2 '$(startd_states $N2 "$r")'"
grep -F "$r.0" "$HR/startd.rec" "$SB_ROOT/$N2/startd.rec" | grep -q 'tqcheckpriv' ||
    sb_fail "the refusal does not name tqcheckpriv: $(grep -F "$r.0" "$HR/startd.rec" | grep -F ',state=12')"
[[ $(reports "$r") == "11 8 8" ]] || sb_fail "reports of the refused step: $(reports "$r")"
wait_for "$SCHEDLOG" "REJECT_STEP: Step $r.0 canceled because it has been rejected 2 times." 5 ||
    sb_fail "no cancel line"
for ((i = 0; i < 50; i++)); do (($(mails_of "$r") >= 1)) && break; sleep 0.1; done
sleep 1
(($(mails_of "$r") == 1)) || sb_fail "$(mails_of "$r") mails about the refused step, not 1"
mail_text "$r" | grep -qF "has been canceled because it has been rejected 2 time(s)." ||
    sb_fail "the mail: $(mail_text "$r")"
wait_gone "$r" || sb_fail "the refused job's spool files are left: $(ls "$HR/spool")"
# Both slots are free: two jobs at once, one on each machine.
q1=$(submit dave slow) && q2=$(submit dave slow) || sb_fail "tqsubmit after the cancel"
wait_count "$q1" 1 30 && wait_count "$q2" 1 30 || sb_fail "dave's jobs did not run after the cancel"
[[ -n $(startd_states $H "$q1")$(startd_states $H "$q2") && -n $(startd_states $N2 "$q1")$(startd_states $N2 "$q2") ]] ||
    sb_fail "the two jobs did not use both machines: $(host_of "$q1") $(host_of "$q2")"
echo "ok: refused on $H and $N2, cancelled with one mail and its record; the slots serve dave's jobs"

echo "== the table of end reports"
# Each row: the report, the job, what is done to it, then the state its
# record ends in, the reports to the central manager, the owner mails and
# the record's exit text.
row() {  # WHAT ID STATE REPORTS MAILS EXIT
    local what=$1 id=$2
    wait_count "$id" 1 40 || sb_fail "$what: no record of $id: $(grep -F "$id.0" "$SCHEDLOG" | tail -5)"
    sleep 1
    local got
    got="$(record "$id" | sed -n 's/^step: .*(\(.*\))$/\1/p') | $(reports "$id") | $(mails_of "$id") | $(record "$id" | sed -n 's/^  exit: *//p')"
    [[ $got == "$3 | $4 | $5 | $6" ]] || sb_fail "$what: '$got', not '$3 | $4 | $5 | $6'"
    (($(count "$id") == 1)) || sb_fail "$what: $(count "$id") records"
    echo "ok: $what: $got"
}
# 14, restartable: Idle again (Vacated to the central manager), run again.
v=$(submit carol vac) || sb_fail "tqsubmit vac: $v"
kill_starter "$v"
# 14, not restartable: ended as removed.
n=$(submit carol novac) || sb_fail "tqsubmit novac: $n"
kill_starter "$n"
row "14, restartable" "$v" Completed "9 12 9 10" 2 "exited 0"
row "14, not restartable" "$n" Removed "9 8 8" 1 "$NOEXIT"
mail_text "$n" | grep -qF "Non restartable completion state." || sb_fail "the mail about $n: $(mail_text "$n")"
mail_text "$v" | grep -qF "the starter ended while the step ran" || sb_fail "no vacate mail about $v: $(mail_text "$v")"
# 15: the startd no longer knows the running step when the restarted
# schedd asks (the startd was restarted meanwhile and its step killed).
l=$(submit carol lost) || sb_fail "tqsubmit lost: $l"
lh=$(running_on "$l") || sb_fail "lost did not run"
schedd_stop KILL 10
v2="STARTD_PID_$lh"
kill "${!v2}" 2>/dev/null
for ((i = 0; i < 50; i++)); do kill -0 "${!v2}" 2>/dev/null || break; sleep 0.1; done
for p in $(starter_of "$lh" "$l") $(sb_run "$lh" pgrep -u carol); do sb_run "$lh" kill -KILL "$p" 2>/dev/null; done
startd "$lh"
up
row "15 after a restart" "$l" Completed "9 12 9 10" 2 "exited 0"
[[ $(awk -F"$TAB" -v s="step=\"$l.0\"" '$2 == "in" && $3 == 55 && index($6, s) == 1 { print $7 }' "$SB_ROOT/$lh/startd.rec" | head -1) == "status:15 unknown step" ]] ||
    sb_fail "the startd did not answer the Verify of $l with 15: $(grep -F "$l.0" "$SB_ROOT/$lh/startd.rec" | head -3)"
# 12 at the limit is the first row above: Removed, reports 11 8 8, one mail.
echo "ok: 12 at the limit: Removed | $(reports "$r") | $(mails_of "$r")"

echo "== the reject limit's hold"
schedd_stop TERM 20
sb_run $H sed -i -e 's/^STEP_REJECT_ACTION = .*/STEP_REJECT_ACTION = hold/' -e 's/^STEP_REJECT_LIMIT = .*/STEP_REJECT_LIMIT = 1/' \
    /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "cannot change the configuration"
up
hd=$(submit carol refused) || sb_fail "tqsubmit refused: $hd"
wait_for "$SCHEDLOG" "REJECT_STEP: Step $hd.0 put on hold because it has been rejected 1 times." 30 ||
    sb_fail "not held: $(grep -F "$hd.0" "$SCHEDLOG" | tail -5)"
for ((i = 0; i < 50; i++)); do (($(mails_of "$hd") >= 1)) && break; sleep 0.1; done
after=$(submit dave quick) || sb_fail "tqsubmit quick: $after"
wait_count "$after" 1 30 || sb_fail "dave's job did not run after the hold"
sleep 3
(($(mails_of "$hd") == 1)) || sb_fail "$(mails_of "$hd") mails about the held step"
mail_text "$hd" | grep -qF "has been put on user hold because it has been rejected 1 time(s)." ||
    sb_fail "the hold mail: $(mail_text "$hd")"
(($(count "$hd") == 0)) || sb_fail "the held step has a record: $(record "$hd")"
[[ $(startd_states $H "$hd")$(startd_states $N2 "$hd") == "2 12" ]] ||
    sb_fail "the held step was started again: $H '$(startd_states $H "$hd")', $N2 '$(startd_states $N2 "$hd")'"
gone "$hd" && sb_fail "the held job's spool files went"
echo "ok: held at the limit with one mail, kept, not started again; dave's job ran"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with $SSTATUS"
sb_run $H pgrep -u carol >/dev/null && sb_fail "a process of carol is left: $(sb_run $H pgrep -au carol)"
echo "PASS: refused, vacated and lost steps end as they should; the reject limit cancels or holds"
