#!/usr/bin/env bash
# The end of jobs and their history records, driven by stored jobs: jobs
# stored with tq_schedd_fill whose steps all ended (as after the last status
# report, before the history append) are finished at the schedd's start:
# one history record per step, synced, the job out of the queue, its spool
# files gone and RmStartdFiles at the startd; a job with a step still Idle
# stays.  After kill -9 the second start finds the records already written
# and appends none twice.  Then a history file that cannot be written mails
# the administrators once and keeps the job in the queue.
# Arguments: the directory of the programs, the examples directory, the
# directory of the startd stand-in.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?startd stand-in dir}
source "$(dirname "$0")/master_lib.sh"
FILL=$BIN/tq_schedd_fill
DUMP=$BIN/tq_history_dump
STARTD=$PEERS/Talvo_startd
[[ -x $FILL && -x $DUMP && -x $STARTD ]] || sb_fail "tq_schedd_fill, tq_history_dump or Talvo_startd missing"
TAB=$'\t'
HIST=$HR/spool/history

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"

# -- the mail program: a recorder inside n1 only ------------------------------
master_mail_recorder || sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
mails() { grep -lF "Problem with history file." "$MAILDIR"/mail.* 2>/dev/null | wc -l; }

schedd_config ACCT=A_ON SCHEDD_INTERVAL=1 || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
mkdir -p "$SB_ROOT/$H/execute"
sb_bg $H startd.out "$STARTD" -f -c "$HR/comm" --record "$HR/startd.rec" --execute-dir "$HR/execute"
sb_wait_port $H 9611 tcp 10 || sb_fail "no startd stand-in"

T=1766350000
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host n1 --dispatch $T --log "$HR/log/fill.log" "$@"; }
ids=$(fill --files --state Completed:n1 --state Completed:n1) || sb_fail "fill 1: $ids"
ids+=" "$(fill --state Completed:n1 --state Removed) || sb_fail "fill 2"
ids+=" "$(fill --state Idle --state Completed:n1) || sb_fail "fill 3"
[[ $(echo $ids) == "n1.1 n1.2 n1.3" ]] || sb_fail "stored jobs: '$ids'"
ls "$HR/spool"/job000001.* >/dev/null 2>&1 || sb_fail "job 1 has no spool files"

# records: the step ids in the history file, one per line, sorted.
records() { sb_run $H "$DUMP" "$HIST" | sed -n 's/^step: *\([^ ]*\) .*/\1/p' | sort; }
wait_records() {
    local i
    for ((i = 0; i < 100; i++)); do
        [[ $(records | wc -l) -ge $1 ]] && break
        sleep 0.1
    done
}
WANT=$(printf '%s\n' n1.1.0 n1.1.1 n1.2.0 n1.2.1 n1.3.1 | sort)

echo "== first start"
schedd_start
sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd does not listen"
wait_records 5
[[ $(records) == "$WANT" ]] || sb_fail "records after the first start: $(records | tr '\n' ' ')"
sb_run $H "$DUMP" "$HIST" | grep -q "^owner: " || sb_fail "no owner in the decoded record"
st=$(stat -c %a "$HIST")
[[ $st == 660 ]] || sb_fail "history file mode $st"
for i in $(seq 50); do ls "$HR/spool"/job000001.* >/dev/null 2>&1 || break; sleep 0.1; done
ls "$HR/spool"/job000001.* >/dev/null 2>&1 && sb_fail "job 1's spool files are still there"
grep -F "${TAB}17${TAB}RmStartdFiles${TAB}" "$HR/startd.rec" | grep -qF 'step="n1.1.1"' ||
    sb_fail "no RmStartdFiles of n1.1.1 at the startd"
echo "ok: 5 records, one per ended step, job 1's spool files gone, RmStartdFiles sent"

echo "== kill -9 and a second start: nothing written twice, ended jobs gone"
schedd_stop KILL 10
schedd_start
sb_wait_port $H 9605 tcp 20 || sb_fail "second start: no port"
wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back line"
grep -F "read from the job queue" "$SCHEDLOG" | tail -1 | grep -qF "1 jobs with 2 steps" ||
    sb_fail "second read-back: $(grep -F 'read from the job queue' "$SCHEDLOG" | tail -1)"
wait_for "$SCHEDLOG" "The record of step n1.3.1 is already in the job history file." 10 ||
    { grep -F "n1.3" "$SCHEDLOG" | tail -20; sb_fail "the recorded step was not found in the history file"; }
sleep 1
[[ $(records) == "$WANT" ]] || sb_fail "records after the second start: $(records | tr '\n' ' ')"
echo "ok: the second start reads one job back and appends nothing twice"

echo "== a history file that cannot be written"
schedd_stop TERM 20
sb_run $H rm -f "$HIST"
sb_run $H mkdir "$HIST" || sb_fail "cannot plant a directory"
ids=$(fill --state Completed:n1) || sb_fail "fill 4"
schedd_start
sb_wait_port $H 9605 tcp 20 || sb_fail "third start: no port"
for i in $(seq 100); do (($(mails) >= 1)) && break; sleep 0.1; done
sleep 2
(($(mails) == 1)) || sb_fail "$(mails) history mails"
for l in "Error appending job" "Accounting has been disabled on machine: " "Re-enable with: tqrctl -h "; do
    all_mail | grep -qF "$l" || sb_fail "the mail lacks '$l'"
done
grep -qF "is kept in the job queue: its history records are not written." "$SCHEDLOG" ||
    sb_fail "the job was not kept"
schedd_stop TERM 20
grep -qF "schedd shutting down with 2 jobs on the queue." "$SCHEDLOG" || sb_fail "the kept job is not in the queue"
echo "PASS: job end with one history record per step, across kill -9, and the failed history file"
