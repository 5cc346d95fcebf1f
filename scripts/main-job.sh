#!/usr/bin/env bash
# The main job, run by scripts/run-main as the first process of a private
# world of namespaces (nothing outside it is touched).
#
# What it shows today: a one-machine cluster "talvo1". Talvo_configurator
# loads the example configuration into the configuration segment; the
# stand-ins of the central manager (negotiator and collector), of the
# resource manager and of the master record what they receive; Talvo_schedd
# starts, opens its queue files, resets both managers and takes its job key
# range, reports to the collector on its timer, hands out a job number, and
# on SIGTERM sends its shut-down notices and exits 0. A job is then stored
# in its queue the way the schedd stores an arriving one (the submit path
# itself is not built yet); the schedd reads it back at its next start and
# again after being killed with SIGKILL.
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
# The helpers of the schedd's cluster tests (configuration, start and stop).
source "$(dirname "$0")/../tests/cluster/schedd_lib.sh"
H=talvo1
HR=$SB_ROOT/$H
SCHEDLOG=$HR/log/SchedLog
sb_host $H 10.254.0.1 || sb_fail "cannot create machine $H"
echo "   installed at $TQ_PREFIX: $(cd "$BIN" && ls | tr '\n' ' ')"

step() { echo; echo "== $*"; }
# recorded FILE CODE: the record lines of one transaction code.
recorded() { awk -F'\t' -v c="$2" '$3 == c { printf "   %s %s %s from %s: %s\n", $2, $3, $4, $5, $6 }' "$1"; }

# need TEXT WHAT: fails the run unless TEXT is not empty; prints it indented.
need() {
    [[ -n $1 ]] || sb_fail "$2"
    printf '%s\n' "$1" | sed 's/^/   /'
}

step "Talvo_configurator loads the configuration of $H"
schedd_config SCHEDD_INTERVAL=2 || sb_fail "the configuration was not loaded"
[[ -u $BIN/Talvo_configurator && $(stat -c %u "$BIN/Talvo_configurator") == 0 ]] ||
    sb_fail "the installed Talvo_configurator is not set-user-id root"
out=$(sb_run $H "$BIN/Talvo_configurator" -v) || sb_fail "Talvo_configurator -v failed: $out"
[[ $out =~ ^Talvo_configurator\ +[0-9.]+\ \ [^\ ]+\ \ [0-9/]+\ \ [^\ ]+\ \ [0-9]+$ ]] ||
    sb_fail "Talvo_configurator -v printed no version line: $out"
need "$out" "no version line"
need "$(sb_run $H cat /proc/sysvipc/shm |
    awk 'NR > 1 && $3 == 744 { printf "configuration segment key %#x, mode %s, %d bytes\n", $1, $3, $4 }')" \
    "no configuration segment of mode 744 exists"

step "stand-ins of the central manager, the resource manager and the master"
for p in "neg $PEERS/Talvo_negotiator" "rmd $PEERS/tq_rm_double" "mst $PEERS/master-double/Talvo_master"; do
    set -- $p
    sb_bg $H "$1.out" "$2" -f --record "$HR/$1.rec" --port-file "$HR/$1.ports"
    wait_for "$HR/$1.ports" " " 10 || sb_fail "$2 did not come up"
    echo "   $(basename "$2") listening: $(tr '\n' ' ' <"$HR/$1.ports")"
done

step "Talvo_schedd starts"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
sb_wait_port $H 9606 tcp 5 || sb_fail "the schedd does not listen on 9606"
wait_for "$SCHEDLOG" "Setting job key range" 10 || sb_fail "the schedd took no job key range"
sleep 3
grep -q "STARTING UP" "$HR/log/schedd.out" "$SCHEDLOG" 2>/dev/null || sb_fail "no start-up banner logged"
grep -h -e "STARTING UP" -e "Setting job key range" "$HR/log/schedd.out" "$SCHEDLOG" 2>/dev/null | head -3 | sed 's/^/   /'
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

step "SIGTERM: the schedd shuts down in order"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with exit status $SSTATUS"
echo "   Talvo_schedd exit status $SSTATUS"
recorded "$HR/neg.rec" 24; recorded "$HR/rmd.rec" 24
grep -q $'\t24\t' "$HR/neg.rec" && grep -q $'\t24\t' "$HR/rmd.rec" || sb_fail "shut-down notices missing"

step "a job of two steps is stored in the schedd's queue"
out=$(sb_run $H "$TQ_TOOLS/tq_schedd_fill" --spool "$HR/spool" --jobs 1 --steps 2 --host $H --owner alice --files) ||
    sb_fail "the job could not be stored: $out"
[[ $out =~ ^$H\.[0-9]+$ ]] || sb_fail "tq_schedd_fill named no job of $H: $out"
echo "   stored job $out"

step "the schedd reads the job back at its start, and again after SIGKILL"
for how in start kill; do
    : >"$SCHEDLOG"
    schedd_start
    sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
    wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back logged"
    grep -q "Talvo_schedd: 1 jobs with 2 steps read from the job queue." "$SCHEDLOG" ||
        sb_fail "the stored job was not read back: $(grep -h "jobs with" "$SCHEDLOG")"
    [[ $(count_of "$SCHEDLOG" "is marked Idle") == 2 ]] || sb_fail "the two steps were not marked Idle"
    grep -h -e "jobs with" -e "is marked" "$SCHEDLOG" | sed 's/^/   /'
    if [[ $how == start ]]; then
        schedd_stop KILL 10
        [[ $SSTATUS == 137 ]] || sb_fail "the schedd did not end by SIGKILL (exit status $SSTATUS)"
        echo "   Talvo_schedd killed (exit status $SSTATUS)"
    fi
done
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with exit status $SSTATUS"
echo "   Talvo_schedd exit status $SSTATUS"

echo
echo "main job done: the schedd started, reached its managers, handed out a job number, shut down in"
echo "order, and read its stored job back after a restart and after SIGKILL."
echo "(Jobs cannot be submitted, dispatched or accounted yet: see README.md.)"
exit 0
