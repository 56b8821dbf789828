// IPv4 settings files: "net/ipv4/conf/<name>" for "all", "default" and each device with
// IPv4 state, "net/ipv4/ip_forward", and how a write spreads ("default" reaches the devices
// never written, "all/forwarding" every device). Also the legacy address ioctls and the IPv4
// part of SIOCGIFCONF.
#include "devinet_internal.h"

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/ip_fib.h>
#include <ombri/net_namespace.h>
#include <ombri/net_sysctl.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysctl.h>
#include <ombri/task.h>
#include <asm/thread_info.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/netconf.h>
#include <uapi/ombri/sockios.h>
#include <uapi/ombri/socket.h>

namespace {

// Which index a block's notifications carry: -1 "all", -2 "default", else the device's.
int devinet_conf_ifindex(struct net *net, struct ipv4_devconf *cnf)
{
	if (cnf == net->ipv4.devconf_dflt)
		return NETCONFA_IFINDEX_DEFAULT;
	if (cnf == net->ipv4.devconf_all)
		return NETCONFA_IFINDEX_ALL;
	struct in_device *idev = container_of(cnf, struct in_device, cnf);
	return idev->dev->ifindex;
}

// Copies one changed default into the devices that have not set it themselves. i counts from zero
// and picks both data[i] and bit i of state; the bit stays clear, so the next write to the default
// reaches them again.
void devinet_copy_dflt_conf(struct net *net, int i)
{
	struct net_device *dev;
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (in_dev && !(in_dev->cnf.state & (1U << i)))
			in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
	}
	rcu_read_unlock();
}

// Serves the plain settings files: proc_dointvec() reads or stores the integer, then a write gets
// its side effects. The old value is read first because the store overwrites it, and the flushes
// and messages below depend on the change.
int devinet_conf_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int old_value = *(int *)ctl->data;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	int new_value = *(int *)ctl->data;
	if (write) {
		struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;
		struct net *net = (struct net *)ctl->extra2;
		// extra1 is the settings block, so the distance from its data array gives a zero-based
		// index. The IPV4_DEVCONF_ numbers start at one, hence the - 1 in each comparison below.
		int i = (int)((int *)ctl->data - cnf->data);
		int ifindex;
		// Set even when the value stays the same: the device now counts as written, and later
		// changes of the default pass it by.
		cnf->state |= 1U << i;
		if (cnf == net->ipv4.devconf_dflt)
			devinet_copy_dflt_conf(net, i);
		// Only a change to zero flushes here: 1 to 0 does, while 0 to 1 or 1 to 2 leaves the cache
		// alone.
		if (i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 || i == IPV4_DEVCONF_ROUTE_LOCALNET - 1)
			if ((new_value == 0) && (old_value != 0))
				rt_cache_flush(net);
		if (i == IPV4_DEVCONF_BC_FORWARDING - 1 && new_value != old_value)
			rt_cache_flush(net);
		if (i == IPV4_DEVCONF_RP_FILTER - 1 && new_value != old_value) {
			ifindex = devinet_conf_ifindex(net, cnf);
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_RP_FILTER, ifindex, cnf);
		}
		if (i == IPV4_DEVCONF_PROXY_ARP - 1 && new_value != old_value) {
			ifindex = devinet_conf_ifindex(net, cnf);
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_PROXY_NEIGH, ifindex, cnf);
		}
		if (i == IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN - 1 && new_value != old_value) {
			ifindex = devinet_conf_ifindex(net, cnf);
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN, ifindex,
						    cnf);
		}
	}
	return ret;
}

// Spreads a new all/forwarding value, already stored by the caller, to the default block and the
// devices. The caller holds the RTNL, which the plain list walk and __in_dev_get_rtnl() rely on.
void inet_forward_change(struct net *net)
{
	struct net_device *dev;
	int on = IPV4_DEVCONF_ALL(net, FORWARDING);
	// The two settings are opposites here: turning forwarding on stores 0 in all/accept_redirects,
	// turning it off stores 1.
	IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
	IPV4_DEVCONF((*net->ipv4.devconf_dflt), FORWARDING) = on;
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL,
				    net->ipv4.devconf_all);
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
				    net->ipv4.devconf_dflt);
	list_for_each_entry(dev, &net->dev_base_head, dev_list) {
		struct in_device *in_dev;
		// Large receive offload merges incoming packets, which does not suit forwarding, so it
		// goes off before the device starts to forward.
		if (on)
			dev_disable_lro(dev);
		in_dev = __in_dev_get_rtnl(dev);
		if (in_dev) {
			IN_DEV_CONF_SET(in_dev, FORWARDING, on);
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
		}
	}
}

// The call runs again from the start once the RTNL may be free.
int restart_write(void)
{
	// The kernel acts on restart codes on the signal path back to user space, so the flag makes
	// the task take that path although no signal is waiting.
	set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Serves the forwarding files and ip_forward. The address of the integer tells which was written:
// ip_forward points at the same integer as all/forwarding, so both go through
// inet_forward_change(). Writing the value already there has no further effect.
int devinet_forwarding_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)ctl->data;
	int val = *valp;
	loff_t pos = *ppos;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	if (write && *valp != val) {
		struct net *net = (struct net *)ctl->extra2;
		// A write to default/forwarding changes only that block and sends a message; it visits no
		// device, so it takes neither the RTNL nor a flush.
		if (valp != &IPV4_DEVCONF_DFLT(net, FORWARDING)) {
			// A blocking rtnl_lock() could deadlock: a task may hold the RTNL while
			// unregister_net_sysctl_table() waits for running handlers such as this one to finish.
			if (!rtnl_trylock()) {
				// Back to the old value and position: the write runs again.
				*valp = val;
				*ppos = pos;
				return restart_write();
			}
			if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
				inet_forward_change(net);
			} else {
				struct ipv4_devconf *cnf = (struct ipv4_devconf *)ctl->extra1;
				struct in_device *idev = container_of(cnf, struct in_device, cnf);
				if (*valp)
					dev_disable_lro(idev->dev);
				inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, idev->dev->ifindex,
							    cnf);
			}
			rtnl_unlock();
			rt_cache_flush(net);
		} else {
			inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
						    net->ipv4.devconf_dflt);
		}
	}
	return ret;
}

// For settings whose change only has to drop cached routes: 0 to 1 and 1 to 0 both flush, writing
// 1 over 1 does not.
int devinet_conf_flush_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	int *valp = (int *)ctl->data;
	int val = *valp;
	int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
	struct net *net = (struct net *)ctl->extra2;
	if (write && *valp != val)
		rt_cache_flush(net);
	return ret;
}

// The entries point into ipv4_devconf_template only to record an offset:
// devinet_sysctl_table_register() applies it to the real block, and sets extra1 and extra2 there
// too.
#define DEVINET_SYSCTL_ENTRY(attr, name, mval, proc) \
	{name, &ipv4_devconf_template.data[IPV4_DEVCONF_##attr - 1], sizeof(int), mval, nullptr, proc, nullptr, \
	 (void *)&ipv4_devconf_template, nullptr}
#define DEVINET_SYSCTL_RW_ENTRY(attr, name) DEVINET_SYSCTL_ENTRY(attr, name, 0644, devinet_conf_handler)
#define DEVINET_SYSCTL_RO_ENTRY(attr, name) DEVINET_SYSCTL_ENTRY(attr, name, 0444, devinet_conf_handler)
#define DEVINET_SYSCTL_COMPLEX_ENTRY(attr, name, proc) DEVINET_SYSCTL_ENTRY(attr, name, 0644, proc)
#define DEVINET_SYSCTL_FLUSHING_ENTRY(attr, name) DEVINET_SYSCTL_COMPLEX_ENTRY(attr, name, devinet_conf_flush_handler)

constexpr int DEVINET_ENTRIES = IPV4_DEVCONF_MAX;

struct ctl_table devinet_vars_template[DEVINET_ENTRIES + 1] = {
	DEVINET_SYSCTL_COMPLEX_ENTRY(FORWARDING, "forwarding", devinet_forwarding_handler),
	DEVINET_SYSCTL_RO_ENTRY(MC_FORWARDING, "mc_forwarding"),
	DEVINET_SYSCTL_RW_ENTRY(BC_FORWARDING, "bc_forwarding"),
	DEVINET_SYSCTL_RW_ENTRY(ACCEPT_REDIRECTS, "accept_redirects"),
	DEVINET_SYSCTL_RW_ENTRY(SECURE_REDIRECTS, "secure_redirects"),
	DEVINET_SYSCTL_RW_ENTRY(SHARED_MEDIA, "shared_media"),
	DEVINET_SYSCTL_RW_ENTRY(RP_FILTER, "rp_filter"),
	DEVINET_SYSCTL_RW_ENTRY(SEND_REDIRECTS, "send_redirects"),
	DEVINET_SYSCTL_RW_ENTRY(ACCEPT_SOURCE_ROUTE, "accept_source_route"),
	DEVINET_SYSCTL_RW_ENTRY(ACCEPT_LOCAL, "accept_local"),
	DEVINET_SYSCTL_RW_ENTRY(SRC_VMARK, "src_valid_mark"),
	DEVINET_SYSCTL_RW_ENTRY(PROXY_ARP, "proxy_arp"),
	DEVINET_SYSCTL_RW_ENTRY(MEDIUM_ID, "medium_id"),
	DEVINET_SYSCTL_RW_ENTRY(BOOTP_RELAY, "bootp_relay"),
	DEVINET_SYSCTL_RW_ENTRY(LOG_MARTIANS, "log_martians"),
	DEVINET_SYSCTL_RW_ENTRY(TAG, "tag"),
	DEVINET_SYSCTL_RW_ENTRY(ARPFILTER, "arp_filter"),
	DEVINET_SYSCTL_RW_ENTRY(ARP_ANNOUNCE, "arp_announce"),
	DEVINET_SYSCTL_RW_ENTRY(ARP_IGNORE, "arp_ignore"),
	DEVINET_SYSCTL_RW_ENTRY(ARP_ACCEPT, "arp_accept"),
	DEVINET_SYSCTL_RW_ENTRY(ARP_NOTIFY, "arp_notify"),
	DEVINET_SYSCTL_RW_ENTRY(PROXY_ARP_PVLAN, "proxy_arp_pvlan"),
	DEVINET_SYSCTL_RW_ENTRY(FORCE_IGMP_VERSION, "force_igmp_version"),
	DEVINET_SYSCTL_RW_ENTRY(IGMPV2_UNSOLICITED_REPORT_INTERVAL, "igmpv2_unsolicited_report_interval"),
	DEVINET_SYSCTL_RW_ENTRY(IGMPV3_UNSOLICITED_REPORT_INTERVAL, "igmpv3_unsolicited_report_interval"),
	DEVINET_SYSCTL_RW_ENTRY(IGNORE_ROUTES_WITH_LINKDOWN, "ignore_routes_with_linkdown"),
	DEVINET_SYSCTL_RW_ENTRY(DROP_GRATUITOUS_ARP, "drop_gratuitous_arp"),
	DEVINET_SYSCTL_FLUSHING_ENTRY(NOXFRM, "disable_xfrm"),
	DEVINET_SYSCTL_FLUSHING_ENTRY(NOPOLICY, "disable_policy"),
	DEVINET_SYSCTL_FLUSHING_ENTRY(PROMOTE_SECONDARIES, "promote_secondaries"),
	DEVINET_SYSCTL_FLUSHING_ENTRY(ROUTE_LOCALNET, "route_localnet"),
	DEVINET_SYSCTL_FLUSHING_ENTRY(DROP_UNICAST_IN_L2_MULTICAST, "drop_unicast_in_l2_multicast"),
	{},
};

// The files of one settings block. Each block needs its own copy because the data pointers and
// both extras differ; the block's sysctl field points here.
struct devinet_sysctl_table {
	struct ctl_table_header *sysctl_header;
	struct ctl_table devinet_vars[DEVINET_ENTRIES + 1];
};

// Creates the directory for the block p and announces all its settings. On failure nothing stays
// allocated and p->sysctl is left as it was.
int devinet_sysctl_table_register(struct net *net, const char *dev_name, int ifindex, struct ipv4_devconf *p)
{
	struct devinet_sysctl_table *t;
	char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
	t = (struct devinet_sysctl_table *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return -ENOMEM;
	memcpy(t->devinet_vars, devinet_vars_template, sizeof(devinet_vars_template));
	for (int i = 0; i < DEVINET_ENTRIES; i++) {
		// Keeps the offset and swaps the base: an entry 12 bytes into the template block ends up
		// 12 bytes into p.
		t->devinet_vars[i].data =
			(char *)t->devinet_vars[i].data - (char *)&ipv4_devconf_template + (char *)p;
		t->devinet_vars[i].extra1 = p;
		t->devinet_vars[i].extra2 = net;
	}
	snprintf(path, sizeof(path), "net/ipv4/conf/%s", dev_name);
	t->sysctl_header = register_net_sysctl(net, path, t->devinet_vars);
	if (!t->sysctl_header) {
		kfree(t);
		return -ENOMEM;
	}
	p->sysctl = t;
	inet_netconf_notify_devconf(net, RTM_NEWNETCONF, NETCONFA_ALL, ifindex, p);
	return 0;
}

// Removes the directory if the block has one. RTM_DELNETCONF goes out in either case, without a
// block, so it carries only the index.
void devinet_sysctl_table_unregister(struct net *net, struct ipv4_devconf *cnf, int ifindex)
{
	struct devinet_sysctl_table *t = (struct devinet_sysctl_table *)cnf->sysctl;
	if (t) {
		cnf->sysctl = nullptr;
		// The registered entries live inside t, so it can be freed only after they are
		// unregistered.
		unregister_net_sysctl_table(t->sysctl_header);
		kfree(t);
	}
	inet_netconf_notify_devconf(net, RTM_DELNETCONF, 0, ifindex, nullptr);
}

struct ctl_table ctl_forward_entry_template[2] = {
	{"ip_forward", &ipv4_devconf_template.data[IPV4_DEVCONF_FORWARDING - 1], sizeof(int), 0644, nullptr,
	 devinet_forwarding_handler, nullptr, (void *)&ipv4_devconf_template, nullptr},
	{},
};

} // namespace

int devinet_sysctl_device_register(struct in_device *idev)
{
	// These names belong to the two namespace-wide blocks, whose directories sit beside those of
	// the devices.
	if (!strcmp(idev->dev->name, "default") || !strcmp(idev->dev->name, "all"))
		return -EINVAL;
	// The ARP table's per-device settings join here once ARP exists.
	return devinet_sysctl_table_register(dev_net(idev->dev), idev->dev->name, idev->dev->ifindex, &idev->cnf);
}

void devinet_sysctl_device_unregister(struct in_device *idev)
{
	devinet_sysctl_table_unregister(dev_net(idev->dev), &idev->cnf, idev->dev->ifindex);
}

// Registers "all", "default" and then ip_forward. The error labels undo the finished steps in
// reverse order, each falling through to the next, and free the copied table last.
int devinet_sysctl_net_register(struct net *net)
{
	int err;
	struct ctl_table *tbl = (struct ctl_table *)kmemdup(ctl_forward_entry_template, sizeof(ctl_forward_entry_template),
							    GFP_KERNEL);
	if (!tbl)
		return -ENOMEM;
	tbl[0].data = &net->ipv4.devconf_all->data[IPV4_DEVCONF_FORWARDING - 1];
	tbl[0].extra1 = net->ipv4.devconf_all;
	tbl[0].extra2 = net;
	err = devinet_sysctl_table_register(net, "all", NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all);
	if (err < 0)
		goto err_reg_all;
	err = devinet_sysctl_table_register(net, "default", NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);
	if (err < 0)
		goto err_reg_dflt;
	net->ipv4.forw_hdr = register_net_sysctl(net, "net/ipv4", tbl);
	if (!net->ipv4.forw_hdr) {
		err = -ENOMEM;
		goto err_reg_ctl;
	}
	return 0;
err_reg_ctl:
	devinet_sysctl_table_unregister(net, net->ipv4.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
err_reg_dflt:
	devinet_sysctl_table_unregister(net, net->ipv4.devconf_all, NETCONFA_IFINDEX_ALL);
err_reg_all:
	kfree(tbl);
	return err;
}

void devinet_sysctl_net_unregister(struct net *net)
{
	// Fetched first, because the header must not be read once it is unregistered; the table itself
	// is freed last.
	struct ctl_table *tbl = net->ipv4.forw_hdr ? net->ipv4.forw_hdr->ctl_table_arg : nullptr;
	if (net->ipv4.forw_hdr)
		unregister_net_sysctl_table(net->ipv4.forw_hdr);
	net->ipv4.forw_hdr = nullptr;
	devinet_sysctl_table_unregister(net, net->ipv4.devconf_dflt, NETCONFA_IFINDEX_DEFAULT);
	devinet_sysctl_table_unregister(net, net->ipv4.devconf_all, NETCONFA_IFINDEX_ALL);
	kfree(tbl);
}

namespace {

// The prefix length a classful address implies, or -1 for a multicast one.
int inet_abc_len(__be32 addr)
{
	int rc = -1;
	if (ipv4_is_zeronet(addr) || ipv4_is_lbcast(addr))
		rc = 0;
	else {
		u32 haddr = be32_to_cpu(addr);
		if ((haddr & 0x80000000U) == 0)
			rc = 8;
		else if ((haddr & 0xC0000000U) == 0x80000000U)
			rc = 16;
		else if ((haddr & 0xE0000000U) == 0xC0000000U)
			rc = 24;
		else if ((haddr & 0xF0000000U) == 0xF0000000U)
			rc = 32;
	}
	return rc;
}

inline struct sockaddr_in *ifreq_sin(struct ifreq *ifr) { return (struct sockaddr_in *)&ifr->ifr_addr; }

} // namespace

// The first switch checks rights and prepares the reply, the part after it finds the device and
// address under the RTNL, and the second switch does the work. sin points into ifr, so get
// requests answer in place.
int devinet_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr)
{
	struct sockaddr_in sin_orig;
	struct sockaddr_in *sin = ifreq_sin(ifr);
	struct in_ifaddr __rcu **ifap = nullptr;
	struct in_device *in_dev;
	struct in_ifaddr *ifa = nullptr;
	struct net_device *dev;
	char *colon;
	int ret = -EFAULT;
	int tryaddrmatch = 0;

	ifr->ifr_name[IFNAMSIZ - 1] = 0;
	// Save what the caller passed: the reply overwrites it.
	memcpy(&sin_orig, sin, sizeof(*sin));
	// An alias such as "eth0:1" is a label on device eth0: the name is cut at the colon for the
	// device lookup and made whole again for the label comparisons.
	colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = 0;
	// May load a driver module, so it comes before the RTNL is taken.
	dev_load(net, ifr->ifr_name);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFDSTADDR:
	case SIOCGIFNETMASK:
		// With an address given, the alias with that address is the one meant.
		tryaddrmatch = (sin_orig.sin_family == AF_INET);
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;
	case SIOCSIFFLAGS:
		ret = -EPERM;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			goto out;
		break;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFDSTADDR:
	case SIOCSIFNETMASK:
		ret = -EPERM;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			goto out;
		ret = -EINVAL;
		if (sin->sin_family != AF_INET)
			goto out;
		break;
	default:
		ret = -EINVAL;
		goto out;
	}

	rtnl_lock();
	ret = -ENODEV;
	dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		goto done;
	if (colon)
		*colon = ':';
	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		if (tryaddrmatch) {
			// ifap ends up at the link that points to ifa, which is what inet_ifaddr_delete()
			// takes to remove it.
			for (ifap = &in_dev->ifa_list; (ifa = rtnl_dereference(*ifap)) != nullptr; ifap = &ifa->ifa_next) {
				if (!strcmp(ifr->ifr_name, ifa->ifa_label) && sin_orig.sin_addr.s_addr == ifa->ifa_local)
					break;
			}
		}
		if (!ifa) {
			for (ifap = &in_dev->ifa_list; (ifa = rtnl_dereference(*ifap)) != nullptr; ifap = &ifa->ifa_next)
				if (!strcmp(ifr->ifr_name, ifa->ifa_label))
					break;
		}
	}
	ret = -EADDRNOTAVAIL;
	// Setting an address may create one, and flags may concern the device itself; the other
	// requests need an existing address. A non-null ifa also means a non-null in_dev, as the cases
	// below assume.
	if (!ifa && cmd != SIOCSIFADDR && cmd != SIOCSIFFLAGS)
		goto done;

	switch (cmd) {
	case SIOCGIFADDR:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_local;
		break;
	case SIOCGIFBRDADDR:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_broadcast;
		break;
	case SIOCGIFDSTADDR:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_address;
		break;
	case SIOCGIFNETMASK:
		ret = 0;
		sin->sin_addr.s_addr = ifa->ifa_mask;
		break;
	case SIOCSIFFLAGS:
		// On an alias, clearing IFF_UP deletes the address. With IFF_UP set nothing changes and 0
		// is returned.
		if (colon) {
			ret = -EADDRNOTAVAIL;
			if (!ifa)
				break;
			ret = 0;
			if (!(ifr->ifr_flags & IFF_UP))
				inet_ifaddr_delete(in_dev, ifap, 1, nullptr, 0);
			break;
		}
		ret = dev_change_flags(dev, (unsigned int)ifr->ifr_flags, nullptr);
		break;
	case SIOCSIFADDR: {
		ret = -EINVAL;
		if (inet_abc_len(sin->sin_addr.s_addr) < 0)
			break;
		if (!ifa) {
			ret = -ENOBUFS;
			ifa = inet_alloc_ifa();
			if (!ifa)
				break;
			INIT_HLIST_NODE(&ifa->hash);
			if (colon)
				memcpy(ifa->ifa_label, ifr->ifr_name, IFNAMSIZ);
			else
				memcpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		} else {
			ret = 0;
			if (ifa->ifa_local == sin->sin_addr.s_addr)
				break;
			// The 0 keeps the entry alive, so it can be changed while off the list and put back.
			// The broadcast and scope belonged to the old address.
			inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
			ifa->ifa_broadcast = 0;
			ifa->ifa_scope = 0;
		}
		ifa->ifa_address = ifa->ifa_local = sin->sin_addr.s_addr;
		if (!(dev->flags & IFF_POINTOPOINT)) {
			ifa->ifa_prefixlen = (unsigned char)inet_abc_len(ifa->ifa_address);
			ifa->ifa_mask = inet_make_mask(ifa->ifa_prefixlen);
			if ((dev->flags & IFF_BROADCAST) && ifa->ifa_prefixlen < 31)
				ifa->ifa_broadcast = ifa->ifa_address | ~ifa->ifa_mask;
		} else {
			ifa->ifa_prefixlen = 32;
			ifa->ifa_mask = inet_make_mask(32);
		}
		inet_ifaddr_set_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ret = inet_ifaddr_attach(dev, ifa);
		break;
	}
	case SIOCSIFBRDADDR:
		ret = 0;
		if (ifa->ifa_broadcast != sin->sin_addr.s_addr) {
			inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
			ifa->ifa_broadcast = sin->sin_addr.s_addr;
			inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
		}
		break;
	case SIOCSIFDSTADDR:
		ret = 0;
		if (ifa->ifa_address == sin->sin_addr.s_addr)
			break;
		ret = -EINVAL;
		if (inet_abc_len(sin->sin_addr.s_addr) < 0)
			break;
		ret = 0;
		inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
		ifa->ifa_address = sin->sin_addr.s_addr;
		inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
		break;
	case SIOCSIFNETMASK:
		ret = -EINVAL;
		if (bad_mask(sin->sin_addr.s_addr, 0))
			break;
		ret = 0;
		if (ifa->ifa_mask != sin->sin_addr.s_addr) {
			__be32 old_mask = ifa->ifa_mask;
			inet_ifaddr_delete(in_dev, ifap, 0, nullptr, 0);
			ifa->ifa_mask = sin->sin_addr.s_addr;
			ifa->ifa_prefixlen = (unsigned char)inet_mask_len(ifa->ifa_mask);
			// A broadcast that followed the old mask follows the new one.
			if ((dev->flags & IFF_BROADCAST) && (ifa->ifa_prefixlen < 31) &&
			    (ifa->ifa_broadcast == (ifa->ifa_local | ~old_mask)))
				ifa->ifa_broadcast = (ifa->ifa_local | ~sin->sin_addr.s_addr);
			inet_ifaddr_insert(ifa, nullptr, 0, nullptr);
		}
		break;
	}
done:
	rtnl_unlock();
out:
	return ret;
}

// Writes one ifreq per address and returns the bytes used, or -EFAULT; a null buf only counts the
// space needed. The caller holds the RTNL. Entries are written whole: with len 100 and size 40,
// two fit and 80 is returned.
int inet_ifconf_fill(struct net_device *dev, char __user *buf, int len, int size)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	const struct in_ifaddr *ifa;
	struct ifreq ifr;
	int done = 0;
	if (WARN_ON(size > (int)sizeof(struct ifreq)))
		goto out;
	if (!in_dev)
		goto out;
	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		if (!buf) {
			done += size;
			continue;
		}
		if (len < size)
			break;
		// Clears the bytes not set below, since they are copied to user space with the rest.
		memset(&ifr, 0, sizeof(struct ifreq));
		memcpy(ifr.ifr_name, ifa->ifa_label, IFNAMSIZ);
		((struct sockaddr_in *)&ifr.ifr_addr)->sin_family = AF_INET;
		((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr.s_addr = ifa->ifa_local;
		if (copy_to_user(buf + done, &ifr, (unsigned long)size)) {
			done = -EFAULT;
			break;
		}
		len -= size;
		done += size;
	}
out:
	return done;
}
