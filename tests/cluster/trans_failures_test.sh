#!/usr/bin/env bash
# A client's queue against peers that fail: nobody listens (a failed
# connect), a peer that accepts and never answers (a failed exchange within
# the read time-out), and a daemon that goes away between two requests.
# Run by: run-sandboxed SECONDS trans_failures_test.sh [tq_transtool path]
source "$SB_LIB"

tool=${1:-${TQ_TRANSTOOL:-}}
[[ -x $tool ]] || sb_fail "tq_transtool not found (give its path as argument or TQ_TRANSTOOL)"
tool=$(readlink -f -- "$tool")

sb_init
sb_host alpha 10.254.0.11 || sb_fail "cannot add alpha"
sb_host beta 10.254.0.12 || sb_fail "cannot add beta"


echo "== nobody listens"
sb_expect_eq "connect refused" "failed: connect" "$(sb_run beta "$tool" send alpha 9605 5 1)"

echo "== a peer that never answers"
sb_bg alpha silent.log "$tool" silent 9606
sb_wait_port alpha 9606 tcp 20 || sb_fail "the silent peer did not start"
start=$(date +%s)
sb_expect_eq "no answer within the time-out" "failed: exchange" "$(sb_run beta "$tool" send alpha 9606 5 1 tcp 1500)"
(( $(date +%s) - start < 10 )) || sb_fail "the client waited past its time-out"

echo "== a daemon that goes away"
sb_bg alpha serve.log "$tool" serve 9605 9617 "$SB_ROOT/alpha/comm"
pid=$SB_LAST_PID
sb_wait_port alpha 9605 tcp 20 || sb_fail "the daemon did not start"
sb_expect_eq "first request" "answer 2" "$(sb_run beta "$tool" send alpha 9605 5 1)"
kill -KILL "$pid"
for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
sb_expect_eq "second request after the daemon died" "failed: connect" "$(sb_run beta "$tool" send alpha 9605 5 2)"
echo "PASS: failing peers end in bounded time"
