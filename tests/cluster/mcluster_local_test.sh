#!/usr/bin/env bash
# A job for its own schedd's cluster, and a job whose cluster the cluster
# metric exit chooses, at beta's schedd b1, which is beta's inbound schedd:
# b1 takes each job over itself, without a connection (no RemoteJobCmd is
# sent or received), maps the user, re-parses its command file and runs it
# on b1's startd to beta's history record.  The metric exit (the test exit,
# as beta's administrative user) gets the job id, the count and the
# clusters; an exit killed by a signal ends its job with 7288-827.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_mc_ssl_client (unused).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
METRIC=$(dirname "$0")/exits/cluster_metric
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
B=$SB_ROOT/b1
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
mkdir -p "$B/exits" && cp "$METRIC" "$B/exits/cluster_metric" && chmod 0755 "$B" "$B/exits" "$B/exits/cluster_metric" ||
    sb_fail "cannot install the metric exit"
: >"$B/exits/metric_calls" && chmod 0666 "$B/exits/metric_calls"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 "CLUSTER_METRIC=$B/exits/cluster_metric" || sb_fail "beta's configuration not loaded"
mc_trust
# Beta's installation exits run as its administrative user, who is not root.
sb_run b1 useradd --no-create-home --shell /usr/sbin/nologin --uid 2090 --user-group tqadmin ||
    sb_fail "cannot add the administrative user on beta"
sb_run b1 sed -i 's/^TalvoUserid.*/TalvoUserid = tqadmin/' /etc/Talvo.cfg || sb_fail "cannot name the administrative user"
mc_up alpha
mc_up_running beta
BLOG=$B/log/SchedLog
HIST=$B/spool/history
fail() {
    tail -30 "$BLOG" >&2
    cp "$BLOG" /tmp/f66_blog.txt 2>/dev/null
    sb_fail "$@"
}

U=$B/user
sb_run b1 mkdir -p "$U" && sb_run b1 chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run b1 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho ran\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script"
jcf() {
    as_user sh -c "cd '$U' && cat >$1.jcf" <<EOT || sb_fail "no job command file $1"
job_name     = $1
executable   = ./work.sh
cluster_list = $2
notification = never
queue
EOT
}
# tqsubmit prints the job id first, then the return data of a job for
# another cluster as they come; the id is the first line.
submit() {
    local rc=0
    as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf >$1.out 2>&1" || rc=$?
    head -1 "$U/$1.out"
    return $rc
}

# 1. cluster_list = beta at beta's inbound schedd: taken over here.
jcf own beta
JOB=$(submit own) || fail "tqsubmit: $JOB"
[[ $JOB =~ ^b1\.[0-9]+$ ]] || fail "tqsubmit printed \"$JOB\""
wait_for "$BLOG" "Job $JOB has been submitted to cluster \"beta\"" 20 || fail "b1 did not take $JOB over"
wait_history --job "$JOB" 1 40 || fail "no history record of $JOB on beta"
H_REC=$(history_of --job "$JOB")
grep -q "(Completed)" <<<"$H_REC" && grep -q "exited 0" <<<"$H_REC" || fail "$JOB did not complete: $H_REC"
echo "ok: $JOB for beta, submitted at beta's inbound schedd, is taken over there and runs on b1"
grep -qF "Sending job $JOB to remote Schedd" "$BLOG" && fail "b1 sent $JOB over a connection"
grep -qF "Receiving remote job from" "$BLOG" && fail "b1 received a job over a connection"
echo "ok: no RemoteJobCmd was sent or received for the take-over"

# 2. cluster_list = any: the metric exit names beta; taken over the same way.
printf 'name beta\n' >"$B/exits/metric_mode"
jcf anyone "any beta"
JOB=$(submit anyone) || fail "tqsubmit: $JOB"
wait_for "$BLOG" "Job $JOB has been submitted to cluster \"beta\"" 20 || fail "the metric's choice of $JOB was not taken"
grep -qF "argc=4 [$JOB] [2] [any] [beta]" "$B/exits/metric_calls" ||
    fail "the metric exit was called as: $(cat "$B/exits/metric_calls")"
wait_history --job "$JOB" 1 40 || fail "no history record of $JOB on beta"
echo "ok: the metric exit chooses beta for $JOB, which runs on b1"

# 3. An exit killed by a signal: the job ends with 7288-827, nothing runs.
printf 'signal beta\n' >"$B/exits/metric_mode"
JOB=$(submit anyone) && fail "tqsubmit ended well for a job whose metric exit was killed: $(cat "$U/anyone.out")"
[[ $JOB =~ ^b1\.[0-9]+$ ]] || fail "tqsubmit printed \"$(cat "$U/anyone.out")\""
grep -qF "7288-827" "$U/anyone.out" || fail "tqsubmit did not tell the user: $(cat "$U/anyone.out")"
wait_for "$BLOG" "7288-827 The job $JOB requested cluster_metric decision" 20 || fail "no 7288-827 for $JOB"
wait_for "$BLOG" "TERMINATE_JOB: Job $JOB is terminating." 20 || fail "$JOB stayed after its metric failed"
grep -qF "Job $JOB has been submitted to cluster" "$BLOG" && fail "$JOB was sent on after its exit was killed"
echo "ok: an exit killed by a signal ends $JOB with 7288-827"

mc_down beta
[[ $SSTATUS == 0 ]] || fail "beta's schedd: exit status $SSTATUS after SIGTERM"
mc_down alpha
