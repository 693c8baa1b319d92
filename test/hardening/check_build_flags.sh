#!/bin/bash
# Checks that every translation unit of the compile database is compiled with each given flag:
# the warnings and hardening options reach a target only through vorl_build_flags, so a target
# that does not link it shows here.
#   check_build_flags.sh COMPILE_COMMANDS_JSON FLAG...
# Exits 77 (skipped) when the generator wrote no compile database.
set -uo pipefail
database=$1
shift
if [ ! -f "$database" ]; then
    echo "no compile database at $database" >&2
    exit 77
fi
# CMake writes one "command" line and then one "file" line per unit.
missing=$(awk -v flags="$*" '
    BEGIN { n = split(flags, want, " ") }
    /^ *"command": / { command = $0 " " }
    /^ *"file": / {
        units++
        for (i = 1; i <= n; i++) {
            if (index(command, " " want[i] " ") == 0) {
                print $0 ": no " want[i]
            }
        }
    }
    END { if (units == 0) print "no translation unit in the database" }
' "$database")
if [ -n "$missing" ]; then
    echo "FAIL: units compiled without the flags of vorl_build_flags:" >&2
    echo "$missing" >&2
    exit 1
fi
echo "every unit of $database has: $*"
