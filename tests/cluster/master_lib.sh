# Helpers of the master's cluster tests: a one-machine cluster on host n1
# whose configuration names the master's programs, a recording mail program
# seen only inside n1, and the master started and stopped by its pid.
# Expects BIN (directory of the programs), EX (the examples directory) and
# PEERS (directory of the stand-in peers).  Builds on schedd_lib.sh (the
# host n1, wait_for, count_of, and the wait for a daemon's end).
source "$(dirname "${BASH_SOURCE[0]}")/schedd_lib.sh"

MASTER=$BIN/Talvo_master
MLOG=$HR/log/MasterLog
MAILDIR=$SB_ROOT/mail

# master_mail_recorder: /usr/sbin/sendmail inside n1 becomes a script that
# keeps each mail as a file under $MAILDIR (its arguments, then its text).
master_mail_recorder() {
    mkdir -p "$SB_ROOT/mailbin" "$MAILDIR" || return 1
    cat >"$SB_ROOT/mailbin/sendmail" <<EOS
#!/bin/sh
f=\$(mktemp "$MAILDIR/.part.XXXXXX") || exit 1
{ printf 'argv:'; printf ' %s' "\$@"; printf '\n'; cat; } >"\$f" || exit 1
mv "\$f" "$MAILDIR/mail.\${f##*.part.}"
EOS
    chmod 0755 "$SB_ROOT/mailbin/sendmail"
    sb_run $H mount -t overlay tqmailbin -o "lowerdir=$SB_ROOT/mailbin:/usr/sbin" /usr/sbin
}
mail_count() { ls "$MAILDIR" 2>/dev/null | grep -c '^mail\.' || true; }
# wait_mails N [SECONDS]: until at least N mails were recorded.
wait_mails() {
    local i
    for ((i = 0; i < ${2:-10} * 10; i++)); do
        (($(mail_count) >= $1)) && return 0
        sleep 0.1
    done
    return 1
}
all_mail() { cat "$MAILDIR"/mail.* 2>/dev/null; }

# master_config [KEY=VALUE...]: the example configuration with the host's
# directories, the master's programs and the given keywords (which win),
# loaded into the configuration segment.
master_config() {
    local extra="" kv
    for kv in "$@"; do extra+="${kv%%=*} = ${kv#*=}"$'\n'; done
    sb_run $H mkdir -p /etc/talvoren "$HR/spool" "$HR/log" "$HR/comm" "$HR/execute" || return 1
    chmod 0777 "$HR/comm"
    sb_write_file $H /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg" || return 1
    {
        printf '%s' "$extra"
        cat <<EOC
MASTER = $MASTER
MASTER_LOG = \$(LOG)/MasterLog
SCHEDD = $BIN/Talvo_schedd
SCHEDD_LOG = \$(LOG)/SchedLog
NEGOTIATOR = $PEERS/Talvo_negotiator
NEGOTIATOR_LOG = \$(LOG)/NegotiatorLog
STARTD = $PEERS/Talvo_startd
STARTD_LOG = \$(LOG)/StartLog
STARTER = $PEERS/Talvo_startd
STARTER_LOG = \$(LOG)/StarterLog
RESOURCE_MGR = $BIN/Talvo_resource_mgr
RESOURCE_MGR_LOG = \$(LOG)/ResourceMgrLog
EOC
        sed -e "s|^LOCAL_DIR .*|LOCAL_DIR = $HR|" "$EX/one-machine/talvo.config"
    } | awk -F' *= *' '!/^[ \t]/ && NF > 1 && !/: *type/ { if (seen[$1]++) next } { print }' |
        sb_write_file $H /etc/talvoren/talvo.config || return 1
    sb_run $H "$CFGR" >/dev/null 2>&1
}

# master_start [ARGS...]: the master in the background ("-f" first unless
# ARGS begin with "--bg", then without it); NPID is the pid whose exit
# status is the master's, MPID the master's own pid (outside n1).
master_start() {
    local args=(-f "$@")
    [[ ${1:-} == --bg ]] && args=("${@:2}")
    sb_run $H "$MASTER" "${args[@]}" >"$HR/log/master.out" 2>&1 &
    NPID=$!
    MPID=""
    local i p c
    for ((i = 0; i < 50; i++)); do
        p=$NPID
        while c=$(pgrep -P "$p" | head -1) && [[ -n $c ]]; do p=$c; [[ $(cat /proc/$p/comm 2>/dev/null) == Talvo_master ]] && break; done
        if [[ $p != "$NPID" && $(cat /proc/$p/comm 2>/dev/null) == Talvo_master ]]; then
            MPID=$p
            break
        fi
        sleep 0.1
    done
    [[ -n $MPID ]] || MPID=$NPID
}

# master_wait SECONDS: waits for the master's end; MSTATUS is its exit
# status, 124 when it did not end in time (it is then killed).
master_wait() {
    SPID=$MPID
    schedd_wait "$1"
    MSTATUS=$SSTATUS
}

# pid_of NAME: the pid (inside n1) of the process whose argument zero is
# NAME; for Talvo_master the process of that program file.
pid_of() {
    if [[ $1 == Talvo_master ]]; then
        sb_run $H pgrep -x Talvo_master | head -1
    else
        sb_run $H pgrep -f -- "^$1( |\$)" | head -1
    fi
}
# argv_of PID: its arguments, one blank between them.
argv_of() { sb_run $H cat "/proc/$1/cmdline" | tr '\0' ' ' | sed 's/ $//'; }
