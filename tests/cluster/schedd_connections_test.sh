#!/usr/bin/env bash
# Who can take the schedd's connections.  The schedd runs on n1 in a cluster
# of n1 and node2, with the default cap (MAX_CONNECTIONS 256) and an idle
# time-out longer than the test; each attacker holds 300 idle connections:
#   - a host outside the cluster (stranger): each is closed at accept and
#     takes no place, so node2 is served at once meanwhile;
#   - a machine of the cluster (node2): it fills the cap, its connections
#     beyond it are closed, and n1 still gets its share;
#   - nobody on n1, on the schedd's Unix socket: the drain the master sends
#     as root still goes through, and so does the resume.
# Arguments: the directory of the programs, the examples directory, the
# directories of tq_peer_client and of the master double.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
CLIENT=${3:?client dir}/tq_peer_client
MASTER=${4:?master double dir}/Talvo_master
NETTOOL=${TQ_NETTOOL:?tq_nettool}
source "$(dirname "$0")/schedd_lib.sh"
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)
UTOOL=$(sb_user_copy "$NETTOOL") || sb_fail "cannot copy the holder for the user"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host node2 10.254.0.12 || sb_fail "cannot add node2"
sb_host stranger 10.254.0.13 || sb_fail "cannot add the stranger"
chmod o+x "$SB_RUN_DIR" "$SB_ROOT" || sb_fail "cannot open the run directory for searching"

schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" CONNECTION_IDLE_TIMEOUT=120 ||
    sb_fail "configuration not loaded"
schedd_peer cm || sb_fail "central manager stand-in did not come up"
schedd_peer rm || sb_fail "resource manager stand-in did not come up"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start"

jobid() { sb_run "$1" "$CLIENT" $H 9605 30 8 2 --reply s,i; }
wait_log() { wait_for "$SCHEDLOG" "$1" 5 || sb_fail "not in the log: $1"; }
# held FILE N: until the holder's output says it holds N connections.
held() { wait_for "$1" "held $2" 20 || sb_fail "the holder did not make $2 connections: $(cat "$1")"; }
# wait_gone PID: until the process has ended (20 s).
wait_gone() {
    local i
    for ((i = 0; i < 200; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    sb_fail "process $1 did not end"
}
CAPLINE="connections are being served; new connections on"

# -- a host outside the cluster -----------------------------------------------------
sb_bg stranger hold.out "$NETTOOL" hold $H 9605 300 4
HOLD=$SB_LAST_PID
held "$SB_ROOT/stranger/log/hold.out" 300
[[ $(jobid node2) =~ ^string:\"$H\"\ int:[0-9]+$ ]] || sb_fail "node2 not served while the stranger holds 300"
wait_gone "$HOLD"
out=$(cat "$SB_ROOT/stranger/log/hold.out")
[[ $out == *"closed 300"* ]] || sb_fail "the stranger's connections were not all closed at accept: $out"
(($(count_of "$SCHEDLOG" "$CAPLINE") == 0)) || sb_fail "the stranger's connections were counted against the cap"
echo "ok: 300 connections from outside the cluster closed at accept, node2 served meanwhile"

# -- a machine of the cluster over its share ------------------------------------------
sb_bg node2 hold2.out "$NETTOOL" hold $H 9605 300 6
HOLD=$SB_LAST_PID
held "$SB_ROOT/node2/log/hold2.out" 300
wait_log "256 $CAPLINE port 9605 are closed."
[[ $(jobid $H) =~ ^string:\"$H\"\ int:[0-9]+$ ]] || sb_fail "n1 not served while node2 holds the cap"
[[ $(jobid $H) =~ ^string:\"$H\"\ int:[0-9]+$ ]] || sb_fail "n1 not served a second time"
wait_gone "$HOLD"
out=$(cat "$SB_ROOT/node2/log/hold2.out")
closed=${out##*closed }
((closed >= 45 && closed < 300)) || sb_fail "node2 kept more than the cap or lost all: $out"
echo "ok: node2 holding the cap keeps n1 out of nothing ($closed of its 300 closed)"

# -- nobody on the Unix socket ---------------------------------------------------------
SOCK=$HR/comm/Talvo_schedd_stream
[[ -S $SOCK ]] || sb_fail "no Unix socket $SOCK"
chmod 0777 "$SOCK"
sb_bg $H hold3.out "${NOBODY[@]}" "$UTOOL" hold unix "$SOCK" 300 8
HOLD=$SB_LAST_PID
held "$HR/log/hold3.out" 300
wait_log "256 $CAPLINE $SOCK are closed."
sb_run $H "$MASTER" --send 45 -c "$HR/comm" >/dev/null 2>&1 || sb_fail "the master double cannot send 45"
wait_log "DRAIN_COMMAND: Schedd is draining."
sb_run $H "$MASTER" --send 46 -c "$HR/comm" >/dev/null 2>&1 || sb_fail "the master double cannot send 46"
wait_log "RESUME_COMMAND: Schedd is resuming.."
kill -0 "$HOLD" 2>/dev/null || sb_fail "the holder ended before root was served"
wait_gone "$HOLD"
out=$(cat "$HR/log/hold3.out")
[[ $out == *"closed "* ]] || sb_fail "no report from the holder: $out"
echo "ok: nobody holding the Unix socket's cap keeps the master's drain and resume out of nothing"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: schedd connections"
