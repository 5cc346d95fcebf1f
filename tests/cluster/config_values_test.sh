#!/usr/bin/env bash
# Typed keywords through the real programs: Talvo_configurator refuses each
# bad value with "file:line: KEY: ..." and exit 8, every bad line in one
# run; a schedd started on a configuration with a bad value does not start
# and says why; the master's clean start warns about no key that nobody set,
# and still warns about one that is set to a value it does not take.
# Arguments: the installed programs' directory, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
CONF=/etc/talvoren/talvo.config

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
schedd_config || sb_fail "the example configuration does not load"
good=$(sb_run $H cat $CONF)

# with_lines LINE...: the good configuration with the lines put first.
with_lines() { { printf '%s\n' "$@"; printf '%s\n' "$good"; } | sb_write_file $H $CONF; }

# -- one row per family of keywords: the line and the message ---------------------
rows=(
  "MAX_CONNECTIONS = many|$CONF:1: MAX_CONNECTIONS: \"many\" is not a number (from 1 to 65536)"
  "MAX_CONNECTIONS = 0|$CONF:1: MAX_CONNECTIONS: \"0\" is out of range (from 1 to 65536)"
  "CONNECTION_IDLE_TIMEOUT = -1|$CONF:1: CONNECTION_IDLE_TIMEOUT: \"-1\" is out of range (from 1 to 86400)"
  "SCHEDD_INTERVAL = 4294968|$CONF:1: SCHEDD_INTERVAL: \"4294968\" is out of range (at most 2147483)"
  "FAILOVER_HEARTBEAT_RETRIES = 100000|$CONF:1: FAILOVER_HEARTBEAT_RETRIES: \"100000\" is out of range (at most 1000)"
  "STARTD_STREAM_PORT = 70000|$CONF:1: STARTD_STREAM_PORT: \"70000\" is not a port number (from 1 to 65535)"
  "START_DAEMONS = maybe|$CONF:1: START_DAEMONS: \"maybe\" is not a boolean"
  "HISTORY = history|$CONF:1: HISTORY: \"history\" is not an absolute path"
)
for r in "${rows[@]}"; do
    IFS='|' read -r line text <<<"$r"
    with_lines "$line"
    out=$(sb_run $H timeout 20 "$CFGR" 2>&1); rc=$?
    [[ $rc == 8 ]] || sb_fail "$line: exit $rc, expected 8: $out"
    [[ $out == *"$text"* ]] || sb_fail "$line: output lacks '$text': $out"
    echo "ok: $line refused"
done

# -- every bad line in one run, a recursive pair among them ----------------------------
with_lines "MAX_CONNECTIONS = many" "A = \$(B)" "B = \$(A)" "STARTD_STREAM_PORT = 70000"
out=$(sb_run $H "$CFGR" 2>&1); rc=$?
[[ $rc == 8 ]] || sb_fail "one pass: exit $rc: $out"
for t in "$CONF:1: MAX_CONNECTIONS:" "$CONF:2: A: recursive expansion" "$CONF:3: B: recursive expansion" \
         "$CONF:4: STARTD_STREAM_PORT:"; do
    [[ $out == *"$t"* ]] || sb_fail "one pass: '$t' is missing: $out"
done
echo "ok: the recursion and the bad typed lines in one run"

# -- a daemon start on a bad value ---------------------------------------------------
# The segment goes out of date with the file; the schedd runs the
# configurator, which refuses, and the schedd does not start.
with_lines "MAX_CONNECTIONS = 0"
schedd_start
schedd_wait 20
[[ $SSTATUS != 0 && $SSTATUS != 124 ]] || sb_fail "the schedd started on MAX_CONNECTIONS = 0 (status $SSTATUS)"
all=$(cat "$HR/log/schedd.out" "$SCHEDLOG" 2>/dev/null)
[[ $all == *"$CONF:1: MAX_CONNECTIONS: \"0\" is out of range"* ]] || sb_fail "the schedd did not say why: $all"
echo "ok: the schedd does not start on a bad value (status $SSTATUS) and names the line"

# -- the master's warnings: only for keys that are set --------------------------------
# At a first start the master speaks to its starting terminal, then to its log:
# both are read.
master_said() { cat "$HR/log/master.out" "$MLOG" 2>/dev/null; }
master_once() {
    rm -f "$MLOG"
    master_start -n
    wait_for "$MLOG" "because the -n option was specified" 15 ||
        { master_said; sb_fail "the master did not read its parameters"; }
    kill -TERM "$MPID"
    master_wait 20
    [[ $MSTATUS == 0 ]] || { master_said; sb_fail "the master ended with $MSTATUS"; }
}
master_mail_recorder || sb_fail "cannot install the mail recorder"
master_config || sb_fail "cannot load the master's configuration"
master_once
n=$(master_said | grep -cF "WARNING: Value specified")
[[ $n == 0 ]] || { master_said | grep -F -A2 WARNING; sb_fail "a clean start warns $n times"; }
echo "ok: a clean master start warns about nothing"

master_config CENTRAL_MANAGER_HEARTBEAT_INTERVAL=0 JOB_ACCT_Q_POLICY=-2 || sb_fail "cannot load the set keys"
master_once
said=$(master_said)
[[ $said == *"WARNING: Value specified for CENTRAL_MANAGER_HEARTBEAT_INTERVAL"$'\n'"         (0) is invalid. Default value (300) will be used."* ]] ||
    sb_fail "no warning for the set heartbeat interval: $said"
[[ $said == *"WARNING: Value specified for JOB_ACCT_Q_POLICY (-2) is invalid"* ]] || sb_fail "no warning for the set policy: $said"
n=$(grep -cF "WARNING: Value specified" <<<"$said")
[[ $n == 2 ]] || sb_fail "$n warnings, expected the two of the keys that are set: $said"
echo "ok: the master warns about the two keys that are set, and only them"
