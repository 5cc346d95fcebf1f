#!/usr/bin/env bash
# tqrconfig against a real configuration database (SQLite through its ODBC
# driver): "-i" with a topology file, the master configuration file's three
# states, "-d" and "-c", the configurator loading the database into the
# segment, and the failures with their exit codes.
# Arguments: the installed programs' directory, the examples directory.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
EX=${2:?examples dir}
TQRC=$BIN/tqrconfig
CFG=$BIN/Talvo_configurator
SRV=${TQ_TOOLS:?build tree tools}/tq_configurator_testsrv
DRIVER=$(ls /usr/lib/*/odbc/libsqlite3odbc.so 2>/dev/null | head -1)
[[ -n $DRIVER ]] || { echo "SKIP: no SQLite ODBC driver"; exit 77; }

sb_host n1 10.254.0.11 || sb_fail "cannot add n1"
DB=$SB_ROOT/n1/talvo.db
sb_run n1 mkdir -p /etc/talvoren
printf '[talvodb]\nDriver = %s\nDatabase = %s\n\n[nodb]\nDriver = /nonexistent/libnone.so\nDatabase = /x\n' \
    "$DRIVER" "$DB" | sb_write_file n1 /etc/odbc.ini
sb_write_file n1 /etc/talvoren/talvo.config <"$EX/one-machine/talvo.config"
printf 'DSN = talvodb\n' | sb_write_file n1 /etc/talvoren/cfgloc
# A master file with a TalvoDB of another database, a TalvoConfig line, a
# fixed segment key and a comment, without a line end at its end.
master_text() {
    printf '# the master file\nTalvoUserid = root\nTalvoGroupid = root\nTalvoDB = olddb\n'
    printf 'TalvoConfig = /etc/talvoren/talvo.config\nTalvoConfigShmKey = 0\nTalvoConfigServer = none'
}
master_text | sb_write_file n1 /etc/Talvo.cfg
sb_run n1 chmod 0640 /etc/Talvo.cfg
orig=$(sb_run n1 sha256sum /etc/Talvo.cfg)

cat >"$SB_ROOT/topology" <<'TOPO'
lines before the first label are not copied
tq-config: TOPO_KEY = from the topology
  TOPO_OTHER = second
other: skipped
  SKIPPED_KEY = 1
TQ-SETUP:
  SETUP_KEY = setup
tq-regions: type = region
  ADAPTER_HEARTBEAT_INTERVAL = 11
TOPO
tmpfiles() { sb_run n1 bash -c 'ls -d /tmp/Talvo_config.* /tmp/Talvo_admin.* 2>/dev/null | wc -l'; }
tmp0=$(tmpfiles)

# -- the usage rules: one table of arguments, exit code and text ------------------
usage="Usage: tqrconfig -? | -H"
cases=(
  "-?|1|$usage"
  "-H|0|Options:"
  "-q|255|$usage"
  "-f x.cfg|255|$usage"
  "-t topo|255|$usage"
  "-h n1|255|$usage"
  "-d|255|$usage"
  "-i -f a -d K|1|7261-038 The -i option and the -d option are not compatible."
  "-d K -c K=1|1|7261-038 The -d option and the -c option are not compatible."
  "-c novalue|255|$usage"
  "-c A!=1|255|$usage"
  "-x|255|$usage"
)
for c in "${cases[@]}"; do
    IFS='|' read -r args want text <<<"$c"
    # shellcheck disable=SC2086
    out=$(sb_run n1 "$TQRC" $args 2>&1); rc=$?
    [[ $rc == "$want" ]] || sb_fail "tqrconfig $args: exit $rc, not $want: $out"
    [[ $out == *"$text"* ]] || sb_fail "tqrconfig $args: lacks '$text': $out"
done
echo "ok: usage rules"

# -- -i as an ordinary user is refused ---------------------------------------------
out=$(sb_run n1 setpriv --reuid 65534 --regid 65534 --clear-groups "$TQRC" -i -q 2>&1); rc=$?
[[ $rc == 255 && $out == *"7288-615 The -i command must be run as root."* ]] || sb_fail "user -i: $rc $out"

# -- declining, and the end of the input, restore the file byte for byte -------------
# A database with data first, so that the first question is asked.
out=$(sb_run n1 "$TQRC" -i -q -f /etc/talvoren/talvo.config 2>&1) || sb_fail "first load: $out"
master_text | sb_write_file n1 /etc/Talvo.cfg
sb_run n1 chmod 0640 /etc/Talvo.cfg
for input in "n" "" "x
N"; do
    out=$(printf '%s\n' "$input" | sb_run n1 "$TQRC" -i -f /etc/talvoren/talvo.config 2>&1); rc=$?
    [[ $rc == 0 && $out == *"already contains Talvoren configuration data"* &&
       $out == *"The database was not initialized."* ]] || sb_fail "declined ($input): $rc $out"
    [[ $(sb_run n1 sha256sum /etc/Talvo.cfg) == "$orig" ]] || sb_fail "declined ($input): the file changed"
    [[ $(sb_run n1 stat -c %a /etc/Talvo.cfg) == 640 ]] || sb_fail "declined ($input): the mode changed"
done
out=$(sb_run n1 "$TQRC" -i -f /etc/talvoren/talvo.config 2>&1 </dev/null); rc=$?
[[ $rc == 0 && $out == *"The database was not initialized."* ]] || sb_fail "end of input: $rc $out"
[[ $(sb_run n1 sha256sum /etc/Talvo.cfg) == "$orig" ]] || sb_fail "end of input: the file changed"
echo "ok: declined"

# -- SIGINT at the second question: file restored, no temporary file left -----------
sb_run n1 bash -c "rm -f /tmp/tqrc.fifo; mkfifo /tmp/tqrc.fifo
  (printf 'y\n'; sleep 30) >/tmp/tqrc.fifo &
  feeder=\$!
  '$TQRC' -i -f /etc/talvoren/talvo.config -t '$SB_ROOT/topology' </tmp/tqrc.fifo >/tmp/tqrc.out 2>&1 &
  pid=\$!
  for i in \$(seq 100); do grep -q 'Continue?' /tmp/tqrc.out && break; sleep 0.1; done
  kill -INT \$pid; wait \$pid; echo \$? >/tmp/tqrc.rc; kill \$feeder; wait \$feeder 2>/dev/null; true"
rc=$(sb_run n1 cat /tmp/tqrc.rc)
out=$(sb_run n1 cat /tmp/tqrc.out)
[[ $out == *"Continue? (y/n)"* && $out == *"$SB_ROOT/topology"* ]] || sb_fail "SIGINT: no second question: $out"
[[ $rc == 1 ]] || sb_fail "SIGINT: exit $rc: $out"
[[ $(tmpfiles) == "$tmp0" ]] || sb_fail "SIGINT left temporary files: $(sb_run n1 ls /tmp)"
[[ $(sb_run n1 sha256sum /etc/Talvo.cfg) == "$orig" ]] || sb_fail "SIGINT: the file was not restored"
echo "ok: SIGINT"

# -- -i -q -f with a topology: converted, the master file's three lines, loaded --------
out=$(sb_run n1 "$TQRC" -i -q -f /etc/talvoren/talvo.config -t "$SB_ROOT/topology" 2>&1); rc=$?
[[ $rc == 0 && $out == *"The database initialization has completed."* ]] || sb_fail "-i -q: $rc $out"
[[ $out == *"All configuration data in the Talvoren tables is replaced."* ]] || sb_fail "-i -q message: $out"
[[ $(tmpfiles) == "$tmp0" ]] || sb_fail "-i left temporary files"
want=$(printf '# the master file\nTalvoUserid = root\nTalvoGroupid = root\n#TalvoDB = olddb\n#TalvoConfig = /etc/talvoren/talvo.config\nTalvoConfigShmKey = 0\nTalvoConfigServer = none\nTalvoDB = talvodb')
[[ $(sb_run n1 cat /etc/Talvo.cfg) == "$want" ]] || sb_fail "master file: $(sb_run n1 cat /etc/Talvo.cfg)"
[[ $(sb_run n1 stat -c %a /etc/Talvo.cfg) == 640 ]] || sb_fail "master file mode lost"
echo "ok: -i -q with a topology"

# -- the configurator loads the database into the segment ------------------------------
out=$(sb_run n1 "$CFG" 2>&1) || sb_fail "configurator from the database: $out"
out=$(sb_run n1 "$SRV" readshm) || sb_fail "readshm: $out"
[[ $out == *"SCHEDD_INTERVAL=120"* && $out == *"TOPO_KEY=from the topology"* && $out == *"SETUP_KEY=setup"* ]] ||
    sb_fail "segment lacks the database's keywords: $out"
[[ $out != *"SKIPPED_KEY"* ]] || sb_fail "a skipped stanza was loaded: $out"
[[ $out == *"SPOOL=/opt/talvoren/local/spool"* ]] || sb_fail "values are not expanded: $out"
echo "ok: configurator reads the database"

# -- -d in its forms -----------------------------------------------------------------
out=$(sb_run n1 "$TQRC" -d SCHEDD_INTERVAL NOSUCH 2>&1) || sb_fail "-d: $out"
[[ $out == *"SCHEDD_INTERVAL = 120"* && $out == *"No configured default value has been set for NOSUCH."* ]] ||
    sb_fail "-d default: $out"
out=$(sb_run n1 "$TQRC" -h n1 -d SCHEDD_INTERVAL NOSUCH 2>&1) || sb_fail "-h -d: $out"
[[ $out == *"No configured value has been set for SCHEDD_INTERVAL on n1."* &&
   $out == *"The configured default value: 120 is used."* &&
   $out == *"No configured value has been set for NOSUCH on n1."* ]] || sb_fail "-h n1 -d: $out"
echo "ok: -d"

# -- -c, then the configurator loads the changed value ---------------------------------
out=$(sb_run n1 "$TQRC" -c SCHEDD_INTERVAL=77 2>&1) || sb_fail "-c: $out"
[[ -z $out ]] || sb_fail "-c printed: $out"
out=$(sb_run n1 "$TQRC" -h n1 -c CLASS_NOTE = two  words 2>&1) || sb_fail "-h -c: $out"
out=$(sb_run n1 "$TQRC" -h n1 -d CLASS_NOTE 2>&1)
[[ $out == *"n1:CLASS_NOTE = two words"* ]] || sb_fail "-h n1 -d after -c: $out"
sb_run n1 "$CFG" || sb_fail "configurator after -c"
out=$(sb_run n1 "$SRV" readshm)
[[ $out == *"SCHEDD_INTERVAL=77"* ]] || sb_fail "the change did not reach the segment: $out"
# A value the load refuses changes nothing.
out=$(sb_run n1 "$TQRC" -c SCHEDD_INTERVAL=often 2>&1); rc=$?
[[ $rc == 253 && $out == *"7293-013"* && $out == *"SCHEDD_INTERVAL"* ]] || sb_fail "bad -c: $rc $out"
out=$(sb_run n1 "$TQRC" -d SCHEDD_INTERVAL 2>&1)
[[ $out == *"SCHEDD_INTERVAL = 77"* ]] || sb_fail "a refused change was stored: $out"
# An ordinary user may read the database file but not write it: "-d"
# answers, "-c" fails and changes nothing.
as_user() { sb_run n1 setpriv --reuid 65534 --regid 65534 --clear-groups "$@"; }
chmod o+x "$(dirname "$SB_ROOT")" "$SB_ROOT" || sb_fail "cannot open the run directory to the user"
sb_run n1 chmod 0644 "$DB" /etc/Talvo.cfg
out=$(as_user "$TQRC" -d SCHEDD_INTERVAL 2>&1) || sb_fail "user's -d: $out"
[[ $out == *"SCHEDD_INTERVAL = 77"* ]] || sb_fail "user's -d: $out"
out=$(as_user "$TQRC" -c SCHEDD_INTERVAL=1 2>&1); rc=$?
[[ $rc != 0 && $out == *"A database operation was not successful."* ]] || sb_fail "user's -c: $rc $out"
[[ $(sb_run n1 "$TQRC" -d SCHEDD_INTERVAL) == *"SCHEDD_INTERVAL = 77"* ]] || sb_fail "a user's -c was stored"
# A host name that could not be a stanza label is refused.
out=$(sb_run n1 "$TQRC" -h 'a:b' -c K=1 2>&1); rc=$?
[[ $rc == 253 ]] || sb_fail "bad host: $rc $out"
echo "ok: -c"

# -- a user cannot choose the driver the set-user-id configurator loads ----------------
# The user's own ODBC configuration names a driver that does not exist: were
# it read, the configurator could not connect.
sb_run n1 "$TQRC" -c SCHEDD_INTERVAL=55 || sb_fail "-c 55"
sb_run n1 bash -c "mkdir -p /tmp/evil && printf '[talvodb]\nDriver = /tmp/evil/driver.so\n' >/tmp/evil/odbc.ini &&
  cp /tmp/evil/odbc.ini /tmp/evil/.odbc.ini && printf '[x]\nDriver = /tmp/evil/driver.so\n' >/tmp/evil/odbcinst.ini &&
  chown -R 65534:65534 /tmp/evil"
out=$(sb_run n1 env ODBCSYSINI=/tmp/evil ODBCINI=/tmp/evil/odbc.ini HOME=/tmp/evil \
      setpriv --reuid 65534 --regid 65534 --clear-groups "$CFG" 2>&1) || sb_fail "user's refresh: $out"
out=$(sb_run n1 "$SRV" readshm)
[[ $out == *"SCHEDD_INTERVAL=55"* ]] || sb_fail "the user's refresh did not load the database: $out"
sb_run n1 rm -rf /tmp/evil
sb_run n1 "$TQRC" -c SCHEDD_INTERVAL=77 || sb_fail "-c 77"
echo "ok: the caller's ODBC settings are not used"

# -- a database that cannot be connected: 7293-001, rolled back, 255 ----------------------
master_text | sb_write_file n1 /etc/Talvo.cfg
sb_run n1 chmod 0640 /etc/Talvo.cfg
printf 'DSN = nodb\n' | sb_write_file n1 /etc/talvoren/cfgloc
out=$(sb_run n1 "$TQRC" -i -q 2>&1); rc=$?
[[ $rc == 255 && $out == *"7293-001 Cannot connect to the database defined by the DSN stanza nodb."* &&
   $out == *"The database was not initialized."* ]] || sb_fail "no connection: $rc $out"
[[ $(sb_run n1 sha256sum /etc/Talvo.cfg) == "$orig" ]] || sb_fail "no connection: the file changed"
echo "ok: no connection"

# -- no DSN anywhere; a master file that cannot be made: exit 1 ---------------------------
sb_run n1 rm -f /etc/talvoren/cfgloc
printf 'TalvoUserid = root\nTalvoConfig = /etc/talvoren/talvo.config\n' | sb_write_file n1 /etc/Talvo.cfg
out=$(sb_run n1 "$TQRC" -i -q 2>&1); rc=$?
[[ $rc == 1 && $out == *"7293-011 No Data Source Name (DSN)"* ]] || sb_fail "no DSN: $rc $out"
printf 'DSN = talvodb\n' | sb_write_file n1 /etc/talvoren/cfgloc
sb_run n1 rm -f /etc/Talvo.cfg
out=$(sb_run n1 unshare -m --propagation private bash -c "mount --bind /etc /etc && mount -o remount,bind,ro /etc && '$TQRC' -i -q" 2>&1); rc=$?
[[ $rc == 1 && $out == *"7261-409 unable to create file /etc/Talvo.cfg."* ]] || sb_fail "cannot create: $rc $out"
sb_run n1 test ! -e /etc/Talvo.cfg || sb_fail "a master file was left"
# Created by this run and then declined: the new file goes again.
out=$(printf 'n\n' | sb_run n1 "$TQRC" -i -f /etc/talvoren/talvo.config 2>&1); rc=$?
[[ $rc == 0 ]] || sb_fail "declined after create: $rc $out"
sb_run n1 test ! -e /etc/Talvo.cfg || sb_fail "the created master file was left after declining"
# Created and loaded: exactly the three lines.
out=$(sb_run n1 "$TQRC" -i -q -f /etc/talvoren/talvo.config 2>&1) || sb_fail "create and load: $out"
want=$(printf 'TalvoUserid = talvo\nTalvoGroupid = talvo\nTalvoDB = talvodb')
[[ $(sb_run n1 cat /etc/Talvo.cfg) == "$want" ]] || sb_fail "created file: $(sb_run n1 cat /etc/Talvo.cfg)"
[[ $(sb_run n1 stat -c %a /etc/Talvo.cfg) == 644 ]] || sb_fail "created file mode"
echo "ok: exit 1 cases"
echo "PASS: tqrconfig"
