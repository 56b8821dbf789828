// The cpu control group: a task group per group of the hierarchy. This build has no fair
// group scheduling and no real-time group bandwidth, so a task group carries only its
// utilisation-clamp limits and the load tracker's switches. The same five files serve the
// default and the legacy hierarchies.
#include "sched.h"

#include <ombri/cgroup.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <ombri/cgroup_cftype.h>

// Implements the cpu controller: it creates and frees task groups, moves tasks between them, and
// serves the uclamp files. A write to a clamp file stores the group's request, then recomputes
// effective values down the tree, each held within the parent's. task_clamp_compute applies those
// values to a task through p->sched_task_group, which fork and attach set under the runqueue lock.
// uclamp_mutex serialises requests and recomputation, while group_list_lock guards the links
// between groups.
extern struct cgroup_subsys cpu_cgrp_subsys;
extern "C" char *cgroup_strstrip(char *s);

namespace {

constexpr unsigned int CLAMP_VALUE_MAX = 1024;
constexpr u32 CLAMP_PERCENT_MAX = 10000; // hundredths of a percent
// Two decimal places are kept, so "12.5" is parsed as 1250.
constexpr unsigned int CLAMP_PERCENT_SHIFT = 2;

DEFINE_RAW_SPINLOCK(group_list_lock);
LIST_HEAD(task_groups);
DEFINE_MUTEX(uclamp_mutex);

struct task_group *css_tg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct task_group, css) : nullptr;
}

struct task_group *parent_tg(struct task_group *tg) { return css_tg(tg->css.parent); }

// The task's group of the controller now; null when its slot serves another controller.
struct task_group *task_tg(struct task_struct *p)
{
	struct cgroup_subsys_state *css = task_css(p, cpu_cgrp_id);
	return css && css->ss == &cpu_cgrp_subsys ? css_tg(css) : nullptr;
}

} // namespace

struct kmem_cache *task_group_cache;

// Both root values are 1024 because they act as ceilings for the children. With a root minimum of
// 0, every group's effective minimum would be cut to 0.
struct task_group root_task_group = {
	.uclamp_req = {{CLAMP_VALUE_MAX, 0}, {CLAMP_VALUE_MAX, 0}},
	.uclamp = {{CLAMP_VALUE_MAX, 0}, {CLAMP_VALUE_MAX, 0}},
};

void task_group_cache_init(void)
{
	// SLAB_PANIC halts the boot or system when creation fails, so callers need no null check.
	if (!task_group_cache)
		task_group_cache =
			kmem_cache_create("task_group", sizeof(struct task_group), 0, SLAB_PANIC, nullptr);
}

// The requested value held within the group's effective pair; a bare task or one of the
// root group is limited by its own request only.
unsigned int task_clamp_compute(struct task_struct *p, int idx)
{
	unsigned int value = clamp_requested(p, idx);
	struct task_group *tg = READ_ONCE(p->sched_task_group);
	if (tg && tg != &root_task_group) {
		// The pair is read without uclamp_mutex, so an update may fall between the two reads. The
		// maximum is tested last and therefore wins. With a pair of 200 and 600, a request of 100
		// gives 200 and one of 800 gives 600.
		unsigned int lo = READ_ONCE(tg->uclamp[UCLAMP_MIN].value);
		unsigned int hi = READ_ONCE(tg->uclamp[UCLAMP_MAX].value);
		if (value < lo)
			value = lo;
		if (value > hi)
			value = hi;
	}
	return value;
}

const char *task_group_path(struct task_group *tg, char *buf, size_t len)
{
	// The tests run left to right, each guarding the next dereference; a group with no path yet
	// reads as "/".
	if (!tg || !tg->css.cgroup || !tg->css.cgroup->kn || cgroup_path(tg->css.cgroup, buf, len) < 0)
		scnprintf(buf, len, "/");
	return buf;
}

namespace {

// Effective clamps from css down, parents first; a subtree whose root did not change is
// skipped whole. Runnable tasks see the new values through task_clamp_compute; the queues
// keep no per-bucket counts to move.
void clamp_update_effective(struct cgroup_subsys_state *top)
{
	// Starting from null yields top itself first. Parents must come before children, since each
	// step reads the parent's finished effective values. Callers hold uclamp_mutex and the RCU
	// read lock.
	struct cgroup_subsys_state *css = css_next_descendant_pre(nullptr, top);
	while (css) {
		struct task_group *tg = css_tg(css), *parent = parent_tg(tg);
		unsigned int eff[2];
		for (int idx = 0; idx < 2; idx++) {
			eff[idx] = tg->uclamp_req[idx].value;
			if (parent && parent->uclamp[idx].value < eff[idx])
				eff[idx] = parent->uclamp[idx].value;
		}
		// Keeps minimum <= maximum. Requests of 600 and 400 below the root both pass the 1024
		// ceiling, then the minimum drops to 400.
		if (eff[UCLAMP_MIN] > eff[UCLAMP_MAX])
			eff[UCLAMP_MIN] = eff[UCLAMP_MAX];
		bool changed = false;
		for (int idx = 0; idx < 2; idx++) {
			if (tg->uclamp[idx].value != eff[idx]) {
				// Pairs with the lockless READ_ONCE in task_clamp_compute.
				WRITE_ONCE(tg->uclamp[idx].value, eff[idx]);
				changed = true;
			}
		}
		if (!changed && css != top) {
			// The rightmost descendant is the last of this subtree in pre-order, so the step after
			// it lands outside. Top is exempt: its children are visited even when its own pair
			// stands.
			css = css_next_descendant_pre(css_rightmost_descendant(css), top);
			continue;
		}
		css = css_next_descendant_pre(css, top);
	}
}

struct cgroup_subsys_state *cpu_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct task_group *parent = css_tg(parent_css);
	// No parent means the root, which is static and needs no allocation.
	if (!parent) {
		INIT_LIST_HEAD(&root_task_group.child_groups);
		return &root_task_group.css;
	}
	task_group_cache_init();
	// Zeroed memory leaves the colocation, boost and latency switches off and colocation still
	// unlocked.
	auto *tg = static_cast<struct task_group *>(kmem_cache_zalloc(task_group_cache, GFP_KERNEL));
	if (!tg)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	tg->uclamp_req[UCLAMP_MIN] = {0, 0};
	tg->uclamp_req[UCLAMP_MAX] = {CLAMP_VALUE_MAX, 0};
	tg->clamp_percent[UCLAMP_MIN] = 0;
	tg->clamp_percent[UCLAMP_MAX] = CLAMP_PERCENT_MAX;
	// A provisional pair: css_online recomputes it from the group's own requests. A parent minimum
	// of 300 is copied here, then falls to 0 because the request is 0.
	tg->uclamp[UCLAMP_MIN] = parent->uclamp[UCLAMP_MIN];
	tg->uclamp[UCLAMP_MAX] = parent->uclamp[UCLAMP_MAX];
	INIT_LIST_HEAD(&tg->child_groups);
	INIT_LIST_HEAD(&tg->sibling_link);
	INIT_LIST_HEAD(&tg->group_link);
	return &tg->css;
}

int cpu_cgroup_css_online(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css), *parent = parent_tg(tg);
	if (parent) {
		unsigned long flags;
		raw_spin_lock_irqsave(&group_list_lock, flags);
		list_add(&tg->group_link, &task_groups);
		tg->parent_group = parent;
		INIT_LIST_HEAD(&tg->child_groups);
		list_add(&tg->sibling_link, &parent->child_groups);
		raw_spin_unlock_irqrestore(&group_list_lock, flags);
	}
	// The parent's clamps may have changed since allocation, so they are applied again now. The
	// mutex can sleep, so it is taken after the spinlock is dropped and before the RCU read
	// section begins.
	mutex_lock(&uclamp_mutex);
	rcu_read_lock();
	clamp_update_effective(css);
	rcu_read_unlock();
	mutex_unlock(&uclamp_mutex);
	return 0;
}

void cpu_cgroup_css_released(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css);
	if (tg == &root_task_group)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&group_list_lock, flags);
	// The list heads were self-linked at allocation, so these removals are valid even for a group
	// that was not linked by css_online. The memory stays until css_free.
	list_del(&tg->group_link);
	list_del(&tg->sibling_link);
	raw_spin_unlock_irqrestore(&group_list_lock, flags);
}

void cpu_cgroup_css_free(struct cgroup_subsys_state *css)
{
	struct task_group *tg = css_tg(css);
	if (tg != &root_task_group)
		kmem_cache_free(task_group_cache, tg);
}

int cpu_cgroup_css_extra_stat_show(struct seq_file *, struct cgroup_subsys_state *) { return 0; }

// A task forked but not yet woken has no queue to be taken off.
int cpu_cgroup_can_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *css;
	cgroup_taskset_for_each(task, css, tset) {
		unsigned long flags;
		raw_spin_lock_irqsave(&task->pi_lock, flags);
		bool is_new = READ_ONCE(task->state) == TASK_NEW;
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		// One such task refuses the whole set. Nothing has been changed yet, so there is nothing
		// to undo.
		if (is_new)
			return -EINVAL;
	}
	return 0;
}

void cpu_cgroup_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *css;
	cgroup_taskset_for_each(task, css, tset) cgroup_move_task_group(task);
	// Runs after all tasks have their new group. Tasks entering a group without colocation are
	// passed 0, so an earlier setting does not follow them.
	cgroup_taskset_for_each(task, css, tset) walt_join_leave_group(task, css_tg(css)->colocate ? 1 : 0);
}

void cpu_cgroup_fork(struct task_struct *task)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(task, &rs);
	rq_clock_refresh(rq);
	// A task being forked is not yet queued or running, so the pointer can change without the
	// dequeue and requeue of cgroup_move_task_group.
	task->sched_task_group = task_tg(task);
	unlock_task_rq(rq, task, &rs);
}

// ---- files ----

ssize_t clamp_group_write(struct kernfs_open_file *of, char *buf, size_t nbytes, int idx)
{
	buf = cgroup_strstrip(buf);
	s64 percent;
	unsigned int value;
	if (!strcmp(buf, "max")) {
		percent = CLAMP_PERCENT_MAX;
		value = CLAMP_VALUE_MAX;
	} else {
		int ret = cgroup_parse_float(buf, CLAMP_PERCENT_SHIFT, &percent);
		if (ret)
			return ret;
		// A negative share has no clamp value either.
		if (percent < 0 || percent > CLAMP_PERCENT_MAX)
			return -ERANGE;
		// Rounds to the nearest step: 33.33 is 3333, and (3333 x 1024 + 5000) / 10000 gives 341.
		// The range check above keeps the product small.
		value = (unsigned int)((percent * CLAMP_VALUE_MAX + CLAMP_PERCENT_MAX / 2) / CLAMP_PERCENT_MAX);
	}
	struct task_group *tg = css_tg(of_css(of));
	mutex_lock(&uclamp_mutex);
	rcu_read_lock();
	if (tg->uclamp_req[idx].value != value)
		tg->uclamp_req[idx] = {value, 0};
	// The percentage is stored as well because the clamp value cannot give it back: 341 of 1024
	// would read as 33.30 instead of 33.33.
	tg->clamp_percent[idx] = (u32)percent;
	clamp_update_effective(&tg->css);
	rcu_read_unlock();
	mutex_unlock(&uclamp_mutex);
	return (ssize_t)nbytes;
}

ssize_t cpu_uclamp_min_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return clamp_group_write(of, buf, nbytes, UCLAMP_MIN);
}

ssize_t cpu_uclamp_max_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
	return clamp_group_write(of, buf, nbytes, UCLAMP_MAX);
}

void clamp_group_print(struct seq_file *sf, int idx)
{
	struct task_group *tg = css_tg(seq_css(sf));
	// Under the mutex, the value and the percentage come from the same write.
	mutex_lock(&uclamp_mutex);
	unsigned int value = tg->uclamp_req[idx].value;
	u32 percent = tg->clamp_percent[idx];
	mutex_unlock(&uclamp_mutex);
	// Decided by the clamp value, not the word written, so "100" also reads back as "max".
	if (value == CLAMP_VALUE_MAX) {
		seq_puts(sf, "max\n");
		return;
	}
	// The fraction is padded to two digits: 1205 prints as 12.05, not 12.5.
	seq_printf(sf, "%llu.%0*u\n", (unsigned long long)(percent / 100), 2, percent % 100);
}

int cpu_uclamp_min_show(struct seq_file *sf, void *)
{
	clamp_group_print(sf, UCLAMP_MIN);
	return 0;
}

int cpu_uclamp_max_show(struct seq_file *sf, void *)
{
	clamp_group_print(sf, UCLAMP_MAX);
	return 0;
}

u64 cpu_uclamp_ls_read(struct cgroup_subsys_state *css, struct cftype *) { return css_tg(css)->latency_sensitive; }

int cpu_uclamp_ls_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	if (val > 1)
		return -EINVAL;
	css_tg(css)->latency_sensitive = (unsigned int)val;
	return 0;
}

u64 cpu_uclamp_boost_read(struct cgroup_subsys_state *css, struct cftype *)
{
	return css_tg(css)->sched_boost_no_override;
}

int cpu_uclamp_boost_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	// Any non-zero value counts as on, unlike the latency switch, which refuses values above 1.
	css_tg(css)->sched_boost_no_override = val != 0;
	return 0;
}

u64 cpu_uclamp_colocate_read(struct cgroup_subsys_state *css, struct cftype *) { return css_tg(css)->colocate; }

// Colocation is decided once per group: a group's tasks must not flip between related
// thread groups behind the load tracker's back.
int cpu_uclamp_colocate_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
	struct task_group *tg = css_tg(css);
	if (tg->colocate_locked)
		return -EPERM;
	tg->colocate = val != 0;
	// The first write locks the choice whatever it was, so writing 0 fixes colocation off for
	// good.
	tg->colocate_locked = true;
	return 0;
}

constexpr struct cftype make_file(const char *name)
{
	struct cftype c = cftype_named(name);
	// With no files on the root, no write can lower the ceilings in root_task_group.
	c.flags = CFTYPE_NOT_ON_ROOT;
	return c;
}

// The empty last entry marks the end of the array.
constinit struct cftype cpu_files[] = {
	[] {
		struct cftype c = make_file("uclamp.min");
		c.seq_show = cpu_uclamp_min_show;
		c.write = cpu_uclamp_min_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("uclamp.max");
		c.seq_show = cpu_uclamp_max_show;
		c.write = cpu_uclamp_max_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("uclamp.latency_sensitive");
		c.read_u64 = cpu_uclamp_ls_read;
		c.write_u64 = cpu_uclamp_ls_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("uclamp.sched_boost_no_override");
		c.read_u64 = cpu_uclamp_boost_read;
		c.write_u64 = cpu_uclamp_boost_write;
		return c;
	}(),
	[] {
		struct cftype c = make_file("uclamp.colocate");
		c.read_u64 = cpu_uclamp_colocate_read;
		c.write_u64 = cpu_uclamp_colocate_write;
		return c;
	}(),
	{},
};

} // namespace

// Takes the task off its queue and out of the running slot, switches its group, then puts back
// exactly what was taken. The save and restore flags go in pairs, and the NOCLOCK flags rely on
// the clock refresh made here first.
void cgroup_move_task_group(struct task_struct *p)
{
	struct rq_lock_state rs;
	struct rq *rq = lock_task_rq(p, &rs);
	rq_clock_refresh(rq);
	bool queued = task_on_rq_queued(p), running = task_current(rq, p);
	int flags = DQ_SAVE | DQ_MOVE | DQ_NOCLOCK;
	if (queued)
		rq_dequeue(rq, p, flags);
	if (running)
		put_prev_running(rq, p);
	p->sched_task_group = task_tg(p);
	if (queued)
		rq_enqueue(rq, p, EQ_RESTORE | EQ_MOVE | EQ_NOCLOCK);
	if (running) {
		// Begins a new accounting interval after put_prev_running closed the old one; the
		// reschedule then lets the CPU choose again under the new group's limits.
		p->sched_class->set_next(rq, p);
		resched_rq_current(rq);
	}
	unlock_task_rq(rq, p, &rs);
}

constinit struct cgroup_subsys cpu_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = cpu_cgroup_css_alloc;
	ss.css_online = cpu_cgroup_css_online;
	ss.css_released = cpu_cgroup_css_released;
	ss.css_free = cpu_cgroup_css_free;
	ss.css_extra_stat_show = cpu_cgroup_css_extra_stat_show;
	ss.can_attach = cpu_cgroup_can_attach;
	ss.attach = cpu_cgroup_attach;
	ss.fork = cpu_cgroup_fork;
	ss.legacy_cftypes = cpu_files;
	ss.dfl_cftypes = cpu_files;
	// Early set-up runs before the slab allocator is ready, which works because css_alloc returns
	// the static root group.
	ss.early_init = true;
	ss.threaded = true;
	return ss;
}();
