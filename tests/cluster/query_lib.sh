# Helpers of the query commands' cluster tests: a cluster of n1 (central
# manager, resource manager, schedd and startd), n2 (a startd) and n3
# (configured, never started), with the real resource manager and schedd,
# the autonomous central manager and startd stand-ins.
# Expects BIN (the installed programs), EX (the examples directory), PEERS
# (the stand-ins) and TQ_TOOLS (the build tree's test tools).
source "$(dirname "${BASH_SOURCE[0]}")/schedd_lib.sh"
RESMGR=$BIN/Talvo_resource_mgr
RMLOG=$HR/log/ResMgrLog
QUERY_HOSTS=(n1 n2 n3)
_SB_BG_LOGS+=("n1:$RMLOG")

# query_config HOST [KEY=VALUE...]: the cluster's configuration on HOST,
# loaded into its configuration segment.
query_config() {
    local host=$1 root=$SB_ROOT/$1 extra="" kv
    shift
    for kv in "$@"; do extra+="${kv%%=*} = ${kv#*=}"$'\n'; done
    sb_run "$host" mkdir -p /etc/talvoren "$root/spool" "$root/log" "$root/comm" "$root/execute" || return 1
    sb_write_file "$host" /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    {
        printf '%s' "$extra"
        sed -e "s|^LOCAL_DIR .*|LOCAL_DIR = $root|" -e '/^SCHEDD_INTERVAL/d' -e '/^tq_cluster:/,$d' \
            "$EX/one-machine/talvo.config"
        cat <<CFG
tq_cluster: type = cluster
    central_manager_list = n1
    resource_mgr_list    = n1
    schedd_list          = n1
    machine_list         = n1 n2 n3

n1: type = machine
    central_manager  = true
    schedd_host      = true
    startd           = true
    resource_manager = true
n2: type = machine
    startd           = true
n3: type = machine
    startd           = true

default: type = class
batch: type = class
default: type = user
    default_class = batch
default: type = group
CFG
    } | sb_write_file "$host" /etc/talvoren/talvo.config || return 1
    sb_run "$host" "$CFGR" >/dev/null 2>&1
}

# query_cluster [KEY=VALUE...]: the hosts, their configuration and the
# daemons of n1 but the schedd (the resource manager, the central manager
# stand-in); the startds with query_startd.
query_cluster() {
    sb_host n1 10.254.0.11 && sb_host n2 10.254.0.12 && sb_host n3 10.254.0.13 || sb_fail "cannot add the hosts"
    local h
    for h in "${QUERY_HOSTS[@]}"; do
        query_config $h MACHINE_UPDATE_INTERVAL=1 SCHEDD_INTERVAL=2 "$@" || sb_fail "configuration not loaded on $h"
    done
    sb_bg n1 neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
        --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
    wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
    resmgr_up
}

# resmgr_up: the resource manager of n1 (RM_PID), listening.
resmgr_up() {
    daemon_start Talvo_resource_ "$HR/log/resmgr.out" "$RESMGR" -f -c "$HR/comm"
    RM_PID=$DPID RM_NPID=$DNPID
    sb_wait_port n1 9618 tcp 15 || sb_fail "the resource manager does not listen: $(cat "$HR/log/resmgr.out")"
}

# resmgr_down: stops it and waits for its end.
resmgr_down() {
    kill -TERM "$RM_PID" 2>/dev/null
    daemon_wait 20 "$RM_PID" "$RM_NPID"
}

# as_user HOST USER CMD...: CMD as the user, with a clean environment.
as_user() {
    local host=$1 user=$2
    shift 2
    sb_run "$host" setpriv --reuid="$user" --regid="$user" --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        timeout 60 "$@"
}
