#!/usr/bin/env bash
# What an administrator sees from the installed programs' version lines,
# usages and reports, and their exit codes, on a one-machine cluster
# configured by the example: one table of cases, each a command run as
# root, its exit code, and lines its output must hold (and must not).
# Arguments: the installed programs' directory and examples.
source "$SB_LIB"
sb_init
BIN=${1:?installed bin dir}
EX=${2:?installed examples}
P=${TQ_PREFIX:?no installed tree}
H=talvo1
HR=$SB_ROOT/$H
sb_host $H 10.254.0.1 || sb_fail "cannot create machine $H"
# load_config [SED...]: the example with the host's directories, changed by
# the sed expressions, loaded into the configuration segment.
load_config() {
    local e=(-e "s|^LOCAL_DIR .*|LOCAL_DIR = $HR|")
    for x in "$@"; do e+=(-e "$x"); done
    sb_run $H mkdir -p /etc/talvoren "$HR/spool" "$HR/log" "$HR/comm" "$HR/execute" || return 1
    # COMM as the master wants it: every user reaches it.
    chmod 1777 "$HR/comm" && chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" "$HR" || return 1
    sb_write_file $H /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    sed "${e[@]}" "$EX/one-machine/talvo.config" | sb_write_file $H /etc/talvoren/talvo.config || return 1
    sb_run $H "$BIN/Talvo_configurator" >/dev/null 2>&1
}
load_config || sb_fail "the example configuration did not load"

V='1\.[0-9.]+  [^ ]+  [0-9]{4}/[0-9]{2}/[0-9]{2}  [^ ]+  204$'
# Each case: what | command (words, run as root on talvo1) | exit code |
# extended regular expressions, ";;"-separated, each matching a line of the
# output (a leading "!" : no line may match).
cases=(
    "configurator version|Talvo_configurator -v|0|^Talvo_configurator $V"
    "configurator usage, as given for it|Talvo_configurator -x|2|^Usage: Talvo_configurator \[-v\] \[-c\] \[-r\] \[-p\] \[-s\] \[-u <keyword>\]$;;^This binary should only ever be invoked from a Talvoren process\. $"
    "master usage|Talvo_master x|1|^Usage: Talvo_master \[-f\] \[-n\] \[-t\] \[-d\] \[-q\] \[-v\] \[-V\]$"
    "master version|Talvo_master -v|0|^Talvo_master +$V"
    "master version report|Talvo_master -V|0|^$H$;;^Talvo_master +$V;;^Talvo_schedd +$V;;^Talvo_negotiator $V;;^Talvo_startd +$V;;^Talvo_starter +$V;;^Talvo_resource_mgr +$V;;^tqcheckpriv +$V;;^tqsubmit +$V;;^$P/bin/tqacctmrg: not installed$;;^tquserproxy +$V;;!cannot be run;;!not found"
    "resource manager's version report|Talvo_master -E|1|^/opt/zorvanetq/Talvo/resmgr/full/bin does not exist; version option cannot complete\.$"
    "tqrq version|tqrq -v|0|^tqrq +$V"
    "tqracctmrg version|tqracctmrg -v|0|^tqracctmrg +$V"
    "starter version|Talvo_starter -v|0|^Talvo_starter +$V"
    "tqsubmit version|tqsubmit -v|0|^tqsubmit +$V"
)
run_cases() {
    local c what cmd rc want out got re neg
    for c in "$@"; do
        IFS='|' read -r what cmd rc want <<<"$c"
        read -ra words <<<"$cmd"
        out=$(sb_run $H env -i PATH=/usr/bin:/bin "$BIN/${words[0]}" "${words[@]:1}" 2>&1)
        got=$?
        printf '%s\n' "$out" | sed "s/^/   [$what] /"
        sb_expect_eq "$what: exit code" "$rc" "$got"
        while IFS= read -r re; do
            [[ -z $re ]] && continue
            neg=""
            [[ $re == !* ]] && { neg=1; re=${re#!}; }
            if grep -Eq -- "$re" <<<"$out"; then
                [[ -z $neg ]] || sb_fail "$what: a line matches /$re/"
            else
                [[ -n $neg ]] || sb_fail "$what: no line matches /$re/"
            fi
        done < <(sed 's/;;/\n/g' <<<"$want")
    done
}
run_cases "${cases[@]}"

# Without BIN the report cannot name the commands.
load_config '/^BIN /d' 's|\$(BIN)|'"$P/bin"'|g' || sb_fail "the configuration without BIN did not load"
run_cases "master version report without BIN|Talvo_master -V|1|^BIN not specified in config file; version option cannot complete\.$" \
    "configurator -d names the removal as tqctl|Talvo_configurator -d|0|^tqctl: [0-9]+ Talvoren configuration semaphores and [1-9][0-9]* Talvoren shared memory segments have been removed from $H\.$"
echo "PASS: admin messages"
