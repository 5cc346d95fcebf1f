#!/usr/bin/env bash
# The resource manager learns the cluster: the schedd of n1 gets the first
# job key range at its ScheddReset and a second schedd (n2) the next; the
# "keys" file holds them byte for byte, mode 0660, across a restart and a
# kill -9 of the resource manager; the autonomous startd's first StartdInfo
# is a configuration change and the next ones updates, its silence takes the
# machine down and its stop is a StartdShutdown; a schedd the resource
# manager holds for down comes up again by its ScheddInfo and gets the
# registration list.  A startd's or a user's request for a schedd's key
# range is refused.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
RESMGR=$BIN/Talvo_resource_mgr
CLIENT=$PEERS/tq_peer_client
RMLOG=$HR/log/ResMgrLog
KEYS=$HR/spool/keys
[[ -x $RESMGR && -x $CLIENT && -x $PEERS/Talvo_startd ]] || sb_fail "programs not found"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
sb_host n3 10.254.0.13 || sb_fail "cannot add n3"
schedd_config SCHEDD_INTERVAL=2 MACHINE_UPDATE_INTERVAL=2 "RESOURCE_MGR_DEBUG=D_RESMGR D_TRANSACTION" "machine_list=$H n2 n3" ||
    sb_fail "configuration not loaded"
# Three schedds in the cluster's stanza.
cfg=$(sb_run $H cat /etc/talvoren/talvo.config) || sb_fail "no configuration file"
sed -e "s/^\( *schedd_list *=\).*/\1 $H n2 n3/" <<<"$cfg" | sb_write_file $H /etc/talvoren/talvo.config &&
    sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "the schedd list was not loaded"

rm_up() {
    daemon_start Talvo_resource_ "$HR/log/resmgr-$1.out" "$RESMGR" -f -c "$HR/comm"
    RPID=$DPID RNPID=$DNPID
    sb_wait_port $H 9618 tcp 15 || sb_fail "the resource manager does not listen ($1)"
}
# reset HOST [KIND]: a ScheddReset from HOST (a schedd unless KIND says
# otherwise); prints the answer.
reset() { sb_run "$1" "$CLIENT" $H 9618 22 "${2:-2}" 12 --answer 2>/dev/null; }
# The "keys" file of these "name:start" sets as hex: the record mark, the
# version 204, the list flags 0 and 0, the mode 1, each set (the key 0 as
# an integer element, the sub-type 205, the name, the start) and the end
# marker as a string element.
be() { printf '%08x' "$1"; }
str() {
    local n=${#1} pad
    pad=$(((4 - n % 4) % 4))
    printf '%08x' "$n"
    printf '%s' "$1" | od -An -tx1 -v | tr -d ' \n'
    printf '%0*d' $((pad * 2)) 0
}
keys_hex() {
    local body s
    body=$(be 204)$(be 0)$(be 0)$(be 1)
    for s in "$@"; do body+=$(be 29)$(be 0)$(be 205)$(str "${s%%:*}")$(be "${s#*:}"); done
    body+=$(be 55)$(str ".end of context list.")
    printf '%08x%s' $((0x80000000 | ${#body} / 2)) "$body"
}
file_hex() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# -- the schedd's ScheddReset gets the first range ----------------------------------------
rm_up first
sb_run $H test -f "$KEYS" || sb_fail "no keys file at the first start: $(cat "$HR/log/resmgr-first.out"; tail -5 "$RMLOG"; ls -la "$HR/spool")"
sb_expect_eq "a new keys file holds an empty list" "$(keys_hex)" "$(file_hex "$KEYS")"
schedd_up
wait_for "$SCHEDLOG" "Setting job key range to 00010000" 15 || sb_fail "the schedd did not get the first range"
wait_for "$RMLOG" "JobKeySet <name=\"$H\", job_key_range_start=0x10000> assigned for the first time." 5 ||
    sb_fail "no first assignment logged"
sb_expect_eq "a second schedd gets the next range" "int:131072" "$(reset n2)"
sb_expect_eq "the keys file, byte for byte" "$(keys_hex "$H:65536" "n2:131072")" "$(file_hex "$KEYS")"
sb_expect_eq "the keys file's mode" "660" "$(stat -c %a "$KEYS")"
echo "ok: key ranges 0x10000 and 0x20000, the keys file"

# A startd of n2, or a user there, is not its schedd.
sb_expect_eq "a startd asking for a schedd's range" "closed" "$(reset n2 4)"
wait_for "$RMLOG" "Transaction ScheddReset (22) from n2 refused: the sender is not a schedd" 5 ||
    sb_fail "a startd's ScheddReset was not refused"
echo "ok: only a schedd gets a range"

# -- the registration list follows every reset ----------------------------------------------
wait_for "$SCHEDLOG" "Receive SchedulerRegistrationInbound." 10 || sb_fail "no registration list at the schedd"
echo "ok: registration list"

# -- the ranges survive a restart and a kill -9 ------------------------------------------------
kill -TERM "$RPID"
daemon_wait 20 "$RPID" "$RNPID"
sb_expect_eq "exit status after SIGTERM" 0 "$DSTATUS"
rm_up second
sb_expect_eq "n2 keeps its range after a restart" "int:131072" "$(reset n2)"
kill -KILL "$RPID"
daemon_wait 20 "$RPID" "$RNPID"
mark=$(wc -l <"$RMLOG")
# since: the log of the resource manager started last.
since() { tail -n +$((mark + 1)) "$RMLOG"; }
rm_up third
sb_expect_eq "n3 gets the next range after a kill -9" "int:196608" "$(reset n3)"
sb_expect_eq "n2 keeps its range after a kill -9" "int:131072" "$(reset n2)"
sb_expect_eq "the keys file after the restarts" "$(keys_hex "$H:65536" "n2:131072" "n3:196608")" "$(file_hex "$KEYS")"
echo "ok: ranges kept across a restart and kill -9"

# -- a schedd held for down comes up by its ScheddInfo (state 0) ------------------------------
# The new resource manager has not seen the schedd's reset; the schedd's next
# ScheddInfo brings it up and it gets the registration list again.
before=$(count_of "$SCHEDLOG" "Receive SchedulerRegistrationInbound.")
for ((i = 0; i < 100; i++)); do since | grep -qF "Schedd on machine $H is up" && break; sleep 0.1; done
since | grep -qF "Schedd on machine $H is up" || sb_fail "the ScheddInfo did not bring the schedd up"
since | grep -qF "@@@ ScheddInfo $H" || sb_fail "no ScheddInfo"
since | grep -qF "@@@ ScheddReset machine $H" && sb_fail "the schedd came up by a reset"
for ((i = 0; i < 100; i++)); do (($(count_of "$SCHEDLOG" "Receive SchedulerRegistrationInbound.") > before)) && break; sleep 0.1; done
(($(count_of "$SCHEDLOG" "Receive SchedulerRegistrationInbound.") > before)) || sb_fail "no registration list after the ScheddInfo"
echo "ok: ScheddInfo with state 0 acts as a reset"

# -- the startd's updates, its silence and its stop -----------------------------------------
# On n2, where no schedd reports: the startd alone keeps the machine up.
autonomous_startd n2 --resource-manager $H --update-interval 1 --machine-list "$H,n2,n3"
SD=$(pgrep -nf -- "^$PEERS/Talvo_startd -f -c $SB_ROOT/n2/comm") || sb_fail "no startd process on n2"
# resume: the stopped startd goes on, and so does nsenter above it, which
# stops itself when its child stops.
resume() { kill -CONT "$SD" "$(ps -o ppid= -p "$SD" | tr -d ' ')" "$STARTD_PID_n2" 2>/dev/null; }
wait_for "$RMLOG" "Send TQR_MACHINE_CONFIG_EVENT for machine n2 to all registered processes." 10 ||
    sb_fail "the first StartdInfo raised no configuration change: $(grep -F StartdInfo "$RMLOG" | tail -3)"
wait_for "$RMLOG" "Marking startd available in machine object for n2" 2 || sb_fail "the startd was not marked up"
wait_for "$RMLOG" "Send TQR_MACHINE_UPDATE_EVENT for machine n2 to all registered processes." 10 ||
    sb_fail "the next StartdInfo raised no update"
sb_expect_eq "one configuration change" 1 "$(count_of "$RMLOG" "Send TQR_MACHINE_CONFIG_EVENT for machine n2")"
echo "ok: StartdInfo: a configuration change, then updates"

kill -STOP "$SD"
wait_for "$RMLOG" "resd_machine n2 down" 15 || { resume; sb_fail "a silent machine was not taken down"; }
resume
grep -qF "Send TQR_MACHINE_DOWN_EVENT for machine n2" "$RMLOG" || sb_fail "no machine-down event"
for ((i = 0; i < 100; i++)); do
    (($(count_of "$RMLOG" "Marking startd available in machine object for n2") == 2)) && break
    sleep 0.1
done
sb_expect_eq "the startd comes back" 2 "$(count_of "$RMLOG" "Marking startd available in machine object for n2")"
echo "ok: a silent machine goes down and comes back"

kill -TERM "$SD"
wait_for "$RMLOG" "@@@ StartdShutdown machine n2" 15 || sb_fail "no StartdShutdown at the stop"
echo "ok: StartdShutdown"

schedd_stop TERM 20
wait_for "$RMLOG" "@@@ ScheddShutdown machine $H" 10 || sb_fail "no ScheddShutdown"
wait_for "$RMLOG" "Schedd on machine $H is down" 5 || sb_fail "the schedd was not marked down"
kill -TERM "$RPID"
daemon_wait 20 "$RPID" "$RNPID"
sb_expect_eq "exit status at the end" 0 "$DSTATUS"
echo "ok: resmgr_intake"
