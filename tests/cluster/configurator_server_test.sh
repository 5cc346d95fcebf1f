#!/usr/bin/env bash
# A machine that takes its configuration from a configuration server: the
# raw exchange (79) with a scripted server, its failures (no database,
# no statistics, a short count, a broken stream, no server at all), and the
# deregistration (224) of "-d".
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
CFG=$BIN/Talvo_configurator
SRV=${TQ_TOOLS:?build tree tools}/tq_configurator_testsrv

sb_host srv 10.254.0.10 || sb_fail "cannot add srv"
sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_run srv mkdir -p /etc/talvoren
sb_write_file srv /etc/talvoren/talvo.config <"$EX/one-machine/talvo.config"
sb_write_file srv /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg"
sb_write_file n1 /etc/Talvo.cfg <<CFGEOF
TalvoUserid = root
TalvoGroupid = root
TalvoConfigServer = srv
CFGEOF
REQLOG=$SB_ROOT/srv/log/requests

SRV_PID=
# stop_server: the server is no child of this shell (it runs inside srv):
# its end is waited for by its pid, so that the next one finds the port free.
stop_server() {
    local i
    [[ -n $SRV_PID ]] || return 0
    kill "$SRV_PID" 2>/dev/null
    for ((i = 0; i < 100; i++)); do kill -0 "$SRV_PID" 2>/dev/null || break; sleep 0.05; done
    SRV_PID=
}
start_server() {
    stop_server
    : >"$REQLOG"
    sb_bg srv "server-$1.log" "$SRV" serve 9601 "$1" /etc/Talvo.cfg "$REQLOG"
    SRV_PID=$SB_LAST_PID
    sb_wait_port srv 9601 tcp 10 || sb_fail "the $1 server did not come up"
}
segs() { sb_run n1 awk 'NR > 1 && $1 != 0 { n++ } END { print n + 0 }' /proc/sysvipc/shm; }

# -- the buffers of a good server make the segment ---------------------------
start_server ok
out=$(sb_run n1 "$CFG" 2>&1) || sb_fail "load from the server failed: $out"
grep -q '^79 route=0xd900004f version=204$' "$REQLOG" || sb_fail "request not seen: $(cat "$REQLOG")"
out=$(sb_run n1 "$SRV" readshm) || sb_fail "readshm on n1 failed: $out"
[[ $out == *"stanza 2 batch"* && $out == *"this_cluster tq_cluster"* ]] || sb_fail "n1 segment: $out"
[[ $out == *"TALVO_ADMIN=root"* ]] || sb_fail "the server's globals did not arrive: $out"
echo "ok: load from a server"

# -- "-d" deregisters the host, then removes the segment ---------------------
: >"$REQLOG"
out=$(sb_run n1 "$CFG" -d 2>&1) || sb_fail "-d failed: $out"
grep -q '^224 ' "$REQLOG" || sb_fail "no deregistration: $(cat "$REQLOG")"
[[ $out == *"1 Talvoren configuration semaphores and 1 Talvoren shared memory segments have been removed from n1"* ]] ||
    sb_fail "-d message: $out"
# Without a segment nothing is deregistered.
: >"$REQLOG"
sb_run n1 "$CFG" -d >/dev/null 2>&1 || sb_fail "second -d failed"
! grep -q '^224 ' "$REQLOG" || sb_fail "deregistered without a segment"
echo "ok: deregistration"

# -- answers that carry no buffers: exit 8, nothing written -------------------
for mode in nodb nostats count7 broken; do
    start_server $mode
    out=$(sb_run n1 "$CFG" 2>&1); rc=$?
    [[ $rc == 8 ]] || sb_fail "$mode: exit $rc: $out"
    [[ $out == *"Failed read configuration data from all raw configuration buffers"* ]] ||
        sb_fail "$mode: unexplained: $out"
    grep -q '^79 ' "$REQLOG" || sb_fail "$mode: no request reached the server"
    complete=$(sb_run n1 awk 'NR > 1 && $3 == 744 { n++ } END { print n + 0 }' /proc/sysvipc/shm)
    [[ $complete == 0 ]] || sb_fail "$mode: a segment was completed"
    echo "ok: $mode"
done

# -- no server listening: exit 8 with its own message -------------------------
stop_server
out=$(sb_run n1 "$CFG" 2>&1); rc=$?
[[ $rc == 8 ]] || sb_fail "no server: exit $rc: $out"
[[ $out == *"Failed to get configuration data from any configuration server"* ]] || sb_fail "no server: $out"
echo "PASS: configurator and a configuration server"
