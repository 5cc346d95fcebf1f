#!/usr/bin/env bash
# The distribution of a scale-across job (DistributeJob, 173) across a
# kill -9 of the job's schedd.  Two clusters whose central managers run
# automatic (Talvo_negotiator --autonomous with a multi-cluster stanza):
# alpha's central manager distributes alpha's job once, beta's takes the
# copy from its inbound schedd and reports on alpha's SSL port (108, 109).
# 1. Alpha's schedd killed once it answered 173 (the copy's mark stored) and
#    before the copy was queued: beta has not heard of the job.  The restart
#    sends the copy again by itself (the central manager does not
#    distribute a second time), beta's report is taken for the step and
#    the step starts on a startd of each cluster.
# 2. Alpha's schedd killed once beta's inbound schedd took the copy and
#    before the mark was cleared: the restart sends the copy again, beta's
#    answer counts as taken (beta holds no distributed copy after handing
#    it to its central manager, so it takes the copy again: one job there,
#    as the central manager keeps one record per job id), the step starts
#    once on each cluster.
# 3. A copy taken without a kill, then a clean restart with the job still
#    there: the mark's end was stored, and nothing is sent again.
# 4. Alpha's schedd killed (kill -9) while a step over alpha and beta runs,
#    its program on b1 still running: after the restart b1's startd and
#    starter are let in again (the machines beta gave the step are noted
#    again from the job queue), b1's report of its part's end is taken and
#    the step reaches alpha's history.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
DUMP=${TQ_TOOLS}/tq_history_dump
TAB=$'\t'
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
for c in alpha beta; do
    mc_configure $c SCHEDD_INTERVAL=60 "SCHEDD_DEBUG=0x800000000 0x100000 0x20000 0x200000" MACHINE_UPDATE_INTERVAL=5 \
        NEGOTIATOR_INTERVAL=2 || sb_fail "$c's configuration not loaded"
    s=${MC_SCHEDD[$c]}
    # Each cluster takes scale-across jobs and waits 60 s for a step's
    # reports (longer than a restart); its one machine with a startd is its
    # schedd host, with four slots.
    for host in $s ${MC_CM[$c]}; do
        sb_run $host sed -i -e '/^ *LOCAL = true/a\    ALLOW_SCALE_ACROSS_JOBS = true\n    SCALE_ACROSS_WAIT = 60' \
            -e "s|^\$(HOST): type = machine|$s: type = machine\n    max_starters = 4|" \
            /etc/talvoren/talvo.config || sb_fail "cannot edit $host's configuration"
        sb_run $host "$CFGR" >/dev/null 2>&1 || sb_fail "$host's configuration not loaded again"
    done
done
mc_trust
for c in alpha beta; do
    cm=${MC_CM[$c]}
    mc_security $cm || sb_fail "no security material on $cm"
    for o in alpha beta; do
        [[ $o == "$c" ]] && continue
        mc_authorize ${MC_SCHEDD[$o]} $cm "$cm-cm" || sb_fail "${MC_SCHEDD[$o]} cannot authorize $cm"
        mc_authorize $cm ${MC_SCHEDD[$o]} $o || sb_fail "$cm cannot authorize $o"
    done
done

# The job's owner, a user of both schedd hosts.
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory"
for host in a1 b1; do
    sb_run $host useradd --no-create-home --home-dir "$SB_ROOT/home/erin" --shell /usr/sbin/nologin --uid 2003 \
        --user-group erin || sb_fail "cannot add erin on $host"
done
mkdir -p "$SB_ROOT/home/erin" && chmod 0755 "$SB_ROOT/home" && chown 2003:2003 "$SB_ROOT/home/erin" ||
    sb_fail "no home for erin"

MC_NEG_ARGS=(--autonomous --cluster-probe-interval 1 --cluster-probe-misses 3)
MC_STARTD_ARGS[beta]="--schedd-list b1,a1"
mc_up beta
mc_up alpha
ALOG=$SB_ROOT/a1/log/SchedLog
HIST=$SB_ROOT/a1/spool/history
BLOG=$SB_ROOT/b1/log/SchedLog
fail() {
    echo "--- alpha" >&2
    tail -40 "$ALOG" >&2
    echo "--- beta" >&2
    tail -20 "$BLOG" >&2
    sb_fail "$@"
}

# alpha_schedd [KILL_POINT]: alpha's schedd, killed by itself at that point
# when one is named.
alpha_schedd() {
    mc_on a1
    sb_run a1 rm -f "$HR/comm/Talvo_schedd_stream"
    if [[ -n ${1:-} ]]; then
        # It may die at its point before a look at its ports: killed waits.
        daemon_start Talvo_schedd "$HR/log/schedd.out" env "TQ_TEST_SCHEDD_KILL_AT=$1" "$SCHEDD" -f -c "$HR/comm"
        MC_SPID[alpha]=$DPID MC_NPID[alpha]=$DNPID
        return 0
    fi
    daemon_start Talvo_schedd "$HR/log/schedd.out" "$SCHEDD" -f -c "$HR/comm"
    SPID=$DPID NPID=$DNPID
    MC_SPID[alpha]=$SPID MC_NPID[alpha]=$NPID
    sb_wait_port a1 9605 tcp 20 || fail "alpha's schedd does not listen"
    local i
    for ((i = 0; i < 100; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
    sb_run a1 chmod 0755 "$HR/comm"
    sb_wait_port a1 "$MC_SSL_PORT" tcp 10 || fail "alpha's schedd does not listen on its SSL port"
}
# killed: waits for alpha's schedd to have killed itself.
killed() {
    mc_on a1
    SPID=${MC_SPID[alpha]} NPID=${MC_NPID[alpha]}
    schedd_wait 40
    [[ $SSTATUS == 137 ]] || fail "alpha's schedd did not die at its kill point (status $SSTATUS)"
}
# new_job: a job over alpha and beta in alpha's spool (alpha's schedd is
# down); JOB is its id.  Its command file is the form beta's user proxy
# parses again; its program ends at once (see long_job).
new_job() {
    mc_on a1
    JOB=$(sb_run a1 "$FILL" --spool "$HR/spool" --host a1 --log "$HR/log/fill.log" --files --credential --owner erin \
        --submit-dir "$SB_ROOT/home/erin" --cluster-info alpha --scale-across alpha=/jm-a --scale-across beta=/jm-b) ||
        fail "cannot store a job"
    printf 'executable = /bin/true\nqueue\n' >"$HR/spool/$(printf 'job%06d.jcf' "${JOB##*.}")" ||
        fail "cannot write the job command file of $JOB"
}
# long_job: as new_job, with a program that runs long at alpha.
long_job() {
    new_job
    printf '#!/bin/sh\nexec sleep 300\n' >"$HR/spool/$(printf 'job%06d.ickpt.0' "${JOB##*.}")" ||
        fail "no program for $JOB"
}
received() { count_of "$BLOG" "RemoteJobCmd: job $1 is received."; }
# step_runs_once STEP: the step started on a1 and b1, once each, after its
# report from beta was taken.
step_runs_once() {
    wait_for "$ALOG" "Received local resources from CM at bcm on cluster beta for step $1" 40 ||
        fail "beta's report for $1 was not taken"
    mc_wait_starts "$1" 40 a1 b1 || fail "$1 did not start on a1 and b1: a1 $(mc_starts a1 "$1"), b1 $(mc_starts b1 "$1")"
    sleep 2
    [[ $(mc_starts a1 "$1") == 1 && $(mc_starts b1 "$1") == 1 ]] ||
        fail "$1 started $(mc_starts a1 "$1") times on a1, $(mc_starts b1 "$1") on b1"
}

# -- 1: killed after the answer, before the copy went -------------------------------
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd ended with $SSTATUS"
new_job
J1=$JOB S1=$JOB.0
alpha_schedd distribute-answered
killed
[[ $(mc_outs acm 173 "\"$J1\"") == 1 ]] || fail "alpha's central manager did not distribute $J1 once"
[[ $(received "$J1") == 0 ]] || fail "beta heard of $J1 before alpha's schedd died"
alpha_schedd
wait_for "$ALOG" "The copy of job $J1 for cluster beta was not known to be sent before this schedd stopped; it is sent again." 20 ||
    fail "alpha did not send the copy of $J1 again after its restart"
wait_for "$BLOG" "SA: Job $J1 has been submitted to cluster" 30 || fail "beta did not take the copy of $J1"
wait_for "$ALOG" "SA: DistributeJob: The copy of job $J1 for cluster beta is taken." 20 ||
    fail "the copy of $J1 was not noted as taken"
step_runs_once "$S1"
[[ $(mc_outs acm 173 "\"$J1\"") == 1 ]] || fail "alpha's central manager distributed $J1 again"
[[ $(received "$J1") == 1 ]] || fail "beta received $J1 $(received "$J1") times"
echo "ok: killed after answering 173: the restart sends the copy, beta's report is taken, $S1 starts on both clusters"

# -- 2: killed after beta took the copy, before its mark was cleared -----------------
wait_history "$S1" 1 30 || fail "alpha's history holds no record of $S1"
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd ended with $SSTATUS"
new_job
J2=$JOB S2=$JOB.0
alpha_schedd distribute-taken
killed
[[ $(received "$J2") == 1 ]] || fail "beta did not take $J2 before alpha's schedd died"
grep -qF "SA: Job $J2 has been submitted to cluster" "$BLOG" || fail "beta did not process the copy of $J2"
alpha_schedd
wait_for "$ALOG" "The copy of job $J2 for cluster beta was not known to be sent before this schedd stopped; it is sent again." 20 ||
    fail "alpha did not send the copy of $J2 again after its restart"
wait_for "$ALOG" "SA: DistributeJob: The copy of job $J2 for cluster beta is taken." 30 ||
    fail "the copy of $J2 sent again was not noted as taken"
grep -qF "distributing scale across job failed" "$ALOG" && fail "a copy of $J2 was given up"
step_runs_once "$S2"
[[ $(mc_outs acm 173 "\"$J2\"") == 1 ]] || fail "alpha's central manager distributed $J2 again"
# Beta took the copy again (it keeps none once its central manager has it),
# which its central manager holds once: one start on beta's startd above.
[[ $(received "$J2") == 2 ]] || fail "beta received $J2 $(received "$J2") times"
echo "ok: killed after beta took the copy: the copy sent again counts as taken, $S2 starts once on each cluster"

# -- 3: the mark's end is in the job queue --------------------------------------------
# A copy taken without a kill, then a clean restart of alpha's schedd with
# the job still there: nothing is sent again.
wait_history "$S2" 1 30 || fail "alpha's history holds no record of $S2"
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd ended with $SSTATUS"
long_job
J3=$JOB
alpha_schedd
wait_for "$ALOG" "SA: DistributeJob: The copy of job $J3 for cluster beta is taken." 30 ||
    fail "the copy of $J3 was not noted as taken"
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd ended with $SSTATUS"
alpha_schedd
sleep 3
[[ $(history_count "$J3.0") == 0 ]] || fail "$J3 ended: the restart had nothing to send"
grep -qF "The copy of job $J3 for cluster beta was not known to be sent" "$ALOG" &&
    fail "the copy of $J3 was sent again after a clean restart"
[[ $(received "$J3") == 1 ]] || fail "beta received $J3 $(received "$J3") times"
echo "ok: a copy taken is noted in the job queue: a restart sends it no second time"

# -- 4: killed while the step runs on b1 --------------------------------------------
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd ended with $SSTATUS"
new_job
J4=$JOB S4=$JOB.0
# The program notes that it runs (a line per machine) and waits for the
# test's file.
RUNS=$SB_ROOT/home/erin/runs.$J4 GO=$SB_ROOT/home/erin/go.$J4
printf '#!/bin/sh\necho x >>%s\nwhile [ ! -e %s ]; do sleep 0.2; done\n' "$RUNS" "$GO" \
    >"$HR/spool/$(printf 'job%06d.ickpt.0' "${J4##*.}")" || fail "no program for $J4"
: >"$RUNS" && chown 2003:2003 "$RUNS" || fail "no run file for $J4"
alpha_schedd
step_runs_once "$S4"
for ((i = 0; i < 200; i++)); do [[ $(wc -l <"$RUNS") -ge 2 ]] && break; sleep 0.1; done
[[ $(wc -l <"$RUNS") == 2 ]] || fail "the program of $S4 runs on $(wc -l <"$RUNS") machines, not on a1 and b1"
kill -KILL "${MC_SPID[alpha]}" 2>/dev/null || fail "cannot kill alpha's schedd"
killed
from=$(($(wc -l <"$ALOG") + 1))
alpha_schedd
touch "$GO" || fail "cannot let the program of $S4 end"
wait_history "$S4" 1 40 || fail "$S4 did not reach alpha's history after the restart: $(tail -n +$from "$ALOG" |
    grep -F "from b1 refused" | head -3)"
tail -n +$from "$ALOG" | grep -F "from b1 refused" && fail "alpha's schedd refused b1 after its restart"
echo "ok: killed while $S4 runs on b1: after the restart b1's report is taken and $S4 reaches the history"

for c in alpha beta; do
    mc_down $c
    [[ $SSTATUS == 0 ]] || fail "$c's schedd ended with $SSTATUS"
done
echo "PASS: the distribution of a scale-across job across a kill -9 of its schedd"
