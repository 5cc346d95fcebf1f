#!/usr/bin/env bash
# The manager fail-over with three masters on three hosts: m1 is the
# primary and m2 the alternate of the central manager, the resource manager
# and the region manager roles (region r1 holds all three hosts); m3 runs the
# schedd and the startd and is no candidate.  Every master runs with the
# fail-over clock sped up 600 times (TQ_TEST_FAILOVER_CLOCK), so the
# replacement intervals (heartbeats every 300 s, silence after 1800 s) last
# 0.5 s and 3 s.
#
# m1 is cut off the network (both sides stay alive): at the first check
# after the time-out m2 takes all three roles over, starts their daemons,
# the daemons' notices fan out to m3, whose manager records ("Talvo_CM" ...)
# name m2 and whose schedd sends its machine record to m2's managers; a job
# submitted at m3 runs through m2's central manager.  m1 comes back: its
# heartbeats make m2 hand every role back at once (retiring notices), m1
# recycles its daemons, m3's records name m1 again, and from then on only
# m1 runs the managers; the next job runs through m1.  Forged notices (a
# user on a cluster host, a host outside the cluster, a master naming a
# machine outside the cluster) change nothing.
# Arguments: the directory of the programs, the directory of the build
# tree's stand-ins (tq_peer_client).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
PEERS=${2:?peers dir}
CFGR=$BIN/Talvo_configurator
CLIENT=$PEERS/tq_peer_client
TAB=$'\t'
SCALE=600
HOSTS=(m1 m2 m3)

sb_host m1 10.254.0.21 || sb_fail "cannot add m1"
sb_host m2 10.254.0.22 || sb_fail "cannot add m2"
sb_host m3 10.254.0.23 || sb_fail "cannot add m3"
sb_host stranger 10.254.0.29 || sb_fail "cannot add the stranger"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
for h in "${HOSTS[@]}"; do _SB_BG_LOGS+=("$h:$SB_ROOT/$h/log/MasterLog" "$h:$SB_ROOT/$h/log/neg.rec"); done
_SB_BG_LOGS+=("m3:$SB_ROOT/m3/log/SchedLog" "m3:$SB_ROOT/m3/log/StartLog" "m1:$SB_ROOT/m1/log/NegotiatorLog")


config_of() {  # HOST: the cluster configuration as HOST reads it
    cat <<EOC
LOCAL_DIR        = $SB_ROOT/$1
SPOOL            = \$(LOCAL_DIR)/spool
LOG              = \$(LOCAL_DIR)/log
EXECUTE          = \$(LOCAL_DIR)/execute
COMM             = \$(LOCAL_DIR)/comm
BIN              = $BIN
TALVO_ADMIN      = root
ACCT             = A_ON
SCHEDD_INTERVAL  = 2
NEGOTIATOR_INTERVAL = 1
MACHINE_UPDATE_INTERVAL = 2
MASTER           = $BIN/Talvo_master
MASTER_LOG       = \$(LOG)/MasterLog
SCHEDD           = $BIN/Talvo_schedd
SCHEDD_LOG       = \$(LOG)/SchedLog
RESOURCE_MGR     = $BIN/Talvo_resource_mgr
RESOURCE_MGR_LOG = \$(LOG)/ResMgrLog
RESOURCE_MGR_DEBUG = D_TRANSACTION
NEGOTIATOR       = $BIN/Talvo_negotiator
NEGOTIATOR_LOG   = \$(LOG)/NegotiatorLog
NEGOTIATOR_AUTONOMOUS = true
NEGOTIATOR_RECORD = \$(LOG)/neg.rec
STARTD           = $BIN/Talvo_startd
STARTD_LOG       = \$(LOG)/StartLog
STARTD_AUTONOMOUS = true
STARTD_RECORD    = \$(LOG)/startd.rec
STARTER          = $BIN/Talvo_starter
STARTER_LOG      = \$(LOG)/StarterLog
REGION_MGR       = $BIN/Talvo_region_mgr
REGION_MGR_LOG   = \$(LOG)/RegMgrLog

tq_cluster: type = cluster
    central_manager_list = m1 m2
    resource_mgr_list    = m1 m2
    schedd_list          = m3

m1: type = machine
    central_manager  = true
    resource_manager = true
    region           = r1
m2: type = machine
    central_manager  = true
    resource_manager = true
    region           = r1
m3: type = machine
    schedd_host      = true
    startd           = true
    region           = r1

r1: type = region
    region_mgr_list = m1, m2

default: type = class
batch: type = class
default: type = user
    default_class = batch
default: type = group
EOC
}

for h in "${HOSTS[@]}"; do
    R=$SB_ROOT/$h
    mkdir -p "$R/spool" "$R/log" "$R/comm" "$R/execute" && chmod 0777 "$R/comm" || sb_fail "no directories for $h"
    sb_run $h mkdir -p /etc/talvoren || sb_fail "no /etc/talvoren on $h"
    printf 'TalvoUserid = root\nTalvoGroupid = root\nTalvoConfig = /etc/talvoren/talvo.config\n' |
        sb_write_file $h /etc/Talvo.cfg || sb_fail "no /etc/Talvo.cfg on $h"
    config_of $h | sb_write_file $h /etc/talvoren/talvo.config || sb_fail "no configuration on $h"
    sb_run $h "$CFGR" >/dev/null 2>&1 || sb_fail "the configuration of $h was not loaded"
done

# The user carol on m3 and her job.
U=$SB_ROOT/m3/home/carol
sb_run m3 useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
mkdir -p "$U" && chmod 0755 "$SB_ROOT/m3" "$SB_ROOT/m3/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nid -un\n' >"$U/quick.sh" && chmod 0755 "$U/quick.sh"
printf 'executable = ./quick.sh\noutput = quick.$(jobid).out\nnotification = never\nqueue\n' >"$U/quick.jcf"
sb_run m3 chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$BIN/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
submit() {
    sb_run m3 setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$SB_ROOT/m3/comm' quick.jcf"
}
# ran JOB [SECONDS]: the job's output file holds carol's name.
ran() {
    local k
    for ((k = 0; k < ${2:-30} * 10; k++)); do
        [[ $(cat "$U/quick.${1##*.}.out" 2>/dev/null) == carol ]] && return 0
        sleep 0.1
    done
    return 1
}

mlog() { cat "$SB_ROOT/$1/log/MasterLog" 2>/dev/null; }
# wait_log HOST TEXT [SECONDS]: until HOST's master log holds TEXT.
wait_log() {
    local k
    for ((k = 0; k < ${3:-20} * 10; k++)); do
        mlog "$1" | grep -qF -- "$2" && return 0
        sleep 0.1
    done
    return 1
}
count_log() { mlog "$1" | grep -cF -- "$2" || true; }
# wait_count HOST TEXT N [SECONDS]: until HOST's master log holds TEXT N times.
wait_count() {
    local k
    for ((k = 0; k < ${4:-20} * 10; k++)); do
        (($(count_log "$1" "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}
record() { cat "$SB_ROOT/$1/log/$2" 2>/dev/null; }
# wait_record HOST FILE TEXT [SECONDS]: until the manager record FILE of HOST is TEXT.
wait_record() {
    local k
    for ((k = 0; k < ${4:-20} * 10; k++)); do
        [[ $(record "$1" "$2") == "$3" ]] && return 0
        sleep 0.1
    done
    return 1
}
# runs HOST PATTERN: the number of processes of HOST whose command line matches.
runs() { sb_run $1 pgrep -fc -- "$2" 2>/dev/null || true; }
NEG_RE='^Talvo_negotiator( |$)'
RM_RE='^Talvo_resource_mgr( |$)'
REG_RE='^Talvo_region_mgr( |$)'
# wait_runs HOST PATTERN N [SECONDS]: until N such processes run there.
wait_runs() {
    local k
    for ((k = 0; k < ${4:-20} * 10; k++)); do
        [[ $(runs "$1" "$2") == "$3" ]] && return 0
        sleep 0.1
    done
    return 1
}
# neg HOST DIR CODE [TEXT]: lines of HOST's central manager record.
neg() { awk -F"$TAB" -v d="$2" -v c="$3" -v t="${4:-}" '$2 == d && $3 == c && index($0, t)' "$SB_ROOT/$1/log/neg.rec" 2>/dev/null; }

# -- start: m1 is the active manager of every role --------------------------------------------
for h in "${HOSTS[@]}"; do
    sb_bg $h master.out env TQ_TEST_FAILOVER_CLOCK=$SCALE "$BIN/Talvo_master" -f || sb_fail "no master on $h"
    printf -v "MASTER_PID_$h" '%s' "$SB_LAST_PID"
done
for h in "${HOSTS[@]}"; do sb_wait_port $h 9616 tcp 20 || sb_fail "the master of $h did not come up"; done
wait_runs m1 "$NEG_RE" 1 || sb_fail "m1 runs no central manager"
wait_runs m1 "$RM_RE" 1 || sb_fail "m1 runs no resource manager"
wait_runs m1 "$REG_RE" 1 || sb_fail "m1 runs no region manager"
for p in "$NEG_RE" "$RM_RE" "$REG_RE"; do
    [[ $(runs m2 "$p") == 0 ]] || sb_fail "the alternate m2 runs a manager ($p) while m1 is active"
done
wait_log m1 "Primary CM machine is m1" || sb_fail "m1 is not the primary central manager"
wait_log m2 "m2 is an alternate CM machine" || sb_fail "m2 is not an alternate central manager"
wait_log m2 "m2 is an alternate RESD machine" || sb_fail "m2 is not an alternate resource manager"
wait_log m2 "m2 is an Alternate Region Manager machine" || sb_fail "m2 is not an alternate region manager"
wait_log m1 "Notification received from local CM. Forwarding" || sb_fail "m1's central manager did not announce itself"
wait_log m1 "Notification received from local RESD. Forwarding" || sb_fail "m1's resource manager did not announce itself"
wait_log m1 "REGMGR_NOTIFY: Notification received from local RegMgr" || sb_fail "m1's region manager did not announce itself"
wait_record m3 Talvo_CM m1 || sb_fail "m3's Talvo_CM is \"$(record m3 Talvo_CM)\", not m1"
wait_record m3 Talvo_RESD m1 || sb_fail "m3's resource manager record is \"$(record m3 Talvo_RESD)\""
wait_record m3 Talvo_RegMgr m1 || sb_fail "m3's region manager record is \"$(record m3 Talvo_RegMgr)\""
wait_record m2 Talvo_CM m1 || sb_fail "m2's Talvo_CM is \"$(record m2 Talvo_CM)\", not m1"
echo "ok: m1 is the active manager of the three roles; the notices reached m2 and m3"

sb_wait_port m3 9605 tcp 30 || sb_fail "no schedd on m3"
for ((k = 0; k < 100; k++)); do [[ -S $SB_ROOT/m3/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
chmod 0755 "$SB_ROOT/m3/comm"
A=$(submit 2>&1) || sb_fail "tqsubmit failed: $A"
ran "$A" || sb_fail "job $A did not run through m1"
[[ -n $(neg m1 out 3 "\"$A.0\"") ]] || sb_fail "m1's central manager did not start $A.0"
echo "ok: job $A ran through m1's central manager"

# -- forged notices change nothing --------------------------------------------------------------
# An ordinary user runs the client from a copy it may read, with the installed library.
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=${TQ_PREFIX:?installed prefix}/lib")
CLIENT_U=$(sb_user_copy "$CLIENT") || sb_fail "no copy of the client for an ordinary user"
sb_run m1 "$CLIENT" m3 9616 67 9 9 s:stranger >/dev/null 2>&1
wait_log m3 "names stranger, which is not a machine of the cluster" 10 ||
    sb_fail "a master's notice naming a machine outside the cluster was not refused"
sb_run m1 "${NOBODY[@]}" "$CLIENT_U" m3 9616 67 9 9 s:m2 >/dev/null 2>&1
wait_log m3 "CMnotify from m1 refused: only the master" 10 || sb_fail "a user's notice on m1 was not refused"
sb_run stranger "$CLIENT" m3 9616 67 9 9 s:m2 >/dev/null 2>&1
wait_log m3 "CMnotify from stranger refused: the sender is not a machine of the cluster." 10 ||
    sb_fail "a notice from the stranger was not refused"
sb_run stranger "$CLIENT" m2 9616 68 9 9 >/dev/null 2>&1
wait_log m2 "CMheartbeat from stranger refused" 10 || sb_fail "a heartbeat from the stranger was not refused"
sb_run m1 "${NOBODY[@]}" "$CLIENT_U" m2 9616 70 9 9 >/dev/null 2>&1
wait_log m2 "CMretiring from m1 refused: only the master" 10 || sb_fail "a user's retiring notice was not refused"
# Time-out reports come only from the daemons of the master's own machine.
sb_run m1 "$CLIENT" m3 9616 192 4 9 s:m1 >/dev/null 2>&1
wait_log m3 "RESDtimeout from m1 refused: only the daemons of this machine report time-outs." 10 ||
    sb_fail "a time-out report from another machine was not refused"
sleep 1
[[ $(record m3 Talvo_CM) == m1 ]] || sb_fail "a forged notice moved m3's Talvo_CM to $(record m3 Talvo_CM)"
[[ $(runs m2 "$NEG_RE") == 0 ]] || sb_fail "a forged notice started a central manager on m2"
echo "ok: forged notices, heartbeats, retiring notices and time-out reports (outside machine named, a user, a host outside the cluster, another machine) change nothing"

# -- m1 is cut off: m2 takes over at the first check after the time-out ---------------------------
t0=$SECONDS
sb_run m1 ip link set eth0 down || sb_fail "cannot cut m1 off"
wait_log m2 "Alternate central manager m2 will become an active central manager" 20 ||
    sb_fail "m2 did not take the central manager over"
took=$((SECONDS - t0))
wait_log m2 "NOT receiving heartbeat from central manager m1" 1 || sb_fail "no silence line before the take-over"
# 1800 s on the fail-over clock are 3 s: no check before them found m1 silent.
((took >= 2)) || sb_fail "m2 took over after $took s, before the time-out"
wait_log m2 "Alternate resource manager m2 will become an active resource manager" 20 ||
    sb_fail "m2 did not take the resource manager over"
wait_log m2 "Alternate region manager m2 will become an active region manager" 20 ||
    sb_fail "m2 did not take the region manager over"
wait_runs m2 "$NEG_RE" 1 || sb_fail "m2 started no central manager"
wait_runs m2 "$RM_RE" 1 || sb_fail "m2 started no resource manager"
wait_runs m2 "$REG_RE" 1 || sb_fail "m2 started no region manager"
wait_record m2 Talvo_CM m2 || sb_fail "m2's Talvo_CM is \"$(record m2 Talvo_CM)\""
wait_record m3 Talvo_CM m2 || sb_fail "m3's Talvo_CM is \"$(record m3 Talvo_CM)\", not m2"
wait_record m3 Talvo_RESD m2 || sb_fail "m3's resource manager record is \"$(record m3 Talvo_RESD)\""
wait_record m3 Talvo_RegMgr m2 || sb_fail "m3's region manager record is \"$(record m3 Talvo_RegMgr)\""
wait_log m3 "CM_NOTIFY: Received new central manager: m2" 5 || sb_fail "m3's master was not told of m2"
echo "ok: m2 took the three roles over after $took s; m3's records name m2"
startdlog() { cat "$SB_ROOT/m3/log/StartLog" 2>/dev/null; }
for ((k = 0; k < 100; k++)); do startdlog | grep -qF "The master names m2 as the central manager." && break; sleep 0.1; done
for role in "central manager" "resource manager" "region manager"; do
    startdlog | grep -qF "The master names m2 as the $role." || sb_fail "m3's startd was not told of the $role m2"
done
echo "ok: m3's startd follows m2"
# The schedd of m3 was told: its machine record goes to m2's managers.
for ((k = 0; k < 100; k++)); do [[ -n $(neg m2 in 19 m3) ]] && break; sleep 0.1; done
[[ -n $(neg m2 in 19 m3) ]] || sb_fail "m3's schedd sent no ScheddInfo to m2's central manager"
for ((k = 0; k < 100; k++)); do grep -qF "@@@ ScheddInfo m3" "$SB_ROOT/m2/log/ResMgrLog" 2>/dev/null && break; sleep 0.1; done
grep -qF "@@@ ScheddInfo m3" "$SB_ROOT/m2/log/ResMgrLog" || sb_fail "m3's schedd sent no ScheddInfo to m2's resource manager"
echo "ok: m3's schedd follows the new central manager and resource manager"
B=$(submit 2>&1) || sb_fail "tqsubmit failed during the partition: $B"
ran "$B" || sb_fail "job $B did not run during the partition"
[[ -n $(neg m2 out 3 "\"$B.0\"") ]] || sb_fail "m2's central manager did not start $B.0"
echo "ok: job $B ran through m2's central manager"
# A reread of the configuration at the active alternate hands the roles back
# to the primary (still cut off); m2 takes them over again only once its
# checks find m1 silent anew.
declare -A takes
for role in "central manager" "resource manager" "region manager"; do
    takes[$role]=$(count_log m2 "will become an active $role")
done
kill -HUP "$MASTER_PID_m2" || sb_fail "cannot signal m2's master"
for role in "central manager" "resource manager" "region manager"; do
    wait_log m2 "Alternate $role m2 will return to stand-by state" 10 ||
        sb_fail "the reread at m2 did not hand the $role back"
done
for role in "central manager" "resource manager" "region manager"; do
    wait_count m2 "will become an active $role" $((takes[$role] + 1)) 20 ||
        sb_fail "m2 did not take the $role over again after the reread"
    (($(count_log m2 "will become an active $role") == takes[$role] + 1)) ||
        sb_fail "m2 took the $role over more than once after the reread"
done
wait_runs m2 "$NEG_RE" 1 || sb_fail "m2 runs no central manager after the reread"
wait_runs m2 "$RM_RE" 1 || sb_fail "m2 runs no resource manager after the reread"
echo "ok: a reread at m2 handed the roles back; m2 took them over again at its checks"

# -- m1 is back: m2 hands every role back at once ----------------------------------------------------
declare -A back
for role in "central manager" "resource manager" "region manager"; do
    back[$role]=$(count_log m2 "Alternate $role m2 will return to stand-by state")
done
sb_run m1 ip link set eth0 up || sb_fail "cannot bring m1 back"
for role in "central manager" "resource manager" "region manager"; do
    wait_count m2 "Alternate $role m2 will return to stand-by state" $((back[$role] + 1)) 20 ||
        sb_fail "m2 did not return the $role to m1"
done
wait_runs m2 "$NEG_RE" 0 10 || sb_fail "m2 still runs its central manager"
wait_runs m2 "$RM_RE" 0 10 || sb_fail "m2 still runs its resource manager"
wait_runs m2 "$REG_RE" 0 10 || sb_fail "m2 still runs its region manager"
wait_log m1 "Recycling $BIN/Talvo_negotiator due to retiring alternate central manager m2" 10 ||
    sb_fail "m1 did not recycle its central manager"
wait_log m1 "Recycling $BIN/Talvo_region_mgr due to retiring alternate region manager m2" 10 ||
    sb_fail "m1 did not recycle its region manager"
wait_runs m1 "$NEG_RE" 1 || sb_fail "m1 runs no central manager after the partition"
wait_record m3 Talvo_CM m1 || sb_fail "m3's Talvo_CM is \"$(record m3 Talvo_CM)\" after the partition"
wait_record m3 Talvo_RESD m1 || sb_fail "m3's resource manager record is \"$(record m3 Talvo_RESD)\" after the partition"
wait_record m2 Talvo_CM m1 || sb_fail "m2's Talvo_CM is \"$(record m2 Talvo_CM)\" after the partition"
echo "ok: m2 returned to stand-by; m1 recycled its managers; the records name m1 again"
# Past the checks one manager acts: several time-outs later m2 has not taken over again.
takes=$(count_log m2 "will become an active central manager")
sleep 7
[[ $(count_log m2 "will become an active central manager") == "$takes" ]] || sb_fail "m2 took the central manager over again"
for p in "$NEG_RE" "$RM_RE" "$REG_RE"; do
    [[ $(runs m2 "$p") == 0 ]] || sb_fail "m2 runs a manager ($p) beside m1"
    [[ $(runs m1 "$p") == 1 ]] || sb_fail "m1 runs $(runs m1 "$p") of $p"
done
echo "ok: two check periods later only m1 runs the managers"
C=$(submit 2>&1) || sb_fail "tqsubmit failed after the partition: $C"
ran "$C" || sb_fail "job $C did not run after the partition"
[[ -n $(neg m1 out 3 "\"$C.0\"") ]] || sb_fail "m1's central manager did not start $C.0"
echo "ok: job $C ran through m1's central manager again"

# -- the startd's time-out reports --------------------------------------------------------------
# Root on m3 names m3, where no resource manager and no region manager
# listen, to the startd as the master would: the startd misses them at two
# update intervals, reports both to its master (192, 197), and the master,
# which knows m1, tells it m1 again.
n=$(startdlog | grep -cF "The master names m1 as the resource manager.")
sb_run m3 "$CLIENT" m3 9611 193 9 4 s:m3 >/dev/null 2>&1 || sb_fail "the startd took no RESDnotify"
sb_run m3 "$CLIENT" m3 9611 189 9 4 s:m3 >/dev/null 2>&1 || sb_fail "the startd took no RegMgrNotify"
wait_log m3 'RESD_TIMEOUT: Received timeout on resource manager "m3"' 20 ||
    sb_fail "no RESDtimeout from the startd reached m3's master"
wait_log m3 "A daemon's resource manager \"m3\" does not match master's \"m1\"" 5 ||
    sb_fail "m3's master did not see that the startd's resource manager is not its own"
wait_log m3 'RegMgr_TIMEOUT: Received timeout on region manager "m3"' 20 ||
    sb_fail "no RegMgrTimeout from the startd reached m3's master"
wait_log m3 "A daemon's region manager \"m3\" does not match master's \"m1\"" 5 ||
    sb_fail "m3's master did not see that the startd's region manager is not its own"
for ((k = 0; k < 100; k++)); do
    (($(startdlog | grep -cF "The master names m1 as the resource manager.") > n)) && break
    sleep 0.1
done
(($(startdlog | grep -cF "The master names m1 as the resource manager.") > n)) ||
    sb_fail "the master did not tell its startd the resource manager m1 again ($n)"
[[ $(awk -F"$TAB" '$2 == "out" && $3 == 192' "$SB_ROOT/m3/log/startd.rec" | wc -l) -ge 1 ]] ||
    sb_fail "the startd recorded no RESDtimeout"
echo "ok: the startd reported the managers it missed twice (192, 197); its master told it m1 again"

echo "PASS: master fail-over"
