#!/usr/bin/env bash
# The walkthrough of docs/install.md, run from the page itself: every block
# marked "<!-- walkthrough: WHO[, retry N] -->" is taken from the markdown
# as it stands and run, in order, on a one-machine cluster talvo1 of the
# installed tree: as root, or (WHO "user") as the ordinary user alice in her
# home directory. A block marked "retry N" is run again, once a second, until
# it succeeds or N seconds have passed (the daemons take a moment to come
# up). A block followed by an indented block must print exactly that text
# (it is run again, within its retry time, while it prints another).
# Then: the job's two history records, and nothing left running after the
# last block.
# Arguments: docs/install.md.
source "$SB_LIB"
sb_init
DOC=${1:?the walkthrough page}
P=${TQ_PREFIX:?no installed tree}
# The master mails the administrators; a recorder takes the place of the
# mail program.
BIN=$TQ_BIN EX=$TQ_EXAMPLES PEERS=$TQ_BIN
source "$(dirname "$0")/master_lib.sh"
H=talvo1
HR=$SB_ROOT/$H
sb_host $H 10.254.0.1 || sb_fail "cannot create machine $H"
master_mail_recorder || sb_fail "cannot install the mail recorder of $H"
_SB_BG_LOGS+=("$H:$P/local/log/MasterLog" "$H:$P/local/log/SchedLog" "$H:$P/local/log/StartLog"
    "$H:$P/local/log/NegotiatorLog")

# The blocks of the page: block.N holds the commands, who.N "root" or
# "user", retry.N the seconds, expect.N the indented text after it (when
# there is one).
W=$SB_ROOT/walkthrough
mkdir -p "$W"
awk -v dir="$W" '
    function flush() { if (n && expecting && out != "") printf "%s", out > (dir "/expect." n); expecting = 0; out = "" }
    /^<!-- walkthrough: .* -->$/ {
        flush()
        spec = $0; sub(/^<!-- walkthrough: /, "", spec); sub(/ -->$/, "", spec)
        n++; split(spec, part, /, */)
        printf "%s\n", part[1] > (dir "/who." n)
        r = 0; if (part[2] ~ /^retry [0-9]+$/) { r = part[2]; sub(/^retry /, "", r) }
        printf "%s\n", r > (dir "/retry." n)
        want = 1; next
    }
    want && /^```sh$/ { inblock = 1; want = 0; printf "" > (dir "/block." n); next }
    inblock && /^```$/ { inblock = 0; expecting = 1; next }
    inblock { print > (dir "/block." n); next }
    expecting && /^    / { out = out substr($0, 5) "\n"; next }
    expecting && /^$/ { next }
    expecting { flush() }
    END { flush() }' "$DOC"
N=$(ls "$W" | grep -c '^block\.' || true)
((N >= 3)) || sb_fail "the page holds $N walkthrough blocks"
for ((i = 1; i <= N; i++)); do
    [[ -s $W/block.$i ]] || sb_fail "walkthrough block $i of the page is empty or not a sh block"
    case $(cat "$W/who.$i") in root | user) ;; *) sb_fail "walkthrough block $i: unknown user $(cat "$W/who.$i")" ;; esac
done
# A build for another prefix than the page's runs the page's commands with
# its own.
if [[ $P != /opt/talvoren ]]; then
    sed -i "s|/opt/talvoren|$P|g" "$W"/block.* || sb_fail "cannot adapt the blocks to the prefix $P"
fi

# alice: an ordinary account with a home directory of her own.
U=$HR/home/alice
sb_run $H useradd --no-create-home --home-dir "$U" --shell /bin/sh --user-group alice ||
    sb_fail "cannot add the user alice to $H"
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
mkdir -p "$U" && sb_run $H chown alice:alice "$U" && chmod 0755 "$HR" "$HR/home" || sb_fail "no home for alice"

run_block() {  # N: the block's output in $W/out.N, its status the function's
    local i=$1 sh
    sh=$(cat "$W/block.$i")
    if [[ $(cat "$W/who.$i") == root ]]; then
        sb_run $H env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root sh -ec "$sh" >"$W/out.$i" 2>&1
    else
        sb_run $H setpriv --reuid=alice --regid=alice --init-groups -- \
            env -i --chdir="$U" PATH=/usr/bin:/bin HOME="$U" USER=alice sh -ec "$sh" >"$W/out.$i" 2>&1
    fi
}
for ((i = 1; i <= N; i++)); do
    echo "== block $i, as $(cat "$W/who.$i"):"
    sed 's/^/   $ /' "$W/block.$i"
    deadline=$((SECONDS + $(cat "$W/retry.$i")))
    # A block with an expected output is also run again while its output
    # differs (a step's output file stands before its program has written
    # it); the comparison below then tells what it printed last.
    while :; do
        ok=0
        run_block "$i" && ok=1
        if ((ok)) && { [[ ! -f $W/expect.$i ]] || [[ $(cat "$W/out.$i") == "$(cat "$W/expect.$i")" ]]; }; then break; fi
        ((SECONDS < deadline)) || break
        sleep 1
    done
    ((ok)) || sb_fail "walkthrough block $i failed: $(cat "$W/out.$i")"
    sed 's/^/   | /' "$W/out.$i"
    if [[ -f $W/expect.$i ]]; then
        sb_expect_eq "output of walkthrough block $i" "$(cat "$W/expect.$i")" "$(cat "$W/out.$i")"
    fi
    # Before the last block (the stop): the job has its two history records.
    if ((i == N - 1)); then
        job=$(grep -h -o "^$H\.[0-9]*$" "$W"/out.* | head -1)
        [[ -n $job ]] || sb_fail "no block printed a job id of $H"
        for ((t = 0; t < 100; t++)); do
            n=$(sb_run $H "$TQ_TOOLS/tq_history_dump" "$P/local/spool/history" 2>/dev/null | grep -c "^step: *$job\.[01] (Completed)$" || true)
            ((n == 2)) && break
            sleep 0.1
        done
        sb_expect_eq "completed steps of $job in the history" 2 "$n"
    fi
done

# The last block stopped the master: nothing of the cluster is left.
for ((t = 0; t < 300; t++)); do
    left=$(sb_run $H pgrep -af '^Talvo_|/Talvo_|demo.sh' || true)
    [[ -z $left ]] && break
    sleep 0.1
done
[[ -z $left ]] || sb_fail "left running after the walkthrough's stop: $left"
echo "PASS: install walkthrough"
