#!/usr/bin/env bash
# The road of one job, timed, in the sandbox: our schedd with the
# autonomous central manager and startd stand-ins, jobs of /bin/true
# submitted with the real tqsubmit by an ordinary user.
#
#  1. latency: 200 jobs one after the other, the
#     time from tqsubmit's start to the job's record in the history file;
#     the median must be at most 50 ms and the 95th percentile at most
#     100 ms.
#  2. throughput: 2,000 jobs from 8 submitters through four startds of 8
#     slots each, jobs completed per second from the first submission to
#     the last history record; at least half the rate of the machine's
#     floor, measured in the same run: 2,000 runs of /bin/true forked and
#     reaped through 32 slots.
# The schedd's and the central manager's intervals are at their test
# settings. Prints each figure beside its goal; exits 1 when one misses or a
# run fails. After the throughput run it prints the processor time per job
# of the schedd, the central manager and the startds (and of their reaped
# children: the starters, tqcheckpriv and the programs), and the load.
#
# Run by hand, as root, from the source tree after a build:
#   bash tests/cluster/run-sandboxed 1200 bench/road_bench.sh build [LATENCY_JOBS [THROUGHPUT_JOBS [disk|tmpfs]]]
# ROAD_LOOPS=N: N submitters instead of 8 in the throughput run (each job
# still submitted by its own tqsubmit as the user).
# ROAD_TRACE=DIR (a directory outside the sandbox): the stand-ins keep
# record files, the latency run writes the times of each job, and both go
# to DIR at the end, for bench/road_trace.py to lay out stage by stage.
source "$SB_LIB"
LJOBS=${2:-200}
TJOBS=${3:-2000}
WHERE=${4:-disk}
sb_init_build "${1:?build dir}"
source "$(dirname "$0")/../tests/cluster/schedd_lib.sh"
TRACE=${ROAD_TRACE:-}
GOAL_MS=50
GOAL_P95_MS=100
STARTDS=(n1 n2 n3 n4)

for i in "${!STARTDS[@]}"; do
    sb_host "${STARTDS[$i]}" "10.254.0.$((11 + i))" || sb_fail "cannot add ${STARTDS[$i]}"
done
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory"
MACHINES="${STARTDS[*]}"
# Every machine runs a startd with 8 slots; n1 is the central manager and
# the schedd too.  The central manager learns the slots from each machine's
# max_starters (without it, one slot a machine).
SLOTS=8
schedd_config SCHEDD_INTERVAL=2 "machine_list=${MACHINES}" || sb_fail "configuration not loaded"
sb_run $H sed -i "s|^    resource_manager = true\$|&\n    max_starters = $SLOTS|" /etc/talvoren/talvo.config &&
    sb_run $H grep -q "^    max_starters = $SLOTS\$" /etc/talvoren/talvo.config || sb_fail "no max_starters for $H"
for h in "${STARTDS[@]:1}"; do printf '\n%s: type = machine\n    startd = true\n    max_starters = %s\n' "$h" $SLOTS; done |
    sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "the startd machines were not configured"
if [[ $WHERE == disk ]]; then
    # The sandbox's tree is a tmpfs, where a sync costs nothing: the spool
    # goes to the machine's disk (this run's private directory) instead.
    DISK=$SB_RUN_DIR/spool
    mkdir -p "$DISK" || sb_fail "no spool on the disk"
    sb_run $H sed -i "s|^SPOOL .*|SPOOL = $DISK|" /etc/talvoren/talvo.config || sb_fail "cannot move the spool"
    sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "configuration with the spool on the disk not loaded"
else
    DISK=$HR/spool
fi
echo "spool: $WHERE ($DISK)"
HIST=$DISK/history

sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --port-file "$HR/neg.ports" --log "$HR/log/NegotiatorLog" \
    ${TRACE:+--record "$HR/neg.rec"} ||
    sb_fail "no central manager"
NEGPID=$SB_LAST_PID
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"

# startd_up HOST SLOTS: the autonomous startd of HOST.
startd_up() {
    local h=$1 r=$SB_ROOT/$1
    mkdir -p "$r/execute" "$r/log"
    sb_bg "$h" startd.out "$PEERS/Talvo_startd" -f -c "$r/comm" --autonomous --execute-dir "$r/execute" \
        --starter "$PEERS/Talvo_starter" --checkpriv "$BIN/tqcheckpriv" --schedd-list "$H" \
        --machine-list "${MACHINES// /,}" --max-starters "$2" --log "$r/log/StartLog" ${TRACE:+--record "$r/startd.rec"} ||
        sb_fail "no startd on $h"
    STARTD_PIDS+=("$SB_LAST_PID")
    sb_wait_port "$h" 9611 tcp 10 || sb_fail "the startd of $h does not listen"
}
STARTD_PIDS=()

# cpu_ms PID: the processor time (user and system, ms) of the process and,
# after a space, that of its children it has reaped.
cpu_ms() {
    local st tck
    tck=$(getconf CLK_TCK) && st=$(<"/proc/$1/stat") || return 1
    # The fields after the command's closing parenthesis start at the
    # third: utime, stime, cutime and cstime are the 14th to the 17th.
    st=${st##*) }
    set -- $st
    echo "$(((${12} + ${13}) * 1000 / tck)) $(((${14} + ${15}) * 1000 / tck))"
}
# cpu_all: the times of the schedd, the central manager and the startds
# (their children: the starters and the programs), one line each.
cpu_all() {
    echo "schedd $(cpu_ms "$SPID")"
    echo "central_manager $(cpu_ms "$NEGPID")"
    local p sd=0 sc=0 a b
    for p in "${STARTD_PIDS[@]}"; do
        read -r a b < <(cpu_ms "$p")
        sd=$((sd + a)) sc=$((sc + b))
    done
    echo "startds $sd $sc"
}

U=$HR/user
sb_run $H mkdir -p "$U" && sb_run $H chown 65534:65534 "$U" || sb_fail "no user directory"
sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ sh -c \
    "cd '$U' && printf 'executable = /bin/true\nnotification = never\nqueue\n' >one.jcf" || sb_fail "no job command file"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen"
for ((i = 0; i < 50; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
sb_run $H chmod 0755 "$HR/comm"
RB=$B/bench/road_bench
MISSED=0

for h in "${STARTDS[@]}"; do startd_up "$h" $SLOTS; done
sleep 2
# A schedd that ends during a run is told to the bench, which stops waiting
# for its records then (the run fails at once, not after the time-out).
GONE=$SB_RUN_DIR/schedd.gone
(while kill -0 "$SPID" 2>/dev/null; do sleep 0.5; done; echo "road_bench.sh: the schedd ended during the run" >&2;
    : >"$GONE") &
WATCH=$!
echo "== latency: $LJOBS jobs one after the other"
ROAD_SCHEDD_GONE=$GONE ROAD_TRACE_JOBS=${TRACE:+$HR/latency.times} sb_run $H "$RB" latency 65534 65534 "$U" "$SUBMIT" "$HR/comm" "$HIST" "$LJOBS" "$GOAL_MS" "$GOAL_P95_MS" || MISSED=1

LOOPS=${ROAD_LOOPS:-8}
echo "== throughput: $TJOBS jobs from $LOOPS submitters, ${#STARTDS[@]} startds with 8 slots each"
CPU0=$(cpu_all)
ROAD_SCHEDD_GONE=$GONE sb_run $H "$RB" throughput 65534 65534 "$U" "$SUBMIT" "$HR/comm" "$HIST" "$TJOBS" "$LOOPS" || MISSED=1
CPU1=$(cpu_all)
# Where the processor time of the throughput run went, per job (the
# submitters' own is not counted: tqsubmit runs as the user, outside).
paste <(echo "$CPU0") <(echo "$CPU1") | while read -r name a0 b0 _ a1 b1; do
    awk -v n="$name" -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v j="$TJOBS" \
        'BEGIN { printf "cpu     %-16s %7.2f ms per job, its children %7.2f ms per job\n", n, a / j, b / j }'
done
echo "load    $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 minutes) on $(nproc) processors"
[[ -e $GONE ]] && sb_fail "the schedd ended during the run"
kill "$WATCH" 2>/dev/null
wait "$WATCH" 2>/dev/null

n=$(sb_run $H "$TQ_TOOLS/tq_history_dump" "$HIST" | grep -c '^  exit: *exited 0$')
want=$((LJOBS + TJOBS))
[[ $n == "$want" ]] || sb_fail "the history holds $n records that exited 0, not $want"
echo "the history holds all $want records, every one exited 0"
schedd_stop TERM 60
if [[ -n $TRACE ]]; then
    mkdir -p "$TRACE" && cp "$HR/neg.rec" "$HR/latency.times" "$TRACE/" &&
        for h in "${STARTDS[@]}"; do cp "$SB_ROOT/$h/startd.rec" "$TRACE/startd-$h.rec"; done ||
        sb_fail "the trace could not be kept in $TRACE"
fi
exit $MISSED
