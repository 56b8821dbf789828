// The one mutex that serialises the configuration of network devices. Packets freed while
// it is held (queueing code drops them with the lock taken) wait on a list and are freed
// by whoever releases it, after the release, so their destructors never run under it.
#include <ombri/export.h>
#include <ombri/mutex.h>
#include <ombri/refcount.h>
#include <ombri/rtnetlink.h>
#include <ombri/sched.h>
#include <ombri/skbuff.h>

// Named outside this file only as the routing socket's dump mutex.
DEFINE_MUTEX(rtnl_mutex);

namespace {

struct sk_buff *rtnl_deferred_skbs;

} // namespace

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_lock);

int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_lock_killable);

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_trylock);

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }
EXPORT_SYMBOL(rtnl_is_locked);

bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }
EXPORT_SYMBOL(refcount_dec_and_rtnl_lock);

void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
	if (head && tail) {
		tail->next = rtnl_deferred_skbs;
		rtnl_deferred_skbs = head;
	}
}
EXPORT_SYMBOL(rtnl_kfree_skbs);

void __rtnl_unlock(void)
{
	struct sk_buff *head = rtnl_deferred_skbs;
	rtnl_deferred_skbs = nullptr;
	mutex_unlock(&rtnl_mutex);
	while (head) {
		struct sk_buff *next = head->next;
		kfree_skb(head);
		cond_resched();
		head = next;
	}
}

// Releasing the mutex is where unregistrations that passed their point of no return end.
void rtnl_unlock(void) { netdev_run_todo(); }
EXPORT_SYMBOL(rtnl_unlock);
