#!/usr/bin/env bash
# Two clusters side by side: "alpha" (schedd host a1, central manager acm)
# and "beta" (b1, bcm), each with its own configuration, central manager
# stand-in, resource manager, schedd and autonomous startd stand-in, and
# each authorizing the other's certificate. Both come up; each schedd takes
# the other cluster from its configuration (its multi-cluster objects: its own
# cluster by name, the other's central manager and schedd), admits the other cluster's
# central manager and schedd at accept, and listens on its SSL port; a
# handshake there with the other cluster's certificate goes through, one
# with a certificate neither cluster authorized fails.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-ins, tq_mc_ssl_client.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
CLIENT=${4:?ssl client}
source "$(dirname "$0")/schedd_lib.sh"
source "$(dirname "$0")/mcluster_lib.sh"

mc_cluster alpha a1 10.254.0.11 acm 10.254.0.12
mc_cluster beta b1 10.254.0.21 bcm 10.254.0.22
sb_host rogue 10.254.0.31 || sb_fail "cannot add rogue"
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=60 || sb_fail "beta's configuration not loaded"
mc_trust
# rogue trusts alpha's certificate: only alpha's side can end its handshake.
mc_security rogue || sb_fail "no security material on rogue"
mc_authorize rogue a1 alpha || sb_fail "rogue cannot authorize alpha"

mc_up alpha
mc_up beta
for c in alpha beta; do
    s=${MC_SCHEDD[$c]}
    kill -0 "${MC_SPID[$c]}" 2>/dev/null || sb_fail "the schedd of $c ended"
    sb_wait_port "${MC_CM[$c]}" 9614 tcp 5 || sb_fail "the central manager of $c does not listen"
    sb_wait_port "$s" 9611 tcp 5 || sb_fail "the startd of $c does not listen"
    grep -qF "Unable to initialize the SSL security environment" "$SB_ROOT/$s/log/SchedLog" &&
        sb_fail "the schedd of $c could not set up SSL"
done
echo "ok: both clusters are up, each schedd on its SSL port"

# Each schedd made its multi-cluster objects: its own cluster by the name of
# its mcluster stanza, the other with its central manager's queue and its
# inbound schedd as the library's look-up gives it.
grep -qF "Cluster beta of cluster alpha: central manager bcm, inbound schedds b1." "$SB_ROOT/a1/log/SchedLog" ||
    sb_fail "alpha's schedd did not take beta as a cluster of its setup"
grep -qF "Cluster alpha of cluster beta: central manager acm, inbound schedds a1." "$SB_ROOT/b1/log/SchedLog" ||
    sb_fail "beta's schedd did not take alpha as a cluster of its setup"
grep -qF "No mcluster stanza has LOCAL = true" "$SB_ROOT/a1/log/SchedLog" "$SB_ROOT/b1/log/SchedLog" &&
    sb_fail "a schedd did not find its cluster's name"
echo "ok: each schedd knows its own cluster's name and the other cluster's schedds"

# The other cluster's schedd completes the handshake on the SSL port (the
# request it sends is then the admission's to judge); a host with a
# certificate nobody authorized does not get that far.
out=$(sb_run b1 "$CLIENT" "$MC_SEC" a1 "$MC_SSL_PORT" 30 2>/dev/null)
[[ $out != "handshake failed" ]] || sb_fail "beta's schedd could not reach alpha's SSL port: $out"
out=$(sb_run a1 "$CLIENT" "$MC_SEC" b1 "$MC_SSL_PORT" 30 2>/dev/null)
[[ $out != "handshake failed" ]] || sb_fail "alpha's schedd could not reach beta's SSL port: $out"
# (Under TLS 1.3 the client may finish its side before the server has
# judged its certificate: it then sees the connection closed.)
out=$(sb_run rogue "$CLIENT" "$MC_SEC" a1 "$MC_SSL_PORT" 30 2>/dev/null)
[[ $out == "handshake failed" || $out == closed ]] || sb_fail "a certificate no cluster authorized: $out"
grep -qF "GetJobid (30) from rogue" "$SB_ROOT/a1/log/SchedLog" && sb_fail "a request from rogue was read"
echo "ok: the SSL port takes the other cluster's certificate only"

for c in alpha beta; do
    mc_down $c
    [[ $SSTATUS == 0 ]] || sb_fail "the schedd of $c: exit status $SSTATUS after SIGTERM"
done
echo "ok: both schedds ended cleanly"
