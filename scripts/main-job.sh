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
# Arguments: the build directory.
source "$SB_LIB"
B=${1:?build directory}
BIN=$B/bin
PEERS=$B/peers
EX=$(cd "$(dirname "$0")/../examples" && pwd)
sb_init
# The helpers of the schedd's cluster tests (configuration, start and stop).
source "$(dirname "$0")/../tests/cluster/schedd_lib.sh"
H=talvo1
HR=$SB_ROOT/$H
SCHEDLOG=$HR/log/SchedLog
sb_host $H 10.254.0.1 || sb_fail "cannot create machine $H"

step() { echo; echo "== $*"; }
# recorded FILE CODE: the record lines of one transaction code.
recorded() { awk -F'\t' -v c="$2" '$3 == c { printf "   %s %s %s from %s: %s\n", $2, $3, $4, $5, $6 }' "$1"; }

step "Talvo_configurator loads the configuration of $H"
schedd_config SCHEDD_INTERVAL=2 || sb_fail "the configuration was not loaded"
sb_run $H "$BIN/Talvo_configurator" -v
sb_run $H cat /proc/sysvipc/shm | awk 'NR > 1 && $3 == 744 { printf "   configuration segment key %#x, mode %s, %d bytes\n", $1, $3, $4 }'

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
grep -h -e "STARTING UP" -e "Setting job key range" "$HR/log/schedd.out" "$SCHEDLOG" 2>/dev/null | head -3 | sed 's/^/   /'
echo "   queue files: $(cd "$HR/spool" && ls | tr '\n' ' ')"
echo "   central manager received:"
recorded "$HR/neg.rec" 22; recorded "$HR/neg.rec" 19 | head -2
echo "   resource manager received:"
recorded "$HR/rmd.rec" 22; recorded "$HR/rmd.rec" 19 | head -2

step "a job number for the submit command (GetJobid)"
sb_run $H "$PEERS/tq_peer_client" $H 9605 30 8 2 --reply s,i | sed 's/^/   answer: /'

step "SIGTERM: the schedd shuts down in order"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "the schedd ended with exit status $SSTATUS"
echo "   Talvo_schedd exit status $SSTATUS"
recorded "$HR/neg.rec" 24; recorded "$HR/rmd.rec" 24
grep -q $'\t24\t' "$HR/neg.rec" && grep -q $'\t24\t' "$HR/rmd.rec" || sb_fail "shut-down notices missing"

step "a job of two steps is stored in the schedd's queue"
sb_run $H "$BIN/tq_schedd_fill" --spool "$HR/spool" --jobs 1 --steps 2 --host $H --owner alice --files |
    sed 's/^/   stored job /'
[[ ${PIPESTATUS[0]} == 0 ]] || sb_fail "the job could not be stored"

step "the schedd reads the job back at its start, and again after SIGKILL"
for how in start kill; do
    : >"$SCHEDLOG"
    schedd_start
    sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
    wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back logged"
    grep -h -e "jobs with" -e "is marked" "$SCHEDLOG" | sed 's/^/   /'
    if [[ $how == start ]]; then
        schedd_stop KILL 10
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
