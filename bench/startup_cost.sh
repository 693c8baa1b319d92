#!/bin/bash
# Fixed cost of one vorl run, in instructions counted by callgrind (repeatable, unlike seconds):
# the watchdog starts `vorl -a` every second on every node.
#   bench/startup_cost.sh [BUILD_DIR]      (needs root: runs the installed program in a namespace)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
stage=$build/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/ZOT/KVN-3 >/dev/null

# shellcheck disable=SC2016 # the script expands its variables inside the namespace
"$here/../test/e2e/vorl_ns.sh" "$stage" -- /bin/bash -c '
    count() {
        local label=$1; shift
        local out
        out=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" 2>&1 >/dev/null |
              sed -n "s/.*Collected : \([0-9]*\).*/\1/p")
        printf "| %-48s | %12s |\n" "$label" "$out"
    }
    echo "| run | instructions |"
    echo "|---|---:|"
    count "/bin/true (process start floor)" /bin/true
    count "vorl -a, no reserved discs" /opt/ZOT/KVN-3/bin/vorl -a
    # One listed disc that cannot be opened: the store, the host key and one check thread. The
    # first run makes the key file; the second is the one counted.
    echo /dev/vorl-no-such-disc >/opt/ZOT/KVN-3/etc/.reserved_drives
    /opt/ZOT/KVN-3/bin/vorl -a >/dev/null
    count "vorl -a, one listed disc that cannot be opened" /opt/ZOT/KVN-3/bin/vorl -a
    rm -f /opt/ZOT/KVN-3/etc/.reserved_drives
    count "vorl -h" /opt/ZOT/KVN-3/bin/vorl -h
    count "vorl /dev/null SCSI_TUR" /opt/ZOT/KVN-3/bin/vorl /dev/null SCSI_TUR
'
