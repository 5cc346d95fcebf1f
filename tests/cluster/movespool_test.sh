#!/usr/bin/env bash
# tqrmovespool: the jobs of a failed schedd's spool taken over by the other
# schedd of the cluster. Two schedds (A on n1, B on n2), the autonomous
# central manager, the resource manager and four autonomous startds: s1
# runs an interactive job (tqsubmit -I on n1) and a batch job, s2 answers
# the move-spool notice 2 (it does not know the step), s3 answers 3 (the
# step ended), s4 is killed. Schedd A is killed with -9; the administrator
# moves its spool to B from n1 over the network (MUNGE proves root):
# every job is re-homed under B's own job-queue key with its executables
# and job command file, the central manager re-homes each job, s1 re-homes
# its steps, s2's step is recovered, s4 is given up on after four attempts
# and recovered, the interactive job's process follows its job to B (a
# second one, whose process is gone, is completed by B after four attempts), each
# job's success is posted once and the command exits 0. An ordinary user
# is refused, on B's own socket and over the network. B keeps the jobs
# across a restart, and a second move finds every job there already (3,
# -1). A drained B answers 2 and -38, and the command exits 1.
# Arguments: the installed programs' directory, the examples directory,
# the directory of the stand-ins, the directory of the master double.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
MASTERD=${4:?master double dir}
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator
MOVE=$BIN/tqrmovespool
TAB=$'\t'
A=n1 B=n2 C=n3
STARTDS=(s1 s2 s3 s4)
ALL="$A $B $C ${STARTDS[*]}"

command -v munged >/dev/null && command -v mungekey >/dev/null || { echo "munged is not installed"; exit 77; }
sb_host $A 10.254.0.11 || sb_fail "cannot add $A"
sb_host $B 10.254.0.12 || sb_fail "cannot add $B"
sb_host $C 10.254.0.13 || sb_fail "cannot add $C"
i=21
for s in "${STARTDS[@]}"; do sb_host $s 10.254.0.$i || sb_fail "cannot add $s"; i=$((i + 1)); done
chmod o+x "$SB_RUN_DIR" "$SB_ROOT" "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory"
mkdir -m 0700 "$SB_ROOT/keys" && mungekey --create --keyfile="$SB_ROOT/keys/cluster" || sb_fail "no MUNGE key"
for h in $A $B $C; do
    mkdir -p "$SB_ROOT/$h" && chmod 0711 "$SB_ROOT/$h" || sb_fail "cannot open $SB_ROOT/$h"
    sb_munged $h "$SB_ROOT/$h/munge" "$SB_ROOT/keys/cluster" || sb_fail "no munged on $h"
done
for h in $ALL; do
    sb_run $h useradd --no-create-home --home-dir "$SB_ROOT/$A/home/carol" --shell /usr/sbin/nologin --uid 2001 \
        --user-group carol || sb_fail "cannot add carol on $h"
    sb_run $h useradd --no-create-home --shell /usr/sbin/nologin --uid 2002 --user-group dan ||
        sb_fail "cannot add dan on $h"
done
_SB_BG_LOGS+=("$A:$SB_ROOT/$A/log/NegotiatorLog")
for s in "${STARTDS[@]}"; do _SB_BG_LOGS+=("$s:$SB_ROOT/$s/log/StartLog"); done

# config HOST: one configuration of the cluster for HOST: two schedds, the
# central manager and the resource manager on n1, four startd machines.
config() {
    H=$1 HR=$SB_ROOT/$1
    sb_run $H mkdir -p /etc/talvoren "$HR/spool" "$HR/log" "$HR/comm" "$HR/execute" || return 1
    sb_write_file $H /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    {
        printf 'SCHEDD_INTERVAL = 2\nNEGOTIATOR_INTERVAL = 2\nMACHINE_UPDATE_INTERVAL = 30\n'
        printf 'MUNGE_SOCKET = %s\nmachine_list = %s\n' "$HR/munge/socket" "$ALL"
        sed -e "s|^LOCAL_DIR .*|LOCAL_DIR = $HR|" -e '/^SCHEDD_INTERVAL/d' -e '/^# The local cluster/,$d' \
            "$EX/one-machine/talvo.config"
        printf 'tq_cluster: type = cluster\n    central_manager_list = %s\n    resource_mgr_list = %s\n' $A $A
        printf '    schedd_list = %s %s %s\n' $A $B $C
        printf '%s: type = machine\n    central_manager = true\n    schedd_host = true\n    resource_manager = true\n' $A
        printf '%s: type = machine\n    schedd_host = true\n' $B $C
        for s in "${STARTDS[@]}"; do printf '%s: type = machine\n    startd = true\n    max_starters = 2\n' $s; done
        sed -n '/^# Defaults for every class/,$p' "$EX/one-machine/talvo.config"
    } | sb_write_file $H /etc/talvoren/talvo.config || return 1
    sb_run $H "$CFGR" >/dev/null 2>&1
}
config $B || sb_fail "no configuration on $B"
config $A || sb_fail "no configuration on $A"
config $C || sb_fail "no configuration on $C"

# The jobs: each pinned to its startd; the interactive one runs work.sh.
U=$SB_ROOT/$A/home/carol
mkdir -p "$U/sessions" && chmod 0755 "$SB_ROOT/$A" "$SB_ROOT/$A/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 300\n' >"$U/work.sh" && chmod 0755 "$U/work.sh"
jcf() { printf 'executable = %s/work.sh\nrequirements = %s\nqueue\n' "$U" "$2" >"$U/$1.jcf"; }
jcf ia s1
jcf ib s2
jcf b s1
jcf c s2
jcf d s3
jcf e s4
sb_run $A chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit"
submit() {
    sb_run $A setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$SB_ROOT/$A/comm' $1.jcf"
}

mc_on() { H=$1 HR=$SB_ROOT/$1 SCHEDLOG=$SB_ROOT/$1/log/SchedLog; }
mc_on $A
sb_bg $A neg.out "$NEG" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
NEG_PID=$SB_LAST_PID
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start $A || sb_fail "the resource manager did not come up"
schedd_up
SPID_A=$SPID NPID_A=$NPID
mc_on $B
schedd_up
SPID_B=$SPID NPID_B=$NPID
LOGB=$SCHEDLOG
mc_on $C
schedd_up
SPID_C=$SPID NPID_C=$NPID
# startd HOST [ARGS]: the autonomous startd of HOST, taking orders from both schedds.
startd() {
    local h=$1 r=$SB_ROOT/$1
    shift
    mkdir -p "$r/execute" "$r/log" "$r/comm"
    sb_bg $h startd.out "$PEERS/Talvo_startd" -f -c "$r/comm" --autonomous --execute-dir "$r/execute" \
        --starter "$PEERS/Talvo_starter" --checkpriv "$BIN/tqcheckpriv" --schedd-list "$A,$B,$C" \
        --machine-list "${ALL// /,}" --central-manager $A --max-starters 2 --update-interval 30 \
        --record "$r/startd.rec" --log "$r/log/StartLog" "$@" || sb_fail "no startd on $h"
    printf -v "STARTD_PID_$h" '%s' "$SB_LAST_PID"
    sb_wait_port $h 9611 tcp 10 || sb_fail "the startd of $h does not listen"
}
startd s1
startd s2 --movespool-answer 2
startd s3 --movespool-answer 3
startd s4
# state_on HOST STEP: the states the startd of HOST reported for STEP.
state_on() {
    awk -F"$TAB" -v s="step=\"$2\"" '$2 == "out" && $3 == 63 && index($6, s) == 1' "$SB_ROOT/$1/startd.rec" |
        sed -n 's/.*,state=\([0-9]*\).*/\1/p' | tr '\n' ' '
}
runs_on() {
    local i
    for ((i = 0; i < 300; i++)); do [[ " $(state_on $1 "$2") " == *" 3 "* ]] && return 0; sleep 0.1; done
    return 1
}

echo "== six jobs of schedd A run on the four startds"
S=$U/sessions
sb_bg $A ia.session setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -I -c '$SB_ROOT/$A/comm' ia.jcf >'$S/ia.out' 2>'$S/ia.err'; echo \$? >'$S/ia.rc'" ||
    sb_fail "no interactive session"
wait_for "$S/ia.out" "submitted " 20 || sb_fail "the interactive job was not submitted: $(cat "$S/ia.err")"
JA=$(sed -n 1p "$S/ia.out")
runs_on s1 "$JA.0" || sb_fail "$JA does not run on s1"
declare -A JOB ON=([b]=s1 [c]=s2 [d]=s3 [e]=s4)
for j in b c d e; do
    JOB[$j]=$(submit $j) || sb_fail "tqsubmit $j: ${JOB[$j]}"
    runs_on ${ON[$j]} "${JOB[$j]}.0" || sb_fail "${JOB[$j]} does not run on ${ON[$j]}"
done
echo "ok: $JA and ${JOB[b]} on s1, ${JOB[c]} on s2, ${JOB[d]} on s3, ${JOB[e]} on s4"
# A second interactive job, whose process will be gone at the move.
sb_bg $A ib.session setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && exec '$SUBMIT' -I -c '$SB_ROOT/$A/comm' ib.jcf >'$S/ib.out' 2>'$S/ib.err'" ||
    sb_fail "no second interactive session"
wait_for "$S/ib.out" "submitted " 20 || sb_fail "the second interactive job was not submitted: $(cat "$S/ib.err")"
JB=$(sed -n 1p "$S/ib.out")
runs_on s2 "$JB.0" || sb_fail "$JB does not run on s2"
# A job of B's own (it waits: s1 is full), so that B's keys are not A's.
OWN=$(sb_run $B setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -c '$SB_ROOT/$B/comm' b.jcf") || sb_fail "no job of B's own: $OWN"
[[ $OWN == "$B.1" ]] || sb_fail "B's own job is $OWN"

echo "== schedd A dies; the startd of s4 dies"
mc_on $A
SPID=$SPID_A NPID=$NPID_A
schedd_stop KILL 10
kill -KILL "$STARTD_PID_s4" 2>/dev/null
for p in $(sb_run s4 pgrep -x Talvo_starter) $(sb_run s4 pgrep -u carol); do sb_run s4 kill -KILL "$p" 2>/dev/null; done
SPOOL_A=$SB_ROOT/$A/spool
for p in $(sb_run $A pgrep -u carol -f "tqsubmit -I .*ib.jcf"); do sb_run $A kill -KILL "$p"; done

echo "== an ordinary user may not move a spool"
# A copy of the spool that dan can read: the schedd must refuse him, not
# the file system.
COPY=$SB_ROOT/dancopy
cp -a "$SPOOL_A" "$COPY" && chown -R 2002:2002 "$COPY" && chmod -R u+rwX "$COPY" || sb_fail "no copy for dan"
for where in "$B" "$A"; do
    out=$(sb_run $where setpriv --reuid=dan --regid=dan --init-groups -- "$MOVE" -d "$COPY" -h $B 2>&1)
    rc=$?
    ((rc == 1)) || sb_fail "dan's move from $where exited $rc: $out"
    [[ $out == *"only an administrator of the cluster may move a spool"* ]] || sb_fail "dan's move from $where: $out"
done
(($(count_of "$LOGB" "is not an administrator; only an administrator may move a spool.") == 2)) ||
    sb_fail "B did not refuse dan twice: $(grep -F MOVE_SPOOL "$LOGB" | tail -5)"
grep -qF "User id 2002 (dan) from" "$LOGB" || sb_fail "the refusal does not name dan's uid"
[[ $(ls "$SB_ROOT/$B/spool" | grep '^job[0-9]' | tr '\n' ' ') == "job000001.ickpt.0 job000001.jcf " ]] ||
    sb_fail "a refused move left files in B's spool: $(ls "$SB_ROOT/$B/spool")"
echo "ok: dan is refused on B's socket and over the network; nothing is taken"

echo "== the administrator moves A's spool to B"
out=$(sb_run $A timeout 120 "$MOVE" -d "$SPOOL_A" -h $B 2>"$SB_ROOT/move.err")
rc=$?
((rc == 0)) || sb_fail "tqrmovespool exited $rc: $out $(cat "$SB_ROOT/move.err") $(grep -F MOVE_SPOOL "$LOGB" | tail -20)"
[[ $out == "The job spool records in $SPOOL_A are being moved to $B."$'\n'"The transfer is complete." ]] ||
    sb_fail "the command said: $out / $(cat "$SB_ROOT/move.err")"
for j in "$JA" "$JB" "${JOB[b]}" "${JOB[c]}" "${JOB[d]}" "${JOB[e]}"; do
    n=$(count_of "$LOGB" "The records for job $j@$B were successfully transferred.")
    ((n == 1)) || sb_fail "$n success records of $j"
    awk -F"$TAB" -v s="job=\"$j\",from=\"$A\",to=\"$B\"" '$2 == "in" && $3 == 156 && index($6, s) == 1 { print $7 }' \
        "$SB_ROOT/$A/neg.rec" | grep -qx "int:1" || sb_fail "the central manager did not re-home $j"
done
echo "ok: six jobs moved, each posted once; the central manager re-homed each"

echo "== the startds and the interface process heard of the move"
notice() {
    awk -F"$TAB" -v s="step=\"$2\",target=\"$B\"" '$2 == "in" && $3 == 156 && index($6, s) == 1 { print $7 }' \
        "$SB_ROOT/$1/startd.rec" | tr '\n' ' ' | sed 's/ $//'
}
[[ $(notice s1 "$JA.0") == int:1 && $(notice s1 "${JOB[b]}.0") == int:1 ]] || sb_fail "s1: $(notice s1 "$JA.0") / $(notice s1 "${JOB[b]}.0")"
[[ $(notice s2 "${JOB[c]}.0") == int:2 ]] || sb_fail "s2: $(notice s2 "${JOB[c]}.0")"
[[ $(notice s3 "${JOB[d]}.0") == int:3 ]] || sb_fail "s3: $(notice s3 "${JOB[d]}.0")"
grep -qF "The Startd on host s2 did not find the step ${JOB[c]}.0. Calling recovery function." "$LOGB" ||
    sb_fail "no recovery of ${JOB[c]}"
grep -qF "The Startd on host s3 reports that the step ${JOB[d]}.0 is already terminated." "$LOGB" ||
    sb_fail "s3's answer was not logged"
grep -qF "Talvo_Schedd failed to contact the Startd on host s4." "$LOGB" || sb_fail "s4 was not given up on"
grep -qF "Performing recovery on step ${JOB[e]}.0." "$LOGB" || sb_fail "no recovery of ${JOB[e]}"
wait_for "$S/ia.out" "movespool $B" 20 || sb_fail "the interface process did not follow its job: $(cat "$S/ia.out" "$S/ia.err")"
wait_for "$LOGB" "Job $JB tried to send schedd host update to PQE process 4 times. Forcing interactive job to complete." 60 ||
    sb_fail "the gone process of $JB did not make B complete it: $(grep -F "$JB" "$LOGB" | tail -5)"
echo "ok: s1 re-homed its two steps (1), s2 answered 2 and s3 3, s4 was recovered; the interface process follows B; a gone one makes B complete its job"

echo "== a central manager that does not know the job: one reset after the last job"
# A job of C; then C dies, and the central manager starts again: it fetches
# the jobs of the schedds it reaches (B's), not C's.
JC=$(sb_run $C setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -c '$SB_ROOT/$C/comm' d.jcf") || sb_fail "no job of C: $JC"
for ((i = 0; i < 300; i++)); do [[ $(state_on s3 "$JC.0") == *"3 "* ]] && break; sleep 0.1; done
[[ $(state_on s3 "$JC.0") == *"3 "* ]] || sb_fail "$JC does not run on s3"
mc_on $C
SPID=$SPID_C NPID=$NPID_C
schedd_stop KILL 10
NEGREC=$SB_ROOT/$A/neg.rec
kill -TERM "$NEG_PID"
for ((i = 0; i < 100; i++)); do kill -0 "$NEG_PID" 2>/dev/null || break; sleep 0.1; done
rm -f "$SB_ROOT/$A/neg.ports"
sb_bg $A neg2.out "$NEG" -f --autonomous --record "$SB_ROOT/$A/neg2.rec" --port-file "$SB_ROOT/$A/neg.ports" \
    --log "$SB_ROOT/$A/log/NegotiatorLog" || sb_fail "no central manager again"
wait_for "$SB_ROOT/$A/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up again"
NEGREC=$SB_ROOT/$A/neg2.rec
resets() { awk -F"$TAB" -v p="$B" '$2 == "in" && $3 == 22 && $5 == p' "$NEGREC" | wc -l; }
for ((i = 0; i < 100; i++)); do [[ $(awk -F"$TAB" '$2 == "out" && $3 == 118' "$NEGREC") ]] && break; sleep 0.1; done
r0=$(resets)
out=$(sb_run $A timeout 120 "$MOVE" -d "$SB_ROOT/$C/spool" -h $B 2>&1) || sb_fail "moving C's spool: $out"
awk -F"$TAB" -v s="job=\"$JC\"" '$2 == "in" && $3 == 156 && index($6, s) == 1 { print $7 }' "$NEGREC" |
    grep -qx "int:2" || sb_fail "the central manager did not answer 2 for $JC"
grep -qF "CM did not recognize the job, setting sendResetCM." "$LOGB" || sb_fail "no reset flag set"
(($(count_of "$LOGB" "Processed last job now calling resetCM.") == 1)) || sb_fail "not one resetCM"
for ((i = 0; i < 50; i++)); do (($(resets) > r0)) && break; sleep 0.1; done
(($(resets) == r0 + 1)) || sb_fail "$(($(resets) - r0)) ScheddResets from B after the move"
(($(count_of "$LOGB" "The records for job $JC@$B were successfully transferred.") == 1)) || sb_fail "no success of $JC"
echo "ok: the central manager answered 2 for $JC; B sent one ScheddReset after the request's last job"

echo "== each job is B's under B's own key, with its files"
# B's own job has key 1; A's six jobs came under the keys 2 to 7 in their
# order (the interactive ones, 2 and 7, have no files), C's job under 8,
# whatever their keys were in A's and C's spools (1 to 6, and 1).
keys=$(ls "$SB_ROOT/$B/spool" | sed -n 's/^job0*\([0-9]*\)\.ickpt\.0$/\1/p' | sort -n | tr '\n' ' ')
[[ $keys == "1 3 4 5 6 8 " ]] || sb_fail "B's executables: $keys ($(ls "$SB_ROOT/$B/spool"))"
(($(ls "$SB_ROOT/$B/spool" | grep -c '^job[0-9]*\.jcf$') == 6)) || sb_fail "B's job command files: $(ls "$SB_ROOT/$B/spool")"
cmp -s "$SPOOL_A/job000002.jcf" "$SB_ROOT/$B/spool/$(ls "$SB_ROOT/$B/spool" | grep '\.jcf$' | sed -n 2p)" ||
    sb_fail "a moved job command file differs from A's"
# A's records stay as they were: the move reads A's spool and changes nothing.
(($(ls "$SPOOL_A" | grep -c '^job[0-9]*\.ickpt\.0$') == 4)) || sb_fail "A's spool changed: $(ls "$SPOOL_A")"
echo "ok: B holds the four batch jobs' executables and command files under its keys; A's spool is untouched"

echo "== B keeps the jobs across a restart; a second move finds them all there"
mc_on $B
SPID=$SPID_B NPID=$NPID_B
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "schedd B ended with $SSTATUS"
# What B holds of the jobs: the names and contents of their spool files.
held() { (cd "$SB_ROOT/$B/spool" && md5sum job[0-9]*); }
before=$(held)
schedd_up
SPID_B=$SPID NPID_B=$NPID
out=$(sb_run $A timeout 120 "$MOVE" -d "$SPOOL_A" -h $B 2>"$SB_ROOT/move1.err")
rc=$?
((rc == 1)) || sb_fail "the second move exited $rc: $out"
for j in "$JA" "${JOB[b]}" "${JOB[c]}" "${JOB[d]}" "${JOB[e]}"; do
    [[ $out == *"The records for job $j were not transferred."* ]] || sb_fail "no line for $j: $out"
    grep -qF "7261-731 The Talvo_schedd on host $B is already managing a job that has the same job identifier as job $j." \
        "$SB_ROOT/move1.err" || sb_fail "no duplicate text for $j: $(cat "$SB_ROOT/move1.err")"
done
[[ $(held) == "$before" ]] || sb_fail "the duplicates changed B's spool: $(diff <(echo "$before") <(held))"
echo "ok: after B's restart each job is a duplicate (3, -1); B's jobs and files stay as they were"

echo "== a drained target answers 2 and -38"
sb_run $B "$MASTERD/Talvo_master" --send 45 -c "$SB_ROOT/$B/comm" >/dev/null 2>&1 || sb_fail "no drain of B"
wait_for "$LOGB" "DRAIN_COMMAND: Schedd is draining." 10 || sb_fail "B did not drain"
out=$(sb_run $A "$MOVE" -d "$SPOOL_A" -h $B 2>"$SB_ROOT/move2.err")
rc=$?
((rc == 1)) || sb_fail "the move to a drained schedd exited $rc: $out"
[[ $out == *"The records for job $JA were not transferred."* ]] || sb_fail "no line for $JA: $out"
grep -qF "7261-726 The Talvo_schedd on host $B is in the drained state." "$SB_ROOT/move2.err" ||
    sb_fail "the drained text: $(cat "$SB_ROOT/move2.err")"
[[ $out == *"is drained."* || $(cat "$SB_ROOT/move2.err") == *"is drained."* ]] || sb_fail "no reason: $out"
[[ $out != *"The transfer is complete."* ]] || sb_fail "a refused transfer reported complete"
echo "ok: exit 1 with the drained text"

kill -INT "$(sb_run $A pgrep -u carol -f "tqsubmit -I" | head -1)" 2>/dev/null
mc_on $B
SPID=$SPID_B NPID=$NPID_B
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "schedd B ended with $SSTATUS"
echo "PASS: a failed schedd's spool is taken over by the other schedd of the cluster"
