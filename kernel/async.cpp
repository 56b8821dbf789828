// Asynchronous function calls. Entries are appended to their domain's list, and to the
// global list when the domain is registered, as their cookies are assigned under the async
// lock, so both lists stay in cookie order however the entries complete; the lowest cookie
// in progress is then the first entry's.
#include <ombri/async.h>
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/preempt.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>

#include "workqueue_internal.h"

namespace {

// Beyond this many queued entries a call runs synchronously, so that a storm of calls
// cannot pin an unbounded amount of memory.
constexpr int MAX_WORK = 32768;
constexpr async_cookie_t ASYNC_COOKIE_MAX = ~0ULL;

struct async_entry {
	struct list_head domain_list;
	struct list_head global_list;
	struct work_struct work;
	async_cookie_t cookie;
	async_func_t func;
	void *data;
	struct async_domain *domain;
};

async_cookie_t next_cookie = 1;
DEFINE_SPINLOCK(async_lock);
LIST_HEAD(async_global_pending);
atomic_t entry_count;
DECLARE_WAIT_QUEUE_HEAD(async_done);
ASYNC_DOMAIN(async_dfl_domain);

async_cookie_t lowest_in_progress(struct async_domain *domain)
{
	struct list_head *pending = domain ? &domain->pending : &async_global_pending;
	async_cookie_t ret = ASYNC_COOKIE_MAX;
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	if (!list_empty(pending)) {
		async_entry *first = domain ? list_first_entry(pending, async_entry, domain_list)
					    : list_first_entry(pending, async_entry, global_list);
		ret = first->cookie;
	}
	spin_unlock_irqrestore(&async_lock, flags);
	return ret;
}

void async_run_entry_fn(struct work_struct *work)
{
	async_entry *entry = container_of(work, async_entry, work);
	entry->func(entry->data, entry->cookie);
	unsigned long flags;
	spin_lock_irqsave(&async_lock, flags);
	list_del_init(&entry->domain_list);
	list_del_init(&entry->global_list);
	kfree(entry);
	atomic_dec(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	wake_up(&async_done);
}

} // namespace

async_cookie_t async_schedule_node_domain(async_func_t func, void *data, int node, struct async_domain *domain)
{
	async_entry *entry = static_cast<async_entry *>(kzalloc(sizeof(*entry), GFP_ATOMIC));
	unsigned long flags;
	if (!entry || atomic_read(&entry_count) > MAX_WORK) {
		kfree(entry);
		spin_lock_irqsave(&async_lock, flags);
		async_cookie_t newcookie = next_cookie++;
		spin_unlock_irqrestore(&async_lock, flags);
		func(data, newcookie);
		return newcookie;
	}
	INIT_LIST_HEAD(&entry->domain_list);
	INIT_LIST_HEAD(&entry->global_list);
	INIT_WORK(&entry->work, async_run_entry_fn);
	entry->func = func;
	entry->data = data;
	entry->domain = domain;
	spin_lock_irqsave(&async_lock, flags);
	async_cookie_t newcookie = entry->cookie = next_cookie++;
	list_add_tail(&entry->domain_list, &domain->pending);
	if (domain->registered)
		list_add_tail(&entry->global_list, &async_global_pending);
	atomic_inc(&entry_count);
	spin_unlock_irqrestore(&async_lock, flags);
	queue_work_node(node, system_unbound_wq, &entry->work);
	return newcookie;
}

async_cookie_t async_schedule_node(async_func_t func, void *data, int node)
{
	return async_schedule_node_domain(func, data, node, &async_dfl_domain);
}

void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain)
{
	wait_event(async_done, lowest_in_progress(domain) >= cookie);
}

void async_synchronize_cookie(async_cookie_t cookie) { async_synchronize_cookie_domain(cookie, nullptr); }

void async_synchronize_full(void) { async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, nullptr); }

void async_synchronize_full_domain(struct async_domain *domain)
{
	async_synchronize_cookie_domain(ASYNC_COOKIE_MAX, domain);
}

void async_unregister_domain(struct async_domain *domain)
{
	spin_lock_irq(&async_lock);
	WARN_ON(!domain->registered || !list_empty(&domain->pending));
	domain->registered = 0;
	spin_unlock_irq(&async_lock);
}

// A workqueue worker whose current item is an asynchronous call.
bool current_is_async(void)
{
	struct wq_worker *worker = wq_current_worker();
	return worker && worker->current_func == async_run_entry_fn;
}
