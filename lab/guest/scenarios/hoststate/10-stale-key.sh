# Stale key: the host's key file changed while its old key is still
# registered through its nexus; the new key replaces the old one.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
a1=$(dev A d1) b1=$(dev B d1) a2=$(dev A d2)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)

narrate "host A's old key is registered on a free disc, then its key file changes"
on A sg_persist -n -o -G -S "0x$kA" "$a2" >/dev/null
expect_keys d2 "$kA"
kN=5a1e5a1e$(echo "$kA" | cut -c9-16)
set_host_key A "$kN"
on A vorl "$a2" PGR3_RESERVE
expect_rc 0
expect_output "About to reserve disk $a2..." \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kN")]" \
    "Registering PGR3 key [$(colon "$kN")] on disk" \
    "Attempt to replace [$(colon "$kA")] with my key [$(colon "$kN")]" \
    "$a2: successfully reserved." \
    "Disk is reserved."
expect_keys d2 "$kN"
expect_holder d2 "$kN" 5
expect_registry A "$a2"

narrate "the same with host B's key listed first and host B holding the disc"
set_host_key A "$kA"
on B vorl "$b1" PGR3_RESERVE
on A sg_persist -n -o -G -S "0x$kA" "$a1" >/dev/null
expect_keys d1 "$kA" "$kB"
set_host_key A "$kN"
on A vorl "$a1" PGR3_TAKE
expect_rc 0
expect_output "About to take reservation on $a1..." \
    "Found key from other node [$(colon "$kB")] != my key [$(colon "$kN")]" \
    "Found key from other node [$(colon "$kA")] != my key [$(colon "$kN")]" \
    "Registering PGR3 key [$(colon "$kN")] on disk" \
    "Attempt to replace [$(colon "$kB")] with my key [$(colon "$kN")]" \
    "Attempt to replace [$(colon "$kA")] with my key [$(colon "$kN")]" \
    "Disk reserved by a different key [$(colon "$kB")] - continuing with preempt..." \
    "PREEMPT_CLEAR successfully took reservation." \
    "Disk is reserved by this node."
expect_keys d1 "$kN"
expect_holder d1 "$kN" 5
set_host_key A "$kA"
