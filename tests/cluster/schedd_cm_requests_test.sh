#!/usr/bin/env bash
# The central manager's resynchronisation against the scripted central
# manager stand-in (Talvo_negotiator --script): SendAllJobs on an empty
# spool and on a spool filled with jobs, EnableNegotiatorQueue, refusals from
# machines that are not the central manager (the connection stays in step),
# and RemoteSendAllJobs and RemoteEnableNegotiatorQueue from the central
# manager of a configured remote cluster only.
# Arguments: the directory of the programs, the examples directory, the
# directory of the peers, the directory of tq_schedd_fill.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
FILL=${4:?fill tool dir}/tq_schedd_fill
source "$(dirname "$0")/schedd_lib.sh"
NEG=$PEERS/Talvo_negotiator

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host node2 10.254.0.12 || sb_fail "cannot add node2"
sb_host stranger 10.254.0.13 || sb_fail "cannot add the stranger"
sb_host farcm 10.254.0.14 || sb_fail "cannot add farcm"

# A remote cluster "far" whose central manager is farcm.
schedd_config SCHEDD_INTERVAL=60 "machine_list=$H node2" multicluster=true || sb_fail "configuration not loaded"
printf 'far: type = cluster\n    central_manager_list = farcm\n' |
    sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' || sb_fail "cannot add the remote cluster"
sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "configuration with the remote cluster not loaded"

rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"


schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"

# -- an empty spool: type word 29, count 0, end of record; 118 acknowledged ---
script $H empty "25" "118" || sb_fail "script on an empty spool failed: $OUT"
sb_expect_eq "25 on an empty spool" "25 SendAllJobs jobs:[] count:0" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "118 acknowledged" "118 EnableNegotiatorQueue int:1" "$(sed -n 2p <<<"$OUT")"
wait_for "$SCHEDLOG" "SendAllJobs completed, sent 0 jobs." 5 || sb_fail "no completion line"
grep -qF "The negotiator queue and the job-update queue to $H are drained." "$SCHEDLOG" ||
    sb_fail "the queues were not drained"
n=$(grep -nF "The negotiator queue to $H is unblocked." "$SCHEDLOG" | head -1 | cut -d: -f1)
j=$(grep -nF "The job-update queue to $H is unblocked." "$SCHEDLOG" | head -1 | cut -d: -f1)
[[ -n $n && -n $j && $n -lt $j ]] || sb_fail "the queues were not unblocked in order (lines $n, $j)"
echo "ok: both queues unblocked, the negotiator queue first"

# -- refusals: not read, not answered, and the connection stays in step -------
script node2 refused "25 --no-answer" "2 --no-answer" "30 --reply s,i" ||
    sb_fail "the connection did not stay in step after the refusals: $OUT"
sb_expect_eq "25 from node2" "25 SendAllJobs -" "$(sed -n 1p <<<"$OUT")"
[[ $(sed -n 3p <<<"$OUT") =~ ^30\ GetJobid\ string:\"$H\"\ int:[0-9]+$ ]] ||
    sb_fail "the request after the refusals was not answered: $OUT"
grep -qF "Transaction SendAllJobs (25) from node2 refused: only the central manager may send it." "$SCHEDLOG" ||
    sb_fail "SendAllJobs from node2 not refused"
grep -qF "Transaction MachineFailure (2) from node2 refused: only the central manager may send it." "$SCHEDLOG" ||
    sb_fail "MachineFailure from node2 not refused"
grep -qF "Filter prevented transaction from executing." "$SCHEDLOG" || sb_fail "no filter line"
echo "ok: refusals from a machine of the cluster keep the connection in step"

# A host outside the cluster is closed at accept: none of its requests is
# read.
script stranger refused "25 --no-answer" "30 --no-answer"
wait_for "$SCHEDLOG" "which is not a machine of the cluster, are closed." 5 || sb_fail "stranger's connection not closed at accept"
grep -qF "from stranger refused" "$SCHEDLOG" && sb_fail "a request of the stranger was read"

# -- 181 and 182: only from the configured remote central manager ------------
script $H remote "181 s:far --no-answer" "182 --no-answer" "30 --reply s,i" || sb_fail "script failed: $OUT"
grep -qF "Transaction RemoteSendAllJobs (181) from $H refused" "$SCHEDLOG" || sb_fail "181 from the local CM admitted"
grep -qF "Transaction RemoteEnableNegotiatorQueue (182) from $H refused" "$SCHEDLOG" ||
    sb_fail "182 from the local CM admitted"
script stranger remote "181 s:far --no-answer" "30 --no-answer"
grep -qF "RemoteSendAllJobs (181) from stranger" "$SCHEDLOG" && sb_fail "181 from a stranger read"
# The remote central manager's daemon on the plain port, sealed with the key
# that every host of this world shares: the key proves this cluster's
# daemons, not another cluster's, and the request is refused (another
# cluster's central manager is taken on the SSL port only: the two-cluster
# tests serve it there). The connection stays in step.
script farcm remote "181 s:far --no-answer" "182 --no-answer" "30 --no-answer"
for name in "RemoteSendAllJobs (181)" "RemoteEnableNegotiatorQueue (182)"; do
    grep -qF "Transaction $name from farcm refused: only the central manager of a remote cluster may send it." \
        "$SCHEDLOG" || sb_fail "$name from the remote central manager on the plain port not refused"
done
wait_for "$SCHEDLOG" "Transaction GetJobid (30) from farcm refused" 5 || sb_fail "farcm's request after 181 and 182 not read"
grep -qF "The request came on no SSL connection." "$SCHEDLOG" || sb_fail "no proof line for the plain port"
echo "ok: 181 and 182 from the remote central manager on the plain port refused, sealed with the key"
# A user on the remote central manager's host: refused as well.
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to nobody"
CLIENT_U=$(sb_user_copy "$PEERS/tq_peer_client") || sb_fail "cannot copy tq_peer_client for nobody"
for row in "181 RemoteSendAllJobs s:far" "182 RemoteEnableNegotiatorQueue"; do
    read -r code name items <<<"$row"
    sb_run farcm setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=$TQ_PREFIX/lib" \
        "$CLIENT_U" $H 9605 $code 3 2 $items >/dev/null 2>&1
    wait_for "$SCHEDLOG" "Transaction $name ($code) from farcm refused" 5 || sb_fail "$name from nobody on farcm admitted"
done
echo "ok: 181 and 182 from a user on the remote central manager's host refused"
script farcm other "25 --no-answer" "30 --no-answer" || sb_fail "script failed: $OUT"
grep -qF "Transaction SendAllJobs (25) from farcm refused" "$SCHEDLOG" || sb_fail "25 from the remote CM admitted"
wait_for "$SCHEDLOG" "Transaction GetJobid (30) from farcm refused" 5 || sb_fail "farcm's next request was not read"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"

# -- a filled spool: every job of the central manager's scheduler once ------
mapfile -t ids < <(sb_run $H "$FILL" --spool "$HR/spool" --jobs 4 --host $H) || sb_fail "cannot fill the spool"
[[ ${#ids[@]} == 4 ]] || sb_fail "fill stored ${#ids[@]} jobs"
sb_run $H "$FILL" --spool "$HR/spool" --jobs 1 --host $H --scheduler ext_sched_1 >/dev/null ||
    sb_fail "cannot store the external scheduler's job"
: >"$SCHEDLOG"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not start on the filled spool"
script $H filled "25" "118" || sb_fail "script on the filled spool failed: $OUT"
want="25 SendAllJobs jobs:[$(printf '"%s",' "${ids[@]}" | sed 's/,$//')] count:4"
sb_expect_eq "25 on the filled spool" "$want" "$(sed -n 1p <<<"$OUT")"
sb_expect_eq "118 after the job list" "118 EnableNegotiatorQueue int:1" "$(sed -n 2p <<<"$OUT")"
grep -qF "SendAllJobs completed, sent 4 jobs." "$SCHEDLOG" || sb_fail "no completion line for 4 jobs"
# The record of the script holds each exchange.
[[ $(awk -F'\t' '$2 == "out" && $3 == 25' "$SB_ROOT/$H/filled.rec" | wc -l) == 1 ]] || sb_fail "25 not recorded"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: the central manager's resynchronisation"
