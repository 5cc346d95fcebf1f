#!/usr/bin/env bash
# scripts/setup against a package manager that another installation holds
# locked: it waits and then installs; it gives up after TQ_APT_WAIT seconds
# with the package manager's message; other failures end it at once.
# apt-get, dpkg-query and id are stand-ins on PATH; nothing is installed.
# Argument: the scripts/setup to test.
set -u
setup=${1:?usage: setup_test.sh PATH/TO/setup}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

mkdir "$work/bin"
# dpkg-query: every package is missing.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\necho 0\n' >"$work/bin/id"
# apt-get: fails with the lock message while $work/locks holds a count > 0
# (one less per call); $work/other makes it fail otherwise. Logs each call.
cat >"$work/bin/apt-get" <<'EOS'
#!/bin/bash
echo "$*" >>"$W/calls"
if [[ -f $W/other ]]; then echo "E: Unable to locate package nosuch" >&2; exit 100; fi
n=$(cat "$W/locks" 2>/dev/null || echo 0)
if ((n > 0)); then
    echo $((n - 1)) >"$W/locks"
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
    exit 100
fi
exit 0
EOS
chmod +x "$work/bin/"*
run() { W=$work PATH="$work/bin:$PATH" TQ_APT_POLL=0.1 TQ_APT_WAIT=${1} "$setup" >"$work/out" 2>&1; }

# name | locked calls | wait | other failure | exit | text in the output | apt-get calls
cases=(
  "unlocked|0|10|no|0|scripts/setup: installing|2"
  "locked a while|3|10|no|0|waiting for another package installation to finish|5"
  "locked too long|1000|1|no|100|stayed locked for 1 s|"
  "other failure|0|10|yes|100|Unable to locate package|1"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name locks wait other want text calls <<<"$c"
    echo "$locks" >"$work/locks"
    rm -f "$work/calls" "$work/other"
    [[ $other == yes ]] && : >"$work/other"
    run "$wait"; rc=$?
    [[ $rc == "$want" ]] || fail "$name: exit $rc, expected $want: $(cat "$work/out")"
    grep -qF -- "$text" "$work/out" || fail "$name: output lacks '$text': $(cat "$work/out")"
    if [[ -n $calls ]]; then
        got=$(wc -l <"$work/calls")
        [[ $got == "$calls" ]] || fail "$name: $got apt-get calls, expected $calls"
    fi
    # The waiting line is printed once, however long the wait.
    (($(grep -c "waiting for another" "$work/out") <= 1)) || fail "$name: the waiting line repeats"
    # Both calls wait for the dpkg lock themselves as well.
    if [[ $name == unlocked ]]; then
        sb=$(grep -c -- "^-o DPkg::Lock::Timeout=10 \(update\|install\)" "$work/calls")
        [[ $sb == 2 ]] || fail "apt-get is not told to wait for the dpkg lock: $(cat "$work/calls")"
    fi
    echo "ok: $name"
done
echo "PASS: setup waits for the package manager"
