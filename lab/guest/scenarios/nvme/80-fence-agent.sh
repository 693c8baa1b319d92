# The fence agent's on / off / status on NVMe namespaces, read back with nvme-cli. This image has
# no Pacemaker: small stand-ins for crm_node and crm_attribute answer the membership (nodeA,
# nodeB) and the node attributes from files; the agent with a real cluster is the SCSI cluster
# groups' subject.
type lab_guard >/dev/null 2>&1 && lab_guard || exit 1  # only inside the lab VM
# shellcheck source=../../nvme.sh
. /lab/nvme.sh
nvme_begin two-hosts || return 1
a1=$(nvme_dev A 1) a2=$(nvme_dev A 2) b1=$(nvme_dev B 1) b2=$(nvme_dev B 2)
on_quiet A vorl -I
on_quiet B vorl -I
kA=$(host_key A) kB=$(host_key B)
# The agent where the package puts it (this image links no /usr/sbin/fence_kvn3).
FENCE=/opt/ZOT/KVN-3/sbin/fence_kvn3

mkdir -p /run/lab/crm /usr/sbin
cat >/usr/sbin/crm_node <<'STUB'
#!/bin/busybox sh
# Stand-in for crm_node -l: the two lab nodes, members.
[ "$1" = -l ] || exit 1
printf '1 nodeA member\n2 nodeB member\n'
STUB
cat >/usr/sbin/crm_attribute <<'STUB'
#!/bin/busybox sh
# Stand-in for crm_attribute --type nodes --node N --name A --query --quiet | --update V: one
# file per node and attribute under /run/lab/crm; 105 when the attribute is not set.
node= name= op= value=
while [ $# -gt 0 ]; do
    case $1 in
    --node) node=$2; shift ;;
    --name) name=$2; shift ;;
    --query) op=query ;;
    --update) op=update; value=$2; shift ;;
    esac
    shift
done
f=/run/lab/crm/$node.$name
case $op in
query) [ -f "$f" ] || exit 105; cat "$f" ;;
update) echo "$value" >"$f" ;;
*) exit 1 ;;
esac
STUB
chmod 755 /usr/sbin/crm_node /usr/sbin/crm_attribute
rm -f /run/lab/crm/*

narrate "each node unfences itself (on): its key registered and published"
on A $FENCE -o on -n nodeA -d "$a1,$a2"
expect_rc 0
on B $FENCE -o on -n nodeB -d "$b1,$b2"
expect_rc 0
expect_nvme_registrants 1 "A:$kA" "B:$kB"
expect_nvme_registrants 2 "A:$kA" "B:$kB"
[ "$(cat /run/lab/crm/nodeB.kvn3_key 2>/dev/null)" = "$kB" ] && ok "nodeB published $kB" ||
    fail "nodeB published [$(cat /run/lab/crm/nodeB.kvn3_key 2>/dev/null)]"

expect_nvme_holder 1 "A:$kA 3"

narrate "host B takes both namespaces, nodeA unfences itself again; nodeA fences nodeB"
on B vorl "$b1" PGR3_TAKE
expect_rc 0
on B vorl "$b2" PGR3_TAKE
expect_rc 0
on A $FENCE -o on -n nodeA -d "$a1,$a2"
expect_rc 0
expect_nvme_registrants 1 "A:$kA" "B:$kB"
expect_nvme_holder 1 "B:$kB 3"
on A $FENCE -o status -n nodeB -d "$a1,$a2"
expect_rc 0
expect_stdout "Status: ON"
on A $FENCE -o off -n nodeB -d "$a1,$a2"
expect_rc 0
expect_nvme_registrants 1 "A:$kA"
expect_nvme_registrants 2 "A:$kA"
expect_nvme_holder 1 "A:$kA 3"
expect_nvme_holder 2 "A:$kA 3"
expect_nvme_write_refused B "$b1"
on B vorl -a
expect_rc 1
on A $FENCE -o status -n nodeB -d "$a1,$a2"
expect_rc 2
expect_stdout "Status: OFF"

narrate "nodeB unfences itself again; nodeA, holding, cannot fence a mere registrant on nvmet 6.17"
on B $FENCE -o on -n nodeB -d "$b1,$b2"
expect_rc 0
expect_nvme_registrants 1 "A:$kA" "B:$kB"
on A $FENCE -o status -n nodeB -d "$a1,$a2"
expect_rc 0
expect_stdout "Status: ON"
# The target keeps the key that the holder pre-empts (a type change to it); the agent reports
# no fence rather than a false one.
on A $FENCE -o off -n nodeB -d "$a1,$a2"
expect_rc 1
grep -Fxq "fence_kvn3: nodeB is not fenced" "$ERR" && ok "the agent says nodeB is not fenced" ||
    fail "agent stderr [$(cat "$ERR")]"
expect_nvme_registrants 1 "A:$kA" "B:$kB"
rm -f /usr/sbin/crm_node /usr/sbin/crm_attribute
