#!/usr/bin/env bash
# Scale-across steps over three clusters whose central managers all run
# automatic (Talvo_negotiator --autonomous with a multi-cluster stanza), with
# no scripted request: alpha's central manager distributes alpha's job
# (173), places alpha's share and sends the start order (110) and alpha's
# own report (109); beta's and gamma's central managers take the copies from
# their inbound schedds, place them on their machines and report on alpha's
# SSL port (108, 109).
# 1. A job over alpha, beta and gamma starts on a startd of each cluster.
#    Each part fetches its step from alpha's schedd and runs its program
#    (a mark on each machine); the step ends with every part's report, in
#    alpha's history.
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
# 5. A job over alpha and beta runs: a user on b1 (unsealed), beta's central
#    manager's host (a daemon the step was not given) and the host outside
#    the clusters send b1's report of its part's end: refused, nothing
#    changes.  b1's startd killed (kill -9): beta's central manager tells
#    alpha's schedd of the failed machine over SSL, and the step is vacated;
#    it starts again on beta's machine b2, which runs only a startd.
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
# b2: a machine of beta's with a startd only (no schedd, no central
# manager), started in part 5.
sb_host b2 10.254.0.23 || sb_fail "cannot add b2"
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
# alpha is the main cluster of the setup: the other clusters' central
# managers may tell its schedd of their machines' failures.
sb_run a1 sed -i -e '/^ *LOCAL = true/a\    MAIN_SCALE_ACROSS_CLUSTER = true' /etc/talvoren/talvo.config &&
    sb_run a1 "$CFGR" >/dev/null 2>&1 || sb_fail "alpha not made the main cluster"
# b2 is a machine of beta's in its central manager's configuration.
printf 'b2: type = machine\n    startd = true\n    max_starters = 4\n' | sb_run bcm sh -c 'cat >>/etc/talvoren/talvo.config' &&
    sb_run bcm "$CFGR" >/dev/null 2>&1 || sb_fail "cannot name b2 to beta's central manager"
sb_run b1 cat /etc/talvoren/talvo.config | sb_write_file b2 /etc/talvoren/talvo.config ||
    sb_fail "cannot configure b2"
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
for host in a1 b1 b2 g1; do
    sb_run $host useradd --no-create-home --home-dir "$SB_ROOT/home/erin" --shell /usr/sbin/nologin --uid 2003 \
        --user-group erin || sb_fail "cannot add erin on $host"
done
mkdir -p "$SB_ROOT/home/erin" && chmod 0755 "$SB_ROOT/home" && chown 2003:2003 "$SB_ROOT/home/erin" ||
    sb_fail "no home for erin"

# Every central manager automatic, probing every second, down after 2
# misses; the startds of beta and gamma take alpha's start orders too.
MC_NEG_ARGS=(--autonomous --cluster-probe-interval 1 --cluster-probe-misses 2)
# b1's startd tells beta's central manager of itself (StartdInfo), which
# finds it failed once its updates stop (part 5).
MC_STARTD_ARGS[beta]="--schedd-list b1,a1 --central-manager bcm --max-starters ${SLOTS[beta]} --update-interval 2"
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
# J4 over alpha and beta runs until b1's startd is killed (part 5).
J4=$(fill --scale-across alpha=/jm-a --scale-across beta=/jm-b) || sb_fail "cannot store job 4"
S1=$J1.0 S2=$J2.0 S3=$J3.0 S4=$J4.0
# The job command files in the form the user proxy of an inbound schedd
# parses again, without a cluster option: a distributed copy stays
# scale-across as it came, whatever its file says.  J3's program runs long.
for j in $J1 $J2 $J3 $J4; do
    printf 'executable = /bin/true\nqueue\n' >"$HR/spool/$(printf 'job%06d.jcf' "${j##*.}")" ||
        sb_fail "cannot write the job command file of $j"
done
for j in $J3 $J4; do
    printf '#!/bin/sh\nexec sleep 300\n' >"$HR/spool/$(printf 'job%06d.ickpt.0' "${j##*.}")" || sb_fail "no program for $j"
done
# J1's program leaves a mark of the machine it ran on in its owner's home,
# which only a run of the program as erin makes.
MARKS=$SB_ROOT/home/erin/marks
printf '#!/bin/sh\necho "$(id -un)" >"%s.$(hostname)"\n' "$MARKS" >"$HR/spool/$(printf 'job%06d.ickpt.0' "${J1##*.}")" ||
    sb_fail "no program for $J1"
schedd_up
MC_SPID[alpha]=$SPID MC_NPID[alpha]=$NPID
sb_wait_port a1 "$MC_SSL_PORT" tcp 10 || sb_fail "alpha's schedd does not listen on its SSL port"

# some FILE DIR CODE [TEXT]: whether the record holds such a line.
some() { [[ $(mc_recs "$@") -ge 1 ]]; }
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
mc_wait_starts $S1 40 a1 b1 g1 ||
    sb_fail "$S1 did not start on a1, b1 and g1: a1 $(mc_starts a1 $S1), b1 $(mc_starts b1 $S1), g1 $(mc_starts g1 $S1)"
grep -qF "All clusters are ready to start step $S1." "$LOG" || sb_fail "no ready line for $S1"
[[ $(mc_outs acm 173 "\"$J1\"") == 1 ]] || sb_fail "alpha's central manager did not distribute $J1 once"
[[ $(mc_outs acm 110 "\"$S1\",strings=[\"alpha\",\"beta\",\"gamma\"]") -ge 1 ]] || sb_fail "no start order naming the three"
for cm in bcm gcm; do
    [[ $(mc_outs $cm 108 "\"$J1\"") -ge 1 && $(mc_outs $cm 109 "\"$S1\"") -ge 1 ]] || sb_fail "$cm did not report $S1"
done
[[ $(count_of "$LOG" "inconsistent with the step dispatch time") == 0 ]] || sb_fail "the dispatch times differ"
# The inbound schedds took the copies as distributed ones: no return data
# to the submitter, not stored.
for h in b1 g1; do
    grep -qF "SA: Job $J1 has been submitted to cluster" "$SB_ROOT/$h/log/SchedLog" || sb_fail "$h did not take $J1 as a copy"
done
grep -qF "messages = Job $J1 has been submitted" "$LOG" && sb_fail "an inbound schedd sent return data for the copy of $J1"
echo "ok: $S1 starts on a startd of alpha, beta and gamma, every central manager naming one dispatch time"
# Its end: the starters of beta's and gamma's machines fetch their part
# from alpha's schedd (the cluster key proves their daemons there, and
# beta's and gamma's reports gave them the step), run the program and
# report; the step ends once every machine's part has, in alpha's history.
wait_history $S1 1 30 || sb_fail "alpha's history holds no record of $S1"
for h in a1 b1 g1; do
    [[ $(cat "$MARKS.$h" 2>/dev/null) == erin ]] || sb_fail "the program of $S1 did not run as erin on $h"
done
for t in JobStatus SendJobStep SendExecutable AcctUpdate; do
    grep -F "Transaction $t (" "$LOG" | grep -qF refused && sb_fail "alpha's schedd refused a $t of a remote part"
done
[[ $(history_of "$S1") == *"(Completed)"*"exited 0"* ]] || sb_fail "alpha's history of $S1: $(history_of "$S1")"
[[ $(mc_recs "$SB_ROOT/acm/neg.rec" in 10 "\"$S1\"") -ge 1 ]] || sb_fail "alpha's central manager heard no completion of $S1"
for cm in bcm gcm; do
    until_ok 10 some "$SB_ROOT/$cm/neg.rec" in 178 "\"$S1\"" || sb_fail "$cm heard no Completed of $S1"
done
echo "ok: $S1 runs its program on a1, b1 and g1, ends with every part's report in alpha's history; beta and gamma hear Completed"
mc_wait_starts $S3 30 a1 b1 g1 || sb_fail "$S3 did not start on a1, b1 and g1"
echo "ok: $S3 starts on the three clusters once $S1 gave gamma's slot back"

# -- 2: beta and gamma, gamma's one slot taken ---------------------------------------
until_ok 30 grep -qF "Step $S2 timed out waiting for resources." "$LOG" || sb_fail "$S2 was not vacated by its timer"
grep -qF "Received local resources from CM at bcm on cluster beta for step $S2" "$LOG" || sb_fail "beta did not report $S2"
[[ $(mc_starts g1 $S2) == 0 && $(mc_starts b1 $S2) == 0 ]] || sb_fail "$S2 started"
[[ $(mc_outs gcm 109 "\"$S2\"") == 0 ]] || sb_fail "gamma's central manager reported $S2 without a slot"
echo "ok: $S2 over beta and gamma: beta reports, gamma has no slot, the timer vacates the step"

# -- 3: gamma fails under the running step, and comes back ---------------------------
contacts() { count_of "$LOG" "Contact with the central manager of cluster gamma requested."; }
before=$(contacts)
kill -KILL "${MC_SPID[gamma]}" "${MC_CMPID[gamma]}" 2>/dev/null || sb_fail "cannot kill gamma's schedd and central manager"
until_ok 20 some "$SB_ROOT/acm/neg.rec" out 187 "string=\"gamma\"" || sb_fail "alpha's central manager sent no ClusterFailure"
[[ $(mc_outs acm 187 "\"$S3\"") == 1 ]] || sb_fail "the ClusterFailure does not name $S3 once"
until_ok 10 grep -qF "Found corresponding ScheddStep for $S3." "$LOG" || sb_fail "$S3 was not vacated"
grep -qF "Cluster gamma is marked down." "$LOG" || sb_fail "gamma not marked down"
# The vacate's report for alpha, the step's own cluster, is its local one.
until_ok 10 grep -qF "tellCM: Cluster alpha is this cluster; its central manager has the local report" "$LOG" ||
    sb_fail "the vacate of $S3 sent no report for its own cluster alpha"
grep -qF "Cluster alpha is not up" "$LOG" && sb_fail "alpha's schedd counted its own cluster as not up"
echo "ok: gamma killed: alpha's central manager sends ClusterFailure by itself, $S3 is vacated"
sleep 2
n110=$(mc_outs acm 110 "\"$S3\"")
sleep 2
[[ $(mc_outs acm 110 "\"$S3\"") == "$n110" ]] || sb_fail "$S3 was dispatched again while gamma is down"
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
[[ $(mc_recs "$GREC" in 180) == 1 ]] || sb_fail "gamma's central manager got $(mc_recs "$GREC" in 180) resets"
[[ $(mc_outs acm 116) == 1 ]] || sb_fail "alpha's central manager sent $(mc_outs acm 116) RefetchJobs"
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
[[ $(mc_recs "$SB_ROOT/evil/failure.rec" out 187) == 1 && $(mc_recs "$SB_ROOT/evil/failure.rec" out 187 closed) == 1 ]] ||
    sb_fail "evil's 187 got an answer"
grep -qF "Cluster beta is marked down." "$LOG" && sb_fail "evil marked beta down"
for cm in bcm acm; do
    port=$(awk '$1 == "negotiator" { print $2 }' "$SB_ROOT/$cm/neg.ports")
    printf '%s\n' "177 s:$S1 i:0 --answer" "180 --no-answer" "183 s:$S1 i:0 s:beta --answer" |
        sb_write_file evil "$SB_ROOT/evil/$cm.script" || sb_fail "cannot write evil's script"
    before181=$(mc_outs $cm 181)
    sb_run evil "$NEG" --script "$SB_ROOT/evil/$cm.script" --to $cm:$port --record "$SB_ROOT/evil/$cm.rec" >/dev/null 2>&1
    until_ok 10 grep -qF "Request 180 from evil refused: only a schedd of a configured remote cluster may send it" \
        "$SB_ROOT/$cm/log/neg.out" || sb_fail "$cm did not refuse evil's reset"
    grep -qF "Request 177 from evil refused" "$SB_ROOT/$cm/log/neg.out" || sb_fail "$cm did not refuse evil's step report"
    grep -qF "Request 183 from evil refused" "$SB_ROOT/$cm/log/neg.out" || sb_fail "$cm did not refuse evil's 183"
    [[ $(mc_outs $cm 181) == "$before181" ]] || sb_fail "evil's reset made $cm fetch jobs"
done
echo "ok: a host outside the clusters is refused by alpha's SSL port, alpha's schedd and the central managers"

# -- 5: the parts of a running step: who may speak for them -------------------------
# J4 runs on a1 and b1.  A user on b1 (no cluster key: unsealed), a daemon
# of beta's that the step was not given (bcm, which holds the key) and the
# host outside the clusters send b1's report of its part's end: each is
# refused and changes nothing.
mc_wait_starts $S4 30 a1 b1 || sb_fail "$S4 did not start on a1 and b1"
until_ok 20 grep -qF "Step $S4 (Running) written to the job queue" "$LOG" || sb_fail "$S4 does not run"
DRIVER=$PEERS/tq_startd_driver
# The user's own copy, with the installed library: the build tree may lie
# under a directory the user cannot enter.
DRIVER_U=$(sb_user_copy "$DRIVER") || sb_fail "cannot copy the startd driver for the user"
T4=$(awk -F"$TAB" -v s="step=\"$S4\"" '$2 == "out" && $3 == 63 && index($6, s) == 1' "$SB_ROOT/b1/startd.rec" |
    sed -n 's/.*dispatch=\([0-9]*\).*/\1/p' | head -1)
[[ -n $T4 ]] || sb_fail "no dispatch time of $S4 in b1's reports"
DRIVER_CMD=("$DRIVER")
report() { "$@" "${DRIVER_CMD[@]}" report --schedd a1 --step "$S4" --code 11 --dispatch "$T4" --exit 0 --timeout-ms 3000; }
writes() { count_of "$LOG" "JOBQ: Step $S4 ("; }
before=$(writes)
unproven=$(count_of "$LOG" "The request proves no daemon: it is not sealed with the cluster key.")
DRIVER_CMD=(env "LD_LIBRARY_PATH=${TQ_PREFIX:?installed prefix}/lib" "$DRIVER_U")
report mc_as_user b1 >/dev/null 2>&1 && sb_fail "a user's report from b1 was answered"
DRIVER_CMD=("$DRIVER")
until_ok 10 grep -qF "Transaction JobStatus (63) from b1 refused" "$LOG" || sb_fail "the user's report from b1 was not refused"
[[ $(count_of "$LOG" "The request proves no daemon") == $((unproven + 1)) ]] || sb_fail "the user's report was not told unproven"
report sb_run bcm >/dev/null 2>&1 && sb_fail "bcm's report was answered"
until_ok 10 grep -qF "Transaction JobStatus (63) from bcm refused" "$LOG" || sb_fail "bcm's report was not refused"
[[ $(count_of "$LOG" "The request proves no daemon") == $((unproven + 1)) ]] || sb_fail "bcm's report was not proven"
report sb_run evil >/dev/null 2>&1 && sb_fail "evil's report was answered"
grep -qF "from evil refused" "$LOG" && sb_fail "evil's connection reached a handler's filter"
sleep 1
[[ $(writes) == "$before" ]] || sb_fail "a refused report changed $S4: $(grep -F "JOBQ: Step $S4 (" "$LOG" | tail -n +$((before + 1)))"
echo "ok: a user on b1, beta's central manager host and evil send b1's report of $S4: refused, nothing changes"
# b1's startd killed under the running step: beta's central manager misses
# its machine updates and tells alpha's schedd of the failure over SSL,
# which takes it as a failure of the step's machine b1.
[[ $(mc_recs "$SB_ROOT/bcm/neg.rec" out 2 "\"$S4\"") == 0 ]] || sb_fail "beta's central manager found b1 failed before"
idles=$(count_of "$LOG" "JOBQ: Step $S4 (Idle) written")
kill -KILL "$STARTD_PID_b1" 2>/dev/null || sb_fail "cannot kill b1's startd"
until_ok 40 some "$SB_ROOT/bcm/neg.rec" out 2 "\"$S4\"" || sb_fail "beta's central manager sent no MachineFailure for $S4"
awk -F"$TAB" -v s="\"$S4\"" '$2 == "out" && $3 == 2 && index($6, s) > 0 && $7 == "int:1"' "$SB_ROOT/bcm/neg.rec" |
    grep -q . || sb_fail "alpha's schedd did not take beta's MachineFailure"
grep -qF "MACH_FAILURE: Received step id $S4 from Central Manager on bcm." "$LOG" || sb_fail "no failure of $S4 from bcm"
grep -F "from bcm refused" "$LOG" | grep -qF "MachineFailure" && sb_fail "beta's MachineFailure was refused"
vacated() { [[ $(count_of "$LOG" "JOBQ: Step $S4 (Idle) written") -gt $idles ]]; }
until_ok 10 vacated || sb_fail "$S4 was not vacated after b1 failed"
echo "ok: b1's startd killed: beta's central manager tells alpha's schedd over SSL, $S4 is vacated"
# beta's other machine b2 comes up: beta's central manager gives it the
# step, and alpha's schedd lets b2's startd and starter in (b2 is neither
# a schedd nor a central manager of any cluster) while the step holds it.
autonomous_startd b2 --schedd-list b1,a1 --central-manager bcm --max-starters 4 --update-interval 2
mc_wait_starts $S4 40 b2 || sb_fail "$S4 did not start again on b2"
until_ok 20 grep -qF "STATUS_UPDATE: Step $S4 receiving status RUNNING from Startd on machine b2." "$LOG" ||
    sb_fail "alpha's schedd took no report of b2 for $S4"
grep -F "from b2 refused" "$LOG" && sb_fail "alpha's schedd refused a request of b2"
grep -qF "Connections from 10.254.0.23," "$LOG" && sb_fail "alpha's schedd closed b2's connections"
echo "ok: $S4 starts again on beta's startd-only machine b2, whose startd alpha's schedd lets in for the step"

for c in alpha beta gamma; do
    mc_down $c
    [[ $SSTATUS == 0 ]] || sb_fail "$c's schedd ended with $SSTATUS"
done
echo "PASS: scale-across steps with automatic central managers"
