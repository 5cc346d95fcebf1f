#!/usr/bin/env bash
# Alpha's real schedd sends jobs (RemoteJobCmd, 137) to clusters whose
# inbound schedds are down or scripted (tq_remote_job_receiver on their SSL
# port), and its queues follow their retry rules:
#   - beta (inbound schedds b1, down, and b2, scripted): six attempts on b1
#     (each failure retried on the same queue), then the request moves to
#     b2's queue, which takes it on (it is let go, not deleted); b2 closes
#     the first connection before answering (retried again), then takes the
#     job and hangs up before the third acknowledgement: the request is
#     then run-once and is not retried, and alpha's copy goes once;
#   - gamma (g1 and g2, both down): six attempts on each, then 7288-837 to
#     the waiting tqsubmit (which exits 1), the request deleted and the job
#     cleaned up at alpha;
#   - beta again, b1 now a scripted peer that announced version 179: no
#     distributing integer in record 1, no third acknowledgement read.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_remote_job_receiver.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
RECEIVER=${4:?tq_remote_job_receiver}
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
mc_cluster gamma g1 10.254.0.31 gcm 10.254.0.32
sb_host b2 10.254.0.23 || sb_fail "cannot add b2"
sb_host g2 10.254.0.33 || sb_fail "cannot add g2"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mc_configure_all SCHEDD_INTERVAL=60
mc_on b2
schedd_config multicluster=true multicluster_security=SSL "ssl_directory=$MC_SEC" "SCHEDD_SSL_PORT=$MC_SSL_PORT" ||
    sb_fail "b2's configuration not loaded"
# Alpha knows two inbound schedds of beta and two of gamma.
sb_run a1 sed -i -e 's/^\( *schedd_list *= *b1\)$/\1 b2/' -e 's/^\( *schedd_list *= *g1\)$/\1 g2/' \
    /etc/talvoren/talvo.config || sb_fail "cannot name the second inbound schedds"
sb_run a1 "$CFGR" >/dev/null 2>&1 || sb_fail "alpha's configuration not loaded again"
mc_trust
mc_security b2 || sb_fail "no security material on b2"
mc_authorize a1 b2 beta2 || sb_fail "alpha cannot authorize b2"
mc_authorize b2 a1 alpha || sb_fail "b2 cannot authorize alpha"
mc_up alpha
ALOG=$SB_ROOT/a1/log/SchedLog
fail() {
    echo "--- alpha" >&2
    grep -E "137|RemoteJob|QELMOR|TERMINATE" "$ALOG" | tail -30 >&2
    sb_fail "$@"
}

mc_on a1
U=$HR/user
sb_run a1 mkdir -p "$U" && sb_run a1 chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run a1 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho ran\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script"
for c in beta gamma; do
    printf 'executable   = ./work.sh\ncluster_list = %s\nnotification = never\nqueue\n' "$c" |
        as_user sh -c "cat >'$U/$c.jcf'" || sb_fail "no job command file for $c"
done
# submit NAME CLUSTER WAIT: tqsubmit in the background, its output in
# $U/NAME.out and its exit status in $U/NAME.rc; JOB is the job id.
submit() {
    as_user sh -c "cd '$U' && TQSUBMIT_RETURN_WAIT=$3 '$SUBMIT' -c '$HR/comm' $2.jcf >'$U/$1.out' 2>&1; echo \$? >'$U/$1.rc'" &
    local i
    for ((i = 0; i < 100; i++)); do [[ -s $U/$1.out ]] && break; sleep 0.1; done
    JOB=$(head -1 "$U/$1.out")
    [[ $JOB =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$(cat "$U/$1.out")\""
}
ended() { # NAME SECONDS: tqsubmit NAME has ended
    local i
    for ((i = 0; i < $2 * 10; i++)); do [[ -s $U/$1.rc ]] && return 0; sleep 0.1; done
    return 1
}

# The scripted b2: closes the first connection, takes the job on the second
# and hangs up before the third acknowledgement.
sb_bg b2 recv_b2.out "$RECEIVER" "$MC_SEC" "$MC_SSL_PORT" --ready "$SB_ROOT/b2/ready" close take-nothird ||
    sb_fail "no receiver on b2"
wait_for "$SB_ROOT/b2/ready" "$MC_SSL_PORT" 10 || sb_fail "the receiver on b2 does not listen"

echo "== beta: b1 down, b2 scripted; gamma: both down"
submit beta beta 90
JB=$JOB
submit gamma gamma 150
JG=$JOB
wait_for "$ALOG" "Failed to send remote job $JB to Schedd on b1, 6 times." 60 || fail "$JB did not leave b1"
[[ $(count_of "$ALOG" "Cannot connect to b1 port $MC_SSL_PORT for transaction 137") == 6 ]] ||
    fail "not six attempts on b1: $(count_of "$ALOG" "Cannot connect to b1")"
wait_for "$SB_ROOT/b2/log/recv_b2.out" "conn=2 " 30 || fail "b2 did not see two connections: $(cat "$SB_ROOT/b2/log/recv_b2.out")"
R=$(grep "^conn=" "$SB_ROOT/b2/log/recv_b2.out")
[[ $(sed -n 1p <<<"$R") == "conn=1 mode=close job=- flag=- files=- after=-" &&
    $(sed -n 2p <<<"$R") == "conn=2 mode=take-nothird job=$JB flag=0 files=ok after=-" ]] ||
    fail "b2 did not get $JB on its queue's retry: $R"
echo "ok: six attempts on b1 (retried on its queue), then b2's queue takes the request on (let go, not deleted)"
wait_for "$ALOG" "SA: SubmitRemoteJobOutboundTransaction::do_command: Cannot receive acknowledgement for job $JB" 20 ||
    fail "alpha did not miss the third acknowledgement of $JB"
wait_for "$ALOG" "MachineQueue: Giving up transaction 137 to b2" 20 || fail "alpha did not give up the run-once request"
wait_for "$ALOG" "TERMINATE_JOB: Job $JB is terminating." 20 || fail "alpha's copy of $JB stayed"
# The receiver has gone: a retry would show as a connection refused.
sleep 3
[[ $(count_of "$ALOG" "Cannot connect to b2 port $MC_SSL_PORT for transaction 137") == 0 ]] ||
    fail "the run-once request was retried after its exchange failed"
[[ $(count_of "$ALOG" "TERMINATE_JOB: Job $JB is terminating.") == 1 ]] || fail "$JB was cleaned up twice"
# One request carried the job from b1's queue to b2's: it was deleted once,
# at its end, not when b1's queue let it go.
[[ $(count_of "$ALOG" "~RemoteJobOutboundTransaction(): Job $JB, jobRef count decremented") == 1 ]] ||
    fail "the request of $JB was not deleted exactly once: $(grep -F "Job $JB, jobRef" "$ALOG")"
grep -qxF "Job $JB assigned to remote inbound Schedd b2." "$U/beta.out" || fail "tqsubmit was not told: $(cat "$U/beta.out")"
echo "ok: a connection closed before the first answer is retried on b2; after the job was handed over the failed exchange is final (run-once): no retry, one clean-up"

wait_for "$ALOG" "Failed to send remote job $JG to Schedd on g2, 6 times." 120 || fail "$JG was not given up on g2"
for g in g1 g2; do
    [[ $(count_of "$ALOG" "Cannot connect to $g port $MC_SSL_PORT for transaction 137") == 6 ]] ||
        fail "not six attempts on $g: $(count_of "$ALOG" "Cannot connect to $g")"
done
wait_for "$ALOG" "tqsubmit: 7288-837 The job $JG failed to connect to the remote Schedd." 10 || fail "no 7288-837 for $JG"
wait_for "$ALOG" "MachineQueue: Giving up transaction 137 to g2" 10 || fail "the request of $JG was not given up"
wait_for "$ALOG" "TERMINATE_JOB: Job $JG is terminating." 10 || fail "alpha's copy of $JG stayed"
wait_for "$ALOG" "~RemoteJobOutboundTransaction(): Job $JG, jobRef count decremented" 10 ||
    fail "the given-up request of $JG was not deleted"
n=${JG#a1.}
sb_run a1 test -e "$HR/spool/$(printf 'job%06d.jcf' "$n")" && fail "the command file of $JG stayed in alpha's spool"
ended gamma 20 || fail "tqsubmit of $JG did not end"
[[ $(cat "$U/gamma.rc") == 1 ]] || fail "tqsubmit of $JG ended with $(cat "$U/gamma.rc"): $(cat "$U/gamma.out")"
grep -qxF "tqsubmit: 7288-837 The job $JG failed to connect to the remote Schedd." "$U/gamma.out" ||
    fail "tqsubmit did not print 7288-837: $(cat "$U/gamma.out")"
echo "ok: both of gamma's inbound schedds down: six attempts on each, 7288-837 to tqsubmit (exit 1), the request deleted, the job cleaned up"

echo "== beta again: b1 is a peer at version 179"
third=$(count_of "$ALOG" "Receiving third ack.")
sb_bg b1 recv_b1.out "$RECEIVER" "$MC_SEC" "$MC_SSL_PORT" --version 179 --hello a1 --ready "$SB_ROOT/b1/ready" take ||
    sb_fail "no receiver on b1"
wait_for "$SB_ROOT/b1/ready" "$MC_SSL_PORT" 10 || fail "the receiver on b1 did not come up: $(cat "$SB_ROOT/b1/log/recv_b1.out")"
submit old beta 10
JO=$JOB
wait_for "$SB_ROOT/b1/log/recv_b1.out" "conn=1 " 30 || fail "b1 did not see the job: $(cat "$SB_ROOT/b1/log/recv_b1.out")"
R=$(grep "^conn=" "$SB_ROOT/b1/log/recv_b1.out")
[[ $R =~ ^"conn=1 mode=take job=$JO flag=none files=ok after="(eot|closed)$ ]] ||
    fail "the peer at 179 did not read $JO without a distributing integer: $R"
wait_for "$ALOG" "TERMINATE_JOB: Job $JO is terminating." 20 || fail "alpha's copy of $JO stayed"
[[ $(count_of "$ALOG" "Receiving third ack.") == "$third" ]] || fail "alpha waited for a third acknowledgement from 179"
grep -qF "Cannot receive acknowledgement for job $JO" "$ALOG" && fail "alpha missed an acknowledgement of $JO"
echo "ok: a peer at 179 gets no distributing integer and is asked for no third acknowledgement"

ended beta 60 || fail "tqsubmit of $JB did not end"
ended old 30 || fail "tqsubmit of $JO did not end"
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
echo "PASS: the retry rules, both inbound schedds down and a peer at 179, on alpha's real schedd"
