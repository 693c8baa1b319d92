# Registration per path through the multipath library: host A's key is
# registered through path A of d4 only (by hand), so the key is listed while
# path A2 of the map holds no registration. vorl-mp's reserve through the map
# sends REGISTER AND IGNORE EXISTING KEY, which the library sends down every
# path: both are registered afterwards and both can write.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
m=$(lab_multipath_setup d4)
map=${m%% *} dm=/dev/${m#* }
[ -n "${m#* }" ] && ok "map $map is $dm" || { fail "no multipath map"; exit 1; }
a4=$(dev A d4) a24=$(dev A2 d4)
on_quiet A vorl-mp -I
kA=$(host_key A)

narrate "host A's key registered through path A only"
in_host A sg_persist -n -o -G -S "$kA" "$a4" >/dev/null 2>&1
expect_keys d4 "$kA"

narrate "a reserve through the map registers every path"
on A vorl-mp "$dm" PGR3_RESERVE
expect_rc 0
expect_output "About to reserve disk $dm..." \
    "$dm: successfully reserved." \
    "Disk is reserved."
expect_keys d4 "$kA" "$kA"
expect_holder d4 "$kA" 5
for node in "$a4" "$a24"; do
    on A sg_raw -s 512 -i /dev/zero "$node" 2a 00 00 00 00 00 00 00 01 00
    expect_rc 0
done
on A vorl-mp -a
expect_rc 0
expect_stdout
