#!/usr/bin/env bash
# The configurator against a careless or hostile administrator and against
# other users: bad configuration files of every kind end with exit 8, say
# why and leave the good segment as it was; a semaphore set planted by an
# unprivileged user under the first key neither hangs nor is touched; the
# machine, machine group, region and multi-cluster records reach another
# process.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
CFG=$BIN/Talvo_configurator
SRV=${TQ_TOOLS:?build tree tools}/tq_configurator_testsrv
KEY1=1414611713   # 0x54514301, the generated key of counter 1
KEY2=1414611714

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
sb_run n1 mkdir -p /etc/talvoren
{
    cat "$EX/one-machine/talvo.config"
    cat <<'CFGEOF'

gpu: type = machine_group
    max_starters = 4
worker1: type = machine
    machine_group = gpu
    region = east
east: type = region
    region_mgr_list = n1, worker1
    adapter_heartbeat_interval = 15
here: type = mcluster
    local = true
    main_scale_across_cluster = true
CFGEOF
} | sb_write_file n1 /etc/talvoren/talvo.config
master() {
    sb_write_file n1 /etc/Talvo.cfg <<CFGEOF
TalvoUserid = root
TalvoGroupid = root
TalvoConfig = $1
CFGEOF
}
master /etc/talvoren/talvo.config

seg() { sb_run n1 awk -v k="$1" '$1 == k { print $2, $3 }' /proc/sysvipc/shm; }

# -- the records travel to another process -----------------------------------
out=$(sb_run n1 "$CFG" 2>&1) || sb_fail "fresh load failed: $out"
good=$(seg $KEY1)
[[ $good == *" 744" ]] || sb_fail "no complete segment: '$good'"
out=$(sb_run n1 "$SRV" readshm) || sb_fail "readshm failed: $out"
for want in "machine_group gpu worker1" "machine_group default n1" "mcluster here flags 1" \
            "region east interval 15 managers n1 worker1" "local mcluster here main 1"; do
    [[ $out == *"$want"* ]] || sb_fail "read-back lacks '$want': $out"
done
# An unprivileged reader sees them too (it may not read the lock's state).
out=$(sb_run n1 setpriv --reuid=65534 --regid=65534 --clear-groups "$SRV" readshm) ||
    sb_fail "readshm as nobody failed: $out"
[[ $out == *"machine_group gpu worker1"* ]] || sb_fail "nobody's read-back: $out"
echo "ok: machine, machine group, region and multi-cluster records read back"

# -- bad configurations ----------------------------------------------------------
D=/etc/talvoren
sb_run n1 mkdir $D/adir
sb_run n1 mkfifo $D/fifo
sb_run n1 sh -c "head -c 9000000 /dev/zero | tr '\\0' '#' > $D/big"
sb_run n1 sh -c "{ echo 'A = 1'; printf 'B = %070000d\\n' 0; } > $D/long"
sb_run n1 sh -c "printf 'A = 1\\n\\177ELF = x\\0y\\nK\\001Y = 2\\n' > $D/binary"
sb_run n1 ln -s $D/talvo.config $D/link
sb_run n1 sh -c "cp $D/talvo.config $D/foreign && chown 65534:65534 $D/foreign"
sb_run n1 sh -c "cp $D/talvo.config $D/groupw && chmod 664 $D/groupw"
sb_run n1 sh -c "{ echo 'E0 = xxxxxxxx'; for i in \$(seq 1 24); do echo \"E\$i = \\\$(E\$((i-1)))\\\$(E\$((i-1)))\"; done; } > $D/fanout"
sb_run n1 sh -c "sed 's/^SCHEDD_INTERVAL .*/SCHEDD_INTERVAL = soon/' $D/talvo.config > $D/typed"
typed_line=$(sb_run n1 grep -n '^SCHEDD_INTERVAL' $D/typed | cut -d: -f1)

# what | TalvoConfig | text the error output must hold
cases=(
  "directory|$D/adir|$D/adir: is a directory, not a configuration file"
  "FIFO|$D/fifo|$D/fifo: is not a regular file"
  "device|/dev/zero|/dev/zero: is not a regular file"
  "oversized file|$D/big|$D/big: is larger than 8388608 bytes"
  "long line|$D/long|$D/long:2: line longer than 65536 bytes"
  "binary|$D/binary|$D/binary:2: the line holds a NUL byte"
  "symbolic link|$D/link|$D/link: cannot open: the path is a symbolic link"
  "wrong owner|$D/foreign|$D/foreign: is owned by uid 65534, not by root or the Talvoren user"
  "group-writable|$D/groupw|$D/groupw: is writable by its group or others (mode 0664)"
  "fan-out expansion|$D/fanout|$D/fanout:19: E18: the value expands to more than 1048576 bytes"
  "bad typed value|$D/typed|$D/typed:$typed_line: SCHEDD_INTERVAL: \"soon\" is not a number"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name path text <<<"$c"
    master "$path"
    start=$SECONDS
    out=$(sb_run n1 timeout 20 "$CFG" 2>&1); rc=$?
    (( SECONDS - start <= 5 )) || sb_fail "$name: took $((SECONDS - start)) s"
    [[ $rc == 8 ]] || sb_fail "$name: exit $rc, expected 8: $out"
    [[ $out == *"$text"* ]] || sb_fail "$name: output lacks '$text': $out"
    # Every byte of the output is printable: no raw byte of a bad line.
    LC_ALL=C grep -q '[^[:print:][:space:]]' <<<"$out" && sb_fail "$name: raw bytes in the output: $out"
    [[ $(seg $KEY1) == "$good" ]] || sb_fail "$name: the segment changed: $good -> $(seg $KEY1)"
    echo "ok: $name"
done
# The bytes of the binary line are shown escaped.
master $D/binary
out=$(sb_run n1 "$CFG" 2>&1)
[[ $out == *'bad keyword "K\x01Y"'* ]] || sb_fail "binary bytes not escaped: $out"
# The good configuration is still what readers see.
out=$(sb_run n1 "$SRV" readshm)
[[ $out == *"machine_group gpu worker1"* && $out == *"SCHEDD_INTERVAL=120"* ]] || sb_fail "readers lost the configuration: $out"
echo "ok: bad bytes escaped, readers keep the good configuration"

# -- a bad master file is reported once --------------------------------------------
sb_write_file n1 /etc/Talvo.cfg <<'CFGEOF'
TalvoConfig = /etc/talvoren/talvo.config
this line has no equals sign
CFGEOF
out=$(sb_run n1 "$CFG" 2>&1); rc=$?
[[ $rc == 8 ]] || sb_fail "bad master file: exit $rc: $out"
n=$(grep -c 'Talvo.cfg:2: expected' <<<"$out")
[[ $n == 1 ]] || sb_fail "the master file's error printed $n times: $out"
echo "ok: master file error printed once"

# -- a master file others could have written or swapped ------------------------------
# what | how it is made | text the error output must hold ("" = accepted)
good_master() { printf 'TalvoUserid = %s\nTalvoGroupid = root\nTalvoConfig = /etc/talvoren/talvo.config\n' "${1:-root}"; }
mcases=(
  "master symbolic link|good_master > /etc/talvoren/master.cfg; ln -s /etc/talvoren/master.cfg /etc/Talvo.cfg|/etc/Talvo.cfg: cannot open: the path is a symbolic link"
  "master of a stranger|good_master > /etc/Talvo.cfg; chown 65534:65534 /etc/Talvo.cfg|/etc/Talvo.cfg: is owned by uid 65534, not by root or the Talvoren user"
  "group-writable master|good_master > /etc/Talvo.cfg; chmod 664 /etc/Talvo.cfg|/etc/Talvo.cfg: is writable by its group or others (mode 0664)"
  "master is a directory|mkdir /etc/Talvo.cfg|/etc/Talvo.cfg: is a directory, not a configuration file"
  "master is a FIFO|mkfifo /etc/Talvo.cfg|/etc/Talvo.cfg: is not a regular file"
  "master in a directory others may write|good_master > /etc/Talvo.cfg; chmod o+w /etc|/etc/Talvo.cfg: its directory /etc is writable by its group or others"
  "master of the Talvoren user|good_master nobody > /etc/Talvo.cfg; chown 65534:65534 /etc/Talvo.cfg|"
)
etc_mode=$(sb_run n1 stat -c %a /etc)
for c in "${mcases[@]}"; do
    IFS='|' read -r name make text <<<"$c"
    sb_run n1 sh -c "chmod $etc_mode /etc; rm -rf /etc/Talvo.cfg /etc/talvoren/master.cfg"
    sb_run n1 bash -c "$(declare -f good_master); $make" || sb_fail "$name: cannot make it"
    start=$SECONDS
    out=$(sb_run n1 timeout 20 "$CFG" 2>&1); rc=$?
    (( SECONDS - start <= 5 )) || sb_fail "$name: took $((SECONDS - start)) s"
    if [[ -z $text ]]; then
        [[ $rc == 0 ]] || sb_fail "$name: exit $rc, expected 0: $out"
        # A new master file is a new configuration source: the segment is
        # written afresh from it.
        [[ $(seg $KEY1) == *" 744" ]] || sb_fail "$name: no complete segment: $(seg $KEY1)"
        out=$(sb_run n1 "$SRV" readshm) || sb_fail "$name: readshm failed: $out"
        [[ $out == *"machine_group gpu worker1"* ]] || sb_fail "$name: read-back: $out"
        good=$(seg $KEY1)
        echo "ok: $name"
        continue
    else
        [[ $rc == 8 ]] || sb_fail "$name: exit $rc, expected 8: $out"
        [[ $out == *"$text"* ]] || sb_fail "$name: output lacks '$text': $out"
        n=$(grep -cF "$text" <<<"$out")
        [[ $n == 1 ]] || sb_fail "$name: the error printed $n times: $out"
    fi
    [[ $(seg $KEY1) == "$good" ]] || sb_fail "$name: the segment changed: $good -> $(seg $KEY1)"
    echo "ok: $name"
done
sb_run n1 sh -c "chmod $etc_mode /etc; rm -rf /etc/Talvo.cfg /etc/talvoren/master.cfg"

# -- the caller's environment does not choose the key --------------------------------
master /etc/talvoren/talvo.config
sb_run n1 env TALVO_SHM_KEY=0x54514377 "$CFG" >/dev/null 2>&1 || sb_fail "load with TALVO_SHM_KEY failed"
[[ -z $(seg 1414611831) ]] || sb_fail "TALVO_SHM_KEY chose the segment key"
[[ $(seg $KEY1) == *" 744" ]] || sb_fail "no segment under the generated key"
echo "ok: TALVO_SHM_KEY is not honoured"

# -- a semaphore set planted by an unprivileged user --------------------------------
sb_run n1 "$CFG" -d >/dev/null 2>&1 || sb_fail "-d failed"
[[ -z $(seg $KEY1) ]] || sb_fail "-d left the segment"
sb_run n1 setpriv --reuid=65534 --regid=65534 --clear-groups "$SRV" plant 0x54514301 >/dev/null ||
    sb_fail "nobody could not plant the set"
planted=$(sb_run n1 "$SRV" semstate 0x54514301)
[[ $planted == "value 0 otime 0" ]] || sb_fail "planted set: $planted"
start=$SECONDS
out=$(sb_run n1 timeout 60 "$CFG" 2>&1) || sb_fail "load beside a planted set failed: $out"
(( SECONDS - start <= 5 )) || sb_fail "the planted set held the load up for $((SECONDS - start)) s"
[[ $out == *"was made by uid 65534"* ]] || sb_fail "the refusal is not explained: $out"
[[ $(sb_run n1 "$SRV" semstate 0x54514301) == "$planted" ]] || sb_fail "the planted set was operated on"
[[ -z $(seg $KEY1) ]] || sb_fail "a segment was made under the planted key"
[[ $(seg $KEY2) == *" 744" ]] || sb_fail "no segment under the next key"
last=$(sb_run n1 tail -n 1 /etc/Talvo.cfg)
[[ $last == "TalvoConfigShmKey = $KEY2" ]] || sb_fail "key line not recorded: '$last'"
out=$(sb_run n1 "$SRV" readshm) || sb_fail "readers cannot find the moved segment: $out"
[[ $out == *"key 0x54514302 mode 744"* ]] || sb_fail "read-back after the move: $out"
# Removal leaves the other user's set alone, too.
sb_run n1 "$CFG" -d >/dev/null 2>&1 || sb_fail "-d failed"
[[ $(sb_run n1 "$SRV" semstate 0x54514301) == "$planted" ]] || sb_fail "-d operated on the planted set"
[[ -z $(seg $KEY2) ]] || sb_fail "-d left our segment"
echo "ok: planted semaphore set"
echo "PASS: configurator against hostile input"
