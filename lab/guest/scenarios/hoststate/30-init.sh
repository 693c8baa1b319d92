# -I: creates the key file and publishes the key in the multipath
# configuration; an existing key is kept; a missing configuration is created.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
conf=/lab/hosts/A/etc/multipath.conf
rm -f /lab/hosts/A/kvn/.scsi_key
lab_write_multipath_conf "$conf"
echo /dev/sda >"$(registry_file A)"

narrate "host A without a key"
on A vorl -I
expect_rc 0
kA=$(host_key A)
[ ${#kA} = 16 ] && ok "key created: $kA" || fail "no key after -I"
expect_registry A -
want=$(printf '%s\n' 'defaults {' '    find_multipaths no' '    user_friendly_names yes' \
    '    enable_foreign "^$"' '    # Value added by KVN-3' "    reservation_key 0x$kA" '}' \
    'blacklist {' '    devnode "^(ram|loop|fd|md|sr|scd|st|nvme)[0-9]*"' '}')
[ "$(cat "$conf")" = "$want" ] && ok "key lines inserted before the closing brace of defaults" ||
    fail "multipath.conf is [$(cat "$conf")]"

narrate "-I again: key and configuration unchanged"
cp "$conf" /tmp/conf.before
on A vorl -I
expect_rc 0
[ "$(host_key A)" = "$kA" ] && ok "key unchanged" || fail "key changed"
cmp -s "$conf" /tmp/conf.before && ok "multipath.conf unchanged" || fail "multipath.conf changed"

narrate "a foreign key in the configuration is replaced"
sed -i "s/reservation_key 0x$kA/reservation_key 0x0123456789abcdef # old/" "$conf"
on A vorl -I
expect_rc 0
grep -qx "    reservation_key 0x$kA" "$conf" && ! grep -q 0123456789abcdef "$conf" &&
    ok "key line rewritten" || fail "multipath.conf is [$(cat "$conf")]"

narrate "no multipath configuration at all"
rm -f "$conf"
on A vorl -I
expect_rc 0
want=$(printf '%s\n' '# Section added by KVN-3' 'defaults {' "    reservation_key 0x$kA" '}')
[ "$(cat "$conf")" = "$want" ] && ok "configuration created with the key" ||
    fail "multipath.conf is [$(cat "$conf" 2>&1)]"
[ ! -e "$conf.new" ] && ok "no copy left behind" || fail "multipath.conf.new left behind"
lab_write_multipath_conf "$conf"
