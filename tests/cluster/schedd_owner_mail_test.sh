#!/usr/bin/env bash
# Owner mail and the tracker program: a stored job of the user nobody with
# notification "always" and a tracker; the scripted startd of n2 reports
# the step ready, running and complete with exit code 1.  The tracker runs
# as nobody (never root, checked by the child) at Running and at Completed with the step, its
# argument text, the state and the completion code 256 on its command line;
# the recorded mail program receives exactly one mail, the completion mail,
# addressed after "--" to nobody@n1, with the run count and the times.
# Arguments: the directory of the programs, the examples directory, the
# directory of the startd stand-in, the directory of the peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
STARTDS=${3:?startd stand-in dir}
PEERS=${4:?peers dir}
source "$(dirname "$0")/schedd_lib.sh"
FILL=${TQ_TOOLS:?build tree tools}/tq_schedd_fill
STARTD=$STARTDS/Talvo_startd
DRIVER=$STARTDS/tq_startd_driver
NEG=$PEERS/Talvo_negotiator
[[ -x $FILL && -x $STARTD && -x $DRIVER && -x $NEG ]] || sb_fail "a program is missing"
MAILDIR=$SB_ROOT/mail

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"

# -- the mail program: a recorder over /usr/sbin inside n1 only ---------------
mkdir -p "$SB_ROOT/mailbin" "$MAILDIR" || sb_fail "cannot make the directories"
cat >"$SB_ROOT/mailbin/sendmail" <<EOF2
#!/bin/sh
f=\$(mktemp "$MAILDIR/.part.XXXXXX") || exit 1
{ printf 'argv:'; printf ' %s' "\$@"; printf '\n'; cat; } >"\$f" || exit 1
mv "\$f" "$MAILDIR/mail.\${f##*.part.}"
EOF2
chmod 0755 "$SB_ROOT/mailbin/sendmail"
sb_run $H mount -t overlay tqmailbin -o "lowerdir=$SB_ROOT/mailbin:/usr/sbin" /usr/sbin ||
    sb_fail "cannot lay the mail recorder over /usr/sbin in $H"

# -- the tracker: one line per run on its standard error, which the schedd
# logs; laid over /usr/local/bin in n1 so that nobody may run it ------------
mkdir -p "$SB_ROOT/trackbin" || sb_fail "cannot make the tracker directory"
cat >"$SB_ROOT/trackbin/tq-tracker" <<'EOF2'
#!/bin/sh
echo "TRACK|$1|$2|$3|$4|$(id -ru)|$(id -u)|" >&2
echo "to the closed output"
EOF2
chmod 0755 "$SB_ROOT/trackbin/tq-tracker"
sb_run $H mount -t overlay tqtrackbin -o "lowerdir=$SB_ROOT/trackbin:/usr/local/bin" /usr/local/bin ||
    sb_fail "cannot lay the tracker over /usr/local/bin in $H"
TRACKER=/usr/local/bin/tq-tracker

schedd_config SCHEDD_INTERVAL=60 "machine_list=$H n2" || sb_fail "configuration not loaded"
schedd_peer rm --keybase 0x10000 || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
rm -f "$HR/neg.ports"
sb_bg $H neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" --interval 0
wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
mkdir -p "$SB_ROOT/n2/execute"
sb_bg n2 startd.out "$STARTD" -f -c "$SB_ROOT/n2/comm" --record "$SB_ROOT/n2/startd.rec" \
    --execute-dir "$SB_ROOT/n2/execute"
sb_wait_port n2 9611 tcp 10 || sb_fail "no startd stand-in on n2"

T=1766350000
ids=$(sb_run $H "$FILL" --spool "$HR/spool" --host $H --dispatch $T --log "$HR/log/fill.log" --owner nobody \
    --notification 0 --tracker "$TRACKER" --tracker-arg "nightly run" --state Pending:n2=1) ||
    sb_fail "fill: $ids"
[[ $ids == n1.1 ]] || sb_fail "stored job: '$ids'"

schedd_start
sb_wait_port $H 9606 tcp 20 || sb_fail "the schedd does not listen on its status port"
wait_for "$SCHEDLOG" "jobs with" 10 || sb_fail "no read-back line"
report() {
    sb_run n2 "$DRIVER" report --schedd $H --step n1.1.0 --dispatch $T --timeout-ms 3000 --networks 1 "$@"
}
runs() { sed -n "s/.*\tTRACK|\(.*\)|$/\1/p" "$SCHEDLOG" 2>/dev/null; }
wait_runs() {
    local i
    for ((i = 0; i < 300; i++)); do
        [[ $(runs | wc -l) -ge $1 ]] && return 0
        sleep 0.1
    done
    return 1
}

out=$(report --code 2) || sb_fail "ready report not answered: $out"
out=$(report --code 3) || sb_fail "running report not answered: $out"
wait_for "$SCHEDLOG" "Step n1.1.0: state change Pending(old)->Starting(cur)->Running(new)" 15 ||
    sb_fail "the step did not go Running"
wait_runs 1 || { grep -iE "tracker|monitor|n1.1.0" "$SCHEDLOG" | tail -30; sb_fail "the tracker did not run at Running"; }
nobody=$(id -u nobody)
sb_expect_eq "tracker at Running" "n1.1.0|nightly run|Running|0|$nobody|$nobody" "$(runs | sed -n 1p)"
sleep 0.5
(($(ls "$MAILDIR" | wc -l) == 0)) || sb_fail "a mail went out at Running"

out=$(report --code 11 --exit 256) || sb_fail "completion report not answered: $out"
wait_runs 2 || { grep -F "n1.1.0" "$SCHEDLOG" | tail -20; sb_fail "the tracker did not run at the end"; }
sb_expect_eq "tracker at the end" "n1.1.0|nightly run|Completed|256|$nobody|$nobody" "$(runs | sed -n 2p)"
(($(count_of "$SCHEDLOG" "Output from monitor program:") == 2)) || sb_fail "the tracker's standard error was not logged"

for i in $(seq 100); do (($(ls "$MAILDIR" | wc -l) >= 1)) && break; sleep 0.1; done
sleep 1
(($(ls "$MAILDIR" | wc -l) == 1)) || sb_fail "$(ls "$MAILDIR" | wc -l) mails"
m=$(cat "$MAILDIR"/mail.*)
sb_expect_eq "mail program arguments" "argv: -oi -- nobody@n1" "$(echo "$m" | sed -n 1p)"
echo "$m" | grep -qx "Subject: n1.1" || sb_fail "subject: $m"
# The stored step has no task of its own: the header without an executable.
echo "$m" | grep -qx "Interactive Talvoren Job Step: n1.1.0" || sb_fail "no step header: $m"
echo "$m" | grep -qx "This job step was dispatched to run 1 time(s)." || sb_fail "run count: $m"
echo "$m" | grep -qE "^Submitted at: (Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}$" ||
    sb_fail "submission time: $m"
echo "$m" | grep -qE "^Completed at: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9:]{8} [0-9]{4}$" ||
    sb_fail "completion time: $m"
echo "$m" | grep -qE "^ {15}Real Time: +[0-9]+ [0-9]{2}:[0-9]{2}:[0-9]{2}$" || sb_fail "real time line: $m"
echo "$m" | grep -qE "^ {6}Job Step User Time: +0 00:00:00$" || sb_fail "user time line: $m"
echo "ok: one completion mail to nobody@n1 after --, with the run count and the times"
schedd_stop TERM 20
echo "PASS: the tracker runs as the owner at Running and Completed, and the owner gets the completion mail"
