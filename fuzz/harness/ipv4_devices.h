// IPv4 targets' devices: an Ethernet device that drops what it is given, up and holding one
// address in a /24. Include after fuzz_kernel.h and the kernel's network headers.
#ifndef FUZZ_HARNESS_IPV4_DEVICES_H
#define FUZZ_HARNESS_IPV4_DEVICES_H

#include <cstdio>
#include <cstring>

#include <ombri/etherdevice.h>
#include <ombri/inetdevice.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/sockios.h>

namespace fuzz {

// Gives a target a working IPv4 interface: ipv4_up allocates a device that ipv4_drop_setup fills
// in, registers it, brings it up and addresses it by ioctl, and what is then sent through it ends
// in ipv4_drop_xmit.
inline netdev_tx_t ipv4_drop_xmit(struct sk_buff *skb, struct net_device *)
{
	// NETDEV_TX_OK tells the stack the driver has taken the skb over, so it must be freed here.
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline const struct net_device_ops ipv4_drop_ops = {.ndo_start_xmit = ipv4_drop_xmit};
inline void ipv4_drop_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &ipv4_drop_ops;
	// The core frees the device once it is unregistered; callers must not call free_netdev after
	// that.
	dev->needs_free_netdev = true;
}

inline struct net_device *ipv4_up(const char *name, const char *addr)
{
	struct net_device *dev = alloc_netdev(0, name, NET_NAME_USER, ipv4_drop_setup);
	FUZZ_CHECK(dev);
	// Registering and changing flags need the RTNL held; devinet_ioctl takes it itself, so it is
	// dropped first.
	rtnl_lock();
	FUZZ_CHECK(register_netdevice(dev) == 0);
	FUZZ_CHECK(dev_change_flags(dev, dev->flags | IFF_UP, nullptr) == 0);
	rtnl_unlock();
	struct ifreq ifr = {};
	memcpy(ifr.ifr_name, name, strlen(name) + 1);
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	unsigned a, b, c, d;
	FUZZ_CHECK(sscanf(addr, "%u.%u.%u.%u", &a, &b, &c, &d) == 4);
	sin->sin_addr.s_addr = cpu_to_be32(a << 24 | b << 16 | c << 8 | d);
	FUZZ_CHECK(devinet_ioctl(&init_net, SIOCSIFADDR, &ifr) == 0);
	// The /24 mask goes onto the address just set, so this call comes second.
	sin->sin_addr.s_addr = cpu_to_be32(0xffffff00);
	FUZZ_CHECK(devinet_ioctl(&init_net, SIOCSIFNETMASK, &ifr) == 0);
	return dev;
}

} // namespace fuzz

#endif
