#!/usr/bin/env bash
# Submissions per second through the real tqsubmit process, against the
# schedd in the sandbox with the central manager stand-in acknowledging:
# 2,000 runs one after the other and 8 parallel loops of 500, every job on
# disk (synced) before its acknowledgement.  Beside them the rate of the
# intake alone (no process start per job), also measured with the cluster
# key put aside (daemons that prove nothing) to show what the daemons'
# proof costs, and the disk's synced writes.
# The goals come from the machine's floor, measured in the same run and on
# the same disk (floor_bench), in rounds that alternate with the
# submissions': serial submissions at least half of a loop that starts
# /bin/true and does one fdatasync per iteration, the eight loops at least
# half of eight such loops side by side; and tqsubmit's own
# start at most twice that of a bare program linked with its libraries.
# Prints each figure beside its goal; exits 1 when one misses.  At the end
# the schedd is killed (-9) and restarted: its read-back must find every
# job that was acknowledged, or the run fails.
#
# Run by hand, as root, from the source tree after a build:
#   bash tests/cluster/run-sandboxed 900 bench/submit_bench.sh build
# Arguments: the build directory; optionally the serial count and the
# runs per loop (defaults 2000 and 500), "tmpfs" to keep the spool in the
# sandbox's memory file system (no real sync) for comparison, and the
# rounds of the intake with and without the cluster key (default 3).
source "$SB_LIB"
sb_init
B=$(cd "${1:?build dir}" && pwd)
SERIAL=${2:-2000}
PER=${3:-500}
WHERE=${4:-disk}
ROUNDS=${5:-3}
BIN=$B/bin
EX=$(cd "$(dirname "$0")/.." && pwd)/examples
PEERS=$B/peers
# The schedd library takes the test tools from the build tree.
export TQ_TOOLS=${TQ_TOOLS:-$BIN}
source "$(dirname "$0")/../tests/cluster/schedd_lib.sh"
SUBMIT=$PEERS/tqsubmit
FLOOR=$B/bench/floor_bench

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory"
schedd_config SCHEDD_INTERVAL=600 || sb_fail "configuration not loaded"
# The sandbox's own tree is a tmpfs, where a sync costs nothing: the spool
# goes to the machine's disk (this run's private directory) instead.
if [[ $WHERE == tmpfs ]]; then
    DISK=$HR/spool
else
    DISK=$SB_RUN_DIR/spool
    mkdir -p "$DISK" || sb_fail "no spool on the disk"
    sb_run $H sed -i "s|^SPOOL .*|SPOOL = $DISK|" /etc/talvoren/talvo.config || sb_fail "cannot move the spool"
    sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "configuration with the spool on the disk not loaded"
fi
echo "spool: $WHERE ($DISK)"
# start_peers / stop_peers: the central manager and resource manager
# stand-ins (they read the cluster key, as the schedd does, when they start).
start_peers() {
    rm -f "$HR/neg.ports"
    sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --port-file "$HR/neg.ports" || sb_fail "no central manager"
    NEG_PID=$SB_LAST_PID
    wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
    resmgr_start || sb_fail "the resource manager did not come up"
    RMD_PID=$RESMGR_PID
}
stop_peers() {
    local p i
    for p in $NEG_PID $RMD_PID; do
        kill "$p" 2>/dev/null
        for ((i = 0; i < 50; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    done
}

U=$HR/user
sb_run $H mkdir -p "$U" && sb_run $H chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\ntrue\n' >w.sh && chmod 0755 w.sh &&
    printf 'executable = ./w.sh\nqueue\n' >one.jcf" || sb_fail "no job command file"

up() {
    start_peers
    schedd_start
    sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen"
    for ((i = 0; i < 50; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
    sb_run $H chmod 0755 "$HR/comm"
}
# The intake with and without the daemons' proof: without it the cluster
# key is put aside, so that the schedd and the stand-ins start without it
# and seal nothing.  The two run in turn (which goes first alternates), each
# on a schedd just started with nothing else running, and each figure is the
# better of ROUNDS rounds: the machine is shared, and one slow round says
# nothing about the proof.  Then the schedd starts with the key for every
# figure below.
KEY=/etc/talvoren/security/cluster.key
best() { awk -v a="${1#intake }" -v b="${2#intake }" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }
intake=0 intake8=0 plain=0 plain8=0
# measure key|nokey: the two intake figures on a schedd just started.
measure() {
    if [[ $1 == nokey ]]; then
        sb_run $H mv "$KEY" "$KEY.aside" || sb_fail "cannot put the cluster key aside"
    fi
    : >"$SCHEDLOG"
    up
    if [[ $1 == nokey ]]; then
        grep -qF "No cluster key" "$SCHEDLOG" || sb_fail "the schedd read a cluster key that was put aside"
    else
        grep -qF "No cluster key" "$SCHEDLOG" && sb_fail "the schedd runs without the cluster key"
    fi
    local one eight
    one=$(as_user sh -c "cd '$U' && '$B/bench/submit_bench' intake one.jcf '$HR/comm' $PER 1") || sb_fail "intake run failed"
    eight=$(as_user sh -c "cd '$U' && '$B/bench/submit_bench' intake one.jcf '$HR/comm' $PER 8") ||
        sb_fail "intake run failed"
    echo "round $r, ${1/nokey/without the key}: ${one#intake } and ${eight#intake } jobs/s"
    if [[ $1 == nokey ]]; then
        plain=$(best "$plain" "$one") plain8=$(best "$plain8" "$eight")
    else
        intake=$(best "$intake" "$one") intake8=$(best "$intake8" "$eight")
    fi
}
# down: stops the schedd and the stand-ins and puts the key back.
down() {
    schedd_stop TERM 60
    stop_peers
    if sb_run $H test -f "$KEY.aside"; then
        sb_run $H mv "$KEY.aside" "$KEY" || sb_fail "cannot put the cluster key back"
    fi
}
for ((r = 1; r <= ROUNDS; r++)); do
    if ((r % 2)); then
        measure nokey; down; measure key; down
    else
        measure key; down; measure nokey; down
    fi
done
: >"$SCHEDLOG"
up
grep -qF "No cluster key" "$SCHEDLOG" && sb_fail "the schedd runs without the cluster key"

now() { date +%s.%N; }
rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f", n / (b - a) }'; }
MISSED=0

# The submissions and the floor take turns, in FLOOR_ROUNDS rounds of a quarter
# each, so that both see the same disk: its speed here moves by half within
# a minute with what the machine's other users do.  Before each floor round
# the schedd's syncs of the submissions just made (the carried files it
# syncs once the intake pauses) are given a second to end: the floor is
# measured on a disk that the schedd leaves alone.
FLOOR_ROUNDS=4
SETTLE=1
add() { awk -v s="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.6f", s + b - a }'; }
serialSecs=0 floor1Secs=0 parallelSecs=0 floor8Secs=0
for ((r = 0; r < FLOOR_ROUNDS; r++)); do
    n=$((SERIAL / FLOOR_ROUNDS))
    t0=$(now)
    as_user sh -c "cd '$U' && i=0; while [ \$i -lt $n ]; do '$SUBMIT' -c '$HR/comm' one.jcf >/dev/null || exit 1; i=\$((i+1)); done" ||
        sb_fail "a serial submission failed"
    t1=$(now)
    serialSecs=$(add "$serialSecs" "$t0" "$t1")
    sleep "$SETTLE"
    f=$(sb_run $H "$FLOOR" floor "$DISK" "$n" 1) || sb_fail "the serial floor failed"
    floor1Secs=$(add "$floor1Secs" 0 "$f")
done
for ((r = 0; r < FLOOR_ROUNDS; r++)); do
    n=$((PER / FLOOR_ROUNDS))
    t0=$(now)
    as_user sh -c "cd '$U' && for l in 1 2 3 4 5 6 7 8; do
          ( i=0; while [ \$i -lt $n ]; do '$SUBMIT' -c '$HR/comm' one.jcf >/dev/null || exit 1; i=\$((i+1)); done ) &
          pids=\"\$pids \$!\"
        done; fail=0; for p in \$pids; do wait \$p || fail=1; done; exit \$fail" ||
        sb_fail "a parallel submission failed"
    t1=$(now)
    parallelSecs=$(add "$parallelSecs" "$t0" "$t1")
    sleep "$SETTLE"
    f=$(sb_run $H "$FLOOR" floor "$DISK" "$n" 8) || sb_fail "the parallel floor failed"
    floor8Secs=$(add "$floor8Secs" 0 "$f")
done
# What the rounds ran (the counts rounded down to whole rounds).
SDONE=$((SERIAL / FLOOR_ROUNDS * FLOOR_ROUNDS))
PDONE=$((PER / FLOOR_ROUNDS * FLOOR_ROUNDS))
serial=$(rate "$SDONE" 0 "$serialSecs")
parallel=$(rate $((8 * PDONE)) 0 "$parallelSecs")
floor1=$(rate "$SDONE" 0 "$floor1Secs")
floor8=$(rate $((8 * PDONE)) 0 "$floor8Secs")

fsync=$(sb_run $H "$B/bench/submit_bench" fsync "$DISK" 3) || sb_fail "fsync run failed"

stored=$(grep -c "JOB_ARRIVED: Receiving job" "$SCHEDLOG")
echo "submissions through tqsubmit ($((SDONE + 8 * PDONE)) jobs, $stored arrivals logged since the last start):"
printf '%-34s %8s jobs/s\n' "serial ($SDONE runs)" "$serial"
printf '%-34s %8s jobs/s\n' "8 parallel loops (8 x $PDONE)" "$parallel"
sb_run $H "$FLOOR" submission "$DISK" "$SDONE" "$PDONE" "$serial" "$parallel" "$floor1" "$floor8" || MISSED=1
as_user sh -c "cd '$U' && '$FLOOR' start '$SUBMIT' '$B/bench/tqsubmit_bare' '$U' 400" || MISSED=1
printf '%-34s %8s jobs/s   without the cluster key %s (best of %d rounds)\n' \
    "intake alone, 1 connection at a time" "$intake" "$plain" "$ROUNDS"
printf '%-34s %8s jobs/s   without the cluster key %s (best of %d rounds)\n' "intake alone, 8 threads" "$intake8" \
    "$plain8" "$ROUNDS"
# The daemons' proof may cost at most a tenth of the intake's rate.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }
for pair in "1 connection at a time:$intake:$plain" "8 threads:$intake8:$plain8"; do
    IFS=: read -r what with without <<<"$pair"
    r=$(ratio "$with" "$without")
    if awk -v r="$r" 'BEGIN { exit !(r >= 0.9) }'; then
        printf '%-34s %8s          goal 0.90: met\n' "intake with/without key, $what" "$r"
    else
        printf '%-34s %8s          goal 0.90: MISSED\n' "intake with/without key, $what" "$r"
        MISSED=1
    fi
done
printf '%-34s %8s writes/s\n' "synced 4 KiB writes in the spool" "${fsync#fsync }"
[[ -f $DISK/job_queue.pag ]] || sb_fail "the job queue was not on the disk"
# Every acknowledged job is in the queue: the schedd is killed and its
# read-back must find each one.
# The intake rounds: one run with and one without the key each.
runs=$((2 * ROUNDS))
want=$((SDONE + 8 * PDONE + runs * (PER + 8 * PER)))
schedd_stop KILL 30
: >"$SCHEDLOG"
schedd_start
wait_for "$SCHEDLOG" " steps read from the job queue." 120 || sb_fail "no read-back after kill -9"
got=$(sed -n 's/^.* \([0-9][0-9]*\) jobs with [0-9]* steps read from the job queue\..*$/\1/p' "$SCHEDLOG" | tail -1)
[[ $got == "$want" ]] || sb_fail "after kill -9 the queue holds ${got:-no} jobs, not the $want acknowledged"
echo "after kill -9 the read-back finds all $want acknowledged jobs"
schedd_stop TERM 60
exit $MISSED
