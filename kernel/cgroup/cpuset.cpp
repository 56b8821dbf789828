// The CPU-set controller: each group confines its tasks to a set of CPUs and memory nodes.
// Its records, interface files, the checks every change passes, attach and fork, node
// placement, the memory-pressure meter and the queries of the scheduler, the page allocator
// and proc. How CPUs flow down the tree and become scheduling domains is in
// cpuset_partition.cpp.
#include "cpuset-internal.h"

#include <ombri/cpu.h>
#include <ombri/err.h>
#include <ombri/jump_label.h>
#include <ombri/kernfs.h>
#include <ombri/percpu.h>
#include <ombri/mm_struct.h>
#include <ombri/nsproxy.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/sched.h>
#include <ombri/sched/topology.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/timekeeping.h>
#include <ombri/workqueue.h>

using namespace cpuset_detail;

// The root record must be usable before start-up, since task_cs falls back to it.
// cpuset_css_online returns early for a record without a parent, so the online bit is set here.
// Both exclusive bits are set because is_cpuset_subset lets a child be exclusive just when its
// parent is.
constinit struct cpuset root_cpuset = [] {
	struct cpuset cs = {};
	cs.flags = (1UL << CPUSET_ONLINE) | (1UL << CPUSET_CPU_EXCLUSIVE) | (1UL << CPUSET_MEM_EXCLUSIVE);
	cs.partition_state = PARTITION_ROOT;
	cs.relax_domain_level = -1;
	return cs;
}();

namespace {
DEFINE_PER_CPU(unsigned int, cpuset_rwsem_counts);
}
// Set up statically, as the hotplug lock is: readers may come before any start-up step.
constinit struct percpu_rw_semaphore cpuset_rwsem = {
	__RCU_SYNC_INITIALIZER(cpuset_rwsem.rss),
	&cpuset_rwsem_counts,
	__RWSEM_INITIALIZER(cpuset_rwsem.rw_sem),
	__RCUWAIT_INITIALIZER(cpuset_rwsem.writer),
	0,
};
// Guards the masks against readers that do not take cpuset_rwsem. A run-time change here holds
// cpuset_rwsem for write and takes this lock around the stores, so holding either one gives a
// steady view of the masks. Interrupts are off while it is held.
DEFINE_SPINLOCK(cpuset_mask_lock);
DECLARE_WAIT_QUEUE_HEAD(cpuset_attach_waitq);
DEFINE_STATIC_KEY_FALSE(cpusets_pre_enable_key);
DEFINE_STATIC_KEY_FALSE(cpusets_enabled_key);
int cpuset_memory_pressure_enabled;

namespace {

// Where the tasks being moved came from. cpuset_can_attach stores it because by cpuset_attach the
// tasks already belong to the new group. There is one slot, so the two calls of a migration must
// not interleave with another's.
struct cpuset *cpuset_attach_old;
// The record whose tasks cpuset_rebind_tasks_nodes is walking, null otherwise;
// current_cpuset_is_being_rebound compares against it.
struct cpuset *cpuset_rebinding;
struct workqueue_struct *cpuset_migrate_mm_wq;

constexpr size_t CPUSET_PATH_BUF = 4096;

} // namespace

// ---- The memory-pressure meter ----

namespace cpuset_detail {

// Decays the rate once per second gone (at most 99 steps: longer quiet gives the same
// near-zero figure) and folds the events since the last update in.
void meter_update(struct cpuset_pressure_meter *m, time64_t now)
{
	// The stamp starts at 0, so a first update long after start-up gives a huge count, which the
	// cap cuts to 99 steps.
	unsigned int ticks = (unsigned int)(now - m->stamp);
	// Within the same second nothing is folded: the events stay in count until an update in a
	// later second.
	if (ticks == 0)
		return;
	if (ticks > 99)
		ticks = 99;
	// Ten steps roughly halve the rate, since 0.933 to the tenth power is about 0.5. The product
	// is taken in long, so it cannot overflow int.
	while (ticks-- > 0)
		m->rate = (int)((long)m->rate * 933 / 1000);
	m->stamp = now;
	// The weights 933 and 67 add up to 1000, so a steady load converges. One event per second adds
	// 67 each time and the rate settles a little below 1000, that is, one event per second times
	// 1000.
	m->rate += (int)((long)m->count * 67 / 1000);
	m->count = 0;
}

void meter_event_at(struct cpuset_pressure_meter *m, time64_t now)
{
	spin_lock(&m->lock);
	meter_update(m, now);
	// Fold older events first, then add this one, scaled by 1000. The cap is reached at 1000
	// events between two folds, which limits what one fold can add to 67000.
	m->count = m->count + 1000 > 1000000 ? 1000000 : m->count + 1000;
	spin_unlock(&m->lock);
}

int meter_read_at(struct cpuset_pressure_meter *m, time64_t now)
{
	spin_lock(&m->lock);
	// Reading also decays and folds, so a quiet group shows a falling figure though no new event
	// updates it.
	meter_update(m, now);
	int rate = m->rate;
	spin_unlock(&m->lock);
	return rate;
}

} // namespace cpuset_detail

namespace {

void meter_init(struct cpuset_pressure_meter *m)
{
	m->count = 0;
	m->rate = 0;
	m->stamp = 0;
	spin_lock_init(&m->lock);
}

// ---- Trial copies and the check of a change ----

struct cpuset *alloc_trial_cpuset(struct cpuset *cs)
{
	// The masks lie inside the record, so a flat copy shares none with the original. The copy is a
	// scratch value: it is not linked in the tree, takes no reference, and goes back through
	// free_trial_cpuset.
	auto *trial = static_cast<struct cpuset *>(kmemdup(cs, sizeof(*cs), GFP_KERNEL));
	if (!trial)
		return nullptr;
	cpumask_clear(&trial->granted_cpus);
	return trial;
}

void free_trial_cpuset(struct cpuset *trial) { kfree(trial); }

// Whether p is a subset of q in CPUs, nodes and exclusivity.
bool is_cpuset_subset(const struct cpuset *p, const struct cpuset *q)
{
	// On bools, <= reads as "implies": an exclusive p needs an exclusive q, while a plain p fits
	// either. CPUs are compared as requested, so CPUs that are offline count too.
	return cpumask_subset(&p->cpus_requested, &q->cpus_requested) && nodes_subset(p->mems_allowed, q->mems_allowed) &&
	       is_cpu_exclusive(p) <= is_cpu_exclusive(q) && is_mem_exclusive(p) <= is_mem_exclusive(q);
}

// Judges trial as a replacement for cur and changes nothing itself. ret is set ahead of each group
// of tests, so the jump to out carries that group's error. Callers hold cpuset_rwsem for write, so
// the records cannot change between this check and the store that follows it.
int cpuset_check_change(struct cpuset *cur, struct cpuset *trial)
{
	struct cgroup_subsys_state *css;
	struct cpuset *c, *par;
	int ret = -EBUSY;
	rcu_read_lock();
	cpuset_for_each_child(c, css, cur)
	{
		// A set cannot shrink below its children: with a child requesting 0-3, a trial of 0-1
		// fails with -EBUSY. The same test stops a parent from dropping exclusivity that a child
		// still has.
		if (!is_cpuset_subset(c, trial))
			goto out;
	}
	ret = 0;
	// The root has no parent or siblings, so the remaining tests do not apply to it.
	if (cur == &root_cpuset)
		goto out;
	par = parent_cs(cur);
	ret = -EACCES;
	// In v2 mode a child may ask for more than its parent has; the effective masks are cut down
	// later, on the way down the tree.
	if (!is_in_v2_mode() && !is_cpuset_subset(trial, par))
		goto out;
	ret = -EINVAL;
	cpuset_for_each_child(c, css, par)
	{
		// Exclusivity on either side forbids overlap: a trial of 0-3 beside an exclusive sibling
		// with 2-5 fails over CPUs 2 and 3. cur is among its parent's children and must be
		// skipped, or it would clash with its own old mask.
		if ((is_cpu_exclusive(trial) || is_cpu_exclusive(c)) && c != cur &&
		    cpumask_intersects(&trial->cpus_requested, &c->cpus_requested))
			goto out;
		if ((is_mem_exclusive(trial) || is_mem_exclusive(c)) && c != cur &&
		    nodes_intersects(trial->mems_allowed, c->mems_allowed))
			goto out;
	}
	ret = -ENOSPC;
	// Tasks that passed cpuset_can_attach but have not arrived yet count as present. What is
	// refused is going from some CPUs or nodes to none; a mask that is already empty may stay so.
	if ((cgroup_is_populated(cur->css.cgroup) || cur->attaching)) {
		if (!cpumask_empty(&cur->cpus_allowed) && cpumask_empty(&trial->cpus_allowed))
			goto out;
		if (!nodes_empty(cur->mems_allowed) && nodes_empty(trial->mems_allowed))
			goto out;
	}
	ret = -EBUSY;
	// For an exclusive set the scheduler is asked last whether it can do with the smaller mask.
	if (is_cpu_exclusive(cur) && !cpuset_cpumask_can_shrink(&cur->cpus_allowed, &trial->cpus_allowed))
		goto out;
	ret = 0;
out:
	rcu_read_unlock();
	return ret;
}

// ---- Nodes ----

// The nodes of the nearest record up the tree that has nodes with memory.
nodemask_t guarantee_online_mems(struct cpuset *cs)
{
	// There is no null check: the walk relies on the root meeting node_states_memory, which
	// cpuset_init_smp arranges by copying that very mask into the root's effective nodes.
	while (!nodes_intersects(cs->effective_mems, node_states_memory))
		cs = parent_cs(cs);
	return nodes_and(cs->effective_mems, node_states_memory);
}

// One queued move of a process's memory. The item owns a reference on mm, which the worker drops
// before freeing the item.
struct cpuset_migrate_work {
	struct work_struct work;
	struct mm_struct *mm;
	nodemask_t from, to;
};

void cpuset_migrate_mm_workfn(struct work_struct *work)
{
	auto *mwork = container_of(work, struct cpuset_migrate_work, work);
	// One node: no page has anywhere else to go.
	mmput(mwork->mm);
	kfree(mwork);
}

// Takes over the caller's reference on mm in both outcomes: a failed allocation drops it here,
// otherwise the worker does. The caller must not call mmput afterwards.
void cpuset_migrate_mm(struct mm_struct *mm, const nodemask_t &from, const nodemask_t &to)
{
	auto *mwork = static_cast<struct cpuset_migrate_work *>(kzalloc(sizeof(struct cpuset_migrate_work), GFP_KERNEL));
	if (!mwork) {
		mmput(mm);
		return;
	}
	mwork->mm = mm;
	mwork->from = from;
	mwork->to = to;
	INIT_WORK(&mwork->work, cpuset_migrate_mm_workfn);
	queue_work(cpuset_migrate_mm_wq, &mwork->work);
}

// Waits for the work cpuset_attach queued. It is a callback of its own, so the wait happens after
// cpuset_attach has released cpuset_rwsem.
void cpuset_post_attach(void) { flush_workqueue(cpuset_migrate_mm_wq); }

// Reads the flags of the record, so a change of flags must be stored in cs before this runs over
// its tasks.
void copy_spread_flags(struct cpuset *cs, struct task_struct *task)
{
	if (is_spread_page(cs))
		set_bit(PFA_SPREAD_PAGE, &task->atomic_flags);
	else
		clear_bit(PFA_SPREAD_PAGE, &task->atomic_flags);
	if (is_spread_slab(cs))
		set_bit(PFA_SPREAD_SLAB, &task->atomic_flags);
	else
		clear_bit(PFA_SPREAD_SLAB, &task->atomic_flags);
}

void cpuset_change_task_nodemask(struct task_struct *tsk, const nodemask_t &newmems)
{
	// Readers of mems_allowed retry while the sequence count is odd. Interrupts stay off during
	// the write, or a handler on this CPU that reads the mask would spin on a count that cannot
	// move on.
	task_lock(tsk);
	local_irq_disable();
	raw_write_seqcount_begin(&tsk->mems_allowed_seq);
	tsk->mems_allowed = newmems;
	raw_write_seqcount_end(&tsk->mems_allowed_seq);
	local_irq_enable();
	task_unlock(tsk);
}

void propagate_nodes(struct cpuset *cs)
{
	struct cgroup_subsys_state *pos_css;
	struct cpuset *cp;
	rcu_read_lock();
	// Parents come before children, so a parent's effective nodes are already up to date when a
	// child takes its share of them.
	cpuset_for_each_descendant_pre(cp, pos_css, cs)
	{
		struct cpuset *parent = parent_cs(cp);
		nodemask_t new_mems = nodes_and(cp->mems_allowed, parent->effective_mems);
		// In v2 mode a record whose own nodes leave nothing usable lives on its parent's: an empty
		// mems_allowed under a parent with node 0 gives node 0.
		if (is_in_v2_mode() && nodes_empty(new_mems))
			new_mems = parent->effective_mems;
		// Descendants derive their nodes from this record's effective ones, so if these stay the
		// same the subtree does too. Moving to the rightmost descendant makes the walk carry on
		// behind it.
		if (nodes_equal(new_mems, cp->effective_mems)) {
			pos_css = css_rightmost_descendant(pos_css);
			continue;
		}
		// The rebind below allocates and may sleep, so the RCU lock has to be dropped. The
		// reference keeps the record alive, and with it the walk's position, until the lock is
		// held again.
		if (!css_tryget_online(&cp->css))
			continue;
		rcu_read_unlock();
		spin_lock_irq(&cpuset_mask_lock);
		cp->effective_mems = new_mems;
		spin_unlock_irq(&cpuset_mask_lock);
		// On a legacy hierarchy cpuset_check_change keeps a child's nodes within its parent's, so
		// the cut above should have removed nothing.
		WARN_ON(!is_in_v2_mode() && !nodes_equal(cp->mems_allowed, cp->effective_mems));
		cpuset_rebind_tasks_nodes(cp);
		rcu_read_lock();
		css_put(&cp->css);
	}
	rcu_read_unlock();
}

// ---- Writing masks ----

int set_cpus(struct cpuset *cs, struct cpuset *trial, char *buf)
{
	// The new request is built and checked in trial, then stored in cs under the mask lock, then
	// sent down the tree. The root is refused because its masks are set by start-up and
	// cpuset_bind.
	if (cs == &root_cpuset)
		return -EACCES;
	// An empty write asks for no CPUs. cpuset_check_change decides whether that is allowed, and
	// refuses it while a set that had CPUs holds tasks.
	if (!*buf) {
		cpumask_clear(&trial->cpus_requested);
	} else {
		int ret = bitmap_parselist(buf, cpumask_bits(&trial->cpus_requested), (int)nr_cpumask_bits);
		if (ret < 0)
			return ret;
		// The limit is the present CPUs, not the active ones, so a CPU that is offline may be
		// asked for.
		if (!cpumask_subset(&trial->cpus_requested, cpu_present_mask))
			return -EINVAL;
	}
	// The request is kept as written beside the part usable now: asking for 0-3 with CPU 3
	// inactive stores 0-3 in cpus_requested and 0-2 in cpus_allowed.
	cpumask_and(&trial->cpus_allowed, &trial->cpus_requested, cpu_active_mask);
	if (cpumask_equal(&cs->cpus_requested, &trial->cpus_requested))
		return 0;
	int ret = cpuset_check_change(cs, trial);
	if (ret < 0)
		return ret;
	struct cpuset_scratch tmp = {};
	// True for an invalid partition (-1) as well as a valid one. A partition needs at least one
	// active CPU, and the parent's grant is adjusted before the new mask is stored, so a refusal
	// leaves the old masks of cs in place.
	if (cs->partition_state) {
		if (cpumask_empty(&trial->cpus_allowed))
			return -EINVAL;
		if (cpuset_update_parent_grant(cs, GRANT_UPDATE, &trial->cpus_allowed, &tmp) < 0)
			return -EINVAL;
	}
	spin_lock_irq(&cpuset_mask_lock);
	cpumask_copy(&cs->cpus_allowed, &trial->cpus_allowed);
	cpumask_copy(&cs->cpus_requested, &trial->cpus_requested);
	// Granted CPUs must stay within cpus_allowed, and the count must match the mask: granted 2-3
	// with a new allowed mask of 0-2 leaves CPU 2 and a count of 1.
	if (cs->nr_granted_cpus) {
		cpumask_and(&cs->granted_cpus, &cs->granted_cpus, &cs->cpus_allowed);
		cs->nr_granted_cpus = (int)cpumask_weight(&cs->granted_cpus);
	}
	spin_unlock_irq(&cpuset_mask_lock);
	cpuset_propagate_cpus(cs, &tmp);
	struct cpuset *parent = parent_cs(cs);
	// Changing a partition can alter what its parent has left, so siblings that run on the
	// parent's CPUs are worked out again.
	if (cs->partition_state && parent->children_on_parent_cpus)
		cpuset_refresh_siblings(parent, cs, &tmp);
	return 0;
}

// Same course as set_cpus for memory nodes, without the partition steps: parse into trial, check,
// store under the mask lock, then let propagate_nodes update this record and those below.
int set_nodes(struct cpuset *cs, struct cpuset *trial, char *buf)
{
	if (cs == &root_cpuset)
		return -EACCES;
	if (!*buf) {
		trial->mems_allowed.bits[0] = 0;
	} else {
		// Parsed wider than the node mask, so a node that does not exist is refused as
		// one outside the root's nodes, not as a number too large for the parser.
		unsigned long parsed = 0;
		int ret = bitmap_parselist(buf, &parsed, BITS_PER_LONG);
		if (ret < 0)
			return ret;
		// With node 0 as the root's only node, "0-1" parses to binary 11; bit 1 lies outside the
		// root's nodes, so the write fails with -EINVAL.
		if (parsed & ~root_cpuset.mems_allowed.bits[0])
			return -EINVAL;
		trial->mems_allowed.bits[0] = parsed;
	}
	if (nodes_equal(cs->mems_allowed, trial->mems_allowed))
		return 0;
	int ret = cpuset_check_change(cs, trial);
	if (ret < 0)
		return ret;
	spin_lock_irq(&cpuset_mask_lock);
	cs->mems_allowed = trial->mems_allowed;
	spin_unlock_irq(&cpuset_mask_lock);
	propagate_nodes(cs);
	return 0;
}

// Kept in private_ of each file's cftype, so that shared handlers can tell which file they serve.
// Legacy and default files of the same kind use the same value.
enum cpuset_filetype : unsigned long {
	FILE_MEMORY_MIGRATE = 0,
	FILE_CPULIST = 1,
	FILE_MEMLIST = 2,
	FILE_EFFECTIVE_CPULIST = 3,
	FILE_EFFECTIVE_MEMLIST = 4,
	FILE_SUBPARTS_CPULIST = 5,
	FILE_CPU_EXCLUSIVE = 6,
	FILE_MEM_EXCLUSIVE = 7,
	FILE_MEM_HARDWALL = 8,
	FILE_SCHED_LOAD_BALANCE = 9,
	FILE_PARTITION_ROOT = 10,
	FILE_SCHED_RELAX_DOMAIN_LEVEL = 11,
	FILE_MEMORY_PRESSURE_ENABLED = 12,
	FILE_MEMORY_PRESSURE = 13,
	FILE_SPREAD_PAGE = 14,
	FILE_SPREAD_SLAB = 15,
};

// Common write handler of the CPU and node lists. Locks are taken in a fixed order, CPU hotplug
// first and then cpuset_rwsem, as in the other writers here.
ssize_t cpuset_write_mask(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cpuset *cs = css_cs(of_css(of));
	buf = cgroup_strstrip(buf);
	// Once the file's protection is lifted the group may be removed, so this reference keeps the
	// record in memory until the end.
	css_get(&cs->css);
	// The hotplug work may move tasks through the core, which drains the file's active
	// users: wait for it with the protection lifted.
	kernfs_break_active_protection(of->kn);
	cpuset_wait_for_hotplug();
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	int ret = -ENODEV;
	// Looked at under the lock, because the group may have gone away while the protection was
	// lifted.
	if (is_cpuset_online(cs)) {
		struct cpuset *trial = alloc_trial_cpuset(cs);
		ret = -ENOMEM;
		if (trial) {
			switch (of_cft(of)->private_) {
			case FILE_CPULIST:
				ret = set_cpus(cs, trial, buf);
				break;
			case FILE_MEMLIST:
				ret = set_nodes(cs, trial, buf);
				break;
			default:
				ret = -EINVAL;
				break;
			}
			free_trial_cpuset(trial);
		}
	}
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
	kernfs_unbreak_active_protection(of->kn);
	css_put(&cs->css);
	// Waits for memory work queued by set_nodes, after both locks are released so that it does not
	// hold up other writers.
	flush_workqueue(cpuset_migrate_mm_wq);
	return ret ? ret : (ssize_t)nbytes;
}

// The "cpus" file shows the request rather than cpus_allowed, so what was written reads back
// unchanged while some of those CPUs are offline.
int cpuset_common_seq_show(struct seq_file *sf, void *v)
{
	struct cpuset *cs = css_cs(seq_css(sf));
	int ret = 0;
	spin_lock_irq(&cpuset_mask_lock);
	switch (seq_cft(sf)->private_) {
	case FILE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(&cs->cpus_requested));
		break;
	case FILE_MEMLIST:
		seq_printf(sf, "%*pbl\n", MAX_NUMNODES_BITS, cs->mems_allowed.bits);
		break;
	case FILE_EFFECTIVE_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(&cs->effective_cpus));
		break;
	case FILE_EFFECTIVE_MEMLIST:
		seq_printf(sf, "%*pbl\n", MAX_NUMNODES_BITS, cs->effective_mems.bits);
		break;
	case FILE_SUBPARTS_CPULIST:
		seq_printf(sf, "%*pbl\n", cpumask_pr_args(&cs->granted_cpus));
		break;
	default:
		ret = -EINVAL;
	}
	spin_unlock_irq(&cpuset_mask_lock);
	return ret;
}

// ---- Flags and levels ----

// The files that set one flag bit each.
constexpr struct {
	unsigned long file;
	unsigned int bit;
} flag_of_file[] = {
	{FILE_MEMORY_MIGRATE, CPUSET_MEMORY_MIGRATE}, {FILE_CPU_EXCLUSIVE, CPUSET_CPU_EXCLUSIVE},
	{FILE_MEM_EXCLUSIVE, CPUSET_MEM_EXCLUSIVE},   {FILE_MEM_HARDWALL, CPUSET_MEM_HARDWALL},
	{FILE_SCHED_LOAD_BALANCE, CPUSET_SCHED_LOAD_BALANCE}, {FILE_SPREAD_PAGE, CPUSET_SPREAD_PAGE},
	{FILE_SPREAD_SLAB, CPUSET_SPREAD_SLAB},
};

int cpuset_write_flag(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
	struct cpuset *cs = css_cs(css);
	bool on = (u32)val != 0;
	int ret = 0;
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	if (!is_cpuset_online(cs)) {
		ret = -ENODEV;
		goto out;
	}
	// This file switches one global variable, not a bit of the record, so it leaves before the
	// flag table.
	if (cft->private_ == FILE_MEMORY_PRESSURE_ENABLED) {
		cpuset_memory_pressure_enabled = val != 0;
		goto out;
	}
	// Stays -EINVAL for a file that is not in the table. A listed file appears there once, so at
	// most one flag is set per write.
	ret = -EINVAL;
	for (const auto &f : flag_of_file)
		if (f.file == cft->private_)
			ret = cpuset_set_flag(f.bit, cs, on);
out:
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
	return ret;
}

u64 cpuset_read_flag(struct cgroup_subsys_state *css, struct cftype *cft)
{
	struct cpuset *cs = css_cs(css);
	switch (cft->private_) {
	case FILE_CPU_EXCLUSIVE:
		return is_cpu_exclusive(cs);
	case FILE_MEM_EXCLUSIVE:
		return is_mem_exclusive(cs);
	case FILE_MEM_HARDWALL:
		return is_mem_hardwall(cs);
	case FILE_SCHED_LOAD_BALANCE:
		return is_sched_load_balance(cs);
	case FILE_MEMORY_MIGRATE:
		return is_memory_migrate(cs);
	case FILE_MEMORY_PRESSURE_ENABLED:
		return (u64)cpuset_memory_pressure_enabled;
	case FILE_MEMORY_PRESSURE:
		return (u64)meter_read_at(&cs->pressure, ktime_get_seconds());
	case FILE_SPREAD_PAGE:
		return is_spread_page(cs);
	case FILE_SPREAD_SLAB:
		return is_spread_slab(cs);
	default:
		return 0;
	}
}

// Accepts -1, the value a new record starts with, up to sched_domain_level_max - 1. The range is
// tested on the 64-bit value before it is narrowed to int.
int cpuset_write_level(struct cgroup_subsys_state *css, struct cftype *cft, s64 val)
{
	struct cpuset *cs = css_cs(css);
	int ret = -ENODEV;
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	if (!is_cpuset_online(cs))
		goto out;
	ret = -EINVAL;
	if (cft->private_ != FILE_SCHED_RELAX_DOMAIN_LEVEL)
		goto out;
	if (val < -1 || val >= sched_domain_level_max)
		goto out;
	ret = 0;
	if (val != cs->relax_domain_level) {
		cs->relax_domain_level = (int)val;
		// Domains are rebuilt just for a set that contributes to them: one with CPUs and with load
		// balancing on.
		if (!cpumask_empty(&cs->cpus_allowed) && is_sched_load_balance(cs))
			rebuild_sched_domains_held();
	}
out:
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
	return ret;
}

s64 cpuset_read_level(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return cft->private_ == FILE_SCHED_RELAX_DOMAIN_LEVEL ? css_cs(css)->relax_domain_level : 0;
}

// ---- Partitions ----

int cpuset_partition_show(struct seq_file *seq, void *v)
{
	// "root invalid" can be read but not written: cpuset_partition_write accepts "root" and
	// "member" alone.
	switch (css_cs(seq_css(seq))->partition_state) {
	case PARTITION_ROOT:
		seq_puts(seq, "root\n");
		break;
	case PARTITION_MEMBER:
		seq_puts(seq, "member\n");
		break;
	case PARTITION_INVALID:
		seq_puts(seq, "root invalid\n");
		break;
	}
	return 0;
}

ssize_t cpuset_partition_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	struct cpuset *cs = css_cs(of_css(of));
	int val;
	buf = cgroup_strstrip(buf);
	if (!strcmp(buf, "root"))
		val = PARTITION_ROOT;
	else if (!strcmp(buf, "member"))
		val = PARTITION_MEMBER;
	else
		return -EINVAL;
	// Holds the record while this waits for the locks; the online test then catches a group
	// removed meanwhile.
	css_get(&cs->css);
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	int ret = is_cpuset_online(cs) ? cpuset_set_partition(cs, val) : -ENODEV;
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
	css_put(&cs->css);
	return ret ? ret : (ssize_t)nbytes;
}

// ---- File tables ----

constexpr struct cftype mask_file(const char *name, unsigned long id, unsigned int flags, size_t max_write)
{
	struct cftype c = make_cft(name, flags);
	c.private_ = id;
	c.seq_show = cpuset_common_seq_show;
	// A max_write of 0 makes the file read-only: it gets no write handler.
	if (max_write) {
		c.write = cpuset_write_mask;
		c.max_write_len = max_write;
	}
	return c;
}

constexpr struct cftype flag_file(const char *name, unsigned long id, unsigned int flags)
{
	struct cftype c = make_cft(name, flags);
	c.private_ = id;
	c.read_u64 = cpuset_read_flag;
	c.write_u64 = cpuset_write_flag;
	return c;
}

// The files of a legacy hierarchy. The empty last entry ends the table, so new files go before it.
constinit struct cftype legacy_files[] = {
	mask_file("cpus", FILE_CPULIST, 0, 100 + 6 * NR_CPUS),
	mask_file("mems", FILE_MEMLIST, 0, 100 + 6 * MAX_NUMNODES),
	mask_file("effective_cpus", FILE_EFFECTIVE_CPULIST, 0, 0),
	mask_file("effective_mems", FILE_EFFECTIVE_MEMLIST, 0, 0),
	flag_file("cpu_exclusive", FILE_CPU_EXCLUSIVE, 0),
	flag_file("mem_exclusive", FILE_MEM_EXCLUSIVE, 0),
	flag_file("mem_hardwall", FILE_MEM_HARDWALL, 0),
	flag_file("sched_load_balance", FILE_SCHED_LOAD_BALANCE, 0),
	[] {
		struct cftype c = make_cft("sched_relax_domain_level", 0);
		c.private_ = FILE_SCHED_RELAX_DOMAIN_LEVEL;
		c.read_s64 = cpuset_read_level;
		c.write_s64 = cpuset_write_level;
		return c;
	}(),
	flag_file("memory_pressure_enabled", FILE_MEMORY_PRESSURE_ENABLED, CFTYPE_ONLY_ON_ROOT),
	[] {
		struct cftype c = make_cft("memory_pressure", 0);
		c.private_ = FILE_MEMORY_PRESSURE;
		c.read_u64 = cpuset_read_flag;
		return c;
	}(),
	flag_file("memory_spread_page", FILE_SPREAD_PAGE, 0),
	flag_file("memory_spread_slab", FILE_SPREAD_SLAB, 0),
	flag_file("memory_migrate", FILE_MEMORY_MIGRATE, 0),
	{},
};

// The files of the default hierarchy, also ended by an empty entry. They share handlers with the
// legacy table but offer partitions instead of the flag files.
constinit struct cftype dfl_files[] = {
	mask_file("cpus", FILE_CPULIST, CFTYPE_NOT_ON_ROOT, 100 + 6 * NR_CPUS),
	mask_file("mems", FILE_MEMLIST, CFTYPE_NOT_ON_ROOT, 100 + 6 * MAX_NUMNODES),
	mask_file("cpus.effective", FILE_EFFECTIVE_CPULIST, 0, 0),
	mask_file("mems.effective", FILE_EFFECTIVE_MEMLIST, 0, 0),
	[] {
		struct cftype c = make_cft("cpus.partition", CFTYPE_NOT_ON_ROOT);
		c.private_ = FILE_PARTITION_ROOT;
		c.seq_show = cpuset_partition_show;
		c.write = cpuset_partition_write;
		return c;
	}(),
	mask_file("cpus.subpartitions", FILE_SUBPARTS_CPULIST, CFTYPE_DEBUG, 0),
	{},
};

// ---- Controller operations ----

struct cgroup_subsys_state *cpuset_css_alloc(struct cgroup_subsys_state *parent_css)
{
	// No parent means the root, whose record is static; cpuset_css_free has the matching
	// exception.
	if (!parent_css)
		return &root_cpuset.css;
	auto *cs = static_cast<struct cpuset *>(kzalloc(sizeof(struct cpuset), GFP_KERNEL));
	if (!cs)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	// The masks start out empty, so on a legacy hierarchy cpuset_can_attach refuses tasks until
	// both CPUs and nodes have been written.
	set_bit(CPUSET_SCHED_LOAD_BALANCE, &cs->flags);
	meter_init(&cs->pressure);
	cs->relax_domain_level = -1;
	return &cs->css;
}

int cpuset_css_online(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css), *parent = parent_cs(cs);
	if (!parent)
		return 0;
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	set_bit(CPUSET_ONLINE, &cs->flags);
	if (is_spread_page(parent))
		set_bit(CPUSET_SPREAD_PAGE, &cs->flags);
	if (is_spread_slab(parent))
		set_bit(CPUSET_SPREAD_SLAB, &cs->flags);
	static_branch_inc_cpuslocked(&cpusets_pre_enable_key);
	static_branch_inc_cpuslocked(&cpusets_enabled_key);
	// The child starts on its parent's effective CPUs and nodes. on_parent_cpus and the parent's
	// count go up together, and cpuset_css_offline takes them back together.
	if (is_in_v2_mode()) {
		spin_lock_irq(&cpuset_mask_lock);
		cpumask_copy(&cs->effective_cpus, &parent->effective_cpus);
		cs->effective_mems = parent->effective_mems;
		cs->on_parent_cpus = 1;
		parent->children_on_parent_cpus++;
		spin_unlock_irq(&cpuset_mask_lock);
	}
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags)) {
		// Cloning gives a child its parent's CPUs and nodes, which an exclusive sibling
		// would then share.
		struct cgroup_subsys_state *pos;
		struct cpuset *sib;
		bool exclusive = false;
		rcu_read_lock();
		cpuset_for_each_child(sib, pos, parent)
		{
			if (is_mem_exclusive(sib) || is_cpu_exclusive(sib))
				exclusive = true;
		}
		rcu_read_unlock();
		// With an exclusive sibling the copy is skipped and the child keeps what it had, which
		// still counts as success.
		if (!exclusive) {
			spin_lock_irq(&cpuset_mask_lock);
			cs->mems_allowed = parent->mems_allowed;
			cs->effective_mems = parent->mems_allowed;
			cpumask_copy(&cs->cpus_allowed, &parent->cpus_allowed);
			cpumask_copy(&cs->cpus_requested, &parent->cpus_requested);
			cpumask_copy(&cs->effective_cpus, &parent->cpus_allowed);
			spin_unlock_irq(&cpuset_mask_lock);
		}
	}
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
	return 0;
}

void cpuset_css_offline(struct cgroup_subsys_state *css)
{
	struct cpuset *cs = css_cs(css);
	cpus_read_lock();
	percpu_down_write(&cpuset_rwsem);
	// The partition is given up while the record is still marked online and linked to its parent,
	// so the normal change of state can undo the grant.
	if (is_partition_root(cs))
		cpuset_set_partition(cs, PARTITION_MEMBER);
	// Going through cpuset_set_flag also rebuilds the scheduling domains when this set had CPUs.
	if (!is_in_v2_mode() && is_sched_load_balance(cs))
		cpuset_set_flag(CPUSET_SCHED_LOAD_BALANCE, cs, 0);
	if (cs->on_parent_cpus) {
		parent_cs(cs)->children_on_parent_cpus--;
		cs->on_parent_cpus = 0;
	}
	static_branch_dec_cpuslocked(&cpusets_pre_enable_key);
	static_branch_dec_cpuslocked(&cpusets_enabled_key);
	clear_bit(CPUSET_ONLINE, &cs->flags);
	percpu_up_write(&cpuset_rwsem);
	cpus_read_unlock();
}

void cpuset_css_free(struct cgroup_subsys_state *css)
{
	if (css != &root_cpuset.css)
		kfree(css_cs(css));
}

void cpuset_bind(struct cgroup_subsys_state *root_css)
{
	percpu_down_write(&cpuset_rwsem);
	spin_lock_irq(&cpuset_mask_lock);
	// In v2 mode the root allows all possible CPUs, so its mask also covers CPUs that come online
	// later. On a legacy hierarchy it starts from what is effective now.
	if (is_in_v2_mode()) {
		cpumask_copy(&root_cpuset.cpus_allowed, cpu_possible_mask);
		root_cpuset.mems_allowed = nodes_all();
	} else {
		cpumask_copy(&root_cpuset.cpus_allowed, &root_cpuset.effective_cpus);
		root_cpuset.mems_allowed = root_cpuset.effective_mems;
	}
	spin_unlock_irq(&cpuset_mask_lock);
	percpu_up_write(&cpuset_rwsem);
}

void cpuset_fork(struct task_struct *task)
{
	// In the root group the child keeps what it inherited. Elsewhere the parent's masks may have
	// changed after the child was copied and before it joined the group, so they are copied again.
	if (task_css_is_root(task, cpuset_cgrp_id))
		return;
	set_cpus_allowed_ptr(task, current->cpus_ptr);
	task->mems_allowed = current->mems_allowed;
}

int cpuset_can_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	struct task_struct *task;
	// Must be read now: after the move task_cs would return the new record. The call also sets css
	// to the destination.
	cpuset_attach_old = task_cs(cgroup_taskset_first(tset, &css));
	struct cpuset *cs = css_cs(css);
	percpu_down_write(&cpuset_rwsem);
	int ret = -ENOSPC;
	// A legacy set without CPUs or nodes cannot run a task. In v2 mode empty masks are fine, since
	// the effective ones fall back to the parent's.
	if (!is_in_v2_mode() && (cpumask_empty(&cs->cpus_allowed) || nodes_empty(cs->mems_allowed)))
		goto out;
	cgroup_taskset_for_each(task, css, tset)
	{
		// One task that may not move fails the whole migration. Nothing has been counted by then,
		// so there is nothing to undo.
		ret = task_can_attach(task, &cs->cpus_allowed);
		if (ret)
			goto out;
		ret = security_task_setscheduler(task);
		if (ret)
			goto out;
	}
	// From here until the attach finishes or is cancelled, cpuset_check_change treats the set as
	// populated, so it cannot be emptied under the arriving tasks.
	cs->attaching++;
	ret = 0;
out:
	percpu_up_write(&cpuset_rwsem);
	return ret;
}

void cpuset_cancel_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	cgroup_taskset_first(tset, &css);
	percpu_down_write(&cpuset_rwsem);
	css_cs(css)->attaching--;
	percpu_up_write(&cpuset_rwsem);
}

// The online CPUs of the nearest record up the tree that has any; the online mask when none.
void guarantee_online_cpus(struct cpuset *cs, struct cpumask *pmask)
{
	// Unlike the node version, this can run past the root: cs is then null and the plain online
	// mask is used.
	while (cs && !cpumask_intersects(&cs->effective_cpus, cpu_online_mask))
		cs = parent_cs(cs);
	if (cs)
		cpumask_and(pmask, &cs->effective_cpus, cpu_online_mask);
	else
		cpumask_copy(pmask, cpu_online_mask);
}

void cpuset_attach(struct cgroup_taskset *tset)
{
	struct cgroup_subsys_state *css;
	struct task_struct *task, *leader;
	cgroup_taskset_first(tset, &css);
	struct cpuset *cs = css_cs(css), *oldcs = cpuset_attach_old;
	struct cpumask cpus_attach;
	percpu_down_write(&cpuset_rwsem);
	// Tasks of the root get all possible CPUs, including those not online yet, so their masks need
	// no widening later.
	if (cs == &root_cpuset)
		cpumask_copy(&cpus_attach, cpu_possible_mask);
	else
		guarantee_online_cpus(cs, &cpus_attach);
	nodemask_t mems = guarantee_online_mems(cs);
	cgroup_taskset_for_each(task, css, tset)
	{
		cpuset_set_task_cpus(cs, task, &cpus_attach);
		cpuset_change_task_nodemask(task, mems);
		copy_spread_flags(cs, task);
	}
	// Tasks got the nodes that have memory; moving pages and recording where they were placed use
	// the effective nodes as they stand.
	mems = cs->effective_mems;
	// Threads of a process share its memory, so one pass per thread group leader is enough.
	cgroup_taskset_for_each_leader(leader, css, tset)
	{
		struct mm_struct *mm = get_task_mm(leader);
		// Kernel threads and tasks that have given up their memory have no mm to move.
		if (!mm)
			continue;
		if (is_memory_migrate(cs))
			cpuset_migrate_mm(mm, oldcs->placed_mems, mems);
		else
			mmput(mm);
	}
	cs->placed_mems = mems;
	// The last attach in progress wakes whoever waits for the set to settle.
	if (!--cs->attaching)
		wake_up(&cpuset_attach_waitq);
	percpu_up_write(&cpuset_rwsem);
}

} // namespace

// ---- Steps the partition side shares ----

void cpuset_set_task_cpus(struct cpuset *cs, struct task_struct *task, const struct cpumask *mask)
{
	// A task that asked for CPUs the set still grants keeps its own choice.
	if (cpumask_subset(&task->wts.cpus_requested, &cs->cpus_requested) &&
	    !set_cpus_allowed_ptr(task, &task->wts.cpus_requested))
		return;
	// The call inside the warning does the actual work and must stay. A failure is reported unless
	// the task is barred from changing its affinity or the mask holds no active CPU.
	WARN_ON_ONCE(set_cpus_allowed_ptr(task, mask) && !(task->flags & PF_NO_SETAFFINITY) &&
		     cpumask_intersects(mask, cpu_active_mask));
}

void cpuset_rebind_tasks_nodes(struct cpuset *cs)
{
	nodemask_t newmems = guarantee_online_mems(cs);
	cpuset_rebinding = cs;
	bool migrate = is_memory_migrate(cs);
	for_each_cs_task(cs, [&](struct task_struct *task) {
		cpuset_change_task_nodemask(task, newmems);
		struct mm_struct *mm = get_task_mm(task);
		// Leaves the lambda, so the walk goes on with the next task.
		if (!mm)
			return;
		if (migrate)
			cpuset_migrate_mm(mm, cs->placed_mems, newmems);
		else
			mmput(mm);
	});
	// Updated after the walk, because each queued migration takes the old value as its source.
	cs->placed_mems = newmems;
	cpuset_rebinding = nullptr;
}

int cpuset_set_flag(unsigned int bit, struct cpuset *cs, int turning_on)
{
	struct cpuset *trial = alloc_trial_cpuset(cs);
	if (!trial)
		return -ENOMEM;
	if (turning_on)
		set_bit(bit, &trial->flags);
	else
		clear_bit(bit, &trial->flags);
	int err = cpuset_check_change(cs, trial);
	if (err < 0) {
		free_trial_cpuset(trial);
		return err;
	}
	// Compared before the store below, after which cs and trial no longer differ.
	bool balance_changed = is_sched_load_balance(cs) != is_sched_load_balance(trial);
	bool spread_changed = is_spread_slab(cs) != is_spread_slab(trial) || is_spread_page(cs) != is_spread_page(trial);
	spin_lock_irq(&cpuset_mask_lock);
	// The whole word is replaced. trial was copied under the same cpuset_rwsem hold, so no other
	// flag change is lost.
	cs->flags = trial->flags;
	spin_unlock_irq(&cpuset_mask_lock);
	if (!cpumask_empty(&trial->cpus_allowed) && balance_changed)
		rebuild_sched_domains_held();
	if (spread_changed) {
		// Tasks carry their own copies of the spread bits, which have to be refreshed once the new
		// flags are in cs.
		for_each_cs_task(cs, [&](struct task_struct *task) { copy_spread_flags(cs, task); });
	}
	free_trial_cpuset(trial);
	return 0;
}

// Hands the callbacks and both file tables to the cgroup core. A move of tasks runs can_attach,
// then attach and post_attach, or cancel_attach if it is called off.
constinit struct cgroup_subsys cpuset_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = cpuset_css_alloc;
	ss.css_online = cpuset_css_online;
	ss.css_offline = cpuset_css_offline;
	ss.css_free = cpuset_css_free;
	ss.can_attach = cpuset_can_attach;
	ss.cancel_attach = cpuset_cancel_attach;
	ss.attach = cpuset_attach;
	ss.post_attach = cpuset_post_attach;
	ss.fork = cpuset_fork;
	ss.bind = cpuset_bind;
	ss.legacy_cftypes = legacy_files;
	ss.dfl_cftypes = dfl_files;
	ss.early_init = true;
	ss.threaded = true;
	return ss;
}();

// ---- Start-up ----

int cpuset_init(void)
{
	// Walks over the tree may run before the core links the root record.
	if (!root_cpuset.css.children.next) {
		// A null next pointer means the lists were never set up. Empty lists let walks end at
		// once; lists already linked must not be reset.
		INIT_LIST_HEAD(&root_cpuset.css.children);
		INIT_LIST_HEAD(&root_cpuset.css.sibling);
	}
	// Which CPUs and nodes are usable is not settled yet, so the root starts with all of them and
	// cpuset_init_smp narrows the effective masks.
	cpumask_setall(&root_cpuset.cpus_allowed);
	cpumask_setall(&root_cpuset.cpus_requested);
	root_cpuset.mems_allowed = nodes_all();
	cpumask_setall(&root_cpuset.effective_cpus);
	root_cpuset.effective_mems = nodes_all();
	cpumask_clear(&root_cpuset.granted_cpus);
	meter_init(&root_cpuset.pressure);
	set_bit(CPUSET_SCHED_LOAD_BALANCE, &root_cpuset.flags);
	root_cpuset.relax_domain_level = -1;
	cpuset_init_current_mems_allowed();
	return 0;
}

void cpuset_init_smp(void)
{
	root_cpuset.placed_mems = root_cpuset.mems_allowed;
	cpumask_copy(&root_cpuset.effective_cpus, cpu_active_mask);
	root_cpuset.effective_mems = node_states_memory;
	// An ordered queue runs one item at a time, in the order queued. The attach and mask-write
	// paths flush it without a check, hence the stop below if it cannot be created.
	cpuset_migrate_mm_wq = alloc_ordered_workqueue("cpuset_migrate_mm", 0);
	BUG_ON(!cpuset_migrate_mm_wq);
}

void cpuset_init_current_mems_allowed(void)
{
	current->mems_allowed = nodes_all();
	// With -1 the first call of cpuset_spread_node starts its search at node 0.
	current->cpuset_mem_spread_rotor = -1;
	current->cpuset_slab_spread_rotor = -1;
}

// ---- Queries ----

void cpuset_cpus_allowed(struct task_struct *tsk, struct cpumask *pmask)
{
	unsigned long flags;
	// The interrupt state is saved because callers may already have interrupts off. RCU keeps the
	// task's record from being freed during the walk up the tree.
	spin_lock_irqsave(&cpuset_mask_lock, flags);
	rcu_read_lock();
	guarantee_online_cpus(task_cs(tsk), pmask);
	rcu_read_unlock();
	spin_unlock_irqrestore(&cpuset_mask_lock, flags);
}

void cpuset_cpus_allowed_fallback(struct task_struct *tsk)
{
	rcu_read_lock();
	// In v2 mode the last resort is the group's own mask; on a legacy hierarchy it is every
	// possible CPU, even outside the group.
	do_set_cpus_allowed(tsk, is_in_v2_mode() ? &task_cs(tsk)->cpus_allowed : cpu_possible_mask);
	rcu_read_unlock();
}

nodemask_t cpuset_mems_allowed(struct task_struct *tsk)
{
	unsigned long flags;
	spin_lock_irqsave(&cpuset_mask_lock, flags);
	rcu_read_lock();
	nodemask_t mask = guarantee_online_mems(task_cs(tsk));
	rcu_read_unlock();
	spin_unlock_irqrestore(&cpuset_mask_lock, flags);
	return mask;
}

int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask)
{
	// Some overlap is enough; the mask need not lie within the task's nodes.
	return nodes_intersects(*nodemask, current->mems_allowed);
}

bool __cpuset_node_allowed(int node, gfp_t gfp_mask)
{
	// In an interrupt, current is just the task that was interrupted, so its limits say nothing
	// about this allocation. The cheap tests come first, and the lock is taken when none of them
	// decides.
	if (in_interrupt())
		return true;
	if (node_isset(node, &current->mems_allowed))
		return true;
	// A task being killed for lack of memory may go outside its nodes, so that it can finish and
	// free what it holds.
	if (unlikely(tsk_is_oom_victim(current)))
		return true;
	// A hardwall request stops at the task's own nodes. Other requests may go on to the nodes of
	// an ancestor.
	if (gfp_mask & __GFP_HARDWALL)
		return false;
	if (current->flags & PF_EXITING)
		return true;
	unsigned long flags;
	spin_lock_irqsave(&cpuset_mask_lock, flags);
	rcu_read_lock();
	struct cpuset *cs = task_cs(current);
	// Finds the nearest record that is memory-exclusive or a hardwall, or the root if there is
	// none. For a plain group under an exclusive parent, the parent's nodes decide.
	while (!(is_mem_exclusive(cs) || is_mem_hardwall(cs)) && parent_cs(cs))
		cs = parent_cs(cs);
	bool allowed = node_isset(node, &cs->mems_allowed);
	rcu_read_unlock();
	spin_unlock_irqrestore(&cpuset_mask_lock, flags);
	return allowed;
}

namespace {

int cpuset_spread_node(int *rotor)
{
	// Takes the next allowed node after the last one used, wrapping at the end, and remembers it,
	// so successive allocations go round the nodes. Page and slab allocations keep separate
	// positions.
	return *rotor = __next_node_in(*rotor, &current->mems_allowed);
}

} // namespace

int cpuset_mem_spread_node(void) { return cpuset_spread_node(&current->cpuset_mem_spread_rotor); }

int cpuset_slab_spread_node(void) { return cpuset_spread_node(&current->cpuset_slab_spread_rotor); }

void cpuset_print_current_mems_allowed(void)
{
	char name[64];
	rcu_read_lock();
	struct cgroup *cgrp = task_cs(current)->css.cgroup;
	// Without a group yet, or if the name cannot be had, the line is still printed with a blank
	// name.
	if (!cgrp || cgroup_name(cgrp, name, sizeof(name)) < 0)
		name[0] = '\0';
	pr_cont(",cpuset=%s", name);
	pr_cont(",mems_allowed=%*pbl", MAX_NUMNODES_BITS, current->mems_allowed.bits);
	rcu_read_unlock();
}

void __cpuset_memory_pressure_bump(void)
{
	rcu_read_lock();
	meter_event_at(&task_cs(current)->pressure, ktime_get_seconds());
	rcu_read_unlock();
}

int proc_cpuset_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	char *buf = static_cast<char *>(kmalloc(CPUSET_PATH_BUF, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	struct cgroup_subsys_state *css;
	// The task may be moving: retry until a reference on its current state holds.
	rcu_read_lock();
	for (;;) {
		css = &task_cs(tsk)->css;
		// The root is static and needs no reference. For other records the try fails once the
		// state is being destroyed, and the task is then looked up again.
		if (css == &root_cpuset.css || css_tryget(css))
			break;
		cpu_relax();
	}
	rcu_read_unlock();
	int retval = -ENODEV;
	if (css->cgroup)
		retval = cgroup_path_ns(css->cgroup, buf, CPUSET_PATH_BUF, current->nsproxy->cgroup_ns);
	if (css != &root_cpuset.css)
		css_put(css);
	// The result is the full length of the path, so 4095 still fits with its terminator while 4096
	// means it was cut short.
	if (retval >= (int)CPUSET_PATH_BUF)
		retval = -ENAMETOOLONG;
	if (retval >= 0) {
		seq_puts(m, buf);
		seq_putc(m, '\n');
		retval = 0;
	}
	kfree(buf);
	return retval;
}

void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task)
{
	seq_printf(m, "Mems_allowed:\t%*pb\n", MAX_NUMNODES_BITS, task->mems_allowed.bits);
	seq_printf(m, "Mems_allowed_list:\t%*pbl\n", MAX_NUMNODES_BITS, task->mems_allowed.bits);
}

bool current_cpuset_is_being_rebound(void)
{
	rcu_read_lock();
	// Tells a task whether the node update now running covers its own set, so it can allow for
	// nodes changing under it.
	bool ret = task_cs(current) == READ_ONCE(cpuset_rebinding);
	rcu_read_unlock();
	return ret;
}
