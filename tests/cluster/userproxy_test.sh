#!/usr/bin/env bash
# The user proxy, installed as an administrator installs it:
# - the schedd's channel (its own UserProxyProcess, driven by a tool run as
#   root) starts the installed tquserproxy, hands it carol's credential,
#   reads ready 1 and deletes, copies, sends and receives carol's files,
#   which end owned by carol; a file carol may not read or write is
#   refused with the proxy's message, and a receive that fails leaves no
#   file and no temporary; a command file is parsed again as carol, also
#   with a submit directory that holds a blank;
# - run by an ordinary user, neither the channel (its child cannot be made
#   root) nor the proxy's first stage takes on carol, and her files stay;
# - with CREDENTIAL_PROXY on, the starter of carol's step gets her
#   credential only once the schedd runs a credential proxy for the step:
#   a tquserproxy with every id carol's (root cannot be taken back), ended
#   when the step goes;
# - a job of carol's that names cluster input files has them copied as
#   carol before the schedd takes it; one she may not read refuses the job
#   (tqsubmit exit 1 with the reason).
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
TOOL=${TQ_TOOLS:?build tree tools}/tq_userproxy_tool
DUMP=$TQ_TOOLS/tq_history_dump
HIST=$HR/spool/history

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")
U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --uid 2001 --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U/in" "$U/out" "$HR/rootonly" && chmod 0755 "$HR" "$HR/home" && chmod 0700 "$HR/rootonly" ||
    sb_fail "no directories"
schedd_config SCHEDD_INTERVAL=2 CREDENTIAL_PROXY=true || sb_fail "configuration not loaded"

tool() { sb_run $H "$TOOL" "$BIN" "$@"; }
owner() { sb_run $H stat -c %U:%G "$1"; }
expect() {  # OUTPUT PATTERN WHAT
    grep -qF -- "$2" <<<"$1" || sb_fail "$3: no \"$2\" in: $1"
}

echo "== delete, copy, send and receive as carol"
printf 'one\n' >"$U/in/a"
head -c 1048576 /dev/urandom >"$U/in/big"
printf 'gone\n' >"$U/in/del"
printf 'secret\n' >"$HR/rootonly/s"
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
out=$(tool delete carol "$U/in/del" "$HR/rootonly/s")
expect "$out" "rc=-2" "delete"
expect "$out" "7288-894 The tquserproxy child process of the Schedd on proxyhost could not delete all files." "delete"
expect "$out" "7288-865 The unlink of file $HR/rootonly/s failed, errno=13" "delete"
[[ ! -e $U/in/del && -e $HR/rootonly/s ]] || sb_fail "delete: carol's file stays or root's went"
out=$(tool copy carol "$U/in/a" "$U/out/a.copy")
expect "$out" "rc=0" "copy"
[[ $(owner "$U/out/a.copy") == carol:carol && $(cat "$U/out/a.copy") == one ]] ||
    sb_fail "copy: $(ls -l "$U/out")"
out=$(tool transfer carol carol "$U/in/a" "$U/out/a" "$U/in/big" "$U/out/big")
expect "$out" "send=0 receive=0" "transfer"
cmp -s "$U/in/big" "$U/out/big" && [[ $(owner "$U/out/big") == carol:carol && $(cat "$U/out/a") == one ]] ||
    sb_fail "transfer: $(ls -l "$U/out")"
echo "ok: carol's files removed, copied and moved, owned by carol"

echo "== what carol may not read or write"
out=$(tool transfer carol carol "$HR/rootonly/s" "$U/out/s")
expect "$out" "send=-2 receive=-1" "unreadable"
expect "$out" "7288-868 Cannot open the input file $HR/rootonly/s, errno = 13" "unreadable"
[[ ! -e $U/out/s ]] || sb_fail "a file carol may not read arrived"
before=$(ls -A "$HR/rootonly")
out=$(tool transfer carol carol "$U/in/a" "$HR/rootonly/new")
expect "$out" "receive=-2" "unwritable"
expect "$out" "7288-866 Cannot open output file $HR/rootonly/" "unwritable"
[[ $(ls -A "$HR/rootonly") == "$before" ]] || sb_fail "a file or a temporary was left: $(ls -A "$HR/rootonly")"
out=$(tool copy carol "$U/in/a" "$HR/rootonly/c")
expect "$out" "rc=-2" "copy into root's directory"
expect "$out" "is unable to open output file $HR/rootonly/" "copy into root's directory"
[[ $(ls -A "$HR/rootonly") == "$before" ]] || sb_fail "the copy left something: $(ls -A "$HR/rootonly")"
echo "ok: refused with the proxy's messages, nothing half-written"

echo "== a command file parsed again as carol"
printf 'executable = /bin/true\nqueue\n' >"$U/in/job.jcf"
sb_run $H chown carol:carol "$U/in/job.jcf"
out=$(tool reparse carol "$U/in/job.jcf" 1)
expect "$out" "rc=0 steps=1 job=9" "re-parse"
out=$(tool reparse carol "$U/in/job.jcf" 2)
expect "$out" "rc=-3" "re-parse with another step count"
expect "$out" "7288-878" "re-parse with another step count"
mkdir -p "$U/my dir;x" && sb_run $H chown carol:carol "$U/my dir;x"
out=$(tool reparse carol "$U/in/job.jcf" 1 "$U/my dir;x")
expect "$out" "rc=0 steps=1 job=9" "re-parse in a directory with a blank"
echo "ok: the job came back, also from a directory with a blank and a ';'; a different step count is refused"

echo "== an ordinary user cannot have the proxy take on carol"
UTOOL=$(sb_user_copy "$TOOL") || sb_fail "cannot copy the tool for the user"
printf 'stays\n' >"$U/in/stays" && sb_run $H chown carol:carol "$U/in/stays"
out=$(sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- env "LD_LIBRARY_PATH=${TQ_PREFIX:?}/lib" "$UTOOL" "$BIN" delete carol "$U/in/stays")
expect "$out" "rc=-2" "ordinary user"
expect "$out" "7288-884 The Schedd on proxyhost cannot spawn the process to call $BIN/tquserproxy, errno = 1" \
    "ordinary user"
# The proxy itself, started by the user with "-i": nothing to take on.
sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups -- "$BIN/tquserproxy" -i -d </dev/null >/dev/null 2>&1
rc=$?
[[ $rc == 1 ]] || sb_fail "tquserproxy -i as an ordinary user ended with $rc, not 1"
[[ -e $U/in/stays ]] || sb_fail "carol's file went"
echo "ok: without root neither the channel nor the proxy's first stage takes on carol"

echo "== the credential proxy of carol's step"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 2
schedd_up
printf '#!/bin/sh\nsleep 4\nid -un\n' >"$U/slow.sh" && chmod 0755 "$U/slow.sh"
printf 'executable = ./slow.sh\noutput = slow.$(jobid).out\nnotification = never\nqueue\n' >"$U/slow.jcf"
sb_run $H chown carol:carol "$U/slow.sh" "$U/slow.jcf"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
j=$(sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' slow.jcf") || sb_fail "tqsubmit: $j"
pid=""
for ((i = 0; i < 100; i++)); do
    pid=$(sb_run $H pgrep -u carol -f "tquserproxy -f -d" | head -1)
    [[ -n $pid ]] && break
    sleep 0.1
done
[[ -n $pid ]] || sb_fail "no credential proxy of carol: $(sb_run $H ps -eo user,pid,args)"
st=$(sb_run $H cat /proc/$pid/status)
grep -qP '^Uid:\t2001\t2001\t2001\t2001$' <<<"$st" && grep -qP '^Gid:\t2001\t2001\t2001\t2001$' <<<"$st" ||
    sb_fail "the proxy's ids are not all carol's: $(grep -E '^(Uid|Gid|Groups)' <<<"$st")"
wait_history --job "$j" 1 30 || sb_fail "no record of $j: $(grep -iE "proxy|credential|JOB_START|SEND_CRED" "$SCHEDLOG" | tail -20; grep -P "\t(63|81)\t" "$HR/startd.rec" | tail; cat "$U"/slow.*.out)"
[[ $(cat "$U/slow.${j##*.}.out") == carol ]] || sb_fail "the step did not run as carol"
for ((i = 0; i < 100; i++)); do
    [[ -z $(sb_run $H pgrep -f tquserproxy) ]] && break
    sleep 0.1
done
[[ -z $(sb_run $H pgrep -f tquserproxy) ]] || sb_fail "a proxy is left: $(sb_run $H pgrep -af tquserproxy)"
echo "ok: the step's credential proxy ran with carol's ids only, and went with the step"
echo "== cluster input files of a job of this cluster, copied as carol before it is taken"
printf 'input\n' >"$U/in/data"
printf 'executable = /bin/true\ncluster_input_file = in/data out/data.copy\nnotification = never\nqueue\n' >"$U/cf.jcf"
printf 'executable = /bin/true\ncluster_input_file = %s out/s.copy\nnotification = never\nqueue\n' \
    "$HR/rootonly/s" >"$U/cfbad.jcf"
sb_run $H chown carol:carol "$U/in/data" "$U/cf.jcf" "$U/cfbad.jcf"
j=$(sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' cf.jcf") || sb_fail "tqsubmit cf.jcf: $j"
[[ $(cat "$U/out/data.copy" 2>/dev/null) == input && $(owner "$U/out/data.copy") == carol:carol ]] ||
    sb_fail "the input file was not copied as carol: $(ls -l "$U/out")"
wait_history --job "$j" 1 30 || sb_fail "no record of $j"
out=$(sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
    sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' cfbad.jcf" 2>&1)
rc=$?
[[ $rc == 1 ]] || sb_fail "a job whose input file carol may not read: tqsubmit ended with $rc: $out"
expect "$out" "the cluster input files cannot be copied" "unreadable input file"
expect "$out" "$HR/rootonly/s" "unreadable input file"
[[ ! -e $U/out/s.copy ]] || sb_fail "a file carol may not read was copied"
grep -q "(QELMOR)void ZmDaemon::jobArrivedFromSubmit(TqStream&): " "$SCHEDLOG" || sb_fail "the refusal is not logged"
echo "ok: the input file copied as carol; one she may not read refuses the job with the reason"
schedd_stop TERM 20
sb_run $H pgrep -u carol >/dev/null && sb_fail "a process of carol is left: $(sb_run $H pgrep -au carol)"
echo "PASS: the user proxy moves, copies and deletes as the user, refuses what the user may not, and holds a step's credential"
