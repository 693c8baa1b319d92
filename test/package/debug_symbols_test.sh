#!/bin/bash
# The stripped programs of the Debian package and their debug-symbols package: each program has
# no symbol table, debug section or .comment left, keeps its build ID, its exported symbols and
# the hardening of cmake/vorl_build_flags.cmake, and names its debug file in a .gnu_debuglink whose checksum
# matches; each debug file sits at /usr/lib/debug/.build-id/XX/YYYY.debug of the program's build
# ID, with that build ID, its debug information and its symbols. The -dbgsym package's control
# data are Debian's for automatic debug packages, Build-Ids naming exactly the programs.
#
# usage: debug_symbols_test.sh DIR HARDENED(0|1) FORTIFIED(0|1) DEBUG_INFO(0|1)
#   DIR: the one .deb and its -dbgsym .ddeb; HARDENED, FORTIFIED: as the tree was configured
#   (check_hardening.sh's argument); DEBUG_INFO: whether the build type compiles with -g (the
#   debug files hold symbol tables in any case).
# Exit status 0 pass, 1 fail.
set -uo pipefail

dir=$1 hardened=$2 fortified=$3 debug_info=$4
failed=0
fail() {
    echo "FAIL: $*" >&2
    failed=1
}

debs=("$dir"/*.deb)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then
    echo "FAIL: not one .deb in $dir" >&2
    exit 1
fi
deb=${debs[0]}
package=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
arch=$(dpkg-deb -f "$deb" Architecture)
ddeb=$dir/${package}-dbgsym_${version}_$arch.ddeb
[ -f "$ddeb" ] || { echo "FAIL: no debug-symbols package $ddeb" >&2; exit 1; }

# Control data.
field() { dpkg-deb -f "$ddeb" "$1"; }
for expected in "Package=$package-dbgsym" "Source=$package" "Version=$version" \
    "Architecture=$arch" "Depends=$package (= $version)" "Auto-Built-Package=debug-symbols" \
    "Section=debug" "Priority=optional"; do
    name=${expected%%=*}
    [ "$(field "$name")" = "${expected#*=}" ] || fail "$name: '$(field "$name")', not '${expected#*=}'"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/main" && dpkg-deb -x "$ddeb" "$work/dbgsym" || exit 1

# (A debug file has no program interpreter left, which readelf mentions.)
build_id() { readelf -n "$1" 2>/dev/null | sed -n 's/^ *Build ID: \([0-9a-f]\{2,\}\)$/\1/p'; }

# The debug link: the debug file's name, NUL-padded to 4 bytes, then its CRC-32 (little-endian).
debuglink_matches() {
    local program=$1 debug=$2
    objcopy --dump-section .gnu_debuglink="$work/link" "$program" "$work/out" 2>/dev/null || return 1
    python3 - "$work/link" "$debug" <<'EOF'
import struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")]
crc, = struct.unpack("<I", link[-4:])
data = open(sys.argv[2], "rb").read()
sys.exit(0 if name.decode() == sys.argv[2].rsplit("/", 1)[1] and crc == zlib.crc32(data) else 1)
EOF
}

programs=()
ids=()
while IFS= read -r -d '' file; do
    readelf -h "$file" >/dev/null 2>&1 || continue
    rel=${file#"$work/main"}
    programs+=("$file")
    sections=$(readelf -S -W "$file")
    grep -qE '\] \.(symtab|debug_[a-z]+|comment) ' <<<"$sections" && fail "$rel: not stripped"
    id=$(build_id "$file")
    [ -n "$id" ] || { fail "$rel: no build ID"; continue; }
    ids+=("$id")
    debug=$work/dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || { fail "$rel: no debug file for build ID $id"; continue; }
    [ "$(build_id "$debug")" = "$id" ] || fail "$rel: its debug file has another build ID"
    if [ "$debug_info" = 1 ]; then
        grep -qE '\] \.debug_info ' <(readelf -S -W "$debug" 2>/dev/null) ||
            fail "$rel: no .debug_info in its debug file"
    fi
    grep -qE ' T main$' <(nm "$debug") || fail "$rel: no symbol main in its debug file"
    debuglink_matches "$file" "$debug" || fail "$rel: .gnu_debuglink does not name its debug file"
done < <(find "$work/main" -type f -print0 | sort -z)
[ ${#programs[@]} -ge 4 ] || fail "only ${#programs[@]} programs in the package"

# Build-Ids names exactly the programs' build IDs, and the package holds no other debug file.
want=$(printf '%s\n' "${ids[@]}" | sort -u)
[ "$(field Build-Ids | tr ' ' '\n' | sort)" = "$want" ] || fail "Build-Ids: $(field Build-Ids)"
have=$(cd "$work/dbgsym/usr/lib/debug/.build-id" && find . -type f | sed 's|^\./\(..\)/\(.*\)\.debug$|\1\2|' | sort)
[ "$have" = "$want" ] || fail "debug files differ from the programs:$(diff <(echo "$want") <(echo "$have"))"
[ "$(readlink "$work/dbgsym/usr/share/doc/$package-dbgsym")" = "$package" ] ||
    fail "/usr/share/doc/$package-dbgsym does not lead to $package"

# Stripping kept the dynamic symbols vorl exports to the multipath libraries.
for program in "$work"/main/opt/ZOT/KVN-3/bin/vorl "$work"/main/opt/ZOT/KVN-3/bin/vorl-mp; do
    exports=$(nm -D --defined-only "$program" | awk '{ print $3 }')
    for symbol in udev logsink get_multipath_config put_multipath_config; do
        grep -qx "$symbol" <<<"$exports" || fail "${program#"$work/main"} no longer exports $symbol"
    done
done

# Stripping kept the hardening.
if [ "$hardened" = 1 ]; then
    "$(dirname "$0")/../hardening/check_hardening.sh" "$fortified" "${programs[@]}" || failed=1
fi
[ $failed = 0 ] && echo "PASS: ${#programs[@]} stripped programs, $(wc -l <<<"$want") debug files in $(basename "$ddeb")"
exit $failed
