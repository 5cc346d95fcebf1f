#!/usr/bin/env bash
# The message catalogue made by the build: it holds the programs' own texts,
# so that the catalogue alone changes nothing, and a translation made from
# it and named by NLSPATH changes what a program says; a translated text
# whose conversions differ from the built-in one is not used.
# Arguments: the build's talvo.msg, talvo.cat, and the tqrq to run.
set -u
MSG=${1:?talvo.msg} CAT=${2:?talvo.cat} TQRQ=${3:?tqrq}
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
fails=0
check() {  # WHAT WANT GOT
    if [[ $2 == "$3" ]]; then echo "ok: $1"; else echo "FAIL: $1: want [$2], got [$3]"; fails=$((fails + 1)); fi
}
builtin="tqrq: 7261-297 The arguments of this command contain characters not in the ASCII character set. Exiting."
grep -q '^89 "%1$s: 7261-297 The arguments' "$MSG" || { echo "FAIL: $MSG holds no text 89 of set 15"; exit 1; }
# translate NAME SED: a catalogue $tmp/NAME/talvo.cat from talvo.msg changed by SED.
translate() {
    mkdir -p "$tmp/$1" && sed "$2" "$MSG" >"$tmp/$1/talvo.msg" && gencat "$tmp/$1/talvo.cat" "$tmp/$1/talvo.msg"
}
translate fr 's|^89 "%1$s: 7261-297 The arguments.*|89 "%1$s: 7261-297 Les arguments contiennent des caracteres hors ASCII.\\n"|' ||
    { echo "FAIL: gencat refused the translation"; exit 1; }
translate wrong 's|^89 "%1$s: 7261-297 The arguments.*|89 "%1$d: 7261-297 garbage\\n"|' ||
    { echo "FAIL: gencat refused the wrong translation"; exit 1; }
mkdir -p "$tmp/built" && cp "$CAT" "$tmp/built/talvo.cat"
# Each case: what, NLSPATH ("" for none), the text wanted on standard output.
cases=(
    "no catalogue named|$tmp/none/%N|$builtin"
    "the build's catalogue|$tmp/built/%N|$builtin"
    "a translation|$tmp/fr/%N|tqrq: 7261-297 Les arguments contiennent des caracteres hors ASCII."
    "a translation with other conversions|$tmp/wrong/%N|$builtin"
)
for c in "${cases[@]}"; do
    IFS='|' read -r what nls want <<<"$c"
    out=$(env NLSPATH="$nls" "$TQRQ" $'caf\xc3\xa9' 2>&1)
    rc=$?
    check "$what: text" "$want" "$out"
    check "$what: exit code" 1 "$rc"
done
((fails == 0)) || exit 1
echo "PASS: catalogue"
