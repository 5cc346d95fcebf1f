#!/usr/bin/env bash
# tqrclusterauth: "-k" makes the cluster's security material in the daemons'
# security directory (the directory 0700, its files 0600, a private key, its
# certificate, the authorized keys' directory and a 32-byte cluster key) and
# never replaces what is there (the world's cluster key stays as it was);
# "-k" twice, or no "-k", gives the usage and exit 1; a user who may not
# write there is told why and gets exit 1.
# Arguments: the directory of the programs.
source "$SB_LIB"
sb_init
BIN=${1:?bin dir}
AUTH=$BIN/tqrclusterauth
[[ -x $AUTH ]] || sb_fail "tqrclusterauth is missing"
H=n1
sb_host $H 10.254.0.11 || sb_fail "cannot add $H"
SEC=/etc/talvoren/security
USAGE="Usage: tqrclusterauth { -? | -H | -v | -k }"
as_nobody() { sb_run $H setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
mode() { sb_run $H stat -c %a "$1"; }
sum() { sb_run $H md5sum "$1" | cut -d' ' -f1; }

# ---- command lines ---------------------------------------------------------------
for c in "|1" "-k -k|1" "-x|1" "-?|0" "-k -?|0"; do
    IFS='|' read -r args want <<<"$c"
    # shellcheck disable=SC2086
    out=$(sb_run $H "$AUTH" $args 2>/dev/null); rc=$?
    sb_expect_eq "tqrclusterauth $args: exit" "$want" "$rc"
    sb_expect_eq "tqrclusterauth $args: output" "$USAGE" "$out"
done
out=$(sb_run $H "$AUTH" -k -v 2>&1); rc=$?
sb_expect_eq "-k -v: exit" 0 "$rc"
[[ $out == "tqrclusterauth "* ]] || sb_fail "-k -v: $out"
[[ $(sb_run $H ls $SEC) == cluster.key ]] || sb_fail "-v or a usage made something: $(sb_run $H ls $SEC)"
echo "ok: usage and version make nothing"

# ---- the world's key stays; the rest is made ---------------------------------------
key=$(sum $SEC/cluster.key)
out=$(sb_run $H "$AUTH" -k 2>&1); rc=$?
sb_expect_eq "-k beside an existing key: exit" 0 "$rc"
[[ $out == *"cluster.key already exists"* ]] || sb_fail "-k did not say it kept the key: $out"
sb_expect_eq "the existing cluster key" "$key" "$(sum $SEC/cluster.key)"
sb_expect_eq "security directory mode" 700 "$(mode $SEC)"
for f in private.pem certificate.pem cluster.key; do sb_expect_eq "$f mode" 600 "$(mode $SEC/$f)"; done
sb_expect_eq "authorized_keys mode" 700 "$(mode $SEC/authorized_keys)"
sb_run $H openssl x509 -in $SEC/certificate.pem -noout -subject | grep -q "CN *= *$H" ||
    sb_fail "the certificate: $(sb_run $H openssl x509 -in $SEC/certificate.pem -noout -subject 2>&1)"
# The certificate is the private key's.
[[ $(sb_run $H openssl x509 -in $SEC/certificate.pem -noout -pubkey) == \
    "$(sb_run $H openssl pkey -in $SEC/private.pem -pubout)" ]] || sb_fail "the certificate is not the key's"
pem=$(sum $SEC/private.pem) cert=$(sum $SEC/certificate.pem)
out=$(sb_run $H "$AUTH" -k 2>&1) || sb_fail "second -k: $out"
for f in private.pem:$pem certificate.pem:$cert cluster.key:$key; do
    sb_expect_eq "${f%%:*} after a second -k" "${f#*:}" "$(sum $SEC/${f%%:*})"
done
echo "ok: -k kept every file that was there"

# ---- a machine without any security material -----------------------------------------
sb_run $H rm -rf /etc/talvoren || sb_fail "cannot empty /etc/talvoren"
out=$(sb_run $H sh -c "umask 0; '$AUTH' -k" 2>&1) || sb_fail "-k on a bare machine: $out"
sb_expect_eq "new security directory mode" 700 "$(mode $SEC)"
for f in private.pem certificate.pem cluster.key; do sb_expect_eq "new $f mode" 600 "$(mode $SEC/$f)"; done
sb_expect_eq "the new cluster key's size" 32 "$(sb_run $H stat -c %s $SEC/cluster.key)"
sb_expect_eq "the owner" "root root" "$(sb_run $H stat -c '%U %G' $SEC/cluster.key)"
echo "ok: -k on a bare machine made the whole material, closed to others"

# ---- refusals ---------------------------------------------------------------------------
sb_run $H rm -f $SEC/cluster.key
out=$(as_nobody "$AUTH" -k 2>&1); rc=$?
sb_expect_eq "nobody: exit" 1 "$rc"
[[ $out == *"could not be made"* ]] || sb_fail "nobody was not told why: $out"
sb_run $H test -e $SEC/cluster.key && sb_fail "nobody made a cluster key"
# A directory that others may read is not used.
sb_run $H chmod 0755 $SEC
out=$(sb_run $H "$AUTH" -k 2>&1); rc=$?
sb_expect_eq "a directory open to others: exit" 1 "$rc"
[[ $out == *"could not be made"* ]] || sb_fail "no reason for the open directory: $out"
sb_run $H test -e $SEC/cluster.key && sb_fail "a key was made in a directory open to others"
echo "ok: refusals are told and exit 1"
echo "PASS: tqrclusterauth"
