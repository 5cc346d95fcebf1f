#!/usr/bin/env bash
# The configurator's requests to a master (RawCfgCmd 79, DeregisterHostCmd
# 224) must prove that the configurator sent them: it runs as root and
# seals them with the cluster key.  An ordinary user (nobody) of a machine
# of the cluster, or of the master's own machine, who cannot read the key,
# is refused; the controls show the configurator itself (root) and a
# daemon's sealed request admitted and served.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers (with tq_peer_client).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
CLIENT=$PEERS/tq_peer_client
N2=n2

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host $N2 10.254.0.12 || sb_fail "cannot add $N2"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to nobody"
CLIENT_U=$(sb_user_copy "$CLIENT") || sb_fail "cannot copy tq_peer_client for nobody"
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups env "LD_LIBRARY_PATH=${TQ_PREFIX:?installed prefix}/lib")
master_config || sb_fail "cannot load the configuration"
# n2 is a machine of the cluster too.
printf '%s: type = machine\n    startd = true\n' $N2 | sb_run $H sh -c 'cat >>/etc/talvoren/talvo.config' &&
    sb_run $H "$CFGR" >/dev/null 2>&1 || sb_fail "cannot add $N2 to the cluster"
master_start
sb_wait_port $H 9616 tcp 15 || sb_fail "the master does not listen on 9616"

# n2 takes its configuration from the master on n1, whose configuration
# service is its stream port here.
sb_write_file $N2 /etc/Talvo.cfg <<CFGEOF || sb_fail "no master file on $N2"
TalvoUserid = root
TalvoGroupid = root
TalvoConfigServer = $H
CFGEOF
sb_run $N2 sh -c 'echo "MasterConfigService 9616/tcp" >>/etc/services' || sb_fail "no service entry on $N2"

refusals() { grep -cF "$1 from $2 refused: only the configurator may send it" "$MLOG"; }
wait_refusals() {
    local i
    for ((i = 0; i < 50; i++)); do
        (($(refusals "$1" "$2") >= $3)) && return 0
        sleep 0.1
    done
    return 1
}

# -- the rows: nobody on a machine of the cluster and on the master's own --------
for row in "79 RawCfgCmd" "224 DeregisterHostCmd" "13 ConfigStats"; do
    read -r code name <<<"$row"
    for host in $N2 $H; do
        before=$(refusals $name $host)
        sb_run $host "${NOBODY[@]}" "$CLIENT_U" $H 9616 $code 13 9 >/dev/null 2>&1
        wait_refusals $name $host $((before + 1)) ||
            sb_fail "$name from nobody on $host was not refused: $(grep -E "$name|refused|$host" "$MLOG" | tail -5)"
    done
    echo "ok: $name ($code) from nobody on $N2 and on $H refused"
done
grep -qF "configuration client" "$MLOG" && sb_fail "a refused request registered or deregistered a host"
grep -qF "inbound raw trans action" "$MLOG" && sb_fail "a refused raw configuration request was served"
grep -qF "Received ConfigStats request" "$MLOG" && sb_fail "a refused ConfigStats was served"

# -- the controls -------------------------------------------------------------------
# The configurator on n2 (root): its request is admitted and answered (this
# master has no database, so it answers that).
out=$(sb_run $N2 "$CFGR" 2>&1)
wait_for "$MLOG" "inbound raw trans action from machine $N2." 10 ||
    sb_fail "the configurator's RawCfgCmd was not served: $out; $(grep -E "RawCfg|n2|proof" "$MLOG" | tail -5)"
[[ $out == *"Talvoren on $H is not configured to use a database."* ]] || sb_fail "the configurator got: $out"
# The answer was -1, and the configurator is still a client of this master.
wait_for "$MLOG" "$N2 is registered as a configuration client of $H." 10 ||
    sb_fail "the configurator on $N2 was not registered"
echo "ok: RawCfgCmd (79) from the configurator on $N2 served, the answer -1, $N2 registered"
# A sealed deregistration (root holds the key) is served.
sb_run $N2 "$CLIENT" $H 9616 224 13 9 >/dev/null 2>&1 || sb_fail "the sealed DeregisterHostCmd was not sent"
wait_for "$MLOG" "$N2 is no longer a configuration client." 10 ||
    sb_fail "the sealed DeregisterHostCmd was not served"
echo "ok: DeregisterHostCmd (224) sealed with the cluster key served"
# ConfigStats (13) sealed: this master has no database, it answers -1.
out=$(sb_run $N2 "$CLIENT" $H 9616 13 13 9 --answer 2>&1) || sb_fail "the sealed ConfigStats was not answered: $out"
[[ $out == "int:-1" ]] || sb_fail "ConfigStats answered: $out"
echo "ok: ConfigStats (13) sealed with the cluster key answers -1"
[[ $(refusals RawCfgCmd $N2) == 1 && $(refusals DeregisterHostCmd $N2) == 1 && $(refusals ConfigStats $N2) == 1 ]] ||
    sb_fail "a legitimate request was refused"

kill -TERM "$MPID"
master_wait 30
sb_expect_eq "the master's exit status" 0 "$MSTATUS"
echo "PASS: master identity"
