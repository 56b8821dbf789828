// The network device record's own helpers: its reference sum, its counters and its ingress
// queue.
#include <ombri/cpumask.h>
#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/netdevice.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// References are taken per CPU and may be dropped on another, so only the sum means anything.
int netdev_refcnt_read(const struct net_device *dev)
{
	int refcnt = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		refcnt += *per_cpu_ptr(dev->pcpu_refcnt, cpu);
	return refcnt;
}
EXPORT_SYMBOL(netdev_refcnt_read);

static_assert(sizeof(struct net_device_stats) == 23 * sizeof(unsigned long), "23 counters");

void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats)
{
	const unsigned long *src = (const unsigned long *)netdev_stats;
	u64 *dst = (u64 *)stats64;
	for (size_t i = 0; i < sizeof(*netdev_stats) / sizeof(unsigned long); i++)
		dst[i] = src[i];
	// The one counter the old record lacks.
	for (size_t i = sizeof(*netdev_stats) / sizeof(unsigned long); i < sizeof(*stats64) / sizeof(u64); i++)
		dst[i] = 0;
}
EXPORT_SYMBOL(netdev_stats_to_stats64);

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	if (ops->ndo_get_stats64) {
		memset(storage, 0, sizeof(*storage));
		ops->ndo_get_stats64(dev, storage);
	} else if (ops->ndo_get_stats) {
		netdev_stats_to_stats64(storage, ops->ndo_get_stats(dev));
	} else {
		netdev_stats_to_stats64(storage, &dev->stats);
	}
	storage->rx_dropped += (unsigned long)atomic_long_read(&dev->rx_dropped);
	storage->tx_dropped += (unsigned long)atomic_long_read(&dev->tx_dropped);
	storage->rx_nohandler += (unsigned long)atomic_long_read(&dev->rx_nohandler);
	return storage;
}
EXPORT_SYMBOL(dev_get_stats);

struct netdev_queue *dev_ingress_queue_create(struct net_device *dev)
{
	struct netdev_queue *queue = dev->ingress_queue;
	if (queue)
		return queue;
	queue = (struct netdev_queue *)kzalloc(sizeof(*queue), GFP_KERNEL);
	if (!queue)
		return nullptr;
	spin_lock_init(&queue->_xmit_lock);
	queue->xmit_lock_owner = -1;
	queue->dev = dev;
	dql_init(&queue->dql, HZ);
	// No queueing discipline exists yet to stand in as the no-op one: both stay empty.
	rcu_assign_pointer(dev->ingress_queue, queue);
	return queue;
}
EXPORT_SYMBOL(dev_ingress_queue_create);
