#!/usr/bin/env bash
# Talvo_master's program on a one-machine cluster: the command line (usage,
# "-v", the "-V" report of every configured program), the COMM directory
# check with its mail, the listeners and the daemons, the restart period of
# RESTARTS_PER_HOUR 7, two SIGTERMs that give one shut-down, the starting
# command that reports the master's start, and the configurator's "-s",
# "-u reconfig", "-u recycle", "-d" and "-u stop" against the running master.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
master_mail_recorder || sb_fail "cannot install the mail recorder"
master_config RESTARTS_PER_HOUR=7 || sb_fail "cannot load the configuration"

# -- the command line ---------------------------------------------------------------
out=$(sb_run $H "$MASTER" -f -t -q -n -d -r 2>&1)
rc=$?
sb_expect_eq "seven words exit" 1 "$rc"
[[ $out == *"Usage: Talvo_master [-f] [-n] [-t] [-d] [-q] [-v] [-V]"* ]] || sb_fail "seven words: $out"
out=$(sb_run $H "$MASTER" -f -x 2>&1)
sb_expect_eq "unknown letter exit" 1 "$?"
[[ $out == *Usage:* ]] || sb_fail "unknown letter: $out"
# Without "-f" the starting command waits and reports the master's status.
out=$(sb_run $H sh -c '"$0" word' "$MASTER" 2>&1)
sb_expect_eq "a word without '-' (detached) exit" 1 "$?"
[[ $out == *Usage:* ]] || sb_fail "word without '-': $out"
out=$(sb_run $H "$MASTER" -vx 2>&1)
sb_expect_eq "-v exit" 0 "$?"
[[ $out =~ ^Talvo_master\ +[0-9.]+\ \ [^\ ]+\ \ [0-9/]+\ \ [^\ ]+\ \ 204$ ]] || sb_fail "-v line: $out"

# An ordinary user cannot run a copy without the set-user-id bit (the
# installed program has it, so administrators who are not root can start it).
mkdir -p "$SB_ROOT/nosuid" && install -m 0755 "$MASTER" "$SB_ROOT/nosuid/Talvo_master" ||
    sb_fail "cannot copy the master"
out=$(sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups "$SB_ROOT/nosuid/Talvo_master" -f -t 2>&1)
sb_expect_eq "unprivileged exit" 1 "$?"
[[ $out == *"The Talvo_master binary must be owned by root and have its set-user-id bit set."* ]] ||
    sb_fail "unprivileged: $out"

# "-V": the report runs "<program> -v" for every configured program, no shell.
out=$(sb_run $H "$MASTER" -f -V 2>&1)
sb_expect_eq "-V exit" 0 "$?"
for prog in Talvo_startd Talvo_resource_mgr Talvo_negotiator; do
    grep -qE "^$prog +[0-9.]+ " <<<"$out" || sb_fail "-V does not list $prog: $out"
done
# The startd and its starter (the same stand-in here) answer once each.
sb_expect_eq "startd and starter lines" 2 "$(grep -cE '^Talvo_startd +[0-9.]+ ' <<<"$out")"
# The schedd was asked too (whatever it answers to "-v").
[[ $out == *Talvo_schedd* ]] || sb_fail "-V did not run the schedd: $out"
[[ $out == *"$BIN/tqacctmrg: not installed"* ]] || sb_fail "-V did not try the commands of BIN: $out"
echo "ok: -V lists the configured programs"

# -- the COMM directory must be usable by every user -----------------------------
chmod 0755 "$HR/comm"
master_start -t
master_wait 20
sb_expect_eq "COMM without write for others exit" 1 "$MSTATUS"
wait_mails 1 5 || sb_fail "no mail about the COMM directory"
m=$(all_mail)
[[ $m == *"Subject: Talvoren Problem"* ]] || sb_fail "COMM mail subject: $m"
for l in "Access is not permitted for all users to the communication directory $HR/comm specified by the COMM configuration keyword. errno=13" \
    "Talvoren daemons cannot run on $H with this communication directory access problem." \
    "The \"COMM\" keyword in the configuration file must be changed on $H"; do
    [[ $m == *"$l"* ]] || sb_fail "COMM mail lacks: $l"
done
[[ -z $(pid_of Talvo_schedd) ]] || sb_fail "a daemon was started without a usable COMM"
rm -f "$MAILDIR"/mail.*
chmod 0777 "$HR/comm"
echo "ok: COMM check"

# -- listeners, daemons, restart period, two SIGTERMs ------------------------------
master_start
sb_wait_port $H 9616 tcp 10 || sb_fail "the stream listener did not open"
sb_wait_port $H 9617 udp 10 || sb_fail "the datagram listener did not open"
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not come up"
for d in Talvo_schedd Talvo_startd Talvo_negotiator Talvo_resource_mgr; do
    [[ -n $(pid_of $d) ]] || sb_fail "$d is not running"
done
kill -TERM "$MPID"
kill -TERM "$MPID" 2>/dev/null
master_wait 30
sb_expect_eq "two SIGTERMs exit" 0 "$MSTATUS"
sb_expect_eq "shut-downs" 1 "$(count_of "$MLOG" "Talvo_master: Shut down.")"
[[ -z $(sb_run $H pgrep -f '^Talvo_') ]] || sb_fail "daemons left: $(sb_run $H pgrep -af '^Talvo_')"

# -- the starting command returns once the master has started -------------------
start=$SECONDS
# (Through a shell of n1: a process whose parent is outside n1's PID
# namespace sees parent pid 0 and is not detached.)
sb_run $H sh -c '"$0" -q' "$MASTER" >"$HR/log/master.bg" 2>&1
sb_expect_eq "detached start exit" 0 "$?"
((SECONDS - start < 15)) || sb_fail "the starting command waited too long"
sb_wait_port $H 9616 tcp 10 || sb_fail "the detached master is not listening"
[[ -n $(pid_of Talvo_master) ]] || sb_fail "no detached master"

# A second master finds the ports taken and does not start.
out=$(sb_run $H "$MASTER" -f -t 2>&1)
sb_expect_eq "second master exit" 1 "$?"
for l in "Talvoren daemons are already running on this machine or the ports they require are already in use." \
    $'\tTalvo_startd, port 9611' $'\tTalvo_schedd, port 9605' $'\tTalvo_master, port 9616' "Talvoren not started."; do
    [[ $out == *"$l"* ]] || sb_fail "second master lacks '$l': $out"
done

# -- the configurator against the real master --------------------------------------
pid_s=$(pid_of Talvo_schedd)
pid_d=$(pid_of Talvo_startd)
[[ -n $pid_s && -n $pid_d ]] || sb_fail "the detached master started no daemons"
sb_run $H "$CFGR" -u reconfig || sb_fail "-u reconfig failed"
wait_for "$MLOG" "Received SIGHUP. Rereading configuration files..." || sb_fail "reconfig did not reach the master"
# The reread logs the parameters (a first start shows only its problems,
# on the starting terminal).
wait_for "$MLOG" "CONFIG - Master::init_params - RestartsPerHour = 7" || sb_fail "no RestartsPerHour line"
wait_for "$MLOG" "RestartPeriod = 514285 ms" || sb_fail "RESTARTS_PER_HOUR 7 did not give 514285 ms"
sleep 1
sb_expect_eq "schedd kept over a reconfig" "$pid_s" "$(pid_of Talvo_schedd)"

# A changed configuration, loaded with "-s": the startd is no longer wanted.
sb_run $H sed -i 's/^\( *startd *=\).*/\1 false/' /etc/talvoren/talvo.config
sb_run $H "$CFGR" -s || sb_fail "-s failed"
sb_run $H "$CFGR" -u reconfig || sb_fail "second -u reconfig failed"
for ((i = 0; i < 100; i++)); do [[ -z $(pid_of Talvo_startd) ]] && break; sleep 0.1; done
[[ -z $(pid_of Talvo_startd) ]] || sb_fail "the startd still runs after it was configured away"
sb_expect_eq "schedd kept when the startd goes" "$pid_s" "$(pid_of Talvo_schedd)"
echo "ok: -s and -u reconfig"

sb_run $H "$CFGR" -u recycle || sb_fail "-u recycle failed"
wait_for "$MLOG" "Received SIGINT. Killing and restarting all daemons..." || { tail -30 "$MLOG"; sb_run $H ps -eo pid,args; sb_fail "recycle did not reach the master"; }
for ((i = 0; i < 100; i++)); do
    p=$(pid_of Talvo_schedd)
    [[ -n $p && $p != "$pid_s" ]] && break
    sleep 0.1
done
[[ -n $p && $p != "$pid_s" ]] || sb_fail "the schedd was not restarted by the recycle"
echo "ok: -u recycle"

sb_run $H "$CFGR" -d >/dev/null || sb_fail "-d failed"
sleep 0.5
[[ -n $(pid_of Talvo_master) ]] || sb_fail "-d stopped the master"
sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "reload failed"
sb_run $H "$CFGR" -u stop || sb_fail "-u stop failed"
for ((i = 0; i < 300; i++)); do [[ -z $(sb_run $H pgrep -f '^Talvo_|/Talvo_master') ]] && break; sleep 0.1; done
[[ -z $(sb_run $H pgrep -f '^Talvo_|/Talvo_master') ]] || sb_fail "left after -u stop: $(sb_run $H pgrep -af Talvo_)"
grep -q "Received SIGTERM, shutting down master..." "$MLOG" || sb_fail "stop did not reach the master"
echo "ok: -d and -u stop"

# -- environments and configurations the master refuses ---------------------------
out=$(sb_run $H env MALLOCTYPE=buckets "$MASTER" -f -t 2>&1)
sb_expect_eq "MALLOCTYPE exit" 1 "$?"
[[ $out == *"Talvoren daemons cannot be run with environment variable MALLOCTYPE set."* ]] ||
    sb_fail "MALLOCTYPE message: $out"
[[ $out == *"started, pid"* ]] && sb_fail "a daemon was started under MALLOCTYPE: $out"
# Also without "-t" a first start shows its problems to whoever started it.
out=$(sb_run $H env MALLOCTYPE=buckets sh -c '"$0"' "$MASTER" 2>&1)
sb_expect_eq "detached MALLOCTYPE exit" 1 "$?"
[[ $out == *"Talvoren daemons cannot be run with environment variable MALLOCTYPE set."* ]] ||
    sb_fail "detached MALLOCTYPE message: $out"
master_config START_DAEMONS=false || sb_fail "cannot load the configuration"
out=$(sb_run $H "$MASTER" -f -t 2>&1)
sb_expect_eq "START_DAEMONS false exit" 1 "$?"
[[ $out == *"START_DAEMONS flag was set to False.  Exiting."* ]] || sb_fail "START_DAEMONS message: $out"
[[ $out == *"started, pid"* ]] && sb_fail "a daemon was started with START_DAEMONS false: $out"
master_config MASTER_LOG= || sb_fail "cannot load the configuration"
out=$(sb_run $H "$MASTER" -f -t 2>&1)
sb_expect_eq "no MASTER_LOG exit" 1 "$?"
[[ $out == *"MASTER_LOG not specified in config file."* ]] || sb_fail "MASTER_LOG message: $out"
nothing=$(sb_run $H pgrep -f '^Talvo_')
[[ -z $nothing ]] || sb_fail "daemons left after the refusals: $nothing"
echo "ok: refusals"
echo "PASS: master program"
