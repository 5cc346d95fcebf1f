#!/usr/bin/env bash
# The stand-in peers as processes on their real default ports: "-v", the
# port file, the record file, what they answer a schedd on another host,
# silence and drop, SIGHUP rereading the settings and the stopping signals
# ending them with status 0.
# Run by: run-sandboxed SECONDS peers_standins_test.sh PEERS_BIN_DIR
source "$SB_LIB"

bin=${1:-}
[[ -x $bin/Talvo_negotiator && -x $bin/master-double/Talvo_master &&
    -x $bin/tq_peer_client ]] || sb_fail "stand-ins not found in '$bin'"
bin=$(readlink -f -- "$bin")
cm=$bin/Talvo_negotiator master=$bin/master-double/Talvo_master client=$bin/tq_peer_client

sb_init
sb_host cmhost 10.254.0.11 || sb_fail "cannot add cmhost"
sb_host node1 10.254.0.12 || sb_fail "cannot add node1"

# field FILE LINE N: field N (1-based) of line LINE of a record file
field() { sed -n "${2}p" "$1" | cut -f "$3"; }
# start HOST NAME CMD...: runs a stand-in in HOST; sets PID (host view) and NSPID
start() {
    local host=$1 name=$2
    shift 2
    sb_run "$host" "$@" >"$SB_ROOT/$host/log/$name.out" 2>&1 &
    NSPID=$!
    for _ in $(seq 50); do
        PID=$(sb_run "$host" pgrep -x "${name:0:15}") && return 0   # comm holds 15 characters
        sleep 0.1
    done
    sb_fail "$name did not start in $host"
}
# stop HOST SIGNAL: signals the stand-in started last and expects exit 0
stop() {
    sb_run "$1" kill -"$2" "$PID" || sb_fail "cannot signal $PID in $1"
    local rc=0
    wait "$NSPID" || rc=$?
    sb_expect_eq "SIG$2 ends it with status 0" 0 "$rc"
}

echo "== -v"
for p in "$cm" "$master"; do
    line=$("$p" -v) || sb_fail "$p -v failed"
    [[ $line =~ ^[A-Za-z_]+\ +[^\ ]+\ \ [^\ ]+\ \ [0-9/]+\ \ [^\ ]+\ \ 204$ ]] || sb_fail "-v printed '$line'"
    echo "ok: $(basename "$p") -v: $line"
done

rec=$SB_ROOT/cmhost/log/cm.rec
cfg=$SB_ROOT/cmhost/cm.cfg
echo "FAIR_SHARE_INTERVAL = 7" >"$cfg"

echo "== the central manager on its default ports"
start cmhost Talvo_negotiator "$cm" -f -c "$SB_ROOT/cmhost/comm" --config "$cfg" --record "$rec" \
    --port-file "$SB_ROOT/cmhost/cm.ports"
sb_wait_port cmhost 9614 tcp || sb_fail "no negotiator port"
sb_wait_port cmhost 9612 tcp || sb_fail "no collector port"
sb_expect_eq "port file" "negotiator 9614 collector 9612" "$(tr '\n' ' ' <"$SB_ROOT/cmhost/cm.ports" | sed 's/ $//')"
sb_expect_eq "ScheddInfo answered with the interval" "int:7" \
    "$(sb_run node1 "$client" cmhost 9612 19 2 3 --answer s:node1 i:0 i:4)"
sb_expect_eq "ScheddReset not answered" "-" "$(sb_run node1 "$client" cmhost 9614 22 2 3)"
sb_expect_eq "ScheddShutdown not answered" "-" "$(sb_run node1 "$client" cmhost 9612 24 2 3)"
sb_wait_lines "$rec" 3
sb_expect_eq "record: ScheddInfo" $'in\t19\tScheddInfo\tnode1\tname="node1",ints=[0,4]\tint:7' \
    "$(sed -n 1p "$rec" | cut -f 2-)"
sb_expect_eq "record: ScheddReset" $'in\t22\tScheddReset\tnode1\t-\t-' "$(sed -n 2p "$rec" | cut -f 2-)"
sb_expect_eq "record: ScheddShutdown" "24" "$(field "$rec" 3 3)"

echo "FAIR_SHARE_INTERVAL = -2" >"$cfg"
sb_run cmhost kill -HUP "$PID"
sb_wait_lines "$rec" 4
sb_expect_eq "record: SIGHUP" $'sig\t1\tSIGHUP' "$(sed -n 4p "$rec" | cut -f 2-4)"
sb_expect_eq "SIGHUP reread the interval" "int:-2" "$(sb_run node1 "$client" cmhost 9612 19 2 3 --answer s:node1)"
echo "FAIR_SHARE_INTERVAL = later" >"$cfg"
sb_run cmhost kill -HUP "$PID"
sb_wait_lines "$rec" 6
sb_expect_eq "a bad settings file keeps the interval" "int:-2" \
    "$(sb_run node1 "$client" cmhost 9612 19 2 3 --answer s:node1)"
stop cmhost TERM

echo "== silent and dropping central managers"
start cmhost Talvo_negotiator "$cm" --silent --record "$SB_ROOT/cmhost/log/silent.rec"
sb_wait_port cmhost 9612 tcp || sb_fail "no collector port"
start_s=$SECONDS
sb_run node1 "$client" cmhost 9612 19 2 3 --answer s:node1 >/dev/null && sb_fail "a silent collector answered"
((SECONDS - start_s <= 9)) || sb_fail "the unanswered request took $((SECONDS - start_s)) s"
sb_wait_lines "$SB_ROOT/cmhost/log/silent.rec" 1
sb_expect_eq "silent record" "silent" "$(field "$SB_ROOT/cmhost/log/silent.rec" 1 7)"
stop cmhost INT

start cmhost Talvo_negotiator "$cm" --drop --record "$SB_ROOT/cmhost/log/drop.rec"
sb_wait_port cmhost 9612 tcp || sb_fail "no collector port"
sb_run node1 "$client" cmhost 9612 19 2 3 --answer s:node1 >/dev/null && sb_fail "a dropping collector answered"
sb_wait_lines "$SB_ROOT/cmhost/log/drop.rec" 1
sb_expect_eq "drop record" $'drop\t-\t-\tnode1' "$(sed -n 1p "$SB_ROOT/cmhost/log/drop.rec" | cut -f 2-5)"
stop cmhost QUIT

echo "== the master double"
mrec=$SB_ROOT/node1/log/master.rec
start node1 Talvo_master "$master" --record "$mrec" --stay
sb_wait_port node1 9616 tcp || sb_fail "no master port"
sb_expect_eq "CMtimeout not answered" "-" "$(sb_run node1 "$client" node1 9616 66 2 9 s:cmhost)"
sb_wait_lines "$mrec" 1
sb_expect_eq "record: CMtimeout" $'in\t66\tCMtimeout\tnode1\tcm="cmhost"\t-' "$(sed -n 1p "$mrec" | cut -f 2-)"
for s in HUP INT TERM; do sb_run node1 kill -"$s" "$PID"; sleep 0.2; done
sb_wait_lines "$mrec" 4
sb_expect_eq "signals recorded, --stay keeps it running" "SIGHUP SIGINT SIGTERM" \
    "$(sed -n 2,4p "$mrec" | cut -f 4 | tr '\n' ' ' | sed 's/ $//')"
sb_run node1 pgrep -x Talvo_master >/dev/null || sb_fail "Talvo_master stopped despite --stay"
stop node1 QUIT

echo "== the master double's sending mode against the central manager stand-in's port"
# A peer without an entry for the code closes the connection, which shows
# as "closed" where an answer is due.
start cmhost Talvo_negotiator "$cm" --record "$SB_ROOT/cmhost/log/neg113.rec"
sb_wait_port cmhost 9612 tcp || sb_fail "no collector port"
out=$(sb_run node1 "$master" --send 113 --to cmhost:9612 --record "$mrec") && sb_fail "113 without an answer passed"
sb_expect_eq "113 without an answer" "closed" "$out"
sb_expect_eq "sent request recorded" $'out\t113\tMasterIntegerCommand\tcmhost\telement=1\tclosed' \
    "$(tail -1 "$mrec" | cut -f 2-)"
stop cmhost TERM
echo "all stand-in checks passed"
