# Helpers of the schedd's (and the resource manager's) cluster tests: a one-machine cluster on host n1,
# recording stand-ins for the central manager, the resource manager and the
# master, and the schedd started and stopped by its pid.
# Expects BIN (the installed programs), EX (the examples directory) and
# TQ_TOOLS (the build tree's test tools).

SCHEDD=$BIN/Talvo_schedd
PEER=${TQ_TOOLS:?build tree tools}/tq_schedd_testpeer
CFGR=$BIN/Talvo_configurator
H=n1
HR=$SB_ROOT/$H
SCHEDLOG=$HR/log/SchedLog

# schedd_config [KEY=VALUE...]: writes the example configuration with the
# host's directories and the given keywords, and loads it.
schedd_config() {
    local extra="" kv
    for kv in "$@"; do extra+="${kv%%=*} = ${kv#*=}"$'\n'; done
    sb_run $H mkdir -p /etc/talvoren "$HR/spool" "$HR/log" "$HR/comm" "$HR/execute" || return 1
    sb_write_file $H /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    sed -e "s|^LOCAL_DIR .*|LOCAL_DIR = $HR|" -e '/^SCHEDD_INTERVAL/d' "$EX/one-machine/talvo.config" |
        { printf '%s' "$extra"; cat; } | sb_write_file $H /etc/talvoren/talvo.config || return 1
    sb_run $H "$CFGR" >/dev/null 2>&1
}

# schedd_peer ROLE [ARGS...]: a stand-in recording into $HR/ROLE.rec.
schedd_peer() {
    local role=$1 port
    shift
    sb_bg $H "$role.out" "$PEER" "$role" --record "$HR/$role.rec" "$@"
    printf -v "PEER_PID_$role" '%s' "$SB_LAST_PID"
    case $role in cm) port=9612 ;; rm) port=9618 ;; master) port=9616 ;; esac
    sb_wait_port $H $port tcp 10
}

# resmgr_start [HOST]: the cluster's resource manager on HOST (n1) with the
# host's COMM, spool and log directories; RESMGR_PID is its pid.
resmgr_start() {
    local host=${1:-$H} r=$SB_ROOT/${1:-$H}
    sb_run "$host" mkdir -p "$r/comm" "$r/spool" "$r/log" || return 1
    sb_bg "$host" resmgr.out "$BIN/Talvo_resource_mgr" -f -c "$r/comm" || return 1
    RESMGR_PID=$SB_LAST_PID
    sb_wait_port "$host" 9618 tcp 15
}

# peer_stop ROLE: stops the stand-in and waits until its port is free.
peer_stop() {
    local v="PEER_PID_$1" i
    kill "${!v}" 2>/dev/null
    for ((i = 0; i < 50; i++)); do
        kill -0 "${!v}" 2>/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# daemon_start COMM_NAME OUTFILE CMD...: a daemon of n1 in the background;
# DPID is its pid, DNPID the pid whose exit status is the daemon's.
# COMM_NAME is what /proc/PID/comm shows (15 characters at most).
daemon_start() {
    local comm=$1 out=$2
    shift 2
    sb_run $H "$@" >"$out" 2>&1 &
    DNPID=$!
    # The daemon is the innermost process below the shell and nsenter.
    DPID=""
    local i p c
    for ((i = 0; i < 50; i++)); do
        p=$DNPID
        while c=$(pgrep -P "$p" | head -1) && [[ -n $c ]]; do p=$c; done
        if [[ $p != "$DNPID" && $(cat /proc/$p/comm 2>/dev/null) == "$comm" ]]; then
            DPID=$p
            break
        fi
        sleep 0.1
    done
    [[ -n $DPID ]] || DPID=$DNPID
}

# daemon_wait SECONDS [PID NSPID]: waits for the daemon's end (the one
# daemon_start started last, or the given pair); DSTATUS is its exit
# status, 124 when it did not end in time (it is then killed).
daemon_wait() {
    local secs=$1 pid=${2:-$DPID} npid=${3:-$DNPID} i
    for ((i = 0; i < secs * 10; i++)); do
        kill -0 "$npid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$npid" 2>/dev/null; then
        DSTATUS=124
        kill -KILL "$pid" 2>/dev/null
        wait "$npid" 2>/dev/null
        return
    fi
    wait "$npid"
    DSTATUS=$?
}

# schedd_start: the schedd in the background; SPID is its pid, NPID the
# pid whose exit status is the schedd's.
schedd_start() {
    daemon_start Talvo_schedd "$HR/log/schedd.out" "$SCHEDD" -f -c "$HR/comm"
    SPID=$DPID NPID=$DNPID
}
# schedd_up: starts the schedd of $H and waits until it listens on its port
# and its local socket (a schedd killed with -9 leaves its socket behind, so
# the old one is removed first: the new socket is the sign), then opens COMM
# to the users.
schedd_up() {
    sb_run $H rm -f "$HR/comm/Talvo_schedd_stream"
    schedd_start
    sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd does not listen"
    local i
    for ((i = 0; i < 100; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
    [[ -S $HR/comm/Talvo_schedd_stream ]] || sb_fail "the schedd opened no local socket"
    sb_run $H chmod 0755 "$HR/comm"
}

# schedd_stop SIGNAL SECONDS: signals the schedd and waits for its end;
# SSTATUS is its exit status, 124 when it did not end in time.
schedd_stop() {
    kill -"$1" "$SPID" 2>/dev/null
    schedd_wait "$2"
}

# schedd_wait SECONDS: waits for the schedd to end by itself (SSTATUS).
schedd_wait() {
    daemon_wait "$1" "$SPID" "$NPID"
    SSTATUS=$DSTATUS
}

# wait_for FILE TEXT [SECONDS]: until FILE holds TEXT.
wait_for() {
    local f=$1 t=$2 secs=${3:-10} i
    for ((i = 0; i < secs * 10; i++)); do
        grep -qF -- "$t" "$f" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# count_of FILE TEXT: number of lines of FILE holding TEXT.
count_of() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# script HOST NAME LINE...: the lines as one script of the scripted central
# manager stand-in ($NEG --script) on HOST, sent to the schedd on $H; its
# output is in $OUT, its record in $SB_ROOT/HOST/NAME.rec.
script() {
    local host=$1 name=$2 f
    shift 2
    f=$SB_ROOT/$host/$name.script
    sb_run "$host" mkdir -p "$SB_ROOT/$host"
    printf '%s\n' "$@" | sb_write_file "$host" "$f" || sb_fail "cannot write $f"
    OUT=$(sb_run "$host" "$NEG" --script "$f" --to "$H" --record "$SB_ROOT/$host/$name.rec" 2>&1)
}

# autonomous_startd HOST [ARGS...]: the autonomous startd stand-in of HOST
# with its starter, taking start orders from the schedd of $H; its
# directories are under $SB_ROOT/HOST, its record is startd.rec and its log
# log/StartLog there; ARGS add to its options.  STARTD_PID_HOST is its pid.
# Expects PEERS (the startd stand-in and its starter).
autonomous_startd() {
    local host=$1 r=$SB_ROOT/$1
    shift
    mkdir -p "$r/execute" "$r/log" "$r/comm"
    sb_bg $host startd.out "$PEERS/Talvo_startd" -f -c "$r/comm" --autonomous --execute-dir "$r/execute" \
        --starter "$PEERS/Talvo_starter" --checkpriv "$BIN/tqcheckpriv" --schedd-list $H \
        --record "$r/startd.rec" --log "$r/log/StartLog" "$@" || sb_fail "no startd on $host"
    printf -v "STARTD_PID_$host" '%s' "$SB_LAST_PID"
    sb_wait_port $host 9611 tcp 10 || sb_fail "the startd of $host does not listen"
}

# history_of [--job] ID: the step and exit lines that the job history
# ($HIST, read with $DUMP) holds of step ID, or with --job of every step of
# job ID.
history_of() {
    local job=0
    [[ $1 == --job ]] && { job=1; shift; }
    sb_run $H "$DUMP" "$HIST" 2>/dev/null |
        awk -v id="$1" -v job=$job '/^step:/ { on = job ? index($2, id ".") == 1 : $2 == id } on && /^(step|  exit):/'
}
# history_count [--job] ID: how many steps of them the history holds.
history_count() { history_of "$@" | grep -c '^step:' || true; }
# wait_history [--job] ID N SECONDS: until the history holds N of them.
wait_history() {
    local job=()
    [[ $1 == --job ]] && { job=(--job); shift; }
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        [[ $(history_count "${job[@]}" "$1") -ge $2 ]] && return 0
        sleep 0.1
    done
    return 1
}
