# Persistent reservations between the two hosts with sg_persist alone.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
KA=a1a1a1a1a1a1a1a1
KB=b2b2b2b2b2b2b2b2
a=$(dev A d1)
b=$(dev B d1)
on A sg_persist -n -o -G -S 0x$KA "$a"
expect_rc 0
on A sg_persist -n -o -R -K 0x$KA -T 5 "$a"
expect_rc 0
expect_keys d1 $KA
expect_holder d1 $KA 5
on B sg_persist -n -o -G -S 0x$KB "$b"
expect_rc 0
on B sg_persist -n -o -R -K 0x$KB -T 5 "$b"
expect_rc 24
expect_holder d1 $KA 5
t0=$(cut -d' ' -f1 /proc/uptime)
on B sg_persist -n -o -A -K 0x$KB -S 0x$KA -T 5 "$b"
t1=$(cut -d' ' -f1 /proc/uptime)
expect_rc 0
say "    PREEMPT AND ABORT took $(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }') s (with process start)"
expect_keys d1 $KB
expect_holder d1 $KB 5
on A sg_turs "$a"
expect_rc 6
on A sg_turs "$a"
expect_rc 0
on B sg_persist -n -o -L -K 0x$KB -T 5 "$b"
expect_rc 0
expect_holder d1 none
on B sg_persist -n -o -G -K 0x$KB -S 0 "$b"
expect_rc 0
expect_keys d1
