#!/usr/bin/env bash
# The master's file-system monitor on a one-machine cluster whose spool and
# execute directories lie on one small tmpfs: a file that fills it below the
# suspend threshold drains the schedd (and the startd through the central
# manager) with one mail; removing it resumes them once; the job accepted
# before is still there and a new one is accepted after.  Then a reread with
# a terminate threshold, and the fill stops the master (exit 0) and its
# daemons.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
master_mail_recorder || sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
# One tmpfs of 32 MiB, seen only inside n1, under both the spool and the
# execute directory.
FS=$HR/fs
mkdir -p "$FS" "$HR/spool" "$HR/execute" || sb_fail "no directories"
sb_run $H mount -t tmpfs -o size=32m,mode=0755 tqfs "$FS" || sb_fail "cannot mount the small file system"
sb_run $H mkdir -p "$FS/spool" "$FS/execute" || sb_fail "no directories on it"
sb_run $H mount --bind "$FS/spool" "$HR/spool" && sb_run $H mount --bind "$FS/execute" "$HR/execute" ||
    sb_fail "cannot bind the spool and execute directories"
sb_run $H chmod 0755 "$HR/spool" "$HR/execute"
free_mib() { sb_run $H df -B1M --output=avail "$HR/spool" | tail -1 | tr -d ' '; }
fill() { sb_run $H dd if=/dev/zero of="$HR/spool/fill" bs=1M count="$1" status=none; }

SUSPEND=(FS_INTERVAL=1 FS_SUSPEND_LOW=16M FS_SUSPEND_HIGH=24M)
master_config "${SUSPEND[@]}" "NEGOTIATOR_RECORD=$HR/log/cm.rec" || sb_fail "cannot load the configuration"
# One minute counts as two seconds.
export TQ_TEST_FS_CLOCK=30
master_start
sb_wait_port $H 9616 tcp 15 || sb_fail "the master does not listen on 9616"
sb_wait_port $H 9605 tcp 20 || sb_fail "the schedd did not come up"
sb_wait_port $H 9614 tcp 20 || sb_fail "the central manager did not come up"
SCHEDLOG=$HR/log/SchedLog
schedlog() { count_of "$SCHEDLOG" "$1"; }
cm_in() { grep -c "	in	$1	" "$HR/log/cm.rec" 2>/dev/null || true; }
wait_count() { # FUNCTION ARG N SECONDS
    local i
    for ((i = 0; i < $4 * 10; i++)); do
        (($($1 "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}
grep -qF "Create filesystem object for spool" "$MLOG" || sb_fail "no monitor for the spool: $(tail -5 "$MLOG")"
grep -qF "Found existing filesystem object for executable files" "$MLOG" ||
    sb_fail "the execute directory does not share the spool's monitor"

# A job accepted before the shortage.
U=$HR/home/carol
sb_run $H useradd --no-create-home --home-dir "$U" --shell /usr/sbin/nologin --user-group carol ||
    sb_fail "cannot add the user carol"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" && mkdir -p "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for carol"
printf '#!/bin/sh\nsleep 300\n' >"$U/long.sh" && chmod 0755 "$U/long.sh" &&
    printf 'executable = ./long.sh\noutput = long.$(jobid).out\nnotification = never\nqueue\n' >"$U/long.jcf" &&
    sb_run $H chown -R carol:carol "$U" || sb_fail "cannot give carol her job"
SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit"
submit() {
    sb_run $H setpriv --reuid=carol --regid=carol --init-groups -- env -i --chdir=/ PATH=/usr/bin:/bin \
        sh -c "cd '$U' && '$SUBMIT' -c '$HR/comm' long.jcf"
}
job=$(submit 2>&1) || sb_fail "tqsubmit: $job"
job_files() { sb_run $H ls "$HR/spool" | grep -c "^job$(printf '%06d' "${job##*.}")\." || true; }
(($(job_files) > 0)) || sb_fail "no spool files for $job: $(sb_run $H ls "$HR/spool")"

# -- the fill: below the suspend threshold -------------------------------------------------
before=$(free_mib)
((before > 24)) || sb_fail "the small file system is too full already: $before MiB free"
fill $((before - 8)) || sb_fail "cannot fill the spool"
wait_count schedlog "DRAIN_COMMAND: Schedd is draining." 1 15 || sb_fail "the schedd was not drained: $(tail -5 "$MLOG")"
wait_count cm_in 45 1 10 || sb_fail "the central manager got no 45 for the startd"
wait_mails 1 10 || sb_fail "no mail"
all_mail | grep -qF "Talvoren suspended" || sb_fail "no suspend mail: $(all_mail)"
for line in "Schedd is being drained" "Startd is being drained" "has fallen below the specified lower Suspend threshhold"; do
    all_mail | grep -qF "$line" || sb_fail "the mail lacks \"$line\": $(all_mail)"
done
sleep 5 # two more checks below the threshold: nothing more
sb_expect_eq "drains while the spool stays full" 1 "$(schedlog "DRAIN_COMMAND: Schedd is draining.")"
sb_expect_eq "mails while the spool stays full" 1 "$(mail_count)"
out=$(submit 2>&1) && sb_fail "a drained schedd accepted a job: $out"
echo "ok: the full spool drained the schedd and the startd once, with one mail; a new job is refused"

# -- freed: above the high threshold ---------------------------------------------------------
sb_run $H rm -f "$HR/spool/fill"
wait_count schedlog "RESUME_COMMAND: Schedd is resuming.." 1 15 || sb_fail "the schedd was not resumed: $(tail -5 "$MLOG")"
wait_count cm_in 46 1 10 || sb_fail "the central manager got no 46"
wait_mails 2 10 || sb_fail "no resume mail"
all_mail | grep -qF "Talvoren resumed" || sb_fail "no resume mail: $(all_mail)"
sleep 5
sb_expect_eq "resumes" 1 "$(schedlog "RESUME_COMMAND: Schedd is resuming..")"
sb_expect_eq "mails after the resume" 2 "$(mail_count)"
(($(job_files) > 0)) || sb_fail "the job accepted before the shortage is gone: $(sb_run $H ls "$HR/spool")"
job2=$(submit 2>&1) || sb_fail "the resumed schedd refuses a job: $job2"
[[ $job2 != "$job" ]] || sb_fail "the same job id twice: $job2"
echo "ok: freeing the spool resumed them once; $job is kept and $job2 accepted"

# -- a reread with a terminate threshold; the fill stops the master -------------------------------
master_config "${SUSPEND[@]}" FS_TERMINATE_LOW=12M "NEGOTIATOR_RECORD=$HR/log/cm.rec" ||
    sb_fail "cannot load the new configuration"
sb_run $H kill -HUP "$(pid_of Talvo_master)"
for ((i = 0; i < 100; i++)); do
    (($(count_of "$MLOG" "Create filesystem object for spool") >= 2)) && break
    sleep 0.1
done
(($(count_of "$MLOG" "Create filesystem object for spool") >= 2)) || sb_fail "the reread built no new monitor"
fill $(($(free_mib) - 6)) || sb_fail "cannot fill the spool again"
master_wait 30
sb_expect_eq "the master's exit status after the terminate threshold" 0 "$MSTATUS"
all_mail | grep -qF "Talvoren terminated" || sb_fail "no terminate mail"
grep -qF "Talvoren is being terminated because Filesystem ID = " "$MLOG" || sb_fail "no terminate line in the log"
for d in Talvo_schedd Talvo_startd Talvo_negotiator; do
    [[ -z $(pid_of $d) ]] || sb_fail "$d still runs after the master stopped"
done
sb_run $H rm -f "$HR/spool/fill"
echo "ok: the terminate threshold stopped the master with exit code 0 and its daemons"
