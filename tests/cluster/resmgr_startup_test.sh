#!/usr/bin/env bash
# The resource manager's life on a one-machine cluster n1, with the master
# double on n1 and a host "far" outside the cluster: its two listeners and
# banner, the one empty RESDnotify to the master, its 18 entries in table
# order, codes without an entry, senders it refuses, a second daemon on the
# same machine, SIGHUP and SIGTERM.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
RESMGR=$BIN/Talvo_resource_mgr
MASTER=$PEERS/master-double/Talvo_master
CLIENT=$PEERS/tq_peer_client
RMLOG=$HR/log/ResMgrLog
[[ -x $RESMGR && -x $MASTER && -x $CLIENT ]] || sb_fail "programs not found"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host far 10.254.0.20 || sb_fail "cannot add far"
schedd_config MACHINE_UPDATE_INTERVAL=1 RESOURCE_MGR_DEBUG=D_RESMGR || sb_fail "configuration not loaded"

sb_bg $H master.out "$MASTER" --record "$HR/master.rec"
MPID=$SB_LAST_PID
sb_wait_port $H 9616 tcp 10 || sb_fail "the master double did not come up"

# send HOST CODE SENDER_KIND: one request with an int body to the daemon.
send() { sb_run "$1" "$CLIENT" $H 9618 "$2" "$3" 12 i:1; }

daemon_start Talvo_resource_ "$HR/log/resmgr.out" "$RESMGR" -f -c "$HR/comm"
RPID=$DPID
kill -0 "$RPID" 2>/dev/null || sb_fail "the resource manager did not start: $(cat "$HR/log/resmgr.out")"
sb_wait_port $H 9618 tcp 15 || sb_fail "the resource manager does not listen on 9618"
sb_run $H test -S "$HR/comm/resource_mgr_stream" || sb_fail "no Unix socket in the COMM directory"
wait_for "$RMLOG" "TALVO_RESOURCE_MANAGER_DAEMON STARTING UP" || sb_fail "no start-up banner"
grep -qF "$(printf '%062d' 0 | tr 0 '*')" "$RMLOG" || sb_fail "no line of 62 stars"
wait_for "$RMLOG" "Send TQR_RESOURCE_MGR_UP_EVENT to all registered processes." || sb_fail "no up event"
echo "ok: listeners, banner and up event"

# -- one empty RESDnotify to the master of this machine -----------------------
wait_for "$HR/master.rec" $'\t193\tRESDnotify\t' || sb_fail "no RESDnotify at the master"
sleep 1
sb_expect_eq "one RESDnotify" 1 "$(count_of "$HR/master.rec" $'\t193\tRESDnotify\t')"
grep -F $'\t193\tRESDnotify\t' "$HR/master.rec" | grep -qF $'\tbytes=0\t' || sb_fail "RESDnotify is not empty: $(cat "$HR/master.rec")"

# -- the 18 entries, in table order, from machines they admit -------------------
order=(120:SendAllAdapters:4 189:RegMgrNotifyCmd:11 208:RegionMgrInfo:11 20:StartdInfo:4 27:StartdShutdown:4
    207:QueryRegions:8 31:QueryJobs:8 32:QueryMachines:8 202:RegisterScheduler:8 14:GetActiveScheddsCmd:9
    22:ScheddReset:2 24:ScheddShutdown:2 19:ScheddInfo:2 206:HeartbeatStatus:11 203:RmApiEvent:2
    223:QueryRegisteredHosts:2 225:EventQueueDisabled:2 156:MoveSpoolJobs:2)
# The intake rows are served: a body that is no update is refused by their
# reading, the notices are taken; so are the registration and event rows,
# whose reading refuses the int, and the queries, whose parameters do not
# decode from an int (the registered-host query has no database to ask);
# the other rows are not served yet.
declare -A served=(
    [207]="QueryRegions cannot receive QueryParms."
    [31]="QueryJobs cannot receive QueryParms."
    [32]="QueryMachines cannot receive QueryParms."
    [223]="Configuration host $H queried registered machine list but config database is not in use"
    [120]="SendAllAdapters: Cannot receive machine's adapter list buffer from Startd at $H"
    [20]="Cannot receive context buffer from startd at $H"
    [27]="@@@ StartdShutdown machine $H"
    [22]="Got ScheddReset command from $H"
    [24]="@@@ ScheddShutdown machine $H"
    [19]="Cannot receive context buffer from schedd at $H"
    [206]="HeartbeatStatusInboundTransaction: Cannot receive machine context buffer from regional manager at $H"
    [202]="Could not receive registration parms"
    [203]="RmdEventInboundTransaction::do_command(): 1 is no event type."
    [225]="EventQueueDisabledInboundTransaction::do_command(): unable to receive scheduler_registration data"
    [189]="REGION_MGR_NOTIFY: Failed to received region object from machine $H."
    [208]="REGION_MGR_UPDATE: bad state! the machine $H is in REGMGR_DOWN now."
    [156]="MoveSpoolJobsInboundTransaction::do_command: Error receiving job_id.")
for e in "${order[@]}"; do
    IFS=: read -r code name kind <<<"$e"
    out=$(send $H "$code" "$kind") || sb_fail "$name ($code) was not taken: $out"
    if ((code == 14)); then
        # Answered (no schedd is up: the ending integer element alone), the
        # connection kept.
        [[ $out != closed ]] || sb_fail "GetActiveScheddsCmd (14) was not answered"
    elif [[ -n ${served[$code]:-} ]]; then
        wait_for "$RMLOG" "${served[$code]}" 5 || sb_fail "$name ($code) not served"
    else
        wait_for "$RMLOG" "Transaction $name ($code) from $H is not served yet" 5 || sb_fail "$name ($code) not answered"
    fi
done
lines=$(grep -o 'Transaction [A-Za-z]* ([0-9]*) from n1 is not served yet' "$RMLOG" | sed 's/.*(\([0-9]*\)).*/\1/' | tr '\n' ' ')
sb_expect_eq "every entry is served" "" "$lines"
grep -qF "refused: the sender" "$RMLOG" && sb_fail "a sender of the cluster was refused: $(grep -F "refused: the sender" "$RMLOG")"

# -- codes without an entry ---------------------------------------------------------
for code in 30 193 210 226; do
    send $H "$code" 2 >/dev/null
    wait_for "$RMLOG" "Received transaction code $code from $H has no command table entry" 5 ||
        sb_fail "code $code was not refused"
done
echo "ok: 18 entries in order, other codes refused"

# -- senders outside the cluster ------------------------------------------------------
send far 19 2 >/dev/null
wait_for "$RMLOG" "Transaction ScheddInfo (19) from far refused: the sender is not a schedd" 5 ||
    sb_fail "ScheddInfo from outside the cluster was not refused"
send far 20 4 >/dev/null
wait_for "$RMLOG" "Transaction StartdInfo (20) from far refused: the sender is not a startd" 5 ||
    sb_fail "StartdInfo from outside the cluster was not refused"
before=$(count_of "$RMLOG" "QueryJobs cannot receive QueryParms.")
send far 31 8 >/dev/null
for ((i = 0; i < 50; i++)); do
    (($(count_of "$RMLOG" "QueryJobs cannot receive QueryParms.") > before)) && break
    sleep 0.1
done
(($(count_of "$RMLOG" "QueryJobs cannot receive QueryParms.") > before)) || sb_fail "a query from far was not read"
grep -qF "QueryJobs (31) from far refused" "$RMLOG" && sb_fail "a query from far was refused"
echo "ok: senders checked"

# -- a second daemon on the same machine ------------------------------------------------
inits=$(count_of "$RMLOG" "Machine adapter list size is")
second=$(sb_run $H timeout 10 "$RESMGR" -f -c "$HR/comm" 2>&1)
rc=$?
((rc != 0 && rc != 124)) || sb_fail "a second daemon did not end with an error (status $rc)"
[[ $second == *"Another Talvo_resource_mgr (pid"*"is running on this machine"* ]] || sb_fail "unclear refusal: $second"
kill -0 "$RPID" || sb_fail "the first daemon ended"
sb_expect_eq "the second daemon left the first one's log alone" "$inits" "$(count_of "$RMLOG" "Machine adapter list size is")"
grep -qF "Another Talvo_resource_mgr" "$RMLOG" && sb_fail "the second daemon wrote to the first one's log"
sb_run $H test -S "$HR/comm/resource_mgr_stream" || sb_fail "the second daemon took the Unix socket away"
out=$(send $H 31 8) || sb_fail "the first daemon no longer answers"
sb_expect_eq "one banner" 1 "$(count_of "$RMLOG" "TALVO_RESOURCE_MANAGER_DAEMON STARTING UP")"
echo "ok: second instance refused"

# -- SIGHUP rereads the configuration ------------------------------------------------------
wait_for "$RMLOG" "Machine Update Interval = 1" || sb_fail "no interval at start"
schedd_config MACHINE_UPDATE_INTERVAL=7 RESOURCE_MGR_DEBUG=D_RESMGR || sb_fail "new configuration not loaded"
kill -HUP "$RPID"
wait_for "$RMLOG" "Machine Update Interval = 7" 10 || sb_fail "SIGHUP did not reread MACHINE_UPDATE_INTERVAL"
grep -qF "Killed by SIGHUP" "$RMLOG" || sb_fail "no SIGHUP line"
grep -qF "Re reading config file" "$RMLOG" || sb_fail "no reread line"
sb_wait_port $H 9618 tcp 2 || sb_fail "listener lost at reconfiguration"
sb_expect_eq "SIGHUP does not restart" 1 "$(count_of "$RMLOG" "TALVO_RESOURCE_MANAGER_DAEMON STARTING UP")"
sb_expect_eq "SIGHUP sends no second RESDnotify" 1 "$(count_of "$HR/master.rec" $'\t193\tRESDnotify\t')"
echo "ok: SIGHUP"

# -- SIGTERM: the down event, the listeners stop, exit 0 ------------------------------------
kill -TERM "$RPID"
daemon_wait 20
sb_expect_eq "exit status after SIGTERM" 0 "$DSTATUS"
grep -qF "Killed by SIGTERM" "$RMLOG" || sb_fail "no SIGTERM line"
grep -qF "Send TQR_RESOURCE_MGR_DOWN_EVENT to all registered processes." "$RMLOG" || sb_fail "no down event"
tail -1 "$RMLOG" | grep -qF "Shutdown completed. Exiting now." || sb_fail "the log goes on after the shut-down: $(tail -3 "$RMLOG")"
sb_wait_port $H 9618 tcp 1 && sb_fail "port 9618 still open after the exit"
echo "ok: SIGTERM"

# -- without a master, RESDnotify is tried three times and given up ----------------------
kill "$MPID"
for ((i = 0; i < 50; i++)); do sb_wait_port $H 9616 tcp 1 || break; done
daemon_start Talvo_resource_ "$HR/log/resmgr2.out" "$RESMGR" -f -c "$HR/comm"
RPID=$DPID
wait_for "$RMLOG" "Transaction 193 to $H failed 3 times; it is given up." 15 || sb_fail "RESDnotify not given up"
kill -0 "$RPID" || sb_fail "the daemon ended when its notice was given up"
kill -TERM "$RPID"
daemon_wait 20
sb_expect_eq "exit status after SIGTERM" 0 "$DSTATUS"

# -- the configuration in a database: the daemon opens its connections and runs --------
DRIVER=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -1)
if [[ -n $DRIVER ]]; then
    printf '[talvodb]\nDriver = %s\nDatabase = %s\n\n[nodb]\nDriver = /nonexistent/libnone.so\nDatabase = /x\n' \
        "$DRIVER" "$HR/talvo.db" | sb_write_file $H /etc/odbc.ini
    printf 'DSN = talvodb\n' | sb_write_file $H /etc/talvoren/cfgloc
    out=$(sb_run $H "$BIN/tqrconfig" -i -q -f /etc/talvoren/talvo.config 2>&1) || sb_fail "tqrconfig -i: $out"
    sb_run $H grep -qx 'TalvoDB = talvodb' /etc/Talvo.cfg || sb_fail "the master file names no database"
    sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "the configurator cannot load the database"
    daemon_start Talvo_resource_ "$HR/log/resmgr3.out" "$RESMGR" -f -c "$HR/comm"
    RPID=$DPID
    sb_wait_port $H 9618 tcp 15 || sb_fail "with a database: no listener: $(tail -5 "$RMLOG")"
    sleep 1
    kill -0 "$RPID" 2>/dev/null || sb_fail "with a database the daemon ended: $(tail -5 "$RMLOG")"
    grep -qF "no connection pool can be opened" "$RMLOG" && sb_fail "the pool was not opened: $(tail -5 "$RMLOG")"
    kill -TERM "$RPID"
    daemon_wait 20
    sb_expect_eq "exit status after SIGTERM (database)" 0 "$DSTATUS"
    # A database that cannot be reached: the daemon says so and shuts down.
    sb_run $H sed -i 's/^TalvoDB = talvodb$/TalvoDB = nodb/' /etc/Talvo.cfg
    daemon_start Talvo_resource_ "$HR/log/resmgr4.out" "$RESMGR" -f -c "$HR/comm"
    RPID=$DPID
    daemon_wait 20
    [[ $DSTATUS != 0 && $DSTATUS != 124 ]] || sb_fail "with an unreachable database: exit $DSTATUS"
    { cat "$HR/log/resmgr4.out"; tail -20 "$RMLOG"; } | grep -q "nodb" ||
        sb_fail "no word of the unreachable database: $(cat "$HR/log/resmgr4.out"; tail -5 "$RMLOG")"
    echo "ok: configuration in a database"
else
    echo "skipped: no SQLite ODBC driver for the database case"
fi
echo "PASS: resource manager start-up, table, senders, second instance, SIGHUP, SIGTERM and the notice's limit"
