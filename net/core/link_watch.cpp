// Link watch: carrier and dormancy changes, reported from any context, become operational
// state and announcements later, from a work item under the RTNL. Ordinary events are
// handled at most once a second so that a flapping link cannot flood listeners; urgent ones
// (stacked and aggregated devices, a discipline being changed) at once.
#include "dev_internal.h"

#include <ombri/export.h>
#include <ombri/jiffies.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

namespace {

enum { LW_URGENT = 0 };

unsigned long linkwatch_flags;
unsigned long linkwatch_next_event;
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

void linkwatch_event(struct work_struct *dummy);
// Made at start-up, before any device can be registered.
struct delayed_work linkwatch_work;

unsigned char default_operstate(const struct net_device *dev)
{
	if (!netif_carrier_ok(dev))
		return dev->ifindex != dev_get_iflink(dev) ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
	if (netif_dormant(dev))
		return IF_OPER_DORMANT;
	return IF_OPER_UP;
}

void rfc2863_policy(struct net_device *dev)
{
	unsigned char operstate = default_operstate(dev);
	if (operstate == dev->operstate)
		return;
	write_lock_bh(&dev_base_lock);
	if (operstate == IF_OPER_UP && dev->link_mode == IF_LINK_MODE_DORMANT)
		operstate = IF_OPER_DORMANT;
	dev->operstate = operstate;
	write_unlock_bh(&dev_base_lock);
}

bool linkwatch_urgent_event(struct net_device *dev)
{
	if (!netif_running(dev))
		return false;
	if (dev->ifindex != dev_get_iflink(dev))
		return true;
	if ((dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING))
		return true;
	if (dev->priv_flags & IFF_TEAM_PORT)
		return true;
	if ((dev->flags & IFF_MASTER) && (dev->priv_flags & IFF_BONDING))
		return true;
	if (dev->priv_flags & IFF_TEAM)
		return true;
	if (!netif_carrier_ok(dev))
		return false;
	// A discipline being replaced waits for this event to be swapped in.
	for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
		struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
		if (txq->qdisc != txq->qdisc_sleeping)
			return true;
	}
	return false;
}

void linkwatch_add_event(struct net_device *dev)
{
	unsigned long flags;
	spin_lock_irqsave(&lweventlist_lock, flags);
	if (list_empty(&dev->link_watch_list)) {
		list_add_tail(&dev->link_watch_list, &lweventlist);
		dev_hold(dev);
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(int urgent)
{
	unsigned long delay = linkwatch_next_event - jiffies;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		return;
	if (urgent) {
		if (test_and_set_bit(LW_URGENT, &linkwatch_flags))
			return;
		delay = 0;
	}
	// The next event's time lies behind us when the counter wrapped.
	if (delay > HZ)
		delay = 0;
	if (test_bit(LW_URGENT, &linkwatch_flags))
		mod_delayed_work(system_wq, &linkwatch_work, 0);
	else
		queue_delayed_work(system_wq, &linkwatch_work, delay);
}

void linkwatch_do_dev(struct net_device *dev)
{
	// What the queued entry stood for is read before a new event may queue it again.
	smp_mb__before_atomic();
	clear_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state);
	rfc2863_policy(dev);
	if (dev->flags & IFF_UP) {
		if (netif_carrier_ok(dev))
			dev_activate(dev);
		else
			dev_deactivate(dev);
		netdev_state_change(dev);
	}
	dev_put(dev);
}

void __linkwatch_run_queue(int urgent_only)
{
	int do_dev = 100;
	LIST_HEAD(wrk);
	if (urgent_only)
		do_dev += 100;
	if (!urgent_only)
		linkwatch_next_event = jiffies + HZ;
	else if (time_after(linkwatch_next_event, jiffies + HZ))
		linkwatch_next_event = jiffies;
	clear_bit(LW_URGENT, &linkwatch_flags);

	spin_lock_irq(&lweventlist_lock);
	list_splice_init(&lweventlist, &wrk);
	while (!list_empty(&wrk) && do_dev > 0) {
		struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);
		list_del_init(&dev->link_watch_list);
		if (!netif_device_present(dev) || (urgent_only && !linkwatch_urgent_event(dev))) {
			list_add_tail(&dev->link_watch_list, &lweventlist);
			continue;
		}
		spin_unlock_irq(&lweventlist_lock);
		linkwatch_do_dev(dev);
		do_dev--;
		spin_lock_irq(&lweventlist_lock);
	}
	list_splice_init(&wrk, &lweventlist);
	if (!list_empty(&lweventlist))
		linkwatch_schedule_work(0);
	spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(struct work_struct *dummy)
{
	rtnl_lock();
	__linkwatch_run_queue(time_after(linkwatch_next_event, jiffies));
	rtnl_unlock();
}

} // namespace

void linkwatch_init(void) { INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event); }

int dev_get_iflink(const struct net_device *dev)
{
	if (dev->netdev_ops && dev->netdev_ops->ndo_get_iflink)
		return dev->netdev_ops->ndo_get_iflink(dev);
	return dev->ifindex;
}
EXPORT_SYMBOL(dev_get_iflink);

void linkwatch_init_dev(struct net_device *dev)
{
	if (!netif_carrier_ok(dev) || netif_dormant(dev))
		rfc2863_policy(dev);
}

void linkwatch_forget_dev(struct net_device *dev)
{
	unsigned long flags;
	bool clean = false;
	spin_lock_irqsave(&lweventlist_lock, flags);
	if (!list_empty(&dev->link_watch_list)) {
		list_del_init(&dev->link_watch_list);
		clean = true;
	}
	spin_unlock_irqrestore(&lweventlist_lock, flags);
	if (clean)
		linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(0); }

void linkwatch_fire_event(struct net_device *dev)
{
	bool urgent = linkwatch_urgent_event(dev);
	if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, &dev->state))
		linkwatch_add_event(dev);
	else if (!urgent)
		return;
	linkwatch_schedule_work(urgent);
}
EXPORT_SYMBOL(linkwatch_fire_event);

void netif_carrier_on(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_up_count);
		linkwatch_fire_event(dev);
		if (netif_running(dev))
			__netdev_watchdog_up(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_on);

void netif_carrier_off(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_NOCARRIER, &dev->state)) {
		if (dev->reg_state == NETREG_UNINITIALIZED)
			return;
		atomic_inc(&dev->carrier_down_count);
		linkwatch_fire_event(dev);
	}
}
EXPORT_SYMBOL(netif_carrier_off);

void netif_dormant_on(struct net_device *dev)
{
	if (!test_and_set_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}
EXPORT_SYMBOL(netif_dormant_on);

void netif_dormant_off(struct net_device *dev)
{
	if (test_and_clear_bit(__LINK_STATE_DORMANT, &dev->state))
		linkwatch_fire_event(dev);
}
EXPORT_SYMBOL(netif_dormant_off);
