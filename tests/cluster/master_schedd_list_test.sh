#!/usr/bin/env bash
# The master of the resource manager's machine keeps the active public
# schedds: it asks the real resource manager (GetActiveSchedds 14) on its
# schedd host timer, answers every schedd list request (15) one public
# schedd further (n1 n2 n3, n2 n3 n1, n3 n1 n2), drops a schedd that went
# down once it asks again (a reread arms the timer at 5 s), and the submit
# command without -s takes the first schedd the master names.
# Arguments: the directory of the programs, the examples directory, the
# directory of the stand-in peers (with tq_peer_client).
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
PEERS=${3:?peers dir}
source "$(dirname "$0")/master_lib.sh"
CLIENT=$PEERS/tq_peer_client
[[ -x $CLIENT && -x $PEERS/tqsubmit ]] || sb_fail "programs not found"

sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
sb_host n2 10.254.0.12 || sb_fail "cannot add n2"
sb_host n3 10.254.0.13 || sb_fail "cannot add n3"
master_config || sb_fail "cannot load the configuration"
# n2 and n3 run public schedds too (they are played by tq_peer_client).
cfg=$(sb_run $H cat /etc/talvoren/talvo.config) || sb_fail "no configuration file"
{
    sed -e "s/^\( *schedd_list *=\).*/\1 $H n2 n3/" <<<"$cfg"
    printf '%s: type = machine\n    schedd_host = true\n' n2 n3
} | sb_write_file $H /etc/talvoren/talvo.config && sb_run $H "$CFGR" >/dev/null 2>&1 ||
    sb_fail "the three schedds were not loaded"
master_start
sb_wait_port $H 9616 tcp 15 || sb_fail "the master does not listen on 9616"
sb_wait_port $H 9618 tcp 30 || sb_fail "the resource manager did not come up"
# The schedds of n2 and n3 announce themselves (sealed: root holds the key).
for h in n2 n3; do
    sb_run $h "$CLIENT" $H 9618 22 2 12 --answer >/dev/null 2>&1 || sb_fail "no ScheddReset from $h"
done

# list: the schedds a request (15) is answered with, blank-separated.
list() {
    sb_run $H "$CLIENT" $H 9616 15 8 9 --reply i,i,i 2>/dev/null | sed -n 's/^int:56 int:55 int:\([0-9]*\).*/\1/p'
}
# names N: one request, read as an answer of N names.
names() {
    local shape=i,i,i k
    for ((k = 0; k < $1; k++)); do shape+=,i,s; done
    sb_run $H "$CLIENT" $H 9616 15 8 9 --reply "$shape" 2>/dev/null | grep -o "string:[^ ]*" | sed "s/string://; s/[\"']//g" |
        tr '\n' ' ' | sed 's/ $//'
}
# The first answer of the resource manager names the schedds that were up;
# n1's own schedd comes up with the master.  The timer asks at 0, 10, 30 s.
for ((i = 0; i < 450; i++)); do
    [[ $(list) == 3 ]] && break
    sleep 0.1
done
[[ $(list) == 3 ]] || sb_fail "the master never listed the three schedds: $(list); $(grep -F 'active schedd' "$MLOG" | tail -3)"

# Each request starts one public schedd further.  The requests above moved
# the rotation too, so only the turning is compared.
a=$(names 3) b=$(names 3) c=$(names 3) d=$(names 3)
rot() { local first=${1%% *}; echo "${1#* } $first"; }
[[ $(rot "$a") == "$b" && $(rot "$b") == "$c" && $(rot "$c") == "$d" && $(tr ' ' '\n' <<<"$a" | sort | tr '\n' ' ') == "n1 n2 n3 " ]] ||
    sb_fail "the answers do not turn: '$a' '$b' '$c' '$d'"
echo "ok: three public schedds rotate: $a | $b | $c"

# n3's schedd stops: once the master asks again it is left out.  A reread
# arms the timer at 5 s.
sb_run n3 "$CLIENT" $H 9618 24 2 12 >/dev/null 2>&1 || sb_fail "no ScheddShutdown from n3"
kill -HUP "$MPID"
for ((i = 0; i < 300; i++)); do
    [[ $(list) == 2 ]] && break
    sleep 0.1
done
left=$(names 2)
[[ $left == "n1 n2" || $left == "n2 n1" ]] || sb_fail "the schedd that is down was not skipped: $left"
echo "ok: a schedd that is down is skipped: $left"

# The submit command without -s asks the master: one of two submissions
# goes to n2 (no schedd listens there: it says so), the other to n1's own.
printf '#!/bin/sh\ntrue\n' >"$HR/j.sh" && chmod 0755 "$HR/j.sh" &&
    printf 'executable = %s/j.sh\nnotification = never\nqueue\n' "$HR" >"$HR/j.jcf" || sb_fail "no job file"
o1=$(sb_run $H "$PEERS/tqsubmit" "$HR/j.jcf" 2>&1)
o2=$(sb_run $H "$PEERS/tqsubmit" "$HR/j.jcf" 2>&1)
both="$o1 | $o2"
[[ $both == *"cannot reach the schedd n2"* ]] || sb_fail "no submission went to n2: $both"
[[ $o1 != *"cannot reach"* || $o2 != *"cannot reach"* ]] || sb_fail "no submission went to n1: $both"
echo "ok: tqsubmit takes the schedd the master names: $both"

kill -TERM "$MPID"
master_wait 30
sb_expect_eq "the master's exit status" 0 "$MSTATUS"
echo "PASS: master schedd list"
