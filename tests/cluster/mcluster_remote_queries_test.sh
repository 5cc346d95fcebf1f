#!/usr/bin/env bash
# A user of alpha asks beta about itself: the command (tq_remote_cmd) gives
# its query as RemoteCmd (135) to alpha's schedd, alpha passes it to beta's
# inbound schedd as ScheddRemoteCmd (142), beta asks its own central manager
# (machines 32, clusters 18, classes 119, jobs 31), its own schedd (the
# multi-cluster status 141, also from beta's second schedd b2, whose answer
# carries the count and the cluster records on the wire) or runs tqrq -s for
# the named steps (one run's standard output, then its standard error, in
# one answer), and the one answer comes back as RemoteReturnCmd (136)
# through alpha to the command's port.  Then what goes wrong: names that are options or shell words never
# reach tqrq, a query code none of the five answers nothing, and beta's
# central manager down: two failed sends then a success answer 0 with two
# 7288-853 texts; down all along, one answer -9 with six 7288-853 texts and
# one 7288-858.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_remote_cmd, tq_mc_ssl_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
TOOL=${4:?tq_remote_cmd}
SSLC=${5:?tq_mc_ssl_client}
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
CMD=$(sb_user_copy "$TOOL") || sb_fail "cannot copy tq_remote_cmd for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
# b2: beta's second schedd, asked for the multi-cluster status by b1.
mc_add_schedd beta b2 10.254.0.23
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
# Beta runs tqrq -s as its administrative user, who is not root.
sb_run b1 useradd --no-create-home --shell /usr/sbin/nologin --uid 2090 --user-group tqadmin ||
    sb_fail "cannot add the administrative user on beta"
sb_run b1 sed -i 's/^TalvoUserid.*/TalvoUserid = tqadmin/' /etc/Talvo.cfg || sb_fail "cannot name the administrative user"
mc_trust
mc_up alpha
mc_cm_places beta
# start_bcm N: beta's central manager (its N-th run, its own record file);
# BNEG is its pid.
start_bcm() {
    mc_on bcm
    rm -f "$HR/neg.ports"
    sb_bg bcm neg.out.$1 "$NEG" -f --autonomous --record "$HR/neg.rec.$1" --port-file "$HR/neg.ports" \
        --log "$HR/log/NegotiatorLog.$1" || sb_fail "no central manager in beta"
    BNEG=$SB_LAST_PID
    wait_for "$HR/neg.ports" " " 10 || sb_fail "beta's central manager did not come up"
}
stop_bcm() {
    kill "$BNEG" 2>/dev/null
    for ((i = 0; i < 50; i++)); do kill -0 "$BNEG" 2>/dev/null || return 0; sleep 0.1; done
    sb_fail "beta's central manager did not end"
}
start_bcm 1
BREC=$SB_ROOT/bcm/neg.rec.1
mc_schedd_runs beta
mc_on b2
schedd_up
B2PID=$SPID B2NPID=$NPID
ALOG=$SB_ROOT/a1/log/SchedLog
BLOG=$SB_ROOT/b1/log/SchedLog
B2LOG=$SB_ROOT/b2/log/SchedLog
fail() {
    echo "--- alpha" >&2
    tail -25 "$ALOG" >&2
    echo "--- beta" >&2
    grep -vE "checkSpool|CheckSpool" "$BLOG" | tail -25 >&2
    echo "--- beta's central manager" >&2
    grep -vP "\t(19|20)\t" "$BREC" | tail -8 >&2
    echo "--- the answers" >&2
    cat "$OUT" >&2
    sb_fail "$@"
}

mc_on a1
COMM=$HR/comm
as_user() { mc_as_user a1 "$@"; }
mc_user_job a1 beta 'sleep 300' || sb_fail "no user directory, script or job command file"
# tqsubmit prints the job id first, then the job's return data.
mc_submit a1 beta || fail "tqsubmit: $(cat "$U/beta.out")"
STEP=$JOB.0
wait_for "$BLOG" "Job $JOB has been submitted to cluster \"beta\"" 30 || fail "beta did not take $JOB"
wait_for "$BREC" "$STEP" 20 || fail "beta's central manager did not hear of $STEP"
echo "ok: $JOB of alpha's user runs on beta"

# listen NAME [ANSWERS] [SECONDS]: the waiting command's port on a1; PORT is
# its number.
listen() { mc_listen a1 "$TOOL" "${2:-1}" "${3:-60}" || fail "the answer port did not come up"; }
# query CODE NAMES [ARGS...]: the user's query of beta; ACK is the answer.
query() {
    local code=$1 names=$2
    shift 2
    ACK=$(as_user "$CMD" "$COMM" beta "query=$code" "$names" --port "$PORT" "$@" 2>&1)
    [[ $ACK == "ack 0" ]] || fail "alpha did not take the query $code: $ACK"
}
# answered PATTERN [SECONDS]: the one answer came and matches (a regular
# expression).
answered() {
    wait_for "$OUT" "answer rc=" "${2:-30}" || fail "no answer: $(cat "$OUT")"
    grep -q -- "$1" "$OUT" || fail "the answer is not \"$1\": $(cat "$OUT")"
}

listen machines
query 32 -
answered "answer rc=0 .* records=machines:2\[bcm,b1\] records=groups:1\[machines\]"
grep -P "\t32\t" "$BREC" | grep -qF "groups:1 machines:2" || fail "beta's central manager did not answer 32"
echo "ok: beta's machines come back from its central manager"

listen clusters
query 18 -
answered "answer rc=0 .* records=clusters:1\[tq_cluster\]"
echo "ok: beta's clusters"

listen classes
query 119 -
answered "answer rc=0 .* records=classes:\[No_Class\] slots:\[[0-9]*\]/\[[0-9]*\] local:\[batch\]"
echo "ok: beta's classes: the central manager's four vectors and beta's own classes"

listen jobs
query 31 -
answered "answer rc=0 .* records=jobs:1\[$JOB\]"
echo "ok: beta's jobs from its central manager"

# The multi-cluster status: beta's schedd asks itself (141): beta first, then
# the clusters it knows, and its version text.
listen mcluster
query 141 -
answered "answer rc=0 .* records=mclusters:2\[beta,alpha\] version=.*  204"
grep -qF "QueryMClusterCmd: answered by this Schedd." "$BLOG" || fail "beta's schedd did not answer itself"
echo "ok: the multi-cluster status of beta, with its version"

# The multi-cluster status of b2: b1 asks b2 (141 on its stream port), and
# b2's answer (the count, then that many cluster records, then its version
# text) is what b1 returns: beta first, then alpha.
listen mcluster-b2
SELF=$(count_of "$BLOG" "QueryMClusterCmd: answered by this Schedd.")
query 141 - --target b2
answered "answer rc=0 .* records=mclusters:2\[beta,alpha\] version=.*  204"
wait_for "$B2LOG" "@@@ QueryMClusterCmd" 5 || fail "b2 did not serve 141"
sb_expect_eq "141 answered by b1 itself" "$SELF" "$(count_of "$BLOG" "QueryMClusterCmd: answered by this Schedd.")"
grep -qF "7288-85" "$OUT" && fail "b2's answer was not read whole: $(cat "$OUT")"
echo "ok: 141 from b1 to b2: the count and the cluster records, beta then alpha, and the version"

# QueryMClusterCmd (141) itself, from alpha's schedd host on beta's SSL port.
out=$(sb_run a1 "$SSLC" "$MC_SEC" b1 "$MC_SSL_PORT" 141 2>/dev/null)
[[ $out == answered ]] || fail "141 from alpha's schedd: $out"
wait_for "$BLOG" "@@@ QueryMClusterCmd" 5 || fail "beta's schedd did not serve 141"
grep -qF "Transaction QueryMClusterCmd (141) from a1 refused" "$BLOG" && fail "141 from alpha refused"
echo "ok: beta's schedd answers 141 from alpha's schedd on the SSL port"

# The step listing: tqrq -s on beta for the step, its output as the text.
listen steps
query 31 "$STEP" --flags 0x1000
answered "answer rc=0 type=1 code=135 .*$(echo "$STEP" | cut -d. -f1)"
grep -qF "job step(s) in query" "$OUT" || grep -qF "There is currently no job status to report." "$OUT" ||
    fail "the listing is not tqrq's: $(cat "$OUT")"
echo "ok: tqrq -s runs on beta and its listing comes back"

# A name tqrq refuses: its standard error is the text, the answer still 0.
listen badname
query 31 "not.a.step.at.all.x" --flags 0x1000
answered "answer rc=0 .*7261-"
echo "ok: what tqrq writes to its standard error comes back"

# One run's standard output, then its standard error, in one answer: a tqrq
# on b1 that writes more to its standard error than a pipe holds before it
# writes anything else, then its arguments and the real tqrq's listing to
# its standard output.
TQRQ=$(grep -o "Invoking tqrq as a child process: [^ ]*" "$BLOG" | head -1 | sed 's/.*: //')
[[ -n $TQRQ ]] || fail "no trace of the tqrq that beta runs"
cp "$BIN/tqrq" "$SB_ROOT/tqrq.real" && chmod 0755 "$SB_ROOT/tqrq.real" || fail "cannot copy tqrq"
cat >"$SB_ROOT/tqrq.both" <<EOF2
#!/bin/sh
yes stderr-fill | head -c 200000 >&2
echo "stderr-end" >&2
echo "args: \$*"
exec "$SB_ROOT/tqrq.real" "\$@"
EOF2
chmod 0755 "$SB_ROOT/tqrq.both"
sb_run b1 mount --bind "$SB_ROOT/tqrq.both" "$TQRQ" || fail "cannot lay the two-output tqrq over $TQRQ in b1"
listen both
query 31 "$STEP" --flags 0x1000
answered "answer rc=0 type=1 code=135 .*text=args: -s -- $STEP" 60
sb_run b1 umount "$TQRQ" || fail "cannot take the two-output tqrq away"
# Where a text begins in the answer (its text is one line), -1 when absent.
TEXT=$(grep "^answer" "$OUT")
pos() {
    local pre=${TEXT%%"$1"*}
    [[ $pre == "$TEXT" ]] && echo -1 || echo ${#pre}
}
P_ARGS=$(pos "args: -s -- $STEP")
P_LIST=$(pos "job step(s) in query")
((P_LIST >= 0)) || P_LIST=$(pos "There is currently no job status to report.")
P_ERR=$(pos "stderr-fill")
P_END=$(pos "stderr-end")
((P_ARGS >= 0 && P_LIST >= 0 && P_ERR >= 0 && P_END >= 0)) ||
    fail "the answer lacks an output: $P_ARGS $P_LIST $P_ERR $P_END $(head -c 600 "$OUT")"
((P_ARGS < P_LIST && P_LIST < P_ERR && P_ERR < P_END)) ||
    fail "not the standard output, then the standard error: at $P_ARGS $P_LIST $P_ERR $P_END"
((${#TEXT} > 200000)) || fail "the standard error did not come whole: ${#TEXT} bytes"
[[ $(grep -c "^answer" "$OUT") == 1 ]] || fail "more than one answer"
grep -qF "did not end within" "$OUT" && fail "the listing was stopped: both pipes are not read together"
echo "ok: one tqrq run: its standard output (the listing), then its standard error, in one answer"

# Names that are options or shell words never reach tqrq.
for bad in "-u" "a1.1;touch /tmp/owned" "\$(id)"; do
    listen refused
    query 31 "$bad" --flags 0x1000
    answered "answer rc=2 .*7288-833"
done
sb_run b1 test -e /tmp/owned && fail "a name ran as a command on beta"
echo "ok: an option or a shell word as a name is refused before tqrq runs"

# A query code none of the five: beta takes the command and answers nothing.
listen unknown 1 8
query 77 -
wait_for "$BLOG" "ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd." 10 ||
    fail "no trace of the unknown query code"
sleep 8
grep -q "^answer" "$OUT" && fail "a query code outside the five was answered: $(cat "$OUT")"
echo "ok: an unknown query code is answered by nothing"

# beta's central manager down: two sends of the machines query fail, then
# it is back: one answer, 0, with both 7288-853 texts.
stop_bcm
BASE=$(count_of "$BLOG" "7288-853")
listen flaky 1 90
query 32 -
for ((i = 0; i < 300; i++)); do
    (($(count_of "$BLOG" "7288-853") >= BASE + 2)) && break
    sleep 0.1
done
(($(count_of "$BLOG" "7288-853") >= BASE + 2)) || fail "the machines query did not fail twice"
start_bcm 2
answered "answer rc=0 .* records=machines:2\[bcm,b1\]" 60
[[ $(grep -o "7288-853" "$OUT" | wc -l) == 2 ]] || fail "not two 7288-853 texts: $(cat "$OUT")"
grep -qF "7288-858" "$OUT" && fail "a give-up text after a success"
echo "ok: two failed sends then a success: answer 0 with two 7288-853 texts"

# Down all along: after the first attempt and five retries, one answer -9
# with six 7288-853 texts and the 7288-858 text.
stop_bcm
listen down 1 150
query 32 -
answered "answer rc=-9 " 150
[[ $(grep -o "7288-853" "$OUT" | wc -l) == 6 ]] || fail "not six 7288-853 texts: $(cat "$OUT")"
[[ $(grep -o "7288-858" "$OUT" | wc -l) == 1 ]] || fail "not one 7288-858 text: $(cat "$OUT")"
grep -qF "6 times" "$OUT" || fail "the give-up does not count six attempts: $(cat "$OUT")"
sleep 3
[[ $(grep -c "^answer" "$OUT") == 1 ]] || fail "more than one answer: $(cat "$OUT")"
echo "ok: every send failing: one answer -9, six 7288-853 texts and one 7288-858"

SPID=$B2PID NPID=$B2NPID
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || fail "b2's schedd: exit status $SSTATUS after SIGTERM"
mc_down beta
mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
echo "ok: both schedds end"
