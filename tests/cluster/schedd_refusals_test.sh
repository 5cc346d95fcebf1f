#!/usr/bin/env bash
# What the schedd refuses: a job queue file it cannot open ends the start-up
# with exit 1, and requests that name their sender are refused from an
# address that is not a machine of the cluster (or, for the central
# manager's requests, not the central manager).
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
source "$(dirname "$0")/schedd_lib.sh"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host stranger 10.254.0.12 || sb_fail "cannot add the stranger"
sb_host node2 10.254.0.13 || sb_fail "cannot add node2"
# -- no configuration at all: the schedd cannot start -------------------------------
sb_run $H mkdir -p "$HR/log" || sb_fail "cannot make the log directory"
schedd_start
schedd_wait 30
[[ $SSTATUS == 1 ]] || sb_fail "exit status $SSTATUS without a configuration"
grep -qF "Cannot read the configuration" "$HR/log/schedd.out" || sb_fail "missing configuration not explained"
echo "ok: no configuration ends the schedd with exit 1"

schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" || sb_fail "configuration not loaded"
schedd_peer cm || sb_fail "central manager stand-in did not come up"
schedd_peer rm || sb_fail "resource manager stand-in did not come up"

# -- a job queue file that cannot be opened ----------------------------------------
sb_run $H mkdir -p "$HR/spool/job_queue.pag" || sb_fail "cannot prepare the spool"
schedd_start
schedd_wait 15
[[ $SSTATUS == 1 ]] || sb_fail "exit status $SSTATUS with a job queue that cannot be opened"
grep -q "job_queue" "$SCHEDLOG" || { cat "$SCHEDLOG"; sb_fail "the queue failure is not explained"; }
grep -qF "Shutdown completed. Exiting now." "$SCHEDLOG" || sb_fail "start-up failure did not shut down in order"
grep -qF "TALVO_SCHEDD STARTING UP" "$SCHEDLOG" && sb_fail "banner despite the failed queue"
sb_wait_port $H 9605 tcp 1 && sb_fail "a listener after the failed start-up"
echo "ok: queue file that cannot be opened ends the schedd with exit 1"

sb_run $H rmdir "$HR/spool/job_queue.pag" || sb_fail "cannot repair the spool"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start with a good spool"
sb_wait_port $H 9606 tcp 5 || sb_fail "no status port"

# -- senders -------------------------------------------------------------------------
# send FROM PORT CODE closed|open: how the schedd leaves the connection.  A
# request its table's filter refuses is skipped and the connection stays
# open for the next request; a request served (or not served yet) ends it.
send() {
    local out
    out=$(sb_run "$1" "$PEER" send $H "$2" "$3") || sb_fail "cannot send $3 from $1"
    [[ $out == "$4" ]] || sb_fail "connection of $3 from $1 left $out"
}
# A host outside the cluster is closed at accept, on either port.
send stranger 9605 3 closed
send stranger 9606 63 closed
wait_for "$SCHEDLOG" "which is not a machine of the cluster, are closed." 5 || sb_fail "the stranger was not closed at accept"
grep -qF "from stranger" "$SCHEDLOG" && sb_fail "a request of the stranger was read"
sb_run node2 "$PEER" send $H 9605 30 >/dev/null  # GetJobid from a machine of the cluster, answered
send node2 9605 3 open        # a machine of the cluster, but not the central manager
send node2 9605 45 closed
send $H 9605 3 closed         # the central manager itself
wait_for "$SCHEDLOG" "JOB_START: Cannot receive step id from CM." 5 || sb_fail "the central manager's request was refused"
wait_for "$SCHEDLOG" "GET_JOBID: Returned jobid" 5 || sb_fail "GetJobid did not reach its handler"
grep -qF "JobStart (3) from node2 refused: only the central manager may send it" "$SCHEDLOG" ||
    sb_fail "JobStart from a machine that is not the central manager not refused"
grep -qF "DrainSchedd: request from node2 refused: only the master of this machine may send it." "$SCHEDLOG" ||
    sb_fail "DrainSchedd from another machine of the cluster not refused"
grep -qF "Filter prevented transaction from executing." "$SCHEDLOG" || sb_fail "no filter line"
# A code outside the table is refused by the listener.
send node2 9605 7 closed
wait_for "$SCHEDLOG" "code 7 from node2 has no command table entry" 5 || sb_fail "code 7 not refused"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "ok: senders"

# -- SSL between clusters that cannot be set up: no SSL port, the schedd runs on
schedd_config SCHEDD_INTERVAL=60 multicluster=true multicluster_security=SSL \
    ssl_directory=/nonexistent/keys SCHEDD_SSL_PORT=9607 || sb_fail "SSL configuration not loaded"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start when SSL failed"
grep -qF "Unable to initialize the SSL security environment. Multi-cluster processing will be disabled." \
    "$SCHEDLOG" || sb_fail "SSL failure not logged"
grep -qF "Reporting SSL initialization failure to administrators." "$SCHEDLOG" || sb_fail "no mail to the administrators"
sb_wait_port $H 9607 tcp 1 && sb_fail "an SSL listener although SSL failed"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: schedd refusals"
