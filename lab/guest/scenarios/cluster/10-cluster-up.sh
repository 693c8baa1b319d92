# Corosync and Pacemaker come up by hand (no systemd) as node nodeA in host A's namespace; the
# fence agent is registered as a stonith resource with automatic unfencing, and the cluster
# unfences nodeA: nodeA's key is then registered on every cluster disc.
lab_guard || exit 1 # only inside the lab VM, after lib.sh
# shellcheck source=../../cluster.sh
. /lab/cluster.sh
on_quiet A vorl -I
on_quiet B vorl -I

narrate "the agent as the fencer sees it"
on_cluster stonith_admin -I
expect_match '^ *fence_kvn3$'
on_cluster stonith_admin -M -a fence_kvn3
expect_rc 0
expect_match '<resource-agent name="fence_kvn3"'

narrate "corosync and pacemaker started by hand"
cluster_start || exit 1

narrate "fence_kvn3 becomes a stonith resource that also unfences"
cluster_add_device kvn3 dynamic-list '
  <meta_attributes id="kvn3-meta"><nvpair id="kvn3-unfencing" name="provides" value="unfencing"/></meta_attributes>' || exit 1
t=$(wait_for 60 unfenced nodeA) && ok "the cluster unfenced nodeA after ${t}s" ||
    fail "the cluster did not unfence nodeA within 60 s"
on_cluster stonith_admin --history nodeA
for d in $CLUSTER_DISCS; do
    expect_keys "$d" "$(host_key A)"
    expect_holder "$d" "$(host_key A) 5"
done
