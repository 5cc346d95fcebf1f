#!/usr/bin/env bash
# The main job, run by scripts/run-main as the first process of a private
# world of namespaces.
#
# What it shows today: two machines of one cluster, each with its own host
# name, "/etc/Talvo.cfg" and System V IPC, reaching each other by host name
# over TCP and UDP on the system's real default ports (schedd 9605, master
# datagram port 9617).

source "$SB_LIB"
sb_init
sb_host alpha 10.254.0.1 || sb_fail "cannot create machine alpha"
sb_host beta 10.254.0.2 || sb_fail "cannot create machine beta"
echo "machines: alpha (10.254.0.1), beta (10.254.0.2)"

printf 'TalvoConfig = %s\n' /etc/talvo/talvo.config | sb_write_file alpha /etc/Talvo.cfg
sb_run beta test ! -e /etc/Talvo.cfg || sb_fail "beta sees alpha's /etc/Talvo.cfg"
echo "alpha has its own /etc/Talvo.cfg; beta has none"

sb_bg alpha tcp.log "$TQ_NETTOOL" serve tcp 9605 1
sb_bg alpha udp.log "$TQ_NETTOOL" serve udp 9617 1
sb_wait_port alpha 9605 tcp 10 || sb_fail "no TCP listener on alpha:9605"
sb_wait_port alpha 9617 udp 10 || sb_fail "no UDP listener on alpha:9617"

tcp=$(sb_run beta "$TQ_NETTOOL" send tcp alpha 9605 "hello over tcp") || sb_fail "TCP exchange failed"
udp=$(sb_run beta "$TQ_NETTOOL" send udp alpha 9617 "hello over udp") || sb_fail "UDP exchange failed"
echo "beta -> alpha:9605/tcp answered: $tcp"
echo "beta -> alpha:9617/udp answered: $udp"
echo "main job done: the daemons are not built yet (see README.md)"
exit 0
