#!/usr/bin/env bash
# The schedd's drain and spool-failure cycle. The spool is a small tmpfs of
# host n1 that the test fills: a job number request whose queue write fails
# drains the schedd, which mails the administrators once ("Talvoren
# Problem") and refuses job numbers; once the spool has room again the
# housekeeping run resumes it, with one "Talvoren Recovery" mail. An
# administrator's drain from the local master, given before or during the
# failure, survives the recovery until a resume; drain and resume requests
# from another machine, or from a sender that is not the master, change
# nothing. The mail program (/usr/sbin/sendmail) is a recording script seen
# only inside n1.
# Arguments: the directory of the programs, the examples directory, the
# directory of tq_peer_client, the directory of the master double.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
CLIENTDIR=${3:?client dir}
MASTERD=${4:?master double dir}
source "$(dirname "$0")/schedd_lib.sh"
CLIENT=$CLIENTDIR/tq_peer_client
MASTER=$MASTERD/Talvo_master
SPOOL=$HR/spool
FILLER=$SPOOL/filler
MAILDIR=$SB_ROOT/mail

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"

# -- the mail program: a recorder over /usr/sbin inside n1 only -----------------
mkdir -p "$SB_ROOT/mailbin" "$MAILDIR" || sb_fail "cannot make the mail directories"
cat >"$SB_ROOT/mailbin/sendmail" <<EOF
#!/bin/sh
# Records one mail: its arguments, then what came on stdin.  While
# \$SB_ROOT/slowmail exists it first takes 8 seconds, as a slow mailer would.
[ -e "$SB_ROOT/slowmail" ] && sleep 8
f=\$(mktemp "$MAILDIR/.part.XXXXXX") || exit 1
{ printf 'argv:'; printf ' %s' "\$@"; printf '\n'; cat; } >"\$f" || exit 1
mv "\$f" "$MAILDIR/mail.\${f##*.part.}"
EOF
chmod 0755 "$SB_ROOT/mailbin/sendmail"
sb_run $H mount -t overlay tqmailbin -o "lowerdir=$SB_ROOT/mailbin:/usr/sbin" /usr/sbin ||
    sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
sb_run $H cmp -s /usr/sbin/sendmail "$SB_ROOT/mailbin/sendmail" || sb_fail "$H does not see the mail recorder"
cmp -s /usr/sbin/sendmail "$SB_ROOT/mailbin/sendmail" 2>/dev/null && sb_fail "the recorder is visible outside $H"

# mails SUBJECT: how many mails with this subject were recorded.
mails() { grep -lx "Subject: $1" "$MAILDIR"/mail.* 2>/dev/null | wc -l; }
# wait_mails SUBJECT N: until N such mails were recorded (10 s).
wait_mails() {
    local i
    for ((i = 0; i < 100; i++)); do
        (($(mails "$1") >= $2)) && break
        sleep 0.1
    done
    (($(mails "$1") == $2))
}

# -- the spool: a small file system of n1's own ----------------------------------
schedd_config SCHEDD_INTERVAL=2 "machine_list=$H n2" || sb_fail "configuration not loaded"
schedd_peer cm || sb_fail "central manager stand-in did not come up"
schedd_peer rm || sb_fail "resource manager stand-in did not come up"
schedd_peer master || sb_fail "master stand-in did not come up"
SSTATUS=0
# fresh_schedd: stops the schedd when it runs, mounts an empty 512 KiB tmpfs
# on the spool and starts the schedd on it with an empty SchedLog.
fresh_schedd() {
    if [[ -n ${SPID:-} ]]; then
        schedd_stop TERM 20
        [[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
        sb_run $H umount "$SPOOL" || sb_fail "cannot unmount the spool"
    fi
    sb_run $H mount -t tmpfs -o size=512k,mode=0755 tqspool "$SPOOL" || sb_fail "cannot mount the spool tmpfs"
    : >"$SCHEDLOG"
    LAST=0
    schedd_start
    sb_wait_port $H 9605 tcp 15 || sb_fail "the schedd does not listen on 9605"
    wait_for "$SCHEDLOG" "CheckSpool: this schedd doesn't hit spool failure problem, Ignored." 10 ||
        sb_fail "no spool check in the housekeeping run"
}
fresh_schedd

# jobid [ARGS...]: GetJobid (30) as the submit command sends it (sender 8).
jobid() { sb_run $H "$CLIENT" $H 9605 30 8 2 --reply s,i "$@"; }
# number ANSWER: the job number of a 'string:"n1" int:N' answer, else fails.
number() {
    [[ $1 =~ ^string:\"$H\"\ int:([0-9]+)$ ]] && ((BASH_REMATCH[1] > 0)) || return 1
    printf '%s\n' "${BASH_REMATCH[1]}"
}
# expect_numbers WHAT: two requests answer two new, rising job numbers.
expect_numbers() {
    local a b
    a=$(number "$(jobid)") || sb_fail "$1: no job number: $(jobid)"
    b=$(number "$(jobid)") || sb_fail "$1: no second job number"
    ((a > LAST && b > a)) || sb_fail "$1: job numbers $a, $b after $LAST"
    LAST=$b
}
expect_drained() {
    local out
    out=$(jobid --repeat 2) || sb_fail "$1: GetJobid failed: $out"
    [[ $out == $'string:"Drained" int:-1\nstring:"Drained" int:-1' ]] || sb_fail "$1: not drained: $out"
}
# wait_for_count TEXT N SECONDS: until SchedLog holds TEXT N times.
wait_for_count() {
    local i
    for ((i = 0; i < $3 * 10; i++)); do
        (($(count_of "$SCHEDLOG" "$1") >= $2)) && return 0
        sleep 0.1
    done
    return 1
}
# wait_numbers WHAT: until GetJobid answers a job number (5 s).
wait_numbers() {
    local i
    for ((i = 0; i < 50; i++)); do
        number "$(jobid)" >/dev/null && return 0
        sleep 0.1
    done
    sb_fail "$1: no job numbers: $(jobid)"
}
ADMIN_DRAIN="DRAIN_COMMAND: scheddDrainedBeforeSpoolError : true"
# admin_drain: the local master drains the schedd.
admin_drain() {
    local d
    d=$(count_of "$SCHEDLOG" "$ADMIN_DRAIN")
    master_send $H 45
    wait_for_count "$ADMIN_DRAIN" $((d + 1)) 5 || sb_fail "the master's drain did not arrive"
}
# master_send HOST CODE: the master double on HOST sends CODE to the schedd:
# on the schedd's Unix socket from its own machine, over TCP from another.
master_send() {
    local out where=(--to $H)
    [[ $1 == "$H" ]] && where=(-c "$HR/comm")
    out=$(sb_run "$1" "$MASTER" --send "$2" "${where[@]}" 2>&1) || sb_fail "master on $1 cannot send $2: $out"
}
CHECKED=": check spool for ZmDaemon "   # every housekeeping run
RECOVERED="ResumeSchedd: the spool file system has been recovered now."
# fill_spool: the spool's file system is full; then job number requests until
# one of them fails (its queue write does), and the schedd has drained itself.
# The next two housekeeping runs, with the spool still full, find no
# recovery. Sets LAST.
fill_spool() {
    local out last n d c r free
    d=$(count_of "$SCHEDLOG" "DRAIN_COMMAND: Schedd is draining.")
    r=$(count_of "$SCHEDLOG" "$RECOVERED")
    sb_run $H dd if=/dev/zero of="$FILLER" bs=4k >/dev/null 2>&1
    sb_run $H test -s "$FILLER" || sb_fail "no filler in the spool"
    out=$(jobid --repeat 2000 --until-int -1) || sb_fail "GetJobid failed while the spool filled: $(tail -1 <<<"$out")"
    last=$(tail -1 <<<"$out")
    [[ $last == "string:\"$H\" int:-1" ]] ||
        sb_fail "no failing job number request after $(wc -l <<<"$out") requests: $last"
    n=$(sed -n 'x;$p' <<<"$out")
    [[ -z $n ]] || n=$(number "$n") || sb_fail "unexpected answer before the failure: $n"
    [[ -z $n ]] || LAST=$n
    wait_for_count "DRAIN_COMMAND: Schedd is draining." $((d + 1)) 5 || sb_fail "the schedd did not drain itself"
    c=$(count_of "$SCHEDLOG" "$CHECKED")
    wait_for_count "$CHECKED" $((c + 2)) 10 || sb_fail "no spool checks while the spool is full"
    if (($(count_of "$SCHEDLOG" "$RECOVERED") != r)); then
        free=$(sb_run $H df -B1 --output=avail "$SPOOL" | tail -1)
        sb_fail "the spool check found the spool recovered while it is still full ($((free)) bytes free)"
    fi
}

expect_numbers "start"
echo "ok: job numbers"

# -- drain and resume requests that must be refused -------------------------------
master_send n2 45
sb_run $H "$CLIENT" $H 9605 45 8 2 >/dev/null 2>&1     # a command, not the master
sb_run $H "$CLIENT" $H 9605 45 2 2 >/dev/null 2>&1     # a schedd, not the master
wait_for "$SCHEDLOG" "DrainSchedd: request from n2 refused: only the master of this machine may send it." 5 ||
    sb_fail "DrainSchedd from the master of n2 not refused"
wait_for "$SCHEDLOG" "DrainSchedd: request from $H refused: only the master of this machine may send it." 5 ||
    sb_fail "DrainSchedd from a sender that is not the master not refused"
(($(count_of "$SCHEDLOG" "DrainSchedd: request from $H refused") == 2)) ||
    sb_fail "not both DrainSchedd from senders that are not the master refused"
grep -qF "DRAIN_COMMAND: Schedd is draining." "$SCHEDLOG" && sb_fail "a refused drain request drained the schedd"
expect_numbers "after refused drains"
echo "ok: drain requests from n2 and from a sender that is not the master are refused"

# -- the spool fills: self-drain, one mail, refused job numbers --------------------
# The mailer is slow this time: neither the failing request, nor the
# self-drain, nor the requests after it wait for the mail.
: >"$SB_ROOT/slowmail"
fill_spool
wait_for "$SCHEDLOG" "DrainSchedd: spool access function int JobQueue::getCluster() failed, the spool filesytem $SPOOL/job_queue is not available now." 5 ||
    sb_fail "the failed queue write is not reported: $(grep -F 'DrainSchedd:' "$SCHEDLOG" | head -3)"
wait_for "$SCHEDLOG" "DRAIN_COMMAND: scheddDrainedBeforeSpoolError : false" 5 || sb_fail "the schedd did not drain itself"
t0=$(date +%s%N)
out=$(jobid)
ms=$((($(date +%s%N) - t0) / 1000000))
[[ $out == 'string:"Drained" int:-1' ]] || sb_fail "not drained while the mail is sent: $out"
((ms < 2000)) || sb_fail "GetJobid took $ms ms while the mail was being sent"
(($(mails "Talvoren Problem") == 0)) || sb_fail "the slow problem mail was done before the schedd answered again"
rm -f "$SB_ROOT/slowmail"
for ((i = 0; i < 100; i++)); do (($(mails "Talvoren Problem") >= 1)) && break; sleep 0.1; done
wait_mails "Talvoren Problem" 1 || sb_fail "$(mails "Talvoren Problem") problem mails, not 1"
m=$(grep -lx "Subject: Talvoren Problem" "$MAILDIR"/mail.*)
[[ $(head -1 "$m") == "argv: -oi -- root" ]] || sb_fail "mail program arguments: $(head -1 "$m")"
grep -qF "Cannot access the Talvoren spool file system, $SPOOL/job_queue, on machine $H." "$m" ||
    sb_fail "problem mail without the spool file: $(cat "$m")"
grep -qF "7288-780 An error occurred in the function int JobQueue::getCluster() on $H while attempting to read or update the file job_queue in the spool directory $SPOOL." "$m" ||
    sb_fail "problem mail without the failed function: $(cat "$m")"
expect_drained "after the failure"
# Resumes that must be refused while the spool fails.
master_send n2 46
sb_run $H "$CLIENT" $H 9605 46 8 2 >/dev/null 2>&1
wait_for "$SCHEDLOG" "ResumeSchedd: request from n2 refused" 5 || sb_fail "ResumeSchedd from n2 not refused"
wait_for "$SCHEDLOG" "ResumeSchedd: request from $H refused" 5 || sb_fail "ResumeSchedd from a command not refused"
expect_drained "after refused resumes"
expect_drained "while the spool stays full"
(($(mails "Talvoren Problem") == 1)) || sb_fail "$(mails "Talvoren Problem") problem mails while the spool stays full"
echo "ok: a failed queue write drains the schedd, with one problem mail"

# The master resumes it while the spool still fails: the next request fails
# again, and still no second mail goes out.
FAILED="DrainSchedd: spool access function int JobQueue::getCluster() failed"
f=$(count_of "$SCHEDLOG" "$FAILED")
master_send $H 46
wait_for "$SCHEDLOG" "RESUME_COMMAND: Schedd is resuming.." 5 || sb_fail "the master's resume did not arrive"
for ((i = 0; i < 20; i++)); do
    out=$(jobid) || sb_fail "GetJobid failed after the resume: $out"
    [[ $out == *int:-1 ]] || sb_fail "a job number from a full spool: $out"
    (($(count_of "$SCHEDLOG" "$FAILED") > f)) && break
    sleep 0.1
done
(($(count_of "$SCHEDLOG" "$FAILED") > f)) || sb_fail "no further failing request after the resume"
jobid --repeat 3 | grep -vq "int:-1$" && sb_fail "a job number from a full spool"
sleep 1
(($(mails "Talvoren Problem") == 1)) || sb_fail "$(mails "Talvoren Problem") problem mails after further failures"
echo "ok: further failing requests send no second mail"

# -- room again: the housekeeping run resumes the schedd, one recovery mail ---------
sb_run $H rm -f "$FILLER"
wait_for "$SCHEDLOG" "$RECOVERED" 10 || sb_fail "no recovery"
wait_mails "Talvoren Recovery" 1 || sb_fail "$(mails "Talvoren Recovery") recovery mails, not 1"
grep -qF "The Talvoren spool file system, $SPOOL/job_queue, on machine $H can be accessed again." \
    "$(grep -lx "Subject: Talvoren Recovery" "$MAILDIR"/mail.*)" || sb_fail "recovery mail without the spool file"
wait_numbers "after the recovery"
expect_numbers "after the recovery"
c=$(count_of "$SCHEDLOG" "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.")
wait_for_count "CheckSpool: this schedd doesn't hit spool failure problem, Ignored." $((c + 2)) 10 ||
    sb_fail "no spool checks after the recovery"
(($(mails "Talvoren Recovery") == 1 && $(mails "Talvoren Problem") == 1)) ||
    sb_fail "mails after the recovery: $(mails "Talvoren Problem") problem, $(mails "Talvoren Recovery") recovery"
echo "ok: the spool recovers: one recovery mail, job numbers again"

# recover_drained N WHICH: the spool empties (the N-th recovery, of the WHICH
# failure); the schedd mails, checks the spool, and stays drained for the
# administrator until the master's resume opens it again.
recover_drained() {
    local n=$1 which=$2 r c
    r=$(count_of "$SCHEDLOG" "RESUME_COMMAND: Schedd is resuming..")
    sb_run $H rm -f "$FILLER"
    wait_mails "Talvoren Recovery" "$n" || sb_fail "no recovery mail for the $which failure"
    c=$(count_of "$SCHEDLOG" "CheckSpool: this schedd doesn't hit spool failure problem, Ignored.")
    wait_for_count "CheckSpool: this schedd doesn't hit spool failure problem, Ignored." $((c + 1)) 10 ||
        sb_fail "no spool check after the $which recovery"
    expect_drained "after the $which recovery with an administrator's drain"
    (($(count_of "$SCHEDLOG" "RESUME_COMMAND: Schedd is resuming..") == r)) || sb_fail "the recovery resumed the schedd"
    master_send $H 46
    wait_for_count "RESUME_COMMAND: Schedd is resuming.." $((r + 1)) 5 || sb_fail "the master's resume did not arrive"
    wait_numbers "resumed"
    expect_numbers "after the administrator's resume ($which failure)"
}

# -- an administrator's drain during the failure survives the recovery ---------------
# Each scenario starts on an empty spool, so that each meets the spool as the
# first failure did.
fresh_schedd
expect_numbers "second start"
fill_spool
wait_mails "Talvoren Problem" 2 || sb_fail "no problem mail for the second failure"
expect_drained "second failure"
admin_drain
recover_drained 2 second
echo "ok: an administrator's drain during the failure holds until the resume"

# -- ... and one given before it (then a flush, which still takes job numbers) -------
fresh_schedd
expect_numbers "third start"
admin_drain
expect_drained "administrator's drain"
master_send $H 47
wait_numbers "flushed"
fill_spool
wait_mails "Talvoren Problem" 3 || sb_fail "no problem mail for the third failure"
expect_drained "third failure"
recover_drained 3 third
echo "ok: an administrator's drain before the failure holds until the resume"

# -- the spool fills again after a recovery: the same cycle once more ----------------
# The recovery check must not take a small write that still fits for a spool
# with room again.
fill_spool
wait_mails "Talvoren Problem" 4 || sb_fail "no problem mail for the failure after a recovery"
expect_drained "failure after a recovery"
sb_run $H rm -f "$FILLER"
wait_mails "Talvoren Recovery" 4 || sb_fail "no recovery mail after the failure after a recovery"
wait_numbers "after the last recovery"
expect_numbers "after the last recovery"
echo "ok: a second failure after a recovery: the same cycle"

schedd_stop TERM 20
[[ $SSTATUS == 0 ]] || sb_fail "exit status $SSTATUS after SIGTERM"
echo "PASS: schedd drain and spool failure"
