#!/usr/bin/env bash
# The recording startd stand-in as processes on three hosts, on the startd
# port 9611, with the driver playing the schedd on a fourth (status port
# 9606): "-v" and the master's command line, Verify of a known and of an
# unknown step, RmStartdFiles inside and outside the execute directory, a
# tree in which one startd relays to another, failures coming back when a
# node or a relay is down, silence and drop, SIGHUP rereading the settings
# and the stopping signals ending the stand-in with status 0.
# Run by: run-sandboxed SECONDS peers_startd_test.sh PEERS_BIN_DIR
source "$SB_LIB"

bin=${1:-}
[[ -x $bin/Talvo_startd && -x $bin/tq_startd_driver ]] || sb_fail "startd stand-in not found in '$bin'"
bin=$(readlink -f -- "$bin")
startd=$bin/Talvo_startd driver=$bin/tq_startd_driver

sb_init
sb_host sched 10.254.0.21 || sb_fail "cannot add sched"
for i in 1 2 3; do sb_host "n$i" "10.254.0.2$((i + 1))" || sb_fail "cannot add n$i"; done

# line FILE N: line N of a record file without its time
line() { sed -n "${2}p" "$1" | cut -f 2-; }
# start HOST NAME CMD...: runs a program in HOST; sets PID_HOST (host view) and NSPID_HOST
start() {
    local host=$1 name=$2 pid
    shift 2
    sb_run "$host" "$@" >>"$SB_ROOT/$host/log/$name.out" 2>&1 &
    printf -v "NSPID_$host" %s "$!"
    for _ in $(seq 50); do
        if pid=$(sb_run "$host" pgrep -x "${name:0:15}"); then
            printf -v "PID_$host" %s "$pid"
            return 0
        fi
        sleep 0.1
    done
    sb_fail "$name did not start in $host"
}
# stop HOST SIGNAL: signals the program started last in HOST and expects exit 0
stop() {
    local pidvar=PID_$1 nsvar=NSPID_$1 rc=0
    sb_run "$1" kill -"$2" "${!pidvar}" || sb_fail "cannot signal ${!pidvar} in $1"
    wait "${!nsvar}" || rc=$?
    sb_expect_eq "SIG$2 ends it in $1 with status 0" 0 "$rc"
}
# send ARGS...: the driver on sched; prints its output on one line
send() { sb_run sched "$driver" send --connect-ms 2000 --answer-ms 10000 "$@" | tr '\n' ';'; }
# Six heads that go nowhere: with them the library cuts nine names into
# eight sub-lists, so n1 heads the list [n1, n2] and relays to n2.
nowhere=127.0.0.2,127.0.0.3,127.0.0.4,127.0.0.5,127.0.0.6,127.0.0.7
nowhere_failed="FAILED 127.0.0.2 0x4 node not reachable;FAILED 127.0.0.3 0x4 node not reachable;"
nowhere_failed+="FAILED 127.0.0.4 0x4 node not reachable;FAILED 127.0.0.5 0x4 node not reachable;"
nowhere_failed+="FAILED 127.0.0.6 0x4 node not reachable;FAILED 127.0.0.7 0x4 node not reachable;"

echo "== -v"
out=$("$startd" -v) || sb_fail "Talvo_startd -v failed"
[[ $out =~ ^Talvo_startd\ +[^\ ]+\ \ [^\ ]+\ \ [0-9/]+\ \ [^\ ]+\ \ 204$ ]] || sb_fail "-v printed '$out'"
echo "ok: -v: $out"

srec=$SB_ROOT/sched/log/sched.rec
start sched tq_startd_driver "$driver" schedd --record "$srec"
sb_wait_port sched 9606 tcp || sb_fail "no status port on sched"

echo "== one startd, started as the master starts it"
rec1=$SB_ROOT/n1/log/startd.rec
start n1 Talvo_startd "$startd" -f -d -C master -c "$SB_ROOT/n1/comm" --record "$rec1" \
    --port-file "$SB_ROOT/n1/startd.ports" --execute-dir "$SB_ROOT/n1/execute" --step sched.4.0:RUNNING:1766350000
sb_wait_port n1 9611 tcp || sb_fail "no startd port on n1"
sb_expect_eq "port file" "startd 9611" "$(cat "$SB_ROOT/n1/startd.ports")"

sb_expect_eq "Verify of a known step delivered" "failures 0;" \
    "$(send --to n1 --command 55 --step sched.4.0 --dispatch 1766350000 --machines n1)"
sb_wait_lines "$rec1" 2
sb_expect_eq "record: Verify" \
    $'in\t55\tVerify\tsched\tstep="sched.4.0",command=55,dispatch=1766350000,machines=["n1"]\tstatus:4' \
    "$(line "$rec1" 1)"
sb_expect_eq "record: JobStatus to the step's schedd" \
    $'out\t63\tJobStatus\tsched\tstep="sched.4.0",dispatch=1766350000,state=4\tint:1' "$(line "$rec1" 2)"
sb_wait_lines "$srec" 1
sb_expect_eq "the schedd got the status" \
    $'in\t63\tJobStatus\tn1\tstep="sched.4.0",dispatch=1766350000,state=4,exit=0\tint:1' "$(line "$srec" 1)"

sb_expect_eq "Verify of an unknown step delivered" "failures 0;" "$(send --to n1 --command 55 --step sched.9.0)"
sb_wait_lines "$rec1" 3
sb_expect_eq "record: unknown step dropped" "dropped: unknown step" "$(line "$rec1" 3 | cut -f 6)"

mkdir -p "$SB_ROOT/n1/execute/sched.5.0/sub" && echo x >"$SB_ROOT/n1/execute/sched.5.0/sub/out"
sb_expect_eq "RmStartdFiles delivered" "failures 0;" "$(send --to n1 --command 17 --step sched.5.0 --dispatch 5)"
sb_expect_eq "RmStartdFiles outside the execute directory delivered" "failures 0;" \
    "$(send --to n1 --command 17 --step ../log)"
sb_wait_lines "$rec1" 5
sb_expect_eq "record: RmStartdFiles" $'in\t17\tRmStartdFiles\tsched\tstep="sched.5.0",command=17,dispatch=5,machines=[]\tremoved' \
    "$(line "$rec1" 4)"
[[ ! -e $SB_ROOT/n1/execute/sched.5.0 ]] || sb_fail "the step directory is still there"
[[ $(line "$rec1" 5 | cut -f 6) == refused* ]] || sb_fail "../log was not refused: $(line "$rec1" 5)"
[[ -f $rec1 && -d $SB_ROOT/n1/log ]] || sb_fail "the log directory went"
echo "ok: ../log refused, nothing outside removed"
sleep 0.3
sb_expect_eq "one status only reached the schedd" 1 "$(wc -l <"$srec")"

echo "== a tree of three startds"
rec2=$SB_ROOT/n2/log/startd.rec rec3=$SB_ROOT/n3/log/startd.rec cfg3=$SB_ROOT/n3/startd.cfg
echo "EXECUTE = $SB_ROOT/n3/execute" >"$cfg3"
start n2 Talvo_startd "$startd" -f -c "$SB_ROOT/n2/comm" --record "$rec2" --execute-dir "$SB_ROOT/n2/execute" \
    --step sched.4.0:4
start n3 Talvo_startd "$startd" -f -c "$SB_ROOT/n3/comm" --record "$rec3" --config "$cfg3"
sb_wait_port n2 9611 tcp || sb_fail "no startd port on n2"
sb_wait_port n3 9611 tcp || sb_fail "no startd port on n3"

sb_expect_eq "Verify down the tree: only the heads that go nowhere fail" "${nowhere_failed}failures 6;" \
    "$(send --to "n1,n2,n3,$nowhere" --command 55 --step sched.4.0 --dispatch 1766350000)"
sb_wait_lines "$rec2" 2
sb_wait_lines "$rec3" 1
sb_expect_eq "n1 got it from the schedd" "sched" "$(line "$rec1" 6 | cut -f 4)"
sb_expect_eq "n2 got it from n1, its relay" $'in\t55\tVerify\tn1' "$(line "$rec2" 1 | cut -f 1-4)"
sb_expect_eq "n2 sent its status" $'out\t63\tJobStatus\tsched' "$(line "$rec2" 2 | cut -f 1-4)"
sb_expect_eq "n3 dropped the unknown step" "dropped: unknown step" "$(line "$rec3" 1 | cut -f 6)"
sb_wait_lines "$srec" 3
sb_expect_eq "the schedd got the statuses of n1 and n2" "n1 n2" \
    "$(sed -n 2,3p "$srec" | cut -f 5 | sort | tr '\n' ' ' | sed 's/ $//')"

echo "== SIGHUP rereads the settings"
echo "EXECUTE = $SB_ROOT/n3/execute2" >"$cfg3"
mkdir -p "$SB_ROOT/n3/execute2/sched.7.0"
sb_run n3 kill -HUP "$PID_n3"
sb_wait_lines "$rec3" 2
sb_expect_eq "record: SIGHUP" $'sig\t1\tSIGHUP' "$(line "$rec3" 2 | cut -f 1-3)"
sb_expect_eq "RmStartdFiles after the reread delivered" "failures 0;" "$(send --to n3 --command 17 --step sched.7.0)"
sb_wait_lines "$rec3" 3
sb_expect_eq "the new execute directory is used" "removed" "$(line "$rec3" 3 | cut -f 6)"
[[ ! -e $SB_ROOT/n3/execute2/sched.7.0 ]] || sb_fail "sched.7.0 is still there"

echo "== a node and a relay down"
stop n2 TERM
# n1 answers for itself, then relays; what fails below it comes to the
# originator's status port as a 102.
nrec=$(grep -c . "$srec")
sb_expect_eq "n1 answers before it relays" "${nowhere_failed}failures 6;" \
    "$(send --originator sched --to "n1,n2,n3,$nowhere" --command 17 --step sched.8.0)"
sb_wait_lines "$srec" $((nrec + 1))
sb_expect_eq "n1 reports n2 unreachable to the originator" \
    $'in\t102\tHierarchicalFailure\tn1\tfailures=n2:4\tint:1' "$(line "$srec" $((nrec + 1)))"
stop n1 INT
sb_expect_eq "the root reports n1 unreachable and n2 not reached" \
    "FAILED n1 0x4 node not reachable;FAILED n2 0x20 not reached: parent failed;${nowhere_failed}failures 8;" \
    "$(send --to "n1,n2,n3,$nowhere" --command 17 --step sched.8.0)"
sb_wait_lines "$rec3" 5
sb_expect_eq "n3 got both" "absent absent" "$(sed -n 4,5p "$rec3" | cut -f 7 | tr '\n' ' ' | sed 's/ $//')"
stop n3 QUIT
[[ $(tail -n 1 "$rec3" | cut -f 2-4) == $'sig\t3\tSIGQUIT' ]] || sb_fail "SIGQUIT not recorded"

echo "== silent and dropping startds"
srec1=$SB_ROOT/n1/log/silent.rec
start n1 Talvo_startd "$startd" --silent --record "$srec1" --execute-dir "$SB_ROOT/n1/execute"
sb_wait_port n1 9611 tcp || sb_fail "no startd port on n1"
mkdir -p "$SB_ROOT/n1/execute/sched.9.0"
start_s=$SECONDS
sb_expect_eq "a silent startd fails the delivery" "FAILED n1 0x8 delivery failed;failures 1;" \
    "$(sb_run sched "$driver" send --answer-ms 1500 --to n1 --command 17 --step sched.9.0 | tr '\n' ';')"
((SECONDS - start_s <= 8)) || sb_fail "the unanswered message took $((SECONDS - start_s)) s"
sb_wait_lines "$srec1" 1
sb_expect_eq "silent record" $'in\t103\tHierarchicalMessage\tsched\t-\tsilent' "$(line "$srec1" 1)"
[[ -d $SB_ROOT/n1/execute/sched.9.0 ]] || sb_fail "a silent startd removed files"
stop n1 TERM

drec1=$SB_ROOT/n1/log/drop.rec
start n1 Talvo_startd "$startd" --drop --record "$drec1"
sb_wait_port n1 9611 tcp || sb_fail "no startd port on n1"
sb_expect_eq "a dropping startd fails the delivery" "FAILED n1 0x8 delivery failed;failures 1;" \
    "$(send --to n1 --command 55 --step sched.4.0)"
sb_wait_lines "$drec1" 1
sb_expect_eq "drop record" $'drop\t-\t-\tsched' "$(line "$drec1" 1 | cut -f 1-4)"
stop n1 TERM

stop sched TERM
echo "PASS: startd stand-in"
