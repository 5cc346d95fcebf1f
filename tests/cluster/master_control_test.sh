#!/usr/bin/env bash
# The master's control request (71) and the checkpoint orders of its startd
# (94) on a one-machine cluster: an administrator's DRAIN reaches the schedd
# (on its Unix socket) and the central manager as 45 and the schedd drains,
# RESUME undoes it, an ordinary user is answered -1 and nothing changes;
# a startd's order runs the checkpoint program as the job's user (never
# root) and the updates go back to the startd; an abort stops it; an order
# for root or from a user is refused; SHUTDOWN is answered before the
# daemons stop.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
CLIENT=$PEERS/tq_peer_client

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to nobody"
CLIENT_U=$(sb_user_copy "$CLIENT") || sb_fail "cannot copy tq_peer_client for nobody"
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=${TQ_PREFIX:?installed prefix}/lib")
MD=$SB_ROOT/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"
# The checkpoint program lies beside the starter, where the job's user can
# run it.
CK=$SB_ROOT/ckbin
mkdir -p "$CK" && chmod 0755 "$CK" && install -m 0755 "$PEERS/Talvo_starter" "$BIN/tq_obkp-checkpoint" "$CK/" ||
    sb_fail "cannot place the starter and the checkpoint program"
master_config "MUNGE_SOCKET=$MD/socket" "NEGOTIATOR_RECORD=$HR/log/cm.rec" "STARTD_RECORD=$HR/log/startd.rec" \
    "STARTER=$CK/Talvo_starter" || sb_fail "cannot load the configuration"
master_start
sb_wait_port $H 9616 tcp 15 || sb_fail "the master does not listen on 9616"
sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd did not come up"
sb_wait_port $H 9614 tcp 20 || sb_fail "the central manager did not come up"
sb_wait_port $H 9611 tcp 20 || sb_fail "the startd did not come up"
SCHEDLOG=$HR/log/SchedLog

control() { sb_run $H "$CLIENT" $H 9616 71 8 9 --answer --munge-socket "$MD/socket" "sctl:$1:0:root:$H"; }
jobid() { sb_run $H "$CLIENT" $H 9605 30 8 2 --reply s,i; }
cm_in() { grep -c "	in	$1	" "$HR/log/cm.rec" 2>/dev/null || true; }
wait_count() { # FUNCTION ARG N SECONDS
    local i
    for ((i = 0; i < $4 * 10; i++)); do
        (($($1 "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}
schedlog() { count_of "$SCHEDLOG" "$1"; }

# -- DRAIN and RESUME from an administrator -------------------------------------------
wait_for "$SCHEDLOG" "Talvo_schedd" 10 >/dev/null 2>&1
sb_expect_eq "DRAIN answered" "int:0" "$(control 4)"
wait_count schedlog "DRAIN_COMMAND: Schedd is draining." 1 10 || sb_fail "the schedd was not drained: $(tail -5 "$SCHEDLOG")"
wait_count cm_in 45 1 10 || sb_fail "the central manager got no 45: $(cat "$HR/log/cm.rec" 2>/dev/null | tail -3)"
out=$(jobid)
[[ $out == 'string:"Drained" int:-1' ]] || sb_fail "the schedd is not drained: $out"
grep -qF 'Got DRAIN command from "root" with uid = 0 on machine' "$MLOG" || sb_fail "no DRAIN line in the master's log"
echo "ok: DRAIN reached the schedd and the central manager; the schedd is drained"
sb_expect_eq "RESUME answered" "int:0" "$(control 11)"
wait_count schedlog "RESUME_COMMAND: Schedd is resuming.." 1 10 || sb_fail "the schedd was not resumed"
wait_count cm_in 46 1 10 || sb_fail "the central manager got no 46"
[[ $(jobid) =~ ^string:\"$H\"\ int:[0-9]+$ ]] || sb_fail "the schedd gives no job numbers after RESUME: $(jobid)"
echo "ok: RESUME undid it"

# -- an ordinary user -------------------------------------------------------------------------
drains=$(schedlog "DRAIN_COMMAND: Schedd is draining.")
out=$(sb_run $H "${NOBODY[@]}" "$CLIENT_U" $H 9616 71 8 9 --answer --munge-socket "$MD/socket" "sctl:4:65534:nobody:$H")
sb_expect_eq "a user's DRAIN answered" "int:-1" "$out"
out=$(sb_run $H "${NOBODY[@]}" "$CLIENT_U" $H 9616 71 8 9 --answer --munge-socket "$MD/socket" "sctl:4:0:root:$H")
sb_expect_eq "a user claiming root answered" "int:-1" "$out"
sleep 1
sb_expect_eq "drains after the refusals" "$drains" "$(schedlog "DRAIN_COMMAND: Schedd is draining.")"
sb_expect_eq "45s after the refusals" 1 "$(cm_in 45)"
grep -qF "Only the Talvoren administrator is permitted to issue control commands." "$MLOG" || sb_fail "no refusal line"

# -- checkpoint orders -------------------------------------------------------------------------
mkdir -p "$HR/ckpt" && chown 65534:65534 "$HR/ckpt" || sb_fail "no checkpoint directory"
STREC=$HR/log/startd.rec
updates() { grep -c "	in	93	.*$1" "$STREC" 2>/dev/null || true; }
order() { sb_run $H "$CLIENT" $H 9616 94 4 9 "ckpt:$1"; }
order "1.1.0:1:job7:$HR/ckpt:nobody" >/dev/null || sb_fail "the order was not sent"
wait_count updates 'step="1.1.0",event=3,rc=0' 1 15 || sb_fail "no end update: $(tail -5 "$STREC"; tail -5 "$MLOG")"
sb_expect_eq "accepted updates" 1 "$(updates 'step="1.1.0",event=1')"
grep -q 'step="1.1.0",event=3,rc=0,text=".*checkpoint of job job7 written to' "$STREC" || sb_fail "no standard error in the update"
sb_expect_eq "checkpoint file owner" "nobody" "$(stat -c %U "$HR/ckpt/ckpt_1" 2>&1)"
echo "ok: the order ran the checkpoint program as nobody; updates 1 and 3 reached the startd"

order "1.2.0:1:job8:$HR/ckpt:root" >/dev/null
wait_count updates 'step="1.2.0",event=4' 1 10 || sb_fail "an order for root was not refused"
sb_expect_eq "updates 1 for root" 0 "$(updates 'step="1.2.0",event=1')"
echo "ok: an order for root is refused with update 4"

before=$(grep -c "CkptOrder from" "$MLOG")
sb_run $H "${NOBODY[@]}" "$CLIENT_U" $H 9616 94 4 9 "ckpt:1.3.0:1:job9:$HR/ckpt:nobody" >/dev/null 2>&1
sleep 1
(($(grep -c "CkptOrder from $H refused" "$MLOG") > before)) || sb_fail "a user's order was not refused"
sb_expect_eq "updates for a user's order" 0 "$(updates 'step="1.3.0"')"

sb_write_file $H /etc/talvoren/obkp_checkpoint.conf <<<"SLEEP = 30" || sb_fail "no checkpoint settings"
sb_run $H chmod 0755 /etc/talvoren && sb_run $H chmod 0644 /etc/talvoren/obkp_checkpoint.conf || sb_fail "cannot open the settings"
order "1.4.0:2:job10:$HR/ckpt:nobody" >/dev/null
for ((i = 0; i < 100; i++)); do
    pid=$(sb_run $H pgrep -f '^[^ ]*tq_obkp-checkpoint job10 ' | head -1)
    [[ -n $pid ]] && break
    sleep 0.1
done
[[ -n $pid ]] || sb_fail "the checkpoint program does not run"
sb_expect_eq "checkpoint program uid" 65534 "$(sb_run $H ps -o uid= -p "$pid" | tr -d ' ')"
argv=$(sb_run $H cat "/proc/$pid/cmdline" | tr '\0' ' ')
[[ $argv == *" job10 $HR/ckpt/ckpt_0 -k " ]] || sb_fail "unexpected command line: $argv"
order "1.4.0:6:job10:$HR/ckpt:nobody" >/dev/null
wait_count updates 'step="1.4.0",event=3,rc=-1,text=".*7261-841' 1 10 || sb_fail "the abort did not stop it: $(tail -3 "$STREC")"
echo "ok: an abort order stops the checkpoint program"

# -- the chain through the startd: a running step's order from its schedd --------------
sb_write_file $H /etc/talvoren/obkp_checkpoint.conf <<<"SLEEP = 0" || sb_fail "no checkpoint settings"
sb_run $H useradd --no-create-home --home-dir "$HR/home/carol" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
mkdir -p "$HR/home/carol" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 300\n' >"$HR/home/carol/long.sh" && chmod 0755 "$HR/home/carol/long.sh" &&
    printf 'executable = ./long.sh\noutput = long.$(jobid).out\nnotification = never\nqueue\n' >"$HR/home/carol/long.jcf" &&
    sb_run $H chown -R carol:carol "$HR/home/carol" || sb_fail "cannot give carol her job"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit"
job=$(sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$HR/home/carol' && '$SUBMIT' -c '$HR/comm' long.jcf") || sb_fail "tqsubmit: $job"
step=$job.0
for ((i = 0; i < 300; i++)); do
    grep -q "	out	63	.*step=\"$step\".*state=3" "$STREC" 2>/dev/null && break
    sleep 0.1
done
grep -q "	out	63	.*step=\"$step\".*state=3" "$STREC" || sb_fail "step $step does not run: $(tail -3 "$STREC")"
# The step's schedd (this machine) orders the checkpoint; the startd passes
# it on to its master.
sb_run $H "$CLIENT" $H 9611 94 2 4 "ckpt:$step:1:ignored:ignored:ignored" >/dev/null || sb_fail "no order to the startd"
wait_count updates "step=\"$step\",event=3,rc=0" 1 15 || sb_fail "no end update for $step: $(tail -5 "$STREC")"
grep -q "	out	94	.*step=\"$step\".*user=\"carol\"" "$STREC" || sb_fail "the startd sent no order of its own"
ck=$(ls "$HR"/execute/"$step"/ckpt_* 2>/dev/null | head -1)
sb_expect_eq "the step's checkpoint file owner" carol "$(sb_run $H stat -c %U "$ck" 2>&1)"
before=$(updates "step=\"$step\"")
sb_run $H "$CLIENT" $H 9611 94 2 4 "ckpt:no.such.0:1:x:x:x" >/dev/null
sleep 1
grep -q "	in	94	.*step=\"no.such.0\".*refused" "$STREC" || sb_fail "an order for an unknown step was not refused"
echo "ok: the schedd's order went through the startd to the master and back"

# -- SHUTDOWN is answered before the daemons stop -------------------------------------------
sb_expect_eq "SHUTDOWN answered" "int:0" "$(control 1)"
master_wait 60
sb_expect_eq "master exit" 0 "$MSTATUS"
[[ -z $(sb_run $H pgrep -f '^Talvo_(schedd|startd|negotiator)') ]] || sb_fail "daemons left after SHUTDOWN"
echo "PASS: master control and checkpoint orders"
