#!/usr/bin/env bash
# The installed tree as an administrator gets it: sb_init has installed the
# build tree at its prefix inside the world. Checks the layout (every
# delivered program and nothing else, the set-user-id configurator, the run
# path of every program and library), the installed example, "-v" of every
# installed program as root and as an unprivileged user on a host that
# cannot see the build tree, and the two Debian packages: the delivered
# programs in "talvoren", the stand-in peers in "talvoren-peers".
# Arguments: the installed programs' directory, the build directory, the
# names of the delivered programs, "--peers", the names of the installed
# stand-in peers.
source "$SB_LIB"
sb_init
BIN=${1:?installed bin dir}
B=${2:?build dir}
shift 2
DELIVERED=() PEER_PROGRAMS=()
while (($#)); do
    [[ $1 == --peers ]] && { shift; PEER_PROGRAMS=("$@"); break; }
    DELIVERED+=("$1")
    shift
done
((${#PEER_PROGRAMS[@]})) || sb_fail "no stand-in peers named"
WANT_PROGRAMS=$(printf '%s\n' "${DELIVERED[@]}" "${PEER_PROGRAMS[@]}" | sort | tr '\n' ' ')
P=${TQ_PREFIX:?no installation}
[[ $BIN == "$P/bin" ]] || sb_fail "the programs' directory $BIN is not under the prefix $P"

# Every delivered program and every stand-in of the peers package is
# installed, and nothing else (no test tool, no test double).
sb_expect_eq "installed programs" "$WANT_PROGRAMS" "$(ls "$BIN" | sort | tr '\n' ' ')"

# Modes and owners: the set-user-id programs 4755, the others 755, the
# libraries 644, all root's.
for f in "$BIN"/* "$P"/lib/*.so; do
    case $(basename "$f") in
    Talvo_configurator | Talvo_master) mode=4755 ;;
    *.so) mode=644 ;;
    *) mode=755 ;;
    esac
    sb_expect_eq "${f#"$P"/} mode and owner" "$mode root" "$(stat -c '%a %U' "$f")"
done

# Every program and library finds the libraries by the prefix's lib/ and
# by nothing of the build tree; tqsubmit, tqjobctl, the starter and
# tqcheckpriv and tquserproxy, which link none of them, have no search path at all.
for f in "$BIN"/* "$P"/lib/*.so; do
    rp=$(readelf -d "$f" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p')
    want=$P/lib
    [[ $f == "$BIN/tqsubmit" || $f == "$BIN/tqjobctl" || $f == "$BIN/Talvo_starter" || $f == "$BIN/tqcheckpriv" || $f == "$BIN/tquserproxy" ]] && want=
    sb_expect_eq "run path of ${f#"$P"/}" "$want" "$rp"
done
# The database layer is installed only when it is built.
if [[ -e $B/lib/libtqrdbapi.so ]]; then
    [[ -e $P/lib/libtqrdbapi.so ]] || sb_fail "libtqrdbapi.so was built but not installed"
else
    [[ ! -e $P/lib/libtqrdbapi.so ]] || sb_fail "libtqrdbapi.so installed without being built"
fi

# The installed example names the prefix and keeps its local directory in it.
cfg=$P/share/talvoren/examples/one-machine/talvo.config
sb_expect_eq "example RELEASEDIR" "$P" "$(sed -n 's/^RELEASEDIR *= *//p' "$cfg")"
sb_expect_eq "example LOCAL_DIR" '$(RELEASEDIR)/local' "$(sed -n 's/^LOCAL_DIR *= *//p' "$cfg")"
[[ -f $P/share/talvoren/examples/one-machine/Talvo.cfg ]] || sb_fail "the master configuration example is missing"

# The message catalogue is where the programs look for it, as the build made it.
cat_file=$P/share/talvoren/nls/talvo.cat
sb_expect_eq "catalogue mode and owner" "644 root" "$(stat -c '%a %U' "$cat_file" 2>&1)"
cmp -s "$cat_file" "$B/nls/talvo.cat" || sb_fail "the installed talvo.cat is not the build's"

# "-v" of every installed program, as root and as nobody, on a host whose
# view of the build tree is an empty directory: the installed programs
# need nothing of it.
sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_run n1 mount -t tmpfs -o mode=0700 hidden "$B" || sb_fail "cannot hide the build tree on n1"
sb_run n1 test -e "$B/CMakeCache.txt" && sb_fail "n1 still sees the build tree"
line_re='^([A-Za-z_-]+) +[0-9]+(\.[0-9]+)+  [^ ]+  [0-9]{4}/[0-9]{2}/[0-9]{2}  [^ ]+  [0-9]+$'
printf '   %-20s %-7s %-4s %s\n' program user exit "version line"
for f in "$BIN"/*; do
    name=$(basename "$f")
    for user in root nobody; do
        if [[ $user == root ]]; then
            out=$(sb_run n1 "$f" -v 2>&1); rc=$?
        else
            out=$(sb_run n1 setpriv --reuid=65534 --regid=65534 --clear-groups "$f" -v 2>&1); rc=$?
        fi
        printf '   %-20s %-7s %-4s %s\n' "$name" "$user" "$rc" "$out"
        [[ $rc == 0 ]] || sb_fail "$name -v as $user: exit $rc"
        [[ $out =~ $line_re && ${BASH_REMATCH[1]} == "$name" ]] ||
            sb_fail "$name -v as $user printed no version line of its own: $out"
    done
done

# The Debian packages hold the same files with the same modes, owned by
# root: the stand-in peers in talvoren-peers (which needs talvoren of the
# same version), everything else in talvoren (which needs libmunge2 among
# the libraries of its programs).
if command -v cpack >/dev/null && command -v dpkg-deb >/dev/null; then
    out=$(cpack -G DEB -B "$SB_ROOT/pkg" --config "$B/CPackConfig.cmake" 2>&1) || sb_fail "cpack failed: $out"
    version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$B/CPackConfig.cmake")
    all_files=$(cd / && find "${P#/}" -type f -printf '%M root/root %p\n' | sort)
    peer_re="^${P#/}/bin/($(IFS='|'; echo "${PEER_PROGRAMS[*]}"))\$"
    for pkg in talvoren talvoren-peers; do
        deb=$SB_ROOT/pkg/${pkg}_${version}_amd64.deb
        [[ -f $deb ]] || sb_fail "cpack made no $pkg package: $(ls "$SB_ROOT/pkg")"
        listing=$(dpkg-deb -c "$deb") || sb_fail "dpkg-deb cannot read $deb"
        got=$(awk '$1 !~ /^d/ { print $1, $2, $6 }' <<<"$listing" | sed 's|\./||' | sort)
        if [[ $pkg == talvoren ]]; then
            want=$(awk -v re="$peer_re" '$3 !~ re' <<<"$all_files")
        else
            want=$(awk -v re="$peer_re" '$3 ~ re' <<<"$all_files")
        fi
        sb_expect_eq "$pkg package contents" "$want" "$got"
        depends=$(dpkg-deb -f "$deb" Depends)
        echo "   $pkg depends on: $depends"
        case $pkg in
        talvoren) [[ $depends =~ (^|, )libmunge2( |,|$) ]] || sb_fail "talvoren does not depend on libmunge2: $depends" ;;
        talvoren-peers) [[ $depends =~ (^|, )"talvoren (= $version)" ]] ||
            sb_fail "talvoren-peers does not depend on talvoren $version: $depends" ;;
        esac
    done
fi
echo "PASS: install"
