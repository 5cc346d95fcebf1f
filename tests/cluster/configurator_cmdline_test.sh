#!/usr/bin/env bash
# The configurator's command line and exit codes, as an unprivileged user
# running the installed set-user-id copy, and the root check of a copy
# without the set-user-id bit.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_run n1 mkdir -p /etc/talvoren
sb_write_file n1 /etc/talvoren/talvo.config <"$EX/one-machine/talvo.config"
sb_write_file n1 /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg"
# Installed form: owned by root, set-user-id; and a plain copy.
mkdir -p "$SB_ROOT/bin"
install -o root -g root -m 4755 "$BIN/Talvo_configurator" "$SB_ROOT/bin/Talvo_configurator"
install -o root -g root -m 0755 "$BIN/Talvo_configurator" "$SB_ROOT/bin/plain_configurator"
CFG=$SB_ROOT/bin/Talvo_configurator
as_nobody() { sb_run n1 setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
segs() { sb_run n1 awk 'NR > 1 && $3 == 744 { n++ } END { print n + 0 }' /proc/sysvipc/shm; }

# name | arguments | exit code | text the output must hold
cases=(
  "version|-v|0|Talvo_configurator 1.0"
  "unknown option|-x|2|Usage: Talvo_configurator [-v] [-c] [-r] [-p] [-s] [-u <keyword>]"
  "bare word|stray|2|This binary should only ever be invoked from a Talvoren process."
  "-u without keyword|-u|2|Usage: Talvo_configurator"
  "removal|-d|1|Only root or a Talvoren administrator may use the -d option"
  "control|-u stop|1|Only root or a Talvoren administrator may use the -u option"
  "registration|-s|1|Only root or a Talvoren administrator may use the -s option"
  "refresh|-c|0|"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name args want text <<<"$c"
    # shellcheck disable=SC2086
    out=$(as_nobody "$CFG" $args 2>&1); rc=$?
    [[ $rc == "$want" ]] || sb_fail "$name: exit $rc, expected $want: $out"
    [[ -z $text || $out == *"$text"* ]] || sb_fail "$name: output lacks '$text': $out"
    echo "ok: $name"
done
# The unknown option's line repeats the command line.
out=$(as_nobody "$CFG" -x 2>&1)
[[ $out == *"$CFG -x "* ]] || sb_fail "the command line was not repeated: $out"
# The refresh ran with root's rights: the segment exists and is root's.
[[ $(segs) == 1 ]] || sb_fail "the user's refresh made no segment"
sb_run n1 awk 'NR > 1 && $3 == 744 && $8 != 0 { exit 1 }' /proc/sysvipc/shm || sb_fail "segment not owned by root"
# The refused requests changed nothing.
[[ $(segs) == 1 ]] || sb_fail "a refused -d removed the segment"

# A configured administrator may remove segments.
sb_run n1 sed -i 's/^TALVO_ADMIN .*/TALVO_ADMIN      = root, nobody/' /etc/talvoren/talvo.config
out=$(as_nobody "$CFG" -d 2>&1) || sb_fail "an administrator's -d failed: $out"
[[ $(segs) == 0 ]] || sb_fail "an administrator's -d left the segment"
echo "ok: administrator"

# Without the set-user-id bit: exit 1 and the two root messages, nothing done.
out=$(as_nobody "$SB_ROOT/bin/plain_configurator" -v 2>&1); rc=$?
[[ $rc == 1 ]] || sb_fail "plain copy: exit $rc: $out"
[[ $out == *"The Talvo_configurator binary must be owned by root and have its set-user-id bit set."* ]] ||
    sb_fail "plain copy message: $out"
# Sources the refresh cannot use: the reason, no segment; exit 8, or 1 when
# the database's connections cannot be opened at the start.
sb_run n1 "$CFG" -d >/dev/null 2>&1
# name | master file text | exit | text the output must hold
sources=(
  "unknown database|TalvoDB = talvodb|1|The configuration database talvodb cannot be read"
  "no source|TalvoUserid = root|8|Wrong source type"
  "missing files|TalvoConfig = /etc/talvoren/missing.config|8|cannot be read"
  "no master file||8|Unable to obtain master configuration data"
)
for c in "${sources[@]}"; do
    IFS='|' read -r name text want_rc want <<<"$c"
    if [[ -n $text ]]; then
        printf '%s\n' "$text" | sb_write_file n1 /etc/Talvo.cfg
    else
        sb_run n1 rm -f /etc/Talvo.cfg
    fi
    out=$(sb_run n1 "$CFG" 2>&1); rc=$?
    [[ $rc == "$want_rc" ]] || sb_fail "$name: exit $rc: $out"
    [[ $out == *"$want"* ]] || sb_fail "$name: output lacks '$want': $out"
    [[ $(segs) == 0 ]] || sb_fail "$name: a segment was completed"
    echo "ok: $name"
done
echo "PASS: configurator command line"
