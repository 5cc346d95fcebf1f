#!/usr/bin/env bash
# tqracctmrg on a one-machine cluster: its options and usage, the rights and
# directory checks, and the merge of a running schedd's job history over its
# Unix socket: the merged file holds the records, readable by the history
# decoder, and the schedd's file is emptied; an empty history is said and
# leaves the merged file alone; a machine that cannot be reached is named
# and makes the command exit 1 after the others were tried; from another
# machine over TCP, a MUNGE credential of the cluster's key proves the
# administrator and one of another key is refused.
# Arguments: the directory of the programs, the examples directory, the
# directory of the startd stand-in.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?startd stand-in dir}
source "$(dirname "$0")/schedd_lib.sh"
ACCT=$BIN/tqracctmrg
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
DUMP=${TQ_TOOLS:?build tree tools}/tq_history_dump
STARTD=$PEERS/Talvo_startd
[[ -x $ACCT && -x $FILL && -x $DUMP && -x $STARTD ]] || sb_fail "a program is missing"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
as_nobody() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# run_cases USER CASE...: "name|arguments|exit code|text the output must hold".
run_cases() {
    local who=$1 c name args want text out rc
    shift
    for c in "$@"; do
        IFS='|' read -r name args want text <<<"$c"
        # shellcheck disable=SC2086
        if [[ $who == nobody ]]; then out=$(as_nobody "$ACCT" $args 2>&1); rc=$?
        else out=$(sb_run $H "$ACCT" $args 2>&1); rc=$?; fi
        [[ $rc == "$want" ]] || sb_fail "$name: exit $rc, expected $want: $out"
        [[ -z $text || $out == *"$text"* ]] || sb_fail "$name: output lacks '$text': $out"
        echo "ok: $name"
    done
}
USAGE="tqracctmrg: Usage: tqracctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] "

# ---- options, before any configuration -------------------------------------------
cases=(
  "short usage|-?|0|$USAGE"
  "unknown option, then -?|-x -?|0|$USAGE"
  "extended help|-H|0|merges individual machine history files together"
  "version|-v|0|tqracctmrg "
  "-h without a machine|-h|1|$USAGE"
  "an operand after the options|-R extra|1|$USAGE"
  "unknown option|-x|1|$USAGE"
  "no configuration|-d /tmp|1|tqracctmrg: 7261-023 Could not obtain configuration data."
)
run_cases nobody "${cases[@]}"
# An empty word ends the host list and is left over.
out=$(as_nobody "$ACCT" -h a "" b 2>&1); rc=$?
sb_expect_eq "-h a '' b exit" 1 "$rc"
[[ $out == *"$USAGE"* ]] || sb_fail "-h a '' b: $out"

# ---- with a configuration ------------------------------------------------------------
schedd_config || sb_fail "configuration not loaded"
GH=$HR/global
mkdir -p "$GH"
cases=(
  "not an administrator|-d $GH|1|tqracctmrg: 7261-025 Only the Talvoren administrator is permitted to issue this command."
)
run_cases nobody "${cases[@]}"
cases=(
  "no history directory||1|tqracctmrg: 7261-152 GLOBAL_HISTORY is not specified in config file"
  "no schedd running|-d $GH -h $H|1|tqracctmrg: 7261-021 Cannot connect to Talvo_schedd on host $H"
)
run_cases root "${cases[@]}"

# ---- against a running schedd ------------------------------------------------------
# Job accounting on; jobs whose steps all ended are finished at the start,
# one history record per step.
# n1's munged with the cluster's key, made here; never the machine's.
MD=$HR/munge
sb_munged $H "$MD" || sb_fail "munged did not come up"
schedd_config ACCT=A_ON SCHEDD_INTERVAL=1 "MUNGE_SOCKET=$MD/socket" || sb_fail "configuration not loaded"
schedd_peer cm --interval 0 || sb_fail "central manager stand-in did not come up"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
sb_bg $H startd.out "$STARTD" -f -c "$HR/comm" --record "$HR/startd.rec" --execute-dir "$HR/execute"
sb_wait_port $H 9611 tcp 10 || sb_fail "no startd stand-in"
fill() { sb_run $H "$FILL" --spool "$HR/spool" --host $H --dispatch 1766350000 --log "$HR/log/fill.log" "$@"; }
fill --state Completed:$H --state Completed:$H >/dev/null || sb_fail "fill 1"
fill --state Completed:$H >/dev/null || sb_fail "fill 2"
HIST=$HR/spool/history
# records FILE: the step ids of a history file, sorted.
records() { sb_run $H "$DUMP" "$1" | sed -n 's/^step: *\([^ ]*\) .*/\1/p' | sort; }
schedd_start
sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd does not listen on 9605"
for ((i = 0; i < 100; i++)); do [[ $(records "$HIST" | wc -l) -ge 3 ]] && break; sleep 0.1; done
WANT=$(printf '%s\n' $H.1.0 $H.1.1 $H.2.0 | sort)
[[ $(records "$HIST") == "$WANT" ]] || sb_fail "schedd history before the merge: $(records "$HIST" | tr '\n' ' ')"

# A user who is no administrator is refused by the command, and by the
# schedd whatever the command says: the file stays whole.
run_cases nobody "not an administrator, running schedd|-d $GH|1|7261-025"
size=$(stat -c %s "$HIST")

out=$(sb_run $H "$ACCT" -d "$GH" -h n9 $H 2>&1); rc=$?
sb_expect_eq "one machine down: exit" 1 "$rc"
[[ $out == *"7261-021 Cannot connect to Talvo_schedd on host n9"* ]] || sb_fail "n9 not named: $out"
[[ $out == *"History transferred successfully from $H ($size bytes)"* ]] || sb_fail "no transfer from $H: $out"
merged=("$GH"/globalhist.*)
[[ ${#merged[@]} == 1 && ${merged[0]} =~ /globalhist\.[0-9]{12}$ ]] || sb_fail "merged files: ${merged[*]}"
[[ $(records "${merged[0]}") == "$WANT" ]] || sb_fail "merged records: $(records "${merged[0]}" | tr '\n' ' ')"
sb_expect_eq "schedd history after the merge" 0 "$(stat -c %s "$HIST")"
[[ $(count_of "$SCHEDLOG" "User is not authorized") == 0 ]] || sb_fail "the administrator was refused"

# restart_with_one_more_job STEP: the schedd stopped, a job of one ended step
# stored, the schedd started again until its history holds just that step.
restart_with_one_more_job() {
    local i
    schedd_stop TERM 20
    [[ $SSTATUS == 0 ]] || sb_fail "schedd exit status $SSTATUS"
    fill --state Completed:$H >/dev/null || sb_fail "fill for $1"
    schedd_start
    sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd does not listen after its restart"
    for ((i = 0; i < 100; i++)); do [[ $(records "$HIST" | wc -l) -ge 1 ]] && break; sleep 0.1; done
    [[ $(records "$HIST") == "$1" ]] || sb_fail "history after the restart: $(records "$HIST" | tr '\n' ' ')"
}

# Now the history is empty: said so, exit 0, the merged file unchanged.
msum=$(md5sum <"${merged[0]}")
run_cases root "empty history|-d $GH|0|tqracctmrg: History file has a length of 0 on host $H."
[[ $(md5sum <"${merged[0]}") == "$msum" ]] || sb_fail "the merged file changed"
# A job that ends later goes to the emptied file and into the next merge.
restart_with_one_more_job $H.3.0
sleep 1
run_cases root "second merge|-d $GH|0|History transferred successfully from $H"
all=$(cat "$GH"/globalhist.* | wc -c)
((all > 0)) || sb_fail "nothing merged"
got=$(for f in "$GH"/globalhist.*; do records "$f"; done | sort)
[[ $got == "$(printf '%s\n' $WANT $H.3.0 | sort)" ]] || sb_fail "merged records after two runs: $(echo $got)"

# ---- from another machine, over TCP with a MUNGE credential ------------------------
# node2 holds the cluster's key (and another one); its tqracctmrg reaches
# n1's schedd on its port and proves root with the credential.
# node2 is a machine of the cluster (a host outside it is closed at accept).
sb_run $H sed -i "1i machine_list = $H node2" /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "configuration with node2 not loaded"
restart_with_one_more_job $H.4.0
N2=node2
N2R=$SB_ROOT/$N2
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
sb_run $N2 mkdir -p "$N2R/munge" "$N2R/other" "$N2R/global" /etc/talvoren "$N2R/spool" "$N2R/log" "$N2R/comm" &&
    sb_run $N2 chmod 0711 "$N2R/munge" "$N2R/other" || sb_fail "no directories on $N2"
cp -p "$MD/key" "$N2R/munge/key" || sb_fail "cannot give $N2 the cluster's munge key"
sb_munged $N2 "$N2R/munge" "$N2R/munge/key" || sb_fail "munged on $N2"
sb_munged $N2 "$N2R/other" || sb_fail "munged with another key on $N2"
# n2_config SOCKET: node2's configuration with the munged of SOCKET.
n2_config() {
    sb_write_file $N2 /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    sed -e "s|^LOCAL_DIR .*|LOCAL_DIR = $N2R|" "$EX/one-machine/talvo.config" |
        { printf 'MUNGE_SOCKET = %s\n' "$1"; cat; } | sb_write_file $N2 /etc/talvoren/talvo.config || return 1
    sb_run $N2 "$BIN/Talvo_configurator" >/dev/null 2>&1
}
n2_config "$N2R/other/socket" || sb_fail "node2's configuration (other key) not loaded"
out=$(sb_run $N2 "$ACCT" -d "$N2R/global" -h $H 2>&1); rc=$?
sb_expect_eq "another key: exit" 1 "$rc"
[[ $out == *"Error receiving history file from $H"* ]] || sb_fail "another key: $out"
[[ $(records "$HIST") == "$H.4.0" ]] || sb_fail "the refused merge touched n1's history"
[[ -z $(ls -A "$N2R/global") ]] || sb_fail "a refused merge left a file: $(ls "$N2R/global")"
wait_for "$SCHEDLOG" "GET_HISTORY:  User is not authorized." 5 || sb_fail "no refusal in the schedd log"
n2_config "$N2R/munge/socket" || sb_fail "node2's configuration not loaded"
run_cases_on() { local o r; o=$(sb_run $N2 "$ACCT" "$@" 2>&1); r=$?; echo "$o"; return $r; }
out=$(run_cases_on -d "$N2R/global" -h $H) || sb_fail "remote merge failed: $out"
[[ $out == *"History transferred successfully from $H"* ]] || sb_fail "remote merge: $out"
got=$(for f in "$N2R/global"/globalhist.*; do records "$f"; done)
[[ $got == "$H.4.0" ]] || sb_fail "remote merged records: $(echo $got)"
sb_expect_eq "n1's history after the remote merge" 0 "$(stat -c %s "$HIST")"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "schedd exit status $SSTATUS"
echo "PASS: tqracctmrg"
