// PLACEHOLDER for the traffic-control hooks of a device's life, until the packet scheduler
// lands (it deletes this file). No transmit queue has a queueing discipline yet, so every
// device transmits as a queue-less device does; deactivation only waits for transmissions
// already in flight, the classifier and ingress switches stay off, and link messages carry
// no discipline.
#include <ombri/netdevice.h>

void dev_init_scheduler(struct net_device *dev) {}

void dev_activate(struct net_device *dev) {}

// Senders look at the queues under RCU: once a grace period passed, none is inside.
void dev_deactivate_many(struct list_head *head)
{
	if (!list_empty(head))
		synchronize_net();
}

void dev_deactivate(struct net_device *dev)
{
	LIST_HEAD(single);
	list_add(&dev->close_list, &single);
	dev_deactivate_many(&single);
	list_del(&single);
}

void dev_shutdown(struct net_device *dev) {}

void qdisc_reset_all_tx_gt(struct net_device *dev, unsigned int i) {}

// No discipline keeps a length of its own.
int dev_qdisc_change_tx_queue_len(struct net_device *dev) { return 0; }

// Without a discipline there is no transmit watchdog to start.
void __netdev_watchdog_up(struct net_device *dev) {}
