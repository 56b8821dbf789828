// Out of memory in a memory cgroup: the kill restricted to the group's tasks, one handler
// per subtree at a time, the legacy choice to wait for user space instead of killing, the
// group-wide kill and the report lines the killer prints for a group.
#include <ombri/cgroup.h>
#include <ombri/memcontrol.h>
#include <ombri/mm_struct.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/sched/signal.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/swap.h>
#include <ombri/wait.h>

#include "memcontrol_internal.h"

namespace {

// Guards oom_lock and under_oom in every group, and the oom_notify lists. It is a spinlock, so
// nothing done under it may sleep.
DEFINE_SPINLOCK(memcg_oom_state_lock);
// One queue serves all groups; memcg_oom_wake_function picks out the waiters a given wake-up
// concerns.
DECLARE_WAIT_QUEUE_HEAD(memcg_oom_waitq);

// A loop left before the iterator returns NULL must call mem_cgroup_iter_break, which ends the
// walk and drops the reference on the current group.
#define for_each_mem_cgroup_tree(iter, root) \
	for ((iter) = mem_cgroup_iter((root), NULL); (iter); (iter) = mem_cgroup_iter((root), (iter)))

// Takes the OOM lock of every group of the subtree, or of none when one is held already.
bool mem_cgroup_oom_trylock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter, *failed = NULL;
	spin_lock(&memcg_oom_state_lock);
	for_each_mem_cgroup_tree(iter, memcg) {
		if (iter->oom_lock) {
			failed = iter;
			mem_cgroup_iter_break(memcg, iter);
			break;
		}
		iter->oom_lock = true;
	}
	if (failed) {
		// Undo only what this call set: the walk repeats in the same order and stops at the group
		// that was already locked. If A and B were taken and C was held, A and B are cleared;
		// clearing C would release another handler's lock.
		for_each_mem_cgroup_tree(iter, memcg) {
			if (iter == failed) {
				mem_cgroup_iter_break(memcg, iter);
				break;
			}
			iter->oom_lock = false;
		}
	}
	spin_unlock(&memcg_oom_state_lock);
	return !failed;
}

// Only for a caller whose trylock succeeded, since it clears the flag on the whole subtree without
// checking who set it.
void mem_cgroup_oom_unlock(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	spin_lock(&memcg_oom_state_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		iter->oom_lock = false;
	spin_unlock(&memcg_oom_state_lock);
}

// A count rather than a flag, because OOMs of nested groups overlap: with a parent and its child
// both in OOM, the child stands at 2 and stays marked until both have finished.
void mem_cgroup_mark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	spin_lock(&memcg_oom_state_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		iter->under_oom++;
	spin_unlock(&memcg_oom_state_lock);
}

// Groups made during the OOM start at 0 and are left there.
void mem_cgroup_unmark_under_oom(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	spin_lock(&memcg_oom_state_lock);
	for_each_mem_cgroup_tree(iter, memcg)
		if (iter->under_oom > 0)
			iter->under_oom--;
	spin_unlock(&memcg_oom_state_lock);
}

// Lives on the sleeping task's stack; the wake function gets from the embedded queue entry back to
// the group with container_of.
struct oom_wait_info {
	struct mem_cgroup *memcg;
	struct wait_queue_entry wait;
};

// The argument is the group given to memcg_oom_recover. A waiter wakes when either group contains
// the other: news of A wakes a waiter on A/B and the reverse, but news of A/C leaves A/B asleep.
// Returning 0 keeps the entry queued.
int memcg_oom_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *arg)
{
	auto *wake_memcg = static_cast<struct mem_cgroup *>(arg);
	struct mem_cgroup *oom_wait_memcg = container_of(wait, struct oom_wait_info, wait)->memcg;
	if (!mem_cgroup_is_descendant(wake_memcg, oom_wait_memcg) &&
	    !mem_cgroup_is_descendant(oom_wait_memcg, wake_memcg))
		return 0;
	return autoremove_wake_function(wait, mode, sync, arg);
}

void mem_cgroup_oom_notify(struct mem_cgroup *memcg);

} // namespace

// Accepts NULL. The unlocked look at under_oom spares the queue when no OOM is under way; handlers
// raise the count before notifying, so a listener that reacts by making room finds it set.
void memcg_oom_recover(struct mem_cgroup *memcg)
{
	if (memcg && READ_ONCE(memcg->under_oom))
		__wake_up(&memcg_oom_waitq, TASK_NORMAL, 0, memcg);
}

bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order)
{
	struct oom_control oc = {};
	oc.memcg = memcg;
	oc.gfp_mask = gfp_mask;
	oc.order = order;
	// An interrupted wait is a task about to die: it frees its memory soon.
	if (mutex_lock_killable(&oom_lock))
		return true;
	bool ret;
	// Checked again with the mutex held, as the task may have been killed while it waited; its own
	// exit will free memory, so no further victim is chosen.
	if (tsk_is_oom_victim(current) || fatal_signal_pending(current) || (current->flags & PF_EXITING))
		ret = true;
	else
		ret = out_of_memory(&oc);
	mutex_unlock(&oom_lock);
	return ret;
}

enum oom_status mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order)
{
	// Large requests fail rather than kill: their memory comes from contiguous ranges a
	// kill is unlikely to make.
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		return OOM_SKIPPED;
	memcg_memory_event(memcg, MEMCG_OOM);
	if (memcg->oom_kill_disable) {
		// Only a user fault can wait for user space to make room, once the charge
		// has failed and the fault is unwound.
		if (!current->in_user_fault)
			return OOM_SKIPPED;
		// This reference keeps the group alive until mem_cgroup_oom_synchronize drops it, after
		// the fault has unwound.
		css_get(&memcg->css);
		current->memcg_in_oom = memcg;
		current->memcg_oom_gfp_mask = mask;
		current->memcg_oom_order = order;
		return OOM_ASYNC;
	}
	mem_cgroup_mark_under_oom(memcg);
	// Losing the trylock does not prevent the kill below, which oom_lock serialises. It only
	// leaves the notification to the handler already holding the subtree.
	bool locked = mem_cgroup_oom_trylock(memcg);
	if (locked)
		mem_cgroup_oom_notify(memcg);
	mem_cgroup_unmark_under_oom(memcg);
	enum oom_status ret = mem_cgroup_out_of_memory(memcg, mask, order) ? OOM_SUCCESS : OOM_FAILED;
	if (locked)
		mem_cgroup_oom_unlock(memcg);
	return ret;
}

// Finishes what mem_cgroup_oom left in the task on OOM_ASYNC. Returns false if nothing was
// pending; with handle false it just drops the recorded state and the reference.
bool mem_cgroup_oom_synchronize(bool handle)
{
	struct mem_cgroup *memcg = current->memcg_in_oom;
	if (!memcg)
		return false;
	if (handle) {
		struct oom_wait_info owait;
		owait.memcg = memcg;
		init_waitqueue_func_entry(&owait.wait, memcg_oom_wake_function);
		owait.wait.private_ = current;
		// Queued before the notification goes out: if user space makes room before schedule() is
		// reached, the wake-up makes the task runnable again and is not lost.
		prepare_to_wait(&memcg_oom_waitq, &owait.wait, TASK_KILLABLE);
		mem_cgroup_mark_under_oom(memcg);
		bool locked = mem_cgroup_oom_trylock(memcg);
		if (locked)
			mem_cgroup_oom_notify(memcg);
		// Killing may have been enabled again since the charge failed; then the lock holder kills
		// instead of sleeping. It leaves the queue first, because the kill can block on a mutex.
		if (locked && !memcg->oom_kill_disable) {
			mem_cgroup_unmark_under_oom(memcg);
			finish_wait(&memcg_oom_waitq, &owait.wait);
			mem_cgroup_out_of_memory(memcg, current->memcg_oom_gfp_mask, current->memcg_oom_order);
		} else {
			schedule();
			mem_cgroup_unmark_under_oom(memcg);
			finish_wait(&memcg_oom_waitq, &owait.wait);
		}
		if (locked) {
			mem_cgroup_oom_unlock(memcg);
			// Tasks that lost the trylock went to sleep, so they are woken once the lock is free.
			memcg_oom_recover(memcg);
		}
	}
	current->memcg_in_oom = NULL;
	css_put(&memcg->css);
	return true;
}

namespace {

struct mem_cgroup_eventfd_list {
	struct list_head list;
	struct eventfd_ctx *eventfd;
};

// Signals under the lock so that unregistering cannot free an entry during the walk.
void mem_cgroup_oom_notify_cb(struct mem_cgroup *memcg)
{
	struct mem_cgroup_eventfd_list *ev;
	spin_lock(&memcg_oom_state_lock);
	list_for_each_entry(ev, &memcg->oom_notify, list)
		eventfd_signal(ev->eventfd, 1);
	spin_unlock(&memcg_oom_state_lock);
}

void mem_cgroup_oom_notify(struct mem_cgroup *memcg)
{
	struct mem_cgroup *iter;
	for_each_mem_cgroup_tree(iter, memcg)
		mem_cgroup_oom_notify_cb(iter);
}

} // namespace

// Allocates before taking the spinlock, as GFP_KERNEL may sleep.
int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	auto *event = static_cast<struct mem_cgroup_eventfd_list *>(kmalloc(sizeof(struct mem_cgroup_eventfd_list), GFP_KERNEL));
	if (!event)
		return -ENOMEM;
	spin_lock(&memcg_oom_state_lock);
	event->eventfd = eventfd;
	list_add(&event->list, &memcg->oom_notify);
	// A registration during an OOM hears of it at once.
	if (memcg->under_oom)
		eventfd_signal(eventfd, 1);
	spin_unlock(&memcg_oom_state_lock);
	return 0;
}

void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct mem_cgroup_eventfd_list *ev, *tmp;
	spin_lock(&memcg_oom_state_lock);
	// Goes on after a match, so an eventfd registered twice loses both entries.
	list_for_each_entry_safe(ev, tmp, &memcg->oom_notify, list) {
		if (ev->eventfd == eventfd) {
			list_del(&ev->list);
			kfree(ev);
		}
	}
	spin_unlock(&memcg_oom_state_lock);
}

// Returns the group with a reference the caller must drop, or NULL when only the victim itself is
// to be killed.
struct mem_cgroup *mem_cgroup_get_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain)
{
	if (!memcg_on_dfl())
		return NULL;
	if (!oom_domain)
		oom_domain = root_mem_cgroup;
	struct mem_cgroup *oom_group = NULL;
	rcu_read_lock();
	struct mem_cgroup *memcg = mem_cgroup_from_task(victim);
	if (memcg == root_mem_cgroup)
		goto out;
	// The highest group asking for a group kill, up to the OOM's own domain.
	for (; memcg; memcg = parent_mem_cgroup(memcg)) {
		// No stop at the first hit, so a higher group overrides a lower one. With a and a/b/c both
		// asking, domain a yields a, while domain a/b yields a/b/c.
		if (memcg->oom_group)
			oom_group = memcg;
		if (memcg == oom_domain)
			break;
	}
	if (oom_group)
		css_get(&oom_group->css);
out:
	rcu_read_unlock();
	return oom_group;
}

void mem_cgroup_print_oom_group(struct mem_cgroup *memcg)
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (buf && cgroup_path(memcg->css.cgroup, buf, PATH_MAX) >= 0)
		pr_info("Tasks in %s are going to be killed due to memory.oom.group set\n", buf);
	kfree(buf);
}

void mem_cgroup_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p)
{
	// Without the controller there is no group to name.
	if (mem_cgroup_disabled())
		return;
	// Allocated before the RCU section, where sleeping is not allowed. If it fails, the keys are
	// still printed, without paths.
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	rcu_read_lock();
	if (memcg) {
		pr_cont(",oom_memcg=");
		if (buf && cgroup_path(memcg->css.cgroup, buf, PATH_MAX) >= 0)
			pr_cont("%s", buf);
	} else {
		pr_cont(",global_oom");
	}
	struct mem_cgroup *task_memcg = p ? mem_cgroup_from_task(p) : NULL;
	if (task_memcg) {
		pr_cont(",task_memcg=");
		if (buf && cgroup_path(task_memcg->css.cgroup, buf, PATH_MAX) >= 0)
			pr_cont("%s", buf);
	}
	rcu_read_unlock();
	kfree(buf);
}

// Counters are in pages: with 4 KiB pages, a usage of 256 prints as 1024kB.
static void print_counter(const char *name, struct page_counter *c)
{
	pr_info("%s: usage %llukB, limit %llukB, failcnt %lu\n", name,
		(unsigned long long)page_counter_read(c) * (PAGE_SIZE / 1024),
		(unsigned long long)READ_ONCE(c->max) * (PAGE_SIZE / 1024), c->failcnt);
}

void mem_cgroup_print_oom_meminfo(struct mem_cgroup *memcg)
{
	print_counter("memory", &memcg->memory);
	if (memcg_on_dfl()) {
		print_counter("swap", &memcg->swap);
	} else {
		print_counter("memory+swap", &memcg->memsw);
		print_counter("kmem", &memcg->kmem);
	}
	char *path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	pr_info("Memory cgroup stats for ");
	if (path && cgroup_path(memcg->css.cgroup, path, PATH_MAX) >= 0)
		pr_cont("%s", path);
	pr_cont(":");
	kfree(path);
	char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (buf) {
		memory_stat_format(memcg, buf, PAGE_SIZE);
		pr_info("%s", buf);
		kfree(buf);
	}
}

// The most memory plus swap the group can use, in pages. With memory.max 1000, swap.max 500 and
// 200 pages of swap in the system, the sum is 1200; a memsw.max of 1100 caps it at 1100. At
// swappiness 0 swap is left out.
unsigned long mem_cgroup_get_max(struct mem_cgroup *memcg)
{
	unsigned long max = READ_ONCE(memcg->memory.max);
	if (mem_cgroup_swappiness(memcg)) {
		unsigned long swap_max = READ_ONCE(memcg->swap.max);
		if (swap_max > total_swap_pages)
			swap_max = total_swap_pages;
		unsigned long memsw_max = READ_ONCE(memcg->memsw.max);
		max += swap_max;
		if (max > memsw_max)
			max = memsw_max;
	}
	return max;
}

unsigned long mem_cgroup_size(struct mem_cgroup *memcg) { return page_counter_read(&memcg->memory); }
