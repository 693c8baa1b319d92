#!/bin/bash
# The files a local user could plant for a root run of vorl: the debug switch counts only as a
# regular file owned by root, and the success and fail files are never opened through a link.
# Runs inside vorl_ns.sh.
set -euo pipefail
. "$(dirname "$0")/../e2e/e2e_lib.sh"
switch=/tmp/vorl_debug_on
announce="DEBUG: [$switch]: found - debug set to level 3."

# name SETUP...: the switch as SETUP leaves it, then whether a run announces debug level 3.
switch_case() {
    local name=$1 expected=$2
    shift 2
    rm -f "$switch" /tmp/switch-target
    "$@"
    run -V
    if [ "$expected" = on ]; then expect_line "$name" "$announce"; else expect_no_line_matching "$name" 'DEBUG'; fi
}
switch_case "root's regular file" on touch "$switch"
switch_case "another user's file" off bash -c "touch $switch && chown 65534 $switch"
switch_case "link to root's file" off bash -c "touch /tmp/switch-target && ln -s /tmp/switch-target $switch"
switch_case "directory" off mkdir "$switch"
rmdir "$switch"

# A link planted at the success file's path is not followed; the fail file is created as fopen
# would (0666 less the umask) and left empty.
ln -s /tmp/victim /tmp/success
echo "keep" >/tmp/victim
umask 022
run -v -W /tmp/success -X /tmp/fail /dev/null PGR3_TEST
expect_rc "link at the success file" 0
expect_line "link at the success file" "LOG: Open failed on success file /tmp/success: Too many levels of symbolic links"
expect_eq "link target untouched" "$(cat /tmp/victim)" "keep"
expect_eq "fail file mode" "$(stat -c '%a %s' /tmp/fail)" "644 0"

# A success file that cannot take its line is reported; the exit code stays that of the command.
run -v -W /dev/full /dev/null PGR3_TEST
expect_rc "full success file" 0
expect_line "full success file" "LOG: Write failed on success file /dev/full: No space left on device"

# A success file that works gets the line.
run -v -W /tmp/ok /dev/null PGR3_TEST
expect_eq "success file line" "$(cat /tmp/ok)" "/dev/null"
finish
