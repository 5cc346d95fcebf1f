#!/usr/bin/env bash
# A user's remove, hold and release of jobs, with everything real but the
# central manager and the startd (the autonomous stand-ins, one starter
# slot): tqjobctl asks the central manager, which proves the user by MUNGE
# and tells the job's schedd (JobRemove 6, JobFlags 4).  A running job its
# owner removes is stopped down the startd tree (Remove 53, report 13, no
# process of it left), the central manager hears the end, and the history
# holds one record of it as removed; a queued job removed never starts;
# another user's remove is refused with a clear error and changes nothing,
# an administrator's is done; the owner's priority change reaches the
# schedd (JobPrio 5); a user hold keeps an idle job from starting
# until it is released, and a system hold is released only by an
# administrator.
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
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the users"
MD=$HR/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"

# The users carol and dave and their jobs; root is the administrator.
for u in carol dave; do
    sb_run $H useradd --no-create-home --home-dir "$HR/home/$u" --shell /usr/sbin/nologin --user-group $u ||
        sb_fail "cannot add the user $u"
    mkdir -p "$HR/home/$u" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for $u"
done
job() {  # NAME BODY: carol's job command file NAME.jcf of one step running NAME.sh
    local d=$HR/home/carol
    printf '#!/bin/sh\n%s\n' "$2" >"$d/$1.sh" && chmod 0755 "$d/$1.sh" &&
        printf 'executable = ./%s.sh\noutput = %s.$(jobid).out\nnotification = never\nqueue\n' "$1" "$1" >"$d/$1.jcf"
}
job long 'sleep 300'
job quick 'id -un'
sb_run $H chown -R carol:carol "$HR/home/carol" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the users"
JOBCTL=$(sb_user_copy "$PEERS/tqjobctl") || sb_fail "cannot copy tqjobctl for the users"
submit() {  # NAME: carol's job, its id
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$HR/home/carol' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}
# ctl USER ARGS...: tqjobctl as USER (root: the administrator); its output
# and error in $OUT, its exit code returned.
ctl() {
    local u=$1 rc=0
    shift
    if [[ $u == root ]]; then
        OUT=$(sb_run $H "$JOBCTL" "$@" 2>&1) || rc=$?
    else
        OUT=$(sb_run $H setpriv --reuid=$u --regid=$u --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
            "$JOBCTL" "$@" 2>&1) || rc=$?
    fi
    return $rc
}

schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=1 "MUNGE_SOCKET=$MD/socket" || sb_fail "configuration not loaded"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 1 --central-manager $H --update-interval 2 --kill-grace 2

# states ID: the states the startd reported for step ID.0.
states() {
    awk -F"$TAB" -v s="step=\"$1.0\"" '$2 == "out" && $3 == 63 && index($6, s) == 1' "$HR/startd.rec" |
        sed -n 's/.*,state=\([0-9]*\).*/\1/p' | tr '\n' ' ' | sed 's/ $//'
}
wait_state() {  # ID STATE [SECONDS]
    local i
    for ((i = 0; i < ${3:-30} * 10; i++)); do
        [[ " $(states "$1") " == *" $2 "* ]] && return 0
        sleep 0.1
    done
    return 1
}
# cmd ID CODE: the job commands of step ID.0 the startd took (53 Remove ...).
cmds() { awk -F"$TAB" -v s="step=\"$1.0\"" -v c="$2" '$2 == "in" && $3 == c && index($6, s) == 1' "$HR/startd.rec"; }
# reports ID: the step reports the central manager took for ID.0.
reports() {
    awk -F"$TAB" -v s="step=\"$1.0\"" '$2 == "in" && ($3 ~ /^(8|9|10|11|12|98|99|114)$/) && index($6, s) == 1 { print $3 }' \
        "$HR/neg.rec" | tr '\n' ' ' | sed 's/ $//'
}
record() { history_of "$1.0"; }
count() { history_count "$1.0"; }
# running_pid ID: the pid of the program of ID.0 (its sleep), none when gone.
program_of() { sb_run $H pgrep -u carol -f "sleep 300"; }

schedd_up

echo "== carol's running job removed by her; her queued job removed before it starts"
a=$(submit long) || sb_fail "tqsubmit long: $a"
wait_state "$a" 3 30 || sb_fail "$a did not run: $(states "$a")"
b=$(submit quick) || sb_fail "tqsubmit quick: $b"
sleep 2
[[ -z $(states "$b") ]] || sb_fail "$b started beside $a on one slot: $(states "$b")"
ctl carol remove "$b" || sb_fail "carol's remove of the queued $b: $OUT"
wait_history "$b.0" 1 20 || sb_fail "no record of the removed $b: $(grep -F "$b.0" "$SCHEDLOG" | tail -5)"
record "$b" | grep -q "^step: *$b.0 .*(Removed)$" || sb_fail "$b: $(record "$b")"
[[ -z $(states "$b") ]] || sb_fail "the removed $b was started: $(states "$b")"
echo "ok: the queued $b is Removed and never started ($OUT)"

echo "== dave may not remove carol's job; nothing changes"
ctl dave remove "$a" && sb_fail "dave removed carol's job: $OUT"
[[ $OUT == *"not permitted"* ]] || sb_fail "dave's refusal says: $OUT"
ctl dave hold "$a" && sb_fail "dave held carol's job: $OUT"
sleep 1
[[ -z $(cmds "$a" 53) ]] || sb_fail "dave's remove reached the startd: $(cmds "$a" 53)"
[[ $(states "$a") == "2 3" ]] || sb_fail "$a changed after dave's remove: $(states "$a")"
[[ -n $(program_of) ]] || sb_fail "carol's program went after dave's remove"
awk -F"$TAB" '$2 == "out" && ($3 == 6 || $3 == 4)' "$HR/neg.rec" | grep -qF "\"$a.0\"" &&
    sb_fail "the central manager told the schedd of dave's request"
echo "ok: refused ($OUT)"

echo "== carol removes her running job: Remove down the tree, no process left, one record"
ctl carol remove "$a" || sb_fail "carol's remove of $a: $OUT"
wait_state "$a" 13 20 || sb_fail "the startd did not report $a removed: $(states "$a")"
[[ -n $(cmds "$a" 53) ]] || sb_fail "no Remove (53) reached the startd for $a"
wait_history "$a.0" 1 20 || sb_fail "no record of $a"
record "$a" | grep -q "^step: *$a.0 .*(Removed)$" || sb_fail "$a: $(record "$a")"
for ((i = 0; i < 50; i++)); do [[ -z $(program_of) ]] && break; sleep 0.1; done
[[ -z $(program_of) ]] || sb_fail "the program of $a is left: $(sb_run $H pgrep -au carol)"
[[ " $(reports "$a") " == *" 8 "* ]] || sb_fail "the central manager did not hear $a end: $(reports "$a")"
grep -F "$a.0" "$SCHEDLOG" | grep -qF "REMOVE_STEP: Step $a.0 starting remove." || sb_fail "no removal in the log"
echo "ok: $a removed (startd: $(states "$a"); central manager: $(reports "$a"))"

echo "== an administrator removes carol's job"
c=$(submit long) || sb_fail "tqsubmit long: $c"
wait_state "$c" 3 30 || sb_fail "$c did not run: $(states "$c")"
ctl root remove "$c" || sb_fail "root's remove of $c: $OUT"
wait_history "$c.0" 1 20 || sb_fail "no record of $c"
record "$c" | grep -q "(Removed)$" || sb_fail "$c: $(record "$c")"
echo "ok: $c removed by root"

echo "== holds: a user hold waits for its release, a system hold for an administrator's"
k=$(submit long) || sb_fail "tqsubmit long: $k"
wait_state "$k" 3 30 || sb_fail "$k did not run"
g=$(submit quick) || sb_fail "tqsubmit quick: $g"
h=$(submit quick) || sb_fail "tqsubmit quick: $h"
ctl carol hold "$g" || sb_fail "carol's hold of $g: $OUT"
ctl carol prio 7 "$g" || sb_fail "carol's priority of $g: $OUT"
wait_for "$SCHEDLOG" "PRIO: Step $g.0 new priority 7." 10 || sb_fail "the schedd did not take $g's priority"
ctl dave prio 9 "$g" && sb_fail "dave changed the priority of carol's $g: $OUT"
ctl carol hold -S "$h" && sb_fail "carol put a system hold on $h: $OUT"
ctl root hold -S "$h" || sb_fail "root's system hold of $h: $OUT"
ctl carol remove "$k" || sb_fail "carol's remove of $k: $OUT"
wait_history "$k.0" 1 20 || sb_fail "no record of $k"
sleep 4
[[ -z $(states "$g")$(states "$h") ]] || sb_fail "a held job started: $g '$(states "$g")', $h '$(states "$h")'"
ctl carol release "$h" && sb_fail "carol released the system hold of $h: $OUT"
[[ $OUT == *"not permitted"* ]] || sb_fail "carol's release refusal says: $OUT"
ctl carol release "$g" || sb_fail "carol's release of $g: $OUT"
wait_history "$g.0" 1 30 || sb_fail "$g did not run after its release: $(states "$g")"
record "$g" | grep -q "(Completed)$" || sb_fail "$g: $(record "$g")"
sleep 2
[[ -z $(states "$h") ]] || sb_fail "$h started while it was held by the system: $(states "$h")"
ctl root release "$h" || sb_fail "root's release of $h: $OUT"
wait_history "$h.0" 1 30 || sb_fail "$h did not run after the administrator's release: $(states "$h")"
record "$h" | grep -q "(Completed)$" || sb_fail "$h: $(record "$h")"
echo "ok: $g held by carol until she released it; $h held by the system until root released it"

echo "== a name nobody holds"
ctl carol remove "$H.9999" && sb_fail "a remove of an unknown job succeeded: $OUT"
[[ $OUT == *"no such job or step"* ]] || sb_fail "unknown job: $OUT"
for j in "$a" "$b" "$c" "$g" "$h" "$k"; do
    [[ $(count "$j") == 1 ]] || sb_fail "$j has $(count "$j") records"
done
schedd_stop TERM 20
sb_run $H pgrep -u carol >/dev/null && sb_fail "a process of carol is left: $(sb_run $H pgrep -au carol)"
echo "PASS: remove, hold and release as the owner and the administrator may; others refused"
