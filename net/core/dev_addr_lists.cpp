// A device's link-layer address lists: its own addresses (the first is the primary one),
// the unicast and multicast addresses it must accept, counted per user, and their sync into
// lower devices and into hardware filters. Entries are freed a grace period after removal,
// so that lockless readers may walk a list.
#include "dev_internal.h"

#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

int hw_addr_create(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type,
		   bool global, bool sync)
{
	auto *ha = (struct netdev_hw_addr *)kmalloc(sizeof(struct netdev_hw_addr), GFP_ATOMIC);
	if (!ha)
		return -ENOMEM;
	memset(ha->addr, 0, sizeof(ha->addr));
	memcpy(ha->addr, addr, (size_t)addr_len);
	ha->type = type;
	ha->refcount = 1;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_cnt = 0;
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

int hw_addr_add_ref(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type,
		    bool global, bool sync, int sync_count)
{
	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (ha->type != type || memcmp(ha->addr, addr, (size_t)addr_len))
			continue;
		if (global) {
			// One user of its own kind holds at most one reference.
			if (ha->global_use)
				return 0;
			ha->global_use = true;
		}
		if (sync) {
			if (ha->synced && sync_count)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}
	return hw_addr_create(list, addr, addr_len, type, global, sync);
}

int hw_addr_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type)
{
	return hw_addr_add_ref(list, addr, addr_len, type, false, false, 0);
}

int hw_addr_entry_put(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	list_del_rcu(&ha->list);
	kfree_rcu(ha, rcu_head);
	list->count--;
	return 0;
}

int hw_addr_del_ref(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type,
		    bool global, bool sync)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list)
		if (!memcmp(ha->addr, addr, (size_t)addr_len) && (ha->type == type || !type))
			return hw_addr_entry_put(list, ha, global, sync);
	return -ENOENT;
}

int hw_addr_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len, unsigned char type)
{
	return hw_addr_del_ref(list, addr, addr_len, type, false, false);
}

int hw_addr_sync_one(struct netdev_hw_addr_list *to, struct netdev_hw_addr *ha, int addr_len)
{
	int err = hw_addr_add_ref(to, ha->addr, addr_len, ha->type, false, true, ha->sync_cnt);
	if (err && err != -EEXIST)
		return err;
	if (!err) {
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}

void hw_addr_unsync_one(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, struct netdev_hw_addr *ha,
			int addr_len)
{
	if (hw_addr_del_ref(to, ha->addr, addr_len, ha->type, false, true))
		return;
	ha->sync_cnt--;
	hw_addr_entry_put(from, ha, false, false);
}

int hw_addr_sync_multi(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (ha->sync_cnt == ha->refcount) {
			hw_addr_unsync_one(to, from, ha, addr_len);
		} else {
			int err = hw_addr_sync_one(to, ha, addr_len);
			if (err)
				return err;
		}
	}
	return 0;
}

void hw_addr_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		kfree_rcu(ha, rcu_head);
	}
	list->count = 0;
}

} // namespace

void __hw_addr_init(struct netdev_hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
}
EXPORT_SYMBOL(__hw_addr_init);

int __hw_addr_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (!ha->sync_cnt) {
			int err = hw_addr_sync_one(to, ha, addr_len);
			if (err)
				return err;
		} else if (ha->refcount == 1) {
			// Only the sync's own reference is left: its user deleted it.
			hw_addr_unsync_one(to, from, ha, addr_len);
		}
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync);

void __hw_addr_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list)
		if (ha->sync_cnt)
			hw_addr_unsync_one(to, from, ha, addr_len);
}
EXPORT_SYMBOL(__hw_addr_unsync);

int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *, const unsigned char *),
		       int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt || ha->refcount != 1)
			continue;
		// A failed removal is tried again at the next run.
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		hw_addr_entry_put(list, ha, false, false);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_cnt)
			continue;
		int err = sync(dev, ha->addr);
		if (err)
			return err;
		ha->sync_cnt++;
		ha->refcount++;
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_sync_dev);

void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *, const unsigned char *))
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		ha->sync_cnt--;
		hw_addr_entry_put(list, ha, false, false);
	}
}
EXPORT_SYMBOL(__hw_addr_unsync_dev);

namespace {

// Sets an entry's counts to users synced (refcount twice sync_cnt), removing it at 0.
void hw_addr_ref_settle(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, int users)
{
	ha->sync_cnt = users;
	ha->refcount = 2 * users;
	if (!ha->refcount) {
		list_del_rcu(&ha->list);
		kfree_rcu(ha, rcu_head);
		list->count--;
	}
}

} // namespace

int __hw_addr_ref_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			   int (*sync)(struct net_device *, const unsigned char *, int),
			   int (*unsync)(struct net_device *, const unsigned char *, int))
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (2 * ha->sync_cnt <= ha->refcount)
			continue;
		int users = ha->refcount - ha->sync_cnt;
		if (unsync && unsync(dev, ha->addr, users))
			continue;
		hw_addr_ref_settle(list, ha, users);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (2 * ha->sync_cnt >= ha->refcount)
			continue;
		int users = ha->refcount - ha->sync_cnt;
		int err = sync(dev, ha->addr, users);
		if (err)
			return err;
		hw_addr_ref_settle(list, ha, users);
	}
	return 0;
}
EXPORT_SYMBOL(__hw_addr_ref_sync_dev);

void __hw_addr_ref_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
			      int (*unsync)(struct net_device *, const unsigned char *, int))
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_cnt)
			continue;
		if (unsync && unsync(dev, ha->addr, ha->sync_cnt))
			continue;
		ha->refcount -= ha->sync_cnt;
		ha->sync_cnt = 0;
		if (!ha->refcount) {
			list_del_rcu(&ha->list);
			kfree_rcu(ha, rcu_head);
			list->count--;
		}
	}
}
EXPORT_SYMBOL(__hw_addr_ref_unsync_dev);

int dev_addr_list_init(struct net_device *dev)
{
	static const unsigned char zero[MAX_ADDR_LEN] = {};
	__hw_addr_init(&dev->dev_addrs);
	int err = hw_addr_add(&dev->dev_addrs, zero, sizeof(zero), NETDEV_HW_ADDR_T_LAN);
	if (!err)
		dev->dev_addr = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list)->addr;
	return err;
}

void dev_addr_list_free(struct net_device *dev)
{
	if (!dev->dev_addrs.list.next)
		return;
	hw_addr_flush(&dev->dev_addrs);
	dev->dev_addr = nullptr;
}

int dev_addr_init(struct net_device *dev)
{
	ASSERT_RTNL();
	return dev_addr_list_init(dev);
}
EXPORT_SYMBOL(dev_addr_init);

void dev_addr_flush(struct net_device *dev)
{
	ASSERT_RTNL();
	dev_addr_list_free(dev);
}
EXPORT_SYMBOL(dev_addr_flush);

int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	int err = dev_pre_changeaddr_notify(dev, (const char *)addr, nullptr);
	if (err)
		return err;
	err = hw_addr_add(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_add);

int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type)
{
	ASSERT_RTNL();
	// The primary address stays while it has its one reference.
	struct netdev_hw_addr *ha = list_first_entry(&dev->dev_addrs.list, struct netdev_hw_addr, list);
	if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == addr_type && ha->refcount == 1)
		return -ENOENT;
	int err = hw_addr_del(&dev->dev_addrs, addr, dev->addr_len, addr_type);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}
EXPORT_SYMBOL(dev_addr_del);

namespace {

// The unicast and multicast families differ only in their list and entry type.
struct addr_family {
	struct netdev_hw_addr_list *(*list)(struct net_device *dev);
	unsigned char type;
};
constexpr addr_family uc_family = {[](struct net_device *d) { return &d->uc; }, NETDEV_HW_ADDR_T_UNICAST};
constexpr addr_family mc_family = {[](struct net_device *d) { return &d->mc; }, NETDEV_HW_ADDR_T_MULTICAST};

int list_add_excl(const addr_family &f, struct net_device *dev, const unsigned char *addr)
{
	struct netdev_hw_addr_list *list = f.list(dev);
	int err = 0;
	netif_addr_lock_bh(dev);
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list) {
		if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == f.type) {
			err = -EEXIST;
			goto out;
		}
	}
	err = hw_addr_create(list, addr, dev->addr_len, f.type, true, false);
	if (!err)
		__dev_set_rx_mode(dev);
out:
	netif_addr_unlock_bh(dev);
	return err;
}

int list_add(const addr_family &f, struct net_device *dev, const unsigned char *addr, bool global)
{
	netif_addr_lock_bh(dev);
	int err = hw_addr_add_ref(f.list(dev), addr, dev->addr_len, f.type, global, false, 0);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
	return err;
}

int list_del(const addr_family &f, struct net_device *dev, const unsigned char *addr, bool global)
{
	netif_addr_lock_bh(dev);
	int err = hw_addr_del_ref(f.list(dev), addr, dev->addr_len, f.type, global, false);
	if (!err)
		__dev_set_rx_mode(dev);
	netif_addr_unlock_bh(dev);
	return err;
}

// The caller holds from's lock; to's nests inside it.
int list_sync(const addr_family &f, struct net_device *to, struct net_device *from, bool multiple)
{
	if (to->addr_len != from->addr_len)
		return -EINVAL;
	netif_addr_lock_nested(to);
	int err = multiple ? hw_addr_sync_multi(f.list(to), f.list(from), to->addr_len)
			   : __hw_addr_sync(f.list(to), f.list(from), to->addr_len);
	if (!err)
		__dev_set_rx_mode(to);
	netif_addr_unlock(to);
	return err;
}

void list_unsync(const addr_family &f, struct net_device *to, struct net_device *from)
{
	if (to->addr_len != from->addr_len)
		return;
	netif_addr_lock_bh(from);
	netif_addr_lock_nested(to);
	__hw_addr_unsync(f.list(to), f.list(from), to->addr_len);
	__dev_set_rx_mode(to);
	netif_addr_unlock(to);
	netif_addr_unlock_bh(from);
}

void list_flush(const addr_family &f, struct net_device *dev)
{
	netif_addr_lock_bh(dev);
	hw_addr_flush(f.list(dev));
	netif_addr_unlock_bh(dev);
}

} // namespace

int dev_uc_add(struct net_device *dev, const unsigned char *addr) { return list_add(uc_family, dev, addr, false); }
EXPORT_SYMBOL(dev_uc_add);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr) { return list_add_excl(uc_family, dev, addr); }
EXPORT_SYMBOL(dev_uc_add_excl);
int dev_uc_del(struct net_device *dev, const unsigned char *addr) { return list_del(uc_family, dev, addr, false); }
EXPORT_SYMBOL(dev_uc_del);
int dev_uc_sync(struct net_device *to, struct net_device *from) { return list_sync(uc_family, to, from, false); }
EXPORT_SYMBOL(dev_uc_sync);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return list_sync(uc_family, to, from, true);
}
EXPORT_SYMBOL(dev_uc_sync_multiple);
void dev_uc_unsync(struct net_device *to, struct net_device *from) { list_unsync(uc_family, to, from); }
EXPORT_SYMBOL(dev_uc_unsync);
void dev_uc_flush(struct net_device *dev) { list_flush(uc_family, dev); }
EXPORT_SYMBOL(dev_uc_flush);
void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->uc); }
EXPORT_SYMBOL(dev_uc_init);

int dev_mc_add(struct net_device *dev, const unsigned char *addr) { return list_add(mc_family, dev, addr, false); }
EXPORT_SYMBOL(dev_mc_add);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr)
{
	return list_add(mc_family, dev, addr, true);
}
EXPORT_SYMBOL(dev_mc_add_global);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr) { return list_add_excl(mc_family, dev, addr); }
EXPORT_SYMBOL(dev_mc_add_excl);
int dev_mc_del(struct net_device *dev, const unsigned char *addr) { return list_del(mc_family, dev, addr, false); }
EXPORT_SYMBOL(dev_mc_del);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr)
{
	return list_del(mc_family, dev, addr, true);
}
EXPORT_SYMBOL(dev_mc_del_global);
int dev_mc_sync(struct net_device *to, struct net_device *from) { return list_sync(mc_family, to, from, false); }
EXPORT_SYMBOL(dev_mc_sync);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return list_sync(mc_family, to, from, true);
}
EXPORT_SYMBOL(dev_mc_sync_multiple);
void dev_mc_unsync(struct net_device *to, struct net_device *from) { list_unsync(mc_family, to, from); }
EXPORT_SYMBOL(dev_mc_unsync);
void dev_mc_flush(struct net_device *dev) { list_flush(mc_family, dev); }
EXPORT_SYMBOL(dev_mc_flush);
void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->mc); }
EXPORT_SYMBOL(dev_mc_init);
