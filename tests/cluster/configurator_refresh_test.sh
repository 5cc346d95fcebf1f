#!/usr/bin/env bash
# The configurator's refresh: a fresh load, the read-back by another
# process, an up-to-date segment left alone, key moves with the rewritten
# key line, "-r" output, and a program's start-up through TqConfig.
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
sb_write_file n1 /etc/talvoren/talvo.config <"$EX/one-machine/talvo.config"
sb_write_file n1 /etc/Talvo.cfg <"$EX/one-machine/Talvo.cfg"

# shmid and perms of the segment of a key (decimal), empty when none.
seg() { sb_run n1 awk -v k="$1" '$1 == k { print $2, $3 }' /proc/sysvipc/shm; }

# -- a fresh load writes a complete segment that another process reads -----
out=$(sb_run n1 "$CFG" 2>&1) || sb_fail "fresh load failed: $out"
read -r id1 perms <<<"$(seg $KEY1)"
[[ -n $id1 ]] || sb_fail "no segment under the generated key"
[[ $perms == 744 ]] || sb_fail "segment mode is $perms, not 744"
out=$(sb_run n1 "$SRV" readshm) || sb_fail "readshm failed: $out"
[[ $out == *"key 0x54514301 mode 744"* ]] || sb_fail "read-back header: $out"
[[ $out == *"stanza 2 default"* && $out == *"stanza 2 batch"* ]] || sb_fail "class stanzas missing: $out"
[[ $out == *"stanza 9 default"* && $out == *"stanza 5 default"* ]] || sb_fail "user/group stanzas missing: $out"
[[ $out == *"this_cluster tq_cluster"* ]] || sb_fail "local cluster not found: $out"
# The global keywords travel with the local cluster's stanza.
[[ $out == *"SCHEDD_INTERVAL=120"* && $out == *"TALVO_ADMIN=root"* ]] || sb_fail "globals missing: $out"
[[ $out == *"SPOOL=/opt/talvoren/local/spool"* ]] || sb_fail "expanded global missing: $out"
echo "ok: fresh load and read-back"

# -- an up-to-date segment is left alone, also with -p ----------------------
sb_run n1 "$CFG" || sb_fail "second run failed"
[[ $(seg $KEY1) == "$id1 744" ]] || sb_fail "a current segment was rewritten"
sb_run n1 "$CFG" -p || sb_fail "-p failed"
[[ $(seg $KEY1) == "$id1 744" ]] || sb_fail "-p rewrote a current segment"
# -c is accepted and changes nothing.
sb_run n1 "$CFG" -c || sb_fail "-c failed"
[[ $(seg $KEY1) == "$id1 744" ]] || sb_fail "-c rewrote a current segment"
echo "ok: current segment kept"

# -- a changed configuration file makes a new segment -----------------------
sb_run n1 sed -i 's/^SCHEDD_INTERVAL .*/SCHEDD_INTERVAL  = 77/' /etc/talvoren/talvo.config
sb_run n1 "$CFG" || sb_fail "reload failed"
read -r id2 perms <<<"$(seg $KEY1)"
[[ -n $id2 && $id2 != "$id1" && $perms == 744 ]] || sb_fail "no fresh segment after a change ($id1 -> $id2 $perms)"
out=$(sb_run n1 "$SRV" readshm)
[[ $out == *"SCHEDD_INTERVAL=77"* ]] || sb_fail "the change did not reach the segment: $out"
echo "ok: changed configuration reloaded"

# -- "-r" writes the eight raw buffers; the current segment stays ------------
out=$(sb_run n1 bash -c "'$CFG' -r | '$SRV' decode") || sb_fail "-r output not decoded: $out"
[[ $out == *"buffers 8"* && $out == *"stanza 2 batch"* && $out == *"this_cluster tq_cluster"* ]] ||
    sb_fail "-r decode: $out"
[[ $out =~ strings\ ([0-9]+)\ ([0-9]+) ]] && (( BASH_REMATCH[1] + BASH_REMATCH[2] > 0 )) ||
    sb_fail "-r carried no raw configuration strings: $out"
[[ $(seg $KEY1) == "$id2 744" ]] || sb_fail "-r touched the current segment"
echo "ok: -r"

# -- a program's start-up reads a current segment without the configurator --
out=$(sb_run n1 "$SRV" startup /nonexistent/Talvo_configurator) || sb_fail "start-up with a current segment: $out"
[[ $out == *"stanza 2 batch"* ]] || sb_fail "start-up read nothing: $out"
# ... and runs it when there is none.
sb_run n1 "$CFG" -d >/dev/null 2>&1 || sb_fail "-d failed"
[[ -z $(seg $KEY1) ]] || sb_fail "-d left the segment"
out=$(sb_run n1 "$SRV" startup /nonexistent/Talvo_configurator) && sb_fail "start-up without a configurator succeeded"
[[ $out == *"Cannot start"* || $out == *"exit code"* ]] || sb_fail "start-up failure unexplained: $out"
out=$(sb_run n1 "$SRV" startup "$CFG") || sb_fail "start-up through the configurator: $out"
[[ $out == *"stanza 2 batch"* ]] || sb_fail "start-up after a run read nothing: $out"
[[ $(seg $KEY1) == *" 744" ]] || sb_fail "start-up left no complete segment"
echo "ok: start-up"

# -- a foreign segment under the first key: the key moves and is recorded ---
sb_run n1 "$CFG" -d >/dev/null 2>&1
sb_write_file n1 /etc/Talvo.cfg <<CFGEOF
TalvoUserid = root
TalvoConfigShmKey = 0
TalvoGroupid = root
TalvoConfig = /etc/talvoren/talvo.config
CFGEOF
sb_run n1 "$SRV" foreign 0x54514301 >/dev/null || sb_fail "cannot make the foreign segment"
foreign=$(seg $KEY1)
sb_run n1 "$CFG" || sb_fail "load with a foreign first key failed"
[[ $(seg $KEY1) == "$foreign" ]] || sb_fail "the foreign segment was touched: $foreign -> $(seg $KEY1)"
sb_run n1 awk -v k=$KEY1 '$1 == k { f = 1 } END { exit f }' /proc/sysvipc/sem ||
    sb_fail "a semaphore set was left under the foreign key"
[[ $(seg $KEY2) == *" 744" ]] || sb_fail "no segment under the next key"
last=$(sb_run n1 tail -n 1 /etc/Talvo.cfg)
[[ $last == "TalvoConfigShmKey = $KEY2" ]] || sb_fail "key line not last: '$last'"
n=$(sb_run n1 grep -c TalvoConfigShmKey /etc/Talvo.cfg)
[[ $n == 1 ]] || sb_fail "$n key lines in the master file"
sb_run n1 grep -q '^TalvoGroupid = root$' /etc/Talvo.cfg || sb_fail "other lines lost"
out=$(sb_run n1 "$SRV" readshm)
[[ $out == *"key 0x54514302 mode 744"* ]] || sb_fail "readers do not follow the moved key: $out"
# The recorded key is used from now on, and the segment counts as current.
id3=$(seg $KEY2)
sb_run n1 "$CFG" || sb_fail "run after the move failed"
[[ $(seg $KEY2) == "$id3" ]] || sb_fail "the moved segment was rewritten without a change"
echo "ok: key move"

# -- a fresh segment under another key removes the stale ones ---------------
sb_run n1 sed -i "s/^TalvoConfigShmKey = .*/TalvoConfigShmKey = 0x54514309/" /etc/Talvo.cfg
sb_run n1 "$CFG" || sb_fail "load under a fixed key failed"
[[ $(seg 1414611721) == *" 744" ]] || sb_fail "no segment under the fixed key"
[[ -z $(seg $KEY2) ]] || sb_fail "the stale configuration segment was kept"
[[ $(seg $KEY1) == "$foreign" ]] || sb_fail "the foreign segment was removed"
echo "ok: stale segments removed"

# -- with TALVO_CONFIG set a fresh segment spares the others ------------------
sb_run n1 sed -i "s/^TalvoConfigShmKey = .*/TalvoConfigShmKey = 0x5451430a/" /etc/Talvo.cfg
sb_run n1 env TALVO_CONFIG=1 "$CFG" || sb_fail "load with TALVO_CONFIG failed"
[[ $(seg 1414611722) == *" 744" ]] || sb_fail "no segment under the new fixed key"
[[ $(seg 1414611721) == *" 744" ]] || sb_fail "TALVO_CONFIG did not spare the other segment"
echo "ok: TALVO_CONFIG"

# -- configurators started together make one segment -------------------------
sb_run n1 "$CFG" -d >/dev/null 2>&1
pids=()
for i in 1 2 3 4 5 6; do
    sb_run n1 "$CFG" &
    pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || sb_fail "a concurrent configurator failed"; done
n=$(sb_run n1 awk 'NR > 1 && $1 != 0 && $1 != 1414611713 { n++ } END { print n + 0 }' /proc/sysvipc/shm)
[[ $(seg 1414611722) == *" 744" && $n == 1 ]] || sb_fail "concurrent runs: $(sb_run n1 cat /proc/sysvipc/shm)"
echo "ok: concurrent runs"

# -- a broken configuration file: exit 8, the current segment is kept --------
good=$(seg 1414611722)
sb_run n1 bash -c 'echo "this is no keyword line" >> /etc/talvoren/talvo.config'
out=$(sb_run n1 "$CFG" 2>&1); rc=$?
[[ $rc == 8 ]] || sb_fail "broken file: exit $rc: $out"
[[ $out == *"cannot be read"* ]] || sb_fail "broken file unexplained: $out"
[[ $(seg 1414611722) == "$good" ]] || sb_fail "a failed load replaced the segment"
echo "PASS: configurator refresh"
