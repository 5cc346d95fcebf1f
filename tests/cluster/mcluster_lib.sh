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
declare -A MC_SCHEDD MC_CM MC_SPID MC_NPID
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

# mc_configure NAME [KEY=VALUE...]: writes and loads the configuration of
# cluster NAME on both of its hosts: the one-machine example with the
# central manager on the cluster's own host, multi-cluster operation over
# SSL, an mcluster stanza that names the cluster (LOCAL = true), and a
# cluster stanza for every other cluster.
mc_configure() {
    local name=$1 s=${MC_SCHEDD[$1]} cm=${MC_CM[$1]} host other stanzas=""
    shift
    # The cluster's own name in the setup.
    stanzas+="$name: type = mcluster"$'\n'
    stanzas+="    LOCAL = true"$'\n'
    for other in "${MC_CLUSTERS[@]}"; do
        [[ $other == "$name" ]] && continue
        stanzas+="$other: type = cluster"$'\n'
        stanzas+="    central_manager_list = ${MC_CM[$other]}"$'\n'
        stanzas+="    schedd_list = ${MC_SCHEDD[$other]}"$'\n'
    done
    for host in "$s" "$cm"; do
        mc_on "$host"
        schedd_config "machine_list=$s $cm" multicluster=true multicluster_security=SSL \
            "ssl_directory=$MC_SEC" "SCHEDD_SSL_PORT=$MC_SSL_PORT" "$@" || return 1
        sb_run "$host" sed -i -e "s|^\( *central_manager_list *=\).*|\1 $cm|" \
            -e "s|^\( *resource_mgr_list *=\).*|\1 $s|" -e "s|^\( *schedd_list *=\).*|\1 $s|" \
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
    local a b
    for a in "${MC_CLUSTERS[@]}"; do mc_security "${MC_SCHEDD[$a]}" || sb_fail "no security material on ${MC_SCHEDD[$a]}"; done
    for a in "${MC_CLUSTERS[@]}"; do
        for b in "${MC_CLUSTERS[@]}"; do
            [[ $a == "$b" ]] && continue
            mc_authorize "${MC_SCHEDD[$a]}" "${MC_SCHEDD[$b]}" "$b" || sb_fail "${MC_SCHEDD[$a]} cannot authorize $b"
        done
    done
}

# mc_up NAME: the central manager stand-in, the resource manager, the
# schedd and the startd stand-in of cluster NAME, each waited for.
mc_up() {
    local name=$1 s=${MC_SCHEDD[$1]} cm=${MC_CM[$1]}
    mc_on "$cm"
    rm -f "$HR/neg.ports"
    sb_bg "$cm" neg.out "$NEG" -f --record "$HR/neg.rec" --port-file "$HR/neg.ports" || sb_fail "no central manager in $name"
    wait_for "$HR/neg.ports" " " 10 || sb_fail "the central manager of $name did not come up"
    mc_on "$s"
    resmgr_start "$s" || sb_fail "the resource manager of $name did not come up"
    schedd_up
    MC_SPID[$name]=$SPID
    MC_NPID[$name]=$NPID
    sb_wait_port "$s" "$MC_SSL_PORT" tcp 10 || sb_fail "the schedd of $name does not listen on its SSL port"
    autonomous_startd "$s"
}

# mc_down NAME: stops the schedd of cluster NAME with SIGTERM; SSTATUS is
# its exit status (the world ends the stand-ins).
mc_down() {
    mc_on "${MC_SCHEDD[$1]}"
    SPID=${MC_SPID[$1]} NPID=${MC_NPID[$1]}
    schedd_stop TERM 20
}
