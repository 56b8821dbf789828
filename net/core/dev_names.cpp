// Device names: the rules a name follows, the expansion of "%d" patterns to the lowest
// free unit, aliases, and the look-ups by name and index in their three flavours (RTNL
// held, under RCU, or with a reference taken for the caller).
#include "dev_internal.h"

#include <ombri/bitmap.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/gfp.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/net_namespace.h>
#include <ombri/rwsem.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

DEFINE_MUTEX(ifalias_mutex);
DECLARE_RWSEM(devnet_rename_sem);

// The units a pattern can number: one page of bits.
constexpr int max_netdevices = 8 * 4096;

} // namespace

bool dev_valid_name(const char *name)
{
	if (*name == '\0')
		return false;
	if (strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++)
		if (*name == '/' || *name == ':' || isspace((unsigned char)*name))
			return false;
	return true;
}
EXPORT_SYMBOL(dev_valid_name);

struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;
	hlist_for_each_entry(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_name);

struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, dev_name_hash(net, name), name_hlist)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_name_rcu);

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_name);

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	hlist_for_each_entry(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(__dev_get_by_index);

struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex)
{
	struct net_device *dev;
	hlist_for_each_entry_rcu(dev, dev_index_hash(net, ifindex), index_hlist)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}
EXPORT_SYMBOL(dev_get_by_index_rcu);

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}
EXPORT_SYMBOL(dev_get_by_index);

int netdev_get_name(struct net *net, char *name, int ifindex)
{
	int ret = 0;
	down_read(&devnet_rename_sem);
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		memcpy(name, dev->name, IFNAMSIZ);
	else
		ret = -ENODEV;
	rcu_read_unlock();
	up_read(&devnet_rename_sem);
	return ret;
}

// The index a socket binds to for a device name; the name may change right after.
int sock_dev_index_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	int index = dev ? dev->ifindex : -ENODEV;
	rcu_read_unlock();
	return index;
}

namespace {

// The lowest unit of pattern that no device of net uses, printed into res. A device uses a
// unit only when the pattern, printed with it, gives back exactly that device's name.
int __dev_alloc_name(struct net *net, const char *name, char *res)
{
	char buf[IFNAMSIZ] = {};
	if (!dev_valid_name(name))
		return -EINVAL;
	const char *p = strchr(name, '%');
	if (p) {
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		auto *inuse = (unsigned long *)get_zeroed_page(GFP_ATOMIC);
		if (!inuse)
			return -ENOMEM;
		struct net_device *d;
		for_each_netdev(net, d) {
			int i;
			if (sscanf(d->name, name, &i) != 1)
				continue;
			if (i < 0 || i >= max_netdevices)
				continue;
			snprintf(buf, IFNAMSIZ, name, i);
			if (!strncmp(buf, d->name, IFNAMSIZ))
				__set_bit(i, inuse);
		}
		int unit = (int)find_first_zero_bit(inuse, max_netdevices);
		free_pages((unsigned long)inuse, 0);
		snprintf(buf, IFNAMSIZ, name, unit);
		if (!__dev_get_by_name(net, buf)) {
			memcpy(res, buf, IFNAMSIZ);
			return unit;
		}
		// A cut-short name that is taken, or every unit in use.
		return -ENFILE;
	}
	snprintf(buf, IFNAMSIZ, "%s", name);
	if (!__dev_get_by_name(net, buf)) {
		memcpy(res, buf, IFNAMSIZ);
		return 0;
	}
	return -ENFILE;
}

} // namespace

int dev_alloc_name(struct net_device *dev, const char *name)
{
	char buf[IFNAMSIZ];
	int ret = __dev_alloc_name(dev_net(dev), name, buf);
	if (ret >= 0)
		memcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}
EXPORT_SYMBOL(dev_alloc_name);

int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name)
{
	if (!dev_valid_name(name))
		return -EINVAL;
	if (strchr(name, '%')) {
		char buf[IFNAMSIZ];
		int ret = __dev_alloc_name(net, name, buf);
		if (ret < 0)
			return ret;
		memcpy(dev->name, buf, IFNAMSIZ);
		return 0;
	}
	if (__dev_get_by_name(net, name))
		return -EEXIST;
	if (dev->name != name) {
		size_t n = strnlen(name, IFNAMSIZ - 1);
		memset(dev->name, 0, IFNAMSIZ);
		memcpy(dev->name, name, n);
	}
	return 0;
}
EXPORT_SYMBOL(dev_get_valid_name);

int dev_change_name(struct net_device *dev, const char *newname)
{
	unsigned char old_assign_type;
	char oldname[IFNAMSIZ];
	int err = 0;
	int ret;
	struct net *net;

	ASSERT_RTNL();
	BUG_ON(!dev_net(dev));
	net = dev_net(dev);
	// A running device's name is in use by whoever opened it.
	if ((dev->flags & IFF_UP) && !(dev->priv_flags & IFF_LIVE_RENAME_OK))
		return -EBUSY;

	down_write(&devnet_rename_sem);
	if (strncmp(newname, dev->name, IFNAMSIZ) == 0) {
		up_write(&devnet_rename_sem);
		return 0;
	}
	memcpy(oldname, dev->name, IFNAMSIZ);
	err = dev_get_valid_name(net, dev, newname);
	if (err < 0) {
		up_write(&devnet_rename_sem);
		return err;
	}
	if (oldname[0] && !strchr(oldname, '%'))
		netdev_info(dev, "renamed from %s\n", oldname);
	old_assign_type = dev->name_assign_type;
	dev->name_assign_type = NET_NAME_RENAMED;

rollback:
	ret = device_rename(&dev->dev, dev->name);
	if (ret) {
		memcpy(dev->name, oldname, IFNAMSIZ);
		dev->name_assign_type = old_assign_type;
		up_write(&devnet_rename_sem);
		return ret;
	}
	up_write(&devnet_rename_sem);
	netdev_adjacent_rename_links(dev, oldname);

	write_lock_bh(&dev_base_lock);
	hlist_del_rcu(&dev->name_hlist);
	write_unlock_bh(&dev_base_lock);
	synchronize_rcu();
	write_lock_bh(&dev_base_lock);
	hlist_add_head_rcu(&dev->name_hlist, dev_name_hash(net, dev->name));
	write_unlock_bh(&dev_base_lock);

	ret = notifier_to_errno(call_netdevice_notifiers(NETDEV_CHANGENAME, dev));
	if (ret) {
		// The first refusal undoes the change by the same steps; a second is only logged.
		if (err >= 0) {
			err = ret;
			down_write(&devnet_rename_sem);
			char newcopy[IFNAMSIZ];
			memcpy(newcopy, dev->name, IFNAMSIZ);
			memcpy(dev->name, oldname, IFNAMSIZ);
			memcpy(oldname, newcopy, IFNAMSIZ);
			unsigned char t = dev->name_assign_type;
			dev->name_assign_type = old_assign_type;
			old_assign_type = t;
			goto rollback;
		}
		pr_err("%s: name change rollback failed: %d\n", dev->name, ret);
	}
	return err;
}
EXPORT_SYMBOL(dev_change_name);

int dev_set_alias(struct net_device *dev, const char *alias, size_t len)
{
	if (len >= IFALIASZ)
		return -EINVAL;
	struct dev_ifalias *new_alias = nullptr;
	if (len) {
		new_alias = (struct dev_ifalias *)kmalloc(sizeof(*new_alias) + len + 1, GFP_KERNEL);
		if (!new_alias)
			return -ENOMEM;
		memcpy(new_alias->ifalias, alias, len);
		new_alias->ifalias[len] = '\0';
	}
	mutex_lock(&ifalias_mutex);
	struct dev_ifalias *old = dev->ifalias;
	rcu_assign_pointer(dev->ifalias, new_alias);
	mutex_unlock(&ifalias_mutex);
	if (old)
		kfree_rcu(old, rcuhead);
	return (int)len;
}
EXPORT_SYMBOL(dev_set_alias);

int dev_get_alias(const struct net_device *dev, char *name, size_t len)
{
	int ret = 0;
	rcu_read_lock();
	struct dev_ifalias *alias = rcu_dereference(dev->ifalias);
	if (alias)
		ret = snprintf(name, len, "%s", alias->ifalias);
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(dev_get_alias);
