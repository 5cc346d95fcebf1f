#!/usr/bin/env bash
# The machines' heartbeat monitoring on a cluster of n1 (master, resource
# manager and region manager of region r1), n2 (an autonomous startd with two
# addresses, 10.254.0.12 and 10.254.0.112) and cm (the autonomous central
# manager), with region r1 at a heartbeat interval of 10 s and 3 retries:
# - the startd enrols (120), gets the heartbeat map (190) with a pair for each
#   of its addresses and sends its heartbeats from both; both interfaces come
#   up, and the report (206) reaches the central manager and the resource
#   manager: tqrstatus -a shows both HB_UP;
# - with 10.254.0.112 taken off the host, that interface goes down on the
#   third late run and the other stays up; 206 tells both managers and
#   tqrstatus -a shows the change;
# - with the address back, its heartbeats bring it up again;
# - a SendAllAdapters from a host outside the cluster is refused.
# Arguments: the directory of the programs, the directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
PEERS=${2:?peers dir}
CFGR=$BIN/Talvo_configurator
MASTER=$BIN/Talvo_master
STARTD=$PEERS/Talvo_startd
NEG=$PEERS/Talvo_negotiator
CLIENT=$PEERS/tq_peer_client
[[ -x $MASTER && -x $STARTD && -x $NEG && -x $CLIENT ]] || sb_fail "programs not found"
R1=$SB_ROOT/n1
RLOG=$R1/log/RegMgrLog
SREC=$SB_ROOT/n2/log/startd.rec
NREC=$SB_ROOT/cm/log/negotiator.rec

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
sb_host cm 10.254.0.13 || sb_fail "cannot add cm"
sb_host far 10.254.0.20 || sb_fail "cannot add far"
_SB_BG_LOGS+=("n1:$RLOG" "n1:$R1/log/ResMgrLog" "n2:$SB_ROOT/n2/log/StartdLog" "cm:$SB_ROOT/cm/log/NegotiatorLog")

wait_for() { # FILE TEXT [SECONDS]
    local i
    for ((i = 0; i < ${3:-10} * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

config_of() { # HOST
    cat <<EOC
LOCAL_DIR        = $SB_ROOT/$1
SPOOL            = \$(LOCAL_DIR)/spool
LOG              = \$(LOCAL_DIR)/log
EXECUTE          = \$(LOCAL_DIR)/execute
COMM             = \$(LOCAL_DIR)/comm
BIN              = $BIN
TALVO_ADMIN      = root
MACHINE_UPDATE_INTERVAL = 600
MASTER           = $MASTER
MASTER_LOG       = \$(LOG)/MasterLog
RESOURCE_MGR     = $BIN/Talvo_resource_mgr
RESOURCE_MGR_LOG = \$(LOG)/ResMgrLog
REGION_MGR       = $BIN/Talvo_region_mgr
REGION_MGR_LOG   = \$(LOG)/RegMgrLog
REGION_MGR_DEBUG = D_REGMGR
STARTD_AUTONOMOUS = true
STARTD_LOG       = \$(LOG)/StartdLog
STARTD_RECORD    = \$(LOG)/startd.rec
NEGOTIATOR_AUTONOMOUS = true
NEGOTIATOR_LOG   = \$(LOG)/NegotiatorLog
NEGOTIATOR_RECORD = \$(LOG)/negotiator.rec

tq_cluster: type = cluster
    central_manager_list = cm
    resource_mgr_list    = n1
    machine_list         = n1 n2 cm
    schedd_list          = n1

n1: type = machine
    resource_manager = true
    region           = r1
n2: type = machine
    region           = r1
cm: type = machine
    central_manager  = true

r1: type = region
    region_mgr_list = n1
    ADAPTER_HEARTBEAT_INTERVAL = 10
    ADAPTER_HEARTBEAT_RETRIES = 3

default: type = class
batch: type = class
default: type = user
    default_class = batch
default: type = group
EOC
}
for h in n1 n2 cm; do
    R=$SB_ROOT/$h
    mkdir -p "$R/spool" "$R/log" "$R/comm" "$R/execute" && chmod 0777 "$R/comm" || sb_fail "no directories for $h"
    sb_run $h mkdir -p /etc/talvoren || sb_fail "no /etc/talvoren on $h"
    printf 'TalvoUserid = root\nTalvoGroupid = root\nTalvoConfig = /etc/talvoren/talvo.config\n' |
        sb_write_file $h /etc/Talvo.cfg || sb_fail "no /etc/Talvo.cfg on $h"
    config_of $h | sb_write_file $h /etc/talvoren/talvo.config || sb_fail "no configuration on $h"
    sb_run $h "$CFGR" >/dev/null 2>&1 || sb_fail "the configuration of $h was not loaded"
done
sb_run n2 ip addr add 10.254.0.112/24 dev eth0 || sb_fail "cannot give n2 its second address"

sb_bg n1 master.out "$MASTER" -f
sb_wait_port n1 9680 tcp 30 || sb_fail "no region manager: $(cat "$RLOG" 2>/dev/null | tail -20)"
sb_wait_port n1 9681 udp 10 || sb_fail "the region manager does not listen for heartbeats on 9681"
sb_wait_port n1 9618 tcp 20 || sb_fail "no resource manager"
sb_bg cm negotiator.out "$NEG" -f -c "$SB_ROOT/cm/comm"
sb_wait_port cm 9614 tcp 20 || sb_fail "the central manager did not come up"
sb_bg n2 startd.out "$STARTD" -f -c "$SB_ROOT/n2/comm"
sb_wait_port n2 9611 tcp 20 || sb_fail "the startd did not come up"

echo "== the enrolment and its map"
wait_for "$SREC" "AdapterHeartbeatMap" 20 || sb_fail "no heartbeat map reached the startd: $(cat "$SREC" 2>/dev/null)"
map=$(grep -F AdapterHeartbeatMap "$SREC" | head -1)
for want in 'interval=10' 'port=9681' 'pairs=2' 'pair="10.254.0.12>10.254.0.11"' 'pair="10.254.0.112>10.254.0.11"'; do
    [[ $map == *"$want"* ]] || sb_fail "the map lacks $want: $map"
done
[[ $map == *$'\tint:1' ]] || sb_fail "the map was not answered 1: $map"
echo "ok: 190 with a pair for each address, answered 1"

# tqrstatus -a on n1 until its n2 block matches; the block in $OUT.
adapters() {
    local i
    for ((i = 0; i < ${2:-60} * 2; i++)); do
        OUT=$(sb_run n1 timeout 30 "$BIN/tqrstatus" -a n2 2>&1)
        grep -qE -- "$1" <<<"$OUT" && return 0
        sleep 0.5
    done
    return 1
}
line12='^eth0\(n2\) 10\.254\.0\.12/255\.255\.255\.0 READY'
line112='^eth0\(n2\) 10\.254\.0\.112/255\.255\.255\.0 READY'

echo "== heartbeats from both addresses"
adapters "$line112 HB_UP" 40 || sb_fail "the second interface never came up: $OUT"
grep -qE "$line12 HB_UP" <<<"$OUT" || sb_fail "the first interface is not up: $OUT"
wait_for "$NREC" "HeartbeatStatus" 20 || sb_fail "no 206 at the central manager"
grep -F HeartbeatStatus "$NREC" | grep -qF 'n2=up' || sb_fail "the central manager did not see n2 up: $(cat "$NREC")"
echo "ok: both interfaces HB_UP at the resource manager; the central manager has n2 up"

echo "== one address silenced"
sb_run n2 ip addr del 10.254.0.112/24 dev eth0 || sb_fail "cannot take the second address away"
t0=$SECONDS
adapters "$line112 HB_DOWN" 70 || sb_fail "the silent interface never went down: $OUT"
grep -qE "$line12 HB_UP" <<<"$OUT" || sb_fail "the other interface did not stay up: $OUT"
echo "ok: 10.254.0.112 down after $((SECONDS - t0)) s (interval 10, retries 3), 10.254.0.12 up"
grep -F HeartbeatStatus "$NREC" | tail -1 | grep -qF 'n2=up' ||
    sb_fail "the central manager's last report does not keep n2 up: $(tail -3 "$NREC")"
n206=$(grep -cF HeartbeatStatus "$NREC")
((n206 >= 2)) || sb_fail "the central manager got $n206 report(s)"
echo "ok: the central manager got the change ($n206 reports), n2 stays schedulable"

echo "== the address back"
sb_run n2 ip addr add 10.254.0.112/24 dev eth0 || sb_fail "cannot give the address back"
adapters "$line112 HB_UP" 40 || sb_fail "the interface did not come back up: $OUT"
echo "ok: 10.254.0.112 up again"

echo "== a host outside the cluster cannot enrol"
sb_run far "$CLIENT" n1 9680 120 4 11 i:0 >/dev/null 2>&1
wait_for "$RLOG" "SendAllAdapters (120) from" 10 || sb_fail "no refusal logged: $(tail -5 "$RLOG")"
grep -F "SendAllAdapters (120) from" "$RLOG" | grep -qF refused || sb_fail "the request was not refused"
echo "ok: refused"
echo "PASS: cluster.regionmgr_heartbeat"
