#!/usr/bin/env bash
# Moving a job to another cluster and the end of the copy that stayed. The
# central manager of alpha (the stand-in's script, MoveJobCmd 143) moves an
# Idle job of alpha's schedd to beta: the schedd answers -1 before anything
# else, marks the job's steps, sends the job to beta (alpha's schedd is an
# outbound schedd for beta) and keeps its own copy; beta takes the job as a
# moved one and its answer (RemoteReturnCmd 136, flags 1) comes back to
# alpha's schedd, which sends RemoveMovedJobCmd (144, code 0) to the schedd
# that held the job (itself): the user is mailed and the copy removed (the
# central manager hears of the removed step). A job with a
# Running step is refused (7261-383) and released from hold; a request
# without the command's origin is refused. A scripted 144 with another code
# only releases a job, and from a daemon that is no schedd is refused.
# RemoveDuplicateRemoteJobCmd (148) from beta's schedd, on the SSL port,
# mails the user and removes a job sent towards beta quietly (no report of
# its step), and leaves a job never sent.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
SSLC=${4:?tq_mc_ssl_client}
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
TAB=$'\t'

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
# The mail program of a1: a recorder over /usr/sbin inside a1 only.
mc_mail_recorder a1 || sb_fail "cannot lay the mail recorder over /usr/sbin in a1"
mails_with() { grep -lF -- "$1" "$MAILDIR"/mail.* 2>/dev/null | wc -l; }

mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
mc_trust
mc_up alpha
mc_up_running beta
ALOG=$SB_ROOT/a1/log/SchedLog
BLOG=$SB_ROOT/b1/log/SchedLog
NREC=$SB_ROOT/acm/neg.rec
fail() {
    echo "--- alpha" >&2
    grep -vE "heckSpool" "$ALOG" | tail -30 >&2
    echo "--- beta" >&2
    grep -vE "heckSpool" "$BLOG" | tail -30 >&2
    sb_fail "$@"
}
# holds: the ScheddHold requests alpha's central manager got (the recorder
# keeps their size only).
holds() { awk -F"$TAB" '$2 == "in" && $3 == 40' "$NREC" | wc -l; }
# removed_reports_of STEP: the removed-step reports (8) it got for STEP.
removed_reports_of() { awk -F"$TAB" '$2 == "in" && $3 == 8' "$NREC" | grep -cF "\"$1\"" || true; }

mc_on a1
U=$HR/user
sb_run a1 mkdir -p "$U" && sb_run a1 chown 65534:65534 "$U" || sb_fail "no user directory"
as_user() { sb_run a1 setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"; }
as_user sh -c "cd '$U' && printf '#!/bin/sh\nsleep \${1:-1}\necho ran\n' >work.sh && chmod 0755 work.sh" ||
    sb_fail "no script"
# submit NAME [SECONDS]: a job of alpha (no cluster list: it stays Idle, as
# alpha's central manager places nothing); prints its id.
submit() {
    as_user sh -c "cd '$U' && cat >$1.jcf" <<EOF || sb_fail "no job command file"
job_name     = $1
executable   = ./work.sh
arguments    = ${2:-1}
notification = never
queue
EOF
    as_user sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf" 2>&1
}
# move SCRIPT_NAME LINE: the central manager's script on acm, to a1.
move() { script acm "$1" "$2"; }

MOVED=$(submit moved) || fail "tqsubmit: $MOVED"
[[ $MOVED =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$MOVED\""
wait_for "$NREC" "\"$MOVED\"" 20 || fail "alpha's central manager did not hear of $MOVED"
H0=$(holds)
move move1 "143 mv:$MOVED/beta/alpha/acm/9999 --answer" || fail "the move of $MOVED: $OUT"
grep -qF "143 MoveJobCmd int:-1" <<<"$OUT" || fail "the move of $MOVED was not answered -1: $OUT"
wait_for "$ALOG" "Sending job $MOVED to remote Schedd b1." 20 || fail "alpha did not send $MOVED to beta"
wait_for "$BLOG" "Job $MOVED has been submitted to cluster \"beta\"" 20 || fail "beta did not take the moved $MOVED"
echo "ok: 143 is answered -1, the Idle job $MOVED goes to beta"
# Beta's answer settles the move: alpha's schedd passes it on and tells the
# schedd that held the job (144, code 0), which mails and removes its copy.
wait_for "$ALOG" "RemoveMovedJobCmd for job $MOVED (rc 0) queued to Schedd a1." 20 ||
    fail "beta's answer for $MOVED did not lead to 144"
wait_for "$ALOG" "TERMINATE_JOB: Job $MOVED is terminating." 20 || fail "144 0 did not remove $MOVED"
for _ in $(seq 1 20); do (($(mails_with "Your job has been moved to cluster beta.") > 0)) && break; sleep 0.5; done
m=$(grep -lF "Your job has been moved to cluster beta." "$MAILDIR"/mail.* 2>/dev/null | head -1)
[[ -n $m ]] || fail "no mail of the moved $MOVED: $(cat "$MAILDIR"/mail.* 2>/dev/null)"
# The job names its user for mail (the submitter's default): to that name.
[[ $(head -1 "$m") == "argv: -oi -- nobody" ]] || fail "the move mail went elsewhere: $(head -3 "$m")"
grep -qF "Talvoren Job step: $MOVED" "$m" && grep -qF "The job will be cancelled on cluster alpha." "$m" ||
    fail "the move mail: $(cat "$m")"
for _ in $(seq 1 20); do (($(removed_reports_of "$MOVED.0") > 0)) && break; sleep 0.5; done
(($(removed_reports_of "$MOVED.0") > 0)) || fail "alpha's central manager did not hear of the removed $MOVED.0"
(($(holds) == H0)) || fail "a move under way, or one that ended, was released from hold"
echo "ok: beta's answer (136) leads to 144 with code 0: the user is mailed and the moved $MOVED removed at alpha"

# A job whose step runs cannot be moved; it is released from hold.
RUNNING=$(submit running 60) || fail "tqsubmit: $RUNNING"
wait_for "$NREC" "\"$RUNNING\"" 20 || fail "alpha's central manager did not hear of $RUNNING"
script acm start "3 s:$RUNNING.0 m:a1 --answer" || fail "JobStart of $RUNNING.0: $OUT"
wait_for "$SB_ROOT/a1/startd.rec" "$RUNNING.0" 20 || fail "the startd of a1 did not get $RUNNING.0"
wait_for "$NREC" "$RUNNING.0" 20 || true
for _ in $(seq 1 40); do
    awk -F"$TAB" '$2 == "in" && $3 == 9' "$NREC" | grep -qF "\"$RUNNING.0\"" && break
    sleep 0.5
done
awk -F"$TAB" '$2 == "in" && $3 == 9' "$NREC" | grep -qF "\"$RUNNING.0\"" || fail "$RUNNING.0 did not run"
H0=$(holds)
move move3 "143 mv:$RUNNING/beta/alpha/acm/9999 --answer" || fail "the move of $RUNNING: $OUT"
grep -qF "143 MoveJobCmd int:-1" <<<"$OUT" || fail "the move of $RUNNING was not answered -1: $OUT"
wait_for "$ALOG" "7261-383 Cannot move job $RUNNING because step $RUNNING.0 is not in an idle state. Current state is Running" 10 ||
    fail "the move of the running $RUNNING was not refused"
for _ in $(seq 1 40); do (($(holds) > H0)) && break; sleep 0.5; done
(($(holds) == H0 + 1)) || fail "the refused $RUNNING was not released from hold: $(grep -P "\t40\t" "$NREC")"
grep -qF "Sending job $RUNNING to remote Schedd" "$ALOG" && fail "the running $RUNNING was sent"
echo "ok: a Running step is refused (7261-383) and its job released from hold"

# A move without the waiting command's origin is refused before the job is
# touched.
IDLE=$(submit idle) || fail "tqsubmit: $IDLE"
wait_for "$NREC" "\"$IDLE\"" 20 || fail "alpha's central manager did not hear of $IDLE"
move move4 "143 mv:$IDLE/beta --answer" || fail "the bare move of $IDLE: $OUT"
wait_for "$ALOG" "MoveJob: the request to move job $IDLE names no waiting command or no target cluster; it is refused." 10 ||
    fail "the move of $IDLE without its origin was not refused"
grep -qF "Sending job $IDLE to remote Schedd" "$ALOG" && fail "$IDLE was sent without its origin"
echo "ok: a move without the command's origin is refused"

# 144 from a daemon of alpha that is no schedd: refused, nothing removed.
H=a1
script acm stranger "144 s:$IDLE i:0 --no-answer" || true
wait_for "$ALOG" "acm is no schedd of this cluster; the request is refused." 10 || fail "144 from acm was taken"
grep -qF "TERMINATE_JOB: Job $IDLE is terminating." "$ALOG" && fail "144 from acm removed $IDLE"
# 144 with a failed move's code from alpha's schedd: released, not removed.
script a1 failed "144 s:$IDLE i:-1 --answer" || fail "144 -1: $OUT"
grep -qF "144 Request int:1" <<<"$OUT" || grep -qF "int:1" <<<"$OUT" || fail "144 -1 was not answered 1: $OUT"
wait_for "$ALOG" "Remove job failed for job $IDLE. The job will be released from hold." 10 ||
    fail "144 -1 did not release $IDLE"
sleep 1
grep -qF "TERMINATE_JOB: Job $IDLE is terminating." "$ALOG" && fail "144 -1 removed $IDLE"
echo "ok: 144 with another code releases $IDLE; a daemon that is no schedd is refused"

# A job that was never sent to another cluster has no duplicate there.
a=$(sb_run b1 "$SSLC" "$MC_SEC" a1 "$MC_SSL_PORT" 148 "s:$IDLE" 2>/dev/null)
[[ $a == answered ]] || fail "148 for $IDLE from beta: $a"
wait_for "$ALOG" "Job $IDLE was not sent to another cluster; it is not removed." 10 || fail "148 removed $IDLE"
grep -qF "TERMINATE_JOB: Job $IDLE is terminating." "$ALOG" && fail "148 removed the local $IDLE"
echo "ok: 148 from beta leaves a job that was never sent"

# 148 from beta's host over the SSL port: a job on its way to beta (beta's
# schedd is down, so the job waits at alpha between attempts), removed
# quietly.
mc_down beta
as_user sh -c "cd '$U' && cat >dup.jcf" <<EOF || sb_fail "no job command file"
job_name     = duplicate
executable   = ./work.sh
cluster_list = beta
notification = never
queue
EOF
# tqsubmit waits for beta's answer: in the background, its id the first line.
as_user sh -c "cd '$U' && exec '$SUBMIT' -c '$SB_ROOT/a1/comm' dup.jcf >dup.out 2>&1" &
for _ in $(seq 1 40); do [[ -s $U/dup.out ]] && break; sleep 0.5; done
DUP=$(head -1 "$U/dup.out")
[[ $DUP =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$DUP\""
a=$(sb_run b1 "$SSLC" "$MC_SEC" a1 "$MC_SSL_PORT" 148 "s:$DUP" 2>/dev/null)
[[ $a == answered ]] || fail "148 from beta: $a"
wait_for "$ALOG" "TERMINATE_JOB: Job $DUP is terminating." 20 || fail "148 did not remove $DUP"
for _ in $(seq 1 20); do (($(mails_with "there is already a job with the same name on that cluster.") > 0)) && break; sleep 0.5; done
(($(mails_with "Talvoren Job step: $DUP") == 1)) || fail "no mail of the duplicate $DUP"
sleep 2
(($(removed_reports_of "$DUP.0") == 0)) || fail "the central manager heard of the quietly removed $DUP.0"
echo "ok: 148 from beta removes the job $DUP on its way there quietly, with a mail"

mc_down alpha
[[ $SSTATUS == 0 ]] || fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
echo "PASS: a job is moved and its copy removed through beta's answer and 144, refused when it runs; 148 removes quietly"
