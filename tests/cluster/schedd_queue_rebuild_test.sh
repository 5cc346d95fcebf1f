#!/usr/bin/env bash
# The job queue's file lost whole under a journal that holds the whole
# queue: jobs stored, the schedd started and stopped, then "job_queue.pag"
# removed, and later overwritten with junk; each restart reads every job
# back from the journal, keeps the junk beside the queue and goes on
# numbering past the jobs it had.  A file removed under a journal that may
# not hold the whole queue still stops the schedd with the reason.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
source "$(dirname "$0")/schedd_lib.sh"
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
[[ -x $FILL ]] || sb_fail "tq_schedd_fill missing"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
schedd_config || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
SP=$HR/spool

fill() { sb_run $H "$FILL" --spool "$SP" --host n1 --log "$HR/log/fill.log" "$@"; }
ids=$(fill --jobs 4 --state Idle --state Idle) || sb_fail "fill: $ids"
[[ $(echo $ids) == "n1.1 n1.2 n1.3 n1.4" ]] || sb_fail "stored jobs: '$ids'"
echo "ok: 4 jobs with 8 steps stored"

# start_and_check N WHAT: a start that reads the N-th time 4 jobs with 8 steps.
start_and_check() {
    local n=$1 what=$2 got
    schedd_start
    sb_wait_port $H 9605 tcp 20 || { cat "$HR/log/schedd.out"; tail -20 "$SCHEDLOG"; sb_fail "$what: the schedd did not come up"; }
    wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "$what: no read-back line"
    got=$(count_of "$SCHEDLOG" "Talvo_schedd: 4 jobs with 8 steps read from the job queue.")
    [[ $got == "$n" ]] || { grep -F "read from the job queue" "$SCHEDLOG"; sb_fail "$what: read-back lines: $got"; }
    schedd_stop TERM 20
    [[ $SSTATUS == 0 ]] || sb_fail "$what: the schedd ended with $SSTATUS"
}

start_and_check 1 "first start"
[[ -s $SP/job_queue.dir && -f $SP/job_queue.pag ]] || sb_fail "the queue files are not there"
echo "ok: first start reads the 4 jobs"

# -- the file removed ---------------------------------------------------------------
rm -f "$SP/job_queue.pag"
start_and_check 2 "after the file was removed"
grep -qF "job_queue.pag cannot be used (it is missing); $SP/job_queue.dir holds the whole queue" "$SCHEDLOG" ||
    sb_fail "the rebuild is not in the log"
[[ -f $SP/job_queue.pag ]] || sb_fail "no new file"
[[ -z $(ls -A "$SP" | grep -F .damaged-) ]] || sb_fail "a removed file left a damaged copy"
echo "ok: the removed file was made anew from the journal, every job back"

# -- the file overwritten with junk --------------------------------------------------
head -c 20000 /dev/urandom >"$SP/job_queue.pag"
cp "$SP/job_queue.pag" "$SB_ROOT/junk"
start_and_check 3 "after the file was overwritten"
kept=$(ls -A "$SP" | grep -F '.job_queue.pag.damaged-')
[[ $(wc -l <<<"$kept") == 1 && -n $kept ]] || sb_fail "damaged copies: '$kept'"
cmp -s "$SP/$kept" "$SB_ROOT/junk" || sb_fail "the kept copy is not the junk"
echo "ok: the overwritten file was made anew, the junk kept as $kept"

# -- numbering goes on past the jobs of the rebuilt queue -----------------------------
ids=$(fill --jobs 1 --state Idle) || sb_fail "fill after the rebuilds: $ids"
[[ $ids == n1.5 ]] || sb_fail "the next job is '$ids', not n1.5"
echo "ok: numbering goes on at n1.5"

# -- a journal that may not hold the whole queue: the refusal stays ----------------------
# Its first entry damaged, the journal cannot show that it began on an empty
# file.
printf '\xff' | dd of="$SP/job_queue.dir" bs=1 seek=30 conv=notrunc status=none || sb_fail "cannot damage the journal"
rm -f "$SP/job_queue.pag"
schedd_start
schedd_wait 20
[[ $SSTATUS == 1 ]] || sb_fail "a schedd without its file and with a damaged journal: status $SSTATUS"
grep -qF "job_queue.pag is missing while" "$HR/log/schedd.out" "$SCHEDLOG" ||
    sb_fail "the refusal does not say why: $(cat "$HR/log/schedd.out")"
[[ ! -e $SP/job_queue.pag ]] || sb_fail "a file was made up under a journal that may lack records"
echo "ok: a file removed under a journal that may lack records still stops the schedd with the reason"
