# quickstop with the multipath build selected through kvncdb watches a disc
# that host A holds through its multipath map, and reboots the node when
# host B takes it.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../lib/watchdog.sh
. /lab/lib/watchdog.sh
b4=$(dev B d4)
m=$(lab_multipath_setup d4)
mapper=/dev/mapper/${m%% *}
on A kvncdb write linux_mpath_enabled true
expect_rc 0
on A kvncdb write prop_linux_mpath_enabled TRUE
expect_rc 0
on A kvncdb read prop_linux_mpath_enabled
expect_rc 0
expect_match 'TRUE'

qs_start A || exit 1
on A vorl-mp "$mapper" PGR3_RESERVE
expect_rc 0
sleep 3
qs_alive && ok "quickstop running with the disc held through the map" || fail "quickstop ended early"
[ "$FAILS" -eq 0 ] || exit 1

narrate "host B takes the disc: host A's watchdog (vorl-mp -a) must reboot the node"
echo "LAB-RESET-EXPECTED $SCENARIO 2.5"
on B vorl "$b4" PGR3_TAKE
echo "LAB-RESET-ARMED $SCENARIO"
sleep 10
fail "the VM still runs 10 s after the take"
