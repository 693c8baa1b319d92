# The lab itself: every disc answers on every path with one identity, each
# host sees only its own paths and has its own configuration directories.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
for d in $LAB_DISCS; do
    ids=$(for p in $LAB_PATHS; do cat "/sys/block/$(basename "$(dev "$p" "$d")")/device/wwid"; done | sort -u)
    if [ "$(echo "$ids" | wc -l)" = 1 ]; then
        ok "$d has one designator on all paths: $ids"
    else
        fail "$d designators differ: $ids"
    fi
done
on A ls /dev
for p in A A2; do
    for d in $LAB_DISCS; do
        blk=$(dev "$p" "$d")
        grep -qx "${blk#/dev/}" "$OUT" && ok "A sees $blk" || fail "A lacks $blk"
    done
done
for d in $LAB_DISCS; do
    blk=$(dev B "$d")
    grep -qx "${blk#/dev/}" "$OUT" && fail "A sees B's $blk" || ok "A cannot see B's $blk"
done
in_host A touch "$KVN_ETC/probe-a"
[ -e /lab/hosts/A/kvn/probe-a ] && [ ! -e /lab/hosts/B/kvn/probe-a ] &&
    ok "A's /opt/ZOT/KVN-3/etc is private" || fail "A's /opt/ZOT/KVN-3/etc is not private"
rm -f /lab/hosts/A/kvn/probe-a
in_host B sh -c 'echo "# b" >>/etc/multipath.conf'
grep -q '^# b' /lab/hosts/B/etc/multipath.conf && ! grep -q '^# b' /lab/hosts/A/etc/multipath.conf &&
    ok "B's /etc/multipath.conf is private" || fail "B's /etc/multipath.conf is not private"
lab_write_multipath_conf /lab/hosts/B/etc/multipath.conf
