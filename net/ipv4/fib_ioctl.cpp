// The legacy route ioctls, SIOCADDRT and SIOCDELRT: an rtentry becomes the request a route
// message would make.
#include "fib_internal.h"

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/inetdevice.h>
#include <ombri/net_namespace.h>
#include <ombri/netlink.h>
#include <ombri/nlmsg.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/route.h>
#include <uapi/ombri/sockios.h>

namespace {

inline __be32 sk_extract_addr(const struct sockaddr *addr)
{
	return ((const struct sockaddr_in *)addr)->sin_addr.s_addr;
}

int put_rtax(struct nlattr *mx, int len, int type, u32 value)
{
	struct nlattr *nla = (struct nlattr *)((char *)mx + len);
	nla->nla_type = (u16)type;
	nla->nla_len = (u16)nla_attr_size(4);
	memcpy(nla_data(nla), &value, 4);
	return len + nla_total_size(4);
}

int fib_rtentry_to_config(struct net *net, int cmd, struct rtentry *rt, struct fib_config *cfg)
{
	__be32 addr;
	int plen;
	memset(cfg, 0, sizeof(*cfg));
	cfg->fc_nlinfo.nl_net = net;
	if (rt->rt_dst.sa_family != AF_INET)
		return -EAFNOSUPPORT;
	// A zero netmask with no family is a default route, as old tools send it.
	plen = 32;
	addr = sk_extract_addr(&rt->rt_dst);
	if (!(rt->rt_flags & RTF_HOST)) {
		__be32 mask = sk_extract_addr(&rt->rt_genmask);
		if (rt->rt_genmask.sa_family != AF_INET) {
			if (mask || rt->rt_genmask.sa_family)
				return -EAFNOSUPPORT;
		}
		if (bad_mask(mask, addr))
			return -EINVAL;
		plen = inet_mask_len(mask);
	}
	cfg->fc_dst_len = (u8)plen;
	cfg->fc_dst = addr;
	if (cmd != SIOCDELRT) {
		cfg->fc_nlflags = NLM_F_CREATE;
		cfg->fc_protocol = RTPROT_BOOT;
	}
	if (rt->rt_metric)
		cfg->fc_priority = (u32)(rt->rt_metric - 1);
	if (rt->rt_flags & RTF_REJECT) {
		cfg->fc_scope = RT_SCOPE_HOST;
		cfg->fc_type = RTN_UNREACHABLE;
		return 0;
	}
	cfg->fc_scope = RT_SCOPE_NOWHERE;
	cfg->fc_type = RTN_UNICAST;
	if (rt->rt_dev) {
		char devname[IFNAMSIZ] = {};
		char *colon;
		struct in_device *in_dev;
		struct net_device *dev;
		if (copy_from_user(devname, rt->rt_dev, IFNAMSIZ - 1))
			return -EFAULT;
		devname[IFNAMSIZ - 1] = 0;
		colon = strchr(devname, ':');
		if (colon)
			*colon = 0;
		dev = __dev_get_by_name(net, devname);
		if (!dev)
			return -ENODEV;
		cfg->fc_oif = dev->ifindex;
		cfg->fc_table = RT_TABLE_MAIN;
		if (colon) {
			const struct in_ifaddr *ifa;
			in_dev = __in_dev_get_rtnl(dev);
			if (!in_dev)
				return -ENODEV;
			*colon = ':';
			bool found = false;
			in_dev_for_each_ifa_rtnl(ifa, in_dev) {
				if (strcmp(ifa->ifa_label, devname) == 0) {
					cfg->fc_prefsrc = ifa->ifa_local;
					found = true;
					break;
				}
			}
			if (!found)
				return -ENODEV;
		}
	}
	addr = sk_extract_addr(&rt->rt_gateway);
	if (rt->rt_gateway.sa_family == AF_INET && addr) {
		unsigned int addr_type;
		cfg->fc_gw4 = addr;
		cfg->fc_gw_family = AF_INET;
		addr_type = inet_addr_type_table(net, addr, cfg->fc_table);
		if (rt->rt_flags & RTF_GATEWAY && addr_type == RTN_UNICAST)
			cfg->fc_scope = RT_SCOPE_UNIVERSE;
	}
	if (cmd == SIOCDELRT)
		return 0;
	if (rt->rt_flags & RTF_GATEWAY && !cfg->fc_gw_family)
		return -EINVAL;
	if (cfg->fc_scope == RT_SCOPE_NOWHERE)
		cfg->fc_scope = RT_SCOPE_LINK;
	if (rt->rt_flags & (RTF_MTU | RTF_WINDOW | RTF_IRTT)) {
		struct nlattr *mx = (struct nlattr *)kzalloc(3 * nla_total_size(4), GFP_KERNEL);
		int len = 0;
		if (!mx)
			return -ENOMEM;
		if (rt->rt_flags & RTF_MTU)
			len = put_rtax(mx, len, RTAX_ADVMSS, (u32)(rt->rt_mtu - 40));
		if (rt->rt_flags & RTF_WINDOW)
			len = put_rtax(mx, len, RTAX_WINDOW, (u32)rt->rt_window);
		if (rt->rt_flags & RTF_IRTT)
			len = put_rtax(mx, len, RTAX_RTT, (u32)rt->rt_irtt << 3);
		cfg->fc_mx = mx;
		cfg->fc_mx_len = len;
	}
	return 0;
}

} // namespace

int ip_rt_ioctl(struct net *net, unsigned int cmd, struct rtentry *rt)
{
	struct fib_config cfg;
	int err;
	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		rtnl_lock();
		err = fib_rtentry_to_config(net, (int)cmd, rt, &cfg);
		if (err == 0) {
			struct fib_table *tb;
			if (cmd == SIOCDELRT) {
				tb = fib_get_table(net, cfg.fc_table);
				err = tb ? fib_table_delete(net, tb, &cfg, nullptr) : -ESRCH;
			} else {
				tb = fib_new_table(net, cfg.fc_table);
				err = tb ? fib_table_insert(net, tb, &cfg, nullptr) : -ENOBUFS;
			}
			// The metrics block is the request's, copied by the record when kept.
			kfree(cfg.fc_mx);
		}
		rtnl_unlock();
		return err;
	}
	return -EINVAL;
}
