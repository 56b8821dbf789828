// Traffic classes over the transmit queues and transmit packet steering: per CPU (or per
// receive queue) and class, the queues a sender there may use. A change builds the maps it
// touches anew and publishes them under RCU, so senders read a map without locks.
#include "dev_internal.h"
#include <ombri/flow_dissector.h>

#include <ombri/cpu.h>
#include <ombri/cpumask.h>
#include <ombri/export.h>
#include <ombri/jump_label.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>
#include <ombri/sock.h>

DEFINE_STATIC_KEY_FALSE(xps_needed);
DEFINE_STATIC_KEY_FALSE(xps_rxqs_needed);
static DEFINE_MUTEX(xps_map_mutex);

#define XPS_MAP_SIZE(n) (sizeof(struct xps_map) + (n) * sizeof(u16))
// A new map fills one cache line after its header.
#define XPS_MIN_MAP_ALLOC ((64 - sizeof(struct xps_map)) / sizeof(u16))

int netdev_txq_to_tc(struct net_device *dev, unsigned int txq)
{
	if (!dev->num_tc)
		return 0;
	for (int i = 0; i < TC_MAX_QUEUE && i < dev->num_tc; i++) {
		const struct netdev_tc_txq *tc = &dev->tc_to_txq[i];
		if (txq >= tc->offset && txq < (unsigned int)tc->offset + tc->count)
			return i;
	}
	return -1;
}
EXPORT_SYMBOL(netdev_txq_to_tc);

static size_t dev_maps_size(unsigned int nr_ids, unsigned int num_tc)
{
	size_t size = sizeof(struct xps_dev_maps) + (size_t)nr_ids * num_tc * sizeof(struct xps_map *);
	return size < 64 ? 64 : size;
}

static void free_dev_maps(struct xps_dev_maps *maps, unsigned int nr_maps, struct xps_dev_maps *keep)
{
	for (unsigned int i = 0; i < nr_maps; i++) {
		struct xps_map *m = maps->attr_map[i];
		bool kept = false;
		for (unsigned int j = 0; keep && j < nr_maps; j++)
			kept |= keep->attr_map[j] == m;
		if (m && !kept)
			kfree(m);
	}
	kfree(maps);
}

// The map of one attribute and class with index added (or taken out): a copy, grown
// twofold when full, or none when nothing is left.
static int rebuilt_map(struct xps_map *old, u16 index, bool want, struct xps_map **out)
{
	bool has = false;
	for (unsigned int i = 0; old && i < old->len; i++)
		has |= old->queues[i] == index;
	if (has == want) {
		*out = old;
		return 0;
	}
	unsigned int alloc = old ? old->alloc_len : (unsigned int)XPS_MIN_MAP_ALLOC;
	if (want && old && old->len == old->alloc_len)
		alloc *= 2;
	if (!want && old->len == 1) {
		*out = nullptr;
		return 0;
	}
	struct xps_map *m = (struct xps_map *)kzalloc(XPS_MAP_SIZE(alloc), GFP_KERNEL);
	if (!m)
		return -ENOMEM;
	m->alloc_len = alloc;
	for (unsigned int i = 0; old && i < old->len; i++)
		if (old->queues[i] != index)
			m->queues[m->len++] = old->queues[i];
	if (want)
		m->queues[m->len++] = index;
	*out = m;
	return 0;
}

int __netif_set_xps_queue(struct net_device *dev, const unsigned long *mask, u16 index, bool is_rxqs_map)
{
	int num_tc = 1, tc = 0;
	if (dev->num_tc) {
		if (dev->num_tc < 0)
			return -EINVAL;
		num_tc = dev->num_tc;
		tc = netdev_txq_to_tc(dev, index);
		if (tc < 0)
			return -EINVAL;
	}
	unsigned int nr_ids = is_rxqs_map ? dev->num_rx_queues : nr_cpu_ids;
	struct xps_dev_maps **slot = is_rxqs_map ? &dev->xps_rxqs_map : &dev->xps_cpus_map;
	mutex_lock(&xps_map_mutex);
	struct xps_dev_maps *old = *slot;
	unsigned int nr_maps = nr_ids * (unsigned int)num_tc;
	auto *maps = (struct xps_dev_maps *)kzalloc(dev_maps_size(nr_ids, (unsigned int)num_tc), GFP_KERNEL);
	if (!maps) {
		mutex_unlock(&xps_map_mutex);
		return -ENOMEM;
	}
	bool any = false;
	for (unsigned int j = 0; j < nr_ids; j++) {
		bool in_mask = mask && test_bit(j, mask) && (is_rxqs_map || nr_cpu_ids == 1 || cpu_online(j));
		for (int i = 0; i < num_tc; i++) {
			unsigned int pos = j * (unsigned int)num_tc + (unsigned int)i;
			struct xps_map *m = old ? old->attr_map[pos] : nullptr;
			// Of this queue's own class only the masked attributes keep it.
			if (i == tc && rebuilt_map(m, index, in_mask, &m)) {
				free_dev_maps(maps, nr_maps, old);
				mutex_unlock(&xps_map_mutex);
				return -ENOMEM;
			}
			maps->attr_map[pos] = m;
			any |= m != nullptr;
		}
	}
	struct static_key_false *key = is_rxqs_map ? &xps_rxqs_needed : &xps_needed;
	if (!any) {
		kfree(maps);
		maps = nullptr;
	}
	if (!old && maps) {
		static_branch_inc(&xps_needed);
		if (is_rxqs_map)
			static_branch_inc(&xps_rxqs_needed);
	}
	rcu_assign_pointer(*slot, maps);
	if (old) {
		synchronize_net();
		free_dev_maps(old, nr_maps, maps);
		if (!maps) {
			static_branch_dec(&xps_needed);
			if (key == &xps_rxqs_needed)
				static_branch_dec(&xps_rxqs_needed);
		}
	}
	mutex_unlock(&xps_map_mutex);
	return 0;
}
EXPORT_SYMBOL(__netif_set_xps_queue);

int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index)
{
	cpus_read_lock();
	int ret = __netif_set_xps_queue(dev, cpumask_bits(mask), index, false);
	cpus_read_unlock();
	return ret;
}
EXPORT_SYMBOL(netif_set_xps_queue);

// Every map of the device loses the queues [offset, offset + count).
void netif_reset_xps_queues(struct net_device *dev, u16 offset, u16 count)
{
	if (!static_branch_unlikely(&xps_needed))
		return;
	for (u16 q = offset; q < offset + count && q < dev->num_tx_queues; q++) {
		if (dev->xps_rxqs_map)
			__netif_set_xps_queue(dev, nullptr, q, true);
		if (dev->xps_cpus_map)
			__netif_set_xps_queue(dev, nullptr, q, false);
	}
}

static int __get_xps_queue_idx(struct net_device *dev, struct sk_buff *skb, struct xps_dev_maps *maps,
			       unsigned int tci)
{
	if (dev->num_tc) {
		tci *= (unsigned int)dev->num_tc;
		tci += dev->prio_tc_map[skb->priority & TC_BITMASK];
	}
	struct xps_map *map = rcu_dereference(maps->attr_map[tci]);
	if (!map)
		return -1;
	int queue_index = map->len == 1 ? map->queues[0]
					: map->queues[(u32)(((u64)skb_get_hash(skb) * map->len) >> 32)];
	if (unlikely(queue_index >= (int)dev->real_num_tx_queues))
		queue_index = -1;
	return queue_index;
}

int get_xps_queue(struct net_device *dev, struct net_device *sb_dev, struct sk_buff *skb)
{
	if (!static_branch_unlikely(&xps_needed))
		return -1;
	int queue_index = -1;
	struct sock *sk = skb->sk;
	rcu_read_lock();
	if (static_branch_unlikely(&xps_rxqs_needed) && sk && sk->sk_rx_queue_mapping != 0xFFFF) {
		struct xps_dev_maps *maps = rcu_dereference(sb_dev->xps_rxqs_map);
		if (maps && sk->sk_rx_queue_mapping < dev->num_rx_queues)
			queue_index = __get_xps_queue_idx(dev, skb, maps, sk->sk_rx_queue_mapping);
	}
	if (queue_index < 0) {
		struct xps_dev_maps *maps = rcu_dereference(sb_dev->xps_cpus_map);
		if (maps && skb->sender_cpu)
			queue_index = __get_xps_queue_idx(dev, skb, maps, skb->sender_cpu - 1);
	}
	rcu_read_unlock();
	return queue_index;
}

void netdev_reset_tc(struct net_device *dev)
{
	netif_reset_xps_queues(dev, 0, (u16)dev->num_tx_queues);
	dev->num_tc = 0;
	memset(dev->tc_to_txq, 0, sizeof(dev->tc_to_txq));
	memset(dev->prio_tc_map, 0, sizeof(dev->prio_tc_map));
}
EXPORT_SYMBOL(netdev_reset_tc);

int netdev_set_tc_queue(struct net_device *dev, u8 tc, u16 count, u16 offset)
{
	if (tc >= dev->num_tc)
		return -EINVAL;
	netif_reset_xps_queues(dev, offset, count);
	dev->tc_to_txq[tc].count = count;
	dev->tc_to_txq[tc].offset = offset;
	return 0;
}
EXPORT_SYMBOL(netdev_set_tc_queue);

int netdev_set_num_tc(struct net_device *dev, u8 num_tc)
{
	if (num_tc > TC_MAX_QUEUE)
		return -EINVAL;
	netif_reset_xps_queues(dev, 0, (u16)dev->num_tx_queues);
	dev->num_tc = num_tc;
	return 0;
}
EXPORT_SYMBOL(netdev_set_num_tc);
