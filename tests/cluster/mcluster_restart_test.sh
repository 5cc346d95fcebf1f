#!/usr/bin/env bash
# A job for another cluster whose schedd dies (kill -9) on the way. Both
# clusters have a central manager that places jobs and a startd that runs
# them, so a job that alpha recovered as one of its own would run at alpha.
# 1. Alpha's schedd is killed after it stored a job for beta and before it
#    sent it: the restart sends it again, it runs once at beta, never at
#    alpha, and alpha's central manager never hears of it.
# 2. Alpha's schedd is killed once beta has taken the job (second answer 1,
#    noted in alpha's queue): the restart does not send it again, alpha's
#    copy goes, the job runs once at beta.
# 3. Beta's schedd is killed once it stored a job from alpha and before its
#    third answer: alpha's copy goes, beta's restart reads the job back and
#    runs it once.
# 4. Beta's schedd is killed after its second answer, before its cluster
#    input files and its last checks: it stored the job before it answered,
#    and its restart ends the reception; the job runs once at beta.
# 5. Alpha's schedd is killed after beta's second answer, before it noted
#    the hand-over, and beta runs the job to its end: alpha's restart sends
#    it again, beta answers that it took it before (3), and alpha's copy
#    goes; the job ran once.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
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
mc_configure alpha SCHEDD_INTERVAL=2 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
mc_trust

# cluster_schedd NAME [KILL_POINT]: the schedd of cluster NAME (a fresh
# log), killed by itself at that point when one is named.
cluster_schedd() {
    mc_on "${MC_SCHEDD[$1]}"
    : >"$SCHEDLOG"
    sb_run $H rm -f "$HR/comm/Talvo_schedd_stream"
    if [[ -n ${2:-} ]]; then
        daemon_start Talvo_schedd "$HR/log/schedd.out" env "TQ_TEST_SCHEDD_KILL_AT=$2" "$SCHEDD" -f -c "$HR/comm"
    else
        daemon_start Talvo_schedd "$HR/log/schedd.out" "$SCHEDD" -f -c "$HR/comm"
    fi
    SPID=$DPID NPID=$DNPID
    MC_SPID[$1]=$SPID
    MC_NPID[$1]=$NPID
    sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd of $1 does not listen"
    local i
    for ((i = 0; i < 100; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
    sb_run $H chmod 0755 "$HR/comm"
    sb_wait_port $H "$MC_SSL_PORT" tcp 10 || sb_fail "the schedd of $1 does not listen on its SSL port"
}
# killed NAME: waits for the schedd of cluster NAME to have killed itself.
killed() {
    mc_on "${MC_SCHEDD[$1]}"
    SPID=${MC_SPID[$1]} NPID=${MC_NPID[$1]}
    schedd_wait 30
    [[ $SSTATUS == 137 ]] || fail "the schedd of $1 did not die at its kill point (status $SSTATUS)"
}

for c in alpha beta; do
    mc_cm_places "$c"
    mc_cm_autonomous "$c"
    mc_on "${MC_SCHEDD[$c]}"
    resmgr_start "$H" || sb_fail "the resource manager of $c did not come up"
done
ALOG=$SB_ROOT/a1/log/SchedLog
BLOG=$SB_ROOT/b1/log/SchedLog
fail() {
    echo "--- alpha" >&2
    tail -30 "$ALOG" >&2
    echo "--- beta" >&2
    tail -30 "$BLOG" >&2
    sb_fail "$@"
}
cluster_schedd beta
autonomous_startd b1 --machine-list b1 --max-starters 2
cluster_schedd alpha cluster-send
autonomous_startd a1 --machine-list a1 --max-starters 2

mc_on a1
mc_user_job a1 beta 'echo ran' || sb_fail "no job for beta"
as_user() { mc_as_user a1 "$@"; }
# submit: a job for beta at alpha; JOB is its id.  tqsubmit waits a little
# for the return data, in the background.
submit() {
    local out=$U/submit.$1.out
    as_user sh -c "cd '$U' && TQSUBMIT_RETURN_WAIT=5 '$SUBMIT' -c '$SB_ROOT/a1/comm' beta.jcf >'$out' 2>&1" &
    local i
    for ((i = 0; i < 100; i++)); do [[ -s $out ]] && break; sleep 0.1; done
    JOB=$(head -1 "$out")
    [[ $JOB =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$(cat "$out")\""
}
# ran_at HOST ID: how many starts of a step of job ID the startd of HOST
# recorded.
ran_at() { grep -cF "$2." "$SB_ROOT/$1/startd.rec" 2>/dev/null || true; }
# at_beta ID: beta's history holds the job once, completed.
at_beta() {
    mc_on b1
    HIST=$HR/spool/history
    wait_history --job "$1" 1 40 || fail "no history record of $1 on beta"
    sleep 2
    [[ $(history_count --job "$1") == 1 ]] || fail "$1 has $(history_count --job "$1") history records on beta"
    grep -q "(Completed)" <<<"$(history_of --job "$1")" || fail "$1 did not complete on beta"
    [[ $(ran_at b1 "$1") -ge 1 ]] || fail "beta's startd recorded no start of $1"
}
# never_at_alpha ID: alpha's startd never ran the job, its central manager
# never heard of it.
never_at_alpha() {
    [[ $(ran_at a1 "$1") == 0 ]] || fail "$1 ran at alpha: $(grep -F "$1." "$SB_ROOT/a1/startd.rec" | head -3)"
    grep -qF "$1" "$SB_ROOT/acm/neg.rec" && fail "alpha's central manager was given $1: $(grep -F "$1" "$SB_ROOT/acm/neg.rec" | head -3)"
    return 0
}

# 1. Killed after the store, before the send.
submit 1
J1=$JOB
killed alpha
mc_on a1
grep -qF "job $J1 is received" "$BLOG" && fail "beta heard of $J1 before alpha's schedd died"
cluster_schedd alpha
wait_for "$ALOG" "Job $J1 for cluster beta was stored but not sent before this schedd stopped; it is sent again." 20 ||
    fail "alpha did not send $J1 again after its restart"
at_beta "$J1"
mc_on a1
wait_for "$ALOG" "TERMINATE_JOB: Job $J1 is terminating." 20 || fail "alpha's copy of $J1 stayed"
never_at_alpha "$J1"
echo "ok: a job stored for beta and not sent when alpha's schedd died is sent again and runs once at beta, never at alpha"

# 2. Killed once beta had taken the job.
mc_down alpha
cluster_schedd alpha cluster-taken
submit 2
J2=$JOB
killed alpha
cluster_schedd alpha
wait_for "$ALOG" "Job $J2 was handed to the remote Schedd b1 of cluster beta before this schedd stopped; it is not sent again" 20 ||
    fail "alpha did not find $J2 handed over after its restart"
at_beta "$J2"
[[ $(grep -cF "RemoteJobCmd: job $J2 is received" "$BLOG") == 1 ]] ||
    fail "beta received $J2 $(grep -cF "RemoteJobCmd: job $J2 is received" "$BLOG") times"
mc_on a1
sb_run a1 sh -c "ls '$HR/spool'" | grep -q "^job0*${J2#a1.}\." && fail "the spool files of $J2 stayed at alpha"
never_at_alpha "$J2"
echo "ok: a job beta had taken when alpha's schedd died is not sent again; alpha's copy goes, it runs once at beta"

# 3. Beta killed after it stored the job, before its third answer.
mc_down beta
cluster_schedd beta remote-taken
submit 3
J3=$JOB
killed beta
mc_on a1
wait_for "$ALOG" "Cannot receive acknowledgement for job $J3 from remote inbound Schedd." 20 ||
    fail "alpha did not see beta's third answer missing for $J3"
wait_for "$ALOG" "TERMINATE_JOB: Job $J3 is terminating." 20 || fail "alpha's copy of $J3 stayed"
cluster_schedd beta
at_beta "$J3"
never_at_alpha "$J3"
echo "ok: a job beta stored before it died without its third answer is read back there and runs once at beta"

# 4. Beta killed after its second answer, before it took the job in: alpha
#    counts the job handed over and its copy goes, so beta must hold it.
mc_down beta
cluster_schedd beta remote-answered
submit 4
J4=$JOB
killed beta
mc_on a1
wait_for "$ALOG" "TERMINATE_JOB: Job $J4 is terminating." 20 || fail "alpha's copy of $J4 stayed"
cluster_schedd beta
wait_for "$BLOG" "Job $J4 from cluster alpha was answered as taken before this schedd stopped" 20 ||
    fail "beta's restart did not take up $J4"
at_beta "$J4"
never_at_alpha "$J4"
echo "ok: a job beta answered as taken before it died, before it took the job in, is read back there and runs once"

# 5. Alpha killed once beta's second answer came, before it noted the
#    hand-over; beta runs the job to its end meanwhile.  The restart sends
#    it again, beta answers that it took it before, alpha's copy goes: it
#    ran once.
mc_down alpha
cluster_schedd alpha cluster-answered
submit 5
J5=$JOB
killed alpha
at_beta "$J5"
RAN5=$(ran_at b1 "$J5")
cluster_schedd alpha
wait_for "$ALOG" "Job $J5 for cluster beta was stored but not sent before this schedd stopped; it is sent again." 20 ||
    fail "alpha did not send $J5 again after its restart"
wait_for "$BLOG" "Job $J5 from cluster alpha was taken by this schedd before and has ended here; it is not taken again." 20 ||
    fail "beta did not answer that it took $J5 before"
mc_on a1
wait_for "$ALOG" "TERMINATE_JOB: Job $J5 is terminating." 20 || fail "alpha's copy of $J5 stayed"
at_beta "$J5"
[[ $(ran_at b1 "$J5") == "$RAN5" ]] || fail "beta's startd heard of $J5 again: $(grep -F "$J5." "$SB_ROOT/b1/startd.rec" | tail -3)"
never_at_alpha "$J5"
echo "ok: a job beta ran to its end before alpha noted the hand-over is not taken again after alpha's restart"

mc_down beta
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
