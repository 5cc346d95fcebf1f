#!/usr/bin/env bash
# A job submitted at alpha with cluster_list = beta goes to beta: alpha's
# schedd takes it from tqsubmit, sends it to beta's inbound schedd over the
# SSL port as submitted in and sent from alpha, beta accepts it (first
# acknowledgement 1) and receives its executables and command file, and
# alpha's own central manager is never given it. (beta's mapping of the
# submitting user does not take the job yet, so the job does not reach
# beta's central manager: not checked here.)
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_mc_ssl_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=60 || sb_fail "beta's configuration not loaded"
mc_trust
mc_up alpha
mc_up beta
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
U=$HR/user
sb_run a1 mkdir -p "$U" && sb_run a1 chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run a1 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho ran\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script"
as_user sh -c "cd '$U' && cat >beta.jcf" <<EOF || sb_fail "no job command file"
job_name     = beta
executable   = ./work.sh
cluster_list = beta
notification = never
queue
EOF
JOB=$(as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' beta.jcf" 2>&1) || fail "tqsubmit: $JOB"
[[ $JOB =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$JOB\""
wait_for "$ALOG" "Sending job $JOB to remote Schedd b1" 20 || fail "alpha did not send $JOB to b1"
wait_for "$BLOG" "Checking if this Schedd is an inbound Schedd for the sending cluster, alpha, of job $JOB." 20 ||
    fail "beta did not hear of $JOB as sent from alpha"
wait_for "$BLOG" "Receiving users JCF." 20 || fail "beta did not accept $JOB and receive its files"
echo "ok: $JOB submitted at alpha for beta is sent to beta's inbound schedd, which accepts it"
grep -qF "job=\"$JOB\"" "$SB_ROOT/acm/neg.rec" && fail "alpha's central manager was given $JOB"
echo "ok: alpha's own central manager is not given the job"
# beta gave the job up after its files (second acknowledgement 0): alpha's
# copy goes, with its spool files.
wait_for "$ALOG" "TERMINATE_JOB: Job $JOB is terminating." 20 || fail "alpha's copy of $JOB stayed"
sb_run a1 test -e "$HR/spool/job000001.jcf" && fail "the command file of $JOB stayed in alpha's spool"
echo "ok: the local copy at alpha goes once beta gave the job up"

mc_down beta
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
