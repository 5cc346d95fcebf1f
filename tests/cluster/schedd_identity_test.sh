#!/usr/bin/env bash
# An ordinary user on the cluster's hosts against the schedd: every request
# that only a daemon may send must prove its daemon with the cluster key,
# so the user (nobody, who cannot read the key) posing as one is refused,
# and each row's control shows the daemon itself (root, who holds the key)
# still served.  The rows:
#   - on a step's machine (s1): SendCredentials (81), SendExecutable (59)
#     and a JobStatus (63) with code 13 for the Running step;
#   - on the central manager's host (n1): SendAllJobs (25) and JobStart (3)
#     of an Idle step on a machine of the user's choice;
#   - a sealed request sent again (replay) and one with a wrong tag: the
#     connection closes, the schedd logs the peer once;
#   - on the schedd's own machine: the master's notices CM_Notify (67),
#     ControlAccounting (113) and ControlReservationAccounting (145),
#     claimed by nobody over TCP and on the Unix socket;
#   - a JobStart naming a machine outside the cluster;
#   - a JobStart that stops after its step id while GetJobid must still be
#     answered;
#   - a start order to a silent startd (s2) while a drain goes through.
# Arguments: the programs, the examples, the central manager stand-in's
# directory, the startd stand-in's, the peer client's, the transaction tool.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
STARTD=${4:?startd dir}/Talvo_startd
CLIENT=${5:?client dir}/tq_peer_client
DRIVER=$(dirname "$STARTD")/tq_startd_driver
TOOL=${6:?transaction tool}
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill

# nobody runs copies of the build tree's tools (the tree may sit under a
# directory only root may enter) with the installed library.
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=${TQ_PREFIX:?installed prefix}/lib")
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to nobody"
NEG_U=$(sb_user_copy "$NEG") && CLIENT_U=$(sb_user_copy "$CLIENT") && DRIVER_U=$(sb_user_copy "$DRIVER") ||
    sb_fail "cannot copy the tools for nobody"
sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host s1 10.254.0.20 || sb_fail "cannot add s1"
sb_host s2 10.254.0.21 || sb_fail "cannot add s2"

schedd_config SCHEDD_INTERVAL=60 "machine_list=$H s1 s2" || sb_fail "configuration not loaded"
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host $H --log "$HR/log/fill.log" "$@"; }
ids=$(fill --jobs 3) || sb_fail "fill: $ids"
ids+=" "$(fill --jobs 1 --state Running:s1) || sb_fail "fill of the running step"
[[ $(echo $ids) == "$H.1 $H.2 $H.3 $H.4" ]] || sb_fail "stored jobs: '$ids'"
IDLE=$H.1.0 OUTSIDE=$H.2.0 SILENT=$H.3.0 RUN=$H.4.0

sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
resmgr_start || sb_fail "the resource manager did not come up"
for n in s1 s2; do
    mkdir -p "$SB_ROOT/$n/execute"
    extra=()
    [[ $n == s2 ]] && extra=(--silent)
    sb_bg $n startd.out "$STARTD" -f -c "$SB_ROOT/$n/comm" --record "$SB_ROOT/$n/startd.rec" \
        --execute-dir "$SB_ROOT/$n/execute" --accept-starts "${extra[@]}"
    sb_wait_port $n 9611 tcp 10 || sb_fail "no startd stand-in on $n"
done
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
sb_wait_port $H 9606 tcp 15 || sb_fail "the schedd does not listen on 9606"

count() { grep -cF -- "$1" "$SCHEDLOG"; }
wait_log() {
    local i
    for ((i = 0; i < 100; i++)); do
        grep -qF -- "$1" "$SCHEDLOG" && return 0
        sleep 0.1
    done
    return 1
}
# As the scripted central manager on HOST, as USER (root or nobody): OUT
# holds its lines.  Its script and record are this run's own, in the
# sandbox tree: the machine's /tmp is shared by every run (copies running at
# once read each other's scripts there, and nobody cannot reopen a record
# that root made).
CMS=$SB_ROOT/cm-scripts
mkdir -p "$CMS" && chmod 0755 "$CMS" || sb_fail "no directory for the scripts"
cm_script() {
    local user=$1 name=$2 f=$CMS/$1-$2.script rec=$CMS/$1-$2.rec
    shift 2
    printf '%s\n' "$@" >"$f" && chmod 0644 "$f" || sb_fail "cannot write $f"
    rm -f "$rec" && : >"$rec" || sb_fail "cannot make $rec"
    if [[ $user == nobody ]]; then
        chown 65534:65534 "$rec"
        OUT=$(sb_run $H "${NOBODY[@]}" "$NEG_U" --script "$f" --to $H --record "$rec" 2>&1)
    else
        OUT=$(sb_run $H "$NEG" --script "$f" --to $H --record "$rec" 2>&1)
    fi
}
state_of() { grep -c "Step $1: state change" "$SCHEDLOG"; }

# -- the user on a step's machine -------------------------------------------------
# row: code name items; the user is refused with the proof line, the daemon
# (root on the same host, holding the key) is served.  An unknown step
# makes the served handler say so.
for row in "81 SendCredentials" "59 SendExecutable"; do
    read -r code name <<<"$row"
    before=$(count "$name ($code) from s1 refused")
    sb_run s1 "${NOBODY[@]}" "$CLIENT_U" $H 9605 $code 5 2 "s:$RUN" >/dev/null 2>&1
    wait_log "$name ($code) from s1 refused: only a machine of the cluster or of one of its scale-across steps may send it" ||
        sb_fail "$name from nobody on s1 was not refused"
    [[ $(count "$name ($code) from s1 refused") == $((before + 1)) ]] || sb_fail "$name: refusals counted wrong"
    wait_log "The request proves no daemon: it is not sealed with the cluster key." || sb_fail "no proof line"
    # The control: the daemon's own request is served.
    sb_run s1 "$CLIENT" $H 9605 $code 5 2 "s:$H.99.0" >/dev/null 2>&1 || sb_fail "$name from root failed"
    case $code in
        81) wait_log "SEND_CREDENTIALS: Unable to find step $H.99.0 requested by s1." ;;
        59) wait_log "SEND_EXECUTABLE: Invalid step $H.99.0." ;;
    esac || sb_fail "$name from the daemon on s1 was not served"
    [[ $(count "$name ($code) from s1 refused") == $((before + 1)) ]] || sb_fail "$name from the daemon refused"
    echo "ok: $name ($code): nobody on s1 refused, the daemon served"
done

# JobStatus 13 (removed) for the Running step: nobody changes nothing.
changes=$(state_of "$RUN")
sb_run s1 "${NOBODY[@]}" "$DRIVER_U" report --schedd $H --step "$RUN" --code 13 --timeout-ms 1500 >/dev/null 2>&1
wait_log "JobStatus (63) from s1 refused: only a machine of the cluster or of one of its scale-across steps may send it" ||
    sb_fail "a forged status report was not refused"
sleep 0.5
[[ $(state_of "$RUN") == "$changes" ]] || sb_fail "a forged status report changed $RUN"
out=$(sb_run s1 "$DRIVER" report --schedd $H --step "$RUN" --code 4 --timeout-ms 5000 2>&1) ||
    sb_fail "the startd's own status report was not answered: $out"
[[ $out == ack* ]] || sb_fail "the startd's status report: $out"
echo "ok: JobStatus (63): nobody's code 13 refused and $RUN untouched, the startd's report answered"

# -- the user on the central manager's host ---------------------------------------
cm_script nobody jobs "25 --no-answer" "3 s:$IDLE m:s1 --no-answer"
wait_log "SendAllJobs (25) from $H refused" || sb_fail "SendAllJobs from nobody was not refused: $OUT; $(grep -E "from $H|n1 " "$SCHEDLOG" | tail -5)"
wait_log "JobStart (3) from $H refused" || sb_fail "JobStart from nobody was not refused"
sleep 0.5
grep -qF "JOB_START: Step $IDLE on" "$SCHEDLOG" && sb_fail "nobody started $IDLE"
cm_script root jobs "25" "3 s:$IDLE m:s1 --answer"
[[ $OUT == *"$H.4"* ]] || sb_fail "the central manager got no job list: $OUT"
[[ $OUT == *"3 JobStart int:1"* ]] || sb_fail "the central manager's JobStart: $OUT"
echo "ok: SendAllJobs (25) and JobStart (3): nobody on the central manager's host refused, the daemon served"

# -- the master's notices: only the master of this machine ------------------------
# CM_Notify (67), ControlAccounting (113), ControlReservationAccounting
# (145): nobody on the schedd's machine claims the master's kind (9) over
# TCP and on the Unix socket and is refused; the sender kind of the rule is
# the proven one, never what the request says.  The control: root (the
# master's user) on the Unix socket is admitted (CM_Notify then names the
# central manager it has, the switches turn their accounting on or off).
sb_run $H chmod 0755 "$HR/comm"
USOCK=$HR/comm/Talvo_schedd_stream
for row in "67 CM_Notify s:$H" "113 ControlAccounting e:1" "145 ControlReservationAccounting e:0"; do
    read -r code name items <<<"$row"
    before=$(count "$name ($code) from $H refused: only the master of this machine may send it")
    sb_run $H "${NOBODY[@]}" "$CLIENT_U" $H 9605 $code 9 2 $items >/dev/null 2>&1
    sb_run $H "${NOBODY[@]}" "$CLIENT_U" "$USOCK" 1 $code 9 2 $items >/dev/null 2>&1
    for ((i = 0; i < 50; i++)); do
        (($(count "$name ($code) from $H refused: only the master of this machine may send it") >= before + 2)) && break
        sleep 0.1
    done
    (($(count "$name ($code) from $H refused: only the master of this machine may send it") == before + 2)) ||
        sb_fail "$name from nobody (TCP and Unix socket) was not refused twice"
    sb_run $H "$CLIENT" "$USOCK" 1 $code 9 2 $items >/dev/null 2>&1
    admitted="CM_NOTIFY: Received new central manager $H."
    [[ $code == 113 ]] && admitted="Request received to resume accounting"
    [[ $code == 145 ]] && admitted="Request received to disable reservation accounting"
    wait_log "$admitted" || sb_fail "$name from root on the Unix socket was not admitted"
    echo "ok: $name ($code): nobody claiming the master refused, root on the Unix socket admitted"
done

# -- a JobStart naming a machine outside the cluster ------------------------------
cm_script root outside "3 s:$OUTSIDE m:s1,faraway --answer"
[[ $OUT == *"3 JobStart int:-1"* ]] || sb_fail "a start order naming faraway: $OUT"
wait_log "JOB_START: Step $OUTSIDE names faraway, which is not a machine of the cluster; the order is refused." ||
    sb_fail "no refusal line for faraway"
cm_script root outside2 "3 s:$OUTSIDE m:s1 --answer"
[[ $OUT == *"3 JobStart int:1"* ]] || sb_fail "the same step on s1: $OUT"
echo "ok: a start order naming a machine outside the cluster refused, on cluster machines taken"

# -- replayed and forged seals ----------------------------------------------------
out=$(sb_run s1 "$TOOL" forge $H 9605 good | tr '\n' ' ')
[[ $out == "answered answered " ]] || sb_fail "two sealed requests: $out"
out=$(sb_run s1 "$TOOL" forge $H 9605 replay | tr '\n' ' ')
[[ $out == "answered closed " ]] || sb_fail "a replayed request: $out"
out=$(sb_run s1 "$TOOL" forge $H 9605 badtag | tr '\n' ' ')
[[ $out == "closed " ]] || sb_fail "a wrong tag: $out"
wait_log "A request from s1 claims a daemon but its proof does not hold" || sb_fail "no bad-proof line"
[[ $(count "A request from s1 claims a daemon but its proof does not hold") == 1 ]] ||
    sb_fail "the bad proofs of s1 were logged more than once"
out=$(sb_run s1 "$TOOL" forge $H 9605 good | tr '\n' ' ')
[[ $out == "answered answered " ]] || sb_fail "sealed requests after the forgeries: $out"
echo "ok: a replayed and a wrong tag close their connection, logged once; sealed requests still served"

# -- a JobStart that stops after its step id ---------------------------------------
# A record announcing 64 bytes, its header (central manager to schedd,
# code 3, version 204) and the step id, then nothing for 15 seconds.
sb_run $H bash -c "exec 3<>/dev/tcp/$H/9605; printf '\\x80\\x00\\x00\\x40\\x32\\x00\\x00\\x03\\x00\\x00\\x00\\xcc\\x00\\x00\\x00\\x06n1.1.0\\x00\\x00'>&3; sleep 15" &
HALF=$!
sleep 1
out=$(sb_run s1 "$CLIENT" $H 9605 30 8 2 --reply s,i 2>&1) || sb_fail "GetJobid behind a half-sent JobStart: $out"
[[ $out =~ int:[0-9]+$ ]] || sb_fail "GetJobid behind a half-sent JobStart: $out"
kill -0 $HALF 2>/dev/null || sb_fail "the half-sent JobStart ended too soon for the check"
grep -qF "did not come whole in time" "$SCHEDLOG" && sb_fail "the half-sent request was dropped before GetJobid ran"
wait_log "A request from $H is dropped: the request did not come whole in time; closing the connection." ||
    { sleep 10; wait_log "the request did not come whole in time"; } || sb_fail "the half-sent JobStart was not dropped"
kill $HALF 2>/dev/null
wait $HALF 2>/dev/null
echo "ok: a half-sent JobStart holds no lock: GetJobid answered meanwhile, the half request dropped at its deadline"

# -- a silent startd and a drain ---------------------------------------------------
cm_script root silent "3 s:$SILENT m:s2 --answer"
[[ $OUT == *"3 JobStart int:1"* ]] || sb_fail "JobStart on the silent startd: $OUT"
for ((i = 0; i < 50; i++)); do
    grep -q 'HierarchicalMessage.*silent' "$SB_ROOT/s2/startd.rec" 2>/dev/null && break
    sleep 0.1
done
grep -q 'HierarchicalMessage.*silent' "$SB_ROOT/s2/startd.rec" || sb_fail "the silent startd took no order"
sb_run $H "$CLIENT" "$HR/comm/Talvo_schedd_stream" 1 45 9 2 >/dev/null 2>&1 || sb_fail "the drain was not sent"
wait_log "DRAIN_COMMAND: Schedd is draining." || sb_fail "the drain waited for the silent startd"
grep -qF "not reachable" "$SCHEDLOG" && sb_fail "the silent startd's order ended before the check"
echo "ok: a start order waiting on a silent startd holds no lock: the drain went through"

echo "PASS: schedd identity"
