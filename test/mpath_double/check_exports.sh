#!/bin/sh
# Checks that the program exports the symbols the multipath libraries look up in it, and that it
# does not need those libraries to start: they are loaded at run time.
set -u
program=$1
status=0
defined=$(nm -D --defined-only "$program" | awk '{ print $NF }')
for symbol in udev logsink get_multipath_config put_multipath_config; do
    if ! printf '%s\n' "$defined" | grep -qx "$symbol"; then
        echo "not exported: $symbol"
        status=1
    fi
done
needed=$(readelf -d "$program" | awk '/\(NEEDED\)/ { print $NF }')
for library in libmpathpersist libmultipath libudev libdevmapper; do
    if printf '%s\n' "$needed" | grep -q "^\[$library\."; then
        echo "needed at start-up: $library"
        status=1
    fi
done
exit $status
