#!/usr/bin/env bash
# The region manager as the master starts it, on a cluster of n1 (master,
# resource manager and region manager of region r1) and n2 (a second
# resource manager), with a host "far" outside the cluster:
# - it listens on its port (9680) and on its COMM socket, logs its banner,
#   sends RegMgrNotify (189) to its master, then RegMgrNotifyCmd (189, the
#   region) and RegionMgrInfo (208) to the resource manager, in that order;
# - the local master's RESDnotify (193, from the resource manager's own
#   notice) re-announces it to that resource manager;
# - SIGUSR2 writes the dump, golden text with the exact widths;
# - a 193 from the local master naming n2 switches it: 189 and 208 go to n2;
# - a 193 from anywhere else (far, n2's master, a user on n1, another daemon
#   of n1) changes nothing;
# - SIGHUP announces again (master, then resource manager) and takes a new
#   machine update interval, after which RegionMgrInfo follows the new period;
# - a second daemon is refused, and the master's stop ends it.
# Arguments: the directory of the programs, the directory of the stand-ins
# (the master double's sending mode and tq_peer_client).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
PEERS=${2:?peers dir}
CFGR=$BIN/Talvo_configurator
REGMGR=$BIN/Talvo_region_mgr
MASTER=$BIN/Talvo_master
SENDER=$PEERS/master-double/Talvo_master
CLIENT=$PEERS/tq_peer_client
[[ -x $REGMGR && -x $MASTER && -x $SENDER && -x $CLIENT ]] || sb_fail "programs not found"
R1=$SB_ROOT/n1
R2=$SB_ROOT/n2
RLOG=$R1/log/RegMgrLog
MLOG=$R1/log/MasterLog
RM1=$R1/log/ResMgrLog
RM2=$R2/log/ResMgrLog

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
sb_host far 10.254.0.20 || sb_fail "cannot add far"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
_SB_BG_LOGS+=("n1:$RLOG" "n1:$MLOG" "n1:$RM1" "n2:$RM2")

wait_for() { # FILE TEXT [SECONDS]
    local i
    for ((i = 0; i < ${3:-10} * 10; i++)); do
        grep -qF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
count_of() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# wait_count FILE TEXT N [SECONDS]: until FILE holds TEXT on N lines at least.
wait_count() {
    local i
    for ((i = 0; i < ${4:-10} * 10; i++)); do
        (($(count_of "$1" "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}
# line_of FILE TEXT: the number of the first line holding TEXT after line $3.
line_of() { awk -v t="$2" -v from="${3:-0}" 'NR > from && index($0, t) { print NR; exit }' "$1"; }

config_of() { # HOST [UPDATE_INTERVAL]
    cat <<EOC
LOCAL_DIR        = $SB_ROOT/$1
SPOOL            = \$(LOCAL_DIR)/spool
LOG              = \$(LOCAL_DIR)/log
EXECUTE          = \$(LOCAL_DIR)/execute
COMM             = \$(LOCAL_DIR)/comm
BIN              = $BIN
TALVO_ADMIN      = root
MACHINE_UPDATE_INTERVAL = ${2:-600}
MASTER           = $MASTER
MASTER_LOG       = \$(LOG)/MasterLog
RESOURCE_MGR     = $BIN/Talvo_resource_mgr
RESOURCE_MGR_LOG = \$(LOG)/ResMgrLog
RESOURCE_MGR_DEBUG = D_RESMGR
REGION_MGR       = $REGMGR
REGION_MGR_LOG   = \$(LOG)/RegMgrLog
REGION_MGR_DEBUG = D_HEARTBEAT D_REGMGR

tq_cluster: type = cluster
    central_manager_list = n2
    resource_mgr_list    = n1 n2
    machine_list         = n1 n2

n1: type = machine
    resource_manager = true
    region           = r1
n2: type = machine
    resource_manager = true
    region           = r1

r1: type = region
    region_mgr_list = n1
    ADAPTER_HEARTBEAT_INTERVAL = 15
    ADAPTER_HEARTBEAT_RETRIES = 4

default: type = class
batch: type = class
default: type = user
    default_class = batch
default: type = group
EOC
}
load_config() { # HOST [UPDATE_INTERVAL]
    config_of "$@" | sb_write_file "$1" /etc/talvoren/talvo.config || return 1
    sb_run "$1" "$CFGR" >/dev/null 2>&1
}
for h in n1 n2; do
    R=$SB_ROOT/$h
    mkdir -p "$R/spool" "$R/log" "$R/comm" "$R/execute" && chmod 0777 "$R/comm" || sb_fail "no directories for $h"
    sb_run $h mkdir -p /etc/talvoren || sb_fail "no /etc/talvoren on $h"
    printf 'TalvoUserid = root\nTalvoGroupid = root\nTalvoConfig = /etc/talvoren/talvo.config\n' |
        sb_write_file $h /etc/Talvo.cfg || sb_fail "no /etc/Talvo.cfg on $h"
    load_config $h || sb_fail "the configuration of $h was not loaded"
done

# -- the master starts it ------------------------------------------------------------
sb_bg n1 master.out "$MASTER" -f
MPID=$SB_LAST_PID
sb_wait_port n1 9616 tcp 20 || sb_fail "the master did not come up: $(cat "$R1/log/master.out")"
wait_for "$RLOG" "TALVO_REGION_MANAGER_DAEMON STARTING UP" 20 || sb_fail "the master started no region manager"
sb_wait_port n1 9680 tcp 15 || sb_fail "the region manager does not listen on 9680"
for ((i = 0; i < 50; i++)); do sb_run n1 test -S "$R1/comm/region_mgr_stream" && break; sleep 0.1; done
sb_run n1 test -S "$R1/comm/region_mgr_stream" || sb_fail "no Unix socket in the COMM directory"
RPID=$(sb_run n1 pgrep -f '^Talvo_region_mgr( |$)' | head -1)
[[ -n $RPID ]] || sb_fail "no region manager process"
sb_expect_eq "argv of the region manager" "Talvo_region_mgr -f -c $R1/comm" \
    "$(sb_run n1 cat /proc/$RPID/cmdline | tr '\0' ' ' | sed 's/ $//')"
grep -qF "$(printf '%062d' 0 | tr 0 '*')" "$RLOG" || sb_fail "no line of 62 stars"

# The three announcements, queued in order, and each taken by its receiver.
wait_for "$RLOG" "RegionMgrInfo (208) queued to the resource manager n1." 10 || sb_fail "no announcements: $(cat "$RLOG")"
a=$(line_of "$RLOG" "RegMgrNotify (189) queued to the master of n1.")
b=$(line_of "$RLOG" "RegMgrNotifyCmd (189) queued to the resource manager n1.")
c=$(line_of "$RLOG" "RegionMgrInfo (208) queued to the resource manager n1.")
[[ -n $a && -n $b && -n $c ]] && ((a < b && b < c)) || sb_fail "announcements out of order: $a $b $c"
wait_for "$MLOG" "REGMGR_NOTIFY: Notification received from local RegMgr" 10 ||
    sb_fail "the master did not take the region manager's notice: $(tail -20 "$MLOG")"
wait_for "$RM1" "REGION_MGR_NOTIFY: Received new region manager n1 for region r1." 15 ||
    sb_fail "the resource manager did not take the region notice"
wait_for "$RM1" "adapter_heartbeat_interval is 15, adapter_heartbeat_retries is 4" 5 ||
    sb_fail "the region went without its settings"
wait_for "$RM1" "REGION_MGR_UPDATE: update timestamp for region manager machine n1" 10 ||
    sb_fail "the resource manager did not take RegionMgrInfo"
grep -qF "bad state" "$RM1" && sb_fail "RegionMgrInfo came before the region notice: $(grep -F 'bad state' "$RM1")"
echo "ok: started by the master, listeners, 189 to the master, 189 and 208 to the resource manager in order"

# The resource manager's own notice reaches the region manager through the
# local master (RESDnotify 193 naming n1); a notice the master sent before the
# region manager listened is made again by a new resource manager.
if ! wait_for "$RLOG" "RESDnotifyStartd resmgr n1" 10; then
    sb_run n1 pkill -TERM -f '^Talvo_resource_mgr( |$)'
    wait_for "$RLOG" "RESDnotifyStartd resmgr n1" 30 || sb_fail "no RESDnotify from the master"
fi
wait_count "$RLOG" "RegMgrNotifyCmd (189) queued to the resource manager n1." 2 5 ||
    sb_fail "RESDnotify did not re-announce the region manager"
echo "ok: the master's RESDnotify re-announces"

# -- SIGUSR2: the dump --------------------------------------------------------------------
before=$(count_of "$RLOG" "SIGUSR2")
sb_run n1 kill -USR2 "$RPID"
wait_count "$RLOG" "~*~*~*~*~*~*~*~*~*~ SIGUSR2" $((before + 2)) 10 || sb_fail "no SIGUSR2 dump"
got=$(awk -v skip="$before" '/~\*~\*~\*~\*~\*~\*~\*~\*~\*~ SIGUSR2/ { n++; if (n > skip) { print; if (n == skip + 2) exit; on = 1; next } }
    on && n > skip { print }' "$RLOG" | sed -E 's/^[0-9]{2}\/[0-9]{2} [0-9:]{8} //')
T=$'\t'
want="~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*
Dump the regional manager configuration:
${T}log file name: $R1/log/RegMgrLog
${T}debug flags: D_HEARTBEAT D_REGMGR
${T}max log size: 0
${T}max log buffer size: 0
${T}truncate the log file on open: no
${T}adapter_heartbeat_interval: 15
${T}adapter_heartbeat_port: 9681
${T}adapter_heartbeat_retries: 4
HB:dump :=================================
HB:dump: ADAPTER STATUS TREE DUMP
HB:dump: =================================
HB:dump: No adapters were found in the status path at this time
HB:dump: =================================
HB:dump: ==========================================================
HB:dump:     SUBNET       | UNKNOWN |    UP   |  DOWN   |    TOTAL 
HB:dump: ==========================================================
HB:dump: ===========================================================
HB:dump: All subnets of this region are UP
HB:dump: >>>>> Region machines >>>>>
HB:dump: <<<<< Region Machines <<<<<
~*~*~*~*~*~*~*~*~*~ SIGUSR2 ~*~*~*~*~*~*~*~*~*~*"
[[ $got == "$want" ]] || sb_fail "the SIGUSR2 dump differs:
$(diff <(printf '%s\n' "$want") <(printf '%s\n' "$got"))"
echo "ok: the SIGUSR2 dump"

# -- RESDnotify from anywhere but the local master is refused --------------------------------
resmgr_start_n2() {
    sb_bg n2 resmgr.out "$BIN/Talvo_resource_mgr" -f -c "$R2/comm" || return 1
    RM2PID=$SB_LAST_PID
    sb_wait_port n2 9618 tcp 15
}
resmgr_start_n2 || sb_fail "the resource manager of n2 did not start"
refusals=$(count_of "$RLOG" "RESDnotify (193) from")
sb_run far "$SENDER" --send 193 --to n1:9680 --string far >/dev/null 2>&1
wait_for "$RLOG" "RESDnotify (193) from far refused: only the master of this machine may send it." 5 ||
    sb_fail "a RESDnotify from outside the cluster was not refused"
sb_run n2 "$SENDER" --send 193 --to n1:9680 --string n2 >/dev/null 2>&1
wait_for "$RLOG" "RESDnotify (193) from n2 refused: only the master of this machine may send it." 5 ||
    sb_fail "a RESDnotify from the master of another machine was not refused"
USERCLIENT=$(sb_user_copy "$CLIENT") || sb_fail "cannot copy the client for the user"
sb_run n1 setpriv --reuid 65534 --regid 65534 --clear-groups env "LD_LIBRARY_PATH=${TQ_PREFIX:?}/lib" "$USERCLIENT" n1 9680 193 9 11 s:n2 >/dev/null 2>&1
sb_run n1 "$CLIENT" n1 9680 193 12 11 s:n2 >/dev/null 2>&1
wait_count "$RLOG" "RESDnotify (193) from n1 refused: the request proves no master." 2 5 ||
    sb_fail "a RESDnotify from a user or another daemon of n1 was not refused: $(grep -F 'RESDnotify' "$RLOG")"
sb_expect_eq "refusals" $((refusals + 4)) "$(count_of "$RLOG" "RESDnotify (193) from")"
grep -qF "RESDnotifyStartd resmgr far" "$RLOG" && sb_fail "a forged RESDnotify was taken"
grep -qF "RESDnotifyStartd resmgr n2" "$RLOG" && sb_fail "a forged RESDnotify was taken"
grep -qF "REGION_MGR_NOTIFY" "$RM2" && sb_fail "a forged RESDnotify moved the region manager to n2"
echo "ok: RESDnotify from far, n2, a user and another daemon refused"

# -- the local master names n2 --------------------------------------------------------------
sb_run n1 "$SENDER" --send 193 --to n1:9680 --string n2 >/dev/null 2>&1 || sb_fail "the local master's RESDnotify was not sent"
wait_for "$RLOG" "RESDnotifyStartd resmgr n2" 5 || sb_fail "the local master's RESDnotify was not taken"
wait_for "$RM2" "REGION_MGR_NOTIFY: Received new region manager n1 for region r1." 15 ||
    sb_fail "the region notice did not go to n2: $(tail -5 "$RLOG")"
wait_for "$RM2" "REGION_MGR_UPDATE: update timestamp for region manager machine n1" 10 ||
    sb_fail "RegionMgrInfo did not go to n2"
grep -qF "bad state" "$RM2" && sb_fail "RegionMgrInfo came before the region notice at n2"
echo "ok: the local master's RESDnotify switches to n2"

# -- SIGHUP: announcements again and the new interval ----------------------------------------
masters=$(count_of "$MLOG" "REGMGR_NOTIFY: Notification received from local RegMgr")
notices=$(count_of "$RM2" "REGION_MGR_NOTIFY: Received new region manager n1")
load_config n1 1 || sb_fail "the new configuration was not loaded"
from=$(wc -l <"$RLOG")
sb_run n1 kill -HUP "$RPID"
wait_for "$RLOG" "Signalled by SIGHUP" 5 || sb_fail "no SIGHUP line"
wait_for "$RLOG" "Machine Update Interval = 1" 5 || sb_fail "SIGHUP did not reread MACHINE_UPDATE_INTERVAL"
a=$(line_of "$RLOG" "RegMgrNotify (189) queued to the master of n1." "$from")
b=$(line_of "$RLOG" "RegMgrNotifyCmd (189) queued to the resource manager n2." "$from")
c=$(line_of "$RLOG" "RegionMgrInfo (208) queued to the resource manager n2." "$from")
[[ -n $a && -n $b && -n $c ]] && ((a < b && b < c)) || sb_fail "SIGHUP announcements missing or out of order: $a $b $c"
wait_count "$MLOG" "REGMGR_NOTIFY: Notification received from local RegMgr" $((masters + 1)) 10 ||
    sb_fail "SIGHUP sent no RegMgrNotify to the master"
wait_count "$RM2" "REGION_MGR_NOTIFY: Received new region manager n1" $((notices + 1)) 10 ||
    sb_fail "SIGHUP sent no region notice to n2"
sb_expect_eq "SIGHUP does not restart" 1 "$(count_of "$RLOG" "TALVO_REGION_MANAGER_DAEMON STARTING UP")"
sb_wait_port n1 9680 tcp 2 || sb_fail "listener lost at reconfiguration"
infos=$(count_of "$RLOG" "Sending region manager info to resource manager daemon.")
sleep 4
now=$(count_of "$RLOG" "Sending region manager info to resource manager daemon.")
((now >= infos + 2)) || sb_fail "RegionMgrInfo does not follow the new interval of 1 s ($infos, then $now)"
echo "ok: SIGHUP re-announces and RegionMgrInfo follows the new interval"

# -- kill -9: the master starts it again, and it announces itself again ---------------------------
sb_run n1 kill -KILL "$RPID"
wait_count "$RLOG" "TALVO_REGION_MANAGER_DAEMON STARTING UP" 2 20 || sb_fail "the master did not start the region manager again"
sb_wait_port n1 9680 tcp 15 || sb_fail "the new region manager does not listen"
old=$RPID
RPID=$(sb_run n1 pgrep -f '^Talvo_region_mgr( |$)' | head -1)
[[ -n $RPID && $RPID != "$old" ]] || sb_fail "no new region manager process"
wait_count "$MLOG" "REGMGR_NOTIFY: Notification received from local RegMgr" $((masters + 2)) 15 ||
    sb_fail "the new region manager did not announce itself to the master"
# A new process starts from the configuration: the first of resource_mgr_list.
wait_count "$RM1" "REGION_MGR_NOTIFY: Received new region manager n1 for region r1." 3 15 ||
    sb_fail "the new region manager did not announce itself to the resource manager"
echo "ok: after kill -9 the master starts it again and it announces itself"

# -- a second daemon, and the end ---------------------------------------------------------------
banners=$(count_of "$RLOG" "TALVO_REGION_MANAGER_DAEMON STARTING UP")
second=$(sb_run n1 timeout 10 "$REGMGR" -f -c "$R1/comm" 2>&1)
rc=$?
((rc != 0 && rc != 124)) || sb_fail "a second region manager did not end with an error (status $rc)"
[[ $second == *"Not started: cannot listen on stream port 9680"* ]] || sb_fail "unclear refusal: $second"
sb_run n1 kill -0 "$RPID" || sb_fail "the first region manager ended"
sb_expect_eq "no banner of the second daemon" "$banners" "$(count_of "$RLOG" "TALVO_REGION_MANAGER_DAEMON STARTING UP")"
echo "ok: second instance refused"

kill -TERM "$MPID"
for ((i = 0; i < 400; i++)); do kill -0 "$MPID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$MPID" 2>/dev/null && sb_fail "the master did not stop"
grep -qF "Killed by SIGTERM" "$RLOG" || sb_fail "the region manager was not stopped by SIGTERM"
[[ -z $(sb_run n1 pgrep -f '^Talvo_region_mgr( |$)') ]] || sb_fail "a region manager is left"
kill "$RM2PID" 2>/dev/null
echo "PASS: region manager"
