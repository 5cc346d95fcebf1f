#!/usr/bin/env bash
# A job submitted at alpha with cluster_list = beta goes to beta: alpha's
# schedd takes it from tqsubmit, sends it to beta's inbound schedd over the
# SSL port as submitted in and sent from alpha, beta accepts it (first
# acknowledgement 1) and receives its executables and command file, and
# alpha's own central manager is never given it; beta maps the submitting
# user to its own user of that name, takes the job (second acknowledgement
# 1), its central manager places it on b1 and the job runs there to beta's
# history record, while alpha's copy goes.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_mc_ssl_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
mc_trust
mc_up alpha
# Beta: its central manager places jobs on b1, whose startd runs them.
mc_up_running beta
ALOG=$SB_ROOT/a1/log/SchedLog
BLOG=$SB_ROOT/b1/log/SchedLog
fail() {
    echo "--- alpha" >&2
    tail -25 "$ALOG" >&2
    echo "--- beta" >&2
    tail -25 "$BLOG" >&2
    sb_fail "$@"
}

mc_on a1
as_user() { mc_as_user a1 "$@"; }
mc_user_job a1 beta 'echo ran' || sb_fail "no user directory, script or job command file"
# tqsubmit prints the job id, then waits for the job's return data on a
# port of its own: alpha's assignments, then beta's answer, which beta's
# schedd sends back through alpha's (RemoteReturnCmd) to tqsubmit.
SOUT=$U/submit.out
as_user sh -c "cd '$U' && TQSUBMIT_RETURN_WAIT=60 '$SUBMIT' -c '$HR/comm' beta.jcf >'$SOUT' 2>&1; echo \$? >'$U/submit.rc'" &
SUBMITTER=$!
for _ in $(seq 100); do [[ -s $SOUT ]] && break; sleep 0.1; done
JOB=$(head -1 "$SOUT")
[[ $JOB =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$(cat "$SOUT")\""
wait_for "$ALOG" "Sending job $JOB to remote Schedd b1" 20 || fail "alpha did not send $JOB to b1"
wait_for "$BLOG" "Checking if this Schedd is an inbound Schedd for the sending cluster, alpha, of job $JOB." 20 ||
    fail "beta did not hear of $JOB as sent from alpha"
wait_for "$BLOG" "Receiving users JCF." 20 || fail "beta did not accept $JOB and receive its files"
echo "ok: $JOB submitted at alpha for beta is sent to beta's inbound schedd, which accepts it"
grep -qF "job=\"$JOB\"" "$SB_ROOT/acm/neg.rec" && fail "alpha's central manager was given $JOB"
echo "ok: alpha's own central manager is not given the job"
# Beta maps the submitting user (no mapper exit: the user of the same
# name) and keeps the job, submitted to beta by name.
wait_for "$BLOG" "Job $JOB has been submitted to cluster \"beta\"" 20 ||
    fail "beta did not take $JOB as submitted to cluster beta"
grep -qF "7288-829" "$BLOG" && fail "beta refused the mapped user of $JOB"
echo "ok: beta maps the submitting user and takes the job"
# Beta's answer reaches the waiting tqsubmit through alpha's schedd.
wait "$SUBMITTER"
[[ $(cat "$U/submit.rc" 2>/dev/null) == 0 ]] || fail "tqsubmit ended with $(cat "$U/submit.rc"): $(cat "$SOUT")"
for line in "Job $JOB assigned to local outbound Schedd a1." "Job $JOB assigned to remote inbound Schedd b1." \
    "Job $JOB has been submitted to cluster \"beta\""; do
    grep -qxF "$line" "$SOUT" ||
        fail "tqsubmit did not print \"$line\": [$(cat "$SOUT")] rc $(cat "$U/submit.rc") [$(grep -iE "return data|transaction 136" "$ALOG" | tail -8)]"
done
grep -qF "Passing return data for job $JOB from b1 on to a1" "$ALOG" || fail "alpha did not pass beta's data on"
# The user proxy's line on the stop asked of it is no news for the submitter.
grep -qF "Received SIGTERM" "$SOUT" && fail "tqsubmit was told of the user proxy's stop: $(cat "$SOUT")"
echo "ok: the return data reach tqsubmit, beta's answer through alpha's schedd (RemoteReturnCmd)"
# The job is beta's now: alpha's copy goes, with its spool files.
wait_for "$ALOG" "TERMINATE_JOB: Job $JOB is terminating." 20 || fail "alpha's copy of $JOB stayed"
sb_run a1 test -e "$SB_ROOT/a1/spool/job000001.jcf" && fail "the command file of $JOB stayed in alpha's spool"
echo "ok: the local copy at alpha goes once beta has the job"
mc_history beta "$JOB" 40 ||
    fail "no history record of $JOB on beta: $(grep -vP "\t19\t" "$SB_ROOT/bcm/neg.rec" | tail -8; tail -5 "$SB_ROOT/b1/startd.rec")"
grep -q "(Completed)" <<<"$H_REC" && grep -q "exited 0" <<<"$H_REC" ||
    fail "$JOB did not complete on beta: $H_REC"
echo "ok: $JOB runs on beta to beta's history record: $(tr '\n' ' ' <<<"$H_REC")"

mc_down beta
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
