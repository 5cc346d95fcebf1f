#!/usr/bin/env bash
# The command frame as an unprivileged user: the version lines, the text
# check, the configuration check and the resource manager check of tqrq,
# and tqcheckpriv's exit codes for a job's files.
# Arguments: the directory of the programs, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
HR=$SB_ROOT/n1
as_nobody() { sb_run n1 setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }

# ---- version lines -----------------------------------------------------------
for p in tqrq tqcheckpriv; do
    out=$(as_nobody "$BIN/$p" -v 2>&1); rc=$?
    sb_expect_eq "$p -v exit" 0 "$rc"
    [[ $out =~ ^$p\ +[^\ ]+\ \ [^\ ]+\ \ [^\ ]+\ \ [^\ ]+\ \ 204$ ]] || sb_fail "$p -v line: '$out'"
    [[ ${out:0:17} == "$(printf '%-16s ' "$p")" ]] || sb_fail "$p -v name column: '$out'"
done

# ---- tqrq without a configuration ---------------------------------------------
# name | arguments | exit code | text the output must hold
cases=(
  "no configuration||1|tqrq: 7261-023 Could not obtain configuration data."
  "no configuration, refused option|-x|1|tqrq: 7261-023 Could not obtain configuration data."
  "non-ASCII argument|-u b\xc3\xb6rje|1|tqrq: 7261-297 The arguments of this command contain characters not in the ASCII character set. Exiting."
  "non-ASCII argument with -v|-v \xc3\xa9|1|tqrq: 7261-297"
  "usage|-?|0|Usage: tqrq [ -? ] [ -H ] [ -v ] [ -W ] [ -l ] [ -w ] [ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -f category_list ] [ -r category_list ]"
  "extended help|-H|0|NOTE: -f, -r, -l options are mutually exclusive."
)
# run_cases PROGRAM CASE...: each case run as the user, its exit code and
# output checked (arguments split at blanks, "\x" escapes expanded).
run_cases() {
    local prog=$1 c name args want text out rc
    shift
    for c in "$@"; do
        IFS='|' read -r name args want text <<<"$c"
        # shellcheck disable=SC2086
        out=$(as_nobody "$BIN/$prog" $(printf '%b' "$args") 2>&1); rc=$?
        [[ $rc == "$want" ]] || sb_fail "$prog $name: exit $rc, expected $want: $out"
        [[ -z $text || $out == *"$text"* ]] || sb_fail "$prog $name: output lacks '$text': $out"
        echo "ok: $prog $name"
    done
}
run_cases tqrq "${cases[@]}"

# ---- tqrq with a configuration -------------------------------------------------
load_config() {
    sb_run n1 mkdir -p /etc/talvoren || return 1
    sb_write_file n1 /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    sed -e "s|^LOCAL_DIR .*|LOCAL_DIR = $HR|" "$EX/one-machine/talvo.config" | "$@" |
        sb_write_file n1 /etc/talvoren/talvo.config || return 1
    sb_run n1 "$BIN/Talvo_configurator" >/dev/null 2>&1
}
load_config cat || sb_fail "the configuration did not load"
cases=(
  "refused option|-x|1|Usage: tqrq [ -? ]"
  "refused option after a list|-u bob -R x|1|Usage: tqrq"
  "query, no resource manager running|-u bob|1|tqrq: 7261-301 An error occurred while receiving data from the Talvo_resource_mgr daemon on host n1."
)
run_cases tqrq "${cases[@]}"
# Without a resource manager.
load_config sed -e 's/^ *resource_mgr_list .*//' || sb_fail "the second configuration did not load"
cases=("no resource manager||1|tqrq: The resource manager is not defined in the Talvoren configuration file.")
run_cases tqrq "${cases[@]}"

# ---- tqcheckpriv as the job's user --------------------------------------------
# The job directory sits in the world's tree, which the user may pass
# through (not list) for this test; the runner removes it afterwards.
chmod 0711 "$SB_RUN_DIR" "$SB_ROOT"
J=$SB_ROOT/job
mkdir -p "$J/ro"
echo input >"$J/in"
chown -R 65534:65534 "$J"
chown root:root "$J/ro"
chmod 0755 "$J/ro"
echo secret >"$J/secret"
chmod 0600 "$J/secret"
echo theirs >"$J/theirs"
chmod 0644 "$J/theirs"
# name | arguments | exit code | text the output must hold
checks=(
  "all accessible|$J in out err|0|"
  "absolute names|/nonexistent $J/in $J/out2 $J/err2|0|"
  "unreadable input|$J secret out3 err3|255|$J/secret: Permission denied (13)"
  "missing input|$J nothere out3 err3|255|$J/nothere: No such file or directory (2)"
  "output in a directory of another user|$J in ro/out err|254|$J/ro/out: Permission denied (13)"
  "error file of another user|$J in out theirs|253|$J/theirs: Permission denied (13)"
  "three names|$J in out|1|Usage: tqcheckpriv"
  "no names||1|Usage: tqcheckpriv"
  "version after the names|$J secret out err -v|0|tqcheckpriv "
)
run_cases tqcheckpriv "${checks[@]}"
# The created files are the user's, empty; the refused ones were not made.
[[ $(stat -c '%u %s' "$J/out") == "65534 0" ]] || sb_fail "out: $(stat -c '%u %s' "$J/out")"
[[ -e $J/err2 && ! -e $J/out3 && ! -e $J/ro/out ]] || sb_fail "files made or left wrongly: $(ls -R "$J")"
[[ $(cat "$J/theirs") == theirs ]] || sb_fail "the other user's file changed"
# A name longer than a path may be: refused with ENAMETOOLONG, no crash.
long=$(printf 'x%.0s' {1..5000})
out=$(as_nobody "$BIN/tqcheckpriv" "$J" in "$long" err 2>&1); rc=$?
sb_expect_eq "tqcheckpriv long name exit" 254 "$rc"
[[ $out == *"File name too long (36)"* ]] || sb_fail "long name message: ${out: -80}"
echo "PASS: commands frame"
