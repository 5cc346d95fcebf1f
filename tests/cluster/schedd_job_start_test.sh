#!/usr/bin/env bash
# The central manager's start orders against the schedd: JobStart (3) and
# ScaleAcrossDispatch (110) sent by the scripted central manager stand-in
# for steps stored with tq_schedd_fill, five recording startd stand-ins
# (stage S1: they take start orders) on hosts of their own.  An Idle step
# on one machine starts (1) and its startd records one start order; on five
# machines each records exactly one; an unknown step gets -1 and one
# removed-step notice with dispatch time 0; a Running step gets -1 and
# exactly one ScheddReset; a host that is not the central manager is not
# read nor answered; 110 reads a cluster list, 3 never does; a drained
# schedd answers -1; a restart finds the started steps Pending on their
# machines; a purge of a machine sends a vacate request to every startd of
# the steps queued there.
# Arguments: the directory of the programs, the examples directory, the
# directory of the central manager stand-in, the directory of the startd
# stand-in, the directory of the master double, the directory of the peer
# client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
STARTD=${4:?startd dir}/Talvo_startd
MASTER=${5:?master double dir}/Talvo_master
CLIENT=${6:+$6/tq_peer_client}
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
NODES="s1 s2 s3 s4 s5"
i=20
for n in $NODES; do
    sb_host $n 10.254.0.$i || sb_fail "cannot add $n"
    i=$((i + 1))
done
sb_host stranger 10.254.0.13 || sb_fail "cannot add the stranger"

# The purge (71) at the end needs a credential that proves an
# administrator: munged on the schedd's host and on s2, which sends it.
MUNGE_CONF=()
if [[ -n $CLIENT ]] && command -v munged >/dev/null && command -v mungekey >/dev/null; then
    mkdir -m 0700 "$SB_ROOT/keys" && mungekey --create --keyfile="$SB_ROOT/keys/cluster" ||
        sb_fail "cannot make the MUNGE key"
    for h in $H s2; do sb_munged $h "$SB_ROOT/$h/munge" "$SB_ROOT/keys/cluster" || sb_fail "no munged on $h"; done
    MUNGE_CONF=("MUNGE_SOCKET=$HR/munge/socket")
fi
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H $NODES" "${MUNGE_CONF[@]}" || sb_fail "configuration not loaded"

# -- the stored steps ---------------------------------------------------------------
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host $H --log "$HR/log/fill.log" "$@"; }
ids=$(fill --jobs 6) || sb_fail "fill: $ids"
ids+=" "$(fill --jobs 1 --state Running:s1) || sb_fail "fill of the running step"
[[ $(echo $ids) == "$H.1 $H.2 $H.3 $H.4 $H.5 $H.6 $H.7" ]] || sb_fail "stored jobs: '$ids'"
ONE=$H.1.0 FIVE=$H.2.0 SA=$H.3.0 LIST=$H.4.0 LATE=$H.5.0 DRAINED=$H.6.0 RUNNING=$H.7.0

# -- the peers ---------------------------------------------------------------------
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
for n in $NODES; do
    mkdir -p "$SB_ROOT/$n/execute"
    sb_bg $n startd.out "$STARTD" -f -c "$SB_ROOT/$n/comm" --record "$SB_ROOT/$n/startd.rec" \
        --execute-dir "$SB_ROOT/$n/execute" --accept-starts
    sb_wait_port $n 9611 tcp 10 || sb_fail "no startd stand-in on $n"
done

# starts NODE STEP: the start orders of STEP that NODE's startd took.
starts() {
    awk -F"$TAB" -v s="step=\"$2\"" '$2 == "in" && $3 == 103 && $4 == "JobStartOrder" && index($6, s) == 1' \
        "$SB_ROOT/$1/startd.rec" 2>/dev/null | wc -l
}
# wait_starts STEP N NODE...: every NODE took N start orders of STEP.
wait_starts() {
    local step=$1 want=$2 n k
    shift 2
    for ((k = 0; k < 50; k++)); do
        local all=1
        for n in "$@"; do [[ $(starts $n "$step") == "$want" ]] || all=0; done
        ((all)) && return 0
        sleep 0.1
    done
    for n in "$@"; do echo "$n: $(starts $n "$step") start orders of $step" >&2; done
    return 1
}
resets() { awk -F"$TAB" '$2 == "in" && $3 == 22' "$HR/neg.rec" | wc -l; }

schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
wait_for "$HR/neg.rec" "${TAB}22${TAB}" 10 || sb_fail "no ScheddReset at start-up"

# -- one machine ---------------------------------------------------------------------
script $H one "3 s:$ONE m:s1 --answer" || sb_fail "JobStart on one machine failed: $OUT"
sb_expect_eq "JobStart on one machine" "3 JobStart int:1" "$OUT"
wait_starts $ONE 1 s1 || sb_fail "s1 did not record one start order"
line=$(awk -F"$TAB" '$3 == 103 && $4 == "JobStartOrder"' "$SB_ROOT/s1/startd.rec")
[[ $line == *"${TAB}$H${TAB}step=\"$ONE\",command=1,job=\"$H.1\",order=149${TAB}accepted" ]] ||
    sb_fail "start order record: $line"
for n in s2 s3 s4 s5; do [[ $(starts $n $ONE) == 0 ]] || sb_fail "$n got the start of $ONE"; done
grep -qF "JOB_START: Step $ONE on (1) servers:" "$SCHEDLOG" || sb_fail "no start line"
echo "ok: an Idle step on one machine starts and its startd takes one order"

# -- five machines: one message, each machine exactly one order --------------------
script $H five "3 s:$FIVE m:s1,s2,s3,s4,s5 --answer" || sb_fail "JobStart on five machines failed: $OUT"
sb_expect_eq "JobStart on five machines" "3 JobStart int:1" "$OUT"
wait_starts $FIVE 1 $NODES || sb_fail "the five machines did not each record one start order"
sleep 0.5
for n in $NODES; do [[ $(starts $n $FIVE) == 1 ]] || sb_fail "$n took the order of $FIVE more than once"; done
# Five destinations are five heads of the tree: each got it from the schedd.
for n in $NODES; do
    peer=$(awk -F"$TAB" -v s="step=\"$FIVE\"" '$4 == "JobStartOrder" && index($6, s) == 1 {print $5}' \
        "$SB_ROOT/$n/startd.rec")
    [[ $peer == "$H" ]] || sb_fail "$n got the order of $FIVE from $peer"
done
echo "ok: five machines, one order each, straight from the schedd"

# -- an unknown step, a running step --------------------------------------------------
before=$(resets)
script $H refused "3 s:$H.99.0 m:s1 --answer" "3 s:$RUNNING m:s2 --answer" || sb_fail "refused starts: $OUT"
sb_expect_eq "JobStart of an unknown step" "3 JobStart int:-1" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "JobStart of a running step" "3 JobStart int:-1" "$(sed -n 2p <<<"$OUT")"
wait_for "$HR/neg.rec" "step=\"$H.99.0\",dispatch=0" 10 || sb_fail "no removed-step notice"
[[ $(awk -F"$TAB" -v s="step=\"$H.99.0\"" '$3 == 8 && index($6, s) == 1' "$HR/neg.rec" | wc -l) == 1 ]] ||
    sb_fail "removed-step notices: not exactly one"
for ((k = 0; k < 50 && $(resets) == before; k++)); do sleep 0.1; done
sleep 0.5
[[ $(resets) == $((before + 1)) ]] || sb_fail "ScheddResets after the running step's start: $(($(resets) - before))"
grep -qF "JOB_START:  CM sent start order for Step $RUNNING whose state is Running." "$SCHEDLOG" ||
    sb_fail "no line for the running step"
[[ $(starts s1 $H.99.0) == 0 && $(starts s2 $RUNNING) == 0 ]] || sb_fail "a refused step was started"
echo "ok: unknown step -1 with one removed notice, running step -1 with one ScheddReset"

# -- a host that is not the central manager --------------------------------------------
# The request after the refused one is read as the connection's next
# request: answered on a machine of the cluster, refused for the stranger.
script s3 notcm "3 s:$LATE m:s1 --no-answer" "30 --reply s,i" || sb_fail "s3's script failed: $OUT"
sb_expect_eq "JobStart from s3" "3 JobStart -" "$(sed -n 1p <<<"$OUT")"
[[ $(sed -n 2p <<<"$OUT") =~ ^30\ GetJobid ]] || sb_fail "the connection from s3 left step: $OUT"
# The stranger is closed at accept: nothing of its is read.
script stranger notcm "3 s:$LATE m:s1 --no-answer" "30 --no-answer"
wait_for "$SCHEDLOG" "which is not a machine of the cluster, are closed." 5 || sb_fail "the stranger was not closed at accept"
grep -qF "from stranger" "$SCHEDLOG" && sb_fail "a request of the stranger was read"
grep -qF "Transaction JobStart (3) from s3 refused" "$SCHEDLOG" || sb_fail "JobStart from s3 not refused"
grep -qF "JOB_START: Step id $LATE received" "$SCHEDLOG" && sb_fail "a refused JobStart was read"
[[ $(starts s1 $LATE) == 0 ]] || sb_fail "a refused JobStart started its step"
echo "ok: JobStart from hosts that are not the central manager neither read nor answered"

# -- 110 reads the cluster list; 3 never does --------------------------------------------
script $H lists "110 s:$SA v:far,near m:s2 --answer" "3 s:$LIST v:far m:s3 --answer" "30 --reply s,i" ||
    sb_fail "the cluster list script failed: $OUT"
sb_expect_eq "ScaleAcrossDispatch" "110 ScaleAcrossDispatch int:1" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "JobStart with a list where the step belongs" "3 JobStart int:-1" "$(sed -n 2p <<<"$OUT")"
wait_starts $SA 1 s2 || sb_fail "the 110 start did not reach s2"
grep -qF "JOB_START: Cannot receive step $LIST from CM." "$SCHEDLOG" || sb_fail "3 read a cluster list"
[[ $(starts s3 $LIST) == 0 ]] || sb_fail "the refused step was started"
echo "ok: 110 reads the cluster list, 3 never does"

# -- the started steps are Pending on their machines in the job queue -------------------
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not come back"
wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back line"
for s in $ONE $FIVE $SA; do
    grep -qF "doScanQueueJob: Step $s is marked Pending." "$SCHEDLOG" || sb_fail "$s not stored Pending"
done
for s in $LIST $LATE $DRAINED; do
    grep -qF "doScanQueueJob: Step $s is marked Idle." "$SCHEDLOG" || sb_fail "$s not stored Idle"
done
verifies() {
    awk -F"$TAB" -v s="step=\"$2\"" '$3 == 55 && $4 == "Verify" && index($6, s) == 1' \
        "$SB_ROOT/$1/startd.rec" | wc -l
}
for ((k = 0; k < 50; k++)); do [[ $(verifies s1 $ONE) -ge 1 && $(verifies s5 $FIVE) -ge 1 ]] && break; sleep 0.1; done
[[ $(verifies s1 $ONE) -ge 1 ]] || sb_fail "the read-back did not ask s1 about $ONE"
[[ $(verifies s5 $FIVE) -ge 1 ]] || sb_fail "the read-back did not ask s5 about $FIVE"
echo "ok: the job queue holds the started steps Pending with their machines"

# -- a drained schedd answers -1 ---------------------------------------------------------
sb_run $H "$MASTER" --send 45 -c "$HR/comm" >/dev/null 2>&1 || sb_fail "cannot drain the schedd"
wait_for "$SCHEDLOG" "DRAIN_COMMAND: Schedd is draining." 10 || sb_fail "the schedd did not drain"
script $H drained "3 s:$DRAINED m:s4 --answer" || sb_fail "JobStart to the drained schedd failed: $OUT"
sb_expect_eq "JobStart to a drained schedd" "3 JobStart int:-1" "$OUT"
grep -qF "JOB_START: Step $DRAINED rejected. Schedd flushed or drained." "$SCHEDLOG" || sb_fail "no drain line"
[[ $(starts s4 $DRAINED) == 0 ]] || sb_fail "the drained schedd started a step"
echo "ok: a drained schedd answers -1"

# -- a purge of a machine: one vacate request to each startd of its steps ---------------
vacates() {
    awk -F"$TAB" -v s="step=\"$2\"" '$2 == "in" && $3 == 56 && $4 == "StartdVacate" && index($6, s) == 1' \
        "$SB_ROOT/$1/startd.rec" 2>/dev/null | wc -l
}
if ((${#MUNGE_CONF[@]})); then
    out=$(sb_run s2 "$CLIENT" $H 9605 71 8 2 --answer sctl:71:0:root:s1 --munge-socket "$SB_ROOT/s2/munge/socket") ||
        sb_fail "the purge of s1 failed: $out"
    [[ $out == int:1 ]] || sb_fail "the purge of s1 answered $out"
    wait_for "$SCHEDLOG" "PURGE: All transactions to machine s1 are purged." 10 || sb_fail "the purge did not end"
    for ((k = 0; k < 50; k++)); do [[ $(vacates s1 $RUNNING) == 1 && $(vacates s5 $FIVE) == 1 ]] && break; sleep 0.1; done
    sleep 0.5
    for s in $RUNNING $ONE $FIVE; do
        [[ $(vacates s1 $s) == 1 ]] || sb_fail "s1 took $(vacates s1 $s) vacate requests of $s"
    done
    # A step on s1 is vacated on every machine it has, and only such steps.
    for n in s2 s3 s4 s5; do [[ $(vacates $n $FIVE) == 1 ]] || sb_fail "$n: $(vacates $n $FIVE) vacates of $FIVE"; done
    [[ $(vacates s2 $SA) == 0 && $(vacates s3 $LIST) == 0 ]] || sb_fail "a step not on s1 was vacated"
    grep -qF "VACATE_FRGN_JOB: Step $RUNNING enqueued to Startd on s1." "$SCHEDLOG" || sb_fail "no vacate line"
    echo "ok: a purge of s1 sends each of its steps' startds one vacate request"
else
    echo "skip: the purge needs munged and the peer client"
fi

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: the central manager's start orders"
