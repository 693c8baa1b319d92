#!/bin/bash
# End-to-end tests of the watchdog in a private mount namespace in which /proc and /run are fresh
# tmpfs mounts and /opt/ZOT/KVN-3 a tmpfs holding stub vorl, vorl-mp and kvncdb programs that log
# their calls. The installed program is run only to see it refuse the ordinary file named
# sysrq-trigger there; the other cases run the test build quickstop_e2e, whose trigger is the
# file /proc/qs-e2e-trigger and which records each reboot(2) in /proc/qs-e2e-reboots instead of
# making it. Needs root. The namespace and the stubs are in e2e_lib.sh; the cases, one function
# case_NAME each, in e2e_start.sh, e2e_checks.sh, e2e_failure_action.sh and e2e_process.sh.
#
# usage: e2e.sh CASE QUICKSTOP QUICKSTOP_E2E KVNCDB
# Exit status 0 pass, 1 fail, 77 skipped (not root, or no mount namespaces).
set -u

CASE=$1
PREFIX=/opt/ZOT/KVN-3

fail() {
    echo "FAIL [$CASE]: $*" >&2
    exit 1
}

# --- Outside the namespace: copy the programs, start the inside, watch from the real /proc. ---
if [ "${QS_E2E_INSIDE:-}" != yes ]; then
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root" >&2; exit 77; }
    unshare --mount --propagation private true 2>/dev/null ||
        { echo "SKIP: no mount namespaces" >&2; exit 77; }
    # A sanitizer runtime reads its options and its own name from /proc, which is a plain tmpfs
    # in here; sanitized builds are covered by the unit tests instead.
    if grep -a -q -E '__asan_init|__ubsan_handle_' "$2" "$4"; then
        echo "SKIP: sanitizer build" >&2
        exit 77
    fi
    WORK=$(mktemp -d /tmp/quickstop_e2e.XXXXXX) || exit 1
    trap 'rm -rf "$WORK"' EXIT
    # The programs may live under /opt, which the inside hides.
    mkdir "$WORK/prog"
    cp "$2" "$WORK/prog/quickstop" && cp "$3" "$WORK/prog/quickstop_e2e" &&
        cp "$4" "$WORK/prog/kvncdb" || exit 1
    QS_E2E_INSIDE=yes QS_WORK=$WORK unshare --mount --propagation private bash "$0" "$CASE" &
    inside=$!
    if [ "$CASE" = no_leaks ]; then
        bash "$(dirname "$0")/e2e_watch.sh" "$WORK" || { kill "$inside"; wait "$inside"; exit 1; }
    fi
    wait "$inside"
    exit $?
fi

# --- Inside the namespace. ---
here=$(dirname "$0")
# shellcheck source=SCRIPTDIR/e2e_lib.sh
. "$here/e2e_lib.sh"
# shellcheck source=SCRIPTDIR/e2e_start.sh
. "$here/e2e_start.sh"
# shellcheck source=SCRIPTDIR/e2e_checks.sh
. "$here/e2e_checks.sh"
# shellcheck source=SCRIPTDIR/e2e_failure_action.sh
. "$here/e2e_failure_action.sh"
# shellcheck source=SCRIPTDIR/e2e_process.sh
. "$here/e2e_process.sh"

setup_sandbox
verify_sandbox
setup_stubs

declare -F "case_$CASE" > /dev/null || fail "unknown case"
"case_$CASE"
echo "PASS [$CASE]"
exit 0
