# Helpers of the multi-cluster tests: clusters side by side in one world,
# each a set of hosts with its own configuration, its schedd (with the
# resource manager and an autonomous startd stand-in on the schedd's host)
# and its central manager stand-in on a host of its own. The clusters know
# each other from their configuration (a cluster stanza for each other
# cluster, with its central manager and schedd) and from their
# certificates: each schedd host makes its security material with
# tqrclusterauth -k, and every other cluster authorizes the certificate.
# Source after schedd_lib.sh, whose helpers these call with H and HR set to
# the host at hand. Expects BIN, EX and PEERS (the stand-ins' directory).

MC_SSL_PORT=9607
MC_SEC=/etc/talvoren/security
NEG=${NEG:-$PEERS/Talvo_negotiator}
declare -A MC_SCHEDD MC_CM MC_SPID MC_NPID MC_CMPID
# A cluster's further schedds (mc_add_schedd), blank-separated; none by
# default.
declare -A MC_MORE
# Further options of every central manager stand-in that mc_up starts (such as
# --autonomous), and of a cluster's startd stand-in (MC_STARTD_ARGS[NAME]);
# none by default.
MC_NEG_ARGS=()
declare -A MC_STARTD_ARGS
MC_CLUSTERS=()

# mc_on HOST: the schedd_lib.sh helpers act on HOST from here on.
mc_on() {
    H=$1
    HR=$SB_ROOT/$1
    SCHEDLOG=$HR/log/SchedLog
}

# mc_cluster NAME SCHEDD_HOST SCHEDD_ADDR CM_HOST CM_ADDR: a cluster and its
# two hosts (not configured yet).
mc_cluster() {
    sb_host "$2" "$3" || sb_fail "cannot add $2"
    sb_host "$4" "$5" || sb_fail "cannot add $4"
    MC_SCHEDD[$1]=$2
    MC_CM[$1]=$4
    MC_CLUSTERS+=("$1")
}

# mc_add_schedd NAME HOST ADDR: a further schedd host of cluster NAME (added
# before mc_configure): it gets the cluster's configuration, stands in its
# schedd_list (the first schedd first) and in the other clusters' stanza
# for it, and takes part in mc_trust.  Its schedd is started by the test.
mc_add_schedd() {
    sb_host "$2" "$3" || sb_fail "cannot add $2"
    MC_MORE[$1]="${MC_MORE[$1]:+${MC_MORE[$1]} }$2"
}

# mc_schedds NAME: every schedd host of cluster NAME, the first first.
mc_schedds() { echo "${MC_SCHEDD[$1]}${MC_MORE[$1]:+ ${MC_MORE[$1]}}"; }

# mc_configure NAME [KEY=VALUE...]: writes and loads the configuration of
# cluster NAME on both of its hosts: the one-machine example with the
# central manager on the cluster's own host, multi-cluster operation over
# SSL, an mcluster stanza that names the cluster (LOCAL = true), and a
# cluster stanza for every other cluster.
mc_configure() {
    local name=$1 s=${MC_SCHEDD[$1]} cm=${MC_CM[$1]} host other stanzas="" all
    all=$(mc_schedds "$1")
    shift
    # The cluster's own name in the setup.
    stanzas+="$name: type = mcluster"$'\n'
    stanzas+="    LOCAL = true"$'\n'
    for other in "${MC_CLUSTERS[@]}"; do
        [[ $other == "$name" ]] && continue
        stanzas+="$other: type = cluster"$'\n'
        stanzas+="    central_manager_list = ${MC_CM[$other]}"$'\n'
        stanzas+="    schedd_list = $(mc_schedds "$other")"$'\n'
    done
    for host in $all "$cm"; do
        mc_on "$host"
        schedd_config "machine_list=$all $cm" multicluster=true multicluster_security=SSL \
            "ssl_directory=$MC_SEC" "SCHEDD_SSL_PORT=$MC_SSL_PORT" "$@" || return 1
        sb_run "$host" sed -i -e "s|^\( *central_manager_list *=\).*|\1 $cm|" \
            -e "s|^\( *resource_mgr_list *=\).*|\1 $s|" -e "s|^\( *schedd_list *=\).*|\1 $all|" \
            /etc/talvoren/talvo.config || return 1
        printf '%s' "$stanzas" | sb_run "$host" sh -c 'cat >>/etc/talvoren/talvo.config' || return 1
        sb_run "$host" "$CFGR" >/dev/null 2>&1 || return 1
    done
}

# mc_security HOST: the security material of HOST (tqrclusterauth -k).
mc_security() {
    sb_run "$1" "$BIN/tqrclusterauth" -k >/dev/null 2>&1 || return 1
    sb_run "$1" test -s "$MC_SEC/certificate.pem"
}

# mc_authorize HOST FROM_HOST LABEL: HOST accepts FROM_HOST's certificate
# (authorized_keys/LABEL.pem).
mc_authorize() {
    sb_run "$2" cat "$MC_SEC/certificate.pem" | sb_write_file "$1" "$MC_SEC/authorized_keys/$3.pem" || return 1
    sb_run "$1" chmod 0600 "$MC_SEC/authorized_keys/$3.pem"
}

# mc_trust: every cluster's schedd host makes its material and authorizes
# every other cluster's schedd.
mc_trust() {
    local a b ha hb
    for a in "${MC_CLUSTERS[@]}"; do
        for ha in $(mc_schedds "$a"); do mc_security "$ha" || sb_fail "no security material on $ha"; done
    done
    for a in "${MC_CLUSTERS[@]}"; do
        for b in "${MC_CLUSTERS[@]}"; do
            [[ $a == "$b" ]] && continue
            for ha in $(mc_schedds "$a"); do
                for hb in $(mc_schedds "$b"); do
                    # The first schedd's label is the cluster's name, as before.
                    local label=$b
                    [[ $hb == "${MC_SCHEDD[$b]}" ]] || label=$b-$hb
                    mc_authorize "$ha" "$hb" "$label" || sb_fail "$ha cannot authorize $hb of $b"
                done
            done
        done
    done
}

# mc_up NAME: the central manager stand-in, the resource manager, the
# schedd and the startd stand-in of cluster NAME, each waited for;
# MC_CMPID[NAME] is the central manager's pid.
mc_up() {
    local name=$1 s=${MC_SCHEDD[$1]} cm=${MC_CM[$1]}
    mc_on "$cm"
    rm -f "$HR/neg.ports"
    sb_bg "$cm" neg.out "$NEG" -f "${MC_NEG_ARGS[@]}" --record "$HR/neg.rec" --port-file "$HR/neg.ports" ||
        sb_fail "no central manager in $name"
    MC_CMPID[$name]=$SB_LAST_PID
    wait_for "$HR/neg.ports" " " 10 || sb_fail "the central manager of $name did not come up"
    mc_on "$s"
    resmgr_start "$s" || sb_fail "the resource manager of $name did not come up"
    schedd_up
    MC_SPID[$name]=$SPID
    MC_NPID[$name]=$NPID
    sb_wait_port "$s" "$MC_SSL_PORT" tcp 10 || sb_fail "the schedd of $name does not listen on its SSL port"
    # shellcheck disable=SC2086 # the options are words
    autonomous_startd "$s" ${MC_STARTD_ARGS[$name]:-}
}

# mc_down NAME: stops the schedd of cluster NAME with SIGTERM; SSTATUS is
# its exit status (the world ends the stand-ins).
mc_down() {
    mc_on "${MC_SCHEDD[$1]}"
    SPID=${MC_SPID[$1]} NPID=${MC_NPID[$1]}
    schedd_stop TERM 20
}

# ---- the stages the tests repeat -------------------------------------------

# mc_cm_places NAME: the central manager of cluster NAME knows the first
# schedd's host as a machine that runs jobs (two starters); its
# configuration is loaded again.
mc_cm_places() {
    local s=${MC_SCHEDD[$1]} cm=${MC_CM[$1]}
    mc_on "$cm"
    printf '%s: type = machine\n    schedd_host = true\n    startd = true\n    max_starters = 2\n' "$s" |
        sb_run "$cm" sh -c 'cat >>/etc/talvoren/talvo.config' || sb_fail "cannot name $s to $1's central manager"
    sb_run "$cm" "$CFGR" >/dev/null 2>&1 || sb_fail "$1's central manager's configuration not loaded"
}

# mc_cm_autonomous NAME: the autonomous central manager stand-in of cluster
# NAME (record neg.rec, log NegotiatorLog on its host), waited for.
mc_cm_autonomous() {
    local cm=${MC_CM[$1]}
    mc_on "$cm"
    rm -f "$HR/neg.ports"
    sb_bg "$cm" neg.out "$NEG" -f --autonomous --record "$HR/neg.rec" --port-file "$HR/neg.ports" \
        --log "$HR/log/NegotiatorLog" || sb_fail "no central manager in $1"
    wait_for "$HR/neg.ports" " " 10 || sb_fail "$1's central manager did not come up"
}

# mc_schedd_runs NAME: the resource manager and the schedd of cluster NAME
# on its first schedd's host (MC_SPID, MC_NPID), waited for on the SSL
# port too, and the autonomous startd there that runs the jobs placed on
# that machine (two starters).
mc_schedd_runs() {
    local s=${MC_SCHEDD[$1]}
    mc_on "$s"
    resmgr_start "$s" || sb_fail "$1's resource manager did not come up"
    schedd_up
    MC_SPID[$1]=$SPID
    MC_NPID[$1]=$NPID
    sb_wait_port "$s" "$MC_SSL_PORT" tcp 10 || sb_fail "$1's schedd does not listen on its SSL port"
    autonomous_startd "$s" --machine-list "$s" --max-starters 2
}

# mc_up_running NAME: cluster NAME up with an autonomous central manager
# that places its jobs on the first schedd's machine, whose startd runs
# them (mc_cm_places, mc_cm_autonomous, mc_schedd_runs).
mc_up_running() {
    mc_cm_places "$1"
    mc_cm_autonomous "$1"
    mc_schedd_runs "$1"
}

# mc_trust_cms NAME CM_HOST...: the first schedd of cluster NAME and each
# central manager host trust each other (the host makes its material; the
# schedd's label there is NAME, the host's at the schedd CM_HOST-cm).
mc_trust_cms() {
    local s=${MC_SCHEDD[$1]} name=$1 cm
    shift
    for cm in "$@"; do
        mc_security "$cm" || sb_fail "no security material on $cm"
        mc_authorize "$cm" "$s" "$name" || sb_fail "$cm cannot authorize $name"
        mc_authorize "$s" "$cm" "$cm-cm" || sb_fail "$name cannot authorize $cm"
    done
}

# mc_as_user HOST COMMAND...: COMMAND on HOST as the unprivileged user
# (65534), from /.
mc_as_user() {
    local h=$1
    shift
    sb_run "$h" setpriv --reuid=65534 --regid=65534 --clear-groups -- env --chdir=/ "$@"
}

# mc_user_job HOST CLUSTER SCRIPT_LINE: the user's directory on HOST
# ($SB_ROOT/HOST/user, U), with work.sh (SCRIPT_LINE after its #! line) and
# CLUSTER.jcf, a job of that name for cluster CLUSTER that sends no mail.
mc_user_job() {
    U=$SB_ROOT/$1/user
    sb_run "$1" mkdir -p "$U" && sb_run "$1" chown 65534:65534 "$U" || return 1
    mc_as_user "$1" sh -c "cd '$U' && printf '#!/bin/sh\n%s\n' '$3' >work.sh && chmod 0755 work.sh" || return 1
    mc_as_user "$1" sh -c "cd '$U' && cat >$2.jcf" <<EOT
job_name     = $2
executable   = ./work.sh
cluster_list = $2
notification = never
queue
EOT
}

# mc_submit HOST NAME: the user's tqsubmit of NAME.jcf in the user's
# directory on HOST (its output in NAME.out there); JOB is the id it
# printed first.  Fails when tqsubmit failed or printed no job id of HOST.
mc_submit() {
    local u=$SB_ROOT/$1/user
    mc_as_user "$1" sh -c "cd '$u' && '$SUBMIT' -c '$SB_ROOT/$1/comm' $2.jcf >$2.out 2>&1" || return 1
    JOB=$(head -1 "$u/$2.out")
    [[ $JOB =~ ^$1\.[0-9]+$ ]]
}

# mc_history NAME JOB SECONDS: waits for the history record of job JOB at
# the first schedd of cluster NAME (HIST; the helpers act on that host
# after); H_REC is what it holds of the job's steps.
mc_history() {
    mc_on "${MC_SCHEDD[$1]}"
    HIST=$HR/spool/history
    wait_history --job "$2" 1 "$3" || return 1
    H_REC=$(history_of --job "$2")
}

# mc_listen HOST TOOL [ANSWERS] [SECONDS]: a waiting command's answer port on
# HOST (TOOL --listen, as root), taking ANSWERS answers (1) for at most
# SECONDS (60); OUT is its output (answers.N in HOST's directory), PORT its
# number.
MC_LISTENS=0
mc_listen() {
    MC_LISTENS=$((MC_LISTENS + 1))
    OUT=$SB_ROOT/$1/answers.$MC_LISTENS
    sb_bg "$1" "$OUT" "$2" --listen --answers "${3:-1}" --wait "${4:-60}" || return 1
    wait_for "$OUT" "port " 10 || return 1
    PORT=$(sed -n 's/^port //p' "$OUT")
}

# mc_mail_recorder HOST: the mail program of HOST is a recorder laid over
# /usr/sbin inside HOST only: each mail (its arguments on an "argv:" line,
# then its text) becomes a file mail.* in MAILDIR ($SB_ROOT/mail).
mc_mail_recorder() {
    MAILDIR=$SB_ROOT/mail
    mkdir -p "$SB_ROOT/mailbin" "$MAILDIR" && chmod 0777 "$MAILDIR" || return 1
    cat >"$SB_ROOT/mailbin/sendmail" <<MAILEOF
#!/bin/sh
f=\$(mktemp "$MAILDIR/.part.XXXXXX") || exit 1
{ printf 'argv:'; printf ' %s' "\$@"; printf '\n'; cat; } >"\$f" || exit 1
mv "\$f" "$MAILDIR/mail.\${f##*.part.}"
MAILEOF
    chmod 0755 "$SB_ROOT/mailbin/sendmail" || return 1
    sb_run "$1" mount -t overlay tqmailbin -o "lowerdir=$SB_ROOT/mailbin:/usr/sbin" /usr/sbin
}

# mc_configure_all [KEY=VALUE...]: mc_configure of every cluster with the
# same settings.
mc_configure_all() {
    local c
    for c in "${MC_CLUSTERS[@]}"; do mc_configure "$c" "$@" || sb_fail "$c's configuration not loaded"; done
}

# mc_starts MACHINE STEP: the start orders of STEP that MACHINE's startd took
# (from its record; refused orders do not count).
mc_starts() {
    awk -F'\t' -v s="step=\"$2\"" '$2 == "in" && $3 == 103 && index($6, s) == 1 && $7 !~ /^refused/' \
        "$SB_ROOT/$1/startd.rec" 2>/dev/null | wc -l
}

# mc_wait_starts STEP SECONDS MACHINE...: until each MACHINE's startd took a
# start order of STEP; 1 when SECONDS pass first.
mc_wait_starts() {
    local step=$1 secs=$2 i m all
    shift 2
    for ((i = 0; i < secs * 10; i++)); do
        all=1
        for m in "$@"; do [[ $(mc_starts "$m" "$step") -ge 1 ]] || all=0; done
        [[ $all == 1 ]] && return 0
        sleep 0.1
    done
    return 1
}

# mc_recs FILE DIR CODE [TEXT]: the lines DIR ("in" or "out") CODE of a
# stand-in's record, holding TEXT.
mc_recs() {
    awk -F'\t' -v d="$2" -v c="$3" -v t="${4:-}" '$2 == d && $3 == c && index($0, t) > 0' "$1" 2>/dev/null | wc -l
}

# mc_outs CM CODE [TEXT]: the requests CODE that the central manager on host
# CM sent.
mc_outs() { mc_recs "$SB_ROOT/$1/neg.rec" out "${@:2}"; }
