#!/usr/bin/env bash
# The end of a move between clusters, where the schedd that holds the job is
# not the one that sends it. Alpha has two schedds: a1 holds the jobs and is
# no outbound schedd, a2 is alpha's one outbound schedd for beta; beta's
# schedd is down, so a2's sends to it fail and are retried. Gamma is a
# configured third cluster.
#   1. Alpha's central manager moves two Idle jobs of a1 to beta: a1 marks
#      them and forwards them (138) to a2, which tries to send them to beta.
#   2. Gamma's schedd, on the SSL port with gamma's certificate, sends a2 the
#      answer that would settle a move (136 for 143 with flags 1) for both
#      jobs, one taken (rc 0), one refused (rc -1): a2 drops both, a1 keeps
#      both jobs marked (no 144 goes, nothing is removed or released).
#   3. a2 gives the sends up (six attempts): the failed forwarded move sends
#      144 with -1 to a1, which keeps the job and releases it from hold, and
#      the waiting command (tq_remote_cmd --listen) is told the move failed.
#   4. Beta comes up, and a1's schedd is killed (kill -9) once it read the
#      144 that ends a third job's move, before acting on it or answering:
#      a1's restart keeps the job on hold with the reason, a2's retry of 144
#      reaches the new a1, which removes its copy; the job runs once at beta.
#   5. a2 is killed once it acknowledged beta's answer for a fourth job's
#      move, before it told a1: its restart tells a1, the job runs once.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_remote_cmd, tq_mc_return.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
RCMD=${4:?tq_remote_cmd}
MCRET=${5:?tq_mc_return}
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_add_schedd alpha a2 10.254.0.13
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
mc_cluster gamma g1 10.254.0.31 gcm 10.254.0.32
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mc_configure alpha SCHEDD_INTERVAL=60 outbound_schedd_list=a2 || sb_fail "alpha's configuration not loaded"
mc_configure beta || sb_fail "beta's configuration not loaded"
mc_configure gamma || sb_fail "gamma's configuration not loaded"
mc_trust
mc_up alpha
mc_on a2
schedd_up
PID_a2=$SPID NPID_a2=$NPID
sb_wait_port a2 "$MC_SSL_PORT" tcp 10 || sb_fail "the schedd of a2 does not listen on its SSL port"
A1LOG=$SB_ROOT/a1/log/SchedLog
A2LOG=$SB_ROOT/a2/log/SchedLog
NREC=$SB_ROOT/acm/neg.rec
fail() {
    echo "--- a1" >&2
    grep -vE "heckSpool" "$A1LOG" | tail -25 >&2
    echo "--- a2" >&2
    grep -vE "heckSpool" "$A2LOG" | tail -25 >&2
    sb_fail "$@"
}

# The waiting move command's port on alpha's central manager host.
LISTEN=$SB_ROOT/acm/listen.out
sb_bg acm "$LISTEN" "$RCMD" --listen --answers 20 --wait 200 || sb_fail "no waiting command"
for _ in $(seq 50); do grep -q '^port ' "$LISTEN" 2>/dev/null && break; sleep 0.1; done
PORT=$(sed -n 's/^port //p' "$LISTEN" | head -1)
[[ $PORT =~ ^[0-9]+$ ]] || sb_fail "the waiting command has no port: $(cat "$LISTEN")"

mc_on a1
U=$HR/user
sb_run a1 mkdir -p "$U" && sb_run a1 chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run a1 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho ran\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script"
as_user sh -c "cd '$U' && printf 'executable = ./work.sh\nnotification = never\nqueue\n' >idle.jcf" ||
    sb_fail "no job command file"
# A job of a1 stays Idle: alpha's central manager places nothing.
submit() { as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' idle.jcf" 2>&1; }
J1=$(submit) && [[ $J1 =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$J1\""
J2=$(submit) && [[ $J2 =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$J2\""
for j in "$J1" "$J2"; do
    wait_for "$NREC" "\"$j\"" 20 || fail "alpha's central manager did not hear of $j"
    script acm "move.$j" "143 mv:$j/beta/alpha/acm/$PORT --answer" || fail "the move of $j: $OUT"
    grep -qF "143 MoveJobCmd int:-1" <<<"$OUT" || fail "the move of $j was not answered -1: $OUT"
    wait_for "$A2LOG" "Job $j forwarded by Schedd a1 takes the jobqueue_key" 30 || fail "a1 did not forward $j to a2"
done
sleep 1
grep -qF "Failed to send remote job" "$A2LOG" && fail "a2 gave a send up too soon for the test"
echo "ok: a1 forwards the moved jobs to a2, whose sends to beta fail and are retried"

# Gamma answers for the moves to beta.
for c in "$J1 0" "$J2 -1"; do
    read -r j rc <<<"$c"
    a=$(sb_run g1 "$MCRET" "$MC_SEC" a2 "$MC_SSL_PORT" "$j" 143 1 "$rc" a1 alpha acm "$PORT" 2>/dev/null | tail -1)
    [[ $a == "ack 1" ]] || fail "gamma's answer for $j: $a"
    wait_for "$A2LOG" "Cluster gamma answered for the move of job $j to cluster beta; the answer is dropped." 10 ||
        fail "a2 did not drop gamma's answer for $j"
done
sleep 2
grep -qF "RemoveMovedJobCmd for job $J1" "$A2LOG" && fail "gamma's answer for $J1 was passed on to a1"
grep -qF "RemoveMovedJobCmd for job $J2" "$A2LOG" && fail "gamma's answer for $J2 was passed on to a1"
grep -qF "TERMINATE_JOB: Job $J1 is terminating." "$A1LOG" && fail "gamma's answer removed $J1 at a1"
grep -qF "Remove job failed for job $J2" "$A1LOG" && fail "gamma's answer released $J2 at a1"
echo "ok: gamma's answers for moves to beta are dropped: a1 keeps both jobs marked"

# The forwarded moves fail at a2: a1 hears 144 -1 for each.
for j in "$J1" "$J2"; do
    wait_for "$A2LOG" "Failed to send remote job $j to Schedd on b1" 150 || fail "a2 did not give $j up"
    wait_for "$A1LOG" "Remove job failed for job $j. The job will be released from hold." 30 ||
        fail "a1 did not hear that the move of $j failed"
    wait_for "$LISTEN" "tqmovejob: 7288-837 The job $j failed to connect to the remote Schedd." 20 ||
        fail "the move command was not told that $j failed: $(cat "$LISTEN")"
    wait_for "$A2LOG" "TERMINATE_JOB: Job $j is terminating." 20 || fail "a2's copy of $j stayed"
done
sleep 1
for j in "$J1" "$J2"; do
    grep -qF "TERMINATE_JOB: Job $j is terminating." "$A1LOG" && fail "the failed move removed $j at a1"
done
echo "ok: a failed forwarded move tells a1 (144 -1), which keeps and releases the job; the command is told"

# 4. Beta up: its central manager places jobs on b1, whose startd runs them.
mc_on bcm
printf 'b1: type = machine\n    schedd_host = true\n    startd = true\n    max_starters = 2\n' |
    sb_run bcm sh -c 'cat >>/etc/talvoren/talvo.config' || sb_fail "cannot name b1 to beta's central manager"
sb_run bcm "$CFGR" >/dev/null 2>&1 || sb_fail "beta's central manager's configuration not loaded"
sb_bg bcm neg.out "$NEG" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager in beta"
wait_for "$HR/neg.ports" " " 10 || sb_fail "beta's central manager did not come up"
mc_on b1
resmgr_start b1 || sb_fail "beta's resource manager did not come up"
schedd_up
PID_b1=$SPID NPID_b1=$NPID
sb_wait_port b1 "$MC_SSL_PORT" tcp 10 || sb_fail "beta's schedd does not listen on its SSL port"
autonomous_startd b1 --machine-list b1 --max-starters 2
# a1 again, to be killed at the end of a move.
mc_down alpha
mc_on a1
: >"$A1LOG"
sb_run a1 rm -f "$HR/comm/Talvo_schedd_stream"
daemon_start Talvo_schedd "$HR/log/schedd.out" env TQ_TEST_SCHEDD_KILL_AT=move-ending "$SCHEDD" -f -c "$HR/comm"
SPID=$DPID NPID=$DNPID
sb_wait_port a1 9605 tcp 20 || fail "a1's schedd does not listen"
for _ in $(seq 100); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
sb_run a1 chmod 0755 "$HR/comm"
J3=$(submit) && [[ $J3 =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$J3\""
wait_for "$NREC" "\"$J3\"" 20 || fail "alpha's central manager did not hear of $J3"
script acm "move.$J3" "143 mv:$J3/beta/alpha/acm/$PORT --answer" || fail "the move of $J3: $OUT"
wait_for "$A2LOG" "RemoveMovedJobCmd for job $J3 (rc 0) queued to Schedd a1." 40 || fail "beta's answer for $J3 did not lead to 144"
schedd_wait 30
[[ $SSTATUS == 137 ]] || fail "a1's schedd did not die at the end of the move of $J3 (status $SSTATUS)"
schedd_up
wait_for "$A1LOG" "The move of job $J3 was under way when the Schedd stopped" 20 ||
    fail "a1's restart did not tell why $J3 stays"
wait_for "$A1LOG" "TERMINATE_JOB: Job $J3 is terminating." 60 || fail "a2's retry of 144 did not end $J3 at a1"
mc_on b1
HIST=$HR/spool/history
wait_history --job "$J3" 1 40 || fail "no history record of $J3 on beta"
sleep 2
[[ $(history_count --job "$J3") == 1 ]] || fail "$J3 has $(history_count --job "$J3") history records on beta"
echo "ok: a1 killed before it acted on 144 keeps the job on hold with the reason; 144's retry ends it; it runs once at beta"

# 5. a2 killed (kill -9) once it acknowledged beta's answer for a fourth
#    job's move, before it told a1: its copy of the move noted the answer,
#    and its restart tells a1 (144), which removes its copy; the job runs
#    once at beta.
mc_on a2
SPID=$PID_a2 NPID=$NPID_a2
schedd_stop TERM 20
: >"$A2LOG"
sb_run a2 rm -f "$HR/comm/Talvo_schedd_stream"
daemon_start Talvo_schedd "$HR/log/schedd.out" env TQ_TEST_SCHEDD_KILL_AT=move-answered "$SCHEDD" -f -c "$HR/comm"
SPID=$DPID NPID=$DNPID
sb_wait_port a2 "$MC_SSL_PORT" tcp 20 || fail "a2's schedd does not listen on its SSL port"
mc_on a1
J4=$(submit) && [[ $J4 =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$J4\""
wait_for "$NREC" "\"$J4\"" 20 || fail "alpha's central manager did not hear of $J4"
script acm "move.$J4" "143 mv:$J4/beta/alpha/acm/$PORT --answer" || fail "the move of $J4: $OUT"
mc_on a2
schedd_wait 60
[[ $SSTATUS == 137 ]] || fail "a2's schedd did not die once beta answered for $J4 (status $SSTATUS)"
grep -qF "RemoveMovedJobCmd for job $J4" "$A2LOG" && fail "a2 told a1 of $J4 before it died"
sleep 2
grep -qF "TERMINATE_JOB: Job $J4 is terminating." "$A1LOG" && fail "a1 removed $J4 before a2's restart"
schedd_up
PID_a2=$SPID NPID_a2=$NPID
wait_for "$A2LOG" "The move of job $J4 to cluster beta was answered (rc 0) before this schedd stopped" 30 ||
    fail "a2's restart did not take up the answer for $J4"
wait_for "$A1LOG" "TERMINATE_JOB: Job $J4 is terminating." 60 || fail "a2's restart did not end the move of $J4 at a1"
wait_for "$A2LOG" "Schedd a1 was told how the move of job $J4 ended; its copy goes." 30 || fail "a2's copy of $J4 stayed"
mc_on b1
wait_history --job "$J4" 1 40 || fail "no history record of $J4 on beta"
sleep 2
[[ $(history_count --job "$J4") == 1 ]] || fail "$J4 has $(history_count --job "$J4") history records on beta"
echo "ok: a2 killed once it acknowledged beta's answer tells a1 after its restart; the job runs once at beta"

mc_on b1
SPID=$PID_b1 NPID=$NPID_b1
schedd_stop TERM 20
mc_on a2
SPID=$PID_a2 NPID=$NPID_a2
schedd_stop TERM 20
mc_on a1
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
