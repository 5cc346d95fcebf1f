#!/usr/bin/env bash
# The schedd's life on a one-machine cluster: start-up with ScheddReset to
# both managers and the key range, ScheddInfo on its timer, a configuration
# reread on SIGHUP, and the shut-down notices on SIGTERM with exit 0.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
source "$(dirname "$0")/schedd_lib.sh"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
schedd_config SCHEDD_INTERVAL=1 || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"

schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
sb_wait_port $H 9606 tcp 5 || sb_fail "the schedd does not listen on 9606"
grep -qF "TALVO_SCHEDD STARTING UP" "$SCHEDLOG" || { cat "$HR/log/schedd.out"; ls -la "$HR/log"; cat "$SCHEDLOG"; sb_fail "no start-up banner"; }
echo "ok: listeners and banner"

# -- ScheddReset to both managers; the key range from the resource manager --
wait_for "$HR/cm.rec" "22 ScheddReset from $H" || sb_fail "no ScheddReset at the central manager"
wait_for "$HR/rm.rec" "22 ScheddReset from $H" || sb_fail "no ScheddReset at the resource manager"
wait_for "$SCHEDLOG" "Setting job key range to 00010000" || sb_fail "the key range was not taken"
[[ $(count_of "$HR/rm.rec" "22 ScheddReset") == 1 ]] || sb_fail "ScheddReset repeated after an answer"
echo "ok: resets and key range"

# -- ScheddInfo every SCHEDD_INTERVAL to the collector and the resource manager
wait_for "$HR/cm.rec" "19 ScheddInfo from $H machine $H drain 0" 10 || sb_fail "no ScheddInfo at the collector"
wait_for "$HR/rm.rec" "19 ScheddInfo from $H" 10 || sb_fail "no ScheddInfo at the resource manager"
sleep 3
n=$(count_of "$HR/cm.rec" "19 ScheddInfo")
((n >= 3)) || sb_fail "ScheddInfo not sent every second ($n in 3 s)"
grep -qF "Set SCHEDD_INTERVAL to 1." "$SCHEDLOG" || sb_fail "interval not logged"
echo "ok: ScheddInfo on its timer"

# -- SIGHUP rereads the configuration ---------------------------------------
schedd_config SCHEDD_INTERVAL=7 CKPT_CLEANUP_INTERVAL=60 || sb_fail "new configuration not loaded"
kill -HUP "$SPID"
wait_for "$SCHEDLOG" "Set SCHEDD_INTERVAL to 7." 10 || { tail -20 "$SCHEDLOG"; sb_run $H cat /etc/talvoren/talvo.config | head -5; sb_fail "SIGHUP did not reread SCHEDD_INTERVAL"; }
grep -qF "SIGHUP occurred. Rereading configuration files." "$SCHEDLOG" || sb_fail "no SIGHUP line"
grep -qF "Set CKPT_CLEANUP_INTERVAL to 60." "$SCHEDLOG" || sb_fail "SIGHUP did not reread CKPT_CLEANUP_INTERVAL"
sleep 1
before=$(count_of "$HR/cm.rec" "19 ScheddInfo")
sleep 3
after=$(count_of "$HR/cm.rec" "19 ScheddInfo")
((after - before <= 1)) || sb_fail "the old interval still runs ($before -> $after in 3 s)"
sb_wait_port $H 9605 tcp 2 && sb_wait_port $H 9606 tcp 2 || sb_fail "listeners lost at reconfiguration"
[[ $(count_of "$SCHEDLOG" "TALVO_SCHEDD STARTING UP") == 1 ]] || sb_fail "the reconfiguration restarted the daemon"
echo "ok: SIGHUP"

# -- SIGTERM: ScheddShutdown to the collector and the resource manager, exit 0
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
grep -qF "24 ScheddShutdown from $H" "$HR/cm.rec" || sb_fail "no ScheddShutdown at the collector"
grep -qF "24 ScheddShutdown from $H" "$HR/rm.rec" || sb_fail "no ScheddShutdown at the resource manager"
grep -qF "schedd shutting down with 0 jobs on the queue." "$SCHEDLOG" || sb_fail "no job count at shut-down"
grep -qF "Shutdown completed. Exiting now." "$SCHEDLOG" || sb_fail "shut-down not completed"
echo "PASS: schedd start-up, timer, SIGHUP and SIGTERM"
