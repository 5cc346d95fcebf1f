#!/usr/bin/env bash
# A user's checkpoint orders for a running step, end to end on a one-machine
# cluster under the master: tqsubmit -I (run by the job's owner) orders a
# checkpoint; the schedd sends one order (94) to the step's first machine
# and one checkpoint start notice (215) to its machines; the startd has its
# master run the checkpoint program as the job's user and passes the
# master's updates (93) back to the schedd, which passes them on to the
# requester and the central manager, and tells the machines of the end
# (216).  A second order while the checkpoint runs is refused with the
# "pending" text and the running one ends as it would; an abort order stops
# the checkpoint program; a step that ends while its checkpoint runs is
# completed only once the checkpoint is over (its session completes the
# job while the checkpoint runs).
# A checkpoint that fails to start (the job's user is gone) vacates the step
# that its daemon's order marked to be vacated after the checkpoint.
# The startd takes only the schedd's own orders: an order over a connection
# that proves a daemon, but whose authenticity data is missing, forged or
# made for other fields, is refused; the same order with the schedd's data
# is taken.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers, the order tool (tq_ckptorder).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
ORDER_TOOL=${4:?order tool}
source "$(dirname "$0")/master_lib.sh"
CLIENT=$PEERS/tq_peer_client

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
MD=$SB_ROOT/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"
CK=$SB_ROOT/ckbin
mkdir -p "$CK" && chmod 0755 "$CK" && install -m 0755 "$PEERS/Talvo_starter" "$BIN/tq_obkp-checkpoint" "$CK/" ||
    sb_fail "cannot place the starter and the checkpoint program"
CMREC=$HR/log/cm.rec
STREC=$HR/log/startd.rec
master_config "MUNGE_SOCKET=$MD/socket" "NEGOTIATOR_RECORD=$CMREC" "STARTD_RECORD=$STREC" \
    "STARTER=$CK/Talvo_starter" || sb_fail "cannot load the configuration"
_SB_BG_LOGS+=("$H:$HR/log/SchedLog" "$H:$HR/log/StartLog" "$H:$HR/log/MasterLog")
master_start
sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd did not come up"
sb_wait_port $H 9611 tcp 20 || sb_fail "the startd did not come up"
sb_wait_port $H 9614 tcp 20 || sb_fail "the central manager did not come up"
SCHEDLOG=$HR/log/SchedLog
ckconf() { sb_write_file $H /etc/talvoren/obkp_checkpoint.conf <<<"SLEEP = $1" &&
    sb_run $H chmod 0755 /etc/talvoren && sb_run $H chmod 0644 /etc/talvoren/obkp_checkpoint.conf; }
ckconf 4 || sb_fail "no checkpoint settings"

U=$HR/home/carol
for u in carol; do
    sb_run $H useradd --no-create-home --home-dir "$HR/home/$u" --shell /usr/sbin/nologin --user-group $u ||
        sb_fail "cannot add the user $u"
    mkdir -p "$HR/home/$u"
done
chmod 0755 "$HR" "$HR/home" || sb_fail "no homes"
S=$U/sessions
mkdir -p "$S"
printf '#!/bin/sh\nsleep 300\n' >"$U/work.sh" && chmod 0755 "$U/work.sh"
printf 'executable = %s/work.sh\ncheckpoint = yes\nnotification = never\nqueue\n' "$U" >"$U/ck.jcf"
cp "$U/ck.jcf" "$U/df.jcf"
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the users"

# carol's session: three checkpoints and an abort, one at each SIGUSR2.
sb_bg $H "$HR/ck.session" setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -I --checkpoint 1 --checkpoint 1 --checkpoint 1 --checkpoint 6 -m '$MD/socket' \
    -c '$HR/comm' ck.jcf >'$S/ck.out' 2>'$S/ck.err'; echo \$? >'$S/ck.rc'" || sb_fail "no session"
wait_for "$S/ck.out" "submitted " 20 || sb_fail "not submitted: $(cat "$S/ck.err")"
JOB=$(sed -n 1p "$S/ck.out")
STEP=$JOB.0
wait_for "$S/ck.out" "event $STEP Running" 40 || sb_fail "the step does not run: $(cat "$S/ck.out" "$S/ck.err")"
PID=$(sb_run $H pgrep -u carol -f "tqsubmit -I .*ck.jcf" | head -1)
[[ -n $PID ]] || sb_fail "no tqsubmit process"
order() { sb_run $H kill -USR2 "$PID"; }
n_rec() { grep -c "$2" "$1" 2>/dev/null || true; }
wait_n() { # FILE PATTERN N SECONDS
    local i
    for ((i = 0; i < $4 * 10; i++)); do
        (($(n_rec "$1" "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}

echo "== an order for the running step: 94 to the first machine, 215 to all, the updates to the requester and the CM"
order
wait_n "$S/ck.out" "^ckpt-order 1 sent" 1 10 || sb_fail "the order was not sent: $(cat "$S/ck.out" "$S/ck.err")"
wait_n "$STREC" "	in	94	CkptOrder	.*step=\"$STEP\",type=1" 1 15 ||
    sb_fail "the startd got no order: $(tail -5 "$STREC"; grep -i ckpt "$SCHEDLOG" | tail -5)"
wait_n "$STREC" "	in	215	.*$STEP" 1 15 || sb_fail "the startd got no start notice: $(tail -5 "$STREC")"
# The second order while the first runs (the program sleeps 4 s).
order
wait_n "$S/ck.out" "^ckpt $STEP CKPT_FAILED 0 .*a checkpoint is pending or already in progress" 1 15 ||
    sb_fail "the second order was not refused: $(cat "$S/ck.out")"
wait_n "$S/ck.out" "^ckpt $STEP CKPT_ENDED 0 " 1 30 || sb_fail "no end update at the requester: $(cat "$S/ck.out")"
wait_n "$CMREC" "	in	93	CkptUpdate	.*step=\"$STEP\",event=1" 1 10 ||
    sb_fail "the central manager heard no start: $(grep 93 "$CMREC" | tail -3)"
wait_n "$CMREC" "	in	93	CkptUpdate	.*step=\"$STEP\",event=3,rc=0" 1 10 ||
    sb_fail "the central manager heard no end: $(grep 93 "$CMREC" | tail -3)"
wait_n "$STREC" "	in	216	.*$STEP" 1 10 || sb_fail "the startd got no end notice: $(tail -5 "$STREC")"
sb_expect_eq "orders at the startd" 1 "$(n_rec "$STREC" "	in	94	CkptOrder	.*step=\"$STEP\"")"
sb_expect_eq "start notices at the startd" 1 "$(n_rec "$STREC" "	in	215	.*$STEP")"
sb_expect_eq "updates passed on by the startd" 2 "$(n_rec "$STREC" "	out	93	CkptUpdate	.*step=\"$STEP\"")"
ck=$(ls "$HR"/execute/"$STEP"/ckpt_* 2>/dev/null | head -1)
sb_expect_eq "the checkpoint file's owner" carol "$(sb_run $H stat -c %U "$ck" 2>&1)"
echo "ok: one 94, one 215; updates reached the requester and the central manager; the second order was refused"

echo "== orders that are not the schedd's own are refused by the startd"
STARTLOG=$HR/log/StartLog
for how in none forged altered; do
    before=$(n_rec "$STREC" "	in	94	CkptOrder	.*step=\"$STEP\",type=1	refused")
    out=$(sb_run $H "$ORDER_TOOL" $H 9611 "$STEP" 1 $how 2>&1)
    [[ $out == sent ]] || sb_fail "the $how order was not sent: $out"
    wait_n "$STREC" "	in	94	CkptOrder	.*step=\"$STEP\",type=1	refused" $((before + 1)) 10 ||
        sb_fail "the startd did not refuse the $how order: $(tail -3 "$STREC")"
done
# The log may reach its file after the record.
wait_n "$STARTLOG" "CkptOrder for step $STEP .* is refused: the" 3 10 ||
    sb_fail "not refused for their data: $(grep -F "$STEP" "$STARTLOG" | tail -3)"
sb_expect_eq "refusals for the authenticity data" 3 "$(n_rec "$STARTLOG" "CkptOrder for step $STEP .* is refused: the")"
wait_n "$STARTLOG" "CkptOrder for step $STEP .* is refused: the authenticity data does not match" 1 10 ||
    sb_fail "the altered order was not refused for its data: $(grep -F "$STEP" "$STARTLOG" | tail -3)"
sb_expect_eq "orders passed to the master" 1 "$(n_rec "$STREC" "	out	94	CkptOrder	.*step=\"$STEP\",type=1")"
# The same order with the schedd's data: taken (an abort, so that no
# checkpoint starts).
out=$(sb_run $H "$ORDER_TOOL" $H 9611 "$STEP" 6 good 2>&1)
[[ $out == sent ]] || sb_fail "the good order was not sent: $out"
wait_n "$STREC" "	out	94	CkptOrder	.*step=\"$STEP\",type=6" 1 10 ||
    sb_fail "the startd did not take the schedd's order: $(tail -3 "$STREC")"
echo "ok: missing, forged and altered authenticity data refused; the real data taken"

echo "== an abort order stops the checkpoint program"
ckconf 60 || sb_fail "no checkpoint settings"
order
wait_n "$S/ck.out" "^ckpt-order 1 sent" 2 10 || sb_fail "the third order was not sent"
for ((i = 0; i < 150; i++)); do
    cpid=$(sb_run $H pgrep -f '^[^ ]*tq_obkp-checkpoint ' | head -1)
    [[ -n $cpid ]] && break
    sleep 0.1
done
[[ -n $cpid ]] || sb_fail "the checkpoint program does not run: $(tail -5 "$STREC")"
sb_expect_eq "checkpoint program user" carol "$(sb_run $H ps -o user= -p "$cpid" | tr -d ' ')"
order
wait_n "$S/ck.out" "^ckpt-order 6 sent" 1 10 || sb_fail "the abort was not sent"
wait_n "$STREC" "	in	94	CkptOrder	.*step=\"$STEP\",type=6	-" 2 15 || sb_fail "the startd got no abort"
for ((i = 0; i < 150; i++)); do
    sb_run $H kill -0 "$cpid" 2>/dev/null || break
    sleep 0.1
done
sb_run $H kill -0 "$cpid" 2>/dev/null && sb_fail "the checkpoint program still runs after the abort"
wait_n "$S/ck.out" "^ckpt $STEP CKPT_ENDED [^0]" 1 15 || wait_n "$S/ck.out" "^ckpt $STEP CKPT_FAILED" 2 5 ||
    sb_fail "the requester heard nothing of the aborted checkpoint: $(cat "$S/ck.out")"
echo "ok: the abort stopped the checkpoint program and the requester heard of it"

# The first session completes its job (the machine has one slot).
sb_run $H kill -INT "$PID"
for ((i = 0; i < 300; i++)); do [[ -s $S/ck.rc ]] && break; sleep 0.1; done
[[ -s $S/ck.rc ]] || sb_fail "the session did not end: $(tail -3 "$S/ck.out")"

echo "== a step that ends while its checkpoint runs completes at the checkpoint's end"
ckconf 5 || sb_fail "no checkpoint settings"
sb_bg $H "$HR/df.session" setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -I --checkpoint 1 -m '$MD/socket' -c '$HR/comm' df.jcf >'$S/df.out' 2>'$S/df.err'; \
    echo \$? >'$S/df.rc'" || sb_fail "no second session"
wait_for "$S/df.out" "submitted " 20 || sb_fail "df not submitted: $(cat "$S/df.err")"
DSTEP=$(sed -n 1p "$S/df.out").0
wait_for "$S/df.out" "event $DSTEP Running" 40 || sb_fail "df does not run: $(cat "$S/df.out")"
DPID=$(sb_run $H pgrep -u carol -f "tqsubmit -I .*df.jcf" | head -1)
sb_run $H kill -USR2 "$DPID"
wait_n "$STREC" "	in	94	CkptOrder	.*step=\"$DSTEP\",type=1" 1 15 || sb_fail "no order for $DSTEP"
for ((i = 0; i < 150; i++)); do
    [[ -n $(sb_run $H pgrep -f '^[^ ]*tq_obkp-checkpoint ') ]] && break
    sleep 0.1
done
[[ -n $(sb_run $H pgrep -f '^[^ ]*tq_obkp-checkpoint ') ]] || sb_fail "the checkpoint of $DSTEP does not run"
# The session completes its job (CompleteJob) while the checkpoint runs.
sb_run $H kill -INT "$DPID"
wait_n "$S/df.out" "^event $DSTEP Completed" 1 40 || sb_fail "df did not complete: $(cat "$S/df.out"; grep -F "$DSTEP" "$STREC" | tail -8)"
ended_at=$(grep -n "^ckpt $DSTEP CKPT_ENDED 0 " "$S/df.out" | head -1 | cut -d: -f1)
done_at=$(grep -n "^event $DSTEP Completed" "$S/df.out" | head -1 | cut -d: -f1)
[[ -n $ended_at && $ended_at -lt $done_at ]] ||
    sb_fail "the step completed before its checkpoint ended: $(cat "$S/df.out")"
echo "ok: the completion waited for the checkpoint's end"

for ((i = 0; i < 300; i++)); do [[ -s $S/df.rc ]] && break; sleep 0.1; done
sb_expect_eq "df's session" 0 "$(cat "$S/df.rc" 2>/dev/null)"

echo "== a checkpoint that fails to start vacates the step its order marked"
# A daemon's checkpoint-and-vacate order (source 3, type 5) marks the step
# to be vacated after the checkpoint; the master cannot run the checkpoint
# for a user that is gone (event 4), and the schedd vacates the step.
sb_run $H useradd --no-create-home --home-dir "$HR/home/erin" --shell /usr/sbin/nologin --user-group erin ||
    sb_fail "cannot add the user erin"
E=$HR/home/erin
mkdir -p "$E" && cp "$U/work.sh" "$U/ck.jcf" "$E/" && sed -i "s|$U/work.sh|$E/work.sh|" "$E/ck.jcf"
sb_run $H chown -R erin:erin "$E" || sb_fail "cannot give erin her files"
sb_bg $H "$HR/vf.session" setpriv --reuid=erin --regid=erin --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$E' && '$SUBMIT' -I -m '$MD/socket' -c '$HR/comm' ck.jcf >'$E/vf.out' 2>'$E/vf.err'; \
    echo \$? >'$E/vf.rc'" || sb_fail "no session for erin"
wait_for "$E/vf.out" "submitted " 20 || sb_fail "erin's job was not submitted: $(cat "$E/vf.err")"
VSTEP=$(sed -n 1p "$E/vf.out").0
wait_for "$E/vf.out" "event $VSTEP Running" 40 || sb_fail "erin's step does not run: $(cat "$E/vf.out")"
# The step is Running once its starter is started; the user goes only once
# the starter has started the program as erin (before, the starter itself
# would refuse the step for a user that is gone).
for ((i = 0; i < 300; i++)); do
    [[ -n $(sb_run $H pgrep -u erin -f "$E/work.sh") ]] && break
    sleep 0.1
done
[[ -n $(sb_run $H pgrep -u erin -f "$E/work.sh") ]] || sb_fail "erin's program does not run: $(tail -3 "$STREC")"
sb_run $H userdel -f erin || sb_fail "cannot remove the user erin"
out=$(sb_run $H "$ORDER_TOOL" $H 9605 "$VSTEP" 5 daemon 3 2>&1)
[[ $out == sent ]] || sb_fail "the daemon's order was not sent: $out"
wait_n "$STREC" "	in	94	CkptOrder	.*step=\"$VSTEP\",type=5	-" 1 15 ||
    sb_fail "the startd got no order for $VSTEP: $(tail -3 "$STREC"; grep -F "$VSTEP" "$SCHEDLOG" | tail -3)"
wait_n "$STREC" "	out	93	CkptUpdate	.*step=\"$VSTEP\".*event=4" 1 15 ||
    sb_fail "no failed start came back: $(grep -F "$VSTEP" "$STREC" | tail -3)"
wait_n "$STREC" "	in	56	.*$VSTEP" 1 15 ||
    sb_fail "the step was not vacated: $(grep -F "$VSTEP" "$STREC" | tail -5; grep -F "$VSTEP" "$SCHEDLOG" | tail -5)"
echo "ok: the failed start vacated the marked step"
VPID=$(sb_run $H pgrep -f "tqsubmit -I .*-c $HR/comm ck.jcf" | head -1)
[[ -n $VPID ]] && sb_run $H kill -INT "$VPID"
for ((i = 0; i < 300; i++)); do [[ -s $E/vf.rc ]] && break; sleep 0.1; done
[[ -s $E/vf.rc ]] || sb_fail "erin's session did not end: $(tail -3 "$E/vf.out")"
# The master stops.
sb_run $H "$CLIENT" $H 9616 71 8 9 --answer --munge-socket "$MD/socket" "sctl:1:0:root:$H" >/dev/null
master_wait 60
[[ -z $(sb_run $H pgrep -f '^[^ ]*(Talvo_(schedd|startd|negotiator)|tq_obkp-checkpoint)') ]] || sb_fail "daemons left"
echo "PASS: checkpoint orders and results"
