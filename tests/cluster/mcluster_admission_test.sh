#!/usr/bin/env bash
# The one admission check of the requests between clusters, on RemoteJobCmd
# (137): taken only from a schedd that alpha's configuration names for a
# remote cluster, on alpha's SSL port. Refused: the same request from beta's
# central manager on the SSL port with a certificate alpha accepts (it is
# not a schedd of the cluster its request names), from beta's schedd on the
# plain port sealed with the cluster key (which both clusters of this world
# happen to share: it proves no other cluster), and from alpha's own central
# manager. A certificate alpha never authorized ends at the handshake.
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
mc_configure alpha SCHEDD_INTERVAL=60 || sb_fail "alpha's configuration not loaded"
mc_configure beta SCHEDD_INTERVAL=60 || sb_fail "beta's configuration not loaded"
mc_trust
# bcm trusts alpha's certificate: only alpha's side can end its handshake.
mc_security bcm || sb_fail "no security material on bcm"
mc_authorize bcm a1 alpha || sb_fail "bcm cannot authorize alpha"
mc_up alpha
LOG=$SB_ROOT/a1/log/SchedLog
REFUSED="Transaction RemoteJobCmd (137) from"
ONLY="refused: only a schedd of a configured remote cluster may send it."
# The request's record names beta (and this schedd's machine) as the real
# one would; the admission reads none of it.
ITEMS=(i:1 i:-1 s:beta s:b1 s:a1)

# -- beta's schedd on the SSL port: admitted (the handler reads the record,
# which holds no job, and answers nothing) --
out=$(sb_run b1 "$CLIENT" "$MC_SEC" a1 "$MC_SSL_PORT" 137 "${ITEMS[@]}" 2>/dev/null)
[[ $out != "handshake failed" ]] || sb_fail "beta's schedd: $out"
ADMITTED="RemoteJobInboundTransaction::do_command: Cannot receive job from outbound Schedd"
wait_for "$LOG" "$ADMITTED b1." 5 || sb_fail "137 from beta's schedd was not admitted"
grep -qF "$REFUSED b1 refused" "$LOG" && sb_fail "137 from beta's schedd refused"
echo "ok: 137 from beta's schedd on the SSL port is admitted"

# -- beta's central manager: an unknown certificate, then a known one --------
# (Under TLS 1.3 the client may finish its side before the schedd has
# judged its certificate: it then sees the connection closed.)
out=$(sb_run bcm "$CLIENT" "$MC_SEC" a1 "$MC_SSL_PORT" 137 "${ITEMS[@]}" 2>/dev/null)
[[ $out == "handshake failed" || $out == closed ]] || sb_fail "137 with a certificate alpha never authorized: $out"
wait_for "$LOG" "SSL handshake on the SSL port failed; connection closed." 5 ||
    sb_fail "no handshake failure for bcm's unknown certificate"
grep -qF "$REFUSED bcm" "$LOG" && sb_fail "a request behind a refused handshake was read"
mc_authorize a1 bcm beta-cm || sb_fail "cannot authorize bcm's certificate"
# The schedd reads its authorized certificates again on a reconfiguration.
kill -HUP "${MC_SPID[alpha]}"
for ((i = 0; i < 50; i++)); do
    sb_run bcm "$CLIENT" "$MC_SEC" a1 "$MC_SSL_PORT" 137 "${ITEMS[@]}" >/dev/null 2>&1
    wait_for "$LOG" "$REFUSED bcm $ONLY" 1 && break
done
grep -qF "$REFUSED bcm $ONLY" "$LOG" || sb_fail "137 from beta's central manager on the SSL port not refused"
grep -qF "$ADMITTED bcm." "$LOG" && sb_fail "137 from beta's central manager admitted"
echo "ok: 137 from beta's central manager, proven on the SSL port, is refused"

# -- the plain port: the cluster key proves no other cluster ------------------
for host in b1 acm; do
    sb_run $host "$PEERS/tq_peer_client" a1 9605 137 2 2 "${ITEMS[@]}" >/dev/null 2>&1
    wait_for "$LOG" "$REFUSED $host $ONLY" 5 || sb_fail "137 from $host on the plain port not refused"
done
grep -qF "The request came on no SSL connection." "$LOG" || sb_fail "no proof line for the plain port"
[[ $(count_of "$LOG" "$ADMITTED") == 1 ]] || sb_fail "a refused 137 reached its handler"
echo "ok: 137 on the plain port is refused, sealed with the cluster key or not"

kill -0 "${MC_SPID[alpha]}" 2>/dev/null || sb_fail "alpha's schedd ended"
mc_down alpha
[[ $SSTATUS == 0 ]] || sb_fail "alpha's schedd: exit status $SSTATUS after SIGTERM"
