#!/usr/bin/env bash
# A job from another cluster: a scripted sender on alpha's schedd host
# (tq_remote_job_sender, the sending schedd's side of RemoteJobCmd, 137)
# delivers carol's job to beta's schedd on its SSL port. Beta answers 1, 1
# and 0; the job's spool lands under a new key of beta's, the mapper exit
# maps carol of alpha to beta's dave, the input file arrives through the
# user proxy as dave, and the job runs on beta's startd as dave to its
# history record. Then the refusals one row each: no cluster record 2, a
# second delivery of a held job 3, a sending cluster that is not the
# peer's 5; and the mapper's failures (exit 200, a signal, root), each
# answered 1 and then 0; a class on beta's exclude list (1, 1, then 1).
# Last the output files of a job that ran on beta go back to alpha's real
# schedd (CopyOutputFilesCmd, 58, the sending side scripted) and arrive
# through the user proxy as the submitting user; root is answered 2.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_remote_job_sender, the mapper test exit.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
SENDER=${4:?tq_remote_job_sender}
MAPPER=${5:?the mapper exit}
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
A=$SB_ROOT/a1
B=$SB_ROOT/b1
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory"
sb_run a1 useradd --no-create-home --home-dir "$A/home/carol" --shell /usr/sbin/nologin --uid 2001 --user-group carol ||
    sb_fail "cannot add carol on alpha"
sb_run b1 useradd --no-create-home --home-dir "$B/home/dave" --shell /usr/sbin/nologin --uid 2002 --user-group dave ||
    sb_fail "cannot add dave on beta"
mkdir -p "$A/home/carol" "$B/home/dave" "$B/exits" && chmod 0755 "$A" "$B" "$A/home" "$B/home" ||
    sb_fail "no directories"
cp "$MAPPER" "$B/exits/cluster_user_mapper" && chmod 0755 "$B/exits" "$B/exits/cluster_user_mapper" ||
    sb_fail "cannot install the mapper exit"
printf 'carol alpha dave\n' >"$B/exits/user_map"
: >"$B/exits/mapper_calls" && chmod 0666 "$B/exits/mapper_calls"

mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=2 "cluster_user_mapper=$B/exits/cluster_user_mapper" ||
    sb_fail "beta's configuration not loaded"
# Beta takes no job of its class night from other clusters.
sb_run b1 sed -i '/^beta: type = mcluster/a\    exclude_classes = night' /etc/talvoren/talvo.config &&
    printf 'night: type = class\n' | sb_run b1 sh -c 'cat >>/etc/talvoren/talvo.config' &&
    sb_run b1 "$CFGR" >/dev/null 2>&1 || sb_fail "beta's class lists not loaded"
mc_trust
# Alpha's schedd takes the output files back (CopyOutputFilesCmd, 58).
mc_up alpha
# Beta's installation exits run as its administrative user, who is not root.
sb_run b1 useradd --no-create-home --shell /usr/sbin/nologin --uid 2090 --user-group tqadmin ||
    sb_fail "cannot add the administrative user on beta"
sb_run b1 sed -i 's/^TalvoUserid.*/TalvoUserid = tqadmin/' /etc/Talvo.cfg || sb_fail "cannot name the administrative user"

# Beta: its central manager places jobs on b1, whose startd runs them.
mc_cm_places beta
mc_cm_autonomous beta
mc_schedd_runs beta
HIST=$HR/spool/history
_SB_BG_LOGS+=("b1:$B/log/SchedLog" "b1:$B/log/StartLog" "bcm:$SB_ROOT/bcm/log/NegotiatorLog")

# Carol's job on alpha: a program that shows its input file and who runs it.
C=$A/home/carol
printf 'from alpha\n' >"$C/in.txt"
printf '#!/bin/sh\nid -un\ncat "%s"\nsleep "${1:-0}"\n' "$B/home/dave/in.copy" >"$C/prog.sh"
chmod 0755 "$C/prog.sh"
jcf() { # NAME SLEEP
    printf 'executable = %s\narguments = %s\noutput = %s\ncluster_input_file = %s %s\nrequirements = b1\nnotification = never\nqueue\n' \
        "$C/prog.sh" "$2" "$B/home/dave/$1.out" "$C/in.txt" "$B/home/dave/in.copy" >"$C/$1.jcf"
}
sb_run a1 chown -R carol:carol "$C"
sb_run b1 chown dave:dave "$B/home/dave"
send() { # NUMBER JCF [OPTION...]
    local n=$1 f=$2
    shift 2
    OUT=$(sb_run a1 timeout 60 "$SENDER" "$BIN" "$MC_SEC" b1 "$MC_SSL_PORT" "$C/$f" carol "$n" "$@" 2>&1)
}
mode() { printf '%s\n' "$1" >"$B/exits/mapper_mode"; }

echo "== a job from alpha runs on beta as the mapped user"
jcf run 0
sb_run a1 chown carol:carol "$C/run.jcf"
mode ""
send 41 run.jcf || sb_fail "the sender did not run: $OUT"
sb_expect_eq "the ladder of an accepted job" "ack1=1 ack2=1 ack3=0" "$(tail -1 <<<"$OUT")"
grep -qF "user=[carol] cluster=[alpha] flag=[1]" "$B/exits/mapper_calls" || sb_fail "the mapper was not asked"
key=$(sed -n 's/.*Setting the jobqueue_key for job, a1\.41, to \([0-9]*\)\..*/\1/p' "$SCHEDLOG" | tail -1)
[[ -n $key && $key != 41 ]] || sb_fail "no new job queue key for a1.41: $(grep -F a1.41 "$SCHEDLOG" | tail -5)"
# (The job may have run and left already: its spool file names are in the log.)
grep -qF "fname =$HR/spool/$(printf 'job%06d.jcf' "$key")" "$SCHEDLOG" ||
    sb_fail "the job command file is not under beta's key $key: $(grep -F "fname =" "$SCHEDLOG" | tail -3)"
[[ $(cat "$B/home/dave/in.copy" 2>/dev/null) == "from alpha" && $(sb_run b1 stat -c %U "$B/home/dave/in.copy") == dave ]] ||
    sb_fail "the input file did not arrive as dave: $(ls -l "$B/home/dave")"
wait_history --job a1.41 1 40 || sb_fail "no history record of a1.41 on beta: $(grep -E "a1\.41" "$SCHEDLOG" | grep -v QELMOR | tail -15; grep -iE "negotiator|JobArrived|transaction 7|9614|drain|block" "$SCHEDLOG" | tail -12; grep -vP "\t19\t" "$SB_ROOT/bcm/neg.rec" | tail -8; tail -5 "$B/startd.rec"; cat "$B/home/dave/run.out")"
[[ $(head -1 "$B/home/dave/run.out") == dave && $(sed -n 2p "$B/home/dave/run.out") == "from alpha" ]] ||
    sb_fail "the step did not run as dave with its input: $(cat "$B/home/dave/run.out"; history_of --job a1.41; grep -P "\t(3|4|63)\t" "$B/startd.rec" | tail -4; ls -la "$B/home/dave" "$B/execute")"
echo "ok: 1, 1, 0; beta's key $key; mapped to dave; the input file as dave; run to its history record"

echo "== the refusals, one row each"
jcf slow 6
sb_run a1 chown carol:carol "$C/slow.jcf"
send 42 slow.jcf || sb_fail "the sender did not run: $OUT"
sb_expect_eq "the held job" "ack1=1 ack2=1 ack3=0" "$(tail -1 <<<"$OUT")"
rows=(
    "no cluster record|43|run.jcf|--no-cluster|ack1=2 ack2=-1 ack3=-1|7288-840"
    "a second delivery of a held job|42|slow.jcf||ack1=3 ack2=-1 ack3=-1|7288-841"
    "a sending cluster that is not the peer's|44|run.jcf|--sending gamma|ack1=5 ack2=-1 ack3=-1|7288-845"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what n f opt want reason <<<"$row"
    # shellcheck disable=SC2086
    send "$n" "$f" $opt || sb_fail "$what: the sender did not run: $OUT"
    sb_expect_eq "$what" "$want" "$(tail -1 <<<"$OUT")"
    grep -qF "$reason" "$SCHEDLOG" || sb_fail "$what: no $reason in beta's log"
done
echo "ok: 2 without a cluster record, 3 for a held job, 5 for a cluster that is not the peer's"

echo "== the mapper's failures"
rows=(
    "exit 200|rc200|51|7288-832 The user mapper program $B/exits/cluster_user_mapper failed with rc = -56."
    "a signal|signal|52|ended by signal 9"
    "root|forceroot|53|7288-829 The mapped user name root for job a1.53"
)
for row in "${rows[@]}"; do
    IFS='|' read -r what m n reason <<<"$row"
    mode "$m"
    send "$n" run.jcf || sb_fail "$what: the sender did not run: $OUT"
    sb_expect_eq "mapper $what" "ack1=1 ack2=0 ack3=-1" "$(tail -1 <<<"$OUT")"
    grep -qF "$reason" "$SCHEDLOG" || sb_fail "mapper $what: no \"$reason\" in beta's log"
done
mode ""
echo "== a class that beta's lists exclude"
printf 'executable = %s\nclass = night\nrequirements = b1\nnotification = never\nqueue\n' "$C/prog.sh" >"$C/night.jcf"
sb_run a1 chown carol:carol "$C/night.jcf"
send 54 night.jcf || sb_fail "the sender did not run: $OUT"
sb_expect_eq "an excluded class" "ack1=1 ack2=1 ack3=1" "$(tail -1 <<<"$OUT")"
grep -qF "tqsubmit: Job a1.54 is not admitted to cluster beta: its class night is excluded." "$SCHEDLOG" ||
    sb_fail "no refusal of the class night in beta's log: $(grep -F a1.54 "$SCHEDLOG" | tail -5)"
echo "ok: a job of a class on beta's exclude list is refused after the files (third answer 1)"
mode ""
for n in 43 44 51 52 53 54; do
    [[ -z $(ls "$HR/spool" | grep -F "a1.$n") ]] || sb_fail "a1.$n left something in the spool"
done
wait_history --job a1.42 1 40 || sb_fail "no history record of a1.42"
echo "ok: a mapper that ends with 200, by a signal or answers root refuses the job after the first acknowledgement"

echo "== the output files of a job that ran on beta arrive at alpha (58)"
printf 'from beta\n' >"$B/home/dave/result.txt"
sb_run b1 chown dave:dave "$B/home/dave/result.txt"
printf 'executable = %s\ncluster_output_file = %s %s\nqueue\n' "$C/prog.sh" "$C/result.back" \
    "$B/home/dave/result.txt" >"$C/out.jcf"
out58() { # NUMBER SUBMITTING_USER
    OUT=$(sb_run b1 timeout 60 "$SENDER" "$BIN" "$MC_SEC" a1 "$MC_SSL_PORT" "$C/out.jcf" dave "$1" --output \
        --submitting-user "$2" 2>&1)
}
out58 61 carol || sb_fail "the 58 sender did not run: $OUT"
ALOG=$SB_ROOT/a1/log/SchedLog
sb_expect_eq "the output files taken" "ack1=1 ack2=1" "$(tail -1 <<<"$OUT")"
[[ $(cat "$C/result.back" 2>/dev/null) == "from beta" && $(sb_run a1 stat -c %U "$C/result.back") == carol ]] ||
    sb_fail "the output file did not arrive as carol: $(ls -l "$C"; grep -F a1.61 "$ALOG" | tail -5)"
out58 62 root || sb_fail "the 58 sender did not run: $OUT"
sb_expect_eq "a submitting user root" "ack1=2 ack2=-1" "$(tail -1 <<<"$OUT")"
grep -qF "An invalid remote job, a1.62, was received by inbound Schedd" "$ALOG" || sb_fail "alpha did not refuse a1.62"
echo "ok: beta's output file arrives at alpha through the proxy as carol; a submitting user root is answered 2"

mc_down alpha
[[ $SSTATUS == 0 ]] || sb_fail "alpha's schedd ended with $SSTATUS"
mc_on b1
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "beta's schedd ended with $SSTATUS"
echo "PASS: a job from alpha runs on beta as the mapped user with its input file; each refusal answers its value"
