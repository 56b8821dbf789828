// Task membership: the shared css_set records, their links to groups, finding or making the
// record for a move, the hooks of fork, exit, release and free, the populated counts that
// drive "cgroup.events", and the task iterator every listing uses.
#include "cgroup-internal.h"
#include "later_steps.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/hash.h>
#include <ombri/sched/signal.h>
#include <ombri/signal_struct.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include "cgroup_trace.h"

// Lets tasks with the same group in every hierarchy share one counted css_set, so a move means
// finding or building a record and relinking the task. find_css_set looks in the hash table and
// creates on a miss; css_set_move_task does the relinking and keeps populated counts and running
// iterators correct. A task is linked after fork, goes to the dying list at exit, is unlinked at
// release and gives up its reference at free. css_set_lock guards the lists, counts and iterator
// positions, and it is dropped between iterator steps, which is why iterators hold references.
#define CSS_SET_INIT_LIST(field) .field = LIST_HEAD_INIT(init_css_set.field)

// The record of every task before it is linked elsewhere, built statically because it is needed
// before anything can be allocated. It is its own dom_cset, which marks it as not threaded. The
// e_cset_node heads are written out one by one, so an added subsystem needs another entry.
struct css_set init_css_set = {
	.subsys = {},
	.refcount = REFCOUNT_INIT(1),
	.dom_cset = &init_css_set,
	.dfl_cgrp = &cgrp_dfl_root.cgrp,
	.nr_tasks = 0,
	CSS_SET_INIT_LIST(tasks),
	CSS_SET_INIT_LIST(mg_tasks),
	CSS_SET_INIT_LIST(dying_tasks),
	CSS_SET_INIT_LIST(task_iters),
	.e_cset_node = {LIST_HEAD_INIT(init_css_set.e_cset_node[0]), LIST_HEAD_INIT(init_css_set.e_cset_node[1]),
			LIST_HEAD_INIT(init_css_set.e_cset_node[2]), LIST_HEAD_INIT(init_css_set.e_cset_node[3]),
			LIST_HEAD_INIT(init_css_set.e_cset_node[4]), LIST_HEAD_INIT(init_css_set.e_cset_node[5])},
	CSS_SET_INIT_LIST(threaded_csets),
	CSS_SET_INIT_LIST(threaded_csets_node),
	.hlist = {},
	CSS_SET_INIT_LIST(cgrp_links),
	CSS_SET_INIT_LIST(mg_preload_node),
	CSS_SET_INIT_LIST(mg_node),
	.mg_src_cgrp = nullptr,
	.mg_dst_cgrp = nullptr,
	.mg_dst_cset = nullptr,
	.dead = false,
	.rcu_head = {},
	CSS_SET_INIT_LIST(mg_src_preload_node),
	CSS_SET_INIT_LIST(mg_dst_preload_node),
};

// Starts at 1 for init_css_set; find_css_set adds to it and put_css_set_locked subtracts.
int css_set_count = 1;
// Turned on once by cgroup_enable_task_cg_lists. Until then tasks are on no css_set list and hold
// no reference through one.
bool cgroup_task_lists_in_use;
// The 128 buckets match the 7 bits css_set_hash produces; the two must change together.
struct hlist_head css_set_table[128];

namespace {

bool css_set_threaded(struct css_set *cset) { return cset->dom_cset != cset; }

void css_set_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct css_set, rcu_head)); }

// A group is on the populated path when the record gains its first or loses its last
// task; the change climbs until a group's own answer stays the same.
void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
	struct cgroup *child = nullptr;
	int adj = populated ? 1 : -1;
	do {
		bool was_populated = cgroup_is_populated(cgrp);
		if (!child) {
			cgrp->nr_populated_csets += adj;
		} else {
			if (cgroup_is_threaded(child))
				cgrp->nr_populated_threaded_children += adj;
			else
				cgrp->nr_populated_domain_children += adj;
		}
		if (was_populated == cgroup_is_populated(cgrp))
			break;
		cgroup1_check_for_release(cgrp);
		TRACE_CGROUP_PATH(notify_populated, cgrp, cgroup_is_populated(cgrp));
		cgroup_file_notify(&cgrp->events_file);
		child = cgrp;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

// Reports to one group per hierarchy. It must run only when the record turns populated or empty,
// because each call shifts the counts by one.
void css_set_update_populated(struct css_set *cset, bool populated)
{
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link) cgroup_update_populated(link->cgrp, populated);
}

// Called before a task is unlinked. An iterator resting on that task is moved to the next entry,
// and the flag tells the next advance that this step is already done; stepping again would miss a
// task.
void css_task_iter_skip(struct css_task_iter *it, struct task_struct *task)
{
	if (it->task_pos == &task->cg_list) {
		it->task_pos = it->task_pos->next;
		it->flags |= CSS_TASK_ITER_SKIPPED;
	}
}

// Uses up one preallocated link, so tmp_links must not be empty. Called under css_set_lock, where
// a sleeping allocation is not possible.
void link_css_set(struct list_head *tmp_links, struct css_set *cset, struct cgroup *cgrp)
{
	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	struct cgrp_cset_link *link = list_first_entry(tmp_links, struct cgrp_cset_link, cset_link);
	link->cset = cset;
	link->cgrp = cgrp;
	// The group's list in any order, the record's in hierarchy order: the comparison of
	// two records' links walks them side by side.
	list_move_tail(&link->cset_link, &cgrp->cset_links);
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
	// Hierarchy roots are not counted; put_css_set_locked makes the same distinction when it drops
	// the reference.
	if (cgroup_parent(cgrp))
		cgroup_get(cgrp);
}

void free_cgrp_cset_links(struct list_head *links_to_free)
{
	struct cgrp_cset_link *link, *tmp;
	list_for_each_entry_safe(link, tmp, links_to_free, cset_link)
	{
		list_del(&link->cset_link);
		kfree(link);
	}
}

// All or nothing: on failure the links made so far are freed and the list is left empty.
int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
	INIT_LIST_HEAD(tmp_links);
	for (int i = 0; i < count; i++) {
		auto *link = static_cast<struct cgrp_cset_link *>(kzalloc(sizeof(struct cgrp_cset_link), GFP_KERNEL));
		if (!link) {
			free_cgrp_cset_links(tmp_links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, tmp_links);
	}
	return 0;
}

// Tells whether cset is what old_cset would become after moving to new_cgrp. Equal subsystem
// states are not enough, since two groups can both use the state of a common ancestor; the groups
// themselves have to match as well.
bool compare_css_sets(struct css_set *cset, struct css_set *old_cset, struct cgroup *new_cgrp,
		      struct cgroup_subsys_state *template_[])
{
	if (memcmp(template_, cset->subsys, sizeof(cset->subsys)))
		return false;
	// The domain record must be the new default group's domain too.
	struct cgroup *new_dfl_cgrp = cgroup_on_dfl(new_cgrp) ? new_cgrp : old_cset->dfl_cgrp;
	if (new_dfl_cgrp->dom_cgrp != cset->dom_cset->dfl_cgrp)
		return false;
	// Both lists hold one link per hierarchy in the same order, so they are walked in step. In the
	// target's hierarchy the link must name new_cgrp, elsewhere the same group as before. A
	// difference in length or root means broken bookkeeping and stops the kernel.
	struct list_head *l1 = &cset->cgrp_links, *l2 = &old_cset->cgrp_links;
	for (;;) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			BUG_ON(l2 != &old_cset->cgrp_links);
			break;
		}
		BUG_ON(l2 == &old_cset->cgrp_links);
		struct cgrp_cset_link *link1 = list_entry(l1, struct cgrp_cset_link, cgrp_link);
		struct cgrp_cset_link *link2 = list_entry(l2, struct cgrp_cset_link, cgrp_link);
		struct cgroup *cgrp1 = link1->cgrp, *cgrp2 = link2->cgrp;
		BUG_ON(cgrp1->root != cgrp2->root);
		if (cgrp1->root == new_cgrp->root) {
			if (cgrp1 != new_cgrp)
				return false;
		} else if (cgrp1 != cgrp2) {
			return false;
		}
	}
	return true;
}

// Fills template_ with the states the new record needs, even when nothing is found; find_css_set
// then builds the record from it. The caller holds css_set_lock and must take a reference before
// letting go of it.
struct css_set *find_existing_css_set(struct css_set *old_cset, struct cgroup *cgrp,
				      struct cgroup_subsys_state *template_[])
{
	struct cgroup_root *root = cgrp->root;
	struct cgroup_subsys *ss;
	int i;
	for_each_subsys(ss, i)
	{
		if (root->subsys_mask & (1U << i)) {
			// The state of the nearest group at or above the target that must have one.
			struct cgroup *c = cgrp;
			// If a subsystem is enabled for /a but not for /a/b, a task in /a/b uses the state of
			// /a. Subsystems of other hierarchies keep the old record's state.
			while (c && !(cgroup_ss_mask(c) & (1 << i)))
				c = cgroup_parent(c);
			template_[i] = c ? cgroup_css(c, ss) : nullptr;
		} else {
			template_[i] = old_cset->subsys[i];
		}
	}
	u32 key = css_set_hash(template_);
	struct css_set *cset;
	hlist_for_each_entry(cset, &css_set_table[key], hlist)
	{
		if (!compare_css_sets(cset, old_cset, cgrp, template_))
			continue;
		return cset;
	}
	return nullptr;
}

} // namespace

// Adds up the state pointers and folds the sum into a bucket from 0 to 127. Collisions are
// harmless, because compare_css_sets checks every candidate in full.
u32 css_set_hash(struct cgroup_subsys_state **css)
{
	u64 key = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		key += (u64)(unsigned long)css[i];
	key = key ^ (key >> 16);
	return hash_64(key, 7);
}

void css_set_hash_add(struct css_set *cset) { hlist_add_head(&cset->hlist, &css_set_table[css_set_hash(cset->subsys)]); }

// Needed after the subsys pointers of a record change: the bucket depends on them, and a lookup
// would search the wrong one.
void css_set_rehash(struct css_set *cset)
{
	hlist_del_init(&cset->hlist);
	css_set_hash_add(cset);
}

// Dying tasks do not count, so a group whose tasks have all exited is empty even before they are
// released.
bool css_set_populated(struct css_set *cset) { return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks); }

void get_css_set(struct css_set *cset) { refcount_inc(&cset->refcount); }

// Needs css_set_lock. The last put undoes what find_css_set set up: subsystem references, hash
// entry, links with their group references and the tie to the domain record.
void put_css_set_locked(struct css_set *cset)
{
	if (!refcount_dec_and_test(&cset->refcount))
		return;
	// Each threaded record holds a reference on its domain record, so none can be left when that
	// one reaches zero.
	WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
	struct cgroup_subsys *ss;
	int ssid;
	for_each_subsys(ss, ssid)
	{
		list_del(&cset->e_cset_node[ssid]);
		if (cset->subsys[ssid])
			css_put(cset->subsys[ssid]);
	}
	hlist_del_init(&cset->hlist);
	css_set_count--;
	struct cgrp_cset_link *link, *tmp_link;
	list_for_each_entry_safe(link, tmp_link, &cset->cgrp_links, cgrp_link)
	{
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		if (cgroup_parent(link->cgrp))
			cgroup_put(link->cgrp);
		kfree(link);
	}
	if (css_set_threaded(cset)) {
		list_del(&cset->threaded_csets_node);
		put_css_set_locked(cset->dom_cset);
	}
	// Freed only after a grace period, as RCU readers may still be looking at the record.
	call_rcu(&cset->rcu_head, css_set_free_rcu);
}

void put_css_set(struct css_set *cset)
{
	// The last reference is dropped under the lock, everything else without.
	if (refcount_dec_not_one(&cset->refcount))
		return;
	unsigned long flags;
	spin_lock_irqsave(&css_set_lock, flags);
	put_css_set_locked(cset);
	spin_unlock_irqrestore(&css_set_lock, flags);
}

// Returns the record for old_cset's groups with cgrp put in for its own hierarchy, carrying a
// reference the caller must drop, or null when memory runs out. The lock is released for the
// allocation; the cgroup mutex, held throughout, keeps another caller from creating the same
// record meanwhile.
struct css_set *find_css_set(struct css_set *old_cset, struct cgroup *cgrp)
{
	struct cgroup_subsys_state *template_[CGROUP_SUBSYS_COUNT] = {};
	cgroup_assert_mutex_locked();
	spin_lock_irq(&css_set_lock);
	struct css_set *cset = find_existing_css_set(old_cset, cgrp, template_);
	if (cset)
		get_css_set(cset);
	spin_unlock_irq(&css_set_lock);
	if (cset)
		return cset;

	cset = static_cast<struct css_set *>(kzalloc(sizeof(struct css_set), GFP_KERNEL));
	if (!cset)
		return nullptr;
	struct list_head tmp_links;
	if (allocate_cgrp_cset_links(cgroup_root_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}
	refcount_set(&cset->refcount, 1);
	cset->dom_cset = cset;
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->dying_tasks);
	INIT_LIST_HEAD(&cset->task_iters);
	INIT_LIST_HEAD(&cset->threaded_csets);
	INIT_HLIST_NODE(&cset->hlist);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->mg_preload_node);
	INIT_LIST_HEAD(&cset->mg_src_preload_node);
	INIT_LIST_HEAD(&cset->mg_dst_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	INIT_LIST_HEAD(&cset->threaded_csets_node);
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		INIT_LIST_HEAD(&cset->e_cset_node[i]);
	memcpy(cset->subsys, template_, sizeof(cset->subsys));

	spin_lock_irq(&css_set_lock);
	struct cgrp_cset_link *link;
	// Following the old record's order gives the new one the same hierarchy order, which
	// compare_css_sets depends on. The BUG_ON after the loop checks that exactly one link per
	// hierarchy was used.
	list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link)
	{
		struct cgroup *c = link->cgrp;
		if (c->root == cgrp->root)
			c = cgrp;
		link_css_set(&tmp_links, cset, c);
	}
	BUG_ON(!list_empty(&tmp_links));
	css_set_count++;
	css_set_hash_add(cset);
	struct cgroup_subsys *ss;
	int ssid;
	for_each_subsys(ss, ssid)
	{
		struct cgroup_subsys_state *css = cset->subsys[ssid];
		if (!css)
			continue;
		// Queued at the group owning the state, which may be an ancestor of the task's group.
		// Iterators started for a subsystem find the record through this list.
		list_add_tail(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
		css_get(css);
	}
	spin_unlock_irq(&css_set_lock);

	// A threaded group's record names the record of its domain too.
	if (cgroup_is_threaded(cset->dfl_cgrp)) {
		// Looks up the same combination with the domain group in place of the threaded one. The
		// reference it returns is kept in dom_cset and dropped together with this record.
		struct css_set *dcset = find_css_set(cset, cset->dfl_cgrp->dom_cgrp);
		if (!dcset) {
			put_css_set(cset);
			return nullptr;
		}
		spin_lock_irq(&css_set_lock);
		cset->dom_cset = dcset;
		list_add_tail(&cset->threaded_csets_node, &dcset->threaded_csets);
		spin_unlock_irq(&css_set_lock);
	}
	return cset;
}

// A null from_cset is used for a newly linked task and a null to_cset for an exiting one. The
// caller holds css_set_lock and looks after nr_tasks and references, which are not touched here.
void css_set_move_task(struct task_struct *task, struct css_set *from_cset, struct css_set *to_cset,
		       bool use_mg_tasks)
{
	// The target is marked populated before the source can become empty. For a move between two
	// children of one group, that group's count goes 1, 2, 1 and nobody is notified; the other way
	// round it would pass through 0 and send two false events.
	if (to_cset && !css_set_populated(to_cset))
		css_set_update_populated(to_cset, true);
	if (from_cset) {
		WARN_ON_ONCE(list_empty(&task->cg_list));
		struct css_task_iter *it, *pos;
		// Iterators have to step off the task while its list pointers are still valid.
		list_for_each_entry_safe(it, pos, &from_cset->task_iters, iters_node) css_task_iter_skip(it, task);
		list_del_init(&task->cg_list);
		if (!css_set_populated(from_cset))
			css_set_update_populated(from_cset, false);
	} else {
		WARN_ON_ONCE(!list_empty(&task->cg_list));
	}
	if (to_cset) {
		WARN_ON_ONCE(task->flags & PF_EXITING);
		cgroup_move_task(task, to_cset);
		list_add_tail(&task->cg_list, use_mg_tasks ? &to_cset->mg_tasks : &to_cset->tasks);
	}
}

// init_css_set stands for the root group of every hierarchy and the default hierarchy has its own
// field, so only other cases search the links. Every record has a link for each hierarchy, hence
// finding none is fatal.
struct cgroup *cset_cgroup_from_root(struct css_set *cset, struct cgroup_root *root)
{
	if (cset == &init_css_set)
		return &root->cgrp;
	if (root == &cgrp_dfl_root)
		return cset->dfl_cgrp;
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link) if (link->cgrp->root == root) return link->cgrp;
	BUG_ON(1);
	return nullptr;
}

struct cgroup *task_cgroup_from_root(struct task_struct *task, struct cgroup_root *root)
{
	return cset_cgroup_from_root(task_css_set(task), root);
}

// Adds the tasks of all records linked to this group. Descendants are not included, nor are tasks
// that have exited.
int cgroup_task_count(struct cgroup *cgrp)
{
	int count = 0;
	spin_lock_irq(&css_set_lock);
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &cgrp->cset_links, cset_link) count += link->cset->nr_tasks;
	spin_unlock_irq(&css_set_lock);
	return count;
}

// Links the tasks that already exist, once; later calls find the flag set and leave. The order is
// tasklist_lock, then css_set_lock, then the siglock of each task.
void cgroup_enable_task_cg_lists(void)
{
	read_lock(&tasklist_lock);
	spin_lock_irq(&css_set_lock);
	if (cgroup_task_lists_in_use)
		goto out;
	cgroup_task_lists_in_use = true;
	struct task_struct *g, *p;
	list_for_each_entry(g, &init_task.tasks, tasks) for_each_thread(g, p)
	{
		WARN_ON_ONCE(!list_empty(&p->cg_list) || task_css_set(p) != &init_css_set);
		// Under the signal-hand lock the exit path's PF_EXITING is seen or not as a whole.
		spin_lock(&p->sighand->siglock);
		if (!(p->flags & PF_EXITING)) {
			struct css_set *cset = task_css_set(p);
			// Done before the task is added, while the record still shows whether it was empty.
			if (!css_set_populated(cset))
				css_set_update_populated(cset, true);
			list_add_tail(&p->cg_list, &cset->tasks);
			get_css_set(cset);
			cset->nr_tasks++;
		}
		spin_unlock(&p->sighand->siglock);
	}
out:
	spin_unlock_irq(&css_set_lock);
	read_unlock(&tasklist_lock);
}

/* ---- process hooks ---- */

DECLARE_RWSEM(cgroup_threadgroup_rwsem);

// Any number of tasks may be inside such a section at once; a writer of the semaphore waits until
// all have left.
void cgroup_threadgroup_change_begin(struct task_struct *tsk) { down_read(&cgroup_threadgroup_rwsem); }
void cgroup_threadgroup_change_end(struct task_struct *tsk) { up_read(&cgroup_threadgroup_rwsem); }

// Takes no reference on init_css_set. The one cgroup_free drops is taken when the task is linked,
// or in cgroup_exit if it never was.
void cgroup_fork(struct task_struct *child)
{
	RCU_INIT_POINTER(child->cgroups, &init_css_set);
	INIT_LIST_HEAD(&child->cg_list);
}

// Lets each subsystem veto the fork. If the one with index 2 refuses, cancel_fork runs for indexes
// 0 and 1, but not for 2 itself, which must clean up before returning its error.
int cgroup_can_fork(struct task_struct *child)
{
	struct cgroup_subsys *ss;
	int i, j, ret;
	do_each_subsys_mask(ss, i, have_canfork_callback)
	{
		ret = ss->can_fork(child);
		if (ret)
			goto out_revert;
	}
	return 0;
out_revert:
	for_each_subsys(ss, j)
	{
		if (j >= i)
			break;
		if (ss->cancel_fork)
			ss->cancel_fork(child);
	}
	return ret;
}

void cgroup_cancel_fork(struct task_struct *child)
{
	struct cgroup_subsys *ss;
	int i;
	for_each_subsys(ss, i) if (ss->cancel_fork) ss->cancel_fork(child);
}

// Puts the child into the parent's record, then runs the fork callbacks, which therefore see the
// child linked when task lists are in use.
void cgroup_post_fork(struct task_struct *child)
{
	struct cgroup_subsys *ss;
	int i;
	if (READ_ONCE(cgroup_task_lists_in_use)) {
		spin_lock_irq(&css_set_lock);
		struct css_set *cset = task_css_set(current);
		// The child may already be on a list if cgroup_enable_task_cg_lists came across it first;
		// linking it twice would corrupt the list and the counts.
		if (list_empty(&child->cg_list)) {
			get_css_set(cset);
			cset->nr_tasks++;
			css_set_move_task(child, nullptr, cset, false);
		}
		// A child of a freezing group freezes on its way to user space.
		if (!(child->flags & PF_KTHREAD) && test_bit(CGRP_FREEZE, &cset->dfl_cgrp->flags)) {
			spin_lock(&child->sighand->siglock);
			WARN_ON_ONCE(child->frozen);
			child->jobctl |= JOBCTL_TRAP_FREEZE;
			set_ti_thread_flag(&child->thread_info, TIF_SIGPENDING);
			spin_unlock(&child->sighand->siglock);
		}
		spin_unlock_irq(&css_set_lock);
	}
	do_each_subsys_mask(ss, i, have_fork_callback) ss->fork(child);
}

// The task leaves the live lists but still points to its record and keeps its reference until
// cgroup_free. On dying_tasks a dead leader can still be found by process listings.
void cgroup_exit(struct task_struct *tsk)
{
	struct cgroup_subsys *ss;
	int i;
	struct css_set *cset = task_css_set(tsk);
	if (!list_empty(&tsk->cg_list)) {
		spin_lock_irq(&css_set_lock);
		css_set_move_task(tsk, cset, nullptr, false);
		list_add_tail(&tsk->cg_list, &cset->dying_tasks);
		cset->nr_tasks--;
		WARN_ON_ONCE(tsk->frozen);
		// Any task leaving a freezing group may complete it: a kernel thread, never frozen
		// itself, is what kept it from being frozen.
		if (test_bit(CGRP_FREEZE, &task_dfl_cgroup(tsk)->flags))
			cgroup_update_frozen(task_dfl_cgroup(tsk));
		spin_unlock_irq(&css_set_lock);
	} else {
		// cgroup_free drops one reference whichever way the task went.
		get_css_set(cset);
	}
	do_each_subsys_mask(ss, i, have_exit_callback) ss->exit(tsk);
}

// Takes the task off dying_tasks. Iterators are moved on first, just as in css_set_move_task.
void cgroup_release(struct task_struct *task)
{
	struct cgroup_subsys *ss;
	int ssid;
	do_each_subsys_mask(ss, ssid, have_release_callback) ss->release(task);
	if (READ_ONCE(cgroup_task_lists_in_use)) {
		spin_lock_irq(&css_set_lock);
		if (!list_empty(&task->cg_list)) {
			struct css_set *cset = task_css_set(task);
			struct css_task_iter *it, *pos;
			list_for_each_entry_safe(it, pos, &cset->task_iters, iters_node) css_task_iter_skip(it, task);
			list_del_init(&task->cg_list);
		}
		spin_unlock_irq(&css_set_lock);
	}
}

void cgroup_free(struct task_struct *task)
{
	struct css_set *cset = task_css_set(task);
	put_css_set(cset);
}

/* ---- task iterator ---- */

namespace {

// Delivers the next record of the walk. With CSS_TASK_ITER_THREADED, the threaded records of the
// current domain record come before the next domain record. A null cset_pos marks the end.
struct css_set *css_task_iter_next_css_set(struct css_task_iter *it)
{
	struct list_head *l;
	struct css_set *cset;
	if (it->tcset_pos) {
		l = it->tcset_pos->next;
		if (l != it->tcset_head) {
			it->tcset_pos = l;
			return container_of(l, struct css_set, threaded_csets_node);
		}
		it->tcset_pos = nullptr;
	}
	l = it->cset_pos;
	l = l->next;
	if (l == it->cset_head) {
		it->cset_pos = nullptr;
		return nullptr;
	}
	// A walk for a subsystem follows the records using its state, by e_cset_node; one without a
	// subsystem follows the group's own links.
	if (it->ss) {
		cset = container_of(l, struct css_set, e_cset_node[it->ss->id]);
	} else {
		struct cgrp_cset_link *link = list_entry(l, struct cgrp_cset_link, cset_link);
		cset = link->cset;
	}
	it->cset_pos = l;
	if (!(it->flags & CSS_TASK_ITER_THREADED))
		return cset;
	// The reference keeps the list head in threaded_csets valid while css_set_lock is dropped
	// between calls.
	if (it->cur_dcset)
		put_css_set_locked(it->cur_dcset);
	it->cur_dcset = cset;
	get_css_set(cset);
	it->tcset_head = &cset->threaded_csets;
	it->tcset_pos = &cset->threaded_csets;
	return cset;
}

// Passes over records without tasks and settles on the first task of the first list that has one.
// Live tasks come before migrating ones, and dying ones come last.
void css_task_iter_advance_css_set(struct css_task_iter *it)
{
	struct css_set *cset;
	while ((cset = css_task_iter_next_css_set(it))) {
		if (!list_empty(&cset->tasks)) {
			it->cur_tasks_head = &cset->tasks;
			break;
		}
		if (!list_empty(&cset->mg_tasks)) {
			it->cur_tasks_head = &cset->mg_tasks;
			break;
		}
		if (!list_empty(&cset->dying_tasks)) {
			it->cur_tasks_head = &cset->dying_tasks;
			break;
		}
	}
	if (!cset) {
		it->task_pos = nullptr;
		return;
	}
	it->task_pos = it->cur_tasks_head->next;
	it->tasks_head = &cset->tasks;
	it->mg_tasks_head = &cset->mg_tasks;
	it->dying_tasks_head = &cset->dying_tasks;
	// The iterator stays on the record's list, so that a task leaving moves it on.
	if (it->cur_cset) {
		list_del(&it->iters_node);
		put_css_set_locked(it->cur_cset);
	}
	get_css_set(cset);
	it->cur_cset = cset;
	list_add(&it->iters_node, &cset->task_iters);
}

// Moves to the next task the caller should see, through the three lists of a record and on to the
// next record. Needs css_set_lock.
void css_task_iter_advance(struct css_task_iter *it)
{
	struct task_struct *task;
repeat:
	if (it->task_pos) {
		if (it->flags & CSS_TASK_ITER_SKIPPED)
			it->flags &= ~CSS_TASK_ITER_SKIPPED;
		else
			it->task_pos = it->task_pos->next;
		// The three checks build on each other: the next pointer of an empty list is its own head,
		// so an empty mg_tasks falls straight through to dying_tasks, and an empty dying_tasks to
		// the next record.
		if (it->task_pos == it->tasks_head) {
			it->task_pos = it->mg_tasks_head->next;
			it->cur_tasks_head = it->mg_tasks_head;
		}
		if (it->task_pos == it->mg_tasks_head) {
			it->task_pos = it->dying_tasks_head->next;
			it->cur_tasks_head = it->dying_tasks_head;
		}
		if (it->task_pos == it->dying_tasks_head)
			css_task_iter_advance_css_set(it);
	} else {
		css_task_iter_advance_css_set(it);
	}
	if (!it->task_pos)
		return;
	task = list_entry(it->task_pos, struct task_struct, cg_list);
	if (it->flags & CSS_TASK_ITER_PROCS) {
		// Leaders only; a dead leader stands for its threads while any of them lives.
		if (!thread_group_leader(task))
			goto repeat;
		if (it->cur_tasks_head == it->dying_tasks_head && !atomic_read(&task->signal->live))
			goto repeat;
	} else {
		if (it->cur_tasks_head == it->dying_tasks_head)
			goto repeat;
	}
}

} // namespace

// Already stands on the first matching task when it returns. Every start must be paired with
// css_task_iter_end, which takes the iterator off the record's list and drops its references.
void css_task_iter_start(struct cgroup_subsys_state *css, unsigned int flags, struct css_task_iter *it)
{
	WARN_ON_ONCE(!READ_ONCE(cgroup_task_lists_in_use));
	memset(it, 0, sizeof(*it));
	spin_lock_irq(&css_set_lock);
	it->ss = css->ss;
	it->flags = flags;
	if (it->ss)
		it->cset_pos = &css->cgroup->e_csets[css->ss->id];
	else
		it->cset_pos = &css->cgroup->cset_links;
	it->cset_head = it->cset_pos;
	css_task_iter_advance(it);
	spin_unlock_irq(&css_set_lock);
}

struct task_struct *css_task_iter_next(struct css_task_iter *it)
{
	// The task returned last time loses its reference here, so a caller that needs it longer must
	// take one of its own.
	if (it->cur_task) {
		put_task_struct(it->cur_task);
		it->cur_task = nullptr;
	}
	spin_lock_irq(&css_set_lock);
	// If the upcoming task left while the lock was free, the position was only moved one entry and
	// may be a list head or a task to filter out; advancing settles it first.
	if (it->flags & CSS_TASK_ITER_SKIPPED)
		css_task_iter_advance(it);
	if (it->task_pos) {
		it->cur_task = list_entry(it->task_pos, struct task_struct, cg_list);
		get_task_struct(it->cur_task);
		// Steps ahead before returning, so whatever happens to the returned task no longer affects
		// the position.
		css_task_iter_advance(it);
	}
	spin_unlock_irq(&css_set_lock);
	return it->cur_task;
}

// May be called before the walk is complete. css_set_lock must not be held, because it is taken
// here.
void css_task_iter_end(struct css_task_iter *it)
{
	if (it->cur_cset) {
		spin_lock_irq(&css_set_lock);
		list_del(&it->iters_node);
		put_css_set_locked(it->cur_cset);
		spin_unlock_irq(&css_set_lock);
	}
	if (it->cur_dcset)
		put_css_set(it->cur_dcset);
	if (it->cur_task)
		put_task_struct(it->cur_task);
}
