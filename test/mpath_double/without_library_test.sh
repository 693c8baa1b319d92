#!/bin/bash
# A node without multipath-tools: both installed names still start and do their plain work, and a
# multipath disc gets the library-initialisation failure instead of a program that cannot start.
# Runs inside vorl_ns.sh (private /opt, /etc and /tmp); hides the library and builds a private /dev.
set -euo pipefail
. "$(dirname "$0")/../e2e/e2e_lib.sh"

# Hide every copy of the library the loader could find behind an empty file.
: >/tmp/empty-library
for candidate in /lib/libmpathpersist.so.0 /usr/lib/libmpathpersist.so.0 \
    /lib/x86_64-linux-gnu/libmpathpersist.so.0 /usr/lib/x86_64-linux-gnu/libmpathpersist.so.0 \
    $(ldconfig -p | awk '/libmpathpersist\.so\.0 / { print $NF }'); do
    if [ -e "$candidate" ]; then
        mount --bind /tmp/empty-library "$(readlink -f "$candidate")"
    fi
done

# A device-mapper multipath node reached through the link udev would make: a block device that
# opens (an idle loop device of this machine serves; nothing is ever sent to it) whose UUID, in a
# private copy of sysfs's dev/block, says it is a multipath map. The program fails before any
# request reaches it.
if [ -e /sys/dev/block/7:0 ]; then
    dev=7:0
else
    blocks=(/sys/dev/block/*)
    dev=${blocks[0]##*/}
fi
mount -t tmpfs -o mode=0755 vorl-dev /dev
mknod -m 0666 /dev/null c 1 3
mknod -m 0444 /dev/urandom c 1 9
mknod -m 0400 /dev/dm-0 b "${dev%:*}" "${dev#*:}"
mkdir /dev/mapper
ln -s ../dm-0 /dev/mapper/mpatha
mkdir -p "/tmp/block/$dev/dm"
echo mpath-3600140500000000000000000000000f0 >"/tmp/block/$dev/dm/uuid"
mount --bind /tmp/block /sys/dev/block

for name in vorl vorl-mp; do
    VORL=/opt/ZOT/KVN-3/bin/$name

    run -h
    expect_rc "$name -h" 0
    run -I
    expect_rc "$name -I" 0
    run -a
    expect_rc "$name -a with no reserved discs" 0

    run -D /dev/mapper/mpatha PGR3_RESERVE
    if [ "$rc" -ne 0 ]; then pass; else fail "$name reserve on a multipath disc must fail" "$out"; fi
    if grep -q '^DEBUG: MPATH: cannot load libmpathpersist.so.0: ' <<<"$out"; then
        pass
    else
        fail "$name names the library it cannot load" "$out"
    fi
    expect_line "$name" "DEBUG: MPATH: mpath lib initialisation failed: mpath_lib_init() == NULL"
    expect_line "$name" "LOG: MPATH LIB (NEW API) initialisation failed."
    expect_line "$name" "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == false"
    expect_no_line_matching "$name never initialises the library" "MP library successfully initialised"

    # The assertion over a listed multipath disc whose library cannot be used: no answer within
    # the budget, so the disc counts as lost with its own line, and the process ends at the budget.
    # The budget leaves the failed library load (a few milliseconds) far inside it even on a busy
    # machine. The run ends within the budget: no attempt is started that would outlast it, so on
    # a busy machine it may end some way before; the upper bound only tells an end at the budget
    # from a hang.
    echo "/dev/mapper/mpatha" >/opt/ZOT/KVN-3/etc/.reserved_drives
    echo "assert_budget_ms=2000" >/opt/ZOT/KVN-3/etc/kvncdb.conf
    start=$(date +%s%N)
    run -a
    elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
    expect_rc "$name -a with an unusable multipath disc" 1
    expect_line "$name" "LOG: *** RESERVATION UNKNOWN: could not read reservation on device [/dev/mapper/mpatha] within 2000 ms: multipath library unavailable"
    expect_line "$name" "LOG: *** RESERVATION CONFLICT: lost reservation on device [/dev/mapper/mpatha]"
    if [ "$elapsed_ms" -ge 1000 ] && [ "$elapsed_ms" -lt 20000 ]; then
        pass
    else
        fail "$name -a answers at its budget: took $elapsed_ms ms"
    fi
    # A listed path that cannot be opened keeps counting as held.
    echo "/dev/vorl-no-such-disc" >/opt/ZOT/KVN-3/etc/.reserved_drives
    run -a
    expect_rc "$name -a with a listed disc that cannot be opened" 0
    expect_line "$name" "LOG: Cannot open device [/dev/vorl-no-such-disc] continuing to next"
    rm -f /opt/ZOT/KVN-3/etc/.reserved_drives /opt/ZOT/KVN-3/etc/kvncdb.conf
done
finish
