#!/usr/bin/env bash
# A user's queries and reservations at the schedd, and the fair-share data,
# with the autonomous central manager (fair-share scheduling on) and startd
# stand-ins. An ordinary user's Query returns each of the four kinds of
# query for the queued jobs, ended by the ending integer, and a user whose
# claims do not hold gets the ending integer alone. MakeReservation answers
# its code, number and host; a reservation for a job step with the bind
# flag binds every step of the job, which runs only inside the reservation.
# The central manager's FairShareOrder 1 with three entries leaves exactly
# three, order 0 none; the table reaches the central manager (153).
# SendAllReservationsCmd brings the reservations into step after a restart
# of either side, and a silent central manager gives -8 after three
# attempts.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator
TAB=$'\t'
[[ -x $NEG && -x $PEERS/tq_user_client ]] || sb_fail "Talvo_negotiator or tq_user_client missing"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$HR/log/NegotiatorLog")

# The user carol, her jobs and her client.
U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 1\n' >"$U/w.sh" && chmod 0755 "$U/w.sh" || sb_fail "no job script"
printf 'executable = ./w.sh\nnotification = never\nqueue\n' >"$U/one.jcf"
printf 'executable = ./w.sh\nnotification = never\nqueue\nqueue\n' >"$U/two.jcf"
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
CLIENT=$(sb_user_copy "$PEERS/tq_user_client") || sb_fail "cannot copy tq_user_client for the user"
PEERCLIENT=$(sb_user_copy "$PEERS/tq_peer_client") || sb_fail "cannot copy tq_peer_client for the user"
as_carol() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        LD_LIBRARY_PATH="${TQ_PREFIX:?}/lib" "$@"
}
submit() { as_carol sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"; }
query() { as_carol "$CLIENT" query -c "$HR/comm" "$@"; }
reserve() { as_carol "$CLIENT" reserve -c "$HR/comm" "$@"; }
# The record's lines of one code sent to the schedd ("out") or received.
sent() { grep -P "^[0-9.]+\tout\t$1\t" "$HR/neg.rec"; }

cm_start() {
    rm -f "$HR/neg.ports"
    sb_bg $H neg.out "$NEG" -f --autonomous --interval 300 --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
        --log "$HR/log/NegotiatorLog" "$@" || sb_fail "no central manager"
    CM_PID=$SB_LAST_PID
    wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
}
cm_stop() {
    kill "$CM_PID" 2>/dev/null
    local i
    for ((i = 0; i < 50; i++)); do kill -0 "$CM_PID" 2>/dev/null || return 0; sleep 0.1; done
    sb_fail "the central manager did not stop"
}

# This host's own munged: a query over TCP proves its user with it.
MD=$HR/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"
schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=1 "MUNGE_SOCKET=$MD/socket" || sb_fail "configuration not loaded"
cm_start
resmgr_start || sb_fail "the resource manager did not come up"
schedd_up
# The machine drained at the central manager (as its master would): the
# jobs stay queued until it is resumed.
cm_master() { sb_run $H "$PEERS/tq_peer_client" "$H" 9614 "$1" 9 3 >/dev/null; }
autonomous_startd $H --machine-list $H --max-starters 4
cm_master 45 || sb_fail "the machine was not drained"
wait_for "$HR/neg.rec" "${TAB}45${TAB}" 10 || sb_fail "no drain at the central manager"

a=$(submit two) || sb_fail "tqsubmit two: $a"
b=$(submit one) || sb_fail "tqsubmit one: $b"
c=$(submit two) || sb_fail "tqsubmit two: $c"

echo "== the four kinds of query, each ended by the ending integer"
expect_query() { # WHAT EXPECTED ARGS...: the answer's lines
    local what=$1 want=$2 got
    shift 2
    got=$(query "$@") || sb_fail "$what: the query failed: $got"
    sb_expect_eq "$what" "$want" "$got"
}
expect_query "all" "$a owner=carol steps=$a.0,$a.1
$b owner=carol steps=$b.0
$c owner=carol steps=$c.0,$c.1
end:9" --flags 1
expect_query "owners" "$a owner=carol steps=$a.0,$a.1
$b owner=carol steps=$b.0
$c owner=carol steps=$c.0,$c.1
end:9" --flags 8 --owners nobody,carol
expect_query "owners, none of them" "end:9" --flags 8 --owners nobody
expect_query "job ids, one unknown" "$b owner=carol steps=$b.0
end:9" --flags 2 --jobs "$H.999,$b"
expect_query "step ids: the job once, with those steps" "$a owner=carol steps=$a.1
end:9" --flags 4 --steps "$a.1,$H.999.0"
expect_query "job and step ids of one job: once, whole" "$c owner=carol steps=$c.0,$c.1
end:9" --flags 6 --jobs "$c" --steps "$c.1"
expect_query "another user's name" "end:9" --flags 1 --user root
grep -qF "QUERY: Sender root doesn't match userid carol for id" "$SCHEDLOG" || sb_fail "no mismatch line"
expect_query "another user's id" "end:9" --flags 1 --uid 0 --user root
grep -qF "QUERY: The request claims user id 0 but comes from user id" "$SCHEDLOG" || sb_fail "no claim line"
# Over TCP the parameters' MUNGE credential proves the user.
expect_query "over TCP" "$b owner=carol steps=$b.0
end:9" -s $H -m "$MD/socket" --flags 2 --jobs "$b"
expect_query "over TCP, another user's id" "end:9" -s $H -m "$MD/socket" --flags 1 --uid 0 --user root
[[ $(grep -cF "QUERY: The request claims user id 0 but comes from user id" "$SCHEDLOG") == 2 ]] ||
    sb_fail "the credential did not decide over TCP"
echo "ok: all, owners, job ids and step ids answered; false claims answered with the ending integer alone"

echo "== fair share: on with the collector's interval, the table to the central manager, the orders"
wait_for "$SCHEDLOG" "Turn on Fair Share Scheduling on this Schedd." 15 || sb_fail "fair-share scheduling not on"
wait_for "$HR/neg.rec" "${TAB}153${TAB}SendFairShareData${TAB}" 15 || sb_fail "no fair-share data at the central manager"
script $H fs "155 i:1 t:cm_table/ann=10/ben=20/@staff=30 --answer" "155 i:0 --answer" "155 i:2 --answer" ||
    sb_fail "the fair-share orders: $OUT"
sb_expect_eq "the orders' answers" "155 FairShareOrderCmd int:0
155 FairShareOrderCmd int:0
155 FairShareOrderCmd int:0" "$OUT"
grep -qF "FAIRSHARE: Order FAIR_SHARE_RESTORE of the CM carried out: globalScheddFairShareHashtable holds 3 entries." \
    "$SCHEDLOG" || sb_fail "the restore did not leave three entries: $(grep -F 'FAIRSHARE: Order' "$SCHEDLOG")"
grep -qF "FAIRSHARE: Order FAIR_SHARE_RESET of the CM carried out: globalScheddFairShareHashtable holds 0 entries." \
    "$SCHEDLOG" || sb_fail "the reset did not empty the table"
# A user may not order the table: refused, not read.
as_carol "$PEERCLIENT" "$H" 9605 155 2 2 --answer i:0 >/dev/null 2>&1
wait_for "$SCHEDLOG" "Transaction FairShareOrderCmd (155) from $H refused: only the central manager may send it." 5 ||
    sb_fail "a user's FairShareOrderCmd was not refused"
echo "ok: the table went to the central manager; restore left 3 entries, reset 0; a user's order refused"

echo "== reservations: made, given to the schedd, a job bound and run only inside its reservation"
now=$(date +%s)
later=$(reserve --machines $H --start $((now + 3600)) --duration 60) || sb_fail "reserve: $later"
[[ $later =~ ^rc:0\(RESERVATION_OK\)\ number:([0-9]+)\ host:$H$ ]] || sb_fail "the reservation's answer: $later"
R1=$H.${BASH_REMATCH[1]}.r
busy=$(reserve --machines $H --start $((now + 3610)) --duration 60) || sb_fail "reserve: $busy"
[[ $busy == "rc:-3(RESERVATION_MACHINES_BUSY) number:"*" host:$H" ]] || sb_fail "an overlapping reservation: $busy"
start=$((now + 20))
bound=$(reserve --step "$c.0" --bind --start $start --duration 20) || sb_fail "reserve: $bound"
[[ $bound =~ ^rc:0\(RESERVATION_OK\)\ number:([0-9]+)\ host:$H$ ]] || sb_fail "the bound reservation: $bound"
R2=$H.${BASH_REMATCH[1]}.r
wait_for "$HR/neg.rec" "reservation=\"$R2\"" 10 || sb_fail "$R2 was not given to the schedd"
[[ $(sent 124 | grep -cF "reservation=\"$R1\"") == 1 && $(sent 124 | grep -F "\"$R2\"" | grep -c 'int:0') == 1 ]] ||
    sb_fail "ChangeReservationCmd: $(sent 124)"
for st in "$c.0" "$c.1"; do
    wait_for "$HR/neg.rec" "step=\"$st\",reservation=\"$R2\"" 10 || sb_fail "$st was not bound"
done
bound_at=$(date +%s)
expect_query "the bound job" "$c owner=carol steps=$c.0@$R2,$c.1@$R2
end:9" --flags 2 --jobs "$c"
# A reservation that lasts 3 s, right after the bound one: it ends while
# the schedd is down.
short=$(reserve --machines $H --start $((start + 21)) --duration 3) || sb_fail "reserve: $short"
[[ $short =~ ^rc:0\(RESERVATION_OK\)\ number:([0-9]+) ]] || sb_fail "the short reservation: $short"
R3=$H.${BASH_REMATCH[1]}.r
cm_master 46 || sb_fail "the machine was not resumed"
# The unbound jobs run, the bound one only inside its reservation.
# started_since STEP: a start of STEP since the binding that the schedd took.
started_since() {
    sent 3 | grep -F "string=\"$1\"" | grep -F "${TAB}int:1" |
        awk -F'\t' -v t="$bound_at" 'int($1) >= t { n++ } END { exit n ? 0 : 1 }'
}
for st in "$a.0" "$a.1" "$b.0" "$c.0" "$c.1"; do
    for i in $(seq 400); do started_since "$st" && break; sleep 0.1; done
done
for st in "$a.0" "$a.1" "$b.0" "$c.0" "$c.1"; do
    started=0
    while IFS= read -r line; do
        t=${line%%.*}
        ((t >= bound_at)) || continue
        case $st in
        $c.*) ((t >= start && t <= start + 20)) ||
            sb_fail "$st started at $t, outside its reservation [$start, $((start + 20))]" ;;
        esac
        [[ $line == *"${TAB}int:1" ]] && started=1
    done < <(sent 3 | grep -F "string=\"$st\"")
    ((started)) || sb_fail "$st did not start: $(sent 3 | grep -F "string=\"$st\"")"
done
echo "ok: $R1 made and an overlap refused; $c bound to $R2 on every step and started inside it"

echo "== the schedd down while reservations end; its restart brings them into step"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
grep -F "reservations on the queue" "$SCHEDLOG" | tail -1 | grep -qF "with 3 reservations" ||
    sb_fail "not three reservations: $(grep -F 'reservations on the queue' "$SCHEDLOG" | tail -1)"
# R2 and R3 end; the central manager cannot tell the schedd.
while (($(date +%s) < start + 25)); do sleep 1; done
wait_for "$HR/neg.rec" "reservation=\"$R3\",type=0" 15 || sb_fail "the end of $R3 was not sent"
: >"$SCHEDLOG"
syncs=$(sent 131 | wc -l)
schedd_up
for r in "$R2" "$R3"; do
    for i in $(seq 100); do [[ $(sent 125 | grep -F "\"$r\"" | grep -c 'int:0') == 1 ]] && break; sleep 0.2; done
    [[ $(sent 125 | grep -F "\"$r\"" | grep -c 'int:0') == 1 ]] || sb_fail "$r was not removed: $(sent 125)"
done
sent 131 | tail -n +$((syncs + 1)) | grep -qF "received:3 sent:1" || sb_fail "the resynchronisation: $(sent 131)"
echo "ok: after the restart the schedd's ended reservations left it; $R1 stayed"

echo "== the central manager restarted learns the schedd's reservations"
cm_stop
syncs=$(sent 131 | wc -l)
cm_start
for i in $(seq 100); do [[ $(sent 131 | wc -l) -gt $syncs ]] && break; sleep 0.2; done
sent 131 | tail -n +$((syncs + 1)) | head -1 | grep -qF "received:1 sent:1" ||
    sb_fail "the resynchronisation after the restart: $(sent 131)"
again=$(reserve --machines $H --start $((now + 3620)) --duration 10) || sb_fail "reserve: $again"
[[ $again == "rc:-3(RESERVATION_MACHINES_BUSY) "* ]] || sb_fail "the central manager forgot $R1: $again"
schedd_stop TERM 20
grep -F "reservations on the queue" "$SCHEDLOG" | tail -1 | grep -qF "with 1 reservations" ||
    sb_fail "not one reservation: $(grep -F 'reservations on the queue' "$SCHEDLOG" | tail -1)"
echo "ok: the new central manager holds $R1 again"

echo "== a silent central manager: -8 after three attempts"
cm_stop
cm_start --silent
schedd_up
got=$(reserve -t 150000 --machines $H --start $((now + 7200)) --duration 10) || sb_fail "reserve: $got"
[[ $got =~ ^rc:-8\(RESERVATION_CM_UNREACHABLE\)\ number:([0-9]+)\ host:$H$ ]] || sb_fail "the silent answer: $got"
grep -qF "RES: Tried to send request to make reservation $H.${BASH_REMATCH[1]}.r to CM 3 times. Giving up." \
    "$SCHEDLOG" || sb_fail "no give-up line"
[[ $(grep -P "\tin\t123\tMakeReservation\t" "$HR/neg.rec" | grep -c "${TAB}silent$") == 3 ]] ||
    sb_fail "not three attempts: $(grep -P '\tin\t123\t' "$HR/neg.rec")"
schedd_stop TERM 20
echo "PASS: queries, reservations and fair-share orders"
