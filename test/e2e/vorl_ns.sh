#!/bin/bash
# Runs a command with the installed programs at their real fixed paths, isolated from this node:
#   vorl_ns.sh STAGE_DIR -- COMMAND [ARGS...]
# COMMAND runs in a private mount namespace where /opt is a fresh tmpfs holding a copy of
# STAGE_DIR/opt/ZOT/KVN-3 (with an empty etc/), /etc is an overlay whose writes land in that tmpfs,
# and /tmp is a fresh tmpfs. Nothing written there reaches the node's own files.
#
# The checkout and the build tree may lie anywhere, under /tmp or /opt included, where the new
# mounts hide them: the staged installation and this directory's test tree (test/, which holds
# every end-to-end script and the helpers they source) are copied into the private tmpfs before
# anything is hidden, and an argument that names a file of the test tree is rewritten to its copy
# under /opt/.vorl-test.
set -euo pipefail

if [ $# -lt 3 ] || [ "$2" != "--" ]; then
    echo "usage: $0 STAGE_DIR -- COMMAND [ARGS...]" >&2
    exit 2
fi
stage=$(cd "$1" && pwd)
shift 2
if [ ! -x "$stage/opt/ZOT/KVN-3/bin/vorl" ]; then
    echo "$0: no staged installation under $stage" >&2
    exit 2
fi
tests=$(cd "$(dirname "$0")/.." && pwd -P)
args=()
# Other files and directories named by an argument (such as a build tree's test programs) that lie
# under /tmp or /opt, which the namespace hides, are copied too: copy N goes to
# /opt/.vorl-arg/N/NAME.
copies=()
for a in "$@"; do
    real=$(realpath -e -- "$a" 2>/dev/null || true)
    case $real in
    "$tests"/*) args+=("/opt/.vorl-test/${real#"$tests"/}") ;;
    /tmp/* | /opt/*)
        copies+=("$real")
        args+=("/opt/.vorl-arg/${#copies[@]}/$(basename "$real")")
        ;;
    *) args+=("$a") ;;
    esac
done

# An empty directory of this node, only a mount point inside the namespace.
hold=$(mktemp -d /tmp/vorl-ns.XXXXXX)
trap 'rmdir "$hold"' EXIT

# Not exec'd: the mount point is removed afterwards.
rc=0
# shellcheck disable=SC2016 # the script expands its variables inside the namespace
unshare --mount --propagation private -- /bin/bash -c '
    set -euo pipefail
    stage=$1 tests=$2 hold=$3 ncopies=$4
    shift 4
    copies=("${@:1:ncopies}")
    shift "$ncopies"
    # Fill the private tmpfs while every source is still in sight, then move it onto /opt.
    mount -t tmpfs -o mode=0755 vorl-opt "$hold"
    mkdir -p "$hold/.etc-upper" "$hold/.etc-work" "$hold/ZOT/KVN-3" "$hold/.vorl-test"
    cp -a "$stage/opt/ZOT/KVN-3/." "$hold/ZOT/KVN-3/"
    mkdir -p "$hold/ZOT/KVN-3/etc"
    cp -a "$tests/." "$hold/.vorl-test/"
    for i in "${!copies[@]}"; do
        mkdir -p "$hold/.vorl-arg/$((i + 1))"
        cp -a "${copies[$i]}" "$hold/.vorl-arg/$((i + 1))/"
    done
    mount --move "$hold" /opt
    mount -t overlay vorl-etc -o lowerdir=/etc,upperdir=/opt/.etc-upper,workdir=/opt/.etc-work /etc
    mount -t tmpfs -o mode=1777 vorl-tmp /tmp
    # Refuse to go on unless the isolation really is in place.
    [ "$(stat -f -c %T /opt)" = tmpfs ] && [ "$(stat -f -c %T /tmp)" = tmpfs ] &&
        [ "$(stat -f -c %T /etc)" = overlayfs ] && [ -x /opt/ZOT/KVN-3/bin/vorl ] ||
        { echo "isolation not in place" >&2; exit 3; }
    # The working directory may be hidden now; nothing may be written through it.
    cd /
    exec "$@"
' vorl-ns "$stage" "$tests" "$hold" "${#copies[@]}" "${copies[@]}" "${args[@]}" || rc=$?
exit $rc
