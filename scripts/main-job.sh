#!/usr/bin/env bash
# The main job, run by scripts/run-main as the first process of a private
# world of namespaces (nothing outside it is touched).
#
# The road of one job on a one-machine cluster "talvo1", run the way an
# administrator runs it: Talvo_configurator loads the example configuration
# into the configuration segment; Talvo_master starts the schedd, the
# central manager, the startd and the resource manager. An ordinary user,
# alice, submits the example job of two steps with tqsubmit; the central
# manager places each step on the machine by itself, the startd's starter
# fetches the step and runs its program as alice (after tqcheckpriv, in a
# directory of the step's own, with exactly the job's arguments and
# environment), the startd reports the step's states, its usage and its
# exit status, and the schedd ends the job and appends one history record
# per step. The run shows each step's states as they happen, the output
# files, and the history record decoded; "Talvo_configurator -u stop" ends
# everything.
#
# It runs the programs as installed: sb_init installs the build tree at its
# prefix inside the world (sb_install), the stand-ins of the central
# manager and the startd (with its starter) and tqsubmit among them; only
# the test tools come from the build tree. Every line that says something happened is checked; a
# failed check ends the run with "FAIL: ..." and a non-zero status.
#
# Arguments: the build directory.
source "$SB_LIB"
sb_init_build "${1:?build directory}"
# The helpers of the master's cluster tests (configuration, mail recorder,
# processes and their arguments).
source "$(dirname "$0")/../tests/cluster/master_lib.sh"
H=talvo1
HR=$SB_ROOT/$H
SCHEDLOG=$HR/log/SchedLog
MLOG=$HR/log/MasterLog
C=$HR/comm
HIST=$HR/spool/history
sb_host $H 10.254.0.1 || sb_fail "cannot create machine $H"
master_mail_recorder || sb_fail "cannot install the mail recorder of $H"
# A failed run shows the end of the daemons' logs too.
_SB_BG_LOGS+=("$H:$MLOG" "$H:$SCHEDLOG" "$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")
echo "   installed at $TQ_PREFIX: $(cd "$BIN" && ls | tr '\n' ' ')"

step() { echo; echo "== $*"; }
# need TEXT WHAT: fails the run unless TEXT is not empty; prints it indented.
need() {
    [[ -n $1 ]] || sb_fail "$2"
    printf '%s\n' "$1" | sed 's/^/   /'
}

# The central manager and the startd are the installed stand-ins of the
# package talvoren-peers, started by the master as they are: the example
# configuration makes them autonomous (NEGOTIATOR_AUTONOMOUS, STARTD_AUTONOMOUS),
# and two keys of the run make them keep a record of what they send and
# receive (NEGOTIATOR_RECORD, STARTD_RECORD).
# The user: alice, an ordinary account of the machine, with a directory
# that holds the example job.
U=$HR/home/alice
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group alice ||
    sb_fail "cannot add the user alice to $H"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && cp "$EX/one-machine/demo.jcf" "$EX/one-machine/demo.sh" "$U/" &&
    sb_run $H chown -R alice:alice "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no directory for alice"
SUBMIT=$BIN/tqsubmit
as_alice() { sb_run $H setpriv --reuid=alice --regid=alice --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin HOME="$U" "$@"; }

step "Talvo_configurator loads the configuration of $H"
master_config SCHEDD_INTERVAL=2 MACHINE_UPDATE_INTERVAL=2 \
    NEGOTIATOR="$BIN/Talvo_negotiator" STARTD="$BIN/Talvo_startd" STARTER="$BIN/Talvo_starter" \
    RESOURCE_MGR="$BIN/Talvo_resource_mgr" NEGOTIATOR_RECORD="$HR/neg.rec" STARTD_RECORD="$HR/startd.rec" ||
    sb_fail "the configuration was not loaded"
[[ -u $BIN/Talvo_configurator && $(stat -c %u "$BIN/Talvo_configurator") == 0 ]] ||
    sb_fail "the installed Talvo_configurator is not set-user-id root"
need "$(sb_run $H cat /proc/sysvipc/shm |
    awk 'NR > 1 && $3 == 744 { printf "configuration segment key %#x, mode %s, %d bytes\n", $1, $3, $4 }')" \
    "no configuration segment of mode 744 exists"

step "Talvo_master starts the daemons of $H"
sb_run $H sh -c '"$0" -q' "$MASTER" >"$HR/log/master.start" 2>&1 ||
    sb_fail "Talvo_master did not start: $(cat "$HR/log/master.start")"
sb_wait_port $H 9616 tcp 10 || sb_fail "the master does not listen on 9616: $(cat "$HR/log/master.start"; tail -20 "$MLOG")"
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
sb_wait_port $H 9606 tcp 5 || sb_fail "the schedd does not listen on 9606"
sb_wait_port $H 9611 tcp 10 || sb_fail "the startd does not listen on 9611"
sb_wait_port $H 9614 tcp 10 || sb_fail "the central manager does not listen on 9614"
sb_wait_port $H 9618 tcp 10 || sb_fail "the resource manager does not listen on 9618"
for d in Talvo_master Talvo_schedd Talvo_negotiator Talvo_startd Talvo_resource_mgr; do
    p=$(pid_of $d)
    [[ -n $p ]] || sb_fail "$d was not started"
    printf '   pid %-6s %s\n' "$p" "$(argv_of "$p" | cut -c1-100)"
done
wait_for "$SCHEDLOG" "Setting job key range" 10 || sb_fail "the schedd took no job key range"
for ((i = 0; i < 100; i++)); do [[ -S $C/Talvo_schedd_stream ]] && break; sleep 0.1; done
[[ -S $C/Talvo_schedd_stream ]] || sb_fail "the schedd opened no local socket"

step "alice submits the example job: tqsubmit demo.jcf"
sed 's/^/   | /' "$U/demo.jcf"
T0=$(date +%s.%N)
out=$(as_alice sh -c "cd '$U' && '$SUBMIT' -c '$C' demo.jcf" 2>&1) || sb_fail "tqsubmit failed: $out"
[[ $out =~ ^$H\.([0-9]+)$ ]] || sb_fail "tqsubmit printed \"$out\", not a job id"
JOB=$out
echo "   tqsubmit: $JOB"

step "the road of $JOB, as it happens"
# One line per transaction the central manager and the startd record,
# merged by time, with the time since the submission.
show() {  # RECORD-LINE WHO
    awk -F'\t' -v t0="$T0" -v who="$2" '
    function state(s) { split("Idle|Starting|Running|4|5|6|7|8|9|10|Completed|Rejected|Removed|Vacated|15|16|17|Preempted", n, "|")
                        return (s in n) ? n[s] : s }
    { items = $6; ans = ($7 == "-") ? "" : "  -> " $7
      if (match(items, /state=[0-9]+/)) { s = substr(items, RSTART + 6, RLENGTH - 6); items = items " (" state(s) ")" }
      printf "   +%6.3fs  %-15s %-3s %3s %-22s %s%s\n", $1 - t0, who, $2, $3, $4, items, ans }' <<<"$1"
}
declare -A SEEN=([neg]=0 [startd]=0)
follow() {
    local f n who new=""
    for f in neg startd; do
        [[ -f $HR/$f.rec ]] || continue
        n=$(wc -l <"$HR/$f.rec")
        ((n > SEEN[$f])) || continue
        who=$([[ $f == neg ]] && echo "central manager" || echo startd)
        new+=$(sed -n "$((SEEN[$f] + 1)),${n}p" "$HR/$f.rec" | grep -F "$JOB" | sed "s/\$/\t$who/")$'\n'
        SEEN[$f]=$n
    done
    # The two records merged by time; the last field names who recorded.
    printf '%s' "$new" | grep -v '^$' | sort -t$'\t' -k1,1n | while IFS= read -r l; do show "${l%$'\t'*}" "${l##*$'\t'}"; done
}
# records: how many steps of the job the history holds.
records() { sb_run $H "$TQ_TOOLS/tq_history_dump" "$HIST" 2>/dev/null | grep -c "^step: *$JOB\." || true; }
# The records before the submission start from the first line after it.
for f in neg startd; do
    [[ -f $HR/$f.rec ]] && SEEN[$f]=$(awk -F'\t' -v t0="$T0" '$1 < t0 { n = NR } END { print n + 0 }' "$HR/$f.rec")
done
for ((i = 0; i < 600; i++)); do
    follow
    [[ -f $HIST && $(records) -ge 2 ]] && break
    sleep 0.05
done
follow
T1=$(date +%s.%N)
[[ $(records) == 2 ]] || sb_fail "the history holds $(records) records of $JOB, not 2, after 30 s"
printf '   the history holds both steps of %s, %.2f s after the submission\n' "$JOB" "$(awk -v a="$T0" -v b="$T1" 'BEGIN { print b - a }')"
for st in 2 3 11; do
    n=$(grep -cP "\tout\t63\t.*$JOB\.[01]\".*state=$st\b" "$HR/startd.rec" || true)
    [[ $n == 2 ]] || sb_fail "the startd reported state $st for $n steps of $JOB, not 2"
done
[[ $(grep -cP "\tout\t3\tJobStart\t.*$JOB\.[01]\"" "$HR/neg.rec") == 2 ]] ||
    sb_fail "the central manager did not start each step once"

step "the output files of $JOB"
K=${JOB##*.}
for s in 0 1; do
    o=$U/demo.$K.$s.out
    [[ -f $o ]] || sb_fail "no output file $o"
    [[ $(sb_run $H stat -c %U "$o") == alice ]] || sb_fail "$o is owned by $(sb_run $H stat -c %U "$o"), not alice"
    echo "   $(basename "$o") (owner $(sb_run $H stat -c %U "$o")):"
    sed 's/^/   | /' "$o"
    args=$([[ $s == 0 ]] && echo "first step" || echo "second step")
    [[ $(cat "$o") == "user: alice"$'\n'"arguments: $args" ]] || sb_fail "$o does not hold alice and '$args'"
done

step "the history record of $JOB, decoded"
rec=$(sb_run $H "$TQ_TOOLS/tq_history_dump" "$HIST") || sb_fail "the history file cannot be read"
printf '%s\n' "$rec" | sed 's/^/   /'
grep -q "^job id: *$JOB$" <<<"$rec" || sb_fail "the history names no job $JOB"
grep -q "^owner: *alice$" <<<"$rec" || sb_fail "the history names no owner alice"
[[ $(grep -c "^step: *$JOB\.[01] (Completed)$" <<<"$rec") == 2 ]] || sb_fail "the history holds no two completed steps"
[[ $(grep -c "^  exit: *exited 0$" <<<"$rec") == 2 ]] || sb_fail "the history holds no exit status 0 for both steps"

step "the end of $JOB at the schedd and the startd"
for ((i = 0; i < 50; i++)); do
    [[ $(grep -cP "\tin\t17\tRmStartdFiles\t.*$JOB" "$HR/startd.rec") -ge 1 ]] && break
    sleep 0.1
done
need "$(grep -P "\tin\t17\tRmStartdFiles\t.*$JOB" "$HR/startd.rec" | awk -F'\t' '{ printf "startd: %s %s -> %s\n", $4, $6, $7 }')" \
    "the startd received no RmStartdFiles for $JOB"
left=$(ls "$HR/spool" | grep "^job$(printf '%06d' "$K")\." || true)
[[ -z $left ]] || sb_fail "spool files of $JOB are left: $left"
echo "   no spool file of $JOB is left; the execute directory holds: $(ls "$HR/execute" | tr '\n' ' ')"

step "Talvo_configurator -u stop"
sb_run $H "$CFGR" -u stop || sb_fail "Talvo_configurator -u stop failed"
for ((i = 0; i < 600; i++)); do
    left=$(sb_run $H pgrep -af '^Talvo_|/Talvo_master|demo.sh')
    [[ -z $left ]] && break
    sleep 0.1
done
[[ -z $left ]] || sb_fail "left running after the stop: $left"
echo "   the master stopped its daemons and itself; no process of the cluster is left"

echo
echo "main job done: alice's job $JOB of two steps went from tqsubmit through the schedd, the central"
echo "manager and the startd; each step ran as alice and wrote its arguments, and the history holds"
echo "one record per step with its exit status and usage."
exit 0
