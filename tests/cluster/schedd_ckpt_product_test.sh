#!/usr/bin/env bash
# The checkpoint product's support against the real schedd on a one-machine
# cluster (the autonomous central manager and startd): a checkpointable
# parallel step (an Ombrigrid step) gets its addresses from the outside
# address server's double (tq_fake_vipserver; no such server exists here),
# the schedd mounts its alias through the recording interface tool at
# /etc/ifconfig (also a double) with the exact argument vector, writes
# .ckpt_vip.dat byte for byte and the job-id file (the id and a NUL) as the
# job's owner, and at the step's end removes the alias and gives every
# address back.  The checkpoint directory goes to the checkpoint file list,
# whose cleanup program runs as the administrative user (TalvoUserid) with
# the snapshot and the interval (its path, which holds a blank, a quote and
# ";", and the list's line arrive unchanged); no line of the list is lost.  A step whose
# checkpoint directory the owner cannot write is rejected, with its reason,
# and the daemon goes on.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, the address server's double.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
VIPSRV=${4:?address server double}
source "$(dirname "$0")/schedd_lib.sh"
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
HIST=$HR/spool/history
NEG=$PEERS/Talvo_negotiator
TAB=$'\t'

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")
chmod o+x "$(dirname "$SB_ROOT")" "$SB_RUN_DIR" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
sb_run $H useradd --no-create-home --home-dir "$HR/home/carol" --shell /usr/sbin/nologin --uid 2001 \
    --user-group carol || sb_fail "cannot add carol"
sb_run $H useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --uid 2050 \
    --user-group talvoadm || sb_fail "cannot add the administrative user"
U=$HR/home/carol
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
CK="$U/ck pt;x'y"
printf '#!/bin/sh\nsleep 3\nhostname\n' >"$U/par.sh" && chmod 0755 "$U/par.sh"
printf 'executable = ./par.sh\noutput = par.out\njob_type = parallel\nnode = 1\ncheckpoint = yes\nckpt_dir = %s\nqueue\n' \
    "$CK" >"$U/par.jcf"
printf 'executable = ./par.sh\noutput = bad.out\njob_type = parallel\nnode = 1\ncheckpoint = yes\nckpt_dir = /etc/talvoren/nope\nqueue\n' \
    >"$U/bad.jcf"
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for carol"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}

# The recording interface tool: one line per run, each argument in [].
IFREC=$HR/ifconfig.rec
sb_write_file $H /etc/ifconfig <<EOT || sb_fail "no interface tool"
#!/bin/sh
for a in "\$@"; do printf '[%s]' "\$a"; done >>'$IFREC'
echo >>'$IFREC'
EOT
sb_run $H chmod 0755 /etc/ifconfig || sb_fail "cannot make the interface tool runnable"
# The cleanup program: who runs it, its arguments, the snapshot's lines.
CLREC=$HR/cleanup.rec
# Its path holds a blank, a quote and ";": it arrives unchanged, as one word.
CLEAN="$HR/clean up;x'y.sh"
cat >"$CLEAN" <<EOT
#!/bin/sh
{ echo "uid=\$(id -u) argc=\$# interval=\$2"; echo "prog=\$0"; cat "\$1"; echo "--"; } >>'$CLREC'
EOT
chmod 0755 "$CLEAN" && touch "$CLREC" && chmod 0666 "$CLREC" || sb_fail "no cleanup program"

VIPREC=$HR/vip.rec
sb_bg $H vip.out "$VIPSRV" --port 9700 --record "$VIPREC" --pool 10.77.0 --first 1 --last 40 ||
    sb_fail "no address server"
sb_wait_port $H 9700 tcp 10 || sb_fail "the address server does not listen"

schedd_config SCHEDD_INTERVAL=2 NEGOTIATOR_INTERVAL=2 MACHINE_UPDATE_INTERVAL=2 "machine_list=$H" \
    "OMBRIX_VIPSERVER=10.254.0.11:9700" CKPT_CLEANUP_INTERVAL=2 "CKPT_CLEANUP_PROGRAM=$CLEAN" \
    STEP_REJECT_LIMIT=2 || sb_fail "configuration not loaded"
sed 's/^TalvoUserid = .*/TalvoUserid = talvoadm/' "$EX/one-machine/Talvo.cfg" | sb_write_file $H /etc/Talvo.cfg &&
    sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "cannot name the administrative user"
sb_bg $H neg.out "$NEG" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list "$H" --central-manager $H --max-starters 1 --update-interval 2
schedd_up

until_file() { # FILE PATTERN SECONDS
    local i
    for ((i = 0; i < $3 * 10; i++)); do grep -qF -- "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
    return 1
}

echo "== an Ombrigrid step's first start"
p=$(submit par) || sb_fail "tqsubmit par: $p"
S=$p.0
until_file "$VIPREC" "GET 3 $S" 30 || sb_fail "no addresses asked for $S: $(cat "$VIPREC"; grep -F "$S" "$SCHEDLOG" | tail)"
F="$CK/.ckpt_vip.dat"
until_file "$IFREC" "alias" 20 || sb_fail "no alias mounted: $(grep -F CKPT "$SCHEDLOG" | tail)"
[[ $(sed -n 1p "$IFREC") == "[eth0][alias][10.77.0.3][netmask][255.255.255.0][up]" ]] ||
    sb_fail "the interface tool got: $(cat "$IFREC")"
want="TQ_API_VERSION::version=410
STEP_PQE::virtual_ip=10.77.0.2
STEP::step_pmd_count=1
STEP_PMD::virtual_ip=10.77.0.1:task_instance_count=1
TASK_INSTANCE::task_id=0:task_instance_adapter_count=0"
for ((i = 0; i < 100; i++)); do [[ -f $F ]] && break; sleep 0.1; done
[[ $(cat "$F") == "$want" && $(tail -c 1 "$F" | od -An -c | tr -d ' ') == '\n' ]] ||
    sb_fail ".ckpt_vip.dat is not as written: $(od -c "$F" | head -20)"
[[ $(stat -c "%u %a" "$F") == "2001 644" ]] || sb_fail ".ckpt_vip.dat: $(stat -c "%u %a" "$F")"
[[ $(od -An -c "$CK/.ombrigrid_job_id.dat" | tr -d ' \n') == "${p}\\0" ]] ||
    sb_fail "the job-id file: $(od -c "$CK/.ombrigrid_job_id.dat")"
[[ $(stat -c %u "$CK/.ombrigrid_job_id.dat") == 2001 ]] || sb_fail "the job-id file is not carol's"
ls /tmp | grep -q '^\.ckpt_vip\|^\.ombrigrid' && sb_fail "a checkpoint file in /tmp"
echo "ok: three addresses, the alias on eth0, both files byte for byte as carol"

echo "== the step's end gives everything back"
wait_history "$S" 1 60 || sb_fail "$S never ended: $(grep -F "$S" "$SCHEDLOG" | tail -8)"
until_file "$IFREC" "delete" 10 || sb_fail "the alias stays: $(cat "$IFREC")"
[[ $(sed -n 2p "$IFREC") == "[eth0][delete][10.77.0.3]" && $(wc -l <"$IFREC") == 2 ]] ||
    sb_fail "the interface tool got: $(cat "$IFREC")"
until_file "$VIPREC" "RELEASE" 10 || sb_fail "nothing released: $(cat "$VIPREC")"
[[ $(grep '^RELEASE' "$VIPREC") == "RELEASE 10.77.0.2 10.77.0.3 10.77.0.1" ]] ||
    sb_fail "released: $(grep '^RELEASE' "$VIPREC")"
echo "ok: the alias removed once, the three addresses released"

echo "== the checkpoint file list's cleanup, as the administrative user"
until_file "$CLREC" "$CK" 20 || sb_fail "the cleanup program never saw $CK: $(cat "$CLREC"; grep CkptFileCleanup "$SCHEDLOG" | tail -4)"
head -1 "$CLREC" | grep -qx "uid=2050 argc=2 interval=2" || sb_fail "the cleanup program ran as: $(head -1 "$CLREC")"
[[ $(sed -n 2p "$CLREC") == "prog=$CLEAN" ]] || sb_fail "the program's path changed: $(sed -n 2p "$CLREC")"
grep -qxF -- "$CK" "$CLREC" || sb_fail "the list's line changed: $(cat "$CLREC")"
# The program left the snapshot as it was: the line stays in the list.
sleep 3
grep -qxF -- "$CK" "$HR/spool/ckpt_file_list" || sb_fail "a line of the list was lost: $(cat "$HR/spool/ckpt_file_list")"
(($(grep -cxF -- "$CK" "$HR/spool/ckpt_file_list") == 1)) || sb_fail "the line was doubled"
ls "$HR/spool" | grep -q '^ckpt_file_list_' && sb_fail "a snapshot stays in the spool"
echo "ok: uid 2050, its path, the snapshot and the interval, the line unchanged and kept"

echo "== a checkpoint directory the owner cannot write rejects the step"
b=$(submit bad) || sb_fail "tqsubmit bad: $b"
until_file "$SCHEDLOG" "$b.0: Errors encountered while adding Ombrigrid virtual IP addresses to job step." 30 ||
    sb_fail "no rejection: $(grep -F "$b.0" "$SCHEDLOG" | tail)"
grep -qF "$b.0: Errors encountered while saving Ombrigrid Job Id for job step." "$SCHEDLOG" ||
    sb_fail "no job-id message"
[[ ! -e /etc/talvoren/nope ]] || sb_fail "a directory was made where carol may not"
sleep 1
kill -0 "$DPID" 2>/dev/null || sb_fail "the schedd ended"
sb_wait_port $H 9605 tcp 5 || sb_fail "the schedd does not listen any more"
echo "ok: rejected with both texts, the daemon goes on"
echo "PASS: an Ombrigrid step's files, alias and addresses, and the checkpoint file list's cleanup"
