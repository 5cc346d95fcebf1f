#!/usr/bin/env bash
# Job intake under kill -9 and at its bounds: tqsubmit run by an ordinary
# user, finding the schedd from the configuration (no -c), against a schedd
# killed at the points of the intake (the transfer cut off, the files in the
# spool but the job not stored, the job stored but not answered).  Each
# time: what tqsubmit says (not taken, or cannot tell, with its own exit
# code), whether the job is read back after the restart, that no spool file
# is left without its job, and that the central manager never hears of a
# job not taken (one read back reaches it through its resynchronisation).
# A kill after the answer, with the job's small files (carried in its queue
# record) taken away as a loss of the page cache would: they come back
# whole.  Then a job whose executable went missing before the
# read-back, the executable bound refused with its reason, a job of 100,000
# steps refused on its count, and a full spool (a large job and a small one).
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers (Talvo_negotiator, tqsubmit), tq_submit_raw.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
RAW=${4:?tq_submit_raw}
source "$(dirname "$0")/schedd_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
NEG=$PEERS/Talvo_negotiator

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
schedd_config SCHEDD_INTERVAL=60 || sb_fail "configuration not loaded"
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"

U=$HR/user
sb_run $H mkdir -p "$U" && sb_run $H chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho \$1\n' >work.sh && chmod 0755 work.sh &&
    printf 'executable = ./work.sh\narguments = 1\nqueue\narguments = 2\nqueue\n' >two.jcf &&
    head -c 200000 /dev/zero >big.bin && chmod 0755 big.bin &&
    printf 'executable = ./big.bin\nqueue\n' >big.jcf" || sb_fail "no jobs for the user"
# No -c: tqsubmit takes COMM from the configuration.
submit() { as_user sh -c "cd '$U' && exec '$SUBMIT' $*"; }

# start_schedd [KILL_POINT]: the schedd, killed by itself at that point of
# the next intake when one is named.
start_schedd() {
    if [[ -n ${1:-} ]]; then
        daemon_start Talvo_schedd "$HR/log/schedd.out" env "TQ_TEST_SCHEDD_KILL_AT=$1" "$SCHEDD" -f -c "$HR/comm"
    else
        daemon_start Talvo_schedd "$HR/log/schedd.out" "$SCHEDD" -f -c "$HR/comm"
    fi
    SPID=$DPID NPID=$DNPID
    local i
    for ((i = 0; i < 100; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
    sb_run $H chmod 0755 "$HR/comm"
    wait_for "$SCHEDLOG" "read from the job queue." 15 || sb_fail "the schedd did not read its queue"
}
# restart [KILL_POINT]: a fresh log, a new schedd; READ is its read-back line.
restart() {
    : >"$SCHEDLOG"
    start_schedd "$@"
    READ=$(grep -o '[0-9]* jobs with [0-9]* steps read from the job queue' "$SCHEDLOG" | tail -1)
}
# no_orphans: every per-job spool file belongs to a job read back.
no_orphans() {
    local f key
    for f in $(ls "$HR/spool" | grep '^job[0-9]'); do
        [[ $f == *.tmp ]] && sb_fail "the transfer file $f is left after the restart"
        key=$((10#$(sed -E 's/^job([0-9]+)\..*/\1/' <<<"$f")))
        [[ " ${KEYS[*]} " == *" $key "* ]] || sb_fail "the spool file $f has no job ($1)"
    done
}
# neg_knows ID: whether the central manager stand-in was told of the job.
neg_knows() { grep -P "\tin\t7\tJobArrived\t" "$HR/neg.rec" 2>/dev/null | grep -qF "job=\"$1\""; }
KEYS=()

start_schedd
ok=$(submit two.jcf 2>&1) || sb_fail "tqsubmit without -c failed: $ok"
[[ $ok =~ ^$H\.([0-9]+)$ ]] || sb_fail "tqsubmit printed \"$ok\""
KEYS+=("${BASH_REMATCH[1]}")
echo "ok: tqsubmit found the schedd from the configuration: $ok"

# -- the points of the intake ------------------------------------------------------------------
# point | what tqsubmit says | exit | read back after the restart
cases=(
    "received|the schedd did not answer; job JOB may have been taken|3|no"
    "committed|the schedd did not answer; job JOB may have been taken|3|yes"
)
jobs=1 steps=2
for c in "${cases[@]}"; do
    IFS='|' read -r point said code kept <<<"$c"
    schedd_stop TERM 20
    restart "$point"
    out=$(submit two.jcf 2>&1)
    rc=$?
    schedd_wait 10
    [[ $SSTATUS == 137 ]] || sb_fail "$point: the schedd was not killed at its point (status $SSTATUS)"
    id=$(grep -o "$H\.[0-9]*" <<<"$out" | head -1)
    [[ -n $id ]] || sb_fail "$point: tqsubmit named no job: $out"
    sb_expect_eq "$point: exit of tqsubmit" "$code" "$rc"
    [[ $out == "tqsubmit: ${said/JOB/$id}" ]] || sb_fail "$point: tqsubmit said \"$out\""
    [[ $kept == yes ]] && { jobs=$((jobs + 1)) steps=$((steps + 2)); KEYS+=("${id##*.}"); }
    restart
    sb_expect_eq "$point: read back" "$jobs jobs with $steps steps read from the job queue" "$READ"
    no_orphans "$point"
    sleep 0.5
    if [[ $kept == yes ]]; then
        for f in ickpt.0 ickpt.1 jcf; do
            [[ -f $HR/spool/job$(printf '%06d' "${id##*.}").$f ]] || sb_fail "$point: the job kept has no $f"
        done
    else
        neg_knows "$id" && sb_fail "$point: the central manager was told of a job never stored"
    fi
    echo "ok: killed at \"$point\": tqsubmit exit $rc ($out); read back: $kept; no orphan in the spool"
done

# -- killed after the answer, before the files the job carries reached the disk ------------------
# The job's small files travel in its queue record and are synced after the
# answer.  The kill -9 leaves them in the page cache; the loss of that cache
# is played by taking them away (one removed, one cut short mid-write, the
# job command file emptied): the restart writes them again from the record.
schedd_stop TERM 20
restart answered
out=$(submit two.jcf 2>/dev/null)
schedd_wait 10
[[ $SSTATUS == 137 ]] || sb_fail "answered: the schedd was not killed at its point (status $SSTATUS)"
[[ $out =~ ^$H\.([0-9]+)$ ]] || sb_fail "answered: tqsubmit printed \"$out\" for a job it was told was taken"
key=${BASH_REMATCH[1]}
KEYS+=("$key")
jobs=$((jobs + 1)) steps=$((steps + 2))
stem=$HR/spool/job$(printf '%06d' "$key")
rm -f "$stem.ickpt.1"
truncate -s 3 "$stem.ickpt.0"
: >"$stem.jcf"
restart
sb_expect_eq "answered: read back" "$jobs jobs with $steps steps read from the job queue" "$READ"
grep -qF "The spool files of 1 jobs were written again from the job queue." "$SCHEDLOG" ||
    sb_fail "answered: the carried files were not written again"
for f in ickpt.0 ickpt.1; do cmp -s "$stem.$f" "$U/work.sh" || sb_fail "answered: $f is not the user's executable"; done
cmp -s "$stem.jcf" "$U/two.jcf" || sb_fail "answered: the job command file is not the user's"
no_orphans "answered"
# Synced and let go at the latest by the clean stop: the next start has
# nothing to write again.
schedd_stop TERM 20
restart
grep -qF "were written again from the job queue" "$SCHEDLOG" && sb_fail "answered: the copies were not dropped"
sb_expect_eq "answered: second read-back" "$jobs jobs with $steps steps read from the job queue" "$READ"
echo "ok: killed after the answer, its files lost with the page cache: the job is read back with them whole"

# -- the transfer cut off: tqsubmit says the job was not taken, and it is not -------------------
as_user sh -c "cd '$U' && truncate -s 400M slow.bin && chmod 0755 slow.bin &&
    printf 'executable = ./slow.bin\nqueue\n' >slow.jcf" || sb_fail "no slow job"
# The schedd is killed while the executable is on its way.
schedd_stop TERM 20
restart
submit slow.jcf >"$SB_ROOT/cut.out" 2>&1 &
CUT=$!
for ((i = 0; i < 500; i++)); do ls "$HR/spool" | grep -q '\.tmp$' && break; sleep 0.01; done
ls "$HR/spool" | grep -q '\.tmp$' || { kill "$CUT" 2>/dev/null; sb_fail "the transfer was not seen under way"; }
kill -KILL "$SPID"
schedd_wait 10
wait "$CUT"
rc=$?
out=$(cat "$SB_ROOT/cut.out")
sb_expect_eq "cut transfer: exit of tqsubmit" 1 "$rc"
[[ $out == *"cannot send the executable"* || $out == *"no answer"* ]] || sb_fail "cut transfer: tqsubmit said \"$out\""
restart
sb_expect_eq "cut transfer: read back" "$jobs jobs with $steps steps read from the job queue" "$READ"
no_orphans "cut transfer"
echo "ok: a transfer cut off by kill -9: tqsubmit exit 1 ($out); no job, no file left"

# -- a job whose executable is missing at the read-back ----------------------------------------
gone=$(submit two.jcf 2>&1) || sb_fail "tqsubmit failed: $gone"
schedd_stop TERM 20
rm -f "$HR/spool/job$(printf '%06d' "${gone##*.}").ickpt.1"
restart
sb_expect_eq "missing executable: read back" "$jobs jobs with $steps steps read from the job queue" "$READ"
grep -qF "of job $gone is missing: its submission did not end; the job is removed." "$SCHEDLOG" ||
    sb_fail "no line for the job without its executable"
no_orphans "missing executable"
schedd_stop TERM 20
restart
sb_expect_eq "missing executable: second read-back" "$jobs jobs with $steps steps read from the job queue" "$READ"
echo "ok: a job whose executable is missing is removed at the read-back, its files with it"

# -- the executable bound -----------------------------------------------------------------------
# tqsubmit knows the bound from the configuration and sends nothing.
schedd_config SCHEDD_INTERVAL=60 MAX_EXECUTABLE_SIZE=64K || sb_fail "configuration not reloaded"
schedd_stop TERM 20
restart
before=$(grep -c "JOB_ARRIVED: Receiving job" "$SCHEDLOG")
out=$(submit big.jcf 2>&1)
rc=$?
sb_expect_eq "bound: exit of tqsubmit" 2 "$rc"
[[ $out == *"big.bin: larger than 65536 bytes, the most the schedd takes (MAX_EXECUTABLE_SIZE)"* ]] ||
    sb_fail "bound: tqsubmit said \"$out\""
sb_expect_eq "bound: nothing sent" "$before" "$(grep -c "JOB_ARRIVED: Receiving job" "$SCHEDLOG")"
# A submitter that believes in a larger bound is refused by the schedd,
# with the reason: the configuration is changed, the schedd not told.
schedd_config SCHEDD_INTERVAL=60 MAX_EXECUTABLE_SIZE=1M || sb_fail "configuration not reloaded"
out=$(submit big.jcf 2>&1)
rc=$?
sb_expect_eq "bound at the schedd: exit of tqsubmit" 1 "$rc"
[[ $out == *"job refused: the executable "*"big.bin is larger than 65536 bytes (MAX_EXECUTABLE_SIZE)"* ]] ||
    sb_fail "bound at the schedd: tqsubmit said \"$out\""
grep -qF "big.bin is larger than 65536 bytes (MAX_EXECUTABLE_SIZE)." "$SCHEDLOG" || sb_fail "no refusal in the log"
schedd_stop TERM 20
restart
sb_expect_eq "bound: read back" "$jobs jobs with $steps steps read from the job queue" "$READ"
no_orphans "bound"
echo "ok: an executable above MAX_EXECUTABLE_SIZE is refused by tqsubmit and by the schedd, with the reason"

# -- a job of 100,000 steps: refused on its count, before its steps are read ---------------------
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$SPID/status"; }
rss0=$(rss)
out=$(sb_run $H "$RAW" "$HR/comm/Talvo_schedd_stream" 100000 2>&1)
[[ $out == "ack 0" ]] || sb_fail "100,000 steps: the schedd answered \"$out\""
wait_for "$SCHEDLOG" "JOB_ARRIVED: Job refused: it has 100000 steps, more than 1024." 5 ||
    sb_fail "100,000 steps: no refusal for the count in the log"
rss1=$(rss)
(( rss1 - rss0 < 16384 )) || sb_fail "100,000 steps: the schedd grew from $rss0 kB to $rss1 kB"
out=$(sb_run $H "$RAW" "$HR/comm/Talvo_schedd_stream" 1024 2>&1)
[[ $out == "ack 0" ]] || sb_fail "1,024 steps from a peer without proof: \"$out\""
wait_for "$SCHEDLOG" "failed security validation" 5 || sb_fail "1,024 steps: not decoded up to the owner check"
echo "ok: a job of 100,000 steps is refused on its count (resident $rss0 kB, then $rss1 kB)"

# -- a full spool: the refusal says why, and nothing of the job is left, no history record ----------
schedd_stop TERM 20
sb_run $H sh -c "cp -a '$HR/spool' '$HR/spool.saved' && mount -t tmpfs -o size=2m,mode=0755 tmpfs '$HR/spool' &&
    cp -a '$HR/spool.saved/.' '$HR/spool/'" || sb_fail "no small spool"
restart
# One job first, so that the schedd holds job numbers before the spool fills.
small=$(submit two.jcf 2>&1) || sb_fail "tqsubmit before the spool filled: $small"
KEYS+=("${small##*.}")
jobs=$((jobs + 1)) steps=$((steps + 2))
sb_run $H sh -c "head -c \$((\$(df --output=avail -B1 '$HR/spool' | tail -1) - 40960)) /dev/zero >'$HR/spool/filler'" ||
    sb_fail "cannot fill the spool"
out=$(submit big.jcf 2>&1)
rc=$?
sb_expect_eq "full spool: exit of tqsubmit" 1 "$rc"
[[ $out == "tqsubmit: job refused: the schedd cannot write the executable: No space left on device" ]] ||
    sb_fail "full spool: tqsubmit said \"$out\""
sb_run $H rm -f "$HR/spool/filler"
# The refusal drained the schedd.  A new one, with job numbers in hand
# again: with not a byte left, a job whose files would travel in its queue
# record is refused as cleanly, before anything of it is stored.
schedd_stop TERM 20
restart
small2=$(submit two.jcf 2>&1) || sb_fail "tqsubmit before the spool filled again: $small2"
KEYS+=("${small2##*.}")
jobs=$((jobs + 1)) steps=$((steps + 2))
sb_run $H sh -c "head -c \$(df --output=avail -B1 '$HR/spool' | tail -1) /dev/zero >'$HR/spool/filler'" 2>/dev/null
out=$(submit two.jcf 2>&1)
rc=$?
sb_expect_eq "full spool, small job: exit of tqsubmit" 1 "$rc"
echo "ok: a small job on a spool without a byte left is refused: $out"
[[ $out == "tqsubmit: job refused: the schedd cannot "*"No space left on device" ||
    $out == "tqsubmit: job refused: the schedd cannot store the job in its job queue" ]] ||
    sb_fail "full spool, small job: tqsubmit said \"$out\""
sb_run $H rm -f "$HR/spool/filler"
schedd_stop TERM 20
restart
sb_expect_eq "full spool: read back" "$jobs jobs with $steps steps read from the job queue" "$READ"
no_orphans "full spool"
[[ -s $HR/spool/history ]] && sb_fail "a history record was written for a job that never came in"
echo "ok: a full spool refuses the job with the reason, leaves nothing of it and no history record"

# -- the central manager heard of the jobs taken, and of no other --------------------------------
sleep 0.5
for id in "$ok" "$gone" "$small" "$small2"; do neg_knows "$id" || sb_fail "the central manager was not told of $id"; done
sb_expect_eq "JobArrived notices at the central manager" 4 "$(grep -cP "\tin\t7\tJobArrived\t" "$HR/neg.rec")"
echo "ok: the central manager was told of the four jobs taken, of none refused or unanswered"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "ok: schedd_intake_crash"
