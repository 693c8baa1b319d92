// The agent's XML metadata for the cluster's fencer.
#include "fence_metadata.h"

#include "kvn3_install_paths.h"

namespace fence {

// One string: the XML text of the metadata, as long as the parameters it lists.
// NOLINTNEXTLINE(readability-function-size)
const char *fence_metadata() {
    // clang-format off
    return R"xml(<?xml version="1.0" ?>
<resource-agent name="fence_kvn3" shortdesc="Fence agent for shared discs with SCSI-3 persistent reservations (vorl)">
<longdesc>fence_kvn3 fences a node by removing its reservation key from every shared disc with vorl: the fencing node takes the discs one after the other in the order of their identities (WWID), pre-empting the victim's key, and reports the fence only when every disc read back holds no key of the victim and no key of an unknown node. The victim can no longer write, and its quickstop reboots it. Unfencing (on) runs on the node itself at start: it checks the node's key (its )xml" KVN3_INSTALL_ETC_DIR R"xml(/.scsi_key) against what the cluster knows, publishes it as the permanent node attribute kvn3_key, registers it and reserves every disc that nobody holds. off, status and list learn the keys from that attribute; key_map is an optional override that must agree with it.</longdesc>
<vendor-url>file://)xml" KVN3_INSTALL_PREFIX R"xml(</vendor-url>
<parameters>
	<parameter name="action" unique="0" required="1">
		<getopt mixed="-o, --action=[action]" />
		<content type="string" default="reboot" />
		<shortdesc lang="en">Fencing action</shortdesc>
	</parameter>
	<parameter name="devices" unique="0" required="1">
		<getopt mixed="-d, --devices=[devices]" />
		<content type="string" />
		<shortdesc lang="en">Comma-separated list of the shared disc paths</shortdesc>
	</parameter>
	<parameter name="key_map" unique="0" required="0">
		<getopt mixed="-k, --key-map=[node=key,...]" />
		<content type="string" />
		<shortdesc lang="en">Optional reservation keys of nodes (node=key entries separated by commas, each key 16 hexadecimal digits, optionally 0x-prefixed, or eight colon-separated pairs); each must agree with the key the node published (node attribute kvn3_key)</shortdesc>
	</parameter>
	<parameter name="plug" unique="0" required="0" obsoletes="port">
		<getopt mixed="-n, --plug=[node]" />
		<content type="string" />
		<shortdesc lang="en">Node to act on</shortdesc>
	</parameter>
	<parameter name="port" unique="0" required="0" deprecated="1">
		<getopt mixed="--port=[node]" />
		<content type="string" />
		<shortdesc lang="en">Node to act on</shortdesc>
	</parameter>
	<parameter name="nodename" unique="0" required="0">
		<getopt mixed="--nodename=[node]" />
		<content type="string" />
		<shortdesc lang="en">Node to act on when neither plug nor port is given</shortdesc>
	</parameter>
	<parameter name="vorl_path" unique="0" required="0">
		<getopt mixed="--vorl-path=[path]" />
		<content type="string" default=")xml" KVN3_INSTALL_BIN_DIR R"xml(/vorl" />
		<shortdesc lang="en">Path of the vorl program</shortdesc>
	</parameter>
	<parameter name="vorl_timeout" unique="0" required="0">
		<getopt mixed="--vorl-timeout=[seconds]" />
		<content type="integer" default="60" />
		<shortdesc lang="en">Seconds one run of vorl may take before it is killed and counted as failed</shortdesc>
	</parameter>
	<parameter name="verbose" unique="0" required="0">
		<getopt mixed="-v, --verbose" />
		<content type="boolean" />
		<shortdesc lang="en">Log every vorl call and its outcome on standard error</shortdesc>
	</parameter>
</parameters>
<actions>
	<action name="on" automatic="1" on_target="1" />
	<action name="off" />
	<action name="reboot" />
	<action name="status" />
	<action name="list" />
	<action name="monitor" />
	<action name="metadata" />
	<action name="validate-all" />
</actions>
</resource-agent>
)xml";
    // clang-format on
}

}  // namespace fence
