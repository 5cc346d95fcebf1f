#!/usr/bin/env bash
# The crash soak at size: 2,000 jobs from 8 users submitted with tqsubmit in
# parallel loops while the schedd is killed with -9 five times at random
# moments and started again each time (tests/cluster/soak_lib.sh). Prints
# the counts: accepted, refused, unsure (tqsubmit could not tell),
# completed, lost (accepted but a step without its one run and record),
# doubled (ran or recorded twice); also ghosts (refused but ran) and stuck
# (jobs left after the settle bound). Goal: none lost, doubled, ghost or
# stuck; exits 1 otherwise.
#
# Run by hand, as root, from the source tree after a build:
#   bash tests/cluster/run-sandboxed 1200 bench/soak_bench.sh build [JOBS [KILLS]]
source "$SB_LIB"
JOBS=${2:-2000}
KILLS=${3:-5}
sb_init_build "${1:?build dir}"
SOAK_USERS=8
source "$(dirname "$0")/../tests/cluster/soak_lib.sh"

soak_setup 256 64
rc=0
soak_phase bench $((JOBS / SOAK_USERS)) "$KILLS" none 0 300 || rc=1
schedd_stop TERM 30
echo "soak: accepted $ACCEPTED, refused $REFUSED, unsure $UNSURE, completed $COMPLETED, lost $LOST, doubled $DOUBLED" \
    "(goal: lost 0, doubled 0; also ghosts $GHOSTS, stuck $STUCK, goal 0)"
((LOST == 0 && DOUBLED == 0 && GHOSTS == 0 && STUCK == 0)) || rc=1
exit $rc
