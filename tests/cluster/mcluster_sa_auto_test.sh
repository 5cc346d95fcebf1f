#!/usr/bin/env bash
# Scale-across steps over three clusters whose central managers all run
# automatic (Talvo_negotiator --autonomous with a multi-cluster stanza), with
# no scripted request: alpha's central manager distributes alpha's job
# (173), places alpha's share and sends the start order (110) and alpha's
# own report (109); beta's and gamma's central managers take the copies from
# their inbound schedds, place them on their machines and report on alpha's
# SSL port (108, 109).
# 1. A job over alpha, beta and gamma starts on a startd of each cluster.
#    It ends with alpha's machine, in alpha's history (the other clusters'
#    startds' own reports are refused by alpha's schedd: not built further).
# 2. A job over beta and gamma while gamma's one slot is taken by a second
#    job over the three: gamma's central manager has no machine for it, its
#    report never comes, and alpha's scale-across timer vacates the step
#    (two remote clusters, beta's report stored).
# 3. gamma's schedd and central manager killed (kill -9) under the running
#    step: alpha's central manager finds gamma down and sends 187, the step
#    is vacated; gamma started again: alpha's central manager sends 116,
#    alpha's schedd asks for one contact and sends one reset (180) to
#    gamma's new central manager, which fetches alpha's jobs again (181).
# 4. A host outside the three clusters sends the other clusters' requests
#    to the central managers and the central manager's to alpha's schedd:
#    each is refused and changes nothing.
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
mc_cluster gamma g1 10.254.0.31 gcm 10.254.0.32
sb_host evil 10.254.0.41 || sb_fail "cannot add evil"
declare -A SLOTS=([alpha]=4 [beta]=4 [gamma]=1)
for c in alpha beta gamma; do
    mc_configure $c SCHEDD_INTERVAL=60 "SCHEDD_DEBUG=0x800000000 0x100000 0x20000 0x200000" MACHINE_UPDATE_INTERVAL=5 \
        NEGOTIATOR_INTERVAL=2 || sb_fail "$c's configuration not loaded"
    s=${MC_SCHEDD[$c]}
    # Each cluster takes scale-across jobs and waits 15 s for a step's
    # reports; its one machine with a startd is its schedd host (also in the
    # central manager's own copy of the configuration), with its slots.
    for host in $s ${MC_CM[$c]}; do
        sb_run $host sed -i -e '/^ *LOCAL = true/a\    ALLOW_SCALE_ACROSS_JOBS = true\n    SCALE_ACROSS_WAIT = 15' \
            -e "s|^\$(HOST): type = machine|$s: type = machine\n    max_starters = ${SLOTS[$c]}|" \
            /etc/talvoren/talvo.config || sb_fail "cannot edit $host's configuration"
        sb_run $host "$CFGR" >/dev/null 2>&1 || sb_fail "$host's configuration not loaded again"
    done
done
mc_trust
# Each central manager host has its own material; each other cluster's
# schedd authorizes it, and it authorizes them.
for c in alpha beta gamma; do
    cm=${MC_CM[$c]}
    mc_security $cm || sb_fail "no security material on $cm"
    for o in alpha beta gamma; do
        [[ $o == "$c" ]] && continue
        mc_authorize ${MC_SCHEDD[$o]} $cm "$cm-cm" || sb_fail "${MC_SCHEDD[$o]} cannot authorize $cm"
        mc_authorize $cm ${MC_SCHEDD[$o]} $o || sb_fail "$cm cannot authorize $o"
    done
done

# The job's owner, a user of every cluster's schedd host.
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory"
for host in a1 b1 g1; do
    sb_run $host useradd --no-create-home --home-dir "$SB_ROOT/home/erin" --shell /usr/sbin/nologin --uid 2003 \
        --user-group erin || sb_fail "cannot add erin on $host"
done
mkdir -p "$SB_ROOT/home/erin" && chmod 0755 "$SB_ROOT/home" && chown 2003:2003 "$SB_ROOT/home/erin" ||
    sb_fail "no home for erin"

# Every central manager automatic, probing every second, down after 2
# misses; the startds of beta and gamma take alpha's start orders too.
MC_NEG_ARGS=(--autonomous --cluster-probe-interval 1 --cluster-probe-misses 2)
MC_STARTD_ARGS[beta]="--schedd-list b1,a1"
MC_STARTD_ARGS[gamma]="--schedd-list g1,a1"
mc_up gamma
mc_up beta
mc_up alpha
LOG=$SB_ROOT/a1/log/SchedLog

# The jobs go into alpha's spool while its schedd is down, every startd
# listening, in this order everywhere: J1 over alpha, beta and gamma (it
# ends at once), J3 over the same clusters (it runs until it is vacated) and
# J2 over beta and gamma.
mc_down alpha
[[ $SSTATUS == 0 ]] || sb_fail "alpha's schedd ended with $SSTATUS"
mc_on a1
HIST=$HR/spool/history
fill() {
    sb_run a1 "$FILL" --spool "$HR/spool" --host a1 --log "$HR/log/fill.log" --files --credential --owner erin \
        --submit-dir "$SB_ROOT/home/erin" --cluster-info alpha "$@"
}
ALL=(--scale-across alpha=/jm-a --scale-across beta=/jm-b --scale-across gamma=/jm-g)
J1=$(fill "${ALL[@]}") || sb_fail "cannot store job 1"
J3=$(fill "${ALL[@]}") || sb_fail "cannot store job 3"
J2=$(fill --scale-across beta=/jm-b --scale-across gamma=/jm-g) || sb_fail "cannot store job 2"
S1=$J1.0 S2=$J2.0 S3=$J3.0
# The job command files in the form the user proxy of an inbound schedd
# parses again, without a cluster option: a distributed copy stays
# scale-across as it came, whatever its file says.  J3's program runs long.
for j in $J1 $J2 $J3; do
    printf 'executable = /bin/true\nqueue\n' >"$HR/spool/$(printf 'job%06d.jcf' "${j##*.}")" ||
        sb_fail "cannot write the job command file of $j"
done
printf '#!/bin/sh\nexec sleep 300\n' >"$HR/spool/$(printf 'job%06d.ickpt.0' "${J3##*.}")" || sb_fail "no program for $J3"
schedd_up
MC_SPID[alpha]=$SPID MC_NPID[alpha]=$NPID
sb_wait_port a1 "$MC_SSL_PORT" tcp 10 || sb_fail "alpha's schedd does not listen on its SSL port"

# starts MACHINE STEP: the start orders of STEP that MACHINE's startd took.
starts() {
    awk -F"$TAB" -v s="step=\"$2\"" '$2 == "in" && $3 == 103 && index($6, s) == 1 && $7 !~ /^refused/' \
        "$SB_ROOT/$1/startd.rec" 2>/dev/null | wc -l
}
# wait_starts STEP SECONDS MACHINE...: until each machine took a start of STEP.
wait_starts() {
    local step=$1 secs=$2 i m all
    shift 2
    for ((i = 0; i < secs * 10; i++)); do
        all=1
        for m in "$@"; do [[ $(starts $m "$step") -ge 1 ]] || all=0; done
        [[ $all == 1 ]] && return 0
        sleep 0.1
    done
    return 1
}
# recs FILE DIR CODE [TEXT]: the lines DIR ("in" or "out") CODE of a record.
recs() {
    awk -F"$TAB" -v d="$2" -v c="$3" -v t="${4:-}" '$2 == d && $3 == c && index($0, t) > 0' "$1" 2>/dev/null | wc -l
}
outs() { recs "$SB_ROOT/$1/neg.rec" out "${@:2}"; }
# some FILE DIR CODE [TEXT]: whether the record holds such a line.
some() { [[ $(recs "$@") -ge 1 ]]; }
# until SECONDS COMMAND...: until the command succeeds, at most SECONDS.
until_ok() {
    local secs=$1 i
    shift
    for ((i = 0; i < secs * 10; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# -- 1: alpha, beta and gamma -------------------------------------------------------
wait_starts $S1 40 a1 b1 g1 ||
    sb_fail "$S1 did not start on a1, b1 and g1: a1 $(starts a1 $S1), b1 $(starts b1 $S1), g1 $(starts g1 $S1)"
grep -qF "All clusters are ready to start step $S1." "$LOG" || sb_fail "no ready line for $S1"
[[ $(outs acm 173 "\"$J1\"") == 1 ]] || sb_fail "alpha's central manager did not distribute $J1 once"
[[ $(outs acm 110 "\"$S1\",strings=[\"alpha\",\"beta\",\"gamma\"]") -ge 1 ]] || sb_fail "no start order naming the three"
for cm in bcm gcm; do
    [[ $(outs $cm 108 "\"$J1\"") -ge 1 && $(outs $cm 109 "\"$S1\"") -ge 1 ]] || sb_fail "$cm did not report $S1"
done
[[ $(count_of "$LOG" "inconsistent with the step dispatch time") == 0 ]] || sb_fail "the dispatch times differ"
# The inbound schedds took the copies as distributed ones: no return data
# to the submitter, not stored.
for h in b1 g1; do
    grep -qF "SA: Job $J1 has been submitted to cluster" "$SB_ROOT/$h/log/SchedLog" || sb_fail "$h did not take $J1 as a copy"
done
grep -qF "messages = Job $J1 has been submitted" "$LOG" && sb_fail "an inbound schedd sent return data for the copy of $J1"
echo "ok: $S1 starts on a startd of alpha, beta and gamma, every central manager naming one dispatch time"
# Its end: alpha's machine ends its part and the step completes at alpha,
# whose history holds it; the startds of beta and gamma report to alpha's
# schedd too, which takes step reports from machines of its own cluster
# only (their parts' ends are not followed).
wait_history $S1 1 20 || sb_fail "alpha's history holds no record of $S1"
[[ $(recs "$SB_ROOT/acm/neg.rec" in 10 "\"$S1\"") -ge 1 ]] || sb_fail "alpha's central manager heard no completion of $S1"
for cm in bcm gcm; do
    until_ok 10 some "$SB_ROOT/$cm/neg.rec" in 178 "\"$S1\"" || sb_fail "$cm heard no Completed of $S1"
done
until_ok 20 grep -qF "Transaction JobStatus (63) from b1 refused: only a machine of the cluster may send it." "$LOG" ||
    sb_fail "no report of b1 came to alpha's schedd"
echo "ok: $S1 ends in alpha's history; beta and gamma hear Completed; beta's startd's own reports are refused at alpha"
wait_starts $S3 30 a1 b1 g1 || sb_fail "$S3 did not start on a1, b1 and g1"
echo "ok: $S3 starts on the three clusters once $S1 gave gamma's slot back"

# -- 2: beta and gamma, gamma's one slot taken ---------------------------------------
until_ok 30 grep -qF "Step $S2 timed out waiting for resources." "$LOG" || sb_fail "$S2 was not vacated by its timer"
grep -qF "Received local resources from CM at bcm on cluster beta for step $S2" "$LOG" || sb_fail "beta did not report $S2"
[[ $(starts g1 $S2) == 0 && $(starts b1 $S2) == 0 ]] || sb_fail "$S2 started"
[[ $(outs gcm 109 "\"$S2\"") == 0 ]] || sb_fail "gamma's central manager reported $S2 without a slot"
echo "ok: $S2 over beta and gamma: beta reports, gamma has no slot, the timer vacates the step"

# -- 3: gamma fails under the running step, and comes back ---------------------------
contacts() { count_of "$LOG" "Contact with the central manager of cluster gamma requested."; }
before=$(contacts)
kill -KILL "${MC_SPID[gamma]}" "${MC_CMPID[gamma]}" 2>/dev/null || sb_fail "cannot kill gamma's schedd and central manager"
until_ok 20 some "$SB_ROOT/acm/neg.rec" out 187 "string=\"gamma\"" || sb_fail "alpha's central manager sent no ClusterFailure"
[[ $(outs acm 187 "\"$S3\"") == 1 ]] || sb_fail "the ClusterFailure does not name $S3 once"
until_ok 10 grep -qF "Found corresponding ScheddStep for $S3." "$LOG" || sb_fail "$S3 was not vacated"
grep -qF "Cluster gamma is marked down." "$LOG" || sb_fail "gamma not marked down"
# The vacate's report for alpha, the step's own cluster, is its local one.
until_ok 10 grep -qF "tellCM: Cluster alpha is this cluster; its central manager has the local report" "$LOG" ||
    sb_fail "the vacate of $S3 sent no report for its own cluster alpha"
grep -qF "Cluster alpha is not up" "$LOG" && sb_fail "alpha's schedd counted its own cluster as not up"
echo "ok: gamma killed: alpha's central manager sends ClusterFailure by itself, $S3 is vacated"
sleep 2
n110=$(outs acm 110 "\"$S3\"")
sleep 2
[[ $(outs acm 110 "\"$S3\"") == "$n110" ]] || sb_fail "$S3 was dispatched again while gamma is down"
# gamma's central manager first, then its schedd (the probe's target).
mc_on gcm
rm -f "$HR/neg2.ports"
sb_bg gcm neg2.out "$NEG" -f "${MC_NEG_ARGS[@]}" --record "$HR/neg2.rec" --port-file "$HR/neg2.ports" ||
    sb_fail "gamma's central manager did not start again"
wait_for "$HR/neg2.ports" " " 10 || sb_fail "gamma's central manager did not come up again"
GREC=$HR/neg2.rec
mc_on g1
schedd_up
MC_SPID[gamma]=$SPID MC_NPID[gamma]=$NPID
until_ok 20 some "$SB_ROOT/acm/neg.rec" out 116 "strings=[\"gamma\"]" || sb_fail "alpha's central manager sent no RefetchJobs"
until_ok 10 some "$GREC" in 180 || sb_fail "gamma's central manager got no reset"
sleep 2
grep -qF "Cluster gamma is marked up." "$LOG" || sb_fail "gamma not marked up"
[[ $(contacts) == $((before + 1)) ]] || sb_fail "not one contact with gamma's central manager: $before, then $(contacts)"
[[ $(recs "$GREC" in 180) == 1 ]] || sb_fail "gamma's central manager got $(recs "$GREC" in 180) resets"
[[ $(outs acm 116) == 1 ]] || sb_fail "alpha's central manager sent $(outs acm 116) RefetchJobs"
until_ok 10 some "$GREC" out 181 "\"$J3\"" || sb_fail "gamma's central manager did not fetch $J3 again"
echo "ok: gamma back: RefetchJobs by itself, one contact, one reset at gamma's new central manager, which fetches $J3 again"

# -- 4: a host outside the three clusters -------------------------------------------
# evil has material of its own and takes alpha's certificate, but no
# cluster authorizes evil's.
mc_security evil || sb_fail "no security material on evil"
mc_authorize evil a1 alpha || sb_fail "evil cannot authorize alpha"
EVIL_OUT=$(sb_run evil timeout 20 "$NEG" --multicluster --cluster beta --to a1:$MC_SSL_PORT --ssl-dir "$MC_SEC" \
    108:$J3:forged:- 109:$S3:0:evil 2>/dev/null)
# The handshake fails, or the connection closes before the first answer.
[[ $EVIL_OUT == "handshake failed" || $EVIL_OUT == "108 SendJobMapCmd closed" ]] ||
    sb_fail "alpha's SSL port took evil's requests: $EVIL_OUT"
grep -qF "SSL: accept with [::ffff:10.254.0.41]" "$LOG" || sb_fail "alpha's schedd did not see evil's handshake fail"
grep -qF "for step $S3 (dispatched at Thu Jan  1" "$LOG" && sb_fail "alpha's schedd took evil's report"
mc_on a1
script evil failure "187 s:beta v:$S1 --no-answer" "116 i:1 v:beta --no-answer" "30 --no-answer"
# The schedd closes the connections of a host outside the cluster unread.
until_ok 10 grep -qF "Connections from 10.254.0.41, which is not a machine of the cluster, are closed." "$LOG" ||
    sb_fail "evil's 187 was not refused"
[[ $(recs "$SB_ROOT/evil/failure.rec" out 187) == 1 && $(recs "$SB_ROOT/evil/failure.rec" out 187 closed) == 1 ]] ||
    sb_fail "evil's 187 got an answer"
grep -qF "Cluster beta is marked down." "$LOG" && sb_fail "evil marked beta down"
for cm in bcm acm; do
    port=$(awk '$1 == "negotiator" { print $2 }' "$SB_ROOT/$cm/neg.ports")
    printf '%s\n' "177 s:$S1 i:0 --answer" "180 --no-answer" "183 s:$S1 i:0 s:beta --answer" |
        sb_write_file evil "$SB_ROOT/evil/$cm.script" || sb_fail "cannot write evil's script"
    before181=$(outs $cm 181)
    sb_run evil "$NEG" --script "$SB_ROOT/evil/$cm.script" --to $cm:$port --record "$SB_ROOT/evil/$cm.rec" >/dev/null 2>&1
    until_ok 10 grep -qF "Request 180 from evil refused: only a schedd of a configured remote cluster may send it" \
        "$SB_ROOT/$cm/log/neg.out" || sb_fail "$cm did not refuse evil's reset"
    grep -qF "Request 177 from evil refused" "$SB_ROOT/$cm/log/neg.out" || sb_fail "$cm did not refuse evil's step report"
    grep -qF "Request 183 from evil refused" "$SB_ROOT/$cm/log/neg.out" || sb_fail "$cm did not refuse evil's 183"
    [[ $(outs $cm 181) == "$before181" ]] || sb_fail "evil's reset made $cm fetch jobs"
done
echo "ok: a host outside the clusters is refused by alpha's SSL port, alpha's schedd and the central managers"

for c in alpha beta gamma; do
    mc_down $c
    [[ $SSTATUS == 0 ]] || sb_fail "$c's schedd ended with $SSTATUS"
done
echo "PASS: scale-across steps with automatic central managers"
