# shellcheck shell=bash
# sb_leftovers RUN_DIR: after a world has ended, prints one "leftover: ..."
# line for everything of it still on the machine and returns 1 if there is
# anything. It runs outside the world (run-sandboxed calls it) and looks only
# at what the run itself recorded, so runs in parallel never disturb it.
#
# RUN_DIR/ledger lines, written during the run:
#   ns <type>:[<inode>]     a namespace of the world or of one of its hosts
#   ipc shm|sem|msg <key>   a System V object made in the world
# RUN_DIR/ipc-before: "shm|sem|msg <key>" lines of the machine before the run.

# Prints "<type> <key>" for every System V object of the caller's namespace.
sb_ipc_keys() {
    local kind opt
    for kind in shm sem msg; do
        case $kind in shm) opt=-m ;; sem) opt=-s ;; msg) opt=-q ;; esac
        ipcs "$opt" 2>/dev/null | awk -v k="$kind" '$1 ~ /^0x[0-9a-fA-F]+$/ { print k, $1 }'
    done
}

# _sb_started_before PROCDIR TICKS: true when the process or thread at
# PROCDIR (/proc/P or /proc/P/task/T) started before TICKS (clock ticks since
# boot). The kernel reuses the numbers of freed namespaces, so a world that
# starts after ours has ended may get one of our numbers: its processes
# started after ours ended and are not ours.
_sb_started_before() {
    local stat
    stat=$(cat "$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }   # the fields after "pid (comm) "
    local -a f
    read -r -a f <<<"$stat"
    # f[0] is field 3 (state); field 22 (start time) is f[19].
    [[ -n ${f[19]:-} ]] && ((f[19] < $2))
}

# _sb_in_live_world PROCDIR: true when the process (or thread) at PROCDIR is,
# or descends from, the first process of a world that still runs
# ("unshare ... --kill-child", as run-sandboxed starts it). Ours has ended
# when the check runs, and what it left behind was handed to another parent,
# so such a process belongs to another world that got a reused namespace
# number; the start-time test alone misses a world whose first process
# started just before ours ended.
_sb_in_live_world() {
    local pid=${1#/proc/} cmd stat
    pid=${pid%%/*}
    while [[ -n $pid && $pid -gt 1 ]]; do
        cmd=$(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null) || return 1
        [[ $cmd == "unshare "*"--kill-child "* ]] && return 0
        stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
        stat=${stat##*) }
        read -r _ pid _ <<<"$stat"   # field 4: the parent
    done
    return 1
}

# sb_now_ticks: the present moment in clock ticks since boot (rounded up).
sb_now_ticks() {
    local tck up
    tck=$(getconf CLK_TCK 2>/dev/null || echo 100)
    read -r up _ </proc/uptime
    awk -v u="$up" -v t="$tck" 'BEGIN { printf "%d", u * t + 1 }'
}

# sb_procs_in LEDGER TICKS: "PROCDIR NS" for each process or thread of the
# run still in one of the ledger's namespaces ("ns NAME" lines): started
# before TICKS and not part of another world that still runs. A process of
# the run is always in one of its PID namespaces (no process can leave its
# own), so a process of another PID namespace that happens to have been
# given the number of one of the run's freed namespaces of another kind is
# not counted.
sb_procs_in() {
    local where ns
    find /proc/[0-9]*/ns /proc/[0-9]*/task/[0-9]*/ns -maxdepth 1 -type l -printf '%h %f %l\n' 2>/dev/null |
        awk 'NR == FNR { if ($1 == "ns") want[$2] = 1; next }
             ($3 in want) {
                 dir = $1
                 sub(/\/ns$/, "", dir)
                 n = split(dir, p, "/")   # /proc/P/task/P is process P itself
                 if (n == 5 && p[3] == p[5]) dir = "/proc/" p[3]
                 if ($2 == "pid") inpid[dir] = 1
                 if (!(dir in first)) first[dir] = $3
             }
             END { for (d in first) if (d in inpid) print d, first[d] }' "$1" - | sort -u |
        while read -r where ns; do
            # A process that is gone by the end of the tests was not left.
            _sb_started_before "$where" "$2" && ! _sb_in_live_world "$where" &&
                [[ -e $where/stat ]] && printf '%s %s\n' "$where" "$ns"
        done
}

sb_leftovers() {
    local run=$1 found=0 line i procs ns keys kind rest type key where
    local ledger=$run/ledger
    local end_ticks
    declare -A want=()

    # The moment the world was over.
    end_ticks=$(sb_now_ticks)

    if [[ -f $ledger ]]; then
        while read -r kind rest; do
            [[ $kind == ns && -n $rest ]] && want[$rest]=1
        done <"$ledger"
    fi

    # Processes (and single threads) still in one of the run's namespaces.
    # The kernel may need a moment to finish off a dying PID namespace.
    if ((${#want[@]})); then
        for ((i = 0; i < 30; i++)); do
            procs=$(sb_procs_in "$ledger" "$end_ticks")
            [[ -z $procs ]] && break
            sleep 0.1
        done
        while read -r where ns; do
            [[ -n $where ]] || continue
            printf 'leftover: process %s (%s) in %s\n' "${where#/proc/}" \
                "$(tr '\0\n' '  ' 2>/dev/null <"$where/cmdline" | cut -c1-60)" "$ns"
            found=1
        done <<<"$procs"
    fi

    # Mounts: nothing at or under the run's directory, and no namespace of
    # the run pinned by a bind mount.
    while read -r line; do
        printf 'leftover: mount %s\n' "$line"
        found=1
    done < <(awk -v r="$run" '$5 == r || index($5, r "/") == 1 { print $5 }' /proc/self/mountinfo)
    while read -r ns; do
        [[ -n ${want[$ns]:-} ]] || continue
        printf 'leftover: namespace %s held by a mount\n' "$ns"
        found=1
    done < <(awk '$9 == "nsfs" { print $4 }' /proc/self/mountinfo)

    # System V objects made in the world that now exist on the machine
    # (and did not before the run).
    if [[ -f $ledger ]] && grep -q '^ipc ' "$ledger"; then
        keys=$(sb_ipc_keys)
        while read -r kind type key; do
            [[ $kind == ipc && $key != 0x00000000 ]] || continue
            grep -qx "$type $key" "$run/ipc-before" 2>/dev/null && continue
            if grep -qx "$type $key" <<<"$keys"; then
                printf 'leftover: System V %s with key %s\n' "$type" "$key"
                found=1
            fi
        done <"$ledger"
    fi

    # The sandbox's interfaces only ever exist inside a world.
    while read -r line; do
        printf 'leftover: network interface %s\n' "$line"
        found=1
    done < <(ip -o link show 2>/dev/null | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | grep -E '^(sbbr0|sbv[0-9]+)$')

    return "$found"
}
