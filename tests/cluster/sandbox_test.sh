#!/usr/bin/env bash
# Two hosts of one cluster in a world of their own: they reach each other by
# name on the real default ports, and their host names, /etc and System V
# IPC stay apart from each other and from the machine.
# Run by: run-sandboxed SECONDS sandbox_test.sh [TQ_NETTOOL path]
source "$SB_LIB"

nettool=${1:-${TQ_NETTOOL:-}}
[[ -x $nettool ]] || sb_fail "tq_nettool not found (give its path as argument or TQ_NETTOOL)"
nettool=$(readlink -f -- "$nettool")   # hosts run commands in their own tree

sb_init
sb_host alpha 10.254.0.11 || sb_fail "cannot add alpha"
sb_host beta 10.254.0.12 || sb_fail "cannot add beta"


echo "== host names"
sb_expect_eq "alpha's host name" alpha "$(sb_run alpha hostname)"
sb_expect_eq "beta's host name" beta "$(sb_run beta hostname)"
[[ $(hostname) != alpha && $(hostname) != beta ]] || sb_fail "the world took a host's name"
sb_expect_eq "beta resolves alpha from its /etc/hosts" "10.254.0.11 alpha" \
    "$(sb_run beta getent hosts alpha | tr -s ' \t' ' ')"
sb_run beta getent hosts gamma >/dev/null && sb_fail "beta resolves a host that was never added"

echo "== alpha serves on the default ports, beta reaches it by name"
sb_bg alpha serve-tcp.log "$nettool" serve tcp 9605 100
sb_wait_port alpha 9605 tcp || sb_fail "alpha's TCP server did not start"
sb_bg alpha serve-udp.log "$nettool" serve udp 9617 100
udp_pid=$SB_LAST_PID
sb_wait_port alpha 9617 udp || sb_fail "alpha's UDP server did not start"
sb_expect_eq "tcp beta -> alpha" "echo:hello@alpha" "$(sb_run beta "$nettool" send tcp alpha 9605 hello)"
sb_expect_eq "udp beta -> alpha" "echo:ping@alpha" "$(sb_run beta "$nettool" send udp alpha 9617 ping)"
sb_run beta pgrep -x tq_nettool >/dev/null && sb_fail "beta sees alpha's processes"
echo "ok: beta does not see alpha's processes"

echo "== the same port in both hosts at once"
sb_bg beta serve-tcp.log "$nettool" serve tcp 9605 100
sb_wait_port beta 9605 tcp || sb_fail "beta's TCP server on 9605 did not start while alpha holds 9605"
sb_expect_eq "tcp alpha -> beta" "echo:one@beta" "$(sb_run alpha "$nettool" send tcp beta 9605 one)"
sb_expect_eq "tcp beta -> alpha" "echo:two@alpha" "$(sb_run beta "$nettool" send tcp alpha 9605 two)"
sb_expect_eq "tcp alpha -> itself" "echo:three@alpha" "$(sb_run alpha "$nettool" send tcp alpha 9605 three)"

echo "== a stopped server is gone, and the client says so at once"
kill "$udp_pid" || sb_fail "cannot stop alpha's UDP server (pid $udp_pid)"
for _ in $(seq 50); do
    sb_wait_port alpha 9617 udp 0 2>/dev/null || break
    sleep 0.1
done
sb_wait_port alpha 9617 udp 0 2>/dev/null && sb_fail "alpha's UDP server outlived kill $udp_pid"
start=$SECONDS
sb_run beta "$nettool" send udp alpha 9617 ping >/dev/null 2>&1 && sb_fail "udp send to a closed port succeeded"
sb_run beta "$nettool" send tcp alpha 9700 ping >/dev/null 2>&1 && sb_fail "tcp send to a closed port succeeded"
# Refusals come back at once; even unanswered, the client gives up in 7.5 s.
((SECONDS - start <= 9)) || sb_fail "sending to closed ports took $((SECONDS - start)) s"
echo "ok: closed ports refuse promptly"

echo "== /etc is private to each host"
marker="Talvo test configuration of $SB_RUN_DIR"
echo "$marker" | sb_write_file alpha /etc/Talvo.cfg || sb_fail "cannot write alpha's /etc/Talvo.cfg"
sb_expect_eq "alpha reads its /etc/Talvo.cfg" "$marker" "$(sb_run alpha cat /etc/Talvo.cfg)"
sb_run beta test -e /etc/Talvo.cfg && sb_fail "beta sees alpha's /etc/Talvo.cfg"
[[ -e /etc/Talvo.cfg ]] && sb_fail "the world sees alpha's /etc/Talvo.cfg"
grep -qsF "$marker" "$SB_REAL_ETC/Talvo.cfg" && sb_fail "alpha's /etc/Talvo.cfg reached the real /etc"
echo "ok: /etc/Talvo.cfg only in alpha"
sb_run beta grep -q '^10\.254\.0\.11[[:space:]]alpha$' /etc/hosts || sb_fail "beta's /etc/hosts lacks alpha"
grep -q '^10\.254\.0\.11[[:space:]]' "$SB_REAL_ETC/hosts" && sb_fail "the real /etc/hosts lists alpha"

echo "== System V IPC is private to each host"
out=$(sb_run alpha ipcmk -M 4096) || sb_fail "ipcmk failed in alpha"
shmid=${out##*: }
key=$(sb_run alpha ipcs -m | awk -v id="$shmid" '$2 == id { print $1 }')
[[ -n $key ]] || sb_fail "alpha does not list its own segment $shmid"
echo "ok: alpha made segment $shmid with key $key"
sb_run beta ipcs -m | grep -qw -- "$key" && sb_fail "beta sees alpha's segment $key"
ipcs -m | grep -qw -- "$key" && sb_fail "the world sees alpha's segment $key"
echo "ok: the segment is visible in alpha only"
# After the world has ended, run-sandboxed checks that no segment with this
# key exists on the machine (the ledger lists it).

echo "== each host has its own tree"
for h in alpha beta; do
    for d in spool log execute comm; do
        sb_run "$h" test -d "$SB_ROOT/$h/$d" || sb_fail "$h lacks $SB_ROOT/$h/$d"
    done
done
sb_expect_eq "sb_run starts in the host's tree" "$SB_ROOT/beta" "$(sb_run beta pwd)"
[[ -s $SB_ROOT/alpha/log/serve-tcp.log ]] || sb_fail "alpha's server log is empty"

echo "PASS: sandbox"
exit 0
