#!/usr/bin/env bash
# The central manager's scale-across and cluster-state requests against the
# real schedd, from the scripted central manager stand-in: ClusterFailure
# (187) marks a cluster down and vacates the steps it names on a thread of
# its own; RefetchJobs (116) brings the cluster back with one contact and the
# reset (180) to its central manager, whose stand-in records it; LocalResources (109) for a
# step the schedd does not hold, from a central manager that does not speak
# for the cluster it names, and from a host that is no central manager;
# DistributeJob (173) for a job that is not here; ClearJobQueueKey (152)
# with key 0.  Then scale-across steps over the local cluster (and beta):
# the start order (110) and the local central manager's report (109) in
# both orders start the step on node2's startd, a report with another
# dispatch time vacates it at the start, a step whose report does not come
# in time is vacated by its timer, and a cluster the start order drops
# hears Removed (176) at its central manager.
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers, the directory of tq_schedd_fill, the directory of
# the startd stand-in.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
FILL=${4:?fill tool dir}/tq_schedd_fill
STARTD=${5:?startd dir}/Talvo_startd
TAB=$'\t'
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host node2 10.254.0.12 || sb_fail "cannot add node2"
sb_host betacm 10.254.0.14 || sb_fail "cannot add betacm"
sb_host gammacm 10.254.0.15 || sb_fail "cannot add gammacm"

# This cluster is alpha; beta and gamma are remote clusters.
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" multicluster=true \
    "SCHEDD_DEBUG=0x800000000 0x100000 0x20000" || sb_fail "configuration not loaded"
printf '%s\n' 'alpha: type = mcluster' '    LOCAL = true' '    SCALE_ACROSS_WAIT = 3' \
    'beta: type = cluster' '    central_manager_list = betacm' \
    'gamma: type = cluster' '    central_manager_list = gammacm' |
    sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' || sb_fail "cannot add the clusters"
sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "configuration with the clusters not loaded"

rm -f "$HR/neg.ports" "$SB_ROOT/gammacm/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
# gamma's central manager: it records what the schedd sends it.
sb_run gammacm mkdir -p "$SB_ROOT/gammacm"
sb_bg gammacm gneg.out "$NEG" -f --record "$SB_ROOT/gammacm/neg.rec" --port-file "$SB_ROOT/gammacm/neg.ports" ||
    sb_fail "no central manager for gamma"
wait_for "$SB_ROOT/gammacm/neg.ports" " " 10 || sb_fail "gamma's Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"

mapfile -t ids < <(sb_run $H "$FILL" --spool "$HR/spool" --jobs 2 --host $H) || sb_fail "cannot fill the spool"
[[ ${#ids[@]} == 2 ]] || sb_fail "fill stored ${#ids[@]} jobs"
# Scale-across steps over the local cluster, and one over alpha and beta.
mapfile -t sa < <(sb_run $H "$FILL" --spool "$HR/spool" --jobs 3 --host $H --scale-across alpha=/jm-alpha) ||
    sb_fail "cannot fill the scale-across jobs"
mapfile -t -O 3 sa < <(sb_run $H "$FILL" --spool "$HR/spool" --jobs 1 --host $H --scale-across alpha=/jm-alpha \
    --scale-across beta=/jm-beta) || sb_fail "cannot fill the two-cluster job"
[[ ${#sa[@]} == 4 ]] || sb_fail "fill stored ${#sa[@]} scale-across jobs"
sb_run betacm mkdir -p "$SB_ROOT/betacm"
sb_bg betacm bneg.out "$NEG" -f --record "$SB_ROOT/betacm/neg.rec" --port-file "$SB_ROOT/betacm/neg.ports" || sb_fail "no central manager for beta"
wait_for "$SB_ROOT/betacm/neg.ports" " " 10 || sb_fail "beta's Talvo_negotiator did not come up"
mkdir -p "$SB_ROOT/node2/execute"
sb_bg node2 startd.out "$STARTD" -f -c "$SB_ROOT/node2/comm" --record "$SB_ROOT/node2/startd.rec" \
    --execute-dir "$SB_ROOT/node2/execute" --accept-starts
sb_wait_port node2 9611 tcp 10 || sb_fail "no startd stand-in on node2"
# starts STEP: the start orders of STEP that node2's startd took.
starts() {
    awk -F"$TAB" -v s="step=\"$1\"" '$2 == "in" && $3 == 103 && $4 == "JobStartOrder" && index($6, s) == 1' \
        "$SB_ROOT/node2/startd.rec" 2>/dev/null | wc -l
}
wait_starts() {
    for _ in $(seq 1 50); do
        [[ $(starts "$1") -ge 1 ]] && return 0
        sleep 0.1
    done
    return 1
}
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"

# -- 187: gamma fails; its steps (one known, one not) are vacated -------------
script $H failure "187 s:gamma v:${ids[0]}.0,$H.999.0 --answer" || sb_fail "187 failed: $OUT"
sb_expect_eq "187 acknowledged" "187 ClusterFailure int:1" "$(sed -n 1p <<<"$OUT")"
wait_for "$SCHEDLOG" "Could not find corresponding ScheddStep for $H.999.0." 10 || sb_fail "the unknown step was not reported"
grep -qF "Found corresponding ScheddStep for ${ids[0]}.0." "$SCHEDLOG" || sb_fail "the known step was not vacated"
grep -qF "Received cluster name gamma from Central Manager on $H." "$SCHEDLOG" || sb_fail "no cluster name line"
grep -qF "Cluster gamma is marked down." "$SCHEDLOG" || sb_fail "gamma not marked down"
echo "ok: 187 acknowledged, gamma down, the known step vacated and the unknown one logged"

# ClusterFailure from a machine of the cluster that is not the central manager.
script node2 failure "187 s:beta v:x --no-answer" "30 --no-answer"
wait_for "$SCHEDLOG" "Transaction ClusterFailure (187) from node2 refused: only the central manager may send it." 5 ||
    sb_fail "187 from node2 admitted: $(grep -a node2 "$SCHEDLOG" | tail -5)"
grep -qF "Cluster beta is marked down." "$SCHEDLOG" && sb_fail "node2 marked beta down"

# -- 116: gamma is back: one contact and the reset (180) to its CM ------------
script $H refetch "116 i:1 v:gamma --answer" || sb_fail "116 failed: $OUT"
sb_expect_eq "116 acknowledged" "116 RefetchJobsTx int:1" "$(sed -n 1p <<<"$OUT")"
grep -qF "Cluster gamma is marked up." "$SCHEDLOG" || sb_fail "gamma not marked up"
[[ $(count_of "$SCHEDLOG" "Contact with the central manager of cluster gamma requested.") -ge 1 ]] ||
    sb_fail "no contact with gamma's central manager"
wait_for "$SCHEDLOG" "Queuing reset to cluster gamma." 5 || sb_fail "no reset queued to gamma"
grep -qF "Queuing reset to cluster beta." "$SCHEDLOG" && sb_fail "beta, not listed, was reset"
# gamma's central manager records the reset; the local one gets none.
inrec() { awk -F'\t' -v c="$2" '$2 == "in" && $3 == c' "$1" 2>/dev/null | wc -l; }
for _ in $(seq 1 50); do
    [[ $(inrec "$SB_ROOT/gammacm/neg.rec" 180) -ge 1 ]] && break
    sleep 0.2
done
[[ $(inrec "$SB_ROOT/gammacm/neg.rec" 180) == 1 ]] || sb_fail "gamma's central manager got no reset"
[[ $(inrec "$HR/neg.rec" 180) == 0 ]] || sb_fail "the local central manager got a reset"
echo "ok: 116 brings gamma back with one contact and the reset 180 to its central manager"

# -- 109: refused reports answer -1 and leave the connection in step ----------
script $H local "109 s:$H.999.0 s:alpha i:0 m:$H --answer" "109 s:${ids[1]}.0 s:gamma i:0 m:$H --answer" \
    "30 --reply s,i" || sb_fail "109 failed: $OUT"
sb_expect_eq "109 for an unknown step" "109 LocalResourcesTx int:-1" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "109 naming another cluster" "109 LocalResourcesTx int:-1" "$(sed -n 2p <<<"$OUT")"
grep -qF "Step $H.999.0 cannot be found for resources sent by CM at $H on cluster alpha." "$SCHEDLOG" ||
    sb_fail "no unknown-step line"
grep -qF "CM at $H speaks for cluster alpha but sent resources for cluster gamma" "$SCHEDLOG" ||
    sb_fail "the local CM's report for gamma was not refused"
[[ $(sed -n 3p <<<"$OUT") =~ ^30\ GetJobid ]] || sb_fail "the connection did not stay in step: $OUT"
script node2 local "109 --no-answer" "30 --no-answer"
wait_for "$SCHEDLOG" "Transaction LocalResourcesTx (109) from node2 refused" 5 || sb_fail "109 from node2 admitted"
echo "ok: 109 refused for an unknown step, for another cluster's name and from a host that is no CM"

# -- 173, 152 -------------------------------------------------------------------
script $H distribute "173 s:$H.999 v:beta --answer" "152 i:0 --no-answer" "30 --reply s,i" ||
    sb_fail "173 failed: $OUT"
sb_expect_eq "173 for a job that is not here" "173 DistributeJobCmd int:1" "$(sed -n 1p <<<"$OUT")"
grep -qF "job $H.999 does not exist" "$SCHEDLOG" || sb_fail "no missing-job line"
wait_for "$SCHEDLOG" "Clearing jobqueue_key 0." 5 || sb_fail "152 not read"
echo "ok: 173 answers 1 for a missing job, 152 with key 0 changes nothing"

# -- scale-across steps: the start order and the report in either order -------
T=1700000000
S1=${sa[0]}.0 S2=${sa[1]}.0 S3=${sa[2]}.0 S4=${sa[3]}.0
script $H order "110 s:$S1 v:alpha m:node2,@$T --answer" || sb_fail "110 failed: $OUT"
sb_expect_eq "110 waits for the report" "110 ScaleAcrossDispatch int:1" "$(sed -n 1p <<<"$OUT")"
grep -qF "Dispatching step $S1 on cluster alpha." "$SCHEDLOG" || sb_fail "no dispatch line"
sleep 0.5
[[ $(starts $S1) == 0 ]] || sb_fail "$S1 started before its report"
script $H report "109 s:$S1 s:alpha i:$T m:node2 --answer" || sb_fail "109 failed: $OUT"
sb_expect_eq "the last report starts the step" "109 LocalResourcesTx int:1" "$(sed -n 1p <<<"$OUT")"
wait_starts $S1 || sb_fail "node2 took no start order of $S1"
grep -qF "All clusters are ready to start step $S1." "$SCHEDLOG" || sb_fail "no ready line"
echo "ok: 110 then 109: the report starts the step on node2"

# The report first (stored), then the start order with another dispatch time.
script $H mismatch "109 s:$S2 s:alpha i:$((T + 5)) m:node2 --answer" "110 s:$S2 v:alpha m:node2,@$T --answer" ||
    sb_fail "mismatch script failed: $OUT"
sb_expect_eq "an early report is stored" "109 LocalResourcesTx int:1" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "a dispatch-time mismatch vacates" "110 ScaleAcrossDispatch int:-1" "$(sed -n 2p <<<"$OUT")"
grep -qF "sent by cluster alpha for step $S2 is inconsistent with the step dispatch time" "$SCHEDLOG" ||
    sb_fail "no mismatch line"
sleep 0.5
[[ $(starts $S2) == 0 ]] || sb_fail "$S2 started despite the mismatch"
echo "ok: 109 then 110 with another dispatch time: vacated, not started"

# The timer: no report comes for S3.
script $H timer "110 s:$S3 v:alpha m:node2,@$T --answer" || sb_fail "110 failed: $OUT"
sb_expect_eq "110 arms the timer" "110 ScaleAcrossDispatch int:1" "$(sed -n 1p <<<"$OUT")"
wait_for "$SCHEDLOG" "Step $S3 timed out waiting for resources." 20 || sb_fail "the timer did not vacate $S3"
[[ $(starts $S3) == 0 ]] || sb_fail "$S3 started without its report"
echo "ok: a missing report: the timer vacates the step"

# A cluster the start order drops: Removed to its central manager.
script $H dropped "110 s:$S4 v:alpha m:node2,@$T --answer" "109 s:$S4 s:alpha i:$T m:node2 --answer" ||
    sb_fail "dropped script failed: $OUT"
sb_expect_eq "110 waits for alpha" "110 ScaleAcrossDispatch int:1" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "alpha's report starts it" "109 LocalResourcesTx int:1" "$(sed -n 2p <<<"$OUT")"
grep -qF "Removing cluster beta from step $S4." "$SCHEDLOG" || sb_fail "beta not removed"
for _ in $(seq 1 50); do
    [[ $(inrec "$SB_ROOT/betacm/neg.rec" 176) -ge 1 ]] && break
    sleep 0.2
done
[[ $(inrec "$SB_ROOT/betacm/neg.rec" 176) -ge 1 ]] || sb_fail "beta's central manager heard no Removed"
wait_starts $S4 || sb_fail "node2 took no start order of $S4"
echo "ok: a dropped cluster hears Removed (176); the step starts on the others"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: scale-across and cluster-state requests"
