/* What the IPv4 device files share: the lifetime constants, the settings helpers, the
 * per-device and per-namespace settings directories and the message registrations. */
#ifndef NET_IPV4_DEVINET_INTERNAL_H
#define NET_IPV4_DEVINET_INTERNAL_H

#include <ombri/inetdevice.h>
#include <ombri/jiffies.h>

/* The lifetime worker runs at least every two minutes. */
#define ADDR_CHECK_FREQUENCY (120 * HZ)
#define ADDRCONF_TIMER_FUZZ_MINUS (HZ > 50 ? HZ / 50 : 1)
#define ADDRCONF_TIMER_FUZZ (HZ / 4)
#define ADDRCONF_TIMER_FUZZ_MAX (HZ)

/* The smallest MTU that carries IPv4. */
static inline bool inetdev_valid_mtu(unsigned int mtu) { return mtu >= 68; }

/* A lifetime in seconds, or infinite when it would not fit in jiffies. */
static inline unsigned long addrconf_timeout_fixup(u32 timeout, unsigned int unit)
{
	if (timeout == 0xffffffff)
		return ~0UL;
	if (0xfffffffe > LONG_MAX / unit && timeout > LONG_MAX / unit)
		return LONG_MAX / unit;
	return timeout;
}
static inline int addrconf_finite_timeout(unsigned long timeout) { return ~timeout; }

static inline void ipv4_devconf_set(struct ipv4_devconf *cnf, int index, int val)
{
	cnf->state |= 1U << (index - 1);
	cnf->data[index - 1] = val;
}
#define IN_DEV_CONF_SET(in_dev, attr, val) ipv4_devconf_set(&(in_dev)->cnf, IPV4_DEVCONF_##attr, (val))

__BEGIN_DECLS
extern struct ipv4_devconf ipv4_devconf_template;
extern struct ipv4_devconf ipv4_devconf_dflt_template;
/* Where a device's gratuitous ARP requests go until ARP exists (tests record them). */
extern void (*inet_gratuitous_arp_hook)(struct net_device *dev, __be32 addr);

void ipv4_devconf_setall(struct in_device *in_dev);
int devinet_sysctl_device_register(struct in_device *in_dev);
void devinet_sysctl_device_unregister(struct in_device *in_dev);
int devinet_sysctl_net_register(struct net *net);
void devinet_sysctl_net_unregister(struct net *net);
void devinet_rtnl_register(void);
__END_DECLS

#endif
