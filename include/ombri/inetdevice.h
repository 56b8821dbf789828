/* A device's IPv4 state: its settings block, its ordered address list and the notifier
 * chains that announce address changes. Changed under the RTNL, read under RCU. */
#ifndef OMBRI_INETDEVICE_H
#define OMBRI_INETDEVICE_H

#include <ombri/netdevice.h>
#include <ombri/notifier.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/types.h>
#include <uapi/ombri/if_addr.h>
#include <uapi/ombri/if.h>
#include <ombri/rtnetlink.h>

#ifndef __rcu
#define __rcu
#endif

/* Setting numbers: value n lives in data[n - 1]. */
enum {
	/* Numbering starts at 1, and each number fixes both a slot in data and a bit in state. A
	   setting inserted in the middle would renumber all that follow it, so new ones belong just
	   before the closing entry. */
	IPV4_DEVCONF_FORWARDING = 1,
	IPV4_DEVCONF_MC_FORWARDING,
	IPV4_DEVCONF_PROXY_ARP,
	IPV4_DEVCONF_ACCEPT_REDIRECTS,
	IPV4_DEVCONF_SECURE_REDIRECTS,
	IPV4_DEVCONF_SEND_REDIRECTS,
	IPV4_DEVCONF_SHARED_MEDIA,
	IPV4_DEVCONF_RP_FILTER,
	IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
	IPV4_DEVCONF_BOOTP_RELAY,
	IPV4_DEVCONF_LOG_MARTIANS,
	IPV4_DEVCONF_TAG,
	IPV4_DEVCONF_ARPFILTER,
	IPV4_DEVCONF_MEDIUM_ID,
	IPV4_DEVCONF_NOXFRM,
	IPV4_DEVCONF_NOPOLICY,
	IPV4_DEVCONF_FORCE_IGMP_VERSION,
	IPV4_DEVCONF_ARP_ANNOUNCE,
	IPV4_DEVCONF_ARP_IGNORE,
	IPV4_DEVCONF_PROMOTE_SECONDARIES,
	IPV4_DEVCONF_ARP_ACCEPT,
	IPV4_DEVCONF_ARP_NOTIFY,
	IPV4_DEVCONF_ACCEPT_LOCAL,
	IPV4_DEVCONF_SRC_VMARK,
	IPV4_DEVCONF_PROXY_ARP_PVLAN,
	IPV4_DEVCONF_ROUTE_LOCALNET,
	IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
	IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
	IPV4_DEVCONF_IGNORE_ROUTES_WITH_LINKDOWN,
	IPV4_DEVCONF_DROP_UNICAST_IN_L2_MULTICAST,
	IPV4_DEVCONF_DROP_GRATUITOUS_ARP,
	IPV4_DEVCONF_BC_FORWARDING,
	__IPV4_DEVCONF_MAX
};
#define IPV4_DEVCONF_MAX (__IPV4_DEVCONF_MAX - 1)
/* Thirty-two is also the width of the state word in ipv4_devconf, which keeps one bit per setting.
   A thirty-third setting would need a wider state, not just a larger number here. */
static_assert(IPV4_DEVCONF_MAX == 32, "thirty-two settings");

struct ctl_table_header;

struct ipv4_devconf {
	void *sysctl; /* the registered directory, or none */
	int data[IPV4_DEVCONF_MAX];
	u32 state; /* bit n - 1: value n was set on this block itself */
};

struct in_device {
	struct net_device *dev;
	refcount_t refcnt;
	int dead;
	/* Walk it with in_dev_for_each_ifa_rtnl when holding the RTNL, or with in_dev_for_each_ifa_rcu
	   inside a read-side section. */
	struct in_ifaddr __rcu *ifa_list;
	void *mc_list; /* multicast memberships: none are kept yet */
	u32 mc_count;
	void *arp_parms; /* the ARP table's settings for the device: no ARP table yet */
	struct ipv4_devconf cnf;
	struct rcu_head rcu_head;
};

struct in_ifaddr {
	struct hlist_node hash;
	struct in_ifaddr __rcu *ifa_next;
	struct in_device *ifa_dev;
	struct rcu_head rcu_head;
	/* The device's own address. On a point-to-point link ifa_address holds the peer's instead;
	   otherwise the two are usually equal. Subnet matching goes by ifa_address, not by this one. */
	__be32 ifa_local;
	__be32 ifa_address;
	/* Network order, and the same information as ifa_prefixlen: a length of 24 goes with
	   255.255.255.0. Code that changes one must change the other. */
	__be32 ifa_mask;
	u32 ifa_rt_priority;
	__be32 ifa_broadcast;
	unsigned char ifa_scope;
	unsigned char ifa_prefixlen;
	u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
	u32 ifa_valid_lft;
	u32 ifa_preferred_lft;
	unsigned long ifa_cstamp;
	unsigned long ifa_tstamp;
};

/* What an address validator is shown before an address is committed. */
struct in_validator_info {
	__be32 ivi_addr;
	struct in_device *ivi_dev;
	struct netlink_ext_ack *extack;
};

/* The largest 32-bit value is reserved to mean a lifetime without end, so it must be tested for
   before any arithmetic on a lifetime. */
#define INFINITY_LIFE_TIME 0xFFFFFFFFU

/* Takes the block itself, not a pointer, and the setting's name without its prefix. RP_FILTER is
   number 8 and so reads data[7]. The result can also be assigned to. */
#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IPV4_DEVCONF_DFLT(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_dflt), attr)
#define IN_DEV_CONF_GET(in_dev, attr) IPV4_DEVCONF((in_dev)->cnf, attr)
#define IN_DEV_NET(in_dev) dev_net((in_dev)->dev)
/* On if either the namespace-wide block or the device has it on, so a device cannot switch off
   what the namespace-wide block switches on. */
#define IN_DEV_ORCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr) || IN_DEV_CONF_GET((in_dev), attr))
/* Needs both blocks to agree: a zero in either one turns the setting off. */
#define IN_DEV_ANDCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
/* For settings with levels, the higher one wins: 1 for the namespace and 2 on the device give 2.
   The arguments are evaluated more than once, so they must have no side effects. */
#define IN_DEV_MAXCONF(in_dev, attr) \
	(IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr) > IN_DEV_CONF_GET((in_dev), attr) ? \
		 IPV4_DEVCONF_ALL(IN_DEV_NET(in_dev), attr) : IN_DEV_CONF_GET((in_dev), attr))
/* Only the device's own value counts here, unlike the combined settings below; the namespace-wide
   block is not consulted. */
#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF((in_dev), ROUTE_LOCALNET)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_CONF_GET((in_dev), PROXY_ARP_PVLAN)
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_ORCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET((in_dev), MEDIUM_ID)
#define IN_DEV_IGNORE_ROUTES_WITH_LINKDOWN(in_dev) IN_DEV_CONF_GET((in_dev), IGNORE_ROUTES_WITH_LINKDOWN)

/* The step to the next address reads the current one after the body has run, so the body must not
   free it. */
#define in_dev_for_each_ifa_rtnl(ifa, in_dev) \
	for (ifa = rtnl_dereference((in_dev)->ifa_list); ifa; ifa = rtnl_dereference(ifa->ifa_next))
#define in_dev_for_each_ifa_rcu(ifa, in_dev) \
	for (ifa = rcu_dereference((in_dev)->ifa_list); ifa; ifa = rcu_dereference(ifa->ifa_next))

static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	/* May be null for a device without IPv4 state. The pointer is good only until the read-side
	   section ends; use in_dev_get to keep it longer. */
	return (struct in_device *)rcu_dereference(dev->ip_ptr);
}
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	/* Needs the RTNL instead of a read-side section. Holding it keeps the pointer from being
	   changed by others. */
	return (struct in_device *)rtnl_dereference(dev->ip_ptr);
}
static inline struct in_device *in_dev_get(const struct net_device *dev);

static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
	return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
/* a and b lie in one subnet of the given mask. */
static inline bool inet_ifa_same_prefix(__be32 a, __be32 b, __be32 mask) { return !((a ^ b) & mask); }

static inline __be32 inet_make_mask(int logmask)
{
	/* Length 0 is set apart because shifting a 32-bit value by 32 is undefined. For 24, 1 << 8
	   less 1 is 0xff, inverted 0xffffff00; for 32 the result is all ones. The length must lie
	   between 0 and 32. */
	if (logmask)
		return cpu_to_be32(~((1U << (32 - logmask)) - 1));
	return 0;
}
static inline int inet_mask_len(__be32 mask)
{
	u32 hmask = be32_to_cpu(mask);
	/* Counting trailing zeros of 0 is undefined, so the empty mask is answered first. */
	if (!hmask)
		return 0;
	return 32 - __builtin_ctz(hmask);
}
static inline bool bad_mask(__be32 mask, __be32 addr)
{
	u32 hmask;
	if (addr & (mask = ~mask))
		return true;
	/* The addition below carries from byte to byte, so it needs host order, while the bitwise test
	   above did not. */
	hmask = be32_to_cpu(mask);
	if (hmask & (hmask + 1))
		return true;
	return false;
}

static inline bool ipv4_is_loopback(__be32 addr) { return (addr & cpu_to_be32(0xff000000)) == cpu_to_be32(0x7f000000); }
static inline bool ipv4_is_multicast(__be32 addr) { return (addr & cpu_to_be32(0xf0000000)) == cpu_to_be32(0xe0000000); }
static inline bool ipv4_is_lbcast(__be32 addr) { return addr == cpu_to_be32(0xffffffff); }
static inline bool ipv4_is_zeronet(__be32 addr) { return (addr == 0); }
static inline bool ipv4_is_local_multicast(__be32 addr)
{
	return (addr & cpu_to_be32(0xffffff00)) == cpu_to_be32(0xe0000000);
}

__BEGIN_DECLS
extern struct blocking_notifier_head inet_addr_notifier_chain;
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
int register_inetaddr_validator_notifier(struct notifier_block *nb);
int unregister_inetaddr_validator_notifier(struct notifier_block *nb);

struct in_device *inetdev_by_index(struct net *net, int ifindex);
void in_dev_finish_destroy(struct in_device *idev);
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope);
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
struct in_ifaddr *inet_lookup_ifaddr_rcu(struct net *net, __be32 addr);
int inet_ifaddr_insert(struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid, struct netlink_ext_ack *extack);
/* ifap is the address of the link that leads to the entry, either the list head or the ifa_next
   before it, so the entry can be unlinked without searching for its predecessor. */
void inet_ifaddr_delete(struct in_device *in_dev, struct in_ifaddr __rcu **ifap, int destroy,
			struct nlmsghdr *nlh, u32 portid);
int inet_ifaddr_attach(struct net_device *dev, struct in_ifaddr *ifa);
void inet_ifaddr_set_lifetime(struct in_ifaddr *ifa, u32 valid_lft, u32 prefered_lft);
struct in_ifaddr *inet_alloc_ifa(void);
void inet_free_ifa(struct in_ifaddr *ifa);
void inet_ifaddr_lifetime_restart(void);

/* Address and netconf messages. */
void inet_ifaddr_notify(int event, struct in_ifaddr *ifa, struct nlmsghdr *nlh, u32 portid);
void inet_netconf_notify_devconf(struct net *net, int event, int type, int ifindex, struct ipv4_devconf *devconf);
int devinet_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr);
int inet_ifconf_fill(struct net_device *dev, char __user *buf, int len, int size);

int devinet_init(void);
/* The route priority of a primary changed: its prefix route follows (the FIB's part). */
void fib_modify_prefix_metric(struct in_ifaddr *ifa, u32 new_metric);
__END_DECLS

static inline void in_dev_put(struct in_device *idev)
{
	/* The last put hands the block to in_dev_finish_destroy, so the caller must not use idev
	   afterwards. */
	if (refcount_dec_and_test(&idev->refcnt))
		in_dev_finish_destroy(idev);
}
/* Only for a caller that already has a reference or is otherwise sure the count is not zero; it
   cannot revive a block being destroyed. */
static inline void in_dev_hold(struct in_device *idev) { refcount_inc(&idev->refcnt); }
static inline struct in_device *in_dev_get(const struct net_device *dev)
{
	struct in_device *in_dev;
	/* The section spans both the pointer read and the count increment. Without it the block could
	   be freed between the two. */
	rcu_read_lock();
	in_dev = __in_dev_get_rcu(dev);
	if (in_dev)
		refcount_inc(&in_dev->refcnt);
	rcu_read_unlock();
	/* Null if the device has no IPv4 state; otherwise the caller owns a reference and must give it
	   back with in_dev_put. */
	return in_dev;
}

#endif
