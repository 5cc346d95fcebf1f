#!/usr/bin/env bash
# A user of alpha holds, releases, re-prioritises, modifies and cancels their
# job that runs on beta: the command (tq_remote_cmd) gives RemoteCmd (135) to
# alpha's schedd on its Unix socket, alpha passes it to beta's inbound schedd
# as ScheddRemoteCmd (142) over the SSL port, beta maps the user, sends 40,
# 38, 35 or 39 to its central manager, and the answer comes back as
# RemoteReturnCmd (136) through alpha to the command's own port.  Then what
# goes wrong: a command for a cluster whose three inbound schedds are all
# down (four attempts on each, three give-ups, one 7288-852), a command
# that claims another user and another host (the proven user and the
# command's own machine count), a command for a job of another user
# (refused by beta's central manager, told as an error), and answers that
# name a host outside alpha (not passed on).  Checkpoints: a host missing
# or unknown (7288-846), a waiting checkpoint whose job's schedd is beta's
# inbound schedd (its update needs no wire: straight to 136), one whose
# job's schedd is beta's second schedd b2 (RemoteCkptUpdate, 146, from b2
# to beta's inbound schedd b1, then 136 to alpha and on to the command;
# alpha takes no 146), another user's step refused with the
# reason, the owner's checkpoint without the wait flag (set 54, 14), the
# job's schedd down (four attempts, 7261-839).
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_remote_cmd, tq_mc_ssl_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
TOOL=${4:?tq_remote_cmd}
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
CMD=$(sb_user_copy "$TOOL") || sb_fail "cannot copy tq_remote_cmd for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
# b2: beta's second schedd, which holds no job of alpha's user.
mc_add_schedd beta b2 10.254.0.23
# gamma: a cluster whose three inbound schedds never come up.
for i in 1 2 3; do sb_host g$i 10.254.0.3$i || sb_fail "cannot add g$i"; done
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
for h in a1 acm; do
    printf 'gamma: type = cluster\n    central_manager_list = g1\n    schedd_list = g1 g2 g3\n' |
        sb_run $h sh -c 'cat >>/etc/talvoren/talvo.config' || sb_fail "cannot name gamma to alpha"
    sb_run $h "$CFGR" >/dev/null 2>&1 || sb_fail "alpha's configuration with gamma not loaded"
done
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
mc_trust
mc_up alpha
mc_cm_places beta
mc_cm_autonomous beta
BREC=$HR/neg.rec
mc_schedd_runs beta
mc_on b2
schedd_up
B2PID=$SPID B2NPID=$NPID
ALOG=$SB_ROOT/a1/log/SchedLog
BLOG=$SB_ROOT/b1/log/SchedLog
B2LOG=$SB_ROOT/b2/log/SchedLog
fail() {
    echo "--- alpha" >&2
    tail -25 "$ALOG" >&2
    echo "--- beta" >&2
    tail -25 "$BLOG" >&2
    echo "--- beta's central manager" >&2
    grep -vP "\t(19|20)\t" "$BREC" | tail -8 >&2
    sb_fail "$@"
}

mc_on a1
COMM=$HR/comm
as_user() { mc_as_user a1 "$@"; }
mc_user_job a1 beta 'sleep 300' || sb_fail "no user directory, script or job command file"
# tqsubmit prints the job id first, then the return data of the job as
# they come from beta through alpha.
mc_submit a1 beta || fail "tqsubmit: $(cat "$U/beta.out")"
STEP=$JOB.0
wait_for "$BLOG" "Job $JOB has been submitted to cluster \"beta\"" 30 || fail "beta did not take $JOB"
wait_for "$BREC" "$STEP" 20 || fail "beta's central manager did not hear of $STEP"
echo "ok: $JOB of alpha's user runs on beta"

# listen NAME [ANSWERS] [SECONDS]: the waiting command's port on a1 (root,
# so that it checks the schedd's seal); PORT is its number.
listen() { mc_listen a1 "$TOOL" "${2:-1}" "${3:-60}" || fail "the answer port did not come up"; }
# remote WHAT [ARGS...]: the user's command for beta's step; ACK is the answer.
remote() {
    local what=$1
    shift
    ACK=$(as_user "$CMD" "$COMM" "${CLUSTER:-beta}" "$what" "$STEP" --port "$PORT" "$@" 2>&1)
}

# A hold: beta's central manager takes 40 as alpha's user's (mapped to the
# user of the same name) and holds the step through beta's schedd.
listen hold
remote hold
[[ $ACK == "ack 0" ]] || fail "alpha did not take the hold: $ACK"
wait_for "$OUT" "answer rc=1" 30 || fail "no answer to the hold: $(cat "$OUT")"
grep -qF "text=The remote command has been sent to the central manager in cluster beta." "$OUT" ||
    fail "the hold's answer: $(cat "$OUT")"
grep -P "\t40\t" "$BREC" | grep -F 'relayed="alpha"' | grep -F 'user="nobody"' | grep -qF "int:1" ||
    fail "beta's central manager did not hold $STEP for alpha's user: $(grep -P "\t40\t" "$BREC")"
grep -P "\t4\tJobFlags\t" "$BREC" | grep -qF "$STEP" || fail "beta's schedd was not told to hold $STEP"
echo "ok: a hold from alpha reaches beta's central manager as the mapped user's, and the answer comes back"

listen release
remote release
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=1" 30 || fail "the release: $ACK $(cat "$OUT")"
echo "ok: the release too"

listen prio
remote prio=7
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=1" 30 || fail "the priority change: $ACK $(cat "$OUT")"
grep -P "\t38\t" "$BREC" | grep -F "priority=7" | grep -qF 'user="nobody"' ||
    fail "beta's central manager did not take the priority change"
grep -P "\t5\tJobPrio\t" "$BREC" | grep -qF "$STEP" || fail "beta's schedd was not told the new priority"
echo "ok: a priority change goes as 38 and JobPrio"

# A modify: 35 to beta's central manager, which takes it (0).
listen modify
remote modify
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=0" 30 || fail "the modify: $ACK $(cat "$OUT")"
grep -P "\t35\tJobModify\t" "$BREC" | grep -qF "int:0" || fail "beta's central manager did not take the modify"
echo "ok: a modify goes as 35 and its answer comes back"

# A command that claims another user and sends its answers elsewhere: the
# user is the one the kernel proves, the answers go to the command's own
# machine.
listen claim
remote hold --claim root --port-host b1
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=1" 30 || fail "the claiming hold: $ACK $(cat "$OUT")"
grep -P "\t40\t" "$BREC" | grep -qF 'user="root"' && fail "beta acted as root"
echo "ok: the names in the parameters count for nothing: the proven user, the command's own host"

# A step of nobody else's: beta's central manager refuses, the user hears an
# error.
listen unknown
STEP=$JOB.9 remote hold
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=-9" 30 || fail "the unknown step: $ACK $(cat "$OUT")"
grep -qF "did not carry out the remote command" "$OUT" || fail "the refusal's answer: $(cat "$OUT")"
echo "ok: a refusal of beta's central manager is told as an error"

# gamma's three inbound schedds are down: four attempts on each, in order,
# then one answer 7288-852.
listen gamma 1 150
CLUSTER=gamma remote hold
[[ $ACK == "ack 0" ]] || fail "alpha did not take the command for gamma: $ACK"
wait_for "$OUT" "7288-852" 150 || fail "no 7288-852 for gamma: $(cat "$OUT")"
GAVE=$(count_of "$ALOG" "Tried to send remote command to the remote inbound Schedd 4 times. Giving up.")
[[ $GAVE == 3 ]] || fail "gamma's give-ups: $GAVE"
sleep 2
[[ $(grep -c "^answer" "$OUT") == 1 ]] || fail "more than one answer for gamma: $(cat "$OUT")"
echo "ok: three inbound schedds down: four attempts on each, three give-ups, one 7288-852"

# An unknown cluster: answered at once by alpha.
listen nowhere
CLUSTER=nowhere remote hold
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=-2" 20 || fail "the unknown cluster: $ACK $(cat "$OUT")"
listen self
CLUSTER=alpha remote hold
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "is this cluster" 20 || fail "a command for alpha itself: $ACK $(cat "$OUT")"
echo "ok: a cluster that is not configured, or this cluster itself, is answered by alpha itself"

# Checkpoints.  Beta's inbound schedd passes the order (94) to the schedd
# of the host the command names (b1, here beta's inbound schedd itself); a
# command that does not wait is answered once the order was taken, one that
# waits gets each checkpoint update as an answer: RemoteCkptUpdate (146)
# from b1 to alpha, then 136 to the command's port.
ckpt() { # WHAT STEP TARGET [USER]: ACK is the answer
    local run=(as_user)
    [[ -n ${4:-} ]] && run=(sb_run a1 setpriv --reuid="$4" --regid="$4" --clear-groups -- env --chdir=/)
    ACK=$("${run[@]}" "$CMD" "$COMM" beta "$1" "$2" --port "$PORT" --target "$3" 2>&1)
}
as_user sh -c "cd '$U' && sed 's/^queue/checkpoint = yes\nqueue/' beta.jcf >ck.jcf" || sb_fail "no checkpoint jcf"
as_user sh -c "cd '$U' && '$SUBMIT' -c '$COMM' ck.jcf >ck.out 2>&1" || fail "tqsubmit: $(cat "$U/ck.out")"
CJOB=$(head -1 "$U/ck.out")
wait_for "$BLOG" "Job $CJOB has been submitted to cluster \"beta\"" 30 || fail "beta did not take $CJOB"
wait_for "$SB_ROOT/b1/startd.rec" "$CJOB.0" 30 || fail "$CJOB.0 does not run on b1"
BSTREC=$SB_ROOT/b1/startd.rec

# A host that is missing, or that beta does not know: 7288-846, nothing sent.
for t in "" nowhere.example; do
    listen "ckpt-nohost$t"
    ckpt ckpt "$CJOB.0" "$t"
    [[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=-9" 30 || fail "the checkpoint for \"$t\": $ACK $(cat "$OUT")"
    grep -qF "7288-846 A host name is missing from the remote checkpoint request in cluster beta." "$OUT" ||
        fail "the answer for host \"$t\": $(cat "$OUT")"
done
grep -qP "\t94\tCkptOrder\t" "$BSTREC" && fail "an order without a host reached the startd"
echo "ok: a checkpoint without a known host of beta answers 7288-846 and sends nothing"

# A waiting checkpoint of a step that is not enabled for checkpointing, on
# b1, beta's inbound schedd itself: the refusal comes back as one update,
# with no 146 (the job's schedd is the inbound schedd), as 136 through alpha.
listen ckpt-wait
ckpt ckpt-wait "$STEP" b1
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=0" 30 || fail "the waiting checkpoint: $ACK $(cat "$OUT")"
grep -F "CKPT_FAILED" "$OUT" | grep -F "checkpointing is not enabled for the job step" |
    grep -qF "The remote Schedd b1 is returning a CkptUpdate to the local outbound Schedd." ||
    fail "the update's answer: $(cat "$OUT")"
wait_for "$ALOG" "Passing return data for job $STEP from b1 on to a1 port $PORT" 10 ||
    fail "alpha did not pass the update on as 136"
sb_expect_eq "146 at b1 for its own step" 0 "$(count_of "$BLOG" "@@@ RemoteCkptUpdate")"
echo "ok: a waiting checkpoint on beta's inbound schedd: the update goes to alpha as 136, with no 146"

# The job's schedd is b2: its refusal (no such step there) goes as 146 to
# b1, which relayed the command, then as 136 to alpha and the command.
listen ckpt-b2
ckpt ckpt-wait "$CJOB.0" b2
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=0" 30 || fail "the checkpoint on b2: $ACK $(cat "$OUT")"
grep -F "CKPT_FAILED" "$OUT" | grep -F "job step not found" |
    grep -qF "The remote Schedd b1 is returning a CkptUpdate to the local outbound Schedd." ||
    fail "the update from b2: $(cat "$OUT")"
wait_for "$B2LOG" "Checkpoint order (CHECKPOINT): Step $CJOB.0 not found." 5 || fail "b2 did not take the order"
wait_for "$BLOG" "@@@ RemoteCkptUpdate" 5 || fail "b1 did not take the update as 146"
grep -qF "checkpoint update of step $CJOB.0 from b2 is refused" "$BLOG" && fail "b1 refused b2's update"
wait_for "$ALOG" "Passing return data for job $CJOB.0 from b1 on to a1 port $PORT" 10 ||
    fail "alpha did not pass b2's update on as 136"
sb_expect_eq "146 at alpha" 0 "$(count_of "$ALOG" "@@@ RemoteCkptUpdate")"
sleep 2
[[ $(grep -c "^answer" "$OUT") == 1 ]] || fail "more than one answer: $(cat "$OUT")"
echo "ok: the job's schedd b2 -> 146 -> b1 -> 136 -> alpha -> the command"

# Another user's step: alpha's user daemon (mapped to beta's daemon) names
# nobody's step; beta's schedd refuses, and the reason comes back.
listen ckpt-other
ckpt ckpt-wait "$CJOB.0" b1 daemon
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=0" 30 || fail "the other user's checkpoint: $ACK $(cat "$OUT")"
grep -F "CKPT_FAILED" "$OUT" | grep -qF "User daemon is not authorized to checkpoint the job." ||
    fail "the refusal's answer: $(cat "$OUT")"
grep -qP "\t94\tCkptOrder\t" "$BSTREC" && fail "another user's order reached the startd"
echo "ok: a checkpoint of another user's step is refused, and the command hears why"

# The owner's checkpoint without the wait flag: one answer (set 54, 14)
# once beta's schedd took the order, which goes on to the step's machine.
listen ckpt
ckpt ckpt "$CJOB.0" b1
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=0" 30 || fail "the checkpoint: $ACK $(cat "$OUT")"
grep -qF "text=The remote command has been sent to the Schedd in cluster beta." "$OUT" ||
    fail "the checkpoint's answer: $(cat "$OUT")"
wait_for "$BSTREC" "CkptOrder	b1	step=\"$CJOB.0\",type=1	-" 20 ||
    fail "the order did not reach the step's startd: $(tail -5 "$BSTREC")"
sleep 2
[[ $(grep -c "^answer" "$OUT") == 1 ]] || fail "more than one answer: $(cat "$OUT")"
echo "ok: the owner's checkpoint from alpha reaches the step's machine, and one answer comes back"

# The job's schedd is down (bcm runs none): four attempts, then 7261-839
# naming beta's inbound schedd.
listen ckpt-down 1 150
ckpt ckpt "$CJOB.0" bcm
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "7261-839" 150 || fail "no 7261-839: $ACK $(cat "$OUT")"
grep -qF "CkptCmd: 7261-839 Request to checkpoint job step $CJOB.0 failed because the checkpoint order cannot be sent to the Schedd on node b1." "$OUT" ||
    fail "the give-up's answer: $(cat "$OUT")"
sb_expect_eq "failed attempts" 4 "$(count_of "$BLOG" "CkptCmdOutboundTransaction::reInit: $CJOB.0 Unable to send checkpoint request.")"
sb_expect_eq "give-ups" 1 "$(count_of "$BLOG" "CkptCmdOutboundTransaction::reInit: $CJOB.0 Tried to send remote request to Schedd 4 times. Giving up.")"
echo "ok: the job's schedd down: four attempts, one give-up, 7261-839"

# The cancel: the job leaves beta.
listen cancel
STEP=$JOB.0 remote cancel
[[ $ACK == "ack 0" ]] && wait_for "$OUT" "answer rc=1" 30 || fail "the cancel: $ACK $(cat "$OUT")"
grep -P "\t6\tJobRemove\t" "$BREC" | grep -qF "$JOB.0" || fail "beta's schedd was not told to remove $JOB.0"
mc_on b1
HIST=$HR/spool/history
wait_history --job "$JOB" 1 60 || fail "no history record of $JOB on beta after the cancel"
echo "ok: a cancel from alpha removes the job on beta"

SPID=$B2PID NPID=$B2NPID
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "b2's schedd: exit status $SSTATUS after SIGTERM"
mc_down beta
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
echo "ok: both schedds end"
