#!/usr/bin/env bash
# Checks run-sandboxed from the outside: exit statuses and time limits come
# through, a world is invisible to the machine while it runs, and nothing of
# it (process, namespace, mount, System V object, run directory) is left
# after it ended, however it ended. Also checks that the leftover detector
# really reports what it is meant to find.
# Usage: runner_test.sh PATH/TO/run-sandboxed   (as root; TQ_NETTOOL set)
set -u
runner=${1:?usage: runner_test.sh PATH/TO/run-sandboxed}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/leftovers.sh"
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIP: needs root"
    exit 77
fi

out=$(mktemp -d /tmp/tq-runner-test.XXXXXX) || exit 1
trap 'rm -rf --one-file-system -- "$out"' EXIT
failures=0

fail() {
    printf 'FAIL: %s\n' "$*"
    failures=$((failures + 1))
}
ok() { printf 'ok: %s\n' "$*"; }

# Namespaces (from a copied ledger) that some process of the run still
# uses. Only processes of this run count: the kernel reuses the numbers of
# freed namespaces, and a world of a test running beside this one may get
# one of them (see sb_procs_in in leftovers.sh), so only processes that
# started before the run ended (TICKS) are looked at. A dying PID namespace
# may need a moment, as in the runner's own check.
ns_in_use() {
    local i left
    for ((i = 0; i < 30; i++)); do
        left=$(sb_procs_in "$1" "$2" | awk '{ print $2 }' | sort -u)
        [[ -z $left ]] && break
        sleep 0.1
    done
    printf '%s' "$left"
}

# run_world NAME LIMIT SCRIPT-TEXT: runs the text as a world script; sets
# rc, took (seconds), log and end_ticks (the moment the run was over).
run_world() {
    local name=$1 limit=$2 start
    printf '%s\n' "$3" >"$out/$name.sh"
    log=$out/$name.log
    start=$SECONDS
    OUT=$out bash "$runner" "$limit" "$out/$name.sh" </dev/null >"$log" 2>&1
    rc=$?
    end_ticks=$(sb_now_ticks)
    took=$((SECONDS - start))
    return "$rc"
}

# Checks that the run whose world wrote $out/NAME.rundir and $out/NAME.ledger
# left nothing behind.
expect_nothing_left() {
    local name=$1 rundir left
    rundir=$(cat "$out/$name.rundir" 2>/dev/null)
    [[ -n $rundir ]] || { fail "$name: world did not report its run directory"; return; }
    [[ -e $rundir ]] && fail "$name: run directory $rundir still exists"
    grep -qF "$rundir" /proc/self/mountinfo && fail "$name: a mount under $rundir is left"
    [[ -s $out/$name.ledger ]] || { fail "$name: world did not copy its ledger"; return; }
    left=$(ns_in_use "$out/$name.ledger" "$end_ticks")
    [[ -z $left ]] || fail "$name: namespaces still in use: $left"
    ok "$name: nothing left"
}

echo "== exit statuses come through"
while read -r want body; do
    run_world status 20 "$body"
    if [[ $rc -eq $want ]]; then ok "'$body' -> $rc"; else fail "'$body' -> $rc, expected $want"; cat "$log"; fi
done <<'EOF'
0 exit 0
3 exit 3
1 source "$SB_LIB"; sb_init; sb_fail "on purpose"
2 source "$SB_LIB"; sb_init; sb_host Bad-Name 10.254.0.5 || exit 2
2 source "$SB_LIB"; sb_init; sb_host gamma 10.254.0.254 || exit 2
2 source "$SB_LIB"; sb_init; sb_host gamma 10.254.0.5; sb_host delta 10.254.0.5 || exit 2
2 source "$SB_LIB"; sb_init; sb_run nosuch true || exit $?
0 source "$SB_LIB"; sb_init; sb_host gamma 10.254.0.5; sb_run gamma true
2 source "$SB_LIB"; sb_init; sb_host gamma..x 10.254.0.5 || exit 2
0 source "$SB_LIB"; sb_init; sb_host gamma.tq-test 10.254.0.5; [[ $(sb_run gamma.tq-test hostname) == gamma.tq-test ]]
3 source "$SB_LIB"; sb_init; sb_host gamma 10.254.0.5; sb_run gamma sh -c "exit 3"
EOF
run_world status 20 'source "$SB_LIB"; sb_init; sb_fail "on purpose"'
grep -q 'FAIL: on purpose' "$log" || fail "sb_fail's reason is not shown"
bash "$runner" 10 /nonexistent/script.sh >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "a missing script is not a usage error"
bash "$runner" 0 "$out/status.sh" >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "a zero time limit is not a usage error"
# Outside a world, sb_init refuses instead of changing the real machine.
(source "$here/sandbox.sh"; sb_init) >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "sb_init did not refuse to run outside a world"
# Without root the runner skips (77) rather than fails.
nobody=(setpriv --reuid 65534 --regid 65534 --clear-groups)
if command -v setpriv >/dev/null && "${nobody[@]}" test -r "$runner" 2>/dev/null; then
    "${nobody[@]}" bash "$runner" 10 "$here/sandbox_test.sh" </dev/null >/dev/null 2>&1
    [[ $? -eq 77 ]] || fail "without root the runner does not skip"
fi
ok "usage errors"

echo "== a world is invisible from outside while it runs"
# shellcheck disable=SC2016
run_world visible 40 '
source "$SB_LIB"; sb_init
echo "$SB_RUN_DIR" >"$OUT/visible.rundir"
sb_host alpha 10.254.0.11 || sb_fail "alpha"
echo "secret of $SB_RUN_DIR" | sb_write_file alpha /etc/Talvo.cfg || sb_fail "write"
sb_run alpha ipcmk -M 1024 >/dev/null || sb_fail "ipcmk in alpha"
ipcmk -S 2 >/dev/null || sb_fail "ipcmk in the world"
{ sb_run alpha ipcs -m; ipcs -s; } | awk "\$1 ~ /^0x/ { print \$1 }" >"$OUT/visible.keys"
sb_bg alpha serve.log "$TQ_NETTOOL" serve tcp 9605 5
sb_wait_port alpha 9605 || sb_fail "no server"
cp "$SB_RUN_DIR/ledger" "$OUT/visible.ledger"
touch "$OUT/visible.ready"
for _ in $(seq 200); do [[ -e $OUT/visible.checked ]] && break; sleep 0.1; done
[[ -e $OUT/visible.checked ]] || sb_fail "the outside check did not finish"
sb_cleanup
cp "$SB_RUN_DIR/ledger" "$OUT/visible.final-ledger"
' &
wpid=$!
for _ in $(seq 200); do [[ -e $out/visible.ready ]] && break; sleep 0.1; done
if [[ -e $out/visible.ready ]]; then
    rundir=$(cat "$out/visible.rundir")
    grep -qsF "secret of $rundir" /etc/Talvo.cfg && fail "alpha's /etc/Talvo.cfg is on the machine"
    [[ -s $out/visible.keys ]] || fail "the world recorded no System V keys"
    while read -r key; do
        ipcs -a | grep -qw -- "$key" && fail "System V key $key of the world is on the machine"
    done <"$out/visible.keys"
    grep -qF "$rundir/" /proc/self/mountinfo && fail "the world's mounts are on the machine"
    ip -o link show | grep -qE ': (sbbr0|sbv[0-9]+)[@:]' && fail "the world's interfaces are on the machine"
    [[ $(hostname) != alpha ]] || fail "the machine took alpha's host name"
    ok "world not visible outside"
else
    fail "the world did not get ready"
fi
touch "$out/visible.checked"
wait "$wpid"
rc=$?
[[ $rc -eq 0 ]] || { fail "visible world failed ($rc)"; cat "$out/visible.log"; }
expect_nothing_left visible
# The runner compares the world's System V keys with the machine's after
# the world ended; that needs the ledger to name every one of them.
while read -r key; do
    grep -q "^ipc [a-z]* $key\$" "$out/visible.final-ledger" 2>/dev/null ||
        fail "the ledger does not name System V key $key"
done <"$out/visible.keys"

echo "== time limits end a world, however stubborn, and leave nothing"
# shellcheck disable=SC2016
stubborn_host='
source "$SB_LIB"; sb_init
echo "$SB_RUN_DIR" >"$OUT/NAME.rundir"
sb_host alpha 10.254.0.11 || sb_fail "alpha"
# Processes that ignore SIGTERM, in a host and in the world, one detached.
sb_bg alpha stubborn.log bash -c "trap \"\" TERM; sleep 1000"
sb_run alpha setsid bash -c "trap \"\" TERM; sleep 1000" </dev/null >/dev/null 2>&1 &
bash -c "trap \"\" TERM; sleep 1000" &
sleep 0.5
cp "$SB_RUN_DIR/ledger" "$OUT/NAME.ledger"
'
run_world graceful 2 "${stubborn_host//NAME/graceful}
sleep 1000"
[[ $rc -eq 124 ]] || { fail "graceful: exit $rc, expected 124"; cat "$log"; }
((took <= 6)) || fail "graceful: took $took s for a 2 s limit"
grep -q 'time limit of 2 s reached' "$log" || fail "graceful: the time limit is not reported"
ok "graceful: ended after $took s"
expect_nothing_left graceful

# A world whose first process ignores SIGTERM is killed 5 s later.
run_world killed 2 "${stubborn_host//NAME/killed}
trap '' TERM; trap - EXIT
while :; do sleep 1; done"
[[ $rc -eq 137 ]] || { fail "killed: exit $rc, expected 137"; cat "$log"; }
grep -q 'killed after the time limit of 2 s' "$log" || fail "killed: the kill is not reported"
((took <= 12)) || fail "killed: took $took s for a 2+5 s limit"
ok "killed: ended after $took s"
expect_nothing_left killed

echo "== the leftover detector finds what is left"
# In private namespaces of our own, so that nothing here touches the machine.
fake=$out/fake
mkdir -p "$fake/root"
unshare --mount --ipc --net --pid --fork --mount-proc --propagation private bash -c '
    source "$1/leftovers.sh"; fake=$2
    ipcs_key() { ipcs -m | awk -v id="$1" "\$2 == id { print \$1 }"; }
    : >"$fake/ledger"; : >"$fake/ipc-before"
    sb_leftovers "$fake" >/dev/null || { echo "FAIL: an empty ledger reports leftovers"; exit 1; }
    id=$(ipcmk -M 512 | sed "s/.*: //"); key=$(ipcs_key "$id")
    old=$(ipcmk -M 512 | sed "s/.*: //"); oldkey=$(ipcs_key "$old")
    echo "shm $oldkey" >"$fake/ipc-before"
    {
        echo "ns $(readlink /proc/self/ns/net)"
        echo "ns $(readlink /proc/self/ns/pid)"
        echo "ipc shm $key"
        echo "ipc shm $oldkey"
    } >"$fake/ledger"
    mount -t tmpfs fake "$fake/root"
    ip link add sbbr0 type bridge
    # In a listed network namespace but a PID namespace of no run: not ours
    # (a process of a run never leaves the run'"'"'s PID namespaces).
    unshare --pid --fork sleep 30 & holder=$!
    for _ in 1 2 3 4 5 6 7 8 9 10; do other=$(pgrep -P "$holder" sleep) && break; sleep 0.1; done
    found=$(sb_leftovers "$fake"); status=$?
    kill "$holder" 2>/dev/null
    printf "%s\n" "$found" | sed "s/^/  /"
    [[ $status -eq 1 ]] || echo "FAIL: leftovers not reported"
    grep -q "leftover: process" <<<"$found" || echo "FAIL: a process in a listed namespace is not reported"
    [[ -n $other ]] || echo "FAIL: the process of another PID namespace did not start"
    grep -q "leftover: process $other " <<<"$found" && echo "FAIL: a process of another PID namespace is reported"
    grep -q "leftover: mount $fake/root" <<<"$found" || echo "FAIL: a mount under the run is not reported"
    grep -q "key $key" <<<"$found" || echo "FAIL: a listed segment is not reported"
    grep -q "key $oldkey" <<<"$found" && echo "FAIL: a segment that existed before the run is reported"
    grep -q "interface sbbr0" <<<"$found" || echo "FAIL: a sandbox interface is not reported"
    exit 0
' detector "$here" "$fake" >"$out/detector.log" 2>&1
cat "$out/detector.log"
if grep -q '^FAIL' "$out/detector.log"; then
    failures=$((failures + 1))
else
    ok "detector reports processes, mounts, segments and interfaces"
fi

if ((failures)); then
    echo "FAILED: $failures check(s)"
    exit 1
fi
echo "PASS: runner"
