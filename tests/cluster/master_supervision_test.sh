#!/usr/bin/env bash
# The master supervising the daemons of a one-machine cluster: Talvo_schedd,
# the resource manager, central manager and startd stand-ins started with
# the exact argument lists; a stub keyboard daemon that dies by SIGKILL is
# restarted without mail; one that exits 3 is restarted with an obituary
# (the exit-code text and the last lines of its log) until the death after
# the budget, which mails the administrators and shuts the master down with
# exit code 0; a negative budget gives up at the first death; a SIGTERM to
# the master stops every daemon, also one that ignores SIGTERM, and leaves
# no process behind.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
STUB=$SB_ROOT/bin/stub_kbdd
MODE=$HR/stub.mode
KLOG=$HR/log/KbdLog

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
master_mail_recorder || sb_fail "cannot install the mail recorder"

# The stub keyboard daemon: five log lines per start, then what $MODE says.
mkdir -p "$SB_ROOT/bin"
cat >"$STUB" <<EOF
#!/bin/sh
for i in 1 2 3 4 5; do echo "stub line \$i of pid \$\$" >>"$KLOG"; done
case \$(cat "$MODE" 2>/dev/null) in
exit3) exit 3 ;;
ignore-term) trap '' TERM ;;
esac
while :; do sleep 0.2; done
EOF
chmod 0755 "$STUB"

common=(KBDD="$STUB" KBDD_LOG='$(LOG)/KbdLog' START_KBDD=true OBITUARY_LOG_LENGTH=3)
nothing_left() {
    local i
    for ((i = 0; i < 50; i++)); do
        [[ -z $(sb_run $H pgrep -f "^Talvo_|stub_kbdd|/Talvo_master") ]] && return 0
        sleep 0.1
    done
    sb_run $H ps -eo pid,args
    return 1
}

# -- run 1: the argument lists, SIGKILL, and a stop with a stubborn daemon ----------
echo sleep >"$MODE"
master_config "${common[@]}" RESTARTS_PER_HOUR=2 SCHEDD_COREDUMP_DIR=/tmp/core.schedd \
    STARTD_COREDUMP_DIR=/tmp/core.startd || sb_fail "cannot load the configuration"
master_start -d
sb_wait_port $H 9616 tcp 10 || sb_fail "the master did not come up"
sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd did not come up"
C=$HR/comm
for want in "Talvo_schedd -f -c $C -C /tmp/core.schedd" "Talvo_startd -f -d -C /tmp/core.startd -c $C" \
    "Talvo_negotiator -f -c $C" "Talvo_resource_mgr -f -c $C"; do
    p=$(pid_of "${want%% *}")
    [[ -n $p ]] || sb_fail "${want%% *} was not started"
    sb_expect_eq "argv of ${want%% *}" "$want" "$(argv_of "$p")"
done

# The stub is a script: the kernel puts its interpreter in front.
kbdd() { sb_run $H pgrep -f -- "^/bin/sh $STUB" | head -1; }
k1=$(kbdd)
[[ -n $k1 ]] || sb_fail "the stub keyboard daemon was not started"
sb_expect_eq "argv of the stub" "/bin/sh $STUB -f -c $C" "$(argv_of "$k1")"
sb_run $H kill -KILL "$k1"
for ((i = 0; i < 50; i++)); do
    k2=$(kbdd)
    [[ -n $k2 && $k2 != "$k1" ]] && break
    sleep 0.1
done
[[ -n $k2 && $k2 != "$k1" ]] || sb_fail "the stub was not restarted after SIGKILL"
wait_for "$MLOG" "\"Talvo_kbdd\" on \"$H\" died due to signal 9, attempting to restart" ||
    sb_fail "no death line for the SIGKILL"
sleep 1
sb_expect_eq "mails after a SIGKILL death" 0 "$(mail_count)"

# The stub now ignores SIGTERM: the stop waits its grace, then kills it.
echo ignore-term >"$MODE"
sb_run $H kill -KILL "$k2"
for ((i = 0; i < 50; i++)); do
    k3=$(kbdd)
    [[ -n $k3 && $k3 != "$k2" ]] && break
    sleep 0.1
done
[[ -n $k3 && $k3 != "$k2" ]] || sb_fail "the stub was not restarted a second time"
sleep 0.5
kill -TERM "$MPID"
master_wait 60
sb_expect_eq "exit after SIGTERM" 0 "$MSTATUS"
wait_for "$MLOG" "did not end after SIGTERM; sending SIGKILL" 1 || sb_fail "the stubborn stub was not killed"
nothing_left || sb_fail "processes left after the master's stop"
echo "ok: argv tables, SIGKILL restart, bounded stop"

# -- run 2: exit 3 until the budget is spent ------------------------------------------
echo exit3 >"$MODE"
: >"$KLOG"
: >"$MLOG"
master_config "${common[@]}" RESTARTS_PER_HOUR=2 || sb_fail "cannot reload the configuration"
master_start
master_wait 30
sb_expect_eq "exit after the budget is spent" 1 "$MSTATUS"
sb_expect_eq "starts of the stub (first start and two restarts)" 3 "$(count_of "$MLOG" "Talvo_kbdd started, pid =")"
sb_expect_eq "death lines" 3 "$(count_of "$MLOG" "\"Talvo_kbdd (configured as $STUB)\" on \"$H\" exited with status 3, attempting to restart.")"
grep -q "Talvo_kbdd daemon exceeded Restarts_Per_Hour" "$MLOG" || sb_fail "no exceeded line in the log"
wait_mails 2 5 || sb_fail "expected an obituary and a HELP mail, got $(mail_count)"
sb_expect_eq "mails" 2 "$(mail_count)"
obit=$(grep -l "exited with status 3" "$MAILDIR"/mail.*) || sb_fail "no obituary: $(all_mail)"
o=$(cat "$obit")
[[ $o == *"Subject: Talvoren Problem"* ]] || sb_fail "obituary subject: $o"
[[ $o == *"\"Talvo_kbdd (configured as $STUB)\" on \"$H\" exited with status 3."* ]] || sb_fail "obituary text: $o"
[[ $o == *'***** The last 3 lines of the "Talvo_kbdd" logfile follow: *****'* ]] || sb_fail "obituary header: $o"
first=$(grep -m1 'stub line 1 of pid' "$KLOG")
pid1=${first##* }
for l in 3 4 5; do
    [[ $o == *"stub line $l of pid $pid1"* ]] || sb_fail "obituary lacks log line $l: $o"
done
[[ $o == *"stub line 2 of pid"* ]] && sb_fail "the obituary holds more than 3 lines: $o"
[[ $o == *'***** End of the last 3 lines of the "Talvo_kbdd" logfile *****'* ]] || sb_fail "obituary end: $o"
help=$(grep -l "HELP!" "$MAILDIR"/mail.*) || sb_fail "no HELP mail: $(all_mail)"
grep -q "The Talvo_master Daemon on \[$H\] has exceeded 2 restarts/hour for \[Talvo_kbdd\]" "$help" ||
    sb_fail "HELP mail text: $(cat "$help")"
grep -q "Talvoren will be terminated." "$help" || sb_fail "HELP mail end: $(cat "$help")"
ls "$HR/log" | grep -q '\.temp' && sb_fail "a temporary log copy was left: $(ls "$HR/log")"
nothing_left || sb_fail "processes left after the budget was spent"
echo "ok: obituary, restart budget and give-up"

# -- run 3: a negative budget counts as 0 -----------------------------------------------
rm -f "$MAILDIR"/mail.*
: >"$MLOG"
master_config "${common[@]}" RESTARTS_PER_HOUR=-3 || sb_fail "cannot reload the configuration"
master_start
master_wait 30
sb_expect_eq "exit with a negative budget" 1 "$MSTATUS"
sb_expect_eq "starts with a negative budget" 1 "$(count_of "$MLOG" "Talvo_kbdd started, pid =")"
wait_mails 2 5 || sb_fail "expected two mails with a negative budget, got $(mail_count)"
grep -q "has exceeded 0 restarts/hour for \[Talvo_kbdd\]" "$MAILDIR"/mail.* || sb_fail "budget in the HELP mail: $(all_mail)"
nothing_left || sb_fail "processes left after a negative budget"
echo "PASS: master supervision"
