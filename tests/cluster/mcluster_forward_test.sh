#!/usr/bin/env bash
# Forwarding and the mail relay between two clusters. Alpha has two
# schedds: a1, which is no outbound schedd, and a2, its one outbound schedd
# (outbound_schedd_list = a2); beta has b1.
#   1. A job for beta submitted at a1 is forwarded with ForwardRemoteJobCmd
#      (138) to a2, which takes it under a key of its own and sends it on
#      (137) to b1; it runs on beta to beta's history record, and the local
#      copies at a1 and a2 go once each has handed the job on.
#   2. The same through the cluster metric exit at a1 (cluster_list = any).
#   3. A job of beta for alpha runs at alpha (a1 is alpha's first inbound
#      schedd); its completion mail to its owner at beta leaves a1, which is
#      no outbound schedd for beta, as ForwardMailCmd (149) to a2, and a2
#      passes it as RemoteMailCmd (139) to b1, whose mail program records it.
#   4. A RemoteMailCmd whose subject or user holds a line break (a header of
#      its own) is answered and dropped; a clean one is mailed.
#   5. A ForwardRemoteJobCmd or ForwardMailCmd from alpha's central manager
#      host (a daemon of the cluster, but no schedd) is refused.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_mc_ssl_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
CLIENT=${4:?ssl client}
METRIC=$(dirname "$0")/exits/cluster_metric
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_add_schedd alpha a2 10.254.0.13
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
A1=$SB_ROOT/a1
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
mkdir -p "$A1/exits" && cp "$METRIC" "$A1/exits/cluster_metric" && chmod 0755 "$A1" "$A1/exits" "$A1/exits/cluster_metric" ||
    sb_fail "cannot install the metric exit"
printf 'name beta\n' >"$A1/exits/metric_mode"
mc_configure alpha SCHEDD_INTERVAL=2 outbound_schedd_list=a2 "CLUSTER_METRIC=$A1/exits/cluster_metric" ||
    sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 || sb_fail "beta's configuration not loaded"
mc_trust
for h in a1 b1; do
    sb_run $h useradd --no-create-home --shell /usr/sbin/nologin --uid 2090 --user-group tqadmin ||
        sb_fail "cannot add the administrative user on $h"
    sb_run $h sed -i 's/^TalvoUserid.*/TalvoUserid = tqadmin/' /etc/Talvo.cfg || sb_fail "cannot name the administrative user"
done
# The mail program of b1: a recorder over /usr/sbin inside b1 only.
mc_mail_recorder b1 || sb_fail "cannot lay the mail recorder over /usr/sbin in b1"

# Each cluster's central manager places jobs on its first schedd's machine,
# whose startd runs them.
for c in alpha beta; do
    mc_cm_places $c
    mc_cm_autonomous $c
done
for s in a1 a2 b1; do
    mc_on $s
    [[ $s == a2 ]] || { resmgr_start $s || sb_fail "no resource manager on $s"; }
    schedd_up
    printf -v "PID_$s" '%s' "$SPID"
    printf -v "NPID_$s" '%s' "$NPID"
    sb_wait_port $s "$MC_SSL_PORT" tcp 10 || sb_fail "the schedd of $s does not listen on its SSL port"
    [[ $s == a2 ]] || autonomous_startd $s --machine-list $s --max-starters 2
done
LOG_a1=$SB_ROOT/a1/log/SchedLog
LOG_a2=$SB_ROOT/a2/log/SchedLog
LOG_b1=$SB_ROOT/b1/log/SchedLog
fail() {
    for s in a1 a2 b1; do
        v=LOG_$s
        echo "--- $s" >&2
        tail -20 "${!v}" >&2
        cp "${!v}" "/tmp/f66_forward_$s.txt" 2>/dev/null
    done
    sb_fail "$@"
}

user_dir() { # HOST: the user's directory there, with the job's program
    local u=$SB_ROOT/$1/user
    sb_run $1 mkdir -p "$u" && sb_run $1 chown 65534:65534 "$u" || sb_fail "no user directory on $1"
    as_user $1 sh -c "cd '$u' && printf '#!/bin/sh\necho ran\n' >work.sh && chmod 0755 work.sh" || sb_fail "no script on $1"
}
as_user() {
    local h=$1
    shift
    sb_run $h setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"
}
jcf() { # HOST NAME CLUSTERS NOTIFICATION
    as_user $1 sh -c "cd '$SB_ROOT/$1/user' && cat >$2.jcf" <<EOT || sb_fail "no job command file $2"
job_name     = $2
executable   = ./work.sh
cluster_list = $3
notification = $4
queue
EOT
}
# tqsubmit prints the job id first, then the return data of a job for
# another cluster as they come; the id is the first line.
submit() {
    local rc=0
    as_user $1 sh -c "cd '$SB_ROOT/$1/user' && '$SUBMIT' -c '$SB_ROOT/$1/comm' $2.jcf >$2.out 2>&1" || rc=$?
    head -1 "$SB_ROOT/$1/user/$2.out"
    return $rc
}
beta_ran() { # JOB
    mc_history beta "$1" 40 || fail "no history record of $1 on beta"
    grep -q "(Completed)" <<<"$H_REC" && grep -q "exited 0" <<<"$H_REC" || fail "$1 did not complete on beta: $H_REC"
}
user_dir a1
user_dir b1

# 1. cluster_list = beta at a1: forwarded to a2, sent on to b1.
jcf a1 fwd beta never
JOB=$(submit a1 fwd) || fail "tqsubmit: $JOB"
[[ $JOB =~ ^a1\.[0-9]+$ ]] || fail "tqsubmit printed \"$JOB\""
wait_for "$LOG_a1" "ForwardRemoteJobOutboundTransaction: Job $JOB queued to Schedd a2." 20 || fail "a1 did not forward $JOB to a2"
wait_for "$LOG_a2" "Job $JOB forwarded by Schedd a1 takes the jobqueue_key" 20 || fail "a2 did not take $JOB from a1"
wait_for "$LOG_a2" "Sending job $JOB to remote Schedd b1" 20 || fail "a2 did not send $JOB on to b1"
grep -qF "Sending job $JOB to remote Schedd" "$LOG_a1" && fail "a1, no outbound schedd, sent $JOB to beta itself"
grep -qF "has been submitted to cluster" "$SB_ROOT/a1/user/fwd.out" ||
    fail "beta's answer did not reach tqsubmit at a1 through a2: $(cat "$SB_ROOT/a1/user/fwd.out")"
echo "ok: $JOB at a1 goes with 138 to a2, which sends it on with 137 to b1; beta's answer reaches tqsubmit"
beta_ran "$JOB"
echo "ok: $JOB runs on beta to beta's history record"
wait_for "$LOG_a1" "TERMINATE_JOB: Job $JOB is terminating." 20 || fail "a1's copy of $JOB stayed after the forward"
wait_for "$LOG_a2" "TERMINATE_JOB: Job $JOB is terminating." 20 || fail "a2's copy of $JOB stayed after the send"
sb_run a1 sh -c "ls '$A1/spool'/job*.jcf" 2>/dev/null && fail "a job command file stayed in a1's spool"
echo "ok: the local copies at a1 and a2 go once each has handed $JOB on"

# 2. cluster_list = any at a1: the metric exit names beta; forwarded the same way.
jcf a1 anyone any never
JOB=$(submit a1 anyone) || fail "tqsubmit: $JOB"
wait_for "$LOG_a1" "ForwardRemoteJobOutboundTransaction: Job $JOB queued to Schedd a2." 20 ||
    fail "the metric's choice did not forward $JOB"
beta_ran "$JOB"
echo "ok: the metric exit at a1 chooses beta for $JOB, which goes through a2 and runs on beta"

# 3. A job of beta for alpha, with its completion mail: relayed home by
#    149 (a1 to a2) and 139 (a2 to b1).
jcf b1 home alpha complete
JOB=$(submit b1 home) || fail "tqsubmit: $JOB"
wait_for "$LOG_a1" "Job $JOB has been submitted to cluster \"alpha\"" 30 || fail "alpha did not take $JOB"
wait_for "$LOG_a2" "Receiving ForwardMailCmd." 40 || fail "a2 received no ForwardMailCmd for $JOB's mail"
wait_for "$LOG_b1" "Receiving RemoteMailCmd." 20 || fail "b1 received no RemoteMailCmd"
for i in $(seq 100); do (($(ls "$MAILDIR" | wc -l) >= 1)) && break; sleep 0.1; done
(($(ls "$MAILDIR" | wc -l) == 1)) || fail "$(ls "$MAILDIR" | wc -l) mails recorded at b1"
m=$(cat "$MAILDIR"/mail.*)
# The owner at beta, at its submitting host or bare (mailed on b1 either way).
[[ $(sed -n 1p <<<"$m") =~ ^argv:\ -oi\ --\ nobody(@b1)?$ ]] || fail "the mail program got: $(sed -n 1p <<<"$m")"
grep -qF "Subject: home" <<<"$m" || fail "the relayed mail: $m"
echo "ok: the completion mail of $JOB goes a1 -149-> a2 -139-> b1 and reaches nobody on b1"

# 4. Line breaks in the relayed headers, sent as alpha's schedd a2 would.
mails() { ls "$MAILDIR" | wc -l; }
before=$(mails)
for which in subject user; do
    subj=s:home usr=s:nobody
    [[ $which == subject ]] && subj="s:home"$'\n'"Bcc: someone@elsewhere"
    [[ $which == user ]] && usr="s:nobody"$'\r'
    out=$(sb_run a2 "$CLIENT" "$MC_SEC" b1 "$MC_SSL_PORT" 139 s:alpha "$usr" s:b1 "$subj" s:text 2>/dev/null)
    [[ $out == answered ]] || fail "a RemoteMailCmd with a line break in its $which was not answered: $out"
done
for i in $(seq 50); do (($(grep -c "holds a line break" "$LOG_b1") >= 2)) && break; sleep 0.1; done
(($(grep -c "Mail from cluster alpha dropped: its user, host or subject holds a line break" "$LOG_b1") == 2)) ||
    fail "b1 did not drop both mails with a line break"
out=$(sb_run a2 "$CLIENT" "$MC_SEC" b1 "$MC_SSL_PORT" 139 s:alpha s:nobody s:b1 s:plain s:text 2>/dev/null)
[[ $out == answered ]] || fail "a clean RemoteMailCmd was not answered: $out"
for i in $(seq 100); do (($(mails) > before)) && break; sleep 0.1; done
(($(mails) == before + 1)) || fail "$(($(mails) - before)) mails after one clean and two refused RemoteMailCmd"
grep -lq "Subject: plain" "$MAILDIR"/mail.* || fail "the clean relayed mail was not recorded"
grep -q "Bcc:" "$MAILDIR"/mail.* && fail "a header from a relayed subject reached the mail program"
echo "ok: relayed mail with a line break in its subject or user is dropped; a clean one is mailed"

# 5. 138 and 149 from a daemon of alpha that is no schedd.
for code in 138 149; do
    sb_run acm "$PEER" send a2 9605 $code >/dev/null 2>&1
done
wait_for "$LOG_a2" "ForwardRemoteJobCmd from acm refused: it is no schedd of this cluster." 10 ||
    fail "a2 took a ForwardRemoteJobCmd from acm"
wait_for "$LOG_a2" "ForwardMailCmd from acm refused: it is no schedd of this cluster." 10 ||
    fail "a2 took a ForwardMailCmd from acm"
echo "ok: ForwardRemoteJobCmd and ForwardMailCmd from alpha's central manager host are refused"

for s in b1 a2 a1; do
    mc_on $s
    v=PID_$s; SPID=${!v}
    v=NPID_$s; NPID=${!v}
    schedd_stop TERM 20
    [[ $SSTATUS == 0 ]] || fail "the schedd of $s: exit status $SSTATUS after SIGTERM"
done
