// GRO cells: each CPU queues the device's packets on its own cell and drains them through
// the cell's NAPI context into GRO.
#include <ombri/gro_cells.h>

#include <ombri/export.h>
#include <ombri/net_core.h>
#include <ombri/percpu.h>
#include <ombri/rcupdate.h>

int gro_cells_receive(struct gro_cells *gcells, struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	int res;
	rcu_read_lock();
	if (unlikely(!(dev->flags & IFF_UP)))
		goto drop;
	// Packets GRO cannot take, or whose data others share, go the plain way.
	if (!gcells->cells || skb_cloned(skb) || !(dev->features & NETIF_F_GRO) || READ_ONCE(dev->xdp_prog)) {
		res = netif_rx(skb);
		goto unlock;
	}
	{
		struct gro_cell *cell = this_cpu_ptr(gcells->cells);
		if (skb_queue_len(&cell->queue) > (unsigned int)netdev_max_backlog)
			goto drop;
		__skb_queue_tail(&cell->queue, skb);
		if (skb_queue_len(&cell->queue) == 1)
			napi_schedule(&cell->napi);
		res = NET_RX_SUCCESS;
		goto unlock;
	}
drop:
	atomic_long_inc(&dev->rx_dropped);
	kfree_skb(skb);
	res = NET_RX_DROP;
unlock:
	rcu_read_unlock();
	return res;
}
EXPORT_SYMBOL(gro_cells_receive);

// Called in the receive softirq of the cell's CPU.
static int gro_cell_poll(struct napi_struct *napi, int budget)
{
	struct gro_cell *cell = container_of(napi, struct gro_cell, napi);
	struct sk_buff *skb;
	int work_done = 0;
	while (work_done < budget) {
		skb = __skb_dequeue(&cell->queue);
		if (!skb)
			break;
		napi_gro_receive(napi, skb);
		work_done++;
	}
	if (work_done < budget)
		napi_complete_done(napi, work_done);
	return work_done;
}

int gro_cells_init(struct gro_cells *gcells, struct net_device *dev)
{
	gcells->cells = (struct gro_cell __percpu *)__alloc_percpu(sizeof(struct gro_cell), alignof(struct gro_cell));
	if (!gcells->cells)
		return -ENOMEM;
	unsigned int i;
	for_each_possible_cpu(i) {
		struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);
		__skb_queue_head_init(&cell->queue);
		// Not a context sockets may busy-poll: it is not the device's own.
		set_bit(NAPI_STATE_NO_BUSY_POLL, &cell->napi.state);
		netif_napi_add(dev, &cell->napi, gro_cell_poll, NAPI_POLL_WEIGHT);
		napi_enable(&cell->napi);
	}
	return 0;
}
EXPORT_SYMBOL(gro_cells_init);

void gro_cells_destroy(struct gro_cells *gcells)
{
	if (!gcells->cells)
		return;
	unsigned int i;
	for_each_possible_cpu(i) {
		struct gro_cell *cell = per_cpu_ptr(gcells->cells, i);
		napi_disable(&cell->napi);
		netif_napi_del(&cell->napi);
		__skb_queue_purge(&cell->queue);
	}
	free_percpu(gcells->cells);
	gcells->cells = nullptr;
}
EXPORT_SYMBOL(gro_cells_destroy);
