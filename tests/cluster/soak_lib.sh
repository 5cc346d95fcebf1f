# The crash soak, shared by the cluster test (tests/cluster/schedd_soak_test.sh)
# and the benchmark (bench/soak_bench.sh): several users submit jobs with
# tqsubmit in parallel loops while the schedd is killed with -9 at random
# moments and started again each time, on a one-machine cluster with the
# autonomous central manager and startd stand-ins. Each job carries a tag of
# its own; each of its steps appends a line to the user's ran/TAG.STEP, so
# what ran is known whatever tqsubmit was told.
#
# What tqsubmit says decides what must hold:
#   accepted (exit 0)  every step ran once and has exactly one history record;
#   refused (exit 1)   nothing of the job ran or is recorded;
#   unsure (any other exit, e.g. "the schedd did not answer; job X may have
#                      been taken")  at most once.
# And nothing stays: every job that exists ends within the settle bound, the
# queue reads back empty, the spool holds no job file, no temporary file.
#
# Expects BIN, EX, PEERS and TQ_TOOLS; builds on master_lib.sh (the host n1,
# the mail recorder, the schedd's start and stop).
source "$(dirname "${BASH_SOURCE[0]}")/master_lib.sh"

SOAK_USERS=${SOAK_USERS:-4}
HISTDIR=$HR/hist
HIST=$HISTDIR/history
SPOOL=$HR/spool
RES=$SB_ROOT/soak
DUMP=$BIN/tq_history_dump    # the installed administrators' tool

# sr CMD...: CMD inside n1 (the small file systems are mounted there only).
sr() { sb_run $H "$@"; }

# soak_setup SPOOL_MB HIST_MB: n1 with the spool and the history directory
# on small tmpfs of their own, the users, the peers and the schedd.
soak_setup() {
    sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
    master_mail_recorder || sb_fail "cannot lay the mail recorder over /usr/sbin in $H"
    _SB_BG_LOGS+=("$H:$HR/log/StartLog" "$H:$HR/log/NegotiatorLog")
    mkdir -p "$RES" || sb_fail "no result directory"
    sr mkdir -p "$SPOOL" "$HISTDIR" &&
        sr mount -t tmpfs -o "size=${1}m,mode=0755" tqspool "$SPOOL" &&
        sr mount -t tmpfs -o "size=${2}m,mode=0755" tqhist "$HISTDIR" ||
        sb_fail "cannot mount the small file systems"
    chmod o+x "$(dirname "$SB_ROOT")" || sb_fail "cannot open the run directory to the users"
    mkdir -p "$HR/home" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home directory"
    local u d
    for ((u = 1; u <= SOAK_USERS; u++)); do
        d=$HR/home/soak$u
        sr useradd --no-create-home --home-dir "$d" --shell /usr/sbin/nologin --user-group "soak$u" ||
            sb_fail "cannot add the user soak$u"
        mkdir -p "$d/ran" || sb_fail "no home for soak$u"
        printf '#!/bin/sh\necho "$1 $2" >>"%s/ran/$1.$2"\n' "$d" >"$d/soak.sh" && chmod 0755 "$d/soak.sh" ||
            sb_fail "no job program for soak$u"
        sr chown -R "soak$u:soak$u" "$d" || sb_fail "cannot give soak$u the home"
    done
    SUBMIT=$(sb_user_copy "$PEERS/tqsubmit") || sb_fail "cannot copy tqsubmit for the users"
    schedd_config SCHEDD_INTERVAL=2 "HISTORY=$HIST" || sb_fail "configuration not loaded"
    sb_bg $H neg.out "$PEERS/Talvo_negotiator" -f --autonomous --port-file "$HR/neg.ports" \
        --log "$HR/log/NegotiatorLog" || sb_fail "no central manager"
    wait_for "$HR/neg.ports" " " 10 || sb_fail "Talvo_negotiator did not come up"
    resmgr_start || sb_fail "the resource manager did not come up"
    sb_bg $H startd.out "$PEERS/Talvo_startd" -f -c "$HR/comm" --autonomous --execute-dir "$HR/execute" \
        --starter "$PEERS/Talvo_starter" --checkpriv "$BIN/tqcheckpriv" --schedd-list $H --machine-list $H \
        --max-starters 8 --log "$HR/log/StartLog" || sb_fail "no startd"
    sb_wait_port $H 9611 tcp 10 || sb_fail "the startd does not listen"
    soak_up
}

# soak_up: the schedd started, listening on its port and its local socket.
soak_up() {
    # A schedd killed with -9 leaves its socket behind.
    sr rm -f "$HR/comm/Talvo_schedd_stream"
    schedd_start
    sb_wait_port $H 9605 tcp 30 || sb_fail "the schedd does not listen"
    local i
    for ((i = 0; i < 200; i++)); do [[ -S $HR/comm/Talvo_schedd_stream ]] && break; sleep 0.1; done
    [[ -S $HR/comm/Talvo_schedd_stream ]] || sb_fail "the schedd opened no local socket"
    sr chmod 0755 "$HR/comm"
}

# soak_kill: kill -9 of the schedd, then a new one.
soak_kill() {
    kill -KILL "$SPID" 2>/dev/null
    schedd_wait 10
    soak_up
    KILLS_DONE=$((KILLS_DONE + 1))
}

# _soak_loop PHASE USER JOBS PACE: the user's submissions, PACE seconds
# apart (so that they go on through the kills and the outage), one line each in
# $RES/PHASE.USER: "TAG STEPS EXIT JOBID MS", JOBID "-" when not known, MS
# the time tqsubmit took. A tqsubmit that does not end within
# SOAK_SUBMIT_TIMEOUT seconds is killed (exit 137: unsure).
SOAK_SUBMIT_TIMEOUT=${SOAK_SUBMIT_TIMEOUT:-15}
_soak_loop() {
    local phase=$1 u=$2 jobs=$3 pace=$4 d=$HR/home/soak$2 i tag steps rc out id t
    for ((i = 1; i <= jobs; i++)); do
        tag=${phase}u${u}j$i
        # The first user's jobs have two steps.
        steps=1
        ((u == 1)) && steps=2
        {
            printf 'executable = ./soak.sh\noutput = /dev/null\nerror = /dev/null\nnotification = never\n'
            printf 'arguments = %s 0\nqueue\n' "$tag"
            ((steps == 2)) && printf 'arguments = %s 1\nqueue\n' "$tag"
        } >"$d/$tag.jcf"
        t=$(date +%s%N)
        out=$(nsenter -t "${_SB_PID[$H]}" -n -i -u -m -p -- timeout -s KILL "$SOAK_SUBMIT_TIMEOUT" \
            setpriv --reuid="soak$u" --regid="soak$u" --init-groups -- \
            env -i --chdir="$d" PATH=/usr/bin:/bin "$SUBMIT" -c "$HR/comm" "$tag.jcf" 2>&1)
        rc=$?
        id=-
        if ((rc == 0)); then
            id=$(printf '%s\n' "$out" | tail -1)
        elif [[ $out =~ job\ ([^ ]+)\ may\ have\ been\ taken ]]; then
            id=${BASH_REMATCH[1]}
        fi
        printf '%s %s %s %s %d\n' "$tag" "$steps" "$rc" "$id" $((($(date +%s%N) - t) / 1000000)) >>"$RES/$phase.$u"
        rm -f "$d/$tag.jcf"
        sleep "$pace"
    done
}

# _soak_fill DIR: fills the file system of DIR (a file DIR/.fill).
_soak_fill() { sr sh -c "dd if=/dev/zero of='$1/.fill' bs=64k >/dev/null 2>&1; sync; true"; }
_soak_unfill() { sr rm -f "$1/.fill"; }

# _soak_steps_recorded: "STEP-ID COUNT" for every step in the history.
_soak_steps_recorded() {
    sr "$DUMP" "$HIST" 2>"$RES/dump.err" | awk '/^step:/ { n[$2]++ } END { for (s in n) print s, n[s] }'
}

# _soak_spool_jobs: the job files in the spool.
_soak_spool_jobs() { sr ls -A "$SPOOL" | grep -E '^job[0-9]+\.' || true; }

# soak_phase PHASE JOBS_PER_USER KILLS FILL HOLD SETTLE: one soak. FILL is
# none, spool or history: that file system is filled for HOLD seconds while
# the users submit (the kills come before and after, never during it).
# SETTLE bounds the time every job has to end after the last kill. Sets the
# counts ACCEPTED REFUSED UNSURE COMPLETED LOST DOUBLED GHOSTS STUCK, prints
# them and the reason of each failure, and answers 1 on any failure.
soak_phase() {
    local phase=$1 jobs=$2 kills=$3 fill=$4 hold=$5 settle=$6 u k pids=() t0 mails0 hmails0 rmails0
    KILLS_DONE=0
    echo "== soak $phase: $SOAK_USERS users x $jobs jobs, $kills kills of the schedd, filled: $fill"
    mails0=$(all_mail | grep -c '^Subject: Talvoren Problem' || true)
    rmails0=$(all_mail | grep -c '^Subject: Talvoren Recovery' || true)
    hmails0=$(all_mail | grep -c 'Problem with history file\.' || true)
    _soak_steps_recorded >"$RES/$phase.base"
    # The submissions last as long as the kills and the outage take, about
    # two seconds a kill and the outage with three seconds around it.
    local span=$((kills * 2 + 1)) pace
    [[ $fill != none ]] && span=$((span + hold + 3))
    pace=$(awk -v s="$span" -v n="$jobs" 'BEGIN { printf "%.3f", s / n }')
    t0=$SECONDS
    for ((u = 1; u <= SOAK_USERS; u++)); do
        : >"$RES/$phase.$u"
        _soak_loop "$phase" "$u" "$jobs" "$pace" &
        pids+=($!)
    done
    local before=$kills after=0
    if [[ $fill != none ]]; then
        before=$((kills / 2))
        after=$((kills - before))
    fi
    for ((k = 0; k < before; k++)); do
        sleep "$((RANDOM % 20 / 10 + 1)).$((RANDOM % 10))"
        soak_kill
    done
    if [[ $fill != none ]]; then
        local dir=$SPOOL
        [[ $fill == history ]] && dir=$HISTDIR
        sleep 1
        _soak_fill "$dir"
        echo "   $dir filled ($(sr df -h --output=avail "$dir" | tail -1 | tr -d ' ') left) for ${hold}s"
        sleep "$hold"
        _soak_unfill "$dir"
        # The outage ends when the schedd has seen the room again (its
        # Recovery mail), not when the file goes: the kills after it wait for
        # that, at most 30 s (the mail check below tells a missing one).
        if [[ $fill == spool ]]; then
            local w
            for ((w = 0; w < 300; w++)); do
                (($(all_mail | grep -c '^Subject: Talvoren Recovery' || true) > rmails0)) && break
                sleep 0.1
            done
        fi
        # Accounting that the failure turned off comes back with the
        # configuration, as the administrators' mail says.
        [[ $fill == history ]] && kill -HUP "$SPID"
    fi
    for ((k = 0; k < after; k++)); do
        sleep "$((RANDOM % 20 / 10 + 1)).$((RANDOM % 10))"
        soak_kill
    done
    wait "${pids[@]}"
    echo "   submitted in $((SECONDS - t0))s, $KILLS_DONE kills"

    # Every job that tqsubmit accepted, and the unsure ones it names.
    cat "$RES/$phase".[0-9]* >"$RES/$phase.all"
    ACCEPTED=$(awk '$3 == 0' "$RES/$phase.all" | wc -l)
    REFUSED=$(awk '$3 == 1' "$RES/$phase.all" | wc -l)
    UNSURE=$(awk '$3 != 0 && $3 != 1' "$RES/$phase.all" | wc -l)
    echo "   tqsubmit exit codes: $(awk '{ n[$3]++ } END { for (c in n) printf "%s x%d, ", c, n[c] }' "$RES/$phase.all")" \
        "slowest $(sort -k5,5n "$RES/$phase.all" | tail -1 | awk '{ print $5 }') ms"
    local want
    want=$(awk '$3 == 0 { print $4 "." 0; if ($2 == 2) print $4 "." 1 }' "$RES/$phase.all" | sort)

    # Settle: every accepted step recorded and no job left in the spool.
    local deadline=$((SECONDS + settle)) missing=1 left=1
    while ((SECONDS < deadline)); do
        _soak_steps_recorded >"$RES/$phase.rec"
        missing=$(comm -23 <(printf '%s\n' "$want" | sed '/^$/d') <(awk '{ print $1 }' "$RES/$phase.rec" | sort) | wc -l)
        left=$(_soak_spool_jobs | wc -l)
        ((missing == 0 && left == 0)) && break
        sleep 1
    done
    echo "   settled after $((SECONDS - t0))s: $missing accepted steps without a record, $left job files in the spool"
    sleep 1
    _soak_steps_recorded >"$RES/$phase.rec"

    # The counts.
    local fail=0 reason=()
    local ran="$RES/$phase.ran"
    for ((u = 1; u <= SOAK_USERS; u++)); do
        for f in "$HR/home/soak$u/ran/$phase"u*; do [[ -e $f ]] && printf '%s %s\n' "$(basename "$f")" "$(wc -l <"$f")"; done
    done >"$ran"
    # Per job: the records and the runs of each step.
    read -r COMPLETED LOST DOUBLED GHOSTS UNSURE_TWICE FOREIGN < <(awk -v recf="$RES/$phase.rec" -v ranf="$ran" \
        -v basef="$RES/$phase.base" '
        BEGIN {
            while ((getline l < basef) > 0) { split(l, a, " "); base[a[1]] = 1 }
            while ((getline l < recf) > 0) { split(l, a, " "); rec[a[1]] = a[2] }
            while ((getline l < ranf) > 0) { split(l, a, " "); run[a[1]] = a[2] }
        }
        {
            tag = $1; steps = $2; rc = $3; id = $4
            full = 1; twice = 0; any = 0
            for (s = 0; s < steps; s++) {
                r = (id != "-" && ((id "." s) in rec)) ? rec[id "." s] : 0
                x = ((tag "." s) in run) ? run[tag "." s] : 0
                if (id != "-") known[id "." s] = 1
                if (r != 1 || x != 1) full = 0
                if (r > 1 || x > 1) twice = 1
                if (r > 0 || x > 0) any = 1
            }
            if (rc == 0) { if (full) completed++; else lost++; if (twice) doubled++ }
            else if (rc == 1) { if (any) ghosts++ }
            else { if (twice) { doubled++; unsure_twice++ }; if (id == "-") noid++ }
        }
        END {
            # Records of jobs no submission named: an unsure submission
            # without an id may account for one each.
            for (s in rec) if (!(s in known) && !(s in base) && s ~ /\.0$/) foreign++
            if (foreign > noid) ghosts += foreign - noid
            printf "%d %d %d %d %d %d\n", completed, lost, doubled, ghosts, unsure_twice, foreign
        }' "$RES/$phase.all")
    STUCK=$left
    ((LOST == 0)) || reason+=("$LOST accepted jobs lost (a step without its one record or run): $(awk -v recf="$RES/$phase.rec" '
        BEGIN { while ((getline l < recf) > 0) { split(l, a, " "); rec[a[1]] = a[2] } }
        $3 == 0 && !(($4 ".0") in rec) { printf "%s(%s) ", $1, $4 }' "$RES/$phase.all" | cut -c1-300)")
    if ((LOST > 0)); then
        reason+=("of the lost jobs $(awk -v recf="$RES/$phase.rec" -v ranf="$ran" '
            BEGIN {
                while ((getline l < recf) > 0) { split(l, a, " "); rec[a[1]] = a[2] }
                while ((getline l < ranf) > 0) { split(l, a, " "); run[a[1]] = a[2] }
            }
            $3 == 0 { for (s = 0; s < $2; s++) { r = rec[$4 "." s] + 0; x = run[$1 "." s] + 0
                if (x == 0) noran++; else if (r == 0) norec++ } }
            END { printf "%d steps never ran, %d ran but have no record", noran, norec }' "$RES/$phase.all")")
    fi
    ((DOUBLED == 0)) || reason+=("$DOUBLED jobs ran or were recorded twice: $(awk -v ranf="$ran" '
        BEGIN { while ((getline l < ranf) > 0) { split(l, a, " "); if (a[2] > 1) printf "%s ran %d times; ", a[1], a[2] } }' | cut -c1-300)")
    ((GHOSTS == 0)) || reason+=("$GHOSTS jobs that tqsubmit called refused ran or were recorded: $(awk -v ranf="$ran" '
        BEGIN { while ((getline l < ranf) > 0) { split(l, a, " "); run[a[1]] = 1 } }
        $3 == 1 && (($1 ".0") in run) { printf "%s ran; ", $1 }' "$RES/$phase.all" | cut -c1-300)" \
        "$FOREIGN records of jobs that no submission named, against $(awk '$3 != 0 && $3 != 1 && $4 == "-"' "$RES/$phase.all" | wc -l) unsure ones without a job id")
    ((STUCK == 0)) || reason+=("$STUCK job files still in the spool after ${settle}s: $(_soak_spool_jobs | head -5 | tr '\n' ' ')")
    if [[ -s $RES/dump.err ]]; then
        reason+=("the history file is damaged: $(head -3 "$RES/dump.err" | tr '\n' ' ')")
    fi

    # What the read-back sees: no job, and no file of any job in the spool.
    schedd_stop TERM 30
    ((SSTATUS == 0)) || reason+=("the schedd's stop ended with $SSTATUS")
    soak_up
    wait_for "$SCHEDLOG" "read from the job queue" 20 || reason+=("no read-back")
    local rb
    rb=$(grep -F "read from the job queue" "$SCHEDLOG" | tail -1)
    [[ $rb == *": 0 jobs with 0 steps read from the job queue."* ]] || reason+=("the queue reads back jobs: ${rb##*: }")
    local stray
    stray=$(sr ls -A "$SPOOL" | grep -E '\.tmp$|^\.spool_room_check$|^\.fill$' | head -5 | tr '\n' ' ')
    [[ -z $stray ]] || reason+=("temporary files left in the spool: $stray")

    # The mails of a filled spool: one Problem, one Recovery; of a filled
    # history directory: one mail.
    local pm rm hm
    pm=$(($(all_mail | grep -c '^Subject: Talvoren Problem' || true) - mails0))
    rm=$(($(all_mail | grep -c '^Subject: Talvoren Recovery' || true) - rmails0))
    hm=$(($(all_mail | grep -c 'Problem with history file\.' || true) - hmails0))
    case $fill in
    spool) ((pm == 1 && rm == 1)) || reason+=("$pm Problem and $rm Recovery mails for one spool outage, not 1 and 1") ;;
    history) ((hm == 1)) || reason+=("$hm history file mails for one outage, not 1") ;;
    none) ((pm == 0 && hm == 0)) || reason+=("$pm spool and $hm history mails without an outage") ;;
    esac
    echo "   mails: $pm Problem, $rm Recovery, $hm history file"

    printf '   accepted %d  refused %d  unsure %d  completed %d  lost %d  doubled %d  ghosts %d  stuck %d\n' \
        "$ACCEPTED" "$REFUSED" "$UNSURE" "$COMPLETED" "$LOST" "$DOUBLED" "$GHOSTS" "$STUCK"
    ((ACCEPTED > 0)) || reason+=("no job was accepted")
    if ((${#reason[@]})); then
        local r
        for r in "${reason[@]}"; do echo "   FAIL ($phase): $r"; done
        # TQ_SOAK_SAVE=PREFIX keeps the schedd log of a failed phase as
        # PREFIX.PHASE.log, and the other logs of n1, the submitters' lines
        # and the counts' files in the directory PREFIX.PHASE.d.
        if [[ -n ${TQ_SOAK_SAVE:-} ]]; then
            cp "$SCHEDLOG" "$TQ_SOAK_SAVE.$phase.log"
            mkdir -p "$TQ_SOAK_SAVE.$phase.d" &&
                cp -r "$HR/log" "$RES" "$TQ_SOAK_SAVE.$phase.d/" 2>/dev/null
        fi
        return 1
    fi
    echo "   ok ($phase)"
    return 0
}
