// Receive steering: the CPU whose backlog takes a received packet, chosen from the packet's
// flow hash and the receive queue's CPU map (spreading), or the CPU the flow's reader last
// ran on (following the reader without reordering the flow); the hardware filters of
// accelerated steering; and the receive queue's "rps_cpus" and "rps_flow_cnt" files.
#include "dev_internal.h"
#include <ombri/flow_dissector.h>

#include <ombri/bitmap.h>
#include <ombri/capability.h>
#include <ombri/cpu_rmap.h>
#include <ombri/cpumask.h>
#include <ombri/export.h>
#include <ombri/kstrtox.h>
#include <ombri/mutex.h>
#include <ombri/net_core.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/vmalloc.h>

static DEFINE_MUTEX(rps_map_mutex);

// val scaled from [0, 2^32) onto [0, ep_ro): a map position without a division.
static inline u32 reciprocal_scale(u32 val, u32 ep_ro) { return (u32)(((u64)val * ep_ro) >> 32); }
static DEFINE_SPINLOCK(rps_dev_flow_lock);

// The flow's entry moves to next_cpu; with accelerated steering the hardware is asked to
// send the flow to the receive queue nearest that CPU, whose table then holds the entry.
static struct rps_dev_flow *set_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow *rflow,
					u16 next_cpu)
{
	if (next_cpu < nr_cpu_ids) {
		if (!skb_rx_queue_recorded(skb) || !dev->rx_cpu_rmap || !(dev->features & NETIF_F_NTUPLE) ||
		    !dev->netdev_ops->ndo_rx_flow_steer)
			goto out;
		{
			u16 rxq_index = cpu_rmap_lookup_index(dev->rx_cpu_rmap, next_cpu);
			if (rxq_index == skb_get_rx_queue(skb) || rxq_index >= dev->num_rx_queues)
				goto out;
			struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
			struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
			if (!flow_table)
				goto out;
			u32 flow_id = skb_get_hash(skb) & flow_table->mask;
			int rc = dev->netdev_ops->ndo_rx_flow_steer(dev, skb, rxq_index, flow_id);
			if (rc < 0)
				goto out;
			struct rps_dev_flow *old_rflow = rflow;
			rflow = &flow_table->flows[flow_id];
			rflow->filter = (u16)rc;
			if (old_rflow->filter == rflow->filter)
				old_rflow->filter = RPS_NO_FILTER;
		}
out:
		rflow->last_qtail = per_cpu(softnet_data, next_cpu).input_queue_head;
	}
	rflow->cpu = next_cpu;
	return rflow;
}

int get_rps_cpu(struct net_device *dev, struct sk_buff *skb, struct rps_dev_flow **rflowp)
{
	const struct rps_sock_flow_table *sock_flow_table;
	struct netdev_rx_queue *rxqueue = dev->_rx;
	struct rps_dev_flow_table *flow_table;
	struct rps_map *map;
	int cpu = -1;
	u32 tcpu, hash;

	if (skb_rx_queue_recorded(skb)) {
		u16 index = skb_get_rx_queue(skb);
		if (unlikely(index >= dev->real_num_rx_queues)) {
			WARN_ONCE(dev->real_num_rx_queues > 1, "%s received packet on queue %u, but number of RX queues is %u\n",
				  dev->name, index, dev->real_num_rx_queues);
			goto done;
		}
		rxqueue += index;
	}
	// A device without receive queues of its own steers nothing.
	if (unlikely(!rxqueue))
		goto done;
	flow_table = rcu_dereference(rxqueue->rps_flow_table);
	map = rcu_dereference(rxqueue->rps_map);
	if (!flow_table && !map)
		goto done;
	skb_reset_network_header(skb);
	hash = skb_get_hash(skb);
	if (!hash)
		goto done;

	sock_flow_table = rcu_dereference(rps_sock_flow_table);
	if (flow_table && sock_flow_table) {
		u32 ident = sock_flow_table->ents[hash & sock_flow_table->mask];
		if ((ident ^ hash) & ~rps_cpu_mask)
			goto try_rps;
		u32 next_cpu = ident & rps_cpu_mask;
		struct rps_dev_flow *rflow = &flow_table->flows[hash & flow_table->mask];
		tcpu = rflow->cpu;
		// The flow moves only once every packet it queued on its old CPU has been taken
		// off that backlog, so that it is never reordered.
		if (unlikely(tcpu != next_cpu) &&
		    (tcpu >= nr_cpu_ids || !cpu_online(tcpu) ||
		     ((int)(per_cpu(softnet_data, tcpu).input_queue_head - rflow->last_qtail)) >= 0)) {
			tcpu = next_cpu;
			rflow = set_rps_cpu(dev, skb, rflow, (u16)next_cpu);
		}
		if (tcpu < nr_cpu_ids && cpu_online(tcpu)) {
			*rflowp = rflow;
			cpu = (int)tcpu;
			goto done;
		}
	}
try_rps:
	if (map) {
		tcpu = map->cpus[reciprocal_scale(hash, map->len)];
		if (cpu_online(tcpu)) {
			cpu = (int)tcpu;
			goto done;
		}
	}
done:
	return cpu;
}

bool rps_may_expire_flow(struct net_device *dev, u16 rxq_index, u32 flow_id, u16 filter_id)
{
	struct netdev_rx_queue *rxqueue = dev->_rx + rxq_index;
	bool expire = true;
	rcu_read_lock();
	struct rps_dev_flow_table *flow_table = rcu_dereference(rxqueue->rps_flow_table);
	if (flow_table && flow_id <= flow_table->mask) {
		struct rps_dev_flow *rflow = &flow_table->flows[flow_id];
		unsigned int cpu = READ_ONCE(rflow->cpu);
		if (rflow->filter == filter_id && cpu < nr_cpu_ids &&
		    ((int)(per_cpu(softnet_data, cpu).input_queue_head - rflow->last_qtail) <
		     (int)(10 * flow_table->mask)))
			expire = false;
	}
	rcu_read_unlock();
	return expire;
}
EXPORT_SYMBOL(rps_may_expire_flow);

void rps_record_sock_flow(struct rps_sock_flow_table *table, u32 hash)
{
	if (!table || !hash)
		return;
	unsigned int index = hash & table->mask;
	u32 val = (hash & ~rps_cpu_mask) | raw_smp_processor_id();
	// Written only when it changes, so readers on one CPU keep the line shared.
	if (READ_ONCE(table->ents[index]) != val)
		WRITE_ONCE(table->ents[index], val);
}
EXPORT_SYMBOL(rps_record_sock_flow);

void sock_rps_record_flow_hash(u32 hash)
{
	if (!static_branch_unlikely(&rfs_needed))
		return;
	rcu_read_lock();
	rps_record_sock_flow(rcu_dereference(rps_sock_flow_table), hash);
	rcu_read_unlock();
}
EXPORT_SYMBOL(sock_rps_record_flow_hash);

void sock_rps_record_flow(const struct sock *sk)
{
	// Only a connected socket's flow is its own; a listener's hash is of its last peer.
	if (static_branch_unlikely(&rfs_needed) && sk->sk_state == TCP_ESTABLISHED)
		sock_rps_record_flow_hash(sk->sk_rxhash);
}
EXPORT_SYMBOL(sock_rps_record_flow);

// ---- the receive queue's files ----

ssize_t show_rps_map(struct netdev_rx_queue *queue, char *buf)
{
	struct cpumask mask;
	cpumask_clear(&mask);
	rcu_read_lock();
	struct rps_map *map = rcu_dereference(queue->rps_map);
	if (map)
		for (unsigned int i = 0; i < map->len; i++)
			cpumask_set_cpu(map->cpus[i], &mask);
	int len = snprintf(buf, PAGE_SIZE, "%*pb\n", cpumask_pr_args(&mask));
	rcu_read_unlock();
	return len < (int)PAGE_SIZE ? len : -EINVAL;
}

ssize_t store_rps_map(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	struct cpumask mask;
	int err = bitmap_parse(buf, (unsigned int)len, cpumask_bits(&mask), (int)nr_cpumask_bits);
	if (err)
		return err;
	size_t size = RPS_MAP_SIZE(cpumask_weight(&mask));
	// At least a cache line, so that two maps never share one.
	struct rps_map *map = (struct rps_map *)kzalloc(size > 64 ? size : 64, GFP_KERNEL);
	if (!map)
		return -ENOMEM;
	unsigned int i = 0, cpu;
	for_each_cpu(cpu, &mask)
		if (cpu_online(cpu))
			map->cpus[i++] = (u16)cpu;
	if (i) {
		map->len = i;
	} else {
		kfree(map);
		map = nullptr;
	}
	mutex_lock(&rps_map_mutex);
	struct rps_map *old_map = rcu_dereference_protected(queue->rps_map, lockdep_is_held(&rps_map_mutex));
	rcu_assign_pointer(queue->rps_map, map);
	if (map)
		static_branch_inc(&rps_needed);
	if (old_map)
		static_branch_dec(&rps_needed);
	mutex_unlock(&rps_map_mutex);
	if (old_map)
		kfree_rcu(old_map, rcu);
	return (ssize_t)len;
}

ssize_t show_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, char *buf)
{
	unsigned long val = 0;
	rcu_read_lock();
	struct rps_dev_flow_table *flow_table = rcu_dereference(queue->rps_flow_table);
	if (flow_table)
		val = (unsigned long)flow_table->mask + 1;
	rcu_read_unlock();
	return sprintf(buf, "%lu\n", val);
}

static void rps_dev_flow_table_release(struct rcu_head *rcu)
{
	vfree(container_of(rcu, struct rps_dev_flow_table, rcu));
}

ssize_t store_rps_dev_flow_table_cnt(struct netdev_rx_queue *queue, const char *buf, size_t len)
{
	if (!capable(CAP_NET_ADMIN))
		return -EPERM;
	unsigned long mask, count;
	if (kstrtoul(buf, 0, &count) < 0)
		return -EINVAL;
	struct rps_dev_flow_table *table = nullptr;
	if (count) {
		// Up to the next power of two.
		mask = count - 1;
		while ((mask | (mask >> 1)) != mask)
			mask |= mask >> 1;
		if (mask > (unsigned long)(u32)mask)
			return -EINVAL;
		table = (struct rps_dev_flow_table *)vmalloc(RPS_DEV_FLOW_TABLE_SIZE(mask + 1));
		if (!table)
			return -ENOMEM;
		table->mask = (unsigned int)mask;
		for (count = 0; count <= mask; count++) {
			table->flows[count].cpu = RPS_NO_CPU;
			table->flows[count].filter = RPS_NO_FILTER;
			table->flows[count].last_qtail = 0;
		}
	}
	spin_lock(&rps_dev_flow_lock);
	struct rps_dev_flow_table *old_table =
		rcu_dereference_protected(queue->rps_flow_table, lockdep_is_held(&rps_dev_flow_lock));
	rcu_assign_pointer(queue->rps_flow_table, table);
	spin_unlock(&rps_dev_flow_lock);
	if (old_table)
		call_rcu(&old_table->rcu, rps_dev_flow_table_release);
	return (ssize_t)len;
}

void rx_queue_release_rps(struct netdev_rx_queue *queue)
{
	struct rps_map *map = rcu_dereference_protected(queue->rps_map, 1);
	if (map) {
		RCU_INIT_POINTER(queue->rps_map, nullptr);
		// The map counted as a user of steering; a queue that goes takes its count along.
		static_branch_dec(&rps_needed);
		kfree_rcu(map, rcu);
	}
	struct rps_dev_flow_table *flow_table = rcu_dereference_protected(queue->rps_flow_table, 1);
	if (flow_table) {
		RCU_INIT_POINTER(queue->rps_flow_table, nullptr);
		call_rcu(&flow_table->rcu, rps_dev_flow_table_release);
	}
}
