#!/bin/bash
# Runs a command with the installed programs at their real fixed paths, isolated from this node:
#   vorl_ns.sh STAGE_DIR -- COMMAND [ARGS...]
# COMMAND runs in a private mount namespace where /opt is a fresh tmpfs holding a copy of
# STAGE_DIR/opt/ZOT/KVN-3 (with an empty etc/), /etc is an overlay whose writes land in that tmpfs,
# and /tmp is a fresh tmpfs. Nothing written there reaches the node's own files.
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

exec unshare --mount --propagation private -- /bin/bash -c '
    set -euo pipefail
    stage=$1
    shift
    mount -t tmpfs -o mode=0755 vorl-opt /opt
    mkdir -p /opt/.etc-upper /opt/.etc-work /opt/ZOT/KVN-3/etc
    cp -a "$stage/opt/ZOT/KVN-3/." /opt/ZOT/KVN-3/
    mkdir -p /opt/ZOT/KVN-3/etc
    mount -t overlay vorl-etc -o lowerdir=/etc,upperdir=/opt/.etc-upper,workdir=/opt/.etc-work /etc
    mount -t tmpfs -o mode=1777 vorl-tmp /tmp
    # Refuse to go on unless the isolation really is in place.
    [ "$(stat -f -c %T /opt)" = tmpfs ] && [ "$(stat -f -c %T /tmp)" = tmpfs ] &&
        [ "$(stat -f -c %T /etc)" = overlayfs ] || { echo "isolation not in place" >&2; exit 3; }
    exec "$@"
' vorl-ns "$stage" "$@"
