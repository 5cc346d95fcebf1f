# shellcheck shell=bash
# Cluster test sandbox: functions for a test script that run-sandboxed starts
# as the first process of a private world (its own network, mount, PID, IPC
# and UTS namespaces). Source it, call sb_init, declare hosts, start daemons,
# assert, exit. See README.md beside this file.
#
#   sb_init                           set up the world (temp tree, lo, bridge,
#                                     the installation of $TQ_INSTALL_FROM)
#   sb_install BUILD_DIR              install a build tree at its prefix, in the world only
#   sb_host NAME ADDR                 add a host (ADDR is 10.254.0.1 .. 10.254.0.253)
#   sb_run NAME CMD [ARG...]          run CMD inside host NAME, in the foreground
#   sb_bg NAME LOGFILE CMD [ARG...]   same in the background; pid in SB_LAST_PID
#   sb_write_file NAME PATH           stdin -> PATH as host NAME sees it
#   sb_munged NAME DIR [KEYFILE]      a munged of the test's own in host NAME (socket DIR/socket)
#   sb_user_copy PATH                 a copy of program PATH that an unprivileged user can run
#   sb_wait_port NAME PORT [tcp|udp] [SECONDS]
#                                     wait until something listens (default tcp, 10 s)
#   sb_fail MSG...                    report a failure and exit 1
#   sb_cleanup                        stop every host and everything in it
#
# Every host gets its own host name, network (eth0 on the world's bridge, lo),
# System V IPC, PID space and /etc (an overlay on the world's /etc), and the
# directories $SB_ROOT/NAME/{spool,log,execute,comm}. All hosts' /etc/hosts
# (and the world's) list every host; they are rewritten whenever a host is
# added, so hosts may be added at any time.

if [[ -n ${_SB_LOADED:-} ]]; then
    return 0
fi
_SB_LOADED=1

SB_NET_PREFIX=10.254.0          # exists only inside the world's own network namespace
SB_BRIDGE=sbbr0
SB_BRIDGE_ADDR=$SB_NET_PREFIX.254
SB_ROOT=
SB_REAL_ETC=
SB_LAST_PID=

declare -gA _SB_PID=()     # host name -> pid of the host's first process (world view)
declare -gA _SB_ADDR=()    # host name -> address
declare -gA _SB_HOLDER=()  # host name -> pid of the unshare that made the host
declare -ga _SB_HOSTS=()   # host names in the order they were added
declare -ga _SB_BG_PIDS=()
declare -ga _SB_BG_LOGS=()
_SB_CLEANED=

_sb_say() { printf 'sandbox: %s\n' "$*"; }
_sb_err() { printf 'sandbox: %s\n' "$*" >&2; }

sb_fail() {
    printf 'FAIL: %s\n' "$*" >&2
    exit 1
}

# sb_expect_eq WHAT WANT GOT: fails the test unless GOT is WANT; says "ok: WHAT".
sb_expect_eq() {
    [[ $3 == "$2" ]] || sb_fail "$1: expected '$2', got '$3'"
    echo "ok: $1"
}

# sb_wait_lines FILE N: waits until FILE has at least N lines (5 s), or fails.
sb_wait_lines() {
    for _ in $(seq 50); do
        [[ -f $1 && $(wc -l <"$1") -ge $2 ]] && return 0
        sleep 0.1
    done
    sb_fail "$1 has $(wc -l <"$1" 2>/dev/null) lines, not $2"
}

# Appends a line to the run's ledger, which run-sandboxed reads after the
# world has ended to prove that nothing of it is left.
_sb_ledger() {
    printf '%s\n' "$*" >>"$SB_RUN_DIR/ledger"
}

_sb_ledger_ns() {
    local pid=$1 t
    for t in net pid ipc uts mnt; do
        _sb_ledger "ns $(readlink "/proc/$pid/ns/$t")"
    done
}

_sb_need_host() {
    if [[ -z ${_SB_PID[$1]:-} ]]; then
        _sb_err "no such host '$1'"
        return 2
    fi
}

sb_init() {
    if [[ ${SB_WORLD:-} != 1 || $$ -ne 1 || -z ${SB_RUN_DIR:-} ]]; then
        _sb_err "sb_init must run inside run-sandboxed (it changes the network and mounts)"
        exit 2
    fi
    if [[ -n $SB_ROOT ]]; then
        _sb_err "sb_init called twice"
        exit 2
    fi
    trap '_sb_on_exit' EXIT
    trap '_sb_on_signal TERM 143' TERM
    trap '_sb_on_signal INT 130' INT
    trap '_sb_on_signal HUP 129' HUP

    # The temp tree lives on a tmpfs of the world's own: it vanishes with the
    # world however the world ends; run-sandboxed removes the empty mount point.
    SB_ROOT=$SB_RUN_DIR/root
    mkdir -p "$SB_ROOT" || exit 2
    mount -t tmpfs -o mode=0755 sbroot "$SB_ROOT" || sb_fail "cannot mount the sandbox tree"
    mkdir -p "$SB_ROOT/.world/upper" "$SB_ROOT/.world/work" "$SB_ROOT/.real-etc"

    # The machine's /etc, read-only, for checks; the world itself writes to an
    # overlay so that a test can never change the real /etc.
    SB_REAL_ETC=$SB_ROOT/.real-etc
    mount --bind -o ro /etc "$SB_REAL_ETC" || sb_fail "cannot bind the real /etc"
    mount -t overlay sbetc \
        -o "lowerdir=/etc,upperdir=$SB_ROOT/.world/upper,workdir=$SB_ROOT/.world/work" /etc ||
        sb_fail "cannot mount an overlay on /etc"
    # The cluster key that every host shares, made as an installation makes
    # it (docs/install.md): the daemons, and the test tools run by root,
    # prove themselves with it; a user cannot read it.
    if [[ ! -e /etc/talvoren/security/cluster.key ]]; then
        install -d -m 0700 /etc/talvoren/security &&
            (umask 077 && head -c 32 /dev/urandom > /etc/talvoren/security/cluster.key) ||
            sb_fail "cannot make the cluster key"
    fi

    ip link set lo up &&
        ip link add "$SB_BRIDGE" type bridge &&
        ip addr add "$SB_BRIDGE_ADDR/24" dev "$SB_BRIDGE" &&
        ip link set "$SB_BRIDGE" up ||
        sb_fail "cannot set up the bridge $SB_BRIDGE"
    export SB_ROOT SB_REAL_ETC
    if [[ -n ${TQ_INSTALL_FROM:-} ]]; then
        sb_install "$TQ_INSTALL_FROM" || sb_fail "cannot install $TQ_INSTALL_FROM into the world"
    fi
    _sb_say "world ready, tree $SB_ROOT, bridge $SB_BRIDGE $SB_BRIDGE_ADDR/24"
}

# sb_init_build BUILD_DIR: sb_init for a bench or a run that installs the
# build tree BUILD_DIR itself (TQ_INSTALL_FROM, unless it is set): B is the
# build tree, BIN the installed programs, EX the installed examples,
# TQ_TOOLS the build tree's test tools and PEERS its stand-ins.
sb_init_build() {
    B=$(cd "$1" && pwd) || exit 2
    export TQ_INSTALL_FROM=${TQ_INSTALL_FROM:-$B}
    sb_init
    BIN=${TQ_BIN:?no installed tree}
    EX=$TQ_EXAMPLES
    TQ_TOOLS=$B/bin
    PEERS=$B/peers
}

# sb_install BUILD_DIR: installs the build tree's programs, libraries and
# examples at its installation prefix (CMAKE_INSTALL_PREFIX), as the
# world sees it: the prefix becomes an empty directory of the world's own
# (a tmpfs, made on an overlay of its nearest existing parent when it does
# not exist on the machine), so that neither an installation on the
# machine nor the machine's file system is touched; a prefix that is a
# directory of the system's own (/usr/local) gets an overlay instead, on
# which the installation lies over what is there. Hosts added afterwards
# see it. Sets TQ_PREFIX, TQ_BIN (the installed programs) and TQ_EXAMPLES
# (the installed examples). sb_init runs
# it when TQ_INSTALL_FROM names a build tree.
sb_install() {
    local b=${1:-} prefix parent up out
    [[ -n $SB_ROOT ]] || sb_fail "sb_install before sb_init"
    if [[ -n ${TQ_PREFIX:-} && -e $SB_ROOT/.installed ]]; then
        _sb_err "sb_install called twice"
        return 2
    fi
    if [[ ${#_SB_HOSTS[@]} -gt 0 ]]; then
        _sb_err "sb_install after sb_host: the hosts would not see the installation"
        return 2
    fi
    prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$b/CMakeCache.txt" 2>/dev/null)
    if [[ $prefix != /?* || $prefix == *//* || $prefix == */ || ! -f $b/cmake_install.cmake ]]; then
        _sb_err "no build tree with an installation prefix in '$b'"
        return 2
    fi
    parent=$prefix
    while [[ ! -d $parent ]]; do parent=$(dirname "$parent"); done
    up=$SB_ROOT/.install
    if [[ $parent == "$prefix" ]] && find "$prefix" -mindepth 1 -maxdepth 1 \
        ! -name bin ! -name lib ! -name share ! -name local | grep -q .; then
        # A directory of the system's own (/usr, /usr/local): the
        # installation lies over it, the rest of it stays visible.
        mkdir -p "$up/upper" "$up/work" &&
            mount -t overlay sbinstall -o "lowerdir=$prefix,upperdir=$up/upper,workdir=$up/work" "$prefix" ||
            return 1
    else
        if [[ $parent != "$prefix" ]]; then
            if [[ $parent == / ]]; then
                _sb_err "the prefix $prefix has no parent directory to lay an overlay on"
                return 2
            fi
            mkdir -p "$up/upper" "$up/work" &&
                mount -t overlay sbinstall -o "lowerdir=$parent,upperdir=$up/upper,workdir=$up/work" "$parent" &&
                mkdir -p "$prefix" || return 1
        fi
        # Empty: an installation on the machine does not show through.
        mount -t tmpfs -o mode=0755 sbprefix "$prefix" || return 1
    fi
    if ! out=$(cmake --install "$b" 2>&1); then
        printf '%s\n' "$out" | tail -n 20 >&2
        _sb_err "the installation from $b failed"
        return 1
    fi
    : >"$SB_ROOT/.installed"
    TQ_PREFIX=$prefix
    TQ_BIN=$prefix/bin
    TQ_EXAMPLES=$prefix/share/talvoren/examples
    export TQ_PREFIX TQ_BIN TQ_EXAMPLES
    _sb_say "installed $b at $prefix"
}

# Prints the pid of a child of $1 once it exists (with a command name $2,
# i.e. after its exec, when $2 is given); fails when $1 is gone or after
# about ten seconds.
_sb_child_of() {
    local parent=$1 comm=${2:-} i child
    for ((i = 0; i < 200; i++)); do
        if [[ -n $comm ]]; then
            child=$(pgrep -P "$parent" -x "$comm" | head -n 1)
        else
            child=$(pgrep -P "$parent" | head -n 1)
        fi
        if [[ -n $child ]]; then
            printf '%s\n' "$child"
            return 0
        fi
        kill -0 "$parent" 2>/dev/null || return 1
        sleep 0.05
    done
    return 1
}

_sb_hosts_file() {
    local h
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n'
    for h in "${_SB_HOSTS[@]}"; do
        printf '%s\t%s\n' "${_SB_ADDR[$h]}" "$h"
    done
}

_sb_rewrite_hosts() {
    local h content
    content=$(_sb_hosts_file)
    # The hosts first: each then has its own copy before the world's file,
    # the lower layer of their /etc, changes.
    for h in "${_SB_HOSTS[@]}"; do
        printf '%s\n' "$content" | sb_write_file "$h" /etc/hosts || return 1
    done
    printf '%s\n' "$content" >/etc/hosts
}

sb_host() {
    local name=${1:-} addr=${2:-} h upid pid idx dir
    [[ -n $SB_ROOT ]] || sb_fail "sb_host before sb_init"
    if [[ $# -ne 2 ]]; then
        _sb_err "usage: sb_host NAME ADDR"
        return 2
    fi
    # A host name, optionally with a domain: labels of lower-case letters,
    # digits and '-', joined by dots, at most 63 characters in all.
    if [[ ! $name =~ ^[a-z]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)*$ || ${#name} -gt 63 ]]; then
        _sb_err "bad host name '$name' (labels of lower-case letters, digits and '-', joined by dots)"
        return 2
    fi
    if [[ ! $addr =~ ^10\.254\.0\.([0-9]{1,3})$ ]] || ((10#${BASH_REMATCH[1]} < 1 || 10#${BASH_REMATCH[1]} > 253)); then
        _sb_err "bad address '$addr' for $name (use $SB_NET_PREFIX.1 to $SB_NET_PREFIX.253)"
        return 2
    fi
    if [[ -n ${_SB_PID[$name]:-} ]]; then
        _sb_err "host $name exists already"
        return 2
    fi
    for h in "${_SB_HOSTS[@]}"; do
        if [[ ${_SB_ADDR[$h]} == "$addr" ]]; then
            _sb_err "address $addr is taken by $h"
            return 2
        fi
    done

    dir=$SB_ROOT/$name
    mkdir -p "$dir"/{spool,log,execute,comm} "$dir/.etc/upper" "$dir/.etc/work" || return 1

    # The host's first process: a shell that reaps orphans (daemons that
    # detach end up as its children) and holds the namespaces. Killing it
    # ends every process of the host.
    unshare --net --ipc --uts --mount --pid --fork --kill-child --mount-proc \
        --propagation private \
        bash -c 'trap "exit 0" TERM; while :; do sleep 3600 & wait; done' \
        </dev/null >/dev/null 2>&1 &
    upid=$!
    if ! pid=$(_sb_child_of "$upid" bash); then
        _sb_err "host $name did not start"
        return 1
    fi
    _SB_HOLDER[$name]=$upid
    _SB_PID[$name]=$pid
    _SB_ADDR[$name]=$addr
    _SB_HOSTS+=("$name")
    _sb_ledger_ns "$pid"

    idx=${#_SB_HOSTS[@]}
    if ! {
        nsenter -t "$pid" -u sh -c 'printf "%s" "$1" >/proc/sys/kernel/hostname' sb-host "$name" &&
            nsenter -t "$pid" -m mount -t overlay "sbetc-$name" \
                -o "lowerdir=/etc,upperdir=$dir/.etc/upper,workdir=$dir/.etc/work" /etc &&
            printf '%s\n' "$name" | sb_write_file "$name" /etc/hostname &&
            ip link add "sbv$idx" type veth peer name eth0 netns "$pid" &&
            ip link set "sbv$idx" master "$SB_BRIDGE" up &&
            nsenter -t "$pid" -n ip link set lo up &&
            nsenter -t "$pid" -n ip addr add "$addr/24" dev eth0 &&
            nsenter -t "$pid" -n ip link set eth0 up &&
            _sb_rewrite_hosts
    }; then
        _sb_err "cannot set up host $name"
        return 1
    fi
    _sb_say "host $name at $addr, tree $dir"
}

sb_run() {
    local name=${1:-}
    _sb_need_host "$name" || return
    shift
    if [[ $# -eq 0 ]]; then
        _sb_err "usage: sb_run NAME CMD [ARG...]"
        return 2
    fi
    nsenter -t "${_SB_PID[$name]}" -n -i -u -m -p --wd="$SB_ROOT/$name" -- "$@"
}

# A LOGFILE without a slash goes to $SB_ROOT/NAME/log/. SB_LAST_PID is the
# pid (world view) of CMD itself, so `kill "$SB_LAST_PID"` reaches it (when
# CMD ended at once, it is the pid of the already finished nsenter).
sb_bg() {
    local name=${1:-} log=${2:-} npid
    _sb_need_host "$name" || return
    if [[ $# -lt 3 || -z $log ]]; then
        _sb_err "usage: sb_bg NAME LOGFILE CMD [ARG...]"
        return 2
    fi
    shift 2
    [[ $log == */* ]] || log=$SB_ROOT/$name/log/$log
    nsenter -t "${_SB_PID[$name]}" -n -i -u -m -p --wd="$SB_ROOT/$name" -- "$@" \
        </dev/null >"$log" 2>&1 &
    npid=$!
    # nsenter forks to enter the PID namespace; find the command itself.
    SB_LAST_PID=$(_sb_child_of "$npid") || SB_LAST_PID=$npid
    _SB_BG_PIDS+=("$SB_LAST_PID")
    _SB_BG_LOGS+=("$name:$log")
}

# sb_munged NAME DIR [KEYFILE]: starts a munged of the test's own in host
# NAME, its socket DIR/socket and its files under DIR (made, mode 0711, so
# that an unprivileged user reaches the socket); with KEYFILE it uses that
# key, else it makes DIR/key. Never the machine's munged. Returns 0 once the
# socket is there (5 s), 1 otherwise.
sb_munged() {
    local name=${1:?host} dir=${2:?directory} key=${3:-} i
    sb_run "$name" mkdir -p "$dir" && sb_run "$name" chmod 0711 "$dir" || return 1
    if [[ -z $key ]]; then
        key=$dir/key
        sb_run "$name" /usr/sbin/mungekey --create --keyfile="$key" >/dev/null 2>&1 || return 1
    fi
    sb_bg "$name" "munged-$(basename "$dir").out" /usr/sbin/munged -F -f --key-file="$key" \
        --socket="$dir/socket" --pid-file="$dir/pid" --log-file="$dir/log" --seed-file="$dir/seed" || return 1
    for ((i = 0; i < 50; i++)); do [[ -S $dir/socket ]] && return 0; sleep 0.1; done
    return 1
}

# sb_user_copy PATH: prints the path of a copy of the program PATH that an
# unprivileged user can run: the build tree may lie under a directory only
# root may enter (a clone in /root), so a test tool that a test runs as an
# ordinary user is copied into the world first. A tool that links the class
# library finds it in the installed tree (LD_LIBRARY_PATH=$TQ_PREFIX/lib).
sb_user_copy() {
    local src=${1:?program} dir=$SB_ROOT/usertools
    mkdir -p "$dir" && chmod 0755 "$dir" && install -m 0755 "$src" "$dir/" || return 1
    printf '%s\n' "$dir/$(basename "$src")"
}

sb_write_file() {
    local name=${1:-} path=${2:-}
    _sb_need_host "$name" || return
    if [[ $# -ne 2 || -z $path ]]; then
        _sb_err "usage: sb_write_file NAME PATH"
        return 2
    fi
    sb_run "$name" sh -c 'cat >"$1"' sb-write "$path"
}

sb_wait_port() {
    local name=${1:-} port=${2:-} proto=${3:-tcp} limit=${4:-10} hex state files deadline
    _sb_need_host "$name" || return
    if [[ ! $port =~ ^[0-9]+$ ]] || ((port < 1 || port > 65535)); then
        _sb_err "sb_wait_port: bad port '$port'"
        return 2
    fi
    case $proto in
    tcp) state=0A ;;  # listening
    udp) state=07 ;;  # bound, not connected
    *)
        _sb_err "sb_wait_port: protocol must be tcp or udp, not '$proto'"
        return 2
        ;;
    esac
    if [[ ! $limit =~ ^[0-9]+$ ]]; then
        _sb_err "sb_wait_port: bad time limit '$limit'"
        return 2
    fi
    printf -v hex '%04X' "$port"
    # /proc/PID/net shows the sockets of that process's network namespace.
    files=("/proc/${_SB_PID[$name]}/net/$proto" "/proc/${_SB_PID[$name]}/net/${proto}6")
    deadline=$((SECONDS + limit))
    while :; do
        if cat "${files[@]}" 2>/dev/null |
            awk -v p=":$hex" -v s="$state" 'substr($2, length($2) - 4) == p && $4 == s { f = 1 } END { exit !f }'; then
            return 0
        fi
        if ((SECONDS >= deadline)); then
            _sb_err "nothing listens on $name $proto port $port after $limit s"
            return 1
        fi
        sleep 0.1
    done
}

# Notes every System V object of host $1 (of the world itself when $1 is
# empty) in the ledger, so that the runner can prove none of them shows up
# on the machine after the world ended.
_sb_record_ipc() {
    local kind opt key run=()
    [[ -n $1 ]] && run=(sb_run "$1")
    for kind in shm sem msg; do
        case $kind in shm) opt=-m ;; sem) opt=-s ;; msg) opt=-q ;; esac
        for key in $("${run[@]}" ipcs "$opt" 2>/dev/null | awk '$1 ~ /^0x[0-9a-fA-F]+$/ { print $1 }'); do
            _sb_ledger "ipc $kind $key"
        done
    done
}

_sb_wait_gone() {
    local i p alive
    for ((i = 0; i < 40; i++)); do
        alive=
        for p in "$@"; do
            kill -0 "$p" 2>/dev/null && alive=1
        done
        [[ -z $alive ]] && return 0
        sleep 0.05
    done
    return 1
}

sb_cleanup() {
    local p h pids=()
    [[ -n $_SB_CLEANED ]] && return 0
    _SB_CLEANED=1
    # Let background commands end on their own first, then end each host:
    # killing a host's first process ends everything in its PID namespace.
    for p in "${_SB_BG_PIDS[@]}"; do
        kill -TERM "$p" 2>/dev/null && pids+=("$p")
    done
    ((${#pids[@]})) && _sb_wait_gone "${pids[@]}"
    _sb_record_ipc ""
    for h in "${_SB_HOSTS[@]}"; do
        _sb_record_ipc "$h"
    done
    for h in "${_SB_HOSTS[@]}"; do
        kill -KILL "${_SB_PID[$h]}" 2>/dev/null
    done
    for h in "${_SB_HOSTS[@]}"; do
        wait "${_SB_HOLDER[$h]}" 2>/dev/null
    done
    return 0
}

_sb_on_signal() {
    _sb_err "caught SIG$1, stopping (time limit reached?)"
    exit "$2"
}

_sb_on_exit() {
    local rc=$? entry
    trap - EXIT
    sb_cleanup
    if ((rc != 0)); then
        for entry in "${_SB_BG_LOGS[@]}"; do
            [[ -s ${entry#*:} ]] || continue
            printf -- '--- last lines of %s (host %s) ---\n' "${entry#*:}" "${entry%%:*}" >&2
            tail -n 30 -- "${entry#*:}" >&2
        done
        _sb_err "test failed (exit $rc)"
    fi
    exit "$rc"
}
