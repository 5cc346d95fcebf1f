#!/usr/bin/env bash
# Two and three hosts exchange transactions through the class library over
# every socket kind: TCP and UDP by host name, Unix stream and datagram
# sockets in the COMM directory; a peer filter refuses a host that is not a
# machine of the cluster; SIGTERM stops the daemon, a second one is ignored.
# Run by: run-sandboxed SECONDS trans_sockets_test.sh [tq_transtool path]
source "$SB_LIB"

tool=${1:-${TQ_TRANSTOOL:-}}
[[ -x $tool ]] || sb_fail "tq_transtool not found (give its path as argument or TQ_TRANSTOOL)"
tool=$(readlink -f -- "$tool")

sb_init
sb_host alpha 10.254.0.11 || sb_fail "cannot add alpha"
sb_host beta 10.254.0.12 || sb_fail "cannot add beta"
sb_host gamma 10.254.0.13 || sb_fail "cannot add gamma"

log=$SB_ROOT/alpha/log/serve.log
expect_log() {
    local i
    for i in $(seq 50); do
        grep -q -- "$2" "$log" && { echo "ok: $1"; return 0; }
        sleep 0.1
    done
    sb_fail "$1: no '$2' in the daemon's log"
}

comm=$SB_ROOT/alpha/comm
sb_bg alpha serve.log "$tool" serve 9605 9617 "$comm" beta
pid=$SB_LAST_PID
sb_wait_port alpha 9605 tcp 20 || sb_fail "the daemon's stream port did not open"
sb_wait_port alpha 9617 udp 20 || sb_fail "the daemon's datagram port did not open"

echo "== TCP and UDP by host name"
sb_expect_eq "tcp beta -> alpha" "answer 42" "$(sb_run beta "$tool" send alpha 9605 5 41)"
expect_log "the daemon names its peer" "echo 41 from beta version 204"
sb_expect_eq "udp beta -> alpha" "sent" "$(sb_run beta "$tool" send alpha 9617 8 7 udp)"
expect_log "the datagram arrived" "record 7 from beta"

echo "== Unix sockets in the COMM directory"
[[ -S $comm/trans_stream && -S $comm/trans_dgram ]] || sb_fail "the Unix sockets are missing"
sb_expect_eq "unix stream" "answer 101" "$(sb_run alpha "$tool" sendunix "$comm/trans_stream" 5 100)"
sb_expect_eq "unix datagram" "sent" "$(sb_run alpha "$tool" sendunix "$comm/trans_dgram" 8 300 dgram)"
expect_log "a Unix peer is this machine" "record 300 from alpha"

echo "== a filter that names its sender"
sb_expect_eq "gamma is not of the cluster: refused, no answer" "failed: exchange" \
    "$(sb_run gamma "$tool" send alpha 9605 6 1 tcp 1500)"
expect_log "the refusal is the filter's" "refused a request from gamma"
grep -q "echo 1 from gamma" "$log" && sb_fail "the refused request ran"
sb_expect_eq "beta is of the cluster" "answer 3" "$(sb_run beta "$tool" send alpha 9605 6 2)"
sb_expect_eq "gamma's ordinary requests still run" "answer 6" "$(sb_run gamma "$tool" send alpha 9605 5 5)"

echo "== stopping"
kill -TERM "$pid"
sleep 0.05
kill -TERM "$pid" 2>/dev/null || true
for i in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && sb_fail "the daemon did not stop on SIGTERM"
expect_log "the daemon stopped" "^stopped"
[[ $(grep -c '^stopping' "$log") == 1 ]] || sb_fail "the second SIGTERM ran the shutdown again"
[[ -e $comm/trans_stream ]] && sb_fail "the Unix stream socket was left behind"
echo "PASS: transactions over every socket kind"
