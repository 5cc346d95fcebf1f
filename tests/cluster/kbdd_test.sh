#!/usr/bin/env bash
# Talvo_kbdd as the master starts it on a one-machine cluster, beside the
# startd stand-in that takes its keyboard events (28) on its datagram
# socket in the COMM directory, polling every second:
# - without an X server it logs each failed attempt, tries again every
#   POLLS_PER_UPDATE polls and sends nothing;
# - once a virtual X server (Xvfb) runs, console activity (tq_xactivity)
#   makes it send an event at its polls, and none once the console has been
#   idle longer than the polling interval;
# - a lost X server is logged and ends it; the master starts it again;
# - SIGHUP takes a new polling frequency;
# - SIGTERM ends it with the line of its log and status 0, and the master's
#   stop leaves no process behind.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
XACT=${TQ_TOOLS:?build tree tools}/tq_xactivity
KLOG=$HR/log/KbdLog
REC=$HR/log/startd.rec
command -v Xvfb >/dev/null || { echo "skip: no Xvfb"; exit 77; }

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
master_mail_recorder || sb_fail "cannot install the mail recorder"

# Keyboard events the startd took (refused ones apart).
events() { grep $'\tin\t28\tKeyboardEvent\t' "$REC" 2>/dev/null | grep -vc $'\trefused$' || true; }
refused() { grep $'\tin\t28\tKeyboardEvent\t' "$REC" 2>/dev/null | grep -c $'\trefused$' || true; }
kbdd_pid() { pid_of Talvo_kbdd; }
XPID=""
# The X server listens only on the abstract socket of n1's network and
# writes no lock file: nothing of it reaches the machine's /tmp.
xvfb_start() {
    sb_bg $H xvfb.out Xvfb :0 -nolock -nolisten tcp -nolisten unix -screen 0 640x480x24
    XPID=$SB_LAST_PID
    sb_run $H "$XACT" :0 0 || sb_fail "the X server did not come up: $(cat "$HR/log/xvfb.out")"
}
xvfb_stop() {
    [[ -n $XPID ]] || return 0
    kill "$XPID" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        kill -0 "$XPID" 2>/dev/null || { XPID=""; return 0; }
        sleep 0.1
    done
    kill -KILL "$XPID" 2>/dev/null
    XPID=""
}
trap 'xvfb_stop' EXIT
nothing_left() {
    local i
    for ((i = 0; i < 50; i++)); do
        [[ -z $(sb_run $H pgrep -f "^Talvo_|/Talvo_master|Xvfb") ]] && return 0
        sleep 0.1
    done
    sb_run $H ps -eo pid,args
    return 1
}

master_config KBDD="$BIN/Talvo_kbdd" KBDD_LOG='$(LOG)/KbdLog' START_KBDD=true POLLING_FREQUENCY=1 \
    POLLS_PER_UPDATE=3 STARTD_RECORD="$REC" || sb_fail "cannot load the configuration"
# A start that cannot be one does not look like a daemon's normal end.
rc=0
sb_run $H "$BIN/Talvo_kbdd" -x >/dev/null 2>&1 || rc=$?
sb_expect_eq "exit status for a bad argument" 2 "$rc"
master_start
sb_wait_port $H 9616 tcp 10 || sb_fail "the master did not come up"

# -- no X server ------------------------------------------------------------------
wait_for "$KLOG" "TALVO_KBDD STARTING UP" 15 || sb_fail "the keyboard daemon did not start: $(cat "$MLOG")"
k1=$(kbdd_pid)
[[ -n $k1 ]] || sb_fail "no keyboard daemon runs"
sb_expect_eq "argv of the keyboard daemon" "Talvo_kbdd -f -c $HR/comm" "$(argv_of "$k1")"
grep -q "Set POLLING_FREQENCY to 1" "$KLOG" || sb_fail "no polling frequency line: $(cat "$KLOG")"
grep -q "Set POLLS_PER_UPDATE to 3" "$KLOG" || sb_fail "no polls-per-update line"
wait_for "$KLOG" "Could not open display" 10 || sb_fail "no failed attempt logged: $(cat "$KLOG")"
# Attempts at polls 1, 4, 7: three within about seven seconds.
for ((i = 0; i < 150; i++)); do
    (($(count_of "$KLOG" "Could not open display") >= 3)) && break
    sleep 0.1
done
(($(count_of "$KLOG" "Could not open display") >= 3)) || sb_fail "the daemon did not try again: $(cat "$KLOG")"
a=$(count_of "$KLOG" "Attempting to connect to X server on ':0'")
f=$(count_of "$KLOG" "Connection failed on ':0'")
sb_expect_eq "every attempt failed" "$a" "$f"
sb_expect_eq "still the same daemon" "$k1" "$(kbdd_pid)"
sb_expect_eq "events without a display" 0 "$(events)"
echo "ok: no X server, retried, nothing sent"

# -- an X server and someone at the console -----------------------------------------
xvfb_start
wait_for "$KLOG" "Connection completed on ':0'" 10 || sb_fail "the daemon did not connect: $(cat "$KLOG")"
grep -q "saver_info = " "$KLOG" || sb_fail "no query record logged"
sb_run $H "$XACT" :0 4 || sb_fail "no console activity could be made"
n1=$(events)
((n1 >= 2)) || sb_fail "expected events while the console was used, got $n1: $(cat "$REC")"
# The console is idle from now on: within a polling interval the events end.
sleep 1.5
n2=$(events)
sleep 3
sb_expect_eq "events after the console went idle" "$n2" "$(events)"
sb_expect_eq "the daemon that sent them" "$k1" "$(kbdd_pid)"
echo "ok: $n1 events while in use, none once idle"

# A keyboard event of one's own (to keep jobs off the machine): an ordinary
# user cannot write to the startd's socket at all, and a datagram that is
# not sealed with the cluster key (here from root) proves no daemon and is
# refused.
n3=$(events)
forge='
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.sendto(struct.pack(">III", 0x80000008, (6 << 28) | (4 << 24) | 28, 204), sys.argv[1])
'
if sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ /usr/bin/python3 -c "$forge" \
    "$HR/comm/startd_dgram" 2>/dev/null; then
    sb_fail "an ordinary user could write to the startd's socket"
fi
sb_run $H /usr/bin/python3 -c "$forge" "$HR/comm/startd_dgram" || sb_fail "root could not write to the socket"
for ((i = 0; i < 50; i++)); do
    (($(refused) >= 1)) && break
    sleep 0.1
done
sb_expect_eq "unsealed events refused" 1 "$(refused)"
sb_expect_eq "events taken after the forged ones" "$n3" "$(events)"

# -- the X server goes away -----------------------------------------------------------
xvfb_stop
wait_for "$KLOG" "Got X I/O Error" 10 || sb_fail "the lost X server was not logged: $(tail "$KLOG")"
for ((i = 0; i < 100; i++)); do
    k2=$(kbdd_pid)
    [[ -n $k2 && $k2 != "$k1" ]] && break
    sleep 0.1
done
[[ -n $k2 && $k2 != "$k1" ]] || sb_fail "the master did not start the keyboard daemon again"
echo "ok: a lost X server ends the daemon; the master starts it again"

# -- SIGHUP: a new polling frequency ----------------------------------------------------
# The restarted daemon has its signals in hand once its banner is out.
for ((i = 0; i < 100; i++)); do
    (($(count_of "$KLOG" "TALVO_KBDD STARTING UP") >= 2)) && break
    sleep 0.1
done
(($(count_of "$KLOG" "TALVO_KBDD STARTING UP") >= 2)) || sb_fail "the restarted daemon did not start"
master_config KBDD="$BIN/Talvo_kbdd" KBDD_LOG='$(LOG)/KbdLog' START_KBDD=true POLLING_FREQUENCY=2 \
    POLLS_PER_UPDATE=3 STARTD_RECORD="$REC" || sb_fail "cannot reload the configuration"
sb_run $H kill -HUP "$k2"
wait_for "$KLOG" "SIGHUP received: rereading config files." 10 || sb_fail "no SIGHUP line: $(tail "$KLOG")"
wait_for "$KLOG" "Set POLLING_FREQENCY to 2" 10 || sb_fail "the reread did not take the new frequency: $(tail "$KLOG")"
sb_expect_eq "the daemon after SIGHUP" "$k2" "$(kbdd_pid)"
echo "ok: SIGHUP rereads the polling frequency"

# -- SIGTERM ---------------------------------------------------------------------------
before=$(count_of "$MLOG" "\"Talvo_kbdd (configured as $BIN/Talvo_kbdd)\" on \"$H\" exited with status 0")
sb_run $H kill -TERM "$k2"
wait_for "$KLOG" "Received SIGTERM. Exiting Keybdd." 10 || sb_fail "no SIGTERM line: $(tail "$KLOG")"
for ((i = 0; i < 100; i++)); do
    (($(count_of "$MLOG" "\"Talvo_kbdd (configured as $BIN/Talvo_kbdd)\" on \"$H\" exited with status 0") > before)) && break
    sleep 0.1
done
(($(count_of "$MLOG" "\"Talvo_kbdd (configured as $BIN/Talvo_kbdd)\" on \"$H\" exited with status 0") > before)) ||
    sb_fail "the master did not see status 0: $(tail "$MLOG")"
kill -TERM "$MPID"
master_wait 60
sb_expect_eq "master exit after SIGTERM" 0 "$MSTATUS"
nothing_left || sb_fail "processes left after the master's stop"
echo "ok: SIGTERM ends it with status 0; nothing left"
