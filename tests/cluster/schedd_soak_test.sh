#!/usr/bin/env bash
# The crash soak (soak_lib.sh) at a bounded size: four users submit in
# parallel loops while the schedd is killed with -9 and started again; then
# the same with the spool, and then the history directory, on a small file
# system that fills for a few seconds during the load. Every job tqsubmit
# accepted runs once and has exactly one record per step, no job it refused
# runs, unsure ones at most once, nothing stays in the queue or the spool,
# the history file has no damage, and one outage gives one pair of spool
# mails (one history mail). Every phase runs and reports; the test fails
# when any failed.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/soak_lib.sh"

soak_setup 24 4
failed=()
soak_phase plain 40 3 none 0 45 || failed+=(plain)
soak_phase spool 25 2 spool 4 45 || failed+=(spool)
soak_phase history 25 2 history 4 45 || failed+=(history)
schedd_stop TERM 30
for ((u = 1; u <= SOAK_USERS; u++)); do
    sb_run $H pgrep -u "soak$u" >/dev/null && failed+=("a process of soak$u is left")
done
((${#failed[@]} == 0)) || sb_fail "the soak failed: ${failed[*]}"
echo "PASS: the crash soak: kill -9 under load, a full spool and a full history directory lose and invent nothing"
