#!/usr/bin/env bash
# tqrstatus against the real resource manager: startds on n1 and n2, the
# schedd of n1 with queued jobs, n3 configured but never up.  The listing
# shows each machine with its startd's state and its schedd's InQ and Act;
# the summary counts machines and names the absent one; a host list leaves
# the summary out; a schedd that went down shows Down; the consumable
# resources and MCM listings say no machine uses them; -R then -M lists the
# MCMs, -M then -R is refused; an answer without machines prints one line
# and exits 0; a resource manager that is down is reported, exit 1.
# -l prints every machine's labelled lines after the separator, -a says no
# adapters are available, -d that no region has status.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/query_lib.sh"
ST=$BIN/tqrstatus

query_cluster
# tqrstatus ARGS...: the command on n1 as root; its output in $OUT, its
# exit code in $RC.
st() {
    OUT=$(sb_run n1 timeout 60 "$ST" "$@" 2>&1)
    RC=$?
}

echo "== no machine has reported yet: one line, exit 0"
st
# The resource manager knows the configured machines from the start; with
# no machine at all the answer is empty.
[[ $RC -eq 0 ]] || sb_fail "exit $RC: $OUT"
echo "ok: exit 0 before any report: $(head -1 <<<"$OUT")"

autonomous_startd n1 --machine-list n1,n2 --max-starters 4 --resource-manager n1
autonomous_startd n2 --machine-list n1,n2 --max-starters 4 --resource-manager n1
schedd_up

# The user carol and three jobs that sleep: queued and running.
U=$HR/home/carol
sb_run n2 useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol || sb_fail "cannot add carol on n2"
sb_run n1 useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 60\n' >"$U/sleep.sh" && chmod 0755 "$U/sleep.sh"
printf 'executable = ./sleep.sh\nnotification = never\nqueue\n' >"$U/sleep.jcf"
sb_run n1 chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
for i in 1 2 3; do
    sb_run n1 setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' sleep.jcf" >/dev/null || sb_fail "tqsubmit failed"
done

# wait_listing PATTERN: until the listing holds a line matching PATTERN.
wait_listing() {
    local i
    for ((i = 0; i < 150; i++)); do
        st
        grep -qE -- "$1" <<<"$OUT" && return 0
        sleep 0.2
    done
    return 1
}

echo "== the short listing: every machine with its state, InQ and Act"
wait_listing '^n1 +Avail +3 +[1-3] ' || sb_fail "n1's schedd never showed its 3 jobs: $OUT"
wait_listing '^n2 ' || sb_fail "n2 never listed: $OUT"
[[ $RC -eq 0 ]] || sb_fail "exit $RC"
ARCH=$(uname -m)
head -1 <<<"$OUT" | grep -qx 'Name                      Schedd InQ  Act Startd LdAvg Idle Arch      OpSys    ' ||
    sb_fail "header: $(head -1 <<<"$OUT")"
# n2 has no schedd: the resource manager keeps it Down.  (The startd
# column shows what the resource manager made of the startd stand-in's
# reports, which its intake does not read yet: any state.)
grep -qE "^n2 +Down +0 +0 [A-Za-z(?)]+ " <<<"$OUT" || sb_fail "n2's line: $OUT"
act=$(awk '$1 == "n1" { print $4 }' <<<"$OUT")
echo "ok: n1 Avail 3 $act, n2 Down 0 0"

echo "== the summary: machines by architecture, the resource manager, the absent machine"
grep -qE "^Total Machines +2 machines +3  jobs +[0-9]+  running tasks$" <<<"$OUT" || sb_fail "no total: $OUT"
grep -qx "The Resource Manager is defined on n1" <<<"$OUT" || sb_fail "no resource manager line: $OUT"
grep -A1 -x "The following machine is absent" <<<"$OUT" | grep -qx n3 || sb_fail "n3 not named absent: $OUT"
echo "ok: total, resource manager, n3 absent"

echo "== a host list: only those machines, no summary"
st n2
[[ $RC -eq 0 ]] || sb_fail "exit $RC: $OUT"
sb_expect_eq "lines for n2" 2 "$(wc -l <<<"$OUT")"
grep -q '^n2 ' <<<"$OUT" || sb_fail "n2 not listed: $OUT"
grep -q 'Total Machines' <<<"$OUT" && sb_fail "a host list printed the summary: $OUT"
st -h n1 n2
sb_expect_eq "lines for -h n1 n2" 3 "$(wc -l <<<"$OUT")"
echo "ok: host lists"

echo "== -f and -r"
st -f %n %inq %act %scs
head -1 <<<"$OUT" | grep -qx 'Name                      InQ     Act     Schedd  ' || sb_fail "-f header: $OUT"
grep -qE '^n1 +3 +[1-3] +Avail +$' <<<"$OUT" || sb_fail "-f row of n1: $OUT"
grep -q 'Total Machines' <<<"$OUT" || sb_fail "-f without a host list has no summary: $OUT"
st -r %n %sca %scs %inq
grep -qx 'n1!1!Avail!3' <<<"$OUT" || sb_fail "-r row of n1: $OUT"
grep -qx 'n2!0!Down!0' <<<"$OUT" || sb_fail "-r row of n2: $OUT"
echo "ok: -f and -r"

echo "== -l, -a and -d"
SEP=$(printf '=%.0s' {1..79})
st -l
[[ $RC -eq 0 ]] || sb_fail "-l: exit $RC: $OUT"
# Every machine: the separator, then its labelled lines in order, the
# machines in the order the resource manager sent them.
labels="Name Machine Arch OpSys VirtualMemory Disk KeyboardIdle Tmp LoadAvg ConfiguredClasses Pool FabricConnectivity
Adapter Feature Max_Starters Max_Dstg_Starters Prestarted_Starters Total Memory FreeRealMemory LargePageSize
LargePageMemory FreeLargePageMemory PagesFreed PagesScanned PagesPagedIn PagesPagedOut ConsumableResources
ConfigTimeStamp Cpus RSetSupportType Speed Subnet MasterMachPriority CustomMetric StartdAvail State
EnteredCurrentState START SUSPEND CONTINUE VACATE KILL Machine ScheddAvail ScheddState ScheddRunning Pending Starting
Idle Unexpanded Held Removed RemovedPending Completed TotalJobs Running SMT Region TimeStamp"
block=$(awk -v sep="$SEP" '$0 == sep { n++ } n == 1 && $0 != sep { print $1 }' <<<"$OUT" | tr '\n' ' ')
# The first word of each line ("Total" of "Total Memory", "Machine" of
# "Machine Mode", "Running" of "Running Steps").
# shellcheck disable=SC2086
sb_expect_eq "-l labels" "$(echo $labels) " "$block"
sb_expect_eq "-l machines" 2 "$(grep -cx "$SEP" <<<"$OUT")"
grep -qx 'Name                = n1' <<<"$OUT" || sb_fail "-l: no n1: $OUT"
grep -qx 'ScheddState         = Avail' <<<"$OUT" || sb_fail "-l: n1's schedd not Avail: $OUT"
grep -qx 'TotalJobs           = 3' <<<"$OUT" || sb_fail "-l: n1's jobs: $OUT"
grep -qx 'ScheddState         = Down' <<<"$OUT" || sb_fail "-l: n2's schedd not Down: $OUT"
echo "ok: -l"
st -a
[[ $RC -eq 0 ]] || sb_fail "-a: exit $RC: $OUT"
sb_expect_eq "-a" "$SEP
n1
No adapters are available.

$SEP
n2
No adapters are available." "$OUT"
echo "ok: -a"
st -d
[[ $RC -eq 0 ]] || sb_fail "-d: exit $RC: $OUT"
sb_expect_eq "-d" "tqrstatus: There is currently no region status to report." "$OUT"
echo "ok: -d"

echo "== -R and -M: no machine uses them; -R then -M lists MCMs; -M then -R is refused"
st -R
grep -qx 'tqrstatus: No machine in the list of specified machine(s) is configured to use consumable resources.' <<<"$OUT" ||
    sb_fail "-R: $OUT"
st -R -M
[[ $RC -eq 0 ]] || sb_fail "-R -M exit $RC: $OUT"
grep -qx 'tqrstatus: No machine in the list of specified machine(s) is configured to use MCMs.' <<<"$OUT" ||
    sb_fail "-R -M: $OUT"
st -M -R
[[ $RC -eq 1 ]] || sb_fail "-M -R exit $RC: $OUT"
grep -qx 'tqrstatus: 7261-039 The -R option is not compatible with any of the following options: -f, -r, -l, -a, -M, -d.' <<<"$OUT" ||
    sb_fail "-M -R: $OUT"
grep -q '^tqrstatus: Usage: tqrstatus ' <<<"$OUT" || sb_fail "-M -R without the usage line: $OUT"
echo "ok: -R, -M and their order"

echo "== option conflicts and bad categories"
while IFS='|' read -r args want; do
    # shellcheck disable=SC2086
    st $args
    [[ $RC -eq 1 ]] || sb_fail "tqrstatus $args: exit $RC: $OUT"
    grep -qxF -- "$want" <<<"$OUT" || sb_fail "tqrstatus $args: $OUT"
done <<'TABLE'
-d -h n1|tqrstatus: 7261-039 The -h option is not compatible with any of the following options: -d.
-h n1 -d|tqrstatus: 7261-039 The -d option is not compatible with any of the following options: -l, -a, -f, -r, -M, -R, -h.
-l -f %n|tqrstatus: 7261-039 The -f option is not compatible with any of the following options: -r, -l, -a, -R, -M, -d.
-f %n -r %n|tqrstatus: 7261-039 The -r option is not compatible with any of the following options: -f, -l, -R, -M, -d, -a.
-f %N|tqrstatus: 7261-296 An invalid category associated with -f or -r option has been specified.
-f %n %n|tqrstatus: 7261-293 A duplicate category associated with -f or -r option has been specified.
-f|tqrstatus: Usage: tqrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r category_list] [-h hostlist | hostlist]
-x|tqrstatus: Usage: tqrstatus [-?] [-H] [-v] [-W] [-d] [-R] [-M] [-l] [-a] [-f category_list] [-r category_list] [-h hostlist | hostlist]
TABLE
echo "ok: conflicts"

echo "== a schedd that went down shows Down"
schedd_stop TERM 30
for ((i = 0; i < 150; i++)); do
    st n1
    grep -qE '^n1 +Down ' <<<"$OUT" && break
    sleep 0.2
done
grep -qE '^n1 +Down ' <<<"$OUT" || sb_fail "n1's schedd is not Down after its stop: $OUT"
echo "ok: Down"

echo "== a name no machine answers for: no status to report, exit 0"
st nosuchhost
[[ $RC -eq 0 ]] || sb_fail "exit $RC: $OUT"
echo "ok: $(head -1 <<<"$OUT")"

echo "== the resource manager down: a clear message and exit 1, without a hang"
resmgr_down
start=$SECONDS
st
[[ $RC -eq 1 ]] || sb_fail "exit $RC with the resource manager down: $OUT"
grep -qx 'tqrstatus: 7261-301 An error occurred while receiving data from the Talvo_resource_mgr daemon on host n1.' <<<"$OUT" ||
    sb_fail "message: $OUT"
((SECONDS - start < 30)) || sb_fail "tqrstatus took $((SECONDS - start)) s with the resource manager down"
echo "ok: 7261-301, exit 1"
echo "PASS: tqrstatus: listings, summary, host lists, conflicts, a schedd down, the resource manager down"
