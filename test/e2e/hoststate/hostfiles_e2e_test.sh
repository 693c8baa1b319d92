#!/bin/bash
# The host key file and /etc/multipath.conf under faults, through the installed vorl: a key file
# that cannot be read is never replaced, a linked configuration stays a link with its mode and
# owner, an assertion run goes on when the configuration cannot be written, and copies left by
# killed runs are cleared. Runs inside vorl_ns.sh (private /opt, /etc, /tmp; root).
set -euo pipefail
. "$(dirname "$0")/../e2e_lib.sh"

ETC=/opt/ZOT/KVN-3/etc
KEY=$ETC/.scsi_key
RESERVED=$ETC/.reserved_drives
CONF=/etc/multipath.conf
umask 022

key_hex() { od -An -tx1 "$1" | tr -d ' \n'; }
reset_files() { rm -rf "$KEY" "$CONF" "$RESERVED" /opt/conf; }

# A directory at the key's name: every run ends with the key-file error, nothing is replaced.
reset_files
mkdir "$KEY"
for args in "-I" "-q /dev/null PGR3_STATUS"; do
    # shellcheck disable=SC2086
    run $args
    expect_rc "key directory, vorl $args" 6
    expect_line "key directory, vorl $args: message" \
        "LOG: failed to open key file [$KEY] cannot continue: Is a directory"
    expect_no_line_matching "key directory, vorl $args: no new key" "creating"
done
expect_eq "key directory stays" "$(stat -c %F "$KEY")" "directory"
echo /dev/e2e-disc >"$RESERVED"
run -a
expect_rc "key directory, -a with a listed disc" 6
expect_eq "key directory stays after -a" "$(stat -c %F "$KEY")" "directory"

# A link that points nowhere (a file system not mounted yet): no key is made there.
reset_files
mkdir -p /opt/conf
ln -s /opt/conf/scsi_key "$KEY"
run -I
expect_rc "dangling key link" 6
expect_line "dangling key link: message" \
    "LOG: failed to open key file [$KEY] cannot continue: No such file or directory"
expect_eq "dangling key link stays" "$(readlink "$KEY")" "/opt/conf/scsi_key"
expect_eq "nothing created behind it" "$(ls -A /opt/conf)" ""

# A link to a valid key is the administrator's choice: followed, never replaced.
printf '\x10\x20\x30\x40\x50\x60\x70\x80' >/opt/conf/scsi_key
run -D -I
expect_rc "key link" 0
expect_line "key link: key read through it" \
    "DEBUG: Read key [10:20:30:40:50:60:70:80] from file [$KEY]"
expect_eq "key link stays" "$(readlink "$KEY")" "/opt/conf/scsi_key"

# A linked configuration (relative link, then a second link) with its own mode and owner.
reset_files
mkdir -p /opt/conf
printf '\x01\x02\x03\x04\x05\x06\x07\x08' >"$KEY"
printf 'defaults {\n    reservation_key 0x1234\n}\n' >/opt/conf/multipath.conf
chmod 0600 /opt/conf/multipath.conf
chown 1234:5678 /opt/conf/multipath.conf
ln -s multipath.conf /opt/conf/current.conf
ln -s ../opt/conf/current.conf "$CONF"
run -I
expect_rc "linked configuration" 0
expect_eq "configuration link stays" "$(readlink "$CONF")" "../opt/conf/current.conf"
expect_eq "second link stays" "$(readlink /opt/conf/current.conf)" "multipath.conf"
expect_eq "target rewritten" "$(cat /opt/conf/multipath.conf)" "defaults {
    reservation_key 0x0102030405060708
}"
expect_eq "target keeps mode, owner, group" "$(stat -c '%a %u %g %F' /opt/conf/multipath.conf)" \
    "600 1234 5678 regular file"
expect_eq "no copy left" "$(find /opt/conf /etc -maxdepth 1 -name '*.new.*' | wc -l)" 0

# The configuration cannot be written: a read-only /etc, then a read-only file system behind a
# link. An assertion run over plain discs does not look at it (only multipath discs use it);
# any other run ends with 6.
for setup in etc link; do
    reset_files
    mkdir -p /opt/conf
    printf '\x01\x02\x03\x04\x05\x06\x07\x08' >"$KEY"
    echo /dev/e2e-unopenable >"$RESERVED"
    if [ "$setup" = etc ]; then
        printf 'defaults {\n    reservation_key 0x1234\n}\n' >"$CONF"
        ro_dir=/etc
    else
        printf 'defaults {\n    reservation_key 0x1234\n}\n' >/opt/conf/multipath.conf
        ln -s /opt/conf/multipath.conf "$CONF"
        ro_dir=/opt/conf
    fi
    mount --bind "$ro_dir" "$ro_dir"
    mount -o remount,bind,ro "$ro_dir"
    run -a
    expect_rc "read-only $setup: -a" 0
    expect_no_line_matching "read-only $setup: -a over plain discs leaves the configuration alone" \
        "multipath configuration"
    expect_line "read-only $setup: -a still checks the disc" \
        "LOG: Cannot open device [/dev/e2e-unopenable] continuing to next"
    run -q /dev/null PGR3_STATUS
    expect_rc "read-only $setup: fatal outside -a" 6
    expect_line "read-only $setup: message outside -a" \
        "LOG: Failed to update multipath configuration with new key [01:02:03:04:05:06:07:08] cannot continue: -4"
    run -I
    expect_rc "read-only $setup: -I" 6
    umount "$ro_dir"
    expect_eq "read-only $setup: configuration is still a $([ $setup = etc ] && echo file || echo link)" \
        "$(stat -c %F "$CONF")" "$([ $setup = etc ] && echo 'regular file' || echo 'symbolic link')"
done

# Copies left by killed runs go when a run writes beside them: regular files of gone processes,
# not written for a few seconds. A link or a fresh file of that pattern stays.
reset_files
sh -c 'exit 0' &
gone=$!
wait "$gone" || true
sh -c 'exit 0' &
gone2=$!
wait "$gone2" || true
printf 'partial' >"$CONF.new.$gone"
printf 'ab' >"$KEY.tmp.$gone"
printf 'fresh' >"$CONF.new.$gone2"
ln -s /etc/hostname "$KEY.tmp.$gone2"
touch -d '-60 seconds' "$CONF.new.$gone" "$KEY.tmp.$gone"
touch -h -d '-60 seconds' "$KEY.tmp.$gone2"
run -I
expect_rc "-I beside leftovers" 0
expect_eq "old copies of gone runs removed" "$(ls -A "$CONF.new.$gone" "$KEY.tmp.$gone" 2>/dev/null || true)" ""
expect_eq "fresh copy stays" "$(cat "$CONF.new.$gone2")" "fresh"
expect_eq "link stays" "$(readlink "$KEY.tmp.$gone2")" "/etc/hostname"
key=$(key_hex "$KEY")
expect_eq "configuration written" "$(grep reservation_key "$CONF")" "    reservation_key 0x$key"
rm -f "$CONF.new.$gone2" "$KEY.tmp.$gone2"

# A key that cannot be written (a full file system) ends the run with 6 and leaves neither a short
# key nor a temporary behind.
reset_files
mount -t tmpfs -o size=4k tmpfs "$ETC"
dd if=/dev/zero of="$ETC/filler" bs=4096 count=4 2>/dev/null || true
run -I
expect_rc "full file system: -I" 6
expect_line "full file system: message" \
    "LOG: failed to write to key file [$KEY] cannot continue: No space left on device"
expect_eq "full file system: nothing left beside the filler" "$(ls -A "$ETC")" "filler"
umount "$ETC"

finish
