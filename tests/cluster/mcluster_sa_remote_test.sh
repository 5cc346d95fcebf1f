#!/usr/bin/env bash
# A scale-across step's reports from another cluster's central manager, on
# alpha's SSL port (the central manager stand-in in its multi-cluster mode):
# beta's central manager hands alpha's schedd the step's job map in beta
# (SendJobMapCmd 108), which RemoteSendAllJobs (181) then carries, and the
# machines beta gives the step (LocalResourcesTx 109); a second report is
# refused, and so is every report of gamma's central manager for beta (a
# central manager speaks for its own cluster only).  Then alpha's own
# central manager's start order (110) finds beta ready and starts the step.
# Last, alpha's central manager distributes another job (DistributeJob 173)
# to beta, gamma and a cluster that is not configured: the copies reach
# beta's and gamma's inbound schedds, and every cluster that cannot take
# the job comes back to the central manager as DistributeFail (183).
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
mc_cluster gamma g1 10.254.0.31 gcm 10.254.0.32
mc_configure_all SCHEDD_INTERVAL=60 "SCHEDD_DEBUG=0x800000000 0x100000"
mc_trust
mc_trust_cms alpha bcm gcm

mc_on a1
JOB=$(sb_run a1 "$FILL" --spool "$HR/spool" --host a1 --log "$HR/log/fill.log" --scale-across beta=/jm-old) ||
    sb_fail "cannot store the scale-across job"
STEP=$JOB.0
# A job of alpha's whose cluster record the central manager may distribute.
DJOB=$(sb_run a1 "$FILL" --spool "$HR/spool" --host a1 --log "$HR/log/fill.log" --scale-across alpha=/jm-a \
    --cluster-info alpha) || sb_fail "cannot store the job to distribute"
mc_up alpha
# A startd stand-in on beta's machine b1 that takes alpha's start orders.
mkdir -p "$SB_ROOT/b1/execute"
sb_bg b1 startd.out "$PEERS/Talvo_startd" -f -c "$SB_ROOT/b1/comm" --record "$SB_ROOT/b1/startd.rec" \
    --execute-dir "$SB_ROOT/b1/execute" --accept-starts
sb_wait_port b1 9611 tcp 10 || sb_fail "no startd stand-in on b1"
LOG=$SB_ROOT/a1/log/SchedLog

# remote HOST CLUSTER REQUEST...: the multi-cluster central manager on HOST,
# for CLUSTER, sends the requests to alpha's SSL port.
remote() {
    local host=$1 cluster=$2
    shift 2
    OUT=$(sb_run $host timeout 20 "$NEG" --multicluster --cluster $cluster --to a1:$MC_SSL_PORT --ssl-dir "$MC_SEC" \
        --record "$SB_ROOT/$host/mc.rec" "$@" 2>>"$SB_ROOT/$host/mc.err")
}
T=1700000000

# -- gamma's central manager speaks for gamma, not for beta --------------------
remote gcm beta 108:$JOB:jm-forged:- 109:$STEP:$T:g1 || sb_fail "gamma's requests failed: $OUT"
sb_expect_eq "108 from gamma's CM for beta" "108 SendJobMapCmd int:0" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "109 from gamma's CM for beta" "109 LocalResourcesTx int:-1" "$(sed -n 2p <<<"$OUT")"
grep -qF "speaks for cluster gamma but sent resources for cluster beta" "$LOG" || sb_fail "no refusal line for 109"
echo "ok: gamma's central manager cannot report for beta"

# -- beta's central manager: the job map, then the machines ------------------
remote bcm beta 108:$JOB:jm-new:- 181 109:$STEP:$T:b1,b1 109:$STEP:$T:b3 || sb_fail "beta's requests failed: $OUT"
sb_expect_eq "108 stores the map" "108 SendJobMapCmd int:1" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "181 carries the new map" \
    "181 RemoteSendAllJobs jobs:[\"$JOB\"] maps:[\"jm-new/-\"] count:1" "$(sed -n 2p <<<"$OUT")"
sb_expect_eq "109 is stored" "109 LocalResourcesTx int:1" "$(sed -n 3p <<<"$OUT")"
sb_expect_eq "a second 109 is refused" "109 LocalResourcesTx int:-1" "$(sed -n 4p <<<"$OUT")"
grep -qF "Received local resources from CM at bcm on cluster beta for step $STEP" "$LOG" ||
    sb_fail "no reception line"
grep -qF "1 machines have already been received from cluster beta." "$LOG" || sb_fail "no second-report line"
echo "ok: beta's central manager stores the job map and its machine (named twice, kept once); a second report is refused"

# -- alpha's start order finds beta ready ------------------------------------
script acm start "110 s:$STEP v:beta m:a1,@$T --answer" || sb_fail "110 failed: $OUT"
sb_expect_eq "110 starts the step" "110 ScaleAcrossDispatch int:1" "$(sed -n 1p <<<"$OUT")"
wait_for "$LOG" "All clusters are ready to start step $STEP." 10 || sb_fail "the step did not start"
# beta's machine b1 took the start order.
for _ in $(seq 1 50); do
    [[ $(awk -F'\t' -v s="step=\"$STEP\"" '$2 == "in" && $3 == 103 && index($6, s) == 1' \
        "$SB_ROOT/b1/startd.rec" 2>/dev/null | wc -l) -ge 1 ]] && break
    sleep 0.1
done
[[ $(awk -F'\t' -v s="step=\"$STEP\"" '$2 == "in" && $3 == 103 && index($6, s) == 1' \
    "$SB_ROOT/b1/startd.rec" 2>/dev/null | wc -l) -ge 1 ]] || sb_fail "b1 took no start order of $STEP"
echo "ok: the start order starts the step on beta's machines"

# -- 173: the job goes to beta's and gamma's inbound schedds ------------------
# delta is no configured cluster: one DistributeFail (183) for it at once.
# beta and gamma do not take scale-across jobs: each inbound schedd refuses
# the distributed copy, and each refusal is one more DistributeFail.
for c in b1 g1; do
    mc_on $c
    resmgr_start $c || sb_fail "the resource manager of $c did not come up"
    schedd_up
    sb_wait_port $c "$MC_SSL_PORT" tcp 10 || sb_fail "the schedd of $c does not listen on its SSL port"
done
mc_on a1
script acm distribute "173 s:$DJOB v:beta,gamma,delta --answer" || sb_fail "173 failed: $OUT"
sb_expect_eq "173 distributes" "173 DistributeJobCmd int:0" "$(sed -n 1p <<<"$OUT")"
grep -qF 'DistributeJob: The remote cluster "delta" is not configured.' "$LOG" || sb_fail "delta not reported"
for c in b1 g1; do
    wait_for "$SB_ROOT/$c/log/SchedLog" "is not configured to allow scale-across jobs." 20 ||
        sb_fail "$c got no distributed copy of $DJOB"
done
dfails() { awk -F'\t' '$2 == "in" && $3 == 183' "$SB_ROOT/acm/neg.rec" 2>/dev/null | wc -l; }
for _ in $(seq 1 100); do
    [[ $(dfails) -ge 3 ]] && break
    sleep 0.2
done
[[ $(dfails) == 3 ]] || sb_fail "alpha's central manager got $(dfails) DistributeFail reports, not 3"
echo "ok: 173 sends the job to beta's and gamma's inbound schedds; delta and both refusals come back as DistributeFail"
echo "PASS: a scale-across step's reports from another cluster"
