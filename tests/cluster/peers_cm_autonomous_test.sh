#!/usr/bin/env bash
# The central manager that schedules by itself (Talvo_negotiator
# --autonomous) with our schedd on a one-machine cluster and a recording
# startd that takes start orders: at start it notifies the master and
# fetches the schedd's jobs (25, then 118); a job submitted by an ordinary
# user with tqsubmit gets its JobStart at once and the start order reaches
# the startd; scripted startd reports drive the step to its end; a second
# job waits for the one slot and starts once the first completes; a
# ScheddReset makes it fetch the jobs again without starting a step twice;
# a host outside the cluster is acked and changes nothing.
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers (Talvo_negotiator, tqsubmit, tq_peer_client,
# the resource manager), the directory of the startd stand-in.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
STARTDS=${4:?startd dir}
source "$(dirname "$0")/schedd_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
NEG=$PEERS/Talvo_negotiator
CLIENT=$PEERS/tq_peer_client
STARTD=$STARTDS/Talvo_startd
DRIVER=$STARTDS/tq_startd_driver
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host stranger 10.254.0.13 || sb_fail "cannot add the stranger"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
MD=$HR/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"

schedd_config SCHEDD_INTERVAL=60 NEGOTIATOR_INTERVAL=2 MACHINE_UPDATE_INTERVAL=60 "MUNGE_SOCKET=$MD/socket" ||
    sb_fail "configuration not loaded"

# -- the peers ------------------------------------------------------------------------
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" --log "$HR/log/neg.log" ||
    sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
sb_bg $H startd.out "$STARTD" -f -c "$HR/comm" --record "$HR/startd.rec" --execute-dir "$HR/execute" --accept-starts
sb_wait_port $H 9611 tcp 10 || sb_fail "no startd stand-in"

# neg DIR CODE [TEXT]: lines of the central manager's record with that
# direction and code (and holding TEXT).
neg() { awk -F"$TAB" -v d="$1" -v c="$2" -v t="${3:-}" '$2 == d && $3 == c && index($0, t)' "$HR/neg.rec" 2>/dev/null; }
# wait_neg N DIR CODE [TEXT]: until there are at least N such lines.
wait_neg() {
    local n=$1 k
    shift
    for ((k = 0; k < 100; k++)); do
        (($(neg "$@" | wc -l) >= n)) && return 0
        sleep 0.1
    done
    return 1
}
starts() {
    awk -F"$TAB" -v s="step=\"$1\"" '$2 == "in" && $3 == 103 && $4 == "JobStartOrder" && index($6, s) == 1' \
        "$HR/startd.rec" 2>/dev/null | wc -l
}
report() { sb_run $H "$DRIVER" report --schedd $H --step "$1" --code "$2" --timeout-ms 3000 "${@:3}"; }

# The user's directory and a job of one step.
U=$HR/user
sb_run $H mkdir -p "$U" && sb_run $H chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\necho \$1\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script"
as_user sh -c "cd '$U' && cat >one.jcf" <<'JCF' || sb_fail "no job command file"
job_name   = one
executable = ./work.sh
arguments  = 1
notification = never
queue
JCF
as_user sh -c "cd '$U' && cat >elsewhere.jcf" <<'JCF' || sb_fail "no second job command file"
executable = ./work.sh
requirements = nowhere1 nowhere2
notification = never
queue
JCF
submit() { as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' -m '$MD/socket' $*"; }

# -- start: the master notice; the schedd's jobs fetched, its queue enabled ----------------
wait_neg 1 out 67 || sb_fail "no CMnotify to the master"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
for ((i = 0; i < 50; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
sb_run $H chmod 0755 "$HR/comm"
wait_neg 1 out 25 "count:0" || sb_fail "the schedd's (empty) job list was not fetched: $(neg out 25)"
wait_neg 1 out 118 "int:1" || sb_fail "no EnableNegotiatorQueue answered 1: $(neg out 118)"
[[ $(neg out 25 | tail -1 | cut -f5) == "$H" ]] || sb_fail "SendAllJobs went to $(neg out 25 | tail -1 | cut -f5)"
echo "ok: CMnotify, then SendAllJobs and EnableNegotiatorQueue to the schedd"

# -- a job starts at once -------------------------------------------------------------------
A=$(submit one.jcf 2>&1) || sb_fail "tqsubmit failed: $A"
[[ $A =~ ^$H\.[0-9]+$ ]] || sb_fail "tqsubmit printed \"$A\""
wait_neg 1 in 7 "job=\"$A\"" || sb_fail "no JobArrived of $A"
wait_neg 1 out 3 "string=\"$A.0\"" || sb_fail "no JobStart of $A.0: $(cat "$HR/neg.rec")"
line=$(neg out 3 "string=\"$A.0\"")
[[ $line == *"machines=[\"$H\"]${TAB}int:1" ]] || sb_fail "JobStart of $A.0: $line"
for ((k = 0; k < 50 && $(starts $A.0) < 1; k++)); do sleep 0.1; done
[[ $(starts $A.0) == 1 ]] || sb_fail "the startd took $(starts $A.0) start orders of $A.0"
grep -qF "JOB_START: Step $A.0 on (1) servers:" "$SCHEDLOG" || sb_fail "no start line in the schedd's log"
t7=$(neg in 7 "job=\"$A\"" | cut -f1)
t3=$(neg out 3 "string=\"$A.0\"" | cut -f1)
echo "info: JobArrived of $A to the answered JobStart: $(awk -v a="$t7" -v b="$t3" 'BEGIN {printf "%d", (b - a) * 1000}') ms"
echo "ok: $A.0 started by the central manager by itself; the startd took one order"

# -- a second job waits for the slot -------------------------------------------------------------
B=$(submit one.jcf 2>&1) || sb_fail "tqsubmit of the second job failed: $B"
wait_neg 1 in 7 "job=\"$B\"" || sb_fail "no JobArrived of $B"
sleep 1
[[ $(neg out 3 "string=\"$B.0\"" | wc -l) == 0 ]] || sb_fail "$B.0 started while the one slot is taken"
echo "ok: $B.0 waits while the slot is taken"

# -- reports drive the first step to its end; the freed slot starts the second --------------------
out=$(report $A.0 4) || sb_fail "running report not answered: $out"
wait_neg 1 in 9 "step=\"$A.0\"" || sb_fail "no Running report of $A.0 at the central manager"
out=$(report $A.0 11 --exit 0) || sb_fail "completion report not answered: $out"
wait_neg 1 in 10 "step=\"$A.0\"" || sb_fail "no CMCompletion of $A.0 at the central manager"
wait_neg 1 out 3 "string=\"$B.0\"" || sb_fail "$B.0 did not start after the slot was freed"
[[ $(neg out 3 "string=\"$B.0\"") == *"int:1" ]] || sb_fail "JobStart of $B.0: $(neg out 3 "string=\"$B.0\"")"
for ((k = 0; k < 50 && $(starts $B.0) < 1; k++)); do sleep 0.1; done
[[ $(starts $B.0) == 1 ]] || sb_fail "the startd took $(starts $B.0) start orders of $B.0"
echo "ok: the completion of $A.0 freed the slot and $B.0 started"

# -- ScheddReset: the jobs fetched again, nothing started twice ---------------------------------------
before=$(neg out 25 | wc -l)
enabled=$(neg out 118 "int:1" | wc -l)
sb_run $H "$CLIENT" $H 9614 22 2 3 >/dev/null || sb_fail "ScheddReset not sent"
wait_neg $((before + 1)) out 25 || sb_fail "no SendAllJobs after the ScheddReset"
line=$(neg out 25 | tail -1)
[[ $line == *"\"$B\""* ]] || sb_fail "the job list after the reset lacks $B: $line"
[[ $line != *"\"$A\""* ]] || sb_fail "the ended job $A is still listed: $line"
wait_neg $((enabled + 1)) out 118 "int:1" || sb_fail "no EnableNegotiatorQueue after the reset"
sleep 2.5   # more than one negotiation interval
[[ $(neg out 3 "string=\"$B.0\"" | wc -l) == 1 ]] || sb_fail "$B.0 was started again after the reset"
echo "ok: ScheddReset -> jobs fetched again, the started step kept"

# -- a step whose candidate machines are not in the cluster can never run ---------------------------
C=$(submit elsewhere.jcf 2>&1) || sb_fail "tqsubmit of the job for other machines failed: $C"
wait_neg 1 out 65 "string=\"$C.0\"" || sb_fail "no JobNotRun for $C.0"
# (The schedd does not serve JobNotRun yet: the answer is not checked.)
[[ $(neg out 65 "string=\"$C.0\"") == *'string="not enough machines"'* ]] ||
    sb_fail "JobNotRun of $C.0: $(neg out 65)"
sleep 2.5
[[ $(neg out 65 "string=\"$C.0\"" | wc -l) == 1 ]] || sb_fail "JobNotRun of $C.0 sent more than once"
[[ $(neg out 3 "string=\"$C.0\"" | wc -l) == 0 ]] || sb_fail "$C.0 was started"
echo "ok: $C.0, for machines outside the cluster, gets JobNotRun"

# -- a host outside the cluster changes nothing ---------------------------------------------------------
out=$(sb_run stranger "$CLIENT" $H 9614 22 2 3 2>&1)
sleep 0.5
[[ $(neg out 25 | wc -l) == $((before + 1)) ]] || sb_fail "a ScheddReset from a stranger fetched jobs"
out=$(sb_run stranger "$CLIENT" $H 9614 10 2 3 --answer s:$B.0 i:0 i:0 2>&1)
[[ $out == "int:1" ]] || sb_fail "a stranger's completion was not acked: $out"
sleep 0.5
grep -qF "Report 10 of step $B.0 from stranger" "$HR/log/neg.log" || sb_fail "the stranger's report was not logged"
out=$(report $B.0 4) || sb_fail "running report of $B.0 not answered"
wait_neg 1 in 9 "step=\"$B.0\"" || sb_fail "no Running report of $B.0"
echo "ok: a stranger's reset and report are acked or read and change nothing"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "schedd exit status $SSTATUS after SIGTERM"
echo "ok: peers_cm_autonomous"
