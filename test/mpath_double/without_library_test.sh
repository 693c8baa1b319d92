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

# A device-mapper node reached through the link udev would make (a plain file serves: the
# program decides by name and fails before any request reaches it).
mount -t tmpfs -o mode=0755 vorl-dev /dev
mknod -m 0666 /dev/null c 1 3
: >/dev/dm-0
mkdir /dev/mapper
ln -s ../dm-0 /dev/mapper/mpatha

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
    expect_line "$name" "LOG: Failed to initialise MP library: vorl_pgr3_MP_lib_init() == B_FALSE"
    expect_no_line_matching "$name never initialises the library" "MP library successfully initialised"
done
finish
