#!/usr/bin/env bash
# tqrq -w against the real resource manager and two autonomous startds:
# two jobs of carol run, one on n1 and one on n2; tqrq -w prints for each
# running step the statistics its startd reads of the step's processes
# (memory above 0), in the answer's order, exit 0, also for an ordinary
# user on n2; -w -h asks that host alone (another step there, or a
# requester outside the startds' machine list: no status);
# with the first startd killed the walk gives 7261-301 for n1, still
# prints n2's statistics, and exits 1; -w -h n1 then gives 7261-301 and
# exit 1 as well.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/query_lib.sh"
Q=$BIN/tqrq

# A slower machine clock: a startd that is killed is taken for down only
# after three update intervals, so the walk below still sees its step run.
query_cluster MACHINE_UPDATE_INTERVAL=5
autonomous_startd n1 --machine-list n1,n2 --max-starters 1 --resource-manager n1
autonomous_startd n2 --machine-list n1,n2 --max-starters 1 --resource-manager n1
schedd_up
sb_run n2 useradd --no-create-home --shell /usr/sbin/nologin --user-group dora || sb_fail "cannot add dora on n2"

# q [ARGS...]: tqrq on n1 as root; output in $OUT, exit code in $RC.
q() {
    OUT=$(sb_run n1 timeout 60 "$Q" "$@" 2>&1)
    RC=$?
}

echo "== no job: no status, exit 0"
q -w
[[ $RC -eq 0 && $OUT == 'tqrq: There is currently no job status to report.' ]] || sb_fail "no job: exit $RC: $OUT"

echo "== two jobs of carol, one running on each startd"
U=$HR/home/carol
for h in n1 n2; do
    sb_run $h useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
        sb_fail "cannot add the user carol on $h"
done
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
# The step holds some memory of its own (a shell variable of about 4 MiB)
# and then sleeps.
printf '#!/bin/bash\nx=$(head -c 4000000 /dev/zero | tr "\\\\0" a)\nsleep 120\n' >"$U/hold.sh" && chmod 0755 "$U/hold.sh"
printf 'executable = ./hold.sh\nclass = batch\nnotification = never\nqueue\n' >"$U/hold.jcf"
sb_run n1 chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
ids=()
for i in 1 2; do
    id=$(sb_run n1 setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' hold.jcf") || sb_fail "tqsubmit failed: $id"
    ids+=("$id")
done
j1=${ids[0]##*.} j2=${ids[1]##*.}
for ((i = 0; i < 200; i++)); do
    q
    [[ $(grep -cE '^n1\.[0-9]+\.0@n1 +carol .* R ' <<<"$OUT") -eq 2 ]] && break
    sleep 0.2
done
grep -qE "^n1\.$j1\.0@n1 .* R +batch +n1 *$" <<<"$OUT" || sb_fail "job $j1 does not run on n1: $OUT"
grep -qE "^n1\.$j2\.0@n1 .* R +batch +n2 *$" <<<"$OUT" || sb_fail "job $j2 does not run on n2: $OUT"
# Until the steps' programs hold their memory.
sleep 2

# block STEP HOST: the header and the statistics block of HOST, numbers as N.
block() {
    printf '%s\n' "=============== Job Step $1 ===============" "$2:" \
        $'\tResource: CPU' $'\t\tsnapshot: N' $'\t\ttotal: N' \
        $'\tResource: Real Memory' $'\t\tsnapshot: N' $'\t\thigh water: N' \
        $'\tResource: Virtual Memory' $'\t\tsnapshot: N' $'\t\thigh water: N' \
        $'\tResource: Large Page Memory' $'\t\tsnapshot: N'
}
masked() { sed -E 's/(snapshot|total|high water): -?[0-9]+$/\1: N/' <<<"$OUT"; }
# value HOST N: the number of the Nth value line (CPU snapshot, total, resident,
# most resident, virtual, most virtual) after "HOST:".
value() { awk -v h="$1:" -v n="$2" '$0 == h { c = 1; next } c && /^\t\t/ { if (--n == 0) { print $NF; exit } }' <<<"$OUT"; }

echo "== tqrq -w: the statistics of both startds"
q -w
[[ $RC -eq 0 ]] || sb_fail "tqrq -w: exit $RC: $OUT"
sb_expect_eq "tqrq -w" "$(block "n1.$j1.0" n1; block "n1.$j2.0" n2)" "$(masked)"
for h in n1 n2; do
    rss=$(value $h 3) hwm=$(value $h 4) vm=$(value $h 5) vpeak=$(value $h 6)
    ((rss > 4000 && hwm >= rss && vm > rss && vpeak >= vm)) ||
        sb_fail "$h: resident $rss, most $hwm, virtual $vm, most $vpeak KiB: $OUT"
    echo "ok: $h: resident $rss KiB (most $hwm), virtual $vm KiB (most $vpeak), CPU $(value $h 2) ms"
done
OUT=$(as_user n2 dora "$Q" -w 2>&1)
RC=$?
[[ $RC -eq 0 ]] || sb_fail "dora on n2: exit $RC: $OUT"
sb_expect_eq "dora's tqrq -w on n2" "$(block "n1.$j1.0" n1; block "n1.$j2.0" n2)" "$(masked)"
q -w "n1.$j2"
sb_expect_eq "tqrq -w with a job list" "$(block "n1.$j2.0" n2)" "$(masked)"
echo "ok: both startds' statistics, in the answer's order, for root and for an ordinary user"

echo "== -w -h: that host alone"
q -w -h n2 -j "n1.$j2.0"
[[ $RC -eq 0 ]] || sb_fail "-w -h n2: exit $RC: $OUT"
sb_expect_eq "-w -h n2" "$(block "n1.$j2.0@n2" n2)" "$(masked)"
q -w -h n2 -j "n1.$j1.0"
[[ $RC -eq 0 && $OUT == 'tqrq: There is currently no job status to report.' ]] ||
    sb_fail "-w -h n2 with n1's step: exit $RC: $OUT"
# n3 is no machine of the startds' machine list: no statistics for it.
OUT=$(sb_run n3 timeout 60 "$Q" -w -h n2 -j "n1.$j2.0" 2>&1)
RC=$?
[[ $RC -eq 0 && $OUT == 'tqrq: There is currently no job status to report.' ]] ||
    sb_fail "-w -h n2 from n3: exit $RC: $OUT"
grep -q 'Query.*none: not of the cluster' "$SB_ROOT/n2/startd.rec" || sb_fail "n2 did not record the refusal of n3"
echo "ok: -w -h asks one startd; a step that does not run there, and a host outside the cluster, have no status"

echo "== the first startd killed: 7261-301 for n1, n2 still listed, exit 1"
kill -KILL "$STARTD_PID_n1"
for ((i = 0; i < 50; i++)); do kill -0 "$STARTD_PID_n1" 2>/dev/null || break; sleep 0.1; done
kill -0 "$STARTD_PID_n1" 2>/dev/null && sb_fail "the startd of n1 outlived kill -9"
q -w
[[ $RC -eq 1 ]] || sb_fail "tqrq -w with n1's startd down: exit $RC: $OUT"
sb_expect_eq "tqrq -w with n1's startd down" "$(printf '%s\n' "=============== Job Step n1.$j1.0 ===============" \
    'tqrq: 7261-301 An error occurred while receiving data from the Talvo_startd daemon on host n1.'
    block "n1.$j2.0" n2)" "$(masked)"
q -w -h n1 -j "n1.$j1.0"
[[ $RC -eq 1 ]] || sb_fail "-w -h n1 with its startd down: exit $RC: $OUT"
sb_expect_eq "-w -h n1 with its startd down" \
    'tqrq: 7261-301 An error occurred while receiving data from the Talvo_startd daemon on host n1.' "$OUT"
echo "ok: 7261-301 for the startd that is down, the other one listed, exit 1"
for h in n1 n2; do
    for p in $(sb_run $h pgrep -u carol); do sb_run $h kill -KILL "$p" 2>/dev/null; done
done
schedd_stop TERM 20
echo "PASS: tqrq -w: the startds' statistics of running steps, one host with -h, a startd that is down"
