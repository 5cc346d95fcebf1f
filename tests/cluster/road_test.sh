#!/usr/bin/env bash
# The road of one job, with everything real but the central manager and
# the startd, which are the autonomous stand-ins: jobs submitted with
# tqsubmit by an ordinary user run as that user and end in the history
# file. A program that exits 3 and one killed by a signal are recorded as
# such; a kill -9 of the schedd right after a job's record reached the
# history file writes nothing twice; a history file that cannot be written
# mails the administrators once, keeps the jobs, and after a kill -9 and a
# repaired file the next start writes each record exactly once.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
HIST=$HR/spool/history

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
master_mail_recorder || sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
hist_mails() { grep -lF "Problem with history file." "$MAILDIR"/mail.* 2>/dev/null | wc -l; }
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")

# The user carol and her jobs.
U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
job() {  # NAME SCRIPT-BODY: a job command file NAME.jcf of one step running NAME.sh
    printf '#!/bin/sh\n%s\n' "$2" >"$U/$1.sh" && chmod 0755 "$U/$1.sh" &&
        printf 'executable = ./%s.sh\noutput = %s.$(jobid).out\nnotification = never\nqueue\n' "$1" "$1" >"$U/$1.jcf"
}
job exit3 'echo running; exit 3'
job signal 'kill -TERM $$; sleep 5'
job quick 'id -un'
job slow 'sleep 1; id -un'
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}

schedd_config SCHEDD_INTERVAL=2 || sb_fail "configuration not loaded"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 4

up() { schedd_up; }
# records ID, count ID, wait_count ID N [SECONDS]: the history of job ID's steps.
records() { history_of --job "$1"; }
count() { history_count --job "$1"; }
wait_count() { wait_history --job "$1" "$2" "${3:-20}"; }
# gone ID: the job's spool files are gone.
gone() { ! ls "$HR/spool" | grep -q "^job$(printf '%06d' "${1##*.}")\."; }

up

echo "== a program that exits 3, one killed by a signal"
e3=$(submit exit3) || sb_fail "tqsubmit exit3: $e3"
sg=$(submit signal) || sb_fail "tqsubmit signal: $sg"
wait_count "$e3" 1 && wait_count "$sg" 1 || sb_fail "no records of $e3 and $sg: $(records "$H")"
records "$e3" | grep -q '^  exit: *exited 3$' || sb_fail "$e3: $(records "$e3")"
records "$sg" | grep -q '^  exit: *killed by signal 15$' || sb_fail "$sg: $(records "$sg")"
records "$e3" | grep -q '^step: .*(Completed)$' || sb_fail "$e3 did not complete: $(records "$e3")"
[[ $(cat "$U/exit3.${e3##*.}.out") == running ]] || sb_fail "exit3's output: $(cat "$U/exit3.${e3##*.}.out")"
grep -P "\tout\t63\t.*\"$e3\.0\".*state=11" "$HR/startd.rec" | grep -q 'exit=768' ||
    sb_fail "the startd reported no wait status 768 for $e3: $(grep -P "\t63\t.*$e3" "$HR/startd.rec")"
for ((i = 0; i < 50; i++)); do gone "$e3" && gone "$sg" && break; sleep 0.1; done
gone "$e3" && gone "$sg" || sb_fail "spool files are left: $(ls "$HR/spool")"
[[ -z $(ls "$HR/execute") ]] || sb_fail "step directories are left: $(ls "$HR/execute")"
echo "ok: exit 3 and signal 15 recorded, the spool and the execute directory emptied"

echo "== kill -9 right after a record reached the history file: nothing written twice"
sl=$(submit slow) || sb_fail "tqsubmit slow: $sl"
wait_count "$sl" 1 20 || sb_fail "no record of $sl"
schedd_stop KILL 10
up
q=$(submit quick) || sb_fail "tqsubmit quick after the kill: $q"
wait_count "$q" 1 20 || sb_fail "no record of $q after the restart"
sleep 1
[[ $(count "$sl") == 1 ]] || sb_fail "$sl has $(count "$sl") records"
echo "ok: $sl recorded once across the kill; $q ran after the restart"

echo "== a history file that cannot be written, then kill -9"
schedd_stop TERM 20
sb_run $H mv "$HIST" "$HIST.kept" && sb_run $H mkdir "$HIST" || sb_fail "cannot plant a directory"
up
k1=$(submit quick) || sb_fail "tqsubmit k1: $k1"
for ((i = 0; i < 100; i++)); do (($(hist_mails) >= 1)) && break; sleep 0.1; done
wait_for "$SCHEDLOG" "is kept in the job queue: its history records are not written." 10 ||
    sb_fail "the job was not kept"
k2=$(submit quick) || sb_fail "tqsubmit k2: $k2"
for ((i = 0; i < 100; i++)); do grep -qP "\tout\t63\t.*\"$k2\.0\".*state=11" "$HR/startd.rec" && break; sleep 0.1; done
sleep 1
(($(hist_mails) == 1)) || sb_fail "$(hist_mails) history mails, not 1"
echo "ok: one mail to the administrators, $k1 and $k2 kept"
schedd_stop KILL 10
sb_run $H rmdir "$HIST" && sb_run $H mv "$HIST.kept" "$HIST" || sb_fail "cannot repair the history file"
up
wait_for "$SCHEDLOG" "read from the job queue" 10 || sb_fail "no read-back after the repair"
grep -F "read from the job queue" "$SCHEDLOG" | tail -1 | grep -qF ": 2 jobs with 2 steps" ||
    sb_fail "the kept jobs were not read back: $(grep -F 'read from the job queue' "$SCHEDLOG" | tail -1)"
wait_count "$k1" 1 20 && wait_count "$k2" 1 20 || sb_fail "the kept jobs were not recorded after the repair"
sleep 1
for j in "$e3" "$sg" "$sl" "$q" "$k1" "$k2"; do
    [[ $(count "$j") == 1 ]] || sb_fail "$j has $(count "$j") records"
done
for ((i = 0; i < 50; i++)); do gone "$k1" && gone "$k2" && break; sleep 0.1; done
gone "$k1" && gone "$k2" || sb_fail "the kept jobs' spool files are left"
(($(hist_mails) == 1)) || sb_fail "$(hist_mails) history mails after the repair"
echo "ok: after the repair every job has exactly one record"
schedd_stop TERM 20
sb_run $H pgrep -u carol >/dev/null && sb_fail "a process of carol is left: $(sb_run $H pgrep -au carol)"
echo "PASS: the road of one job: exit statuses, signals, kill -9 and a history file that cannot be written"
