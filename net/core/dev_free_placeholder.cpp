// PLACEHOLDER for the device data path's calls that packets and parsers make (the data-path
// issue deletes this file): its any-context free, the device of a NAPI instance and the
// report of a device's bad receive checksum. No NAPI instance or receive path exists yet.
#include "skbuff_internal.h"

#include <ombri/hardirq.h>
#include <ombri/irqflags.h>
#include <ombri/llist.h>
#include <ombri/netdevice.h>
#include <ombri/rtnetlink.h>
#include <ombri/workqueue.h>

namespace {

LLIST_HEAD(deferred_frees);

void deferred_free_work(struct work_struct *)
{
	struct llist_node *n = llist_del_all(&deferred_frees);
	while (n) {
		struct llist_node *next = n->next;
		consume_skb((struct sk_buff *)n);
		n = next;
	}
}

DECLARE_WORK(deferred_free, deferred_free_work);

} // namespace

// In hard-interrupt context or with interrupts off the free cannot run its destructor
// here: the buffer waits for a work item, its first word serving as the list link.
void __dev_kfree_skb_any(struct sk_buff *skb, int reason)
{
	(void)reason;
	if (in_hardirq() || irqs_disabled()) {
		if (!skb_unref(skb))
			return;
		refcount_set(&skb->users, 1);
		llist_add((struct llist_node *)skb, &deferred_frees);
		schedule_work(&deferred_free);
		return;
	}
	consume_skb(skb);
}

// A packet that never had a device still gets a word in the report.
const char *skb_dev_name(const struct net_device *dev) { return dev ? dev->name : "<device>"; }

struct net_device *napi_device(struct napi_struct *) { return nullptr; }

void netdev_rx_csum_fault(struct net_device *, struct sk_buff *) {}
