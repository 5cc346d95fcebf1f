#!/usr/bin/env bash
# Who may send the schedd what, and how it holds up against connections it
# cannot serve.  The schedd runs on n1 in a cluster of n1 and node2; the
# attackers are a host outside the cluster (stranger) and an unprivileged
# user of n1 (nobody).  Users are proven by munged: n1 and node2 run one
# with the cluster's key, the stranger one with a key of its own.
#   - job numbers (30) and purge (71) only from machines of the cluster;
#   - a purge only with a credential that proves an administrator: not
#     without one, not with a claim of another user, not from a user who is
#     no administrator;
#   - drain (45) and resume (46) only from root on the schedd's Unix socket,
#     never over loopback TCP, never from another user on that socket;
#   - a cap on connections (MAX_CONNECTIONS), the idle time-out
#     (CONNECTION_IDLE_TIMEOUT), running out of descriptors and out of
#     memory for threads: the schedd stays up, does not spin, and serves
#     again once the connections go;
#   - a host outside the cluster is closed at accept, before any request.
# Arguments: the directory of the programs, the examples directory, the
# directories of tq_peer_client and of the master double.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
CLIENT=$(sb_user_copy "${3:?client dir}/tq_peer_client") || sb_fail "cannot copy the client for the user"
MASTER=${4:?master double dir}/Talvo_master
NETTOOL=${TQ_NETTOOL:?tq_nettool}
source "$(dirname "$0")/schedd_lib.sh"
command -v munged >/dev/null && command -v mungekey >/dev/null || { echo "munged is not installed"; exit 77; }
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=$TQ_PREFIX/lib")

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host node2 10.254.0.12 || sb_fail "cannot add node2"
sb_host stranger 10.254.0.13 || sb_fail "cannot add the stranger"

# -- munged on each host: its key, socket and files under the host ------------
# The unprivileged user must reach the munged sockets (and nothing more).
chmod o+x "$SB_RUN_DIR" "$SB_ROOT" || sb_fail "cannot open the run directory for searching"
mkdir -m 0700 "$SB_ROOT/keys" && mungekey --create --keyfile="$SB_ROOT/keys/cluster" &&
    mungekey --create --keyfile="$SB_ROOT/keys/other" || sb_fail "cannot make the MUNGE keys"
for h in $H node2 stranger; do
    chmod 0711 "$SB_ROOT/$h" || sb_fail "cannot open $SB_ROOT/$h"
    key=$SB_ROOT/keys/cluster
    [[ $h == stranger ]] && key=$SB_ROOT/keys/other
    sb_munged $h "$SB_ROOT/$h/munge" "$key" || sb_fail "no munged on $h"
done

schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" "MUNGE_SOCKET=$HR/munge/socket" ||
    sb_fail "configuration not loaded"
schedd_peer cm || sb_fail "central manager stand-in did not come up"
schedd_peer rm || sb_fail "resource manager stand-in did not come up"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start"

# client HOST [ARG...]: tq_peer_client on HOST with that host's munged.
client() {
    local h=$1
    shift
    sb_run $h "$CLIENT" "$@" --munge-socket "$SB_ROOT/$h/munge/socket"
}
jobid() { client "$1" $H 9605 30 8 2 --reply s,i; }
purge() { client "$1" $H 9605 71 8 2 --answer "${@:2}"; }
wait_log() { wait_for "$SCHEDLOG" "$1" 5 || sb_fail "not in the log: $1"; }
# wait_gone PID: until the process has ended (10 s).
wait_gone() {
    local i
    for ((i = 0; i < 100; i++)); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
    sb_fail "process $1 did not end"
}

# -- job numbers and purge: machines of the cluster only -----------------------
# A host outside the cluster is closed at accept, before any request.
[[ $(jobid stranger) == closed ]] || sb_fail "the stranger got a job number"
wait_log "Connections from 10.254.0.13, which is not a machine of the cluster, are closed."
[[ $(jobid node2) =~ ^string:\"$H\"\ int:[0-9]+$ ]] || sb_fail "node2 got no job number"
[[ $(purge stranger sctl:71:0:root:node9) == closed ]] || sb_fail "a purge from the stranger was answered"
grep -qF "PURGE: Purging machine" "$SCHEDLOG" && sb_fail "the stranger's purge purged"
echo "ok: job numbers and purge refused to a host outside the cluster"

# -- purge: the user is the credential's ---------------------------------------
[[ $(purge node2 ctl:71:0:root:node9) == int:1 ]] || sb_fail "no answer to an unsigned purge"
wait_log "PURGE: The identity of the sender of the request for user id 0 cannot be proven"
out=$(sb_run $H "${NOBODY[@]}" "$CLIENT" $H 9605 71 8 2 --answer --munge-socket "$HR/munge/socket" \
    sctl:71:0:root:node9 2>&1) || sb_fail "nobody's purge failed: $out"
wait_log "PURGE: The request claims user id 0 but comes from user id 65534; it is refused."
sb_run $H "${NOBODY[@]}" "$CLIENT" $H 9605 71 8 2 --answer --munge-socket "$HR/munge/socket" \
    sctl:71:65534:nobody:node9 >/dev/null || sb_fail "nobody's own purge failed"
wait_log "PURGE: Only TQ admin is permitted to issue control commands."
grep -qF "PURGE: Purging machine" "$SCHEDLOG" && sb_fail "a refused purge purged"
[[ $(purge node2 sctl:71:0:root:node9) == int:1 ]] || sb_fail "root's purge from node2 not answered"
wait_log "PURGE: Purging machine node9."
echo "ok: a purge only with a credential that proves an administrator"

# -- drain and resume: root on the Unix socket only ----------------------------
SOCK=$HR/comm/Talvo_schedd_stream
[[ -S $SOCK ]] || sb_fail "no Unix socket $SOCK"
sb_run $H "${NOBODY[@]}" "$CLIENT" $H 9605 45 9 2 >/dev/null 2>&1   # master kind, loopback TCP
chmod 0777 "$SOCK"    # let nobody connect: the peer credentials must refuse
sb_run $H "${NOBODY[@]}" "$CLIENT" "$SOCK" 1 45 9 2 >/dev/null 2>&1
for ((i = 0; i < 50; i++)); do
    (($(count_of "$SCHEDLOG" "DrainSchedd: request from $H refused: only the master of this machine") == 2)) && break
    sleep 0.1
done
(($(count_of "$SCHEDLOG" "DrainSchedd: request from $H refused: only the master of this machine") == 2)) ||
    sb_fail "a drain over loopback TCP or from nobody on the socket was not refused"
[[ $(jobid $H) =~ int:[0-9]+$ ]] || sb_fail "a refused drain drained the schedd"
sb_run $H "$MASTER" --send 45 -c "$HR/comm" >/dev/null 2>&1 || sb_fail "the master double cannot send 45"
wait_log "DRAIN_COMMAND: Schedd is draining."
[[ $(jobid $H) == 'string:"Drained" int:-1' ]] || sb_fail "not drained after the master's drain"
sb_run $H "$MASTER" --send 46 -c "$HR/comm" >/dev/null 2>&1 || sb_fail "the master double cannot send 46"
wait_log "RESUME_COMMAND: Schedd is resuming.."
[[ $(jobid $H) =~ int:[0-9]+$ ]] || sb_fail "not resumed"
echo "ok: drain and resume only from root on the schedd's Unix socket"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"

# -- the connection cap and the idle time-out -------------------------------------
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" MAX_CONNECTIONS=4 CONNECTION_IDLE_TIMEOUT=3 ||
    sb_fail "configuration not loaded"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start"
sb_bg node2 hold.out "$NETTOOL" hold $H 9605 4 2
HOLD=$SB_LAST_PID
wait_for "$SB_ROOT/node2/log/hold.out" "held 4" 5 || sb_fail "cannot hold four connections"
sleep 0.3
[[ $(jobid node2) == closed ]] || sb_fail "a fifth connection was served beyond the cap"
wait_log "4 connections are being served; new connections on port 9605 are closed."
wait_gone "$HOLD"
sleep 0.3
[[ $(jobid node2) =~ int:[0-9]+$ ]] || sb_fail "no job number once the held connections went"
out=$(sb_run node2 "$NETTOOL" hold $H 9605 2 5) || sb_fail "hold failed: $out"
[[ $out == *"closed 2"* ]] || sb_fail "idle connections not closed after 3 s: $out"
echo "ok: connections beyond the cap closed at once, idle ones after CONNECTION_IDLE_TIMEOUT"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"

# cpu_ticks PID: user and system time of the process in clock ticks.
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# -- out of descriptors: the listener waits instead of spinning -------------------
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" || sb_fail "configuration not loaded"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start"
open=$(ls "/proc/$SPID/fd" | wc -l)
prlimit --pid "$SPID" --nofile=$((open + 8)): || sb_fail "cannot lower the descriptor limit"
sb_bg node2 hold.out "$NETTOOL" hold $H 9605 40 4
HOLD=$SB_LAST_PID
wait_for "$SCHEDLOG" "Cannot accept a connection on port 9605: Too many open files" 5 ||
    sb_fail "no descriptor shortage seen"
t0=$(cpu_ticks "$SPID")
sleep 2
t1=$(cpu_ticks "$SPID")
((t1 - t0 < 50)) || sb_fail "the schedd spent $((t1 - t0)) ticks of CPU in 2 s while out of descriptors"
wait_gone "$HOLD"
prlimit --pid "$SPID" --nofile=1024: || sb_fail "cannot raise the descriptor limit"
for ((i = 0; i < 50; i++)); do [[ $(jobid node2) =~ int:[0-9]+$ ]] && break; sleep 0.1; done
out=$(jobid node2)
[[ $out =~ int:[0-9]+$ ]] || { tail -20 "$SCHEDLOG"; sb_fail "no job number after the descriptor shortage: $out"; }
kill -0 "$SPID" || sb_fail "the schedd ended"
echo "ok: out of descriptors the listener backs off ($((t1 - t0)) ticks in 2 s) and serves again"

# -- no memory for another thread: idle connections need none, and requests
# -- are served by the threads there are -------------------------------------------
vm=$(awk '/^VmSize:/ { print $2 * 1024 }' "/proc/$SPID/status")
prlimit --pid "$SPID" --as=$((vm + 4 * 1024 * 1024)): || sb_fail "cannot lower the address-space limit"
out=$(sb_run node2 "$NETTOOL" hold $H 9605 20 1) || sb_fail "hold failed: $out"
[[ $out == *"held 20"*"closed 0"* ]] || sb_fail "idle connections were closed while no thread could be made: $out"
for k in 1 2 3; do
    [[ $(jobid node2) =~ int:[0-9]+$ ]] || sb_fail "no job number while no thread could be made"
done
kill -0 "$SPID" || sb_fail "the schedd ended when no thread could be made"
prlimit --pid "$SPID" --as=unlimited: || sb_fail "cannot raise the address-space limit"
[[ $(jobid node2) =~ int:[0-9]+$ ]] || sb_fail "no job number after the thread shortage"
echo "ok: without memory for another thread idle connections wait and requests are served; the schedd goes on"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: schedd hardening"
