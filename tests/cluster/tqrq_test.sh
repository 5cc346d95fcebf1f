#!/usr/bin/env bash
# tqrq against the real resource manager on n1, which learns the jobs from
# the schedd's events.  An answer without jobs says so and exits 0, with or
# without filters, also for an ordinary user on n2; three jobs of carol
# submitted with tqsubmit, one running on the startd stand-in and two
# waiting for it (they may run on n1 only), give the standard listing (golden text, the submission times
# masked) sorted R before I and by submission, with the "queue" summary,
# and the "query" summary with -u; a job list and "-s" with a step list
# list only those steps; -f, -r and -l print golden text (dates masked),
# -f the same with any terminal width; every conflict of options gives its message and
# exit code; a resource manager that is down is reported with exit 1,
# never a hang.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/query_lib.sh"
Q=$BIN/tqrq

query_cluster
autonomous_startd n1 --machine-list n1,n2 --max-starters 1 --resource-manager n1
schedd_up
sb_run n2 useradd --no-create-home --shell /usr/sbin/nologin --user-group dora || sb_fail "cannot add dora on n2"

# q [ARGS...]: tqrq on n1 as root; output in $OUT, exit code in $RC.
q() {
    OUT=$(sb_run n1 timeout 60 "$Q" "$@" 2>&1)
    RC=$?
}

echo "== an answer without jobs: the message, exit 0, whatever narrows it"
NONE='tqrq: There is currently no job status to report.'
for args in "" "-u other" "-h n1" "-h n1 -u other" "-j n1.1" "n1.1.0 n1.2" "-s n1.1.0 n1.2" "-W" "-D"; do
    # shellcheck disable=SC2086
    q $args
    [[ $RC -eq 0 ]] || sb_fail "tqrq $args: exit $RC: $OUT"
    [[ $OUT == "$NONE" ]] || sb_fail "tqrq $args: $OUT"
done
grep -q "not available" <<<"$OUT" && sb_fail "a listing said it is not available: $OUT"
OUT=$(as_user n2 dora "$Q" -u dora 2>&1) || sb_fail "dora on n2: exit $?: $OUT"
[[ $OUT == "$NONE" ]] || sb_fail "dora on n2: $OUT"
echo "ok: no job status, exit 0, from n1 and from an ordinary user on n2"

echo "== jobs of carol: the standard listing, I and then R, sorted, both summary lines"
U=$HR/home/carol
sb_run n1 useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 60\n' >"$U/sleep.sh" && chmod 0755 "$U/sleep.sh"
printf 'executable = ./sleep.sh\nclass = batch\nnotification = never\nqueue\n' >"$U/sleep.jcf"
# The second and third job may run on n1 only: they wait for its one
# starter and stay Idle (anywhere, the central manager would try them on n2
# and n3, which have no startd, again and again, and a listing could catch
# one Pending there).
sed 's/^queue$/requirements = n1\nqueue/' "$U/sleep.jcf" >"$U/wait.jcf"
sb_run n1 chown -R carol:carol "$U" || sb_fail "cannot give carol her files"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the user"
ids=()
for jcf in sleep.jcf wait.jcf wait.jcf; do
    id=$(sb_run n1 setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' $jcf") || sb_fail "tqsubmit failed: $id"
    ids+=("$id")
    sleep 1.1 # each job its own submission second
done
# listing: the output of tqrq with the Submitted column masked.
listing() { sed -E '/^n1\./s/^(.{36}).{11}/\1SUBMITTED  /' <<<"$OUT"; }
# The startd runs one step at a time: the first job runs, the others wait.
for ((i = 0; i < 150; i++)); do
    q
    grep -qE '^n1\.[0-9]+\.0@n1 +carol .* R ' <<<"$OUT" && break
    sleep 0.2
done
[[ $RC -eq 0 ]] || sb_fail "tqrq: exit $RC: $OUT"
j1=${ids[0]##*.} j2=${ids[1]##*.} j3=${ids[2]##*.}
want=$(printf '%s\n' \
    'Id                       Owner      Submitted   ST Class        Running On ' \
    '------------------------ ---------- ----------- -- ------------ -----------' \
    "$(printf '%-24s %-10s %-11s %-2s %-12s %-11s' "n1.$j1.0@n1" carol SUBMITTED R batch n1)" \
    "$(printf '%-24s %-10s %-11s %-2s %-12s %-11s' "n1.$j2.0@n1" carol SUBMITTED I batch '')" \
    "$(printf '%-24s %-10s %-11s %-2s %-12s %-11s' "n1.$j3.0@n1" carol SUBMITTED I batch '')" \
    '' \
    '3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted')
sb_expect_eq "the standard listing" "$want" "$(listing)"
# The submission column is the local time of each job's submission.
sub=$(sed -n 3p <<<"$OUT" | cut -c37-47)
[[ $sub =~ ^[\ 1][0-9]/[0-9][\ 0-9]\ [0-9]{2}:[0-9]{2}$ ]] || sb_fail "Submitted: '$sub'"
echo "ok: the standard listing, R before I, submission order"

q -u carol
sb_expect_eq "-u carol" '3 job step(s) in query, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted' "$(tail -1 <<<"$OUT")"
q -h n1
sb_expect_eq "-h n1" '3 job step(s) in query, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted' "$(tail -1 <<<"$OUT")"
q -h n2
[[ $RC -eq 0 && $OUT == "$NONE" ]] || sb_fail "-h n2: exit $RC: $OUT"
q -u other
[[ $RC -eq 0 ]] || sb_fail "-u other: exit $RC: $OUT"
grep -q carol <<<"$OUT" && sb_fail "-u other listed carol's jobs: $OUT"
echo "ok: -u carol speaks of the query; -u other: $(tail -1 <<<"$OUT")"
q -j "n1.$j2" "n1.$j3.0"
sb_expect_eq "a job list" 2 "$(grep -c '^n1\.' <<<"$OUT")"
q -s "n1.$j3.0"
grep -q "^n1.$j3.0@n1 " <<<"$OUT" || sb_fail "-s n1.$j3.0: $OUT"
sb_expect_eq "-s one step" 1 "$(grep -c '^n1\.' <<<"$OUT")"
echo "ok: a job list and -s"

echo "== -f, -r and -l of the same jobs: golden text"
# Rows of -f come in the answer's order, unsorted; "nw" has its header and
# separator but no cell; a running step shows its machine, idle ones none.
q -f %id %o %st %cc %jt %nh %h %a %nw
[[ $RC -eq 0 ]] || sb_fail "-f: exit $RC: $OUT"
want=$(printf '%s\n' \
    'Step Id                  Owner       ST CC  Type NM   Running On               Account  NW  ' \
    '------------------------ ----------- -- --- ---- ---- ------------------------ -------- ----' \
    "$(printf '%-24s %-11s %-2s %-3s %-4s %-4s %-24s %-8s' "n1.$j1.0@n1" carol R '' SER 1 n1 '')" \
    "$(printf '%-24s %-11s %-2s %-3s %-4s %-4s %-24s %-8s' "n1.$j2.0@n1" carol I '' SER 0 '' '')" \
    "$(printf '%-24s %-11s %-2s %-3s %-4s %-4s %-24s %-8s' "n1.$j3.0@n1" carol I '' SER 0 '' '')" \
    '' \
    '3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted')
sb_expect_eq "-f" "$want" "$OUT"
# The same whatever the terminal says of its width.
F=$OUT
OUT=$(sb_run n1 env COLUMNS=20 LINES=5 timeout 60 "$Q" -f %id %o %st %cc %jt %nh %h %a %nw 2>&1)
sb_expect_eq "-f with COLUMNS=20" "$F" "$OUT"
echo "ok: -f"

# Raw lines: full values, dates with the year, no header or summary, no
# trailing "!" after empty fields.
q -r %id %o %st %dq %cc %jt %nh %h %a
[[ $RC -eq 0 ]] || sb_fail "-r: exit $RC: $OUT"
masked=$(sed -E 's#![0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}!#!DATE!#' <<<"$OUT")
want=$(printf '%s\n' "n1.$j1.0@n1!carol!R!DATE!!Serial!1!n1" "n1.$j2.0@n1!carol!I!DATE!!Serial!0" \
    "n1.$j3.0@n1!carol!I!DATE!!Serial!0")
sb_expect_eq "-r" "$want" "$masked"
echo "ok: -r"

# The long listing of the running step, its dates and directory masked.
q -l -j "n1.$j1"
[[ $RC -eq 0 ]] || sb_fail "-l: exit $RC: $OUT"
masked=$(sed -E -e 's/^(         Queue Date: |      Dispatch Time: ).+$/\1DATE/' \
    -e 's#^(Initial Working Dir: ).*/home/carol$#\1HOME#' <<<"$OUT")
limits=""
for l in "    Ckpt" "     Cpu" "    Data" "      As" "   Nproc" " Memlock" "   Locks" "  Nofile" "    Core" \
    "    File" "   Stack" "     Rss" "Step Cpu" "Wall Clk"; do
    limits+="$l Hard Limit: undefined"$'\n'"$l Soft Limit: undefined"$'\n'
done
want="=============== Job Step n1.$j1.0@n1 ===============
        Job Step Id: n1.$j1.0@n1
           Job Name: sleep.jcf
          Step Name: 0
  Structure Version: 10
              Owner: carol
         Queue Date: DATE
             Status: Running
      Dispatch Time: DATE
    Completion Date: 
    Completion Code: 
      Notifications: Never
 Virtual Image Size: 0 b
         Large Page: N
         Coschedule: no
       SMT required: no
    Ombrigrid Job: no
     Checkpointable: no
    Checkpoint File: 
   Ckpt Execute Dir: 
  Restart From Ckpt: no
 Restart Same Nodes: no
            Restart: yes
        Preemptable: no
 Preempt Wait Count: 0
     Hold Job Until: UNKNOWN
               RSet: 
Mcm Affinity Option: 
      Task Affinity: 
      Cpus Per Core:  0
   Parallel Threads:  0
                Cmd: 
               Args: 
                Env: 
                 In: /dev/null
                Out: /dev/null
                Err: /dev/null
Initial Working Dir: HOME
         Dependency: 
Data Stg Dependency: 
          Resources: 
     Node Resources: 
       Requirements: 
        Preferences: 
          Step Type: Serial
     Min Processors: 
     Max Processors: 
     Allocated Host: n1
         Node Usage: shared
    Submitting Host: n1
        Schedd Host: n1
      Job Queue Key: 
        Notify User: carol
              Shell: 
  Talvoren Group: 
              Class: batch
${limits}            Comment: 
            Account: 
         Unix Group: carol
      Bulk Transfer: No
Adapter Requirement: 
          Step Cpus: 0
Step Virtual Memory: 0 b
   Step Real Memory: 0 b
Step Large Page Mem: 0 b
     Network Usages: 
       Scheduler ID: $(sed -n 's/^       Scheduler ID: //p' <<<"$OUT")

1 job step(s) in query, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted"
sb_expect_eq "-l" "$want" "$masked"
q -l
sb_expect_eq "-l blocks" 3 "$(grep -c '^=============== Job Step ' <<<"$OUT")"
OUT=$(as_user n2 dora "$Q" -l 2>&1) || sb_fail "-l by dora on n2: exit $?: $OUT"
sb_expect_eq "-l blocks for dora" 3 "$(grep -c '^=============== Job Step ' <<<"$OUT")"
echo "ok: -l"

echo "== option conflicts: the message, the usage line where it belongs, exit 1"
USAGE='Usage: tqrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -f category_list ] [ -r category_list ]'
while IFS='|' read -r args usage want; do
    # shellcheck disable=SC2086
    q $args
    [[ $RC -eq 1 ]] || sb_fail "tqrq $args: exit $RC: $OUT"
    [[ $(head -1 <<<"$OUT") == "$want" ]] || sb_fail "tqrq $args: $OUT"
    if [[ $usage == yes ]]; then
        [[ $(sed -n 2p <<<"$OUT") == "$USAGE" ]] || sb_fail "tqrq $args: no usage line: $OUT"
    else
        sb_expect_eq "tqrq $args lines" 1 "$(wc -l <<<"$OUT")"
    fi
done <<'TABLE'
-l -f %jn|yes|tqrq: 7261-038 The -f option and the -l option are not compatible.
-f %jn -l|yes|tqrq: 7261-038 The -l option and the -f option are not compatible.
-r %jn -f %st|yes|tqrq: 7261-038 The -f option and the -r option are not compatible.
-f %jn -r %st|yes|tqrq: 7261-038 The -r option and the -f option are not compatible.
-l -r %jn|yes|tqrq: 7261-038 The -r option and the -l option are not compatible.
-w -l|yes|tqrq: 7261-038 The -l option and the -w option are not compatible.
-u bob -w|yes|tqrq: 7261-038 The -w option and the -u option are not compatible.
-w -u bob|yes|tqrq: 7261-038 The -u option and the -w option are not compatible.
-j n1.1 -j n1.2|yes|tqrq: 7261-273 A job list can be specified only once.
n1.1 -s n1.2|yes|tqrq: 7261-273 A job list can be specified only once.
-u bob -j n1.1|no|tqrq: 7261-274 A job list can not be specified when a user list has also been specified.
-j n1.1 -u bob|yes|tqrq: 7261-261 The -u option can not be used when a job list has already been specified.
-u|yes|tqrq: 7261-251 No userlist was specified. A userlist is required with the -u option.
-h|yes|tqrq: 7261-250 No hostlist was specified. A hostlist is required with the -h option.
-j|no|tqrq: 7261-275 An error was detected while processing the list of job names.
-f|no|tqrq: 7261-271 An error was detected while processing the parameters of the -r or -f option.
-j n1.1.0 -h n1|yes|tqrq: The -h option is compatible with a job list only when the -w option is also specified.
-w -h n1|yes|tqrq: 7261-278 A step id must be specified when the -w and -h options are specified.
-w -h n1 n2 -j n1.1.0|yes|tqrq: 7261-279 The -w option only supports a single hostname.
-w -h n1 -j n1.1|yes|tqrq: 7261-278 A step id must be specified when the -w and -h options are specified.
-w -h n1 -j n1.1.0 n1.1.1|yes|tqrq: 7261-280 The combination of -w and -h only supports a single step id.
-x|no|Usage: tqrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -f category_list ] [ -r category_list ]
TABLE
q -j nodots
[[ $RC -eq 1 ]] || sb_fail "a job name that is none: exit $RC"
sb_expect_eq "a job name that is none" 'tqrq: 7261-232 The format of character string specified "nodots" is not valid for a Talvoren job or job step.
tqrq: 7261-275 An error was detected while processing the list of job names.' "$OUT"
q -f %jn %xx
[[ $RC -eq 1 ]] || sb_fail "an unknown category: exit $RC"
sb_expect_eq "unknown category" "tqrq: 7261-296 An invalid category associated with -f or -r option has been specified.
tqrq: 7261-271 An error was detected while processing the parameters of the -r or -f option." "$OUT"
echo "ok: every conflict"

echo "== the resource manager down: a clear message and exit 1, without a hang"
resmgr_down
start=$SECONDS
q
[[ $RC -eq 1 ]] || sb_fail "exit $RC with the resource manager down: $OUT"
[[ $OUT == 'tqrq: 7261-301 An error occurred while receiving data from the Talvo_resource_mgr daemon on host n1.' ]] ||
    sb_fail "message: $OUT"
OUT=$(as_user n2 dora "$Q" 2>&1)
RC=$?
[[ $RC -eq 1 && $OUT == *7261-301* ]] || sb_fail "from n2 with the resource manager down: exit $RC: $OUT"
((SECONDS - start < 40)) || sb_fail "tqrq took $((SECONDS - start)) s with the resource manager down"
echo "ok: 7261-301, exit 1, in $((SECONDS - start)) s"
schedd_stop TERM 20
echo "PASS: tqrq: the standard listing of queued jobs, empty answers, filters, conflicts, the resource manager down"
