#!/usr/bin/env bash
# What a starter fetches from the schedd, and the startds' reports: a job
# of two Running steps, the first on n3, n4 and n5, the second on n3.  The
# starter on n3 fetches its step (only that step comes), a 64 MiB and a
# 0-byte executable (the spooled bytes exactly), n4 the job's credential
# as the job queue stored it; n9, a machine of the
# cluster that is not one of the step's, gets the unknown-step answer and
# no data for each request; the three AcctUpdates are acknowledged; a
# failure report (102) of a Remove without the delivery bits is only logged;
# a start order's 102 from n9 is ignored, the same from n3 rejects the step.
# An MPICH step on n3 and n4 gets its master port (MpichReadyCmd, 164) once
# both machines report ready through the tree (158), and MpichTerminateStepCmd
# (166) removes it; the same requests from n9 change nothing.
# Arguments: the directory of the programs, the examples directory, the
# directory of the startd stand-in and its starter.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?startd stand-in dir}
STARTD=$PEERS/Talvo_startd
STARTER=$PEERS/Talvo_starter
source "$(dirname "$0")/schedd_lib.sh"
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
fail() {
    tail -25 "$SCHEDLOG"
    sb_fail "$@"
}
# starter HOST REQUEST ARGS...: one request from HOST; its output.
starter() {
    local host=$1
    shift
    sb_run "$host" "$STARTER" "$@" --schedd $H
}

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n3 10.254.0.13 || sb_fail "cannot add n3"
sb_host n4 10.254.0.14 || sb_fail "cannot add n4"
sb_host n5 10.254.0.15 || sb_fail "cannot add n5"
sb_host n9 10.254.0.19 || sb_fail "cannot add n9"
# The step's startds take the start-up verification and drop it.
for n in n3 n4 n5; do
    mkdir -p "$SB_ROOT/$n/execute" "$SB_ROOT/$n/comm"
    sb_bg $n startd.out "$STARTD" -f -c "$SB_ROOT/$n/comm" --record "$SB_ROOT/$n/startd.rec" \
        --execute-dir "$SB_ROOT/$n/execute"
    sb_wait_port $n 9611 tcp 10 || sb_fail "no startd stand-in on $n"
done
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H n3 n4 n5 n9" || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
ids=$(sb_run $H "$FILL" --spool "$HR/spool" --host $H --state Running:n3,n4,n5 --state Running:n3 --files \
    --credential --owner tqcred --log "$HR/log/fill.log") || sb_fail "fill: $ids"
[[ $ids == n1.1 ]] || sb_fail "stored job: '$ids'"
# An MPICH step Pending on n3 and n4.
ids=$(sb_run $H "$FILL" --spool "$HR/spool" --host $H --state Pending:n3=1,n4=1 --mpich \
    --log "$HR/log/fill.log") || sb_fail "fill: $ids"
[[ $ids == n1.2 ]] || sb_fail "stored MPICH job: '$ids'"
# The spooled executables: 64 MiB of random bytes, and an empty one.
head -c $((64 << 20)) /dev/urandom >"$SB_ROOT/big" || sb_fail "cannot make the executable"
sb_run $H cp "$SB_ROOT/big" "$HR/spool/job000001.ickpt.0" || sb_fail "cannot spool the executable"
sb_run $H truncate -s 0 "$HR/spool/job000001.ickpt.1" || sb_fail "cannot empty the second executable"

schedd_start
sb_wait_port $H 9605 tcp 15 || fail "the schedd did not start"
wait_for "$SCHEDLOG" "jobs with" 15 || fail "no read-back"

out=$(starter n3 step --step n1.1.1) || fail "SendJobStep: $out"
[[ $out == $'answer 1\njob n1.1\nstep n1.1.1' ]] || fail "SendJobStep gave '$out'"
echo "ok: the starter's SendJobStep got the job with its own step only"

out=$(starter n3 exec --step n1.1.0 --out "$SB_ROOT/n3/exec.0") || fail "SendExecutable: $out"
[[ $out == $'answer 1\nbytes 67108864' ]] || fail "SendExecutable gave '$out'"
cmp -s "$SB_ROOT/big" "$SB_ROOT/n3/exec.0" || fail "the executable's bytes differ"
out=$(starter n3 exec --step n1.1.1 --out "$SB_ROOT/n3/exec.1") || fail "SendExecutable: $out"
[[ $out == $'answer 1\nbytes 0' && ! -s $SB_ROOT/n3/exec.1 ]] || fail "the empty executable gave '$out'"
echo "ok: SendExecutable returned the spooled bytes exactly (64 MiB and 0 bytes)"

# The credential stored with the job in the job queue, read back at start.
out=$(starter n4 cred --step n1.1.0) || fail "SendCredentials: $out"
[[ $out == $'credential Credential\nuser tqcred' ]] || fail "SendCredentials gave '$out'"
echo "ok: SendCredentials returned the job's stored credential to a machine of the step"

out=$(starter n9 step --step n1.1.0) || fail "SendJobStep from n9: $out"
[[ $out == "answer 0" ]] || fail "SendJobStep from n9 gave '$out'"
out=$(starter n9 exec --step n1.1.0 --out "$SB_ROOT/n9.exec") || fail "SendExecutable from n9: $out"
[[ $out == "no answer" && ! -e $SB_ROOT/n9.exec ]] || fail "SendExecutable from n9 gave '$out'"
out=$(starter n9 cred --step n1.1.0) || fail "SendCredentials from n9: $out"
[[ $out == "no answer" ]] || fail "SendCredentials from n9 gave '$out'"
out=$(starter n9 acct --step n1.1.0 --user-sec 999) || fail "AcctUpdate from n9: $out"
[[ $out == "answer 0" ]] || fail "AcctUpdate from n9 gave '$out'"
[[ $(count_of "$SCHEDLOG" "is not one of its machines") -ge 4 ]] || fail "the refusals were not logged"
echo "ok: a machine that is not one of the step's got the unknown-step answer and no data"

for n in n3 n4 n5; do
    out=$(starter $n acct --step n1.1.0 --user-sec 10) || fail "AcctUpdate from $n: $out"
    [[ $out == "answer 1" ]] || fail "AcctUpdate from $n gave '$out'"
done
wait_for "$SCHEDLOG" "ACCT_UPDATE: Step n1.1.0 usage totals recomputed after 3 reports: 30 user seconds." 5 ||
    fail "the third AcctUpdate did not recompute the step's usage: $(grep -F 'ACCT_UPDATE' "$SCHEDLOG")"
[[ $(count_of "$SCHEDLOG" "usage totals recomputed") == 1 ]] || fail "the usage was recomputed before the third"
echo "ok: the three machines' AcctUpdates were acknowledged; the third recomputed the step's usage"

out=$(starter n3 failure --step n1.1.0 --command 53 --failed n4:32) || fail "102: $out"
[[ $out == "answer 1" ]] || fail "102 gave '$out'"
wait_for "$SCHEDLOG" "H_FAILURE:The Hierarchical communication failed on node n4 for step n1.1.0" 5 ||
    fail "the failure report was not logged"
grep -qF "moved from state" "$SCHEDLOG" && fail "a remove failure without the delivery bits moved a step"
out=$(starter n9 failure --step n1.1.0 --command 53 --failed n4:8) || fail "102 from n9: $out"
wait_for "$SCHEDLOG" "H_FAILURE: A failure report for step n1.1.0 from n9" 5 || fail "n9's report was not refused"
grep -qF "moved from state" "$SCHEDLOG" && fail "a forged failure report moved a step"
echo "ok: a 102 for a Remove without bits 4 or 8 was only logged; one from n9 was ignored"

# A forged start-order failure from n9, a cluster host outside the step,
# leaves the Running step alone; the same report from n3, one of its
# machines (a relay of its tree), rejects it.
out=$(starter n9 failure --step n1.1.0 --about start --failed n4:4) || fail "start-order 102 from n9: $out"
[[ $out == "answer 1" ]] || fail "start-order 102 from n9 gave '$out'"
refused="H_FAILURE: A failure report for step n1.1.0 from n9"
for ((i = 0; i < 50; i++)); do
    [[ $(count_of "$SCHEDLOG" "$refused") -ge 2 ]] && break
    sleep 0.1
done
[[ $(count_of "$SCHEDLOG" "$refused") -ge 2 ]] || fail "n9's start-order report was not refused"
grep -qF "moved from state" "$SCHEDLOG" && fail "a forged start-order failure moved a step"
grep -qF "The Step (n1.1.0) is being rejected" "$SCHEDLOG" && fail "a forged start-order failure rejected the step"
out=$(starter n3 failure --step n1.1.0 --about start --failed n4:4) || fail "start-order 102 from n3: $out"
[[ $out == "answer 1" ]] || fail "start-order 102 from n3 gave '$out'"
wait_for "$SCHEDLOG" "The Step (n1.1.0) is being rejected due to error(node not reachable) on node (n4)." 5 ||
    fail "the relay's start-order failure did not reject the step"
wait_for "$SCHEDLOG" "moved from state" 5 || fail "the rejected step did not move"
echo "ok: a start-order 102 from n9 was ignored; the same from n3, a machine of the step, rejected it"

# -- MPICH: the master port once both machines are ready, then the removal --
# rec_has HOST CODE NAME TEXT: whether HOST's startd recorded it (5 s).
rec_has() {
    local i
    for ((i = 0; i < 50; i++)); do
        grep -F $'\t'"$2"$'\t'"$3"$'\t' "$SB_ROOT/$1/startd.rec" 2>/dev/null | grep -qF -- "$4" && return 0
        sleep 0.1
    done
    return 1
}
out=$(starter n9 mpich-ready --step n1.2.0 --master-port 6999) || fail "164 from n9: $out"
out=$(starter n3 mpich-ready --step n1.2.0 --master-port 7100) || fail "164 from n3: $out"
wait_for "$SCHEDLOG" "MPICH_READY: Received port 7100 for step n1.2.0." 5 || fail "164 not received"
sleep 0.5
grep -qF "HierMasterPort" "$SB_ROOT/n3/startd.rec" && fail "the master port went out before the machines were ready"
out=$(sb_run n3 "$PEERS/tq_startd_driver" report --schedd $H --step n1.2.0 --code 2 --command 158 \
    --machines n3=2,n4=2 --timeout-ms 3000) || fail "158 not answered: $out"
[[ $out == "ack 1" || $out == $'ack 99\nnetworks 1' ]] || fail "158 gave '$out'"
for n in n3 n4; do
    rec_has $n 103 HierMasterPort 'step="n1.2.0",port=7100,host="n3"' ||
        fail "no master port at $n: $(cat "$SB_ROOT/$n/startd.rec")"
done
grep -F HierMasterPort "$SB_ROOT/n3/startd.rec" | grep -qF 6999 && fail "n9's port reached the step"
echo "ok: the master port (from n3, not n9) reached n3 and n4 once both were ready"

out=$(starter n9 mpich-end --step n1.2.0 --text "forged") || fail "166 from n9: $out"
out=$(starter n4 mpich-end --step n1.2.0 --text "rank 1 exited") || fail "166 from n4: $out"
for n in n3 n4; do
    rec_has $n 53 Remove 'step="n1.2.0"' || fail "no Remove of the MPICH step at $n: $(cat "$SB_ROOT/$n/startd.rec")"
done
wait_for "$SCHEDLOG" "Step n1.2.0: state change" 5 || fail "the MPICH step did not move"
grep -F "Step n1.2.0: state change" "$SCHEDLOG" | grep -qF "Remove Pending(new)" ||
    fail "the MPICH step is not Remove Pending: $(grep -F 'Step n1.2.0' "$SCHEDLOG")"
echo "ok: MpichTerminateStepCmd from a machine of the step removes the whole step"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "exit status $SSTATUS after SIGTERM"
echo "PASS: the starter's requests and the startds' reports"
