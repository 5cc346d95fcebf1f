#!/usr/bin/env bash
# The schedd against the stand-in peers of peers/: the central manager
# (Talvo_negotiator), the resource manager double and the master double.
# Resets and the key range, ScheddInfo, a master's request, the time-out
# report of a silent central manager and the shut-down notices.
# Arguments: the installed programs' directory, the examples directory, the
# directory of the peers, the directory of the master double.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
MASTERD=${4:?master double dir}
source "$(dirname "$0")/schedd_lib.sh"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
schedd_config SCHEDD_INTERVAL=1 CM_TIMEOUT=2 RESOURCE_MGR_DEBUG=D_TRANSACTION || sb_fail "configuration not loaded"

# peer NAME PROGRAM ARGS...: a stand-in recording into $HR/NAME.rec.
peer() {
    local name=$1 prog=$2
    shift 2
    rm -f "$HR/$name.ports"
    sb_bg $H "$name.out" "$prog" -f --record "$HR/$name.rec" --port-file "$HR/$name.ports" "$@"
    printf -v "PEER_PID_$name" '%s' "$SB_LAST_PID"
    wait_for "$HR/$name.ports" " " 10
}
# has FILE DIR CODE NAME PEER: a record line with these fields.
has() { awk -F'\t' -v d="$2" -v c="$3" -v n="$4" -v p="$5" '$2 == d && $3 == c && $4 == n && $5 == p { f = 1 } END { exit !f }' "$1"; }

peer neg "$PEERS/Talvo_negotiator" --interval 0 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
RMLOG=$HR/log/ResMgrLog
peer mst "$MASTERD/Talvo_master" || sb_fail "the master double did not come up"

schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
for ((i = 0; i < 50; i++)); do
    has "$HR/neg.rec" in 22 ScheddReset $H && grep -qF "@@@ ScheddReset machine $H" "$RMLOG" && break
    sleep 0.1
done
has "$HR/neg.rec" in 22 ScheddReset $H || sb_fail "no ScheddReset at Talvo_negotiator"
wait_for "$RMLOG" "@@@ ScheddReset machine $H" 5 || sb_fail "no ScheddReset at the resource manager"
wait_for "$SCHEDLOG" "Setting job key range to 00010000" 5 || sb_fail "key range of the resource manager not taken"
sleep 2
has "$HR/neg.rec" in 19 ScheddInfo $H || sb_fail "no ScheddInfo at the collector"
wait_for "$RMLOG" "@@@ ScheddInfo $H" 5 || sb_fail "no ScheddInfo at the resource manager"
grep -qF "name=\"$H\",ints=[0,0,0,0,0,0,0,0,0,0,0,0]" "$HR/neg.rec" || sb_fail "ScheddInfo items: $(grep ScheddInfo "$HR/neg.rec" | head -1)"
echo "ok: resets, key range and ScheddInfo"

# A drain request of the local master (on the schedd's Unix socket) drains the schedd.
sb_run $H "$MASTERD/Talvo_master" --send 45 -c "$HR/comm" >/dev/null 2>&1
wait_for "$SCHEDLOG" "DRAIN_COMMAND: Schedd is draining." 5 || sb_fail "the master's request did not arrive"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
has "$HR/neg.rec" in 24 ScheddShutdown $H || sb_fail "no ScheddShutdown at the collector"
wait_for "$RMLOG" "@@@ ScheddShutdown machine $H" 5 || sb_fail "no ScheddShutdown at the resource manager"
echo "ok: shut-down notices"

# -- a central manager that never answers is reported to the local master -------
kill "$PEER_PID_neg"
for ((i = 0; i < 50; i++)); do kill -0 "$PEER_PID_neg" 2>/dev/null || break; sleep 0.1; done
peer neg "$PEERS/Talvo_negotiator" --silent || sb_fail "silent Talvo_negotiator did not come up"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start again"
for ((i = 0; i < 150; i++)); do has "$HR/mst.rec" in 66 CMtimeout $H && break; sleep 0.1; done
has "$HR/mst.rec" in 66 CMtimeout $H || sb_fail "no CMtimeout at the master double"
grep -qF "cm=\"$H\"" "$HR/mst.rec" || sb_fail "CMtimeout without the central manager's name"
schedd_stop TERM 30
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM with a silent central manager"
echo "PASS: schedd against the stand-in peers"
