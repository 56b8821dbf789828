// The network stack's start-up. The steps depend on each other within a level (the
// namespace sysctl root before any table hangs on it, the socket caches before netlink's
// first socket), and the build links files in no meaningful order, so every step is a row of
// one table here and each level's initcall runs its rows in the table's order. A step that
// cannot fail without the stack being useless stops the kernel itself; the others return
// their error and boot goes on without that feature.
#include "net_startup.h"
#include "dev_internal.h"

#include <ombri/af_unix.h>
#include <ombri/dummy_netdev.h>
#include <ombri/etherdevice.h>
#include <ombri/fib_notifier.h>
#include <ombri/fib_rules.h>
#include <ombri/flow_dissector.h>
#include <ombri/flow_offload.h>
#include <ombri/genetlink.h>
#include <ombri/if_tun.h>
#include <ombri/inet_init.h>
#include <ombri/init.h>
#include <ombri/llc.h>
#include <ombri/net_core.h>
#include <ombri/net_namespace.h>
#include <ombri/net.h>
#include <ombri/net_sysctl.h>
#include <ombri/neighbour.h>
#include <ombri/nexthop.h>
#include <ombri/printk.h>
#include <ombri/skbuff.h>
#include <ombri/sock_diag.h>
#include <ombri/veth.h>

int socket_core_init(void)
{
	int err = net_sysctl_init();
	if (err)
		return err;
	// The packet caches; a missing head cache stops the kernel.
	skb_init();
	// The socket inode cache and the internal sockfs mount.
	return sock_fs_setup();
}

const struct net_startup_step net_startup_table[] = {
	{NET_STARTUP_PURE, "net_namespace_core_init", net_namespace_core_init},
	{NET_STARTUP_CORE, "socket_core_init", socket_core_init},
	{NET_STARTUP_CORE, "sock_inuse_init", sock_inuse_init},
	{NET_STARTUP_CORE, "net_defaults_setup", net_defaults_setup},
	{NET_STARTUP_CORE, "flow_dissectors_setup", flow_dissectors_setup},
	{NET_STARTUP_CORE, "netlink_proto_setup", netlink_proto_setup},
	{NET_STARTUP_SUBSYS, "proto_proc_init", proto_proc_init},
	{NET_STARTUP_SUBSYS, "net_device_core_init", net_device_core_init},
	{NET_STARTUP_SUBSYS, "neigh_rtnl_init", neigh_rtnl_init},
	{NET_STARTUP_SUBSYS, "fib_notifier_setup", fib_notifier_setup},
	{NET_STARTUP_SUBSYS, "flow_indr_table_init", flow_indr_table_init},
	{NET_STARTUP_SUBSYS, "fib_rules_setup", fib_rules_setup},
	{NET_STARTUP_SUBSYS, "genl_setup", genl_setup},
	{NET_STARTUP_SUBSYS, "nexthop_init", nexthop_init},
	{NET_STARTUP_FS, "sysctl_core_setup", sysctl_core_setup},
	{NET_STARTUP_FS, "eth_offload_setup", eth_offload_setup},
	{NET_STARTUP_FS, "af_unix_init", af_unix_init},
	{NET_STARTUP_FS, "ipv4_offload_init", ipv4_offload_init},
	{NET_STARTUP_FS, "inet_init", inet_init},
	{NET_STARTUP_DEVICE, "sysctl_ipv4_init", sysctl_ipv4_init},
	{NET_STARTUP_DEVICE, "sock_diag_setup", sock_diag_setup},
	{NET_STARTUP_DEVICE, "llc_packet_setup", llc_packet_setup},
	{NET_STARTUP_DEVICE, "snap_setup", snap_setup},
	{NET_STARTUP_DEVICE, "dummy_init_module", dummy_init_module},
	{NET_STARTUP_DEVICE, "blackhole_dev_init", blackhole_dev_init},
	{NET_STARTUP_DEVICE, "tun_init", tun_init},
	{NET_STARTUP_DEVICE, "veth_init", veth_init},
};
const unsigned int net_startup_steps = sizeof(net_startup_table) / sizeof(net_startup_table[0]);

int net_startup_run(enum net_startup_level level)
{
	int ret = 0;
	for (unsigned int i = 0; i < net_startup_steps; i++) {
		const struct net_startup_step *step = &net_startup_table[i];
		if (step->level != level)
			continue;
		int err = step->run();
		if (err) {
			pr_debug("net: %s returned %d\n", step->name, err);
			ret = err;
		}
	}
	return ret;
}

namespace {
int net_startup_pure(void) { return net_startup_run(NET_STARTUP_PURE); }
int net_startup_core(void) { return net_startup_run(NET_STARTUP_CORE); }
int net_startup_subsys(void) { return net_startup_run(NET_STARTUP_SUBSYS); }
int net_startup_fs(void) { return net_startup_run(NET_STARTUP_FS); }
int net_startup_device(void) { return net_startup_run(NET_STARTUP_DEVICE); }
} // namespace

pure_initcall(net_startup_pure);
core_initcall(net_startup_core);
subsys_initcall(net_startup_subsys);
fs_initcall(net_startup_fs);
device_initcall(net_startup_device);
