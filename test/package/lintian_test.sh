#!/bin/bash
# lintian over the Debian package and its debug-symbols package: no error and no warning, and no
# override in effect but the agreed one, the programs' fixed location under /opt
# (packaging/debian/lintian-overrides says why). An override lintian no longer needs, or one it
# cannot match, fails too, so the list stays what the package really needs.
#
# usage: lintian_test.sh DIR   (DIR: the one .deb and its -dbgsym .ddeb)
# Exit status 0 pass, 1 fail.
set -uo pipefail

dir=$1
debs=("$dir"/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: not one .deb in $dir" >&2
    exit 1
fi
deb=${debs[0]}
package=$(dpkg-deb -f "$deb" Package)
ddeb=$dir/${package}-dbgsym_$(dpkg-deb -f "$deb" Version)_$(dpkg-deb -f "$deb" Architecture).ddeb
[ -f "$ddeb" ] || { echo "FAIL: no debug-symbols package $ddeb" >&2; exit 1; }
command -v lintian >/dev/null || { echo "FAIL: lintian is not installed (scripts/install-deps)" >&2; exit 1; }

# The agreed overrides, as lintian shows them in effect: tag and context.
agreed="^O: $package: dir-or-file-in-opt \[opt/ZOT/"

# Infos too, for the override tags; --fail-on none: the verdict is ours, a failing lintian is not.
out=$(lintian --display-info --show-overrides --fail-on none "$deb" "$ddeb" 2>&1)
status=$?
echo "$out" | grep -v "^N:"
[ $status = 0 ] || { echo "FAIL: lintian failed ($status)" >&2; exit 1; }
failed=0
findings=$(grep -E '^[EW]: ' <<<"$out")
[ -z "$findings" ] || { echo "FAIL: lintian errors or warnings:" >&2; echo "$findings" >&2; failed=1; }
overrides=$(grep -E '^O: ' <<<"$out" | grep -vE "$agreed")
[ -z "$overrides" ] || { echo "FAIL: overrides not agreed:" >&2; echo "$overrides" >&2; failed=1; }
grep -qE "$agreed" <<<"$out" || { echo "FAIL: the agreed override is not in effect" >&2; failed=1; }
stale=$(grep -E '^[A-Z]: .*(unused-override|mismatched-override|malformed-override)' <<<"$out")
[ -z "$stale" ] || { echo "FAIL: overrides that match nothing:" >&2; echo "$stale" >&2; failed=1; }
[ $failed = 0 ] && echo "PASS: lintian $(lintian --print-version): no error or warning in $(basename "$deb") and $(basename "$ddeb")"
exit $failed
