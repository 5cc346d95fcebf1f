#!/usr/bin/env bash
# The main job, run by scripts/run-main as the first process of a private
# world of namespaces (nothing outside it is touched).
#
# What it shows today: a one-machine cluster "talvo1", run the way an
# administrator runs it. Talvo_configurator loads the example configuration,
# with the programs of the master's daemons, into the configuration segment;
# Talvo_master starts and starts the schedd, the stand-ins of the central
# manager and the startd, and the resource manager's recording double, each
# with its argument list. Talvo_schedd opens its queue files, resets both
# managers and takes its job key range, reports to the collector on its
# timer and hands out a job number; on SIGTERM it sends its shut-down
# notices and exits 0, and the master starts it again and mails its
# obituary. "Talvo_configurator -u stop" stops the master and every daemon.
# A job is then stored in the schedd's queue the way the schedd stores an
# arriving one (the submit path itself is not built yet); the schedd reads
# it back when the master starts again, and again after the master restarted
# it from a SIGKILL (without mail). A last "-u stop" ends everything.
#
# It runs the programs as installed: sb_init installs the build tree at its
# prefix inside the world (sb_install); the stand-ins and test tools come
# from the build tree. Every line that says something happened is checked;
# a failed check ends the run with "FAIL: ..." and a non-zero status.
#
# Arguments: the build directory.
source "$SB_LIB"
B=${1:?build directory}
export TQ_INSTALL_FROM=${TQ_INSTALL_FROM:-$B}
sb_init
BIN=${TQ_BIN:?no installed tree}
EX=$TQ_EXAMPLES
TQ_TOOLS=$B/bin
PEERS=$B/peers
# The helpers of the master's cluster tests (configuration, mail recorder,
# processes and their arguments).
source "$(dirname "$0")/../tests/cluster/master_lib.sh"
H=talvo1
HR=$SB_ROOT/$H
SCHEDLOG=$HR/log/SchedLog
MLOG=$HR/log/MasterLog
C=$HR/comm
sb_host $H 10.254.0.1 || sb_fail "cannot create machine $H"
master_mail_recorder || sb_fail "cannot install the mail recorder of $H"
# A failed run shows the end of the master's and the schedd's logs too.
_SB_BG_LOGS+=("$H:$MLOG" "$H:$SCHEDLOG")
echo "   installed at $TQ_PREFIX: $(cd "$BIN" && ls | tr '\n' ' ')"

step() { echo; echo "== $*"; }
# recorded FILE CODE: the record lines of one transaction code.
recorded() { awk -F'\t' -v c="$2" '$3 == c { printf "   %s %s %s from %s: %s\n", $2, $3, $4, $5, $6 }' "$1"; }

# need TEXT WHAT: fails the run unless TEXT is not empty; prints it indented.
need() {
    [[ -n $1 ]] || sb_fail "$2"
    printf '%s\n' "$1" | sed 's/^/   /'
}

# wait_count FILE TEXT N [SECONDS]: until N lines of FILE hold TEXT.
wait_count() {
    local i
    for ((i = 0; i < ${4:-10} * 10; i++)); do
        (($(count_of "$1" "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}

# new_pid NAME OLD: waits until a process NAME other than OLD runs; prints its pid.
new_pid() {
    local i p
    for ((i = 0; i < 100; i++)); do
        p=$(pid_of "$1")
        [[ -n $p && $p != "$2" ]] && { echo "$p"; return 0; }
        sleep 0.1
    done
    return 1
}

# The stand-ins of the central manager and of the resource manager keep a
# record of what they receive: their program keys name a small script that
# runs the stand-in under the name the master gave it, with the master's
# arguments, a record file and a port file.
mkdir -p "$SB_ROOT/standins"
for s in "Talvo_negotiator $PEERS/Talvo_negotiator neg" "Talvo_resource_mgr $PEERS/tq_rm_double rmd"; do
    set -- $s
    printf '#!/bin/bash\nexec -a %s %q "$@" --record %q --port-file %q\n' \
        "$1" "$2" "$HR/$3.rec" "$HR/$3.ports" >"$SB_ROOT/standins/$1"
    chmod 0755 "$SB_ROOT/standins/$1"
done

step "Talvo_configurator loads the configuration of $H"
master_config SCHEDD_INTERVAL=2 NEGOTIATOR="$SB_ROOT/standins/Talvo_negotiator" \
    RESOURCE_MGR="$SB_ROOT/standins/Talvo_resource_mgr" || sb_fail "the configuration was not loaded"
[[ -u $BIN/Talvo_configurator && $(stat -c %u "$BIN/Talvo_configurator") == 0 ]] ||
    sb_fail "the installed Talvo_configurator is not set-user-id root"
out=$(sb_run $H "$BIN/Talvo_configurator" -v) || sb_fail "Talvo_configurator -v failed: $out"
[[ $out =~ ^Talvo_configurator\ +[0-9.]+\ \ [^\ ]+\ \ [0-9/]+\ \ [^\ ]+\ \ [0-9]+$ ]] ||
    sb_fail "Talvo_configurator -v printed no version line: $out"
need "$out" "no version line"
need "$(sb_run $H cat /proc/sysvipc/shm |
    awk 'NR > 1 && $3 == 744 { printf "configuration segment key %#x, mode %s, %d bytes\n", $1, $3, $4 }')" \
    "no configuration segment of mode 744 exists"
need "$(sb_run $H grep -E '^(MASTER|SCHEDD|NEGOTIATOR|STARTD|STARTER|RESOURCE_MGR)(_LOG)? ' /etc/talvoren/talvo.config)" \
    "the configuration names no daemon programs"

# master_up: the administrator's start of the master (through a shell of
# the machine, so that the master detaches) and the wait for its daemons.
master_up() {
    sb_run $H sh -c '"$0" -q' "$MASTER" >"$HR/log/master.start" 2>&1 ||
        sb_fail "Talvo_master did not start: $(cat "$HR/log/master.start")"
    sb_wait_port $H 9616 tcp 10 || sb_fail "the master does not listen on 9616"
    MPID=$(pid_of Talvo_master)
    [[ -n $MPID ]] || sb_fail "no Talvo_master runs on $H"
    echo "   Talvo_master detached, pid $MPID on $H, listening on 9616"
    sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
    sb_wait_port $H 9606 tcp 5 || sb_fail "the schedd does not listen on 9606"
}

# stop_all: "Talvo_configurator -u stop"; the master stops every daemon and
# itself, and nothing of the cluster is left.
stop_all() {
    local i left
    sb_run $H "$CFGR" -u stop || sb_fail "Talvo_configurator -u stop failed"
    for ((i = 0; i < 600; i++)); do
        left=$(sb_run $H pgrep -af '^Talvo_|/Talvo_master')
        [[ -z $left ]] && break
        sleep 0.1
    done
    [[ -z $left ]] || sb_fail "left running after the stop: $left"
    grep -q "Received SIGTERM, shutting down master..." "$MLOG" || sb_fail "the stop did not reach the master"
    grep -q "Talvo_master: Shut down." "$MLOG" || sb_fail "the master logged no shut-down"
    echo "   the master stopped its daemons and itself; no process of the cluster is left"
}

step "Talvo_master starts the daemons of $H"
master_up
for p in neg rmd; do
    wait_for "$HR/$p.ports" " " 10 || sb_fail "the $p stand-in did not come up"
done
sb_wait_port $H 9611 tcp 10 || sb_fail "the startd stand-in does not listen on 9611"
for want in "Talvo_negotiator -f -c $C --record $HR/neg.rec --port-file $HR/neg.ports" \
    "Talvo_schedd -f -c $C" "Talvo_startd -f -c $C" \
    "Talvo_resource_mgr -f -c $C --record $HR/rmd.rec --port-file $HR/rmd.ports"; do
    p=$(pid_of "${want%% *}")
    [[ -n $p ]] || sb_fail "${want%% *} was not started"
    got=$(argv_of "$p")
    [[ $got == "$want" ]] || sb_fail "${want%% *} runs as '$got', not '$want'"
    echo "   pid $p: $got"
done
echo "   stand-ins listening: $(cat "$HR/neg.ports" "$HR/rmd.ports" | tr '\n' ' ')"
need "$(grep -h "started, pid =" "$MLOG" | sed 's/^.*\(Talvo_[a-z_]* started\)/\1/')" "the master logged no start"
[[ $(count_of "$MLOG" "started, pid =") == 4 ]] || sb_fail "the master did not log four starts"

step "Talvo_schedd reaches its managers"
wait_for "$SCHEDLOG" "Setting job key range" 10 || sb_fail "the schedd took no job key range"
sleep 3
grep -q "STARTING UP" "$SCHEDLOG" || sb_fail "no start-up banner logged"
grep -h -e "STARTING UP" -e "Setting job key range" "$SCHEDLOG" | head -3 | sed 's/^/   /'
qfiles=$(cd "$HR/spool" && ls | tr '\n' ' ')
[[ $qfiles == *job_queue* ]] || sb_fail "no job queue file in $HR/spool: $qfiles"
echo "   queue files: $qfiles"
for who in "central manager:neg" "resource manager:rmd"; do
    echo "   ${who%%:*} received:"
    need "$(recorded "$HR/${who#*:}.rec" 22)" "the ${who%%:*} received no reset (22)"
    need "$(recorded "$HR/${who#*:}.rec" 19 | head -2)" "the ${who%%:*} received no status report (19)"
done

step "a job number for the submit command (GetJobid)"
out=$(sb_run $H "$PEERS/tq_peer_client" $H 9605 30 8 2 --reply s,i) || sb_fail "GetJobid failed: $out"
[[ $out =~ ^string:\"$H\"\ int:([0-9]+)$ ]] && ((BASH_REMATCH[1] > 0)) ||
    sb_fail "GetJobid answered no job number of $H: $out"
echo "   answer: $out"

step "SIGTERM to the schedd: it shuts down in order; the master starts it again"
spid=$(pid_of Talvo_schedd)
ranges=$(count_of "$SCHEDLOG" "Setting job key range")
sb_run $H kill -TERM "$spid" || sb_fail "cannot signal the schedd"
death="\"Talvo_schedd (configured as $BIN/Talvo_schedd)\" on \"$H\" exited with status 0, attempting to restart."
wait_for "$MLOG" "$death" 30 || sb_fail "the master saw no exit with status 0 of the schedd"
grep -q "Shutdown completed. Exiting now." "$SCHEDLOG" || sb_fail "the schedd logged no orderly shut-down"
echo "   master: $death"
for who in "central manager:neg" "resource manager:rmd"; do
    wait_for "$HR/${who#*:}.rec" $'\t24\t' 5 || sb_fail "the ${who%%:*} received no shut-down notice (24)"
    echo "   ${who%%:*} received:"
    recorded "$HR/${who#*:}.rec" 24 | sed "s/^/   /"
done
wait_mails 1 10 || sb_fail "the master mailed no obituary"
obit=$(all_mail)
[[ $obit == *"Subject: Talvoren Problem"* && $obit == *"exited with status 0."* &&
    $obit == *'logfile follow: *****'* ]] || sb_fail "the obituary is not the schedd's: $obit"
echo "   obituary mailed ($(grep -m1 '^argv:' <<<"$obit")): $(grep -m1 'exited with status' <<<"$obit")"
spid2=$(new_pid Talvo_schedd "$spid") || sb_fail "the master did not start the schedd again"
wait_count "$SCHEDLOG" "Setting job key range" $((ranges + 1)) 15 ||
    sb_fail "the restarted schedd took no job key range"
echo "   Talvo_schedd started again, pid $spid2 (was $spid), and took its job key range"

step "Talvo_configurator -u stop"
stop_all
[[ $(count_of "$SCHEDLOG" "Shutdown completed. Exiting now.") == 2 ]] ||
    sb_fail "the restarted schedd did not shut down in order"
echo "   the restarted schedd shut down in order too"

step "a job of two steps is stored in the schedd's queue"
out=$(sb_run $H "$TQ_TOOLS/tq_schedd_fill" --spool "$HR/spool" --jobs 1 --steps 2 --host $H --owner alice --files) ||
    sb_fail "the job could not be stored: $out"
[[ $out =~ ^$H\.[0-9]+$ ]] || sb_fail "tq_schedd_fill named no job of $H: $out"
echo "   stored job $out"

READBACK="Talvo_schedd: 1 jobs with 2 steps read from the job queue."
# read_back N: the Nth start of the schedd since its log was emptied has
# read the stored job back, both steps Idle.
read_back() {
    wait_count "$SCHEDLOG" "jobs with" "$1" 15 || sb_fail "no read-back logged"
    [[ $(count_of "$SCHEDLOG" "$READBACK") == "$1" ]] ||
        sb_fail "the stored job was not read back: $(grep -h "jobs with" "$SCHEDLOG")"
    wait_count "$SCHEDLOG" "is marked Idle" $((2 * $1)) 5 || sb_fail "the two steps were not marked Idle"
    grep -h -e "jobs with" -e "is marked" "$SCHEDLOG" | tail -3 | sed 's/^/   /'
}

step "Talvo_master starts again: the schedd reads the job back"
: >"$SCHEDLOG"
: >"$MLOG"
master_up
read_back 1

step "SIGKILL to the schedd: the master restarts it without mail; it reads the job back again"
spid=$(pid_of Talvo_schedd)
mails=$(mail_count)
sb_run $H kill -KILL "$spid" || sb_fail "cannot kill the schedd"
wait_for "$MLOG" "\"Talvo_schedd\" on \"$H\" died due to signal 9, attempting to restart" 10 ||
    sb_fail "the master did not see the SIGKILL"
grep -h "died due to signal 9" "$MLOG" | sed 's/^.*\("Talvo_schedd"\)/   master: \1/'
spid2=$(new_pid Talvo_schedd "$spid") || sb_fail "the master did not restart the killed schedd"
echo "   Talvo_schedd restarted, pid $spid2 (was $spid)"
read_back 2
sleep 1
[[ $(mail_count) == "$mails" ]] || sb_fail "a SIGKILL death was mailed: $(all_mail)"
echo "   no mail for the SIGKILL (still $mails mail)"

step "Talvo_configurator -u stop"
stop_all
[[ $(count_of "$SCHEDLOG" "Shutdown completed. Exiting now.") == 1 ]] ||
    sb_fail "the restarted schedd did not shut down in order"
echo "   the restarted schedd shut down in order"

echo
echo "main job done: the master started the daemons with their argument lists; the schedd reached its"
echo "managers, handed out a job number and shut down in order; the master restarted it after SIGTERM"
echo "(with an obituary) and after SIGKILL (without), the schedd read its stored job back after a stop"
echo "and start of the master and after SIGKILL, and -u stop ended everything."
echo "(Jobs cannot be submitted, dispatched or accounted yet: see README.md.)"
exit 0
