#!/usr/bin/env bash
# A scale-across step over two other clusters, beta and gamma, whose central
# managers report on alpha's SSL port (the central manager stand-in's
# multi-cluster mode) while alpha's own central manager (its scripted mode)
# sends the start order (110).  One job per row of a table of orders: the
# reports that come before the start order are stored, a start order that
# finds a cluster missing waits, the last of the three starts the step on
# b1's and g1's startds, and a report with another dispatch time vacates the
# step at the start.  Then ClusterFailure (187) marks gamma down and vacates
# its started step, and RefetchJobs (116) brings gamma back with one
# contact and the reset (180) at gamma's central manager.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
TAB=$'\t'
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
mc_cluster gamma g1 10.254.0.31 gcm 10.254.0.32
mc_configure_all SCHEDD_INTERVAL=60 "SCHEDD_DEBUG=0x800000000 0x100000"
mc_trust
mc_trust_cms alpha bcm gcm

ROWS=("110 B C" "B 110 C" "B C 110" "C B 110" "B C! 110")
mc_on a1
mapfile -t JOBS < <(sb_run a1 "$FILL" --spool "$HR/spool" --host a1 --jobs $((${#ROWS[@]} + 1)) \
    --log "$HR/log/fill.log" --scale-across beta=/jm-b --scale-across gamma=/jm-g) || sb_fail "cannot store the jobs"
[[ ${#JOBS[@]} == $((${#ROWS[@]} + 1)) ]] || sb_fail "fill stored ${#JOBS[@]} jobs"
mc_up alpha
# gamma's central manager listens too: it records what alpha's schedd sends it.
sb_run gcm mkdir -p "$SB_ROOT/gcm"
rm -f "$SB_ROOT/gcm/neg.ports"
sb_bg gcm gneg.out "$NEG" -f --record "$SB_ROOT/gcm/neg.rec" --port-file "$SB_ROOT/gcm/neg.ports" ||
    sb_fail "no central manager for gamma"
wait_for "$SB_ROOT/gcm/neg.ports" " " 10 || sb_fail "gamma's central manager did not come up"
for m in b1 g1; do
    mkdir -p "$SB_ROOT/$m/execute"
    sb_bg $m startd.out "$PEERS/Talvo_startd" -f -c "$SB_ROOT/$m/comm" --record "$SB_ROOT/$m/startd.rec" \
        --execute-dir "$SB_ROOT/$m/execute" --accept-starts
    sb_wait_port $m 9611 tcp 10 || sb_fail "no startd stand-in on $m"
done
LOG=$SB_ROOT/a1/log/SchedLog
mc_on a1

# starts MACHINE STEP: the start orders of STEP that MACHINE's startd took.
starts() {
    awk -F"$TAB" -v s="step=\"$2\"" '$2 == "in" && $3 == 103 && index($6, s) == 1' \
        "$SB_ROOT/$1/startd.rec" 2>/dev/null | wc -l
}
wait_starts() {
    for _ in $(seq 1 50); do
        [[ $(starts b1 "$1") -ge 1 && $(starts g1 "$1") -ge 1 ]] && return 0
        sleep 0.1
    done
    return 1
}
T=1700000000
# send WHAT STEP: one request of a row; ANS is its answer.
send() {
    local what=$1 step=$2 host cluster machine t=$T
    case $what in
        110)
            script acm order "110 s:$step v:beta,gamma m:a1,@$T --answer" || sb_fail "110 failed: $OUT"
            ANS=${OUT##* }
            return
            ;;
        B) host=bcm cluster=beta machine=b1 ;;
        C | C!) host=gcm cluster=gamma machine=g1 ;;
    esac
    [[ $what == C! ]] && t=$((T + 5))
    OUT=$(sb_run $host timeout 20 "$NEG" --multicluster --cluster $cluster --to a1:$MC_SSL_PORT --ssl-dir "$MC_SEC" \
        --record "$SB_ROOT/$host/mc.rec" 109:$step:$t:$machine 2>>"$SB_ROOT/$host/mc.err") ||
        sb_fail "109 from $host failed: $OUT"
    ANS=${OUT##* }
}

for r in "${!ROWS[@]}"; do
    row=${ROWS[$r]} step=${JOBS[$r]}.0
    read -ra order <<<"$row"
    last=$((${#order[@]} - 1))
    for k in "${!order[@]}"; do
        send "${order[$k]}" "$step"
        want=int:1
        [[ $k == "$last" && $row == *C!* ]] && want=int:-1
        sb_expect_eq "row '$row', ${order[$k]}" "$want" "$ANS"
        if [[ $k != "$last" ]]; then
            [[ $(starts b1 "$step") == 0 && $(starts g1 "$step") == 0 ]] ||
                sb_fail "row '$row': $step started before its last request"
        fi
    done
    if [[ $row == *C!* ]]; then
        grep -qF "sent by cluster gamma for step $step is inconsistent with the step dispatch time" "$LOG" ||
            sb_fail "row '$row': no mismatch line"
        sleep 0.5
        [[ $(starts b1 "$step") == 0 && $(starts g1 "$step") == 0 ]] || sb_fail "row '$row': started"
    else
        wait_starts "$step" || sb_fail "row '$row': b1 and g1 did not both take the start of $step"
        grep -qF "All clusters are ready to start step $step." "$LOG" || sb_fail "row '$row': no ready line"
    fi
    grep -qF "Dispatching step $step on cluster gamma." "$LOG" || sb_fail "row '$row': no dispatch line"
    echo "ok: row '$row'"
done

# -- 187: gamma fails; the step it shares is vacated --------------------------
S0=${JOBS[0]}.0
script acm failure "187 s:gamma v:$S0 --answer" || sb_fail "187 failed: $OUT"
sb_expect_eq "187 acknowledged" "187 ClusterFailure int:1" "$(sed -n 1p <<<"$OUT")"
wait_for "$LOG" "Found corresponding ScheddStep for $S0." 10 || sb_fail "$S0 not vacated"
grep -qF "Cluster gamma is marked down." "$LOG" || sb_fail "gamma not marked down"
echo "ok: 187 marks gamma down and vacates its step"

# -- 116: gamma is back: one contact, the reset at its central manager --------
contacts() { grep -cF "Contact with the central manager of cluster gamma requested." "$LOG"; }
before=$(contacts)
script acm refetch "116 i:1 v:gamma --answer" || sb_fail "116 failed: $OUT"
sb_expect_eq "116 acknowledged" "116 RefetchJobsTx int:1" "$(sed -n 1p <<<"$OUT")"
grep -qF "Cluster gamma is marked up." "$LOG" || sb_fail "gamma not marked up"
[[ $(contacts) == $((before + 1)) ]] || sb_fail "not one contact with gamma's central manager: $before, then $(contacts)"
inrec() { awk -F"$TAB" -v c="$2" '$2 == "in" && $3 == c' "$1" 2>/dev/null | wc -l; }
for _ in $(seq 1 50); do
    [[ $(inrec "$SB_ROOT/gcm/neg.rec" 180) -ge 1 ]] && break
    sleep 0.2
done
[[ $(inrec "$SB_ROOT/gcm/neg.rec" 180) == 1 ]] || sb_fail "gamma's central manager got no reset"
echo "ok: 116 brings gamma back with one contact and the reset 180"
echo "PASS: the orders of a scale-across step's start order and reports over two other clusters"
