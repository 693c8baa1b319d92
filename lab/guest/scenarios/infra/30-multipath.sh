# dm-multipath over host A's two paths, driven by mpathpersist.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
KA=a1a1a1a1a1a1a1a1
KB=b2b2b2b2b2b2b2b2
m=$(lab_multipath_setup d4)
map=${m%% *} dm=${m#* }
[ -n "$dm" ] && ok "map $map is /dev/$dm" || fail "no multipath map for d4"
on A env DM_DISABLE_UDEV=1 multipath -ll
on A readlink "/dev/mapper/$map"
expect_stdout "../$dm"
in_host A sh -c "sed -i 's/^defaults {/defaults {\n    reservation_key 0x$KA/' /etc/multipath.conf"
on A mpathpersist --out --register --param-sark=0x$KA "/dev/mapper/$map"
expect_rc 0
expect_keys d4 $KA $KA
on A mpathpersist --out --reserve --param-rk=0x$KA --prout-type=5 "/dev/$dm"
expect_rc 0
expect_holder d4 $KA 5
on A mpathpersist --in -k "/dev/$dm"
expect_rc 0
# A RELEASE with another type than the reservation's: the target refuses
# it, yet the library answers success and the reservation stays.
on A mpathpersist --out --release --param-rk=0x$KA --prout-type=3 "/dev/$dm"
expect_rc 0
expect_holder d4 $KA 5
expect_keys d4 $KA $KA
on B sg_persist -n -o -G -S 0x$KB "$(dev B d4)"
on B sg_persist -n -o -A -K 0x$KB -S 0x$KA -T 5 "$(dev B d4)"
expect_rc 0
expect_keys d4 $KB
expect_holder d4 $KB 5
lab_write_multipath_conf /lab/hosts/A/etc/multipath.conf
