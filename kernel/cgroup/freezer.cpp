// The default hierarchy's freezer: "cgroup.freeze" asks every user task of a group and of its
// descendants to park itself in the signal code's freezer trap on its way back to user space;
// the group reports "frozen 1" in "cgroup.events" once each of its own tasks and each of its
// descendant groups got there. Kernel threads are never asked, so a group holding one never
// reports frozen.
#include "cgroup-internal.h"
#include "cgroup_trace.h"
#include "later_steps.h"

#include <ombri/sched.h>
#include <ombri/sched/jobctl.h>
#include <ombri/sched/signal.h>
#include <ombri/signal.h>
#include <ombri/signal_struct.h>

namespace {

// The group's own tasks, with css_set_lock held by the caller.
int cgroup_task_count_locked(struct cgroup *cgrp)
{
	int count = 0;
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &cgrp->cset_links, cset_link) count += link->cset->nr_tasks;
	return count;
}

// Frozen means: asked to freeze, every own task parked and every descendant frozen. The
// group's own tasks and its descendants are both tested wherever the state is decided, so a
// parent with a running task of its own, or a child still freezing, never reads as frozen.
bool cgroup_freeze_complete(struct cgroup *cgrp)
{
	return test_bit(CGRP_FREEZE, &cgrp->flags) &&
	       cgrp->freezer.nr_frozen_tasks == cgroup_task_count_locked(cgrp) &&
	       cgrp->freezer.nr_frozen_descendants == cgrp->nr_descendants;
}

void cgroup_frozen_changed(struct cgroup *cgrp, bool frozen)
{
	if (frozen)
		set_bit(CGRP_FROZEN, &cgrp->flags);
	else
		clear_bit(CGRP_FROZEN, &cgrp->flags);
	cgroup_file_notify(&cgrp->events_file);
	TRACE_CGROUP_PATH(notify_frozen, cgrp, frozen ? 1 : 0);
}

// A group that just froze or thawed counts (or stops counting) in every ancestor's frozen
// descendants, together with each ancestor that flipped on the way up.
void cgroup_propagate_frozen(struct cgroup *cgrp, bool frozen)
{
	int desc = 1;
	while ((cgrp = cgroup_parent(cgrp))) {
		if (frozen) {
			cgrp->freezer.nr_frozen_descendants += desc;
			if (!test_bit(CGRP_FROZEN, &cgrp->flags) && cgroup_freeze_complete(cgrp)) {
				cgroup_frozen_changed(cgrp, true);
				desc++;
			}
		} else {
			cgrp->freezer.nr_frozen_descendants -= desc;
			if (test_bit(CGRP_FROZEN, &cgrp->flags)) {
				cgroup_frozen_changed(cgrp, false);
				desc++;
			}
		}
	}
}

// Sends one task into the trap or out of it. A task that already let go of its signal hand
// on the way out has nothing left to park.
void cgroup_freeze_task(struct task_struct *task, bool freeze)
{
	unsigned long flags;
	if (!__lock_task_sighand(task, &flags))
		return;
	if (freeze) {
		task->jobctl |= JOBCTL_TRAP_FREEZE;
		signal_wake_up_state(task, 0);
	} else {
		task->jobctl &= ~JOBCTL_TRAP_FREEZE;
		wake_up_process(task);
	}
	spin_unlock_irqrestore(&task->sighand->siglock, flags);
}

void cgroup_do_freeze(struct cgroup *cgrp, bool freeze)
{
	spin_lock_irq(&css_set_lock);
	if (freeze) {
		set_bit(CGRP_FREEZE, &cgrp->flags);
		TRACE_CGROUP_PATH(freeze, cgrp);
	} else {
		clear_bit(CGRP_FREEZE, &cgrp->flags);
		TRACE_CGROUP_PATH(unfreeze, cgrp);
	}
	spin_unlock_irq(&css_set_lock);

	struct css_task_iter it;
	struct task_struct *task;
	css_task_iter_start(&cgrp->self, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		if (task->flags & PF_KTHREAD)
			continue;
		cgroup_freeze_task(task, freeze);
	}
	css_task_iter_end(&it);

	// An empty group, or one whose descendants are already where they are going, reaches
	// its state here; otherwise the last task or child to arrive decides it.
	spin_lock_irq(&css_set_lock);
	if (cgrp->nr_descendants == cgrp->freezer.nr_frozen_descendants)
		cgroup_update_frozen(cgrp);
	spin_unlock_irq(&css_set_lock);
}

} // namespace

void cgroup_update_frozen(struct cgroup *cgrp)
{
	bool frozen = cgroup_freeze_complete(cgrp);
	if (test_bit(CGRP_FROZEN, &cgrp->flags) == frozen)
		return;
	cgroup_frozen_changed(cgrp, frozen);
	cgroup_propagate_frozen(cgrp, frozen);
}

void cgroup_enter_frozen(void)
{
	if (current->frozen)
		return;
	spin_lock_irq(&css_set_lock);
	current->frozen = true;
	struct cgroup *cgrp = task_dfl_cgroup(current);
	cgrp->freezer.nr_frozen_tasks++;
	cgroup_update_frozen(cgrp);
	spin_unlock_irq(&css_set_lock);
}

void cgroup_leave_frozen(bool always_leave)
{
	spin_lock_irq(&css_set_lock);
	struct cgroup *cgrp = task_dfl_cgroup(current);
	if (always_leave || !test_bit(CGRP_FREEZE, &cgrp->flags)) {
		if (!WARN_ON_ONCE(cgrp->freezer.nr_frozen_tasks <= 0))
			cgrp->freezer.nr_frozen_tasks--;
		cgroup_update_frozen(cgrp);
		WARN_ON_ONCE(!current->frozen);
		current->frozen = false;
	} else if (!(current->jobctl & JOBCTL_TRAP_FREEZE)) {
		// Still frozen, but the request went away and came back meanwhile: into the
		// trap again.
		spin_lock(&current->sighand->siglock);
		current->jobctl |= JOBCTL_TRAP_FREEZE;
		set_thread_flag(TIF_SIGPENDING);
		spin_unlock(&current->sighand->siglock);
	}
	spin_unlock_irq(&css_set_lock);
}

void cgroup_freezer_migrate_task(struct task_struct *task, struct cgroup *src, struct cgroup *dst)
{
	if (task->flags & PF_KTHREAD)
		return;
	if (!test_bit(CGRP_FREEZE, &src->flags) && !test_bit(CGRP_FREEZE, &dst->flags) && !task->frozen)
		return;
	// The frozen count follows the task, so a frozen source stays frozen and a frozen
	// destination only thaws until the task parks again.
	if (task->frozen) {
		dst->freezer.nr_frozen_tasks++;
		if (!WARN_ON_ONCE(src->freezer.nr_frozen_tasks <= 0))
			src->freezer.nr_frozen_tasks--;
	}
	cgroup_update_frozen(dst);
	cgroup_update_frozen(src);
	cgroup_freeze_task(task, test_bit(CGRP_FREEZE, &dst->flags));
}

void cgroup_freeze(struct cgroup *cgrp, bool freeze)
{
	if (cgrp->freezer.freeze == freeze)
		return;
	cgrp->freezer.freeze = freeze;

	bool applied = false;
	struct cgroup_subsys_state *css;
	struct cgroup *dsct;
	cgroup_for_each_live_descendant_pre(dsct, css, cgrp)
	{
		if (freeze) {
			// Already frozen through an ancestor: nothing changes for it.
			if (++dsct->freezer.e_freeze > 1)
				continue;
		} else {
			// An ancestor still holds it frozen.
			if (--dsct->freezer.e_freeze > 0)
				continue;
			WARN_ON_ONCE(dsct->freezer.e_freeze < 0);
		}
		cgroup_do_freeze(dsct, freeze);
		applied = true;
	}
	// Nothing to do means the state already holds: tell whoever waits on "cgroup.events".
	if (!applied) {
		TRACE_CGROUP_PATH(notify_frozen, cgrp, test_bit(CGRP_FROZEN, &cgrp->flags) ? 1 : 0);
		cgroup_file_notify(&cgrp->events_file);
	}
}

int cgroup_freeze_show(struct seq_file *seq, void *v)
{
	seq_printf(seq, "%d\n", seq_css(seq)->cgroup->freezer.freeze ? 1 : 0);
	return 0;
}

ssize_t cgroup_freeze_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	int freeze;
	int ret = kstrtoint(cgroup_strstrip(buf), 0, &freeze);
	if (ret)
		return ret;
	if (freeze < 0 || freeze > 1)
		return -ERANGE;
	struct cgroup *cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!cgrp)
		return -ENOENT;
	cgroup_freeze(cgrp, freeze);
	cgroup_kn_unlock(of->kn);
	return (ssize_t)nbytes;
}
