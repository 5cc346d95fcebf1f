#!/usr/bin/env bash
# "-d" removal and "-u" master control: signals to a running Talvo_master,
# segment removal when none runs, the order of "-d" and "-u", and segments
# of other applications left in place.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
CFG=$BIN/Talvo_configurator
SRV=${TQ_TOOLS:?build tree tools}/tq_configurator_testsrv

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_run n1 mkdir -p /etc/talvoren
sb_write_file n1 /etc/talvoren/talvo.config <"$EX/one-machine/talvo.config"
sb_write_file n1 /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg"
# The stand-in master must run from a file named Talvo_master.
mkdir -p "$SB_ROOT/bin"
cp "$SRV" "$SB_ROOT/bin/Talvo_master"
SIGLOG=$SB_ROOT/n1/log/master-signals

config_segs() { sb_run n1 awk 'NR > 1 && $3 == 744 { n++ } END { print n + 0 }' /proc/sysvipc/shm; }
wait_log() {  # wait until the signal log has N lines
    local i
    for ((i = 0; i < 50; i++)); do
        [[ $(wc -l <"$SIGLOG" 2>/dev/null) -ge $1 ]] && return 0
        sleep 0.1
    done
    return 1
}

# -- "-d" with nothing to remove, then with a segment and a foreign one -----
out=$(sb_run n1 "$CFG" -d 2>&1) || sb_fail "-d on an empty machine failed"
[[ $out == *"0 Talvoren configuration semaphores and 0 Talvoren shared memory segments have been removed from n1"* ]] ||
    sb_fail "-d message on an empty machine: $out"
sb_run n1 "$SRV" foreign 0x12340000 >/dev/null || sb_fail "cannot make the foreign segment"
sb_run n1 "$CFG" || sb_fail "load failed"
[[ $(config_segs) == 1 ]] || sb_fail "no configuration segment"
out=$(sb_run n1 "$CFG" -d 2>&1) || sb_fail "-d failed: $out"
[[ $out == *"1 Talvoren configuration semaphores and 1 Talvoren shared memory segments"* ]] || sb_fail "-d message: $out"
[[ $(config_segs) == 0 ]] || sb_fail "-d left a configuration segment"
sb_run n1 awk '$1 == 305397760 { f = 1 } END { exit !f }' /proc/sysvipc/shm || sb_fail "-d removed a foreign segment"
echo "ok: -d"

# -- a segment still attached by a reader is removed after the grace time ----
sb_run n1 "$CFG" || sb_fail "load failed"
sb_bg n1 holder.log "$SRV" hold 0x54514301
HPID=$SB_LAST_PID
for ((i = 0; i < 50; i++)); do grep -q attached "$SB_ROOT/n1/log/holder.log" && break; sleep 0.1; done
grep -q attached "$SB_ROOT/n1/log/holder.log" || sb_fail "the holder did not attach"
start=$SECONDS
out=$(sb_run n1 "$CFG" -d 2>&1) || sb_fail "-d of an attached segment failed: $out"
(( SECONDS - start >= 4 )) || sb_fail "-d did not give the reader its grace time"
[[ $out == *"1 Talvoren configuration semaphores and 1 Talvoren shared memory segments"* ]] || sb_fail "-d message: $out"
sb_run n1 awk '$1 == 1414611713 { f = 1 } END { exit f }' /proc/sysvipc/shm || sb_fail "the attached segment is still listed"
kill "$HPID"; wait "$HPID" 2>/dev/null
echo "ok: -d of an attached segment"

# -- a running master gets the signals ---------------------------------------
sb_bg n1 master.log "$SB_ROOT/bin/Talvo_master" master "$SIGLOG"
MPID=$SB_LAST_PID
wait_log 1 || sb_fail "the stand-in master did not start"
sb_run n1 "$CFG" || sb_fail "load failed"
sb_run n1 "$CFG" -u reconfig || sb_fail "-u reconfig failed"
wait_log 2 || sb_fail "no SIGHUP"
sb_run n1 "$CFG" -u recycle || sb_fail "-u recycle failed"
wait_log 3 || sb_fail "no SIGINT"
# An unknown keyword sends nothing and succeeds.
sb_run n1 "$CFG" -u bogus || sb_fail "-u bogus failed"
# "-d" before "-u": "-u" replaces the option set, so this is a stop request.
sb_run n1 "$CFG" -d -u stop || sb_fail "-d -u stop failed"
wait_log 4 || sb_fail "no SIGTERM"
[[ $(paste -sd' ' "$SIGLOG") == "started HUP INT TERM" ]] || sb_fail "signals: $(paste -sd' ' "$SIGLOG")"
wait "$MPID" 2>/dev/null
[[ $(config_segs) == 1 ]] || sb_fail "the control requests touched the segment"
echo "ok: signals to the master"

# -- "-u" then "-d" removes, because "-d" is tested first --------------------
out=$(sb_run n1 "$CFG" -u stop -d 2>&1) || sb_fail "-u stop -d failed"
[[ $out == *"have been removed"* && $(config_segs) == 0 ]] || sb_fail "-u stop -d did not remove: $out"

# -- no master: "-u" removes the configuration segments instead --------------
sb_run n1 "$CFG" || sb_fail "load failed"
[[ $(config_segs) == 1 ]] || sb_fail "no configuration segment"
sb_run n1 "$CFG" -u reconfig || sb_fail "-u reconfig without a master failed"
[[ $(config_segs) == 0 ]] || sb_fail "-u without a master left the segment"
sb_run n1 awk '$1 == 305397760 { f = 1 } END { exit !f }' /proc/sysvipc/shm || sb_fail "-u removed a foreign segment"
echo "ok: -u without a master"

# -- a master run by another user is not the system's master -----------------
: >"$SIGLOG"
sb_bg n1 master2.log setpriv --reuid=65534 --regid=65534 --clear-groups "$SB_ROOT/bin/Talvo_master" master /dev/null
UPID=$SB_LAST_PID
sleep 0.3
sb_run n1 "$CFG" || sb_fail "load failed"
sb_run n1 "$CFG" -u stop || sb_fail "-u stop failed"
kill -0 "$UPID" 2>/dev/null || sb_fail "a user's Talvo_master was signalled"
[[ $(config_segs) == 0 ]] || sb_fail "with only a user's Talvo_master the segments should go"
kill "$UPID"; wait "$UPID" 2>/dev/null
echo "PASS: configurator removal and master control"
