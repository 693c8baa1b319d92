#!/bin/bash
# The Debian package: its control data and exact contents, its maintainer scripts, and an install
# and removal with dpkg in a private mount namespace whose root is an overlay of this machine's
# (writes land in a tmpfs and vanish with the namespace). Needs root.
#
# usage: package_test.sh DEB|DIR WITH_FENCE_AGENT(0|1)   (DIR: the one .deb in it)
# The debug-symbols package beside the .deb, when there, is installed and removed with it.
# Exit status 0 pass, 1 fail, 77 skipped (not root, or no mount namespaces).
set -uo pipefail

DEB=$1
if [ -d "$DEB" ]; then
    debs=("$DEB"/*.deb)
    DEB=${debs[0]}
fi
DEB=$(realpath -e -- "$DEB") || exit 1
FENCE=$2
PREFIX=/opt/ZOT/KVN-3
VERSION=$(dpkg-deb -f "$DEB" Version)
DDEB=$(dirname "$DEB")/kvn3-fencing-dbgsym_${VERSION}_$(dpkg-deb -f "$DEB" Architecture).ddeb
failed=0

fail() {
    echo "FAIL: $*" >&2
    failed=1
}

# --- Outside: control data and contents, then the namespace, then this machine untouched. ---
if [ "${PKG_TEST_INSIDE:-}" != yes ]; then
    [ "$(id -u)" = 0 ] || { echo "SKIP: needs root" >&2; exit 77; }
    unshare --mount --propagation private true 2>/dev/null ||
        { echo "SKIP: no mount namespaces" >&2; exit 77; }

    field() { dpkg-deb -f "$DEB" "$1"; }
    [ "$(field Package)" = kvn3-fencing ] || fail "package name: $(field Package)"
    [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture"
    grep -qE '(^|, )libc6( |,|$)' <<<"$(field Depends)" || fail "Depends lacks libc6: $(field Depends)"
    grep -q multipath <<<"$(field Depends)" && fail "multipath-tools must only be recommended"
    [ "$(field Recommends)" = "multipath-tools, libudev1" ] || fail "Recommends: $(field Recommends)"

    expected="/lib/systemd/system/quickstop.service
/opt/ZOT/KVN-3/bin/kvncdb
/opt/ZOT/KVN-3/bin/quickstop
/opt/ZOT/KVN-3/bin/vorl
/opt/ZOT/KVN-3/bin/vorl-mp
/opt/ZOT/KVN-3/lib/systemd/system/quickstop.service
/usr/share/bash-completion/completions/vorl
/usr/share/doc/kvn3-fencing/changelog.Debian.gz
/usr/share/doc/kvn3-fencing/copyright
/usr/share/lintian/overrides/kvn3-fencing
/usr/share/man/man8/kvncdb.8.gz
/usr/share/man/man8/quickstop.8.gz
/usr/share/man/man8/vorl.8.gz"
    if [ "$FENCE" = 1 ]; then
        expected=$(printf '%s\n%s\n%s\n%s' "$expected" /opt/ZOT/KVN-3/sbin/fence_kvn3 \
            "/usr/sbin/fence_kvn3 -> /opt/ZOT/KVN-3/sbin/fence_kvn3" \
            /usr/share/man/man8/fence_kvn3.8.gz)
    fi
    # Regular files and links, as "path" or "path -> target"; directories left out.
    contents=$(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); sub(/^\./, ""); print }' | sort)
    [ "$contents" = "$(sort <<<"$expected")" ] ||
        fail "contents differ:$(diff <(sort <<<"$expected") <(echo "$contents") | sed 's/^/  /')"
    dpkg-deb -c "$DEB" | awk '{ print $2 }' | grep -qv '^root/root$' && fail "files not owned by root"
    # Modes: directories and programs 0755, every other file 0644.
    modes=$(dpkg-deb -c "$DEB" | awk '$1 !~ /^(drwxr-xr-x|-rwxr-xr-x|-rw-r--r--|lrwxrwxrwx)$/')
    [ -z "$modes" ] || fail "unusual modes:"$'\n'"$modes"
    dpkg-deb -c "$DEB" | awk '$1 == "-rwxr-xr-x" { print $6 }' | grep -qvE '^\./opt/ZOT/KVN-3/s?bin/' &&
        fail "executable outside the programs' directories"

    # Compressed files (manual pages, changelog): gzip -9 without name or time stamp, that is header
    # bytes 3 to 7 (flags, time) all zero and byte 8 (extra flags) 2, the highest compression.
    doc=$(mktemp -d)
    dpkg-deb -x "$DEB" "$doc"
    while IFS= read -r -d '' gz; do
        [ "$(od -An -tx1 -j3 -N6 "$gz" | tr -d ' ')" = 000000000002 ] ||
            fail "${gz#"$doc"} carries a name or time stamp, or is not gzip -9"
    done < <(find "$doc" -name '*.gz' -print0)
    # The changelog's top entry is this package's version.
    top=$(gzip -dc "$doc/usr/share/doc/kvn3-fencing/changelog.Debian.gz" | head -1)
    [[ "$top" == "kvn3-fencing ($VERSION) "* ]] || fail "changelog's top entry '$top' is not $VERSION"
    head -1 "$doc/usr/share/doc/kvn3-fencing/copyright" |
        grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
        fail "copyright file not in the machine-readable format"
    rm -rf "$doc"

    # Maintainer scripts: the watchdog is never enabled, started or stopped by them.
    ctl=$(mktemp -d)
    dpkg-deb -e "$DEB" "$ctl/DEBIAN"
    for s in postinst prerm postrm; do
        [ -x "$ctl/DEBIAN/$s" ] || fail "no executable $s"
    done
    [ ! -e "$ctl/DEBIAN/preinst" ] || fail "unexpected preinst"
    # Commands only: comment lines and the messages printed are left out.
    cat "$ctl"/DEBIAN/post* "$ctl"/DEBIAN/prerm | grep -vE '^\s*#|echo' |
        grep -E 'systemctl +(.* )?(enable|start|restart|stop|reenable|preset|mask)|deb-systemd|invoke-rc\.d|update-rc\.d' &&
        fail "a maintainer script changes the watchdog's state"
    rm -rf "$ctl"

    machine_state() {
        dpkg-query -W -f='${Status}\n' kvn3-fencing kvn3-fencing-dbgsym 2>&1
        for f in /opt/ZOT /lib/systemd/system/quickstop.service /usr/sbin/fence_kvn3 \
            /usr/share/man/man8/vorl.8.gz /usr/share/bash-completion/completions/vorl \
            /usr/share/doc/kvn3-fencing /usr/share/lintian/overrides/kvn3-fencing \
            /etc/systemd/system/multi-user.target.wants/quickstop.service; do
            if [ -e "$f" ] || [ -L "$f" ]; then echo "$f present"; else echo "$f absent"; fi
        done
    }
    before=$(machine_state)
    # An empty directory of this machine, only a mount point inside the namespace.
    scratch=$(mktemp -d /tmp/pkg-test.XXXXXX) || exit 1
    PKG_TEST_INSIDE=yes PKG_SCRATCH=$scratch unshare --mount --propagation private \
        bash "$0" "$DEB" "$FENCE" || failed=1
    rmdir "$scratch"
    [ "$before" = "$(machine_state)" ] ||
        fail "this machine changed:$(diff <(echo "$before") <(machine_state))"
    [ $failed = 0 ] && echo "PASS"
    exit $failed
fi

# --- Inside the namespace: a root of our own, an overlay over this machine's. ---
mine=$(readlink /proc/self/ns/mnt)
[ "$mine" != "$(readlink /proc/$PPID/ns/mnt)" ] || { echo "FAIL: not in a private namespace" >&2; exit 1; }
scratch=$PKG_SCRATCH
{ [ -d "$scratch" ] && [ -z "$(ls -A "$scratch")" ]; } || { echo "FAIL: no empty scratch directory" >&2; exit 1; }
mount -t tmpfs -o mode=0755 pkg-test "$scratch" || exit 1
mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
R=$scratch/root
mount -t overlay pkg-root -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$R" || exit 1
# The root file system alone: its /proc, /dev and /run are empty directories. A process list of
# our own for the removal check, with the reboot trigger covered; a /dev with the null device; no
# systemd runs in here.
mount -t proc pkg-proc "$R/proc" || exit 1
if [ -e "$R/proc/sysrq-trigger" ]; then
    mount --bind /dev/null "$R/proc/sysrq-trigger" || exit 1
fi
mount -t tmpfs -o mode=0755 pkg-dev "$R/dev" && mknod -m 0666 "$R/dev/null" c 1 3 || exit 1
mount -t tmpfs -o mode=0755 pkg-run "$R/run" || exit 1
{ [ "$(stat -f -c %T "$R")" = overlayfs ] &&
    { [ ! -e "$R/proc/sysrq-trigger" ] || [ "$(stat -c %t:%T "$R/proc/sysrq-trigger")" = 1:3 ]; }; } ||
    { echo "FAIL: isolation not in place" >&2; exit 1; }
cp "$DEB" "$R/tmp/kvn3.deb"
[ -f "$DDEB" ] && cp "$DDEB" "$R/tmp/kvn3-dbgsym.ddeb"
in_root() { chroot "$R" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }

# Install.
# Nothing below means anything without the installation.
out=$(in_root dpkg -i /tmp/kvn3.deb 2>&1) || { fail "dpkg -i: $out"; exit 1; }
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
[ "$(in_root dpkg-query -W -f='${Status}' kvn3-fencing)" = "install ok installed" ] || fail "not installed"
for f in bin/vorl bin/vorl-mp bin/quickstop bin/kvncdb; do
    [ -x "$R$PREFIX/$f" ] || fail "$PREFIX/$f missing"
done
grep -qx "ExecStart=$PREFIX/bin/quickstop" "$R/lib/systemd/system/quickstop.service" ||
    fail "unit does not start $PREFIX/bin/quickstop"
# The unit points at its manual page, and the page it names is installed.
grep -qx "Documentation=man:quickstop(8)" "$R/lib/systemd/system/quickstop.service" ||
    fail "unit names no manual page"
[ -f "$R/usr/share/man/man8/quickstop.8.gz" ] || fail "the unit's manual page is not installed"
for page in vorl quickstop kvncdb; do
    gzip -t "$R/usr/share/man/man8/$page.8.gz" || fail "$page.8.gz is no gzip file"
done
if [ "$FENCE" = 1 ]; then
    { [ "$(readlink "$R/usr/sbin/fence_kvn3")" = "$PREFIX/sbin/fence_kvn3" ] && [ -x "$R$PREFIX/sbin/fence_kvn3" ]; } ||
        fail "/usr/sbin/fence_kvn3 does not lead to the agent"
fi
# The programs start with what the package depends on.
# The programs' version is the package's without its Debian revision.
out=$(in_root "$PREFIX/bin/vorl" -V 2>&1)
grep -qF "VORL version ${VERSION%-*} " <<<"$out" || fail "installed vorl -V: $out (package $VERSION)"
# The debug symbols install beside the programs, where debuggers look for them by build ID, and
# go again with their package.
if [ -f "$DDEB" ]; then
    out=$(in_root dpkg -i /tmp/kvn3-dbgsym.ddeb 2>&1) || fail "dpkg -i of the debug symbols: $out"
    id=$(readelf -n "$R$PREFIX/bin/vorl" | sed -n 's/^ *Build ID: \([0-9a-f]*\)$/\1/p')
    debug=/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -n "$id" ] || fail "the installed vorl has no build ID"
    [ -f "$R$debug" ] || fail "no debug file $debug for the installed vorl"
    out=$(in_root dpkg -P kvn3-fencing-dbgsym 2>&1) || fail "dpkg -P of the debug symbols: $out"
    [ ! -e "$R$debug" ] || fail "$debug left after purging the debug symbols"
fi
# Neither enabled nor started.
[ -z "$(find "$R/etc/systemd" -name 'quickstop*' 2>/dev/null)" ] || fail "the unit was enabled"
for exe in "$R"/proc/[0-9]*/exe; do
    [ "$exe" -ef "$R$PREFIX/bin/quickstop" ] && fail "quickstop was started"
done

# Removal while the watchdog runs is refused. A stand-in at the watchdog's path (the real one
# must never run here): a copy of sleep.
cp "$R/bin/sleep" "$R$PREFIX/bin/quickstop"
chroot "$R" "$PREFIX/bin/quickstop" 60 &
sleeper=$!
sleep 0.2
out=$(in_root dpkg -r kvn3-fencing 2>&1) && fail "removal went on while quickstop runs"
grep -q "Stop it first" <<<"$out" || fail "refusal does not say what to do: $out"
# shellcheck disable=SC2016 # dpkg-query's format, not the shell's
[ "$(in_root dpkg-query -W -f='${db:Status-Status}' kvn3-fencing)" = installed ] ||
    fail "package not left installed after the refusal"
[ -x "$R$PREFIX/bin/vorl" ] || fail "vorl removed although the removal was refused"
kill "$sleeper"
wait "$sleeper" 2>/dev/null

# Removal and purge: the programs and system files go, the node's own state stays.
mkdir -p "$R$PREFIX/etc"
printf '01234567' >"$R$PREFIX/etc/.scsi_key"
out=$(in_root dpkg -r kvn3-fencing 2>&1) || fail "dpkg -r: $out"
out=$(in_root dpkg -P kvn3-fencing 2>&1) || fail "dpkg -P: $out"
for f in $PREFIX/bin /lib/systemd/system/quickstop.service /usr/sbin/fence_kvn3 \
    /usr/share/man/man8/vorl.8.gz /usr/share/bash-completion/completions/vorl \
    /usr/share/doc/kvn3-fencing /usr/share/lintian/overrides/kvn3-fencing; do
    [ -e "$R$f" ] || [ -L "$R$f" ] && fail "$f left after purge"
done
[ "$(cat "$R$PREFIX/etc/.scsi_key")" = 01234567 ] || fail "purge removed the host key"
in_root dpkg-query -W kvn3-fencing >/dev/null 2>&1 && fail "package still known to dpkg"
exit $failed
