// Recursive statistics of the default hierarchy. The hot paths (the scheduler's accounting)
// add to a per-CPU record of the task's own group and thread the group and its ancestors
// onto that CPU's tree of updated groups; a reader flushes only what changed, children
// before parents, so each delta climbs the tree once. The base CPU time and "cpu.stat"
// lines are kept this way; controllers with a flush operation flush their own data in the
// same walk.
#include "cgroup-internal.h"
#include "later_steps.h"

#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/kernel_stat.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/seq_file.h>
#include <ombri/spinlock.h>

namespace {

DEFINE_SPINLOCK(cgroup_rstat_lock);
DEFINE_PER_CPU(raw_spinlock_t, cgroup_rstat_cpu_lock);

struct cgroup_rstat_cpu *rstat_cpu_of(struct cgroup *cgrp, int cpu)
{
	return per_cpu_ptr(cgrp->rstat_cpu, cpu);
}

void stat_add(struct cgroup_base_stat *dst, const struct cgroup_base_stat *src)
{
	dst->cputime.utime += src->cputime.utime;
	dst->cputime.stime += src->cputime.stime;
	dst->cputime.sum_exec_runtime += src->cputime.sum_exec_runtime;
}

// The next updated group of root's subtree on this CPU, children before parents; null once
// root itself (or nothing) is left. Called with the CPU's lock held.
struct cgroup *cgroup_rstat_cpu_pop_updated(struct cgroup *pos, struct cgroup *root, int cpu)
{
	if (pos == root)
		return nullptr;
	// The first call starts at root; later ones go back up to the parent of the last one.
	if (!pos)
		pos = root;
	else
		pos = cgroup_parent(pos);
	// Down the heads to a group whose own list is empty.
	for (;;) {
		struct cgroup_rstat_cpu *rc = rstat_cpu_of(pos, cpu);
		if (rc->updated_children == pos)
			break;
		pos = rc->updated_children;
	}
	struct cgroup_rstat_cpu *rc = rstat_cpu_of(pos, cpu);
	// Only root can be off its parent's list here: it is where the walk began.
	if (!rc->updated_next)
		return nullptr;
	struct cgroup *parent = cgroup_parent(pos);
	struct cgroup_rstat_cpu *prc = rstat_cpu_of(parent, cpu);
	struct cgroup **nextp = &prc->updated_children;
	while (true) {
		struct cgroup_rstat_cpu *nrc;
		if (*nextp == parent) {
			WARN_ON_ONCE(true);
			break;
		}
		if (*nextp == pos)
			break;
		nrc = rstat_cpu_of(*nextp, cpu);
		nextp = &nrc->updated_next;
	}
	if (*nextp == pos)
		*nextp = rc->updated_next;
	rc->updated_next = nullptr;
	return pos;
}

void cgroup_base_stat_flush(struct cgroup *cgrp, int cpu)
{
	struct cgroup_rstat_cpu *rc = rstat_cpu_of(cgrp, cpu);
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_base_stat cur = rc->bstat, delta;
	delta.cputime.utime = cur.cputime.utime - rc->last_bstat.cputime.utime;
	delta.cputime.stime = cur.cputime.stime - rc->last_bstat.cputime.stime;
	delta.cputime.sum_exec_runtime = cur.cputime.sum_exec_runtime - rc->last_bstat.cputime.sum_exec_runtime;
	rc->last_bstat = cur;
	stat_add(&delta, &cgrp->pending_bstat);
	cgrp->pending_bstat = {};
	stat_add(&cgrp->bstat, &delta);
	if (parent)
		stat_add(&parent->pending_bstat, &delta);
}

// With cgroup_rstat_lock held and interrupts off; may drop both between CPUs.
void cgroup_rstat_flush_locked(struct cgroup *cgrp, bool may_sleep)
{
	int cpu;
	for_each_possible_cpu(cpu) {
		raw_spinlock_t *cpu_lock = per_cpu_ptr(&cgroup_rstat_cpu_lock, cpu);
		struct cgroup *pos = nullptr;
		raw_spin_lock(cpu_lock);
		while ((pos = cgroup_rstat_cpu_pop_updated(pos, cgrp, cpu))) {
			cgroup_base_stat_flush(pos, cpu);
			rcu_read_lock();
			struct cgroup_subsys_state *css;
			list_for_each_entry_rcu(css, &pos->rstat_css_list, rstat_css_node)
				css->ss->css_rstat_flush(css, cpu);
			rcu_read_unlock();
		}
		raw_spin_unlock(cpu_lock);
		if (may_sleep && (need_resched() || spin_is_contended(&cgroup_rstat_lock))) {
			spin_unlock_irq(&cgroup_rstat_lock);
			if (!cond_resched())
				cpu_relax();
			spin_lock_irq(&cgroup_rstat_lock);
		}
	}
}

} // namespace

void cgroup_rstat_updated(struct cgroup *cgrp, int cpu)
{
	// The root's totals are the whole system's and are read elsewhere.
	if (!cgroup_parent(cgrp))
		return;
	// Already marked: its ancestors are too. A racing miss is caught by the next update.
	if (READ_ONCE(rstat_cpu_of(cgrp, cpu)->updated_next))
		return;
	raw_spinlock_t *cpu_lock = per_cpu_ptr(&cgroup_rstat_cpu_lock, cpu);
	unsigned long flags;
	raw_spin_lock_irqsave(cpu_lock, flags);
	for (;;) {
		struct cgroup_rstat_cpu *rc = rstat_cpu_of(cgrp, cpu);
		struct cgroup *parent = cgroup_parent(cgrp);
		if (rc->updated_next)
			break;
		struct cgroup_rstat_cpu *prc = rstat_cpu_of(parent, cpu);
		rc->updated_next = prc->updated_children;
		prc->updated_children = cgrp;
		cgrp = parent;
		if (!cgroup_parent(cgrp))
			break;
	}
	raw_spin_unlock_irqrestore(cpu_lock, flags);
}

void cgroup_rstat_flush(struct cgroup *cgrp)
{
	spin_lock_irq(&cgroup_rstat_lock);
	cgroup_rstat_flush_locked(cgrp, true);
	spin_unlock_irq(&cgroup_rstat_lock);
}

void cgroup_rstat_flush_irqsafe(struct cgroup *cgrp)
{
	unsigned long flags;
	spin_lock_irqsave(&cgroup_rstat_lock, flags);
	cgroup_rstat_flush_locked(cgrp, false);
	spin_unlock_irqrestore(&cgroup_rstat_lock, flags);
}

void cgroup_rstat_flush_hold(struct cgroup *cgrp)
{
	spin_lock_irq(&cgroup_rstat_lock);
	cgroup_rstat_flush_locked(cgrp, true);
}

void cgroup_rstat_flush_release(void) { spin_unlock_irq(&cgroup_rstat_lock); }

int cgroup_rstat_init(struct cgroup *cgrp)
{
	if (!cgrp->rstat_cpu) {
		cgrp->rstat_cpu = alloc_percpu(struct cgroup_rstat_cpu);
		if (!cgrp->rstat_cpu)
			return -ENOMEM;
	}
	int cpu;
	for_each_possible_cpu(cpu) {
		struct cgroup_rstat_cpu *rc = rstat_cpu_of(cgrp, cpu);
		rc->updated_children = cgrp;
	}
	return 0;
}

void cgroup_rstat_exit(struct cgroup *cgrp)
{
	if (!cgrp->rstat_cpu)
		return;
	cgroup_rstat_flush(cgrp);
	int cpu;
	// Still linked anywhere would leave a dangling pointer in a tree: keep the memory.
	for_each_possible_cpu(cpu) {
		struct cgroup_rstat_cpu *rc = rstat_cpu_of(cgrp, cpu);
		if (WARN_ON_ONCE(rc->updated_children != cgrp) || WARN_ON_ONCE(rc->updated_next))
			return;
	}
	free_percpu(cgrp->rstat_cpu);
	cgrp->rstat_cpu = nullptr;
}

void cgroup_rstat_boot(void)
{
	int cpu;
	for_each_possible_cpu(cpu)
		raw_spin_lock_init(per_cpu_ptr(&cgroup_rstat_cpu_lock, cpu));
	BUG_ON(cgroup_rstat_init(&cgrp_dfl_root.cgrp));
}

void __cgroup_account_cputime(struct cgroup *cgrp, u64 delta_exec)
{
	int cpu = (int)get_cpu();
	rstat_cpu_of(cgrp, cpu)->bstat.cputime.sum_exec_runtime += delta_exec;
	cgroup_rstat_updated(cgrp, cpu);
	put_cpu();
}

void __cgroup_account_cputime_field(struct cgroup *cgrp, int index, u64 delta_exec)
{
	int cpu = (int)get_cpu();
	struct cgroup_rstat_cpu *rc = rstat_cpu_of(cgrp, cpu);
	switch (index) {
	case CPUTIME_USER:
	case CPUTIME_NICE:
		rc->bstat.cputime.utime += delta_exec;
		break;
	case CPUTIME_SYSTEM:
	case CPUTIME_SOFTIRQ:
	case CPUTIME_IRQ:
		rc->bstat.cputime.stime += delta_exec;
		break;
	default:
		break;
	}
	cgroup_rstat_updated(cgrp, cpu);
	put_cpu();
}

void cgroup_base_stat_cputime_show(struct seq_file *seq)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	if (!cgroup_parent(cgrp))
		return;
	u64 usage, utime, stime;
	cgroup_rstat_flush_hold(cgrp);
	usage = cgrp->bstat.cputime.sum_exec_runtime;
	cputime_adjust(cgrp->bstat.cputime.stime, cgrp->bstat.cputime.utime, usage, &cgrp->prev_cputime, &utime, &stime);
	cgroup_rstat_flush_release();
	seq_printf(seq, "usage_usec %llu\nuser_usec %llu\nsystem_usec %llu\n", (unsigned long long)(usage / 1000),
		   (unsigned long long)(utime / 1000), (unsigned long long)(stime / 1000));
}
