#!/usr/bin/env bash
# The output files of a job that ran on another cluster go back to the
# cluster it was submitted on. A job submitted at alpha with cluster_list =
# beta and a cluster_output_file runs on beta; at its end beta's schedd sends
# the job and its output file to alpha's schedd (CopyOutputFilesCmd, 58),
# which writes it as the submitting user; beta tells the user (the success
# text, through alpha), writes the job's history record and ends the job.
# A second job ends while no schedd of alpha answers: beta's configuration
# names three schedds of alpha (a1, whose schedd is stopped, and a2 and a3,
# where none runs); each gets the first attempt and five retries, in order,
# then the user is told that the copy failed and the job ends on beta.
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
# Two more schedd hosts of alpha as beta knows it, where no schedd runs.
sb_host a2 10.254.0.13 || sb_fail "cannot add a2"
sb_host a3 10.254.0.14 || sb_fail "cannot add a3"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
for h in b1 bcm; do
    sb_run $h sed -i "s|^    schedd_list = a1\$|    schedd_list = a1 a2 a3|" /etc/talvoren/talvo.config ||
        sb_fail "cannot name alpha's three schedds to beta"
    sb_run $h grep -q "^    schedd_list = a1 a2 a3\$" /etc/talvoren/talvo.config || sb_fail "beta does not name a2 and a3"
    sb_run $h "$CFGR" >/dev/null 2>&1 || sb_fail "beta's configuration not loaded again"
done
mc_trust
mc_up alpha
mc_up_running beta
ALOG=$SB_ROOT/a1/log/SchedLog
BLOG=$SB_ROOT/b1/log/SchedLog
fail() {
    echo "--- alpha" >&2
    grep -vE "heckSpool" "$ALOG" | tail -30 >&2
    echo "--- beta" >&2
    grep -vE "heckSpool" "$BLOG" | tail -40 >&2
    sb_fail "$@"
}

# The user's directory at alpha, and where the job writes on beta.
U=$SB_ROOT/a1/user
OUT=$SB_ROOT/b1/out
mkdir -p "$U" "$OUT" && chown 65534:65534 "$U" "$OUT" || sb_fail "no user directories"
as_user() { sb_run a1 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
# submit NAME SECONDS: a job that writes $OUT/NAME.out after SECONDS and
# names it as its output file; prints the job id.
submit() {
    as_user sh -c "cd '$U' && printf '#!/bin/sh\nsleep $2\necho \"result of $1\" >$OUT/$1.out\n' >$1.sh && chmod 0755 $1.sh" ||
        sb_fail "no script"
    as_user sh -c "cd '$U' && cat >$1.jcf" <<EOF || sb_fail "no job command file"
job_name            = $1
executable          = ./$1.sh
cluster_list        = beta
cluster_output_file = $U/$1.result $OUT/$1.out
notification        = never
queue
EOF
    # tqsubmit prints the job id first, then the job's return data.
    local rc=0
    as_user sh -c "cd '$U' && '$SUBMIT' -c '$SB_ROOT/a1/comm' $1.jcf >$1.out 2>&1" || rc=$?
    head -1 "$U/$1.out"
    return $rc
}

mc_on a1
JOB=$(submit first 0) || fail "tqsubmit: $JOB"
[[ $JOB =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$JOB\""
wait_for "$BLOG" "Job $JOB has been submitted to cluster \"beta\"" 20 || fail "beta did not take $JOB"
wait_for "$BLOG" "Sending job $JOB to remote Schedd a1." 40 || fail "beta did not send the output of $JOB back to a1"
wait_for "$ALOG" "CopyOutputFilesInboundTx::do_command: Receiving remote job from b1." 20 ||
    fail "alpha did not receive the output of $JOB"
wait_for "$BLOG" "The output files for job $JOB have been successfully copied from cluster beta to cluster alpha Schedd a1." 20 ||
    fail "beta did not hear that the output files of $JOB were stored"
[[ $(cat "$U/first.result" 2>/dev/null) == "result of first" ]] || fail "the output file of $JOB is not at alpha"
sb_expect_eq "owner of the output file at alpha" "65534:65534" "$(stat -c %u:%g "$U/first.result")"
echo "ok: $JOB ran on beta, its output file went back to alpha, written there as the submitting user"
# The user is told through the submitting cluster: the mail goes to alpha
# as RemoteMailCmd.
wait_for "$ALOG" "Receiving RemoteMailCmd." 20 || fail "beta did not mail the user of $JOB through alpha"
# The job ends on beta once the copy is done: its history record, its spool.
wait_for "$BLOG" "TERMINATE_JOB: Job $JOB is terminating." 20 || fail "beta kept $JOB after the copy"
mc_on b1
HIST=$HR/spool/history
wait_history --job "$JOB" 1 20 || fail "no history record of $JOB on beta"
ls "$SB_ROOT/b1/spool" | grep -q '\.jcf$' && fail "the command file of $JOB stayed in beta's spool"
echo "ok: beta tells the user, writes the history record of $JOB and ends it"

# The second job ends when no schedd of alpha answers.
mc_on a1
JOB2=$(submit second 15) || fail "tqsubmit: $JOB2"
[[ $JOB2 =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$JOB2\""
wait_for "$BLOG" "Job $JOB2 has been submitted to cluster \"beta\"" 20 || fail "beta did not take $JOB2"
wait_for "$ALOG" "TERMINATE_JOB: Job $JOB2 is terminating." 20 || fail "alpha kept its copy of $JOB2"
mc_down alpha
echo "ok: $JOB2 runs on beta while alpha's schedd is stopped"
for t in a1 a2 a3; do
    wait_for "$BLOG" "Failed to send transction for job $JOB2 to Schedd on $t, 6 times." 90 ||
        fail "beta did not try $t six times for $JOB2"
done
wait_for "$BLOG" "The transaction to copy output files for job $JOB2 failed to connect to a remote Schedd for cluster alpha." 20 ||
    fail "beta did not tell the user that the copy of $JOB2 failed"
# The three targets in order, each tried six times.
order=$(grep -oE "Failed to send transction for job $JOB2 to Schedd on a[123], [0-9]+ times" "$BLOG" | grep -oE "on a[123]" | tr '\n' ' ')
sb_expect_eq "targets in order" "on a1 on a2 on a3 " "$order"
wait_for "$BLOG" "TERMINATE_JOB: Job $JOB2 is terminating." 20 || fail "beta kept $JOB2 after the last target"
[[ -e $U/second.result ]] && fail "an output file of $JOB2 reached alpha"
echo "ok: six attempts on each of alpha's three schedds, in order, then the user is told and $JOB2 ends on beta"

mc_down beta
[[ $SSTATUS == 0 ]] || fail "beta's schedd: exit status $SSTATUS after SIGTERM"
echo "PASS: output files go back to the submitting cluster; a copy that reaches no schedd is told and ends"
