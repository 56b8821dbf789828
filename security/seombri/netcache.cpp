// The network label caches: interface, node and port SIDs found once through the security
// server and then read under RCU alone on every packet. Writers (misses, flushes, the
// interface-down handler) take the cache's spinlock with bottom halves off, since lookups
// also come from softirq context; a removed entry is freed after a grace period so that a
// reader still walking past it stays safe. Every cache is bounded, so a flood of distinct
// addresses or ports cannot grow memory.
#include "netcache.h"
#include "objsec.h"

#include <ombri/init.h>
#include <ombri/list.h>
#include <ombri/netdevice.h>
#include <ombri/notifier.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/in6.h>
#include <uapi/ombri/socket.h>

#ifdef OMBRI_HOST
// A lookup first walks its hash table under the RCU read lock; a miss goes to a slow path that
// takes the spinlock, searches again, asks the security server and tries to store the answer. The
// caller gets that answer even when it could not be stored. Interfaces share one total limit and
// are no longer added once it is reached, while nodes and ports are limited per bucket and push
// out an old entry. The lists must be initialised before the first lookup or flush, since a zeroed
// list head cannot be walked.
int seo_netcache_alloc_failures;
#endif

namespace {

// The slow paths call this with a spinlock held and bottom halves off, where sleeping is
// forbidden, hence GFP_ATOMIC. The memory comes back zeroed, and a null result must be tolerated.
void *netcache_alloc(size_t size)
{
#ifdef OMBRI_HOST
	if (seo_netcache_alloc_failures > 0) {
		seo_netcache_alloc_failures--;
		return nullptr;
	}
#endif
	return kzalloc(size, GFP_ATOMIC);
}

// ---- interfaces ----

struct seo_netif {
	struct list_head list;
	struct net *ns;
	int ifindex;
	u32 sid;
	struct rcu_head rcu;
};
// On a 64-bit build: 16 for the link, 8 for the pointer, 4 + 4 for index and SID, 16 for the RCU
// head.
static_assert(sizeof(struct seo_netif) == 48, "link, namespace, index, SID and RCU head");

unsigned int seo_netif_total;
struct list_head seo_netif_hash[SEO_NETIF_HASH_SIZE];
DEFINE_SPINLOCK(seo_netif_lock);

// The table size must stay a power of two for the mask to work. In one namespace, indexes 2 and 66
// share a bucket, so a search has to compare both the namespace and the index.
unsigned int netif_hashfn(const struct net *ns, int ifindex)
{
	return (unsigned int)(((uintptr_t)ns + (uintptr_t)ifindex) & (SEO_NETIF_HASH_SIZE - 1));
}

struct seo_netif *netif_find(const struct net *ns, int ifindex)
{
	struct seo_netif *netif;
	list_for_each_entry_rcu(netif, &seo_netif_hash[netif_hashfn(ns, ifindex)], list)
		if (netif->ns == ns && netif->ifindex == ifindex)
			return netif;
	return nullptr;
}

// Call with seo_netif_lock held. The RCU removal leaves the entry's forward pointer intact for
// readers standing on it, and the count drops at once although the memory is freed later.
void netif_destroy(struct seo_netif *netif)
{
	list_del_rcu(&netif->list);
	seo_netif_total--;
	kfree_rcu(netif, rcu);
}

int seo_netif_sid_slow(struct net *ns, int ifindex, u32 *sid)
{
	// The reference keeps the device, and with it dev->name, valid until dev_put below; every path
	// past this check must reach that call.
	struct net_device *dev = dev_get_by_index(ns, ifindex);
	if (!dev) {
		pr_warn("SEOmbri: failure in %s(), invalid network interface (%d)\n", "seo_netif_sid_slow", ifindex);
		return -ENOENT;
	}
	int ret = 0;
	spin_lock_bh(&seo_netif_lock);
	// Another CPU may have added the entry between the lockless miss and taking the lock;
	// searching again prevents duplicates.
	struct seo_netif *netif = netif_find(ns, ifindex);
	if (netif) {
		*sid = netif->sid;
	} else {
		ret = security_lookup_netif_sid(&seombri_state, dev->name, sid);
		if (!ret) {
			// A failed allocation or a full cache only leaves the answer uncached.
			struct seo_netif *n = (struct seo_netif *)netcache_alloc(sizeof(*n));
			if (n) {
				n->ns = ns;
				n->ifindex = ifindex;
				n->sid = *sid;
				if (seo_netif_total >= SEO_NETIF_HASH_MAX) {
					// The entry was never on a list, so no reader can hold it and a plain kfree is
					// enough, with no grace period.
					kfree(n);
				} else {
					// The fields are filled in before this, because readers may see the entry as
					// soon as it is linked.
					list_add_rcu(&n->list, &seo_netif_hash[netif_hashfn(ns, ifindex)]);
					seo_netif_total++;
				}
			}
		}
	}
	spin_unlock_bh(&seo_netif_lock);
	dev_put(dev);
	if (ret)
		pr_warn("SEOmbri: failure in %s(), unable to determine network interface label (%d)\n",
			"seo_netif_sid_slow", ifindex);
	return ret;
}

void seo_netif_kill(struct net *ns, int ifindex)
{
	rcu_read_lock();
	spin_lock_bh(&seo_netif_lock);
	struct seo_netif *netif = netif_find(ns, ifindex);
	if (netif)
		netif_destroy(netif);
	spin_unlock_bh(&seo_netif_lock);
	rcu_read_unlock();
}

// Only NETDEV_DOWN has an effect; the interface's next lookup after that asks the security server
// again by name.
int seo_netif_netdev_notifier_handler(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
	if (event == NETDEV_DOWN)
		seo_netif_kill(dev_net(dev), dev->ifindex);
	return NOTIFY_DONE;
}

// ---- nodes ----

struct seo_netnode {
	struct list_head list;
	// The union is 16 bytes, and an IPv4 address uses just the first 4, so comparisons must be
	// limited to the family's length.
	union {
		__be32 ipv4;
		struct in6_addr ipv6;
	} addr;
	u16 family;
	u32 sid;
	struct rcu_head rcu;
};

struct seo_netnode_bkt {
	unsigned int size;
	struct list_head list;
};

struct seo_netnode_bkt seo_netnode_hash[SEO_NETNODE_HASH_SIZE];
DEFINE_SPINLOCK(seo_netnode_lock);

// IPv6 addresses are hashed by their last four bytes alone, so addresses differing only in the
// prefix share a bucket and are told apart by the full comparison in netnode_find.
unsigned int netnode_hashfn(const void *addr, u16 family)
{
	u32 word;
	if (family == AF_INET)
		memcpy(&word, addr, 4);
	else
		memcpy(&word, (const u8 *)addr + 12, 4);
	return word & (SEO_NETNODE_HASH_SIZE - 1);
}

// Whatever is not AF_INET counts as 16 bytes long, so callers must have ruled out other families
// first.
size_t netnode_addr_len(u16 family) { return family == AF_INET ? 4 : 16; }

struct seo_netnode *netnode_find(const void *addr, u16 family)
{
	// An unknown family reads as a miss, which sends seo_netnode_sid on to the slow path and its
	// -EINVAL.
	if (family != AF_INET && family != AF_INET6)
		return nullptr;
	struct seo_netnode *node;
	list_for_each_entry_rcu(node, &seo_netnode_hash[netnode_hashfn(addr, family)].list, list)
		if (node->family == family && !memcmp(&node->addr, addr, netnode_addr_len(family)))
			return node;
	return nullptr;
}

// Adds at the head of a node or port bucket; a bucket at its limit loses its oldest entry.
template <typename Entry, typename Bucket>
void bucket_insert(Bucket *bkt, Entry *e, unsigned int limit)
{
	// The caller holds the table's lock and has filled in the entry. Adding before evicting means
	// the tail is never the new entry for a limit of 1 or more. With a limit of 16, the 17th
	// insertion drops the first one and size stays 16. Lookups do not reorder the list, so age
	// counts from insertion, not from last use.
	list_add_rcu(&e->list, &bkt->list);
	if (bkt->size == limit) {
		Entry *tail = list_entry(bkt->list.prev, Entry, list);
		list_del_rcu(&tail->list);
		kfree_rcu(tail, rcu);
	} else {
		bkt->size++;
	}
}

template <typename Entry, typename Bucket, size_t N>
void buckets_flush(Bucket (&table)[N], spinlock_t *lock)
{
	spin_lock_bh(lock);
	for (size_t i = 0; i < N; i++) {
		Entry *e, *tmp;
		// The safe form fetches the next entry before the current one is handed over for freeing.
		list_for_each_entry_safe(e, tmp, &table[i].list, list) {
			list_del_rcu(&e->list);
			kfree_rcu(e, rcu);
		}
		table[i].size = 0;
	}
	spin_unlock_bh(lock);
}

int seo_netnode_sid_slow(const void *addr, u16 family, u32 *sid)
{
	if (family != AF_INET && family != AF_INET6)
		return -EINVAL;
	int ret;
	spin_lock_bh(&seo_netnode_lock);
	struct seo_netnode *node = netnode_find(addr, family);
	if (node) {
		*sid = node->sid;
		spin_unlock_bh(&seo_netnode_lock);
		return 0;
	}
	// An entry that cannot be had only skips caching.
	struct seo_netnode *n = (struct seo_netnode *)netcache_alloc(sizeof(*n));
	ret = security_lookup_node_sid(&seombri_state, family, addr, (u32)netnode_addr_len(family), sid);
	if (ret) {
		// n may be null here, which kfree accepts.
		kfree(n);
	} else if (n) {
		n->family = family;
		memcpy(&n->addr, addr, netnode_addr_len(family));
		n->sid = *sid;
		bucket_insert(&seo_netnode_hash[netnode_hashfn(addr, family)], n, SEO_NETNODE_HASH_BKT_LIMIT);
	}
	spin_unlock_bh(&seo_netnode_lock);
	if (ret)
		pr_warn("SEOmbri: failure in %s(), unable to determine network node label\n", "seo_netnode_sid_slow");
	return ret;
}

// ---- ports ----

struct seo_netport {
	struct list_head list;
	u16 port;
	u8 protocol;
	u32 sid;
	struct rcu_head rcu;
};

struct seo_netport_bkt {
	unsigned int size;
	struct list_head list;
};

struct seo_netport_bkt seo_netport_hash[SEO_NETPORT_HASH_SIZE];
DEFINE_SPINLOCK(seo_netport_lock);

// Port 8080 is 0x1F90, so it lands in bucket 0x90, that is 144. Ports 80 and 336 share bucket 80.
unsigned int netport_hashfn(u16 pnum) { return pnum & (SEO_NETPORT_HASH_SIZE - 1); }

// The protocol is not part of the hash: TCP and UDP entries for one port sit in the same bucket
// and are separated here. The caller must hold either the RCU read lock or seo_netport_lock.
struct seo_netport *netport_find(u8 protocol, u16 pnum)
{
	struct seo_netport *port;
	list_for_each_entry_rcu(port, &seo_netport_hash[netport_hashfn(pnum)].list, list)
		if (port->port == pnum && port->protocol == protocol)
			return port;
	return nullptr;
}

int seo_netport_sid_slow(u8 protocol, u16 pnum, u32 *sid)
{
	spin_lock_bh(&seo_netport_lock);
	struct seo_netport *port = netport_find(protocol, pnum);
	if (port) {
		*sid = port->sid;
		spin_unlock_bh(&seo_netport_lock);
		return 0;
	}
	// The server is asked with the lock still held, so two CPUs missing on the same port cannot
	// both insert it.
	int ret = security_lookup_port_sid(&seombri_state, protocol, pnum, sid);
	if (!ret) {
		struct seo_netport *n = (struct seo_netport *)netcache_alloc(sizeof(*n));
		if (n) {
			n->port = pnum;
			n->protocol = protocol;
			n->sid = *sid;
			bucket_insert(&seo_netport_hash[netport_hashfn(pnum)], n, SEO_NETPORT_HASH_BKT_LIMIT);
		}
	}
	spin_unlock_bh(&seo_netport_lock);
	if (ret)
		pr_warn("SEOmbri: failure in %s(), unable to determine network port label\n", "seo_netport_sid_slow");
	return ret;
}

} // namespace

struct notifier_block seo_netif_netdev_notifier = {
	.notifier_call = seo_netif_netdev_notifier_handler,
	.next = nullptr,
	.priority = 0,
};

int seo_netif_sid(struct net *ns, int ifindex, u32 *sid)
{
	rcu_read_lock();
	struct seo_netif *netif = netif_find(ns, ifindex);
	// The SID is copied out before the read lock is dropped, since the entry may be freed after
	// that.
	if (netif) {
		*sid = netif->sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return seo_netif_sid_slow(ns, ifindex, sid);
}

int seo_netnode_sid(const void *addr, u16 family, u32 *sid)
{
	rcu_read_lock();
	struct seo_netnode *node = netnode_find(addr, family);
	if (node) {
		*sid = node->sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return seo_netnode_sid_slow(addr, family, sid);
}

int seo_netport_sid(u8 protocol, u16 pnum, u32 *sid)
{
	rcu_read_lock();
	struct seo_netport *port = netport_find(protocol, pnum);
	if (port) {
		*sid = port->sid;
		rcu_read_unlock();
		return 0;
	}
	rcu_read_unlock();
	return seo_netport_sid_slow(protocol, pnum, sid);
}

// Removal goes through netif_destroy so that seo_netif_total falls with each entry and reaches
// zero, making room under the limit again.
void seo_netif_cache_flush(void)
{
	spin_lock_bh(&seo_netif_lock);
	for (auto &head : seo_netif_hash) {
		struct seo_netif *netif, *tmp;
		list_for_each_entry_safe(netif, tmp, &head, list)
			netif_destroy(netif);
	}
	spin_unlock_bh(&seo_netif_lock);
}

void seo_netnode_cache_flush(void) { buckets_flush<struct seo_netnode>(seo_netnode_hash, &seo_netnode_lock); }

void seo_netport_cache_flush(void) { buckets_flush<struct seo_netport>(seo_netport_hash, &seo_netport_lock); }

int seo_net_avc_callback(u32 event)
{
	// Cached SIDs came from the policy in force when they were looked up, so a reset must discard
	// them; other events leave the caches alone.
	if (event == AVC_EV_RESET) {
		seo_netif_cache_flush();
		seo_netnode_cache_flush();
		seo_netport_cache_flush();
	}
	return 0;
}

// Takes no lock and frees nothing, so it must run before the first entry is added; a later call
// would lose the entries still linked.
void seo_netcache_lists_init(void)
{
	for (auto &head : seo_netif_hash)
		INIT_LIST_HEAD(&head);
	for (auto &b : seo_netnode_hash) {
		INIT_LIST_HEAD(&b.list);
		b.size = 0;
	}
	for (auto &b : seo_netport_hash) {
		INIT_LIST_HEAD(&b.list);
		b.size = 0;
	}
	seo_netif_total = 0;
}

// The lists are made empty at module start-up, before any socket can look an address up;
// the interface-down handler joins once the device layer takes notifiers.
int seo_netcache_init(void)
{
	// With SEOmbri disabled at boot or no access vector cache set, no handler is registered and
	// this still counts as success.
	if (!seombri_enabled_boot || !seombri_state.avc)
		return 0;
	return register_netdevice_notifier(&seo_netif_netdev_notifier);
}

__initcall(seo_netcache_init);

#ifdef OMBRI_HOST
unsigned int seo_netif_cached(void) { return seo_netif_total; }

// Adds up the bucket sizes without the lock, so the sum is exact only while no insertion or flush
// is running.
unsigned int seo_netnode_cached(void)
{
	unsigned int n = 0;
	for (auto &b : seo_netnode_hash)
		n += b.size;
	return n;
}

unsigned int seo_netport_cached(void)
{
	unsigned int n = 0;
	for (auto &b : seo_netport_hash)
		n += b.size;
	return n;
}

bool seo_netport_is_cached(u8 protocol, u16 pnum)
{
	rcu_read_lock();
	bool found = netport_find(protocol, pnum) != nullptr;
	rcu_read_unlock();
	return found;
}
#endif
