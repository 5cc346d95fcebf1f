#!/usr/bin/env bash
# RemoteSendAllJobs (181) between clusters, as beta's central manager asks
# it of alpha's schedd (the central manager stand-in in its multi-cluster
# mode, on alpha's SSL port): alpha answers the jobs whose first step runs
# across clusters and holds beta, each with its job map and credential map
# in beta, and no other job; RemoteEnableNegotiatorQueue (182) on the same
# connection is acknowledged. The same requests are refused from alpha's
# own central manager and from beta's schedd (each with a certificate alpha
# accepts: the right cluster in the wrong role, or the wrong cluster), and
# from beta's central manager on the plain port, sealed with the key that
# every host of this world shares.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_mc_ssl_client.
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
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=60 || sb_fail "beta's configuration not loaded"
mc_trust
# The central managers' certificates, accepted by alpha's schedd; each
# accepts alpha's schedd in turn.
mc_trust_cms alpha bcm acm

# alpha's jobs: one runs across beta (and gamma), one across gamma only, one
# is an ordinary job.
mc_on a1
fill() { sb_run a1 "$FILL" --spool "$HR/spool" --host a1 --log "$HR/log/fill.log" "$@"; }
BETA_JOB=$(fill --scale-across beta=b1/jobmap-of-beta/credmap-of-beta --scale-across gamma=g1) ||
    sb_fail "cannot store the job for beta"
fill --scale-across gamma=g1 >/dev/null || sb_fail "cannot store the job for gamma"
fill >/dev/null || sb_fail "cannot store the ordinary job"
mc_up alpha
LOG=$SB_ROOT/a1/log/SchedLog

# remote HOST CODE...: the multi-cluster central manager on HOST sends the
# requests to alpha's SSL port (bounded: a refused request is not answered).
remote() {
    local host=$1
    shift
    OUT=$(sb_run $host timeout 20 "$NEG" --multicluster --cluster beta --to a1:$MC_SSL_PORT --ssl-dir "$MC_SEC" \
        --record "$SB_ROOT/$host/mc.rec" "$@" 2>>"$SB_ROOT/$host/mc.err")
}

# -- beta's central manager on the SSL port: the jobs that concern beta ------
remote bcm 181 182 || sb_fail "the remote job list from alpha failed: $OUT"
sb_expect_eq "181 from beta's central manager" \
    "181 RemoteSendAllJobs jobs:[\"$BETA_JOB\"] maps:[\"jobmap-of-beta/credmap-of-beta\"] count:1" \
    "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "182 from beta's central manager" "182 RemoteEnableNegotiatorQueue int:1" "$(sed -n 2p <<<"$OUT")"
wait_for "$LOG" "RemoteSendAllJobs completed, sent 1 jobs." 5 || sb_fail "no completion line for 181"
grep -qF $'\tout\t181\tRemoteSendAllJobs\ta1\tstring="beta"\t' "$SB_ROOT/bcm/mc.rec" || sb_fail "181 not recorded"
echo "ok: beta's central manager gets alpha's job that runs across beta, with its maps"

# -- the right cluster in the wrong role, the wrong cluster ---------------------
ONLY="refused: only the central manager of a remote cluster may send it."
for host in b1 acm; do
    remote $host --no-answer 181 || sb_fail "181 from $host not sent: $OUT"
    wait_for "$LOG" "Transaction RemoteSendAllJobs (181) from $host $ONLY" 10 || sb_fail "181 from $host not refused"
done
echo "ok: 181 from beta's schedd and from alpha's own central manager refused on the SSL port"

# -- the plain port: the shared cluster key proves no other cluster ----------
script bcm plain "181 s:beta --no-answer" "182 --no-answer"
for name in "RemoteSendAllJobs (181)" "RemoteEnableNegotiatorQueue (182)"; do
    wait_for "$LOG" "Transaction $name from bcm $ONLY" 10 || sb_fail "$name from bcm on the plain port not refused"
done
grep -qF "The request came on no SSL connection." "$LOG" || sb_fail "no proof line for the plain port"
[[ $(count_of "$LOG" "RemoteSendAllJobs completed") == 1 ]] || sb_fail "a refused 181 was answered"
echo "ok: 181 and 182 from beta's central manager on the plain port refused"

kill -0 "${MC_SPID[alpha]}" 2>/dev/null || sb_fail "alpha's schedd ended"
mc_down alpha
[[ $SSTATUS == 0 ]] || sb_fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
