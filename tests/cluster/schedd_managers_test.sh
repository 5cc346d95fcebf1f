#!/usr/bin/env bash
# The schedd beside managers that never answer or drop every connection:
# the resource manager's ScheddReset is retried, a central manager that
# stays quiet is reported to the local master (CMtimeout), a SIGHUP rereads
# the configuration while a request waits for a silent manager, and the
# schedd still shuts down in bounded time with exit 0.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
source "$(dirname "$0")/schedd_lib.sh"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
schedd_config SCHEDD_INTERVAL=1 CM_TIMEOUT=2 || sb_fail "configuration not loaded"

# -- silent managers ------------------------------------------------------------
schedd_peer cm --silent || sb_fail "central manager stand-in did not come up"
schedd_peer rm --silent || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
wait_for "$HR/rm.rec" "22 ScheddReset from $H silent" || sb_fail "no ScheddReset at the silent resource manager"
# A reconfiguration does not wait for a manager that never answers: the
# queue that waits up to 30 s for the silent resource manager's answer holds
# no configuration lock meanwhile.
schedd_config SCHEDD_INTERVAL=1 CM_TIMEOUT=2 CKPT_CLEANUP_INTERVAL=61 || sb_fail "new configuration not loaded"
kill -HUP "$SPID"
wait_for "$SCHEDLOG" "Set CKPT_CLEANUP_INTERVAL to 61." 10 ||
    { tail -20 "$SCHEDLOG"; sb_fail "SIGHUP waited for the silent resource manager"; }
wait_for "$HR/master.rec" "66 CMtimeout from $H cm $H" 15 || { tail -20 "$SCHEDLOG"; cat "$HR"/*.rec; sb_fail "no CMtimeout to the local master"; }
wait_for "$SCHEDLOG" "cmRecovery: CM \"$H\" timed out after" 1 || sb_fail "time-out not logged"
grep -qF "Setting job key range" "$SCHEDLOG" && sb_fail "a key range without an answer"
# The schedd keeps serving while its manager requests hang.
out=$(sb_run $H "$PEER" send $H 9605 31) || sb_fail "cannot reach the schedd"
[[ $out == closed ]] || sb_fail "request not answered while managers are silent: $out"
start=$SECONDS
schedd_stop TERM 30
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM with silent managers"
((SECONDS - start <= 20)) || { tail -12 "$SCHEDLOG"; sb_fail "shut-down took $((SECONDS - start)) s"; }
grep -qF "Shutdown completed. Exiting now." "$SCHEDLOG" || sb_fail "shut-down not completed"
echo "ok: silent managers"

peer_stop cm || sb_fail "central manager stand-in did not stop"
peer_stop rm || sb_fail "resource manager stand-in did not stop"

# -- a resource manager that drops every connection ---------------------------------
rm -f "$HR/rm.rec" "$HR/cm.rec"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come back"
schedd_peer rm --drop || sb_fail "dropping resource manager stand-in did not come up"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start again"
for ((i = 0; i < 80; i++)); do
    (($(count_of "$HR/rm.rec" "22 ScheddReset from $H dropped") >= 2)) && break
    sleep 0.1
done
(($(count_of "$HR/rm.rec" "22 ScheddReset from $H dropped") >= 2)) || sb_fail "ScheddReset not retried after a drop"
wait_for "$HR/cm.rec" "19 ScheddInfo from $H" 10 || sb_fail "the central manager lost its ScheddInfo"
start=$SECONDS
schedd_stop TERM 30
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM with a dropping resource manager"
((SECONDS - start <= 15)) || sb_fail "shut-down took $((SECONDS - start)) s"
grep -qF "24 ScheddShutdown from $H" "$HR/cm.rec" || sb_fail "no ScheddShutdown at the collector"
echo "PASS: schedd with silent and dropping managers"
