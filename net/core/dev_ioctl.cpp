// The classic interface ioctls: flags, MTU, addresses, queue length, the hardware map,
// renames, multicast memberships and time stamping, the driver-private requests handed to
// the driver, and the interface list of SIOCGIFCONF through per-family callbacks.
#include "dev_internal.h"

#include <ombri/capability.h>
#include <ombri/errno.h>
#include <ombri/ethtool.h>
#include <ombri/export.h>
#include <ombri/kmod.h>
#include <ombri/net.h>
#include <ombri/net_namespace.h>
#include <ombri/netdevice.h>
#include <ombri/rcupdate.h>
#include <ombri/rtnetlink.h>
#include <ombri/string.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/if.h>
#include <uapi/ombri/sockios.h>

namespace {

gifconf_func_t *gifconf_list[NPROTO];

// The time-stamping request of SIOCSHWTSTAMP, as the driver reads it again.
struct hwtstamp_request {
	int flags;
	int tx_type;
	int rx_filter;
};
constexpr int HWTSTAMP_TX_LAST = 2;
constexpr int HWTSTAMP_FILTER_LAST = 15;

int dev_ifreq_get(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = (short)dev_get_flags(dev);
		return 0;
	case SIOCGIFMETRIC:
		ifr->ifr_metric = 0;
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_mtu = (int)dev->mtu;
		return 0;
	case SIOCGIFSLAVE:
		return -EINVAL;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	case SIOCGIFTXQLEN:
		ifr->ifr_qlen = (int)dev->tx_queue_len;
		return 0;
	case SIOCGIFMAP:
		ifr->ifr_map.mem_start = dev->mem_start;
		ifr->ifr_map.mem_end = dev->mem_end;
		ifr->ifr_map.base_addr = (unsigned short)dev->base_addr;
		ifr->ifr_map.irq = (unsigned char)dev->irq;
		ifr->ifr_map.dma = dev->dma;
		ifr->ifr_map.port = dev->if_port;
		return 0;
	}
	return -EINVAL;
}

bool is_driver_cmd(unsigned int cmd)
{
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
		return true;
	switch (cmd) {
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
	case SIOCBONDCHANGEACTIVE:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSMIIREG:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
	case SIOCSHWTSTAMP:
	case SIOCGHWTSTAMP:
	case SIOCWANDEV:
		return true;
	}
	return false;
}

int hwtstamp_check(struct ifreq *ifr)
{
	struct hwtstamp_request cfg;
	if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
		return -EFAULT;
	if (cfg.flags)
		return -EINVAL;
	if (cfg.tx_type < 0 || cfg.tx_type > HWTSTAMP_TX_LAST)
		return -ERANGE;
	if (cfg.rx_filter < 0 || cfg.rx_filter > HWTSTAMP_FILTER_LAST)
		return -ERANGE;
	return 0;
}

int dev_ifreq_set(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev)
		return -ENODEV;
	const struct net_device_ops *ops = dev->netdev_ops;
	int err;
	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, (unsigned int)(int)ifr->ifr_flags, nullptr);
	case SIOCSIFMETRIC:
		return -EOPNOTSUPP;
	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_mtu);
	case SIOCSIFHWADDR:
		if (dev->addr_len > sizeof(struct sockaddr))
			return -EINVAL;
		return dev_set_mac_address_user(dev, &ifr->ifr_hwaddr, nullptr);
	case SIOCSIFHWBROADCAST: {
		if (ifr->ifr_hwaddr.sa_family != dev->type)
			return -EINVAL;
		size_t n = sizeof(ifr->ifr_hwaddr.sa_data);
		if (dev->addr_len < n)
			n = dev->addr_len;
		memcpy(dev->broadcast, ifr->ifr_hwaddr.sa_data, n);
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
		return 0;
	}
	case SIOCSIFMAP:
		if (!ops->ndo_set_config)
			return -EOPNOTSUPP;
		if (!netif_device_present(dev))
			return -ENODEV;
		return ops->ndo_set_config(dev, &ifr->ifr_map);
	case SIOCADDMULTI:
	case SIOCDELMULTI:
		if (!ops->ndo_set_rx_mode || ifr->ifr_hwaddr.sa_family != AF_UNSPEC)
			return -EINVAL;
		if (!netif_device_present(dev))
			return -ENODEV;
		if (cmd == SIOCADDMULTI)
			return dev_mc_add_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
		return dev_mc_del_global(dev, (const unsigned char *)ifr->ifr_hwaddr.sa_data);
	case SIOCSIFTXQLEN:
		if (ifr->ifr_qlen < 0)
			return -EINVAL;
		return dev_change_tx_queue_len(dev, (unsigned long)ifr->ifr_qlen);
	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
		return dev_change_name(dev, ifr->ifr_newname);
	}
	if (!is_driver_cmd(cmd))
		return -EINVAL;
	if (cmd == SIOCSHWTSTAMP) {
		err = hwtstamp_check(ifr);
		if (err)
			return err;
	}
	if (!ops->ndo_do_ioctl)
		return -EOPNOTSUPP;
	if (!netif_device_present(dev))
		return -ENODEV;
	return ops->ndo_do_ioctl(dev, ifr, (int)cmd);
}

int ifreq_set_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	rtnl_lock();
	int ret = dev_ifreq_set(net, ifr, cmd);
	rtnl_unlock();
	return ret;
}

} // namespace

int register_gifconf(unsigned int family, gifconf_func_t *gifconf)
{
	if (family >= NPROTO)
		return -EINVAL;
	WRITE_ONCE(gifconf_list[family], gifconf);
	return 0;
}
EXPORT_SYMBOL(register_gifconf);

int dev_ifconf(struct net *net, struct ifconf *ifc, int size)
{
	char __user *pos = ifc->ifc_buf;
	int len = ifc->ifc_len;
	int total = 0;
	struct net_device *dev;
	for_each_netdev(net, dev) {
		for (unsigned int i = 0; i < NPROTO; i++) {
			gifconf_func_t *fn = READ_ONCE(gifconf_list[i]);
			if (!fn)
				continue;
			int done = pos ? fn(dev, pos + total, len - total, size) : fn(dev, nullptr, 0, size);
			if (done < 0)
				return -EFAULT;
			total += done;
		}
	}
	ifc->ifc_len = total;
	return 0;
}

void dev_load(struct net *net, const char *name)
{
	rcu_read_lock();
	bool no_module = !dev_get_by_name_rcu(net, name);
	rcu_read_unlock();
	if (no_module && capable(CAP_NET_ADMIN))
		no_module = request_module("netdev-%s", name);
	if (no_module && capable(CAP_SYS_MODULE))
		request_module("%s", name);
}
EXPORT_SYMBOL(dev_load);

int dev_ioctl(struct net *net, unsigned int cmd, struct ifreq *ifr, bool *need_copyout)
{
	if (need_copyout)
		*need_copyout = true;
	ifr->ifr_name[IFNAMSIZ - 1] = '\0';
	if (cmd == SIOCGIFNAME)
		return netdev_get_name(net, ifr->ifr_name, ifr->ifr_ifindex);
	// An alias label after ':' names the same device.
	char *colon = strchr(ifr->ifr_name, ':');
	if (colon)
		*colon = '\0';
	auto restore = [&] {
		if (colon)
			*colon = ':';
	};
	auto no_copyout = [&] {
		if (need_copyout)
			*need_copyout = false;
	};
	bool admin = ns_capable(net->user_ns, CAP_NET_ADMIN);
	int ret;
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
		// The private range reaches the driver unchecked: the driver checks its rights.
		dev_load(net, ifr->ifr_name);
		return ifreq_set_locked(net, ifr, cmd);
	}
	switch (cmd) {
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFSLAVE:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
		dev_load(net, ifr->ifr_name);
		rcu_read_lock();
		ret = dev_ifreq_get(net, ifr, cmd);
		rcu_read_unlock();
		restore();
		return ret;
	case SIOCGIFHWADDR:
		dev_load(net, ifr->ifr_name);
		ret = dev_get_mac_address(&ifr->ifr_hwaddr, net, ifr->ifr_name);
		restore();
		return ret;
	case SIOCETHTOOL:
		dev_load(net, ifr->ifr_name);
		rtnl_lock();
		ret = dev_ethtool(net, ifr);
		rtnl_unlock();
		restore();
		return ret;
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
	case SIOCSIFNAME:
		dev_load(net, ifr->ifr_name);
		if (!admin)
			return -EPERM;
		ret = ifreq_set_locked(net, ifr, cmd);
		restore();
		return ret;
	case SIOCSIFMAP:
	case SIOCSIFTXQLEN:
		if (!capable(CAP_NET_ADMIN) || !admin)
			return -EPERM;
		dev_load(net, ifr->ifr_name);
		no_copyout();
		return ifreq_set_locked(net, ifr, cmd);
	case SIOCSIFFLAGS:
	case SIOCSIFMETRIC:
	case SIOCSIFMTU:
	case SIOCSIFHWADDR:
	case SIOCSIFSLAVE:
	case SIOCADDMULTI:
	case SIOCDELMULTI:
	case SIOCSIFHWBROADCAST:
	case SIOCSMIIREG:
	case SIOCBONDENSLAVE:
	case SIOCBONDRELEASE:
	case SIOCBONDSETHWADDR:
	case SIOCBONDCHANGEACTIVE:
	case SIOCBRADDIF:
	case SIOCBRDELIF:
	case SIOCSHWTSTAMP:
		if (!admin)
			return -EPERM;
		dev_load(net, ifr->ifr_name);
		no_copyout();
		return ifreq_set_locked(net, ifr, cmd);
	case SIOCBONDSLAVEINFOQUERY:
	case SIOCBONDINFOQUERY:
		dev_load(net, ifr->ifr_name);
		no_copyout();
		return ifreq_set_locked(net, ifr, cmd);
	case SIOCWANDEV:
	case SIOCGHWTSTAMP:
		dev_load(net, ifr->ifr_name);
		return ifreq_set_locked(net, ifr, cmd);
	}
	return -ENOTTY;
}
EXPORT_SYMBOL(dev_ioctl);
