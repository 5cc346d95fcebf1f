#!/usr/bin/env bash
# The resource manager's query service on a one-machine cluster n1 with the
# real schedd and resource manager and the autonomous central manager and
# startd, asked by a client built on the command interface's query calls:
# jobs submitted with tqsubmit are answered with their steps and the
# ending integer (1 for root, an administrator, 0 for the user carol), a
# job list overrides the other filters, an empty class filter selects
# nothing, one named step of three sends its job once with that step, the
# machine and region queries answer, queries during a burst of submissions
# see whole jobs only, and a request announcing 2,000 million job
# identifiers is refused without an answer while the daemon serves on.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, the query client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
CLIENT_BUILT=${4:?query client}
source "$(dirname "$0")/schedd_lib.sh"
RMLOG=$HR/log/ResMgrLog

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
_SB_BG_LOGS+=("$H:$RMLOG" "$H:$HR/log/StartLog")

U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 600\n' >"$U/slow.sh" && chmod 0755 "$U/slow.sh" || sb_fail "no job program"
# one.jcf: one step; three.jcf: three steps of the class batch.
printf 'executable = ./slow.sh\nnotification = never\nqueue\n' >"$U/one.jcf"
printf 'executable = ./slow.sh\nclass = batch\nnotification = never\nqueue\nqueue\nqueue\n' >"$U/three.jcf"
sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
CLIENT=$(sb_user_copy "$CLIENT_BUILT") || sb_fail "cannot copy the query client for the user"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $1.jcf"
}
# ask [ARGS...]: the query as root; as_carol [ARGS...]: as carol.
ask() { sb_run $H "$CLIENT" "$@"; }
as_carol() { sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i PATH=/usr/bin:/bin "$CLIENT" "$@"; }

schedd_config SCHEDD_INTERVAL=2 RESOURCE_MGR_DEBUG=D_RESMGR || sb_fail "configuration not loaded"
sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
    --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
resmgr_start || sb_fail "the resource manager did not come up"
autonomous_startd $H --machine-list $H --max-starters 2
schedd_up

# wait_jobs N: until the job query answers N jobs.
wait_jobs() {
    local i n
    for ((i = 0; i < 300; i++)); do
        n=$(ask jobs 2>/dev/null | grep -c '^job ')
        ((n >= $1)) && return 0
        sleep 0.1
    done
    return 1
}

echo "== jobs and their steps, ended by the ending integer"
j3=$(submit three) || sb_fail "tqsubmit three: $j3"
j1=$(submit one) || sb_fail "tqsubmit one: $j1"
wait_jobs 2 || sb_fail "the jobs did not reach the resource manager: $(ask jobs 2>&1)"
out=$(ask jobs) || sb_fail "the query failed: $out"
sb_expect_eq "every job, root" "job $j3 $j3.0,$j3.1,$j3.2
job $j1 $j1.0
ending 1" "$out"
out=$(as_carol jobs) || sb_fail "carol's query failed: $out"
sb_expect_eq "every job, carol" "job $j3 $j3.0,$j3.1,$j3.2
job $j1 $j1.0
ending 0" "$out"
echo "ok: both jobs with all their steps; ending 1 for root, 0 for carol"

echo "== the forms and filters of a job query"
sb_expect_eq "a job list overrides the owner filter" "job $j1 $j1.0
ending 1" "$(ask jobs -j "$j1" -u nobody)"
sb_expect_eq "an empty class filter selects nothing" "ending 1" "$(ask jobs --flags 0x20)"
sb_expect_eq "the class filter" "job $j3 $j3.0,$j3.1,$j3.2
ending 1" "$(ask jobs --flags 0x20 --class batch)"
sb_expect_eq "one named step of three" "job $j3 $j3.1
ending 1" "$(ask jobs -s "$j3.1")"
sb_expect_eq "a step by its job and by name: the job once" "job $j3 $j3.0,$j3.1,$j3.2
ending 1" "$(ask jobs -j "$j3" -s "$j3.1")"
sb_expect_eq "owner and schedd host" "job $j3 $j3.0,$j3.1,$j3.2
job $j1 $j1.0
ending 1" "$(ask jobs -u carol -h "$H")"
sb_expect_eq "another schedd host" "ending 1" "$(ask jobs -u carol -h elsewhere)"
sb_expect_eq "an unknown job" "job $j1 $j1.0
ending 1" "$(ask jobs -j "$H.999" "$j1")"
grep -qF "Job $H.999 does not exist" "$RMLOG" || sb_fail "the unknown job was not logged"
echo "ok: job and step lists, owner, class and host filters"

echo "== machines and regions"
# A machine is listed once it has reported to the resource manager (the
# schedd's ScheddInfo, the startd's StartdInfo).
for ((i = 0; i < 300; i++)); do
    [[ $(ask machines) == "machine $H"* ]] && break
    sleep 0.1
done
sb_expect_eq "every machine" "machine $H
ending 1" "$(ask machines)"
sb_expect_eq "machines named" "machine $H
ending 0" "$(as_carol machines -h nowhere "$H")"
sb_expect_eq "no regions" "ending 1" "$(ask regions)"
echo "ok: the machine of the cluster, no region"

echo "== queries during a burst of submissions"
(for ((k = 0; k < 12; k++)); do submit three >/dev/null || echo "submit failed" >>"$HR/burst.err"; done) &
BURST=$!
half=0 queries=0
while kill -0 "$BURST" 2>/dev/null || ((queries < 5)); do
    out=$(ask jobs) || sb_fail "a query during the burst failed: $out"
    # Every job but the one-step one carries its three steps.
    bad=$(printf '%s\n' "$out" | awk -v one="$j1" '$1 == "job" && $2 != one && split($3, s, ",") != 3')
    [[ -z $bad ]] || half=1
    [[ -z $bad ]] || echo "a job half added: $bad"
    tail=$(printf '%s\n' "$out" | tail -1)
    [[ $tail == "ending 1" ]] || sb_fail "an answer during the burst did not end: $tail"
    queries=$((queries + 1))
done
wait "$BURST"
[[ ! -s $HR/burst.err ]] || sb_fail "submissions failed during the burst"
((half == 0)) || sb_fail "a query saw a job without all its steps"
wait_jobs 14 || sb_fail "not every job of the burst reached the resource manager"
echo "ok: $queries queries during 12 submissions, every job whole"

echo "== a request announcing 2,000 million job identifiers"
out=$(ask --absurd "$H" 9618) || sb_fail "the absurd request was answered: $out"
wait_for "$RMLOG" "QueryJobs cannot receive QueryParms." 5 || sb_fail "the refusal was not logged"
n=$(ask jobs | grep -c '^job ')
((n == 14)) || sb_fail "the daemon does not answer after the absurd request: $n jobs"
kill -0 "$RESMGR_PID" 2>/dev/null || sb_fail "the resource manager is gone"
echo "ok: refused without an answer, the next query answered"

# The interface's opening reaches the daemon and ends its connection
# quietly: no request of the clients was dropped.
grep -F "is dropped" "$RMLOG" && sb_fail "a connection of the clients was dropped"
schedd_stop TERM 20
echo "PASS: the resource manager's query service"
