#!/usr/bin/env bash
# tqracctmrg on a one-machine cluster: its options and usage, the rights and
# directory checks, and the GetHistory exchange with a running schedd over
# the Unix socket; a machine that cannot be reached is named and makes the
# command exit 1 after the others were tried.
# Arguments: the directory of the programs, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
source "$(dirname "$0")/schedd_lib.sh"
ACCT=$BIN/tqracctmrg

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
schedd_peer cm || sb_fail "central manager stand-in did not come up"
schedd_peer rm || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
schedd_start
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
# The schedd of this build keeps no history file object yet: answered "none".
cases=(
  "the schedd answers|-d $GH|0|tqracctmrg: No history file is available on host $H."
  "one machine down|-d $GH -h $H n9|1|tqracctmrg: 7261-021 Cannot connect to Talvo_schedd on host n9"
)
run_cases root "${cases[@]}"
out=$(sb_run $H "$ACCT" -d "$GH" -h n9 $H 2>&1)
[[ $out == *"No history file is available on host $H"* ]] || sb_fail "the machine after the one down was not tried: $out"
wait_for "$SCHEDLOG" "GET_HISTORY:  No history file available." 5 || sb_fail "no GetHistory in the schedd log"
[[ $(count_of "$SCHEDLOG" "User is not authorized") == 0 ]] || sb_fail "the administrator was refused"
[[ -z $(ls -A "$GH") ]] || sb_fail "a merged file was made without a history: $(ls "$GH")"
schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "schedd exit status $SSTATUS"
echo "PASS: tqracctmrg"
