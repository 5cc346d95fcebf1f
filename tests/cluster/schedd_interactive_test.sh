#!/usr/bin/env bash
# Interactive jobs through their application interface process: tqsubmit -I
# run by an ordinary user, the real schedd, the autonomous central manager
# and startd. The process hears every state change of its step and answers
# the heartbeat probes; its SIGINT ends the job with CompleteJob and it
# exits 0 for Completed. A process that stops answering (--no-heartbeat)
# makes the schedd log "Delaying" 1 and 2 seconds after the first probe
# and complete the job itself. CompleteJob from the submitting host moves
# each running step to Complete Pending with one CompleteJob to its
# machine; a second one and one with submission time 0 get -1. The grid log line is written as the job's owner, never
# through a symbolic link. An interactive job that names another
# submitting host than the machine it comes from is refused.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_submit_raw.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
RAW=${4:?tq_submit_raw}
source "$(dirname "$0")/master_lib.sh"
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
HIST=$HR/spool/history
CLIENT=$PEERS/tq_peer_client

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")

U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
# The sessions' output, carol's to write.
S=$U/sessions
mkdir -p "$S"
printf '#!/bin/sh\nsleep 300\n' >"$U/work.sh" && chmod 0755 "$U/work.sh"
# ijob NAME GRIDLOG [STEPS]: an interactive job command file running work.sh.
ijob() {
    local i
    : >"$U/$1.jcf"
    for ((i = 0; i < ${3:-1}; i++)); do
        printf 'executable = %s/work.sh\nenvironment = GLOBUS_NOTIFY_USER=YES; GRIDLOG=%s\nqueue\n' "$U" "$2" \
            >>"$U/$1.jcf"
    done
}
ijob a "$U/grid.a"
ijob b "$U/grid.b"
ijob d "$U/link.d" 2
# The root file that d's grid log path links to must stay as it is.
echo "root's" >"$HR/rootfile" && chmod 0644 "$HR/rootfile"
ln -s "$HR/rootfile" "$U/link.d"
sb_run $H chown -R -h carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
RAWU=$(sb_user_copy "$RAW") || sb_fail "cannot copy tq_submit_raw for the user"
# session NAME [OPTIONS]: tqsubmit -I of NAME.jcf as carol, output in
# $HR/NAME.out, its exit status in $HR/NAME.rc once it ended.
session() {
    local name=$1
    shift
    sb_bg $H "$HR/$name.session" setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ \
        PATH=/usr/bin:/bin sh -c "cd '$U' && '$SUBMIT' -I $* -c '$HR/comm' $name.jcf >'$S/$name.out' \
        2>'$S/$name.err'; echo \$? >'$S/$name.rc'" || sb_fail "no session $name"
}
# ended NAME SECONDS: until the session ended; RC is its exit status.
ended() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        [[ -s $S/$1.rc ]] && { RC=$(cat "$S/$1.rc"); return 0; }
        sleep 0.1
    done
    return 1
}
# The pid (in n1) of the session's own tqsubmit.
tqsubmit_pid() { sb_run $H pgrep -u carol -f "tqsubmit -I .*$1.jcf" | head -1; }
# line NAME N: the N-th line of NAME's output.
line() { sed -n "${2}p" "$S/$1.out"; }
# ask NAME CODE TIME: JobCheck or CompleteJob for NAME's job, from n1.
ask() {
    sb_run $H "$CLIENT" $H 9605 "$2" 8 2 --answer "s:$(line "$1" 1)" "i:$3" 2>&1
}
events() { grep -c "^event $1 $2\$" "$S/$3.out" || true; }

schedd_config SCHEDD_INTERVAL=2 || sb_fail "configuration not loaded"
# Four slots on n1: the four steps run side by side.
sb_run $H sed -i "s|^    resource_manager = true\$|&\n    max_starters = 4|" /etc/talvoren/talvo.config &&
    sb_run $H grep -q "^    max_starters = 4\$" /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "no max_starters for $H"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 4
schedd_up

echo "== an interactive job's submitting host is the machine it came from"
out=$(sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- "$RAWU" "$HR/comm/Talvo_schedd_stream" 1 \
    elsewhere 2>&1)
[[ $out == "ack 0" ]] || sb_fail "a job naming the submitting host elsewhere: \"$out\""
wait_for "$SCHEDLOG" "refused: its submitting host elsewhere is not $H." 5 || sb_fail "no refusal of elsewhere"
echo "ok: refused"

echo "== three interactive jobs: one answers, one does not, one of two steps"
session a
session b --no-heartbeat
session d
for n in a b d; do wait_for "$S/$n.out" "submitted " 20 || sb_fail "$n was not submitted: $(cat "$S/$n.err")"; done
A=$(line a 1) B=$(line b 1) D=$(line d 1)
TA=$(line a 2) TB=$(line b 2) TD=$(line d 2)
TA=${TA#submitted } TB=${TB#submitted } TD=${TD#submitted }
wait_for "$S/a.out" "event $A.0 Running" 30 || sb_fail "a heard no Running: $(cat "$S/a.out")"
wait_for "$S/d.out" "event $D.1 Running" 30 || sb_fail "d heard no Running: $(cat "$S/d.out") $(grep -F "$D" "$SCHEDLOG" | tail -40) $(grep -F "$D" "$HR/neg.rec" "$HR/startd.rec" | tail)"
for ((i = 0; i < 100; i++)); do grep -qP "\tout\t63\t.*\"$B\.0\".*state=3" "$HR/startd.rec" && break; sleep 0.1; done
grep -qP "\tout\t63\t.*\"$B\.0\".*state=3" "$HR/startd.rec" || sb_fail "b does not run"
echo "ok: $A and $D heard Running; $B runs"

echo "== the grid log, as the owner and never through a link"
[[ $(sb_run $H stat -c %U "$U/grid.a") == carol ]] || sb_fail "grid.a is $(sb_run $H stat -c %U "$U/grid.a")'s"
grep -qE "^001;[0-9]+;$A\.0;1;0$" "$U/grid.a" && grep -qE "^001;[0-9]+;$A\.0;2;0$" "$U/grid.a" ||
    sb_fail "grid.a: $(cat "$U/grid.a")"
[[ $(cat "$HR/rootfile") == "root's" ]] || sb_fail "the linked root file was written: $(cat "$HR/rootfile")"
grep -qF "Cannot open globus Talvoren log file for $D.0." "$SCHEDLOG" || sb_fail "no refusal of d's linked grid log"
echo "ok: grid.a is carol's with the Pending and Running lines; the link was not followed"

echo "== JobCheck and CompleteJob: the submission time, one completion"
[[ $(ask d 72 "$TD") == int:0 ]] || sb_fail "JobCheck of $D: $(ask d 72 "$TD")"
[[ $(ask d 72 $((TD + 1))) == int:-1 ]] || sb_fail "JobCheck of $D with another time answered 0"
[[ $(ask d 89 0) == int:-1 ]] || sb_fail "CompleteJob of $D with time 0 answered 0"
grep -q "$D.0: state change .*->Complete Pending(new)" "$SCHEDLOG" && sb_fail "$D was completed by a refused request"
[[ $(ask d 89 "$TD") == int:0 ]] || sb_fail "CompleteJob of $D was not started"
[[ $(ask d 89 "$TD") == int:-1 ]] || sb_fail "a second CompleteJob of $D was started"
for s in 0 1; do
    grep -q "Step $D.$s: state change .*->Running(cur)->Complete Pending(new)" "$SCHEDLOG" ||
        sb_fail "$D.$s did not go to Complete Pending"
done
wait_for "$S/d.out" "event $D.1 Completed" 20 && wait_for "$S/d.out" "event $D.0 Completed" 20 ||
    sb_fail "d heard no Completed: $(cat "$S/d.out")"
for s in 0 1; do
    (($(grep -cP "\tin\t89\t.*\"$D\.$s\"" "$HR/startd.rec") == 1)) ||
        sb_fail "$D.$s: $(grep -cP "\tin\t89\t.*\"$D\.$s\"" "$HR/startd.rec") CompleteJob at the startd"
done
ended d 20 || sb_fail "d did not end"
[[ $RC == 0 ]] || sb_fail "d exited $RC: $(cat "$S/d.out")"
wait_history --job "$D" 2 20 || sb_fail "no records of $D"
for ((i = 0; i < 50; i++)); do [[ $(ask d 72 "$TD") == int:-1 ]] && break; sleep 0.1; done
[[ $(ask d 72 "$TD") == int:-1 ]] || sb_fail "$D is still held after its steps ended"
echo "ok: refused with time 0; one CompleteJob per step; a second one -1; $D left"

echo "== the heartbeat: a process that answers, one that does not"
wait_for "$SCHEDLOG" "HEARTBEAT: API Process not responding. Job $B submission time" 90 ||
    sb_fail "the schedd did not give $B up"
wait_for "$S/a.out" "probe" 10 || sb_fail "a was never probed: $(cat "$S/a.out")"
(($(count_of "$SCHEDLOG" "Delaying 1 seconds and retrying") == 1)) &&
    (($(count_of "$SCHEDLOG" "Delaying 2 seconds and retrying") == 1)) ||
    sb_fail "Delaying lines: $(grep -F Delaying "$SCHEDLOG")"
for ((i = 0; i < 100; i++)); do grep -qP "\tout\t63\t.*\"$B\.0\".*state=11" "$HR/startd.rec" && break; sleep 0.1; done
grep -qP "\tin\t89\t.*\"$B\.0\"" "$HR/startd.rec" || sb_fail "$B got no CompleteJob"
ended b 20 || sb_fail "b did not end after its job was completed"
grep -q "^gone $B$" "$S/b.out" || sb_fail "b: $(cat "$S/b.out")"
[[ $RC == 1 ]] || sb_fail "b exited $RC"
wait_history --job "$B" 1 20 || sb_fail "no record of $B"
echo "ok: $B completed by the schedd after two Delaying lines; $A answered its probe"

echo "== SIGINT ends a's job with CompleteJob: exit 0 for Completed"
pa=$(tqsubmit_pid a)
[[ -n $pa ]] && sb_run $H kill -INT "$pa" || sb_fail "no tqsubmit of a"
ended a 30 || sb_fail "a did not end"
[[ $RC == 0 ]] || sb_fail "a exited $RC: $(cat "$S/a.out")"
grep -q "^complete 0$" "$S/a.out" && grep -q "^event $A.0 Completed$" "$S/a.out" ||
    sb_fail "a: $(cat "$S/a.out")"
wait_history --job "$A" 1 20 || sb_fail "no record of $A"
history_of "$A.0" | grep -q '(Completed)$' || sb_fail "$A: $(history_of "$A.0")"
grep -qE "^001;[0-9]+;$A\.0;8;0$" "$U/grid.a" || sb_fail "grid.a has no done line: $(cat "$U/grid.a")"
[[ $(ask a 72 "$TA") == int:-1 ]] || sb_fail "$A is still held"
echo "ok: $A Completed and gone"

schedd_stop TERM 20
sb_run $H pgrep -u carol >/dev/null && sb_fail "a process of carol is left: $(sb_run $H pgrep -au carol)"
echo "PASS: interactive jobs: notices, probes, forced completion, CompleteJob and the grid log"
