// The legacy hierarchies' freezer controller: "FROZEN" written to a group's state file
// freezes the tasks of the group and of every descendant with the task freezer, "THAWED"
// lets them go; a group is frozen while it or an ancestor asks for it. Completion is
// recorded only when the state file is read.
#include "cgroup-internal.h"

#include <ombri/freezer.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

enum freezer_state_flags : unsigned int {
	FREEZER_ONLINE = 0x1,  // state changes apply to online groups only
	FREEZER_SELF = 0x2,    // "FROZEN" was written to this group
	FREEZER_PARENT = 0x4,  // an ancestor is freezing
	FREEZER_FROZEN = 0x8,  // every task and every online child is frozen
	FREEZER_FREEZING = FREEZER_SELF | FREEZER_PARENT,
};

struct legacy_freezer {
	struct cgroup_subsys_state css;
	unsigned int state;
};

// Serialises state changes, attaches, forks and completion updates.
DEFINE_MUTEX(legacy_freezer_mutex);

struct legacy_freezer *css_freezer(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct legacy_freezer, css) : nullptr;
}

struct legacy_freezer *task_freezer(struct task_struct *task) { return css_freezer(task_css(task, freezer_cgrp_id)); }

struct legacy_freezer *parent_freezer(struct legacy_freezer *freezer) { return css_freezer(freezer->css.parent); }

struct cgroup_subsys_state *freezer_css_alloc(struct cgroup_subsys_state *parent_css)
{
	auto *freezer = static_cast<struct legacy_freezer *>(kzalloc(sizeof(struct legacy_freezer), GFP_KERNEL));
	if (!freezer)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	return &freezer->css;
}

int freezer_css_online(struct cgroup_subsys_state *css)
{
	struct legacy_freezer *freezer = css_freezer(css), *parent = parent_freezer(freezer);
	mutex_lock(&legacy_freezer_mutex);
	freezer->state |= FREEZER_ONLINE;
	// A new group has no tasks: under a freezing parent it is frozen at once.
	if (parent && (parent->state & FREEZER_FREEZING)) {
		freezer->state |= FREEZER_PARENT | FREEZER_FROZEN;
		atomic_inc(&system_freezing_cnt);
	}
	mutex_unlock(&legacy_freezer_mutex);
	return 0;
}

void freezer_css_offline(struct cgroup_subsys_state *css)
{
	struct legacy_freezer *freezer = css_freezer(css);
	mutex_lock(&legacy_freezer_mutex);
	if (freezer->state & FREEZER_FREEZING)
		atomic_dec(&system_freezing_cnt);
	freezer->state = 0;
	mutex_unlock(&legacy_freezer_mutex);
}

void freezer_css_free(struct cgroup_subsys_state *css) { kfree(css_freezer(css)); }

void freezer_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *new_css;
	mutex_lock(&legacy_freezer_mutex);
	cgroup_taskset_for_each(task, new_css, tset)
	{
		struct legacy_freezer *freezer = css_freezer(new_css);
		if (!(freezer->state & FREEZER_FREEZING)) {
			__thaw_task(task);
		} else {
			freeze_task(task);
			// The group and its ancestors are not done until the newcomer froze.
			while (freezer && (freezer->state & FREEZER_FROZEN)) {
				freezer->state &= ~FREEZER_FROZEN;
				freezer = parent_freezer(freezer);
			}
		}
	}
	mutex_unlock(&legacy_freezer_mutex);
}

void freezer_fork(struct task_struct *task)
{
	// The root group never freezes.
	if (task_css_is_root(task, freezer_cgrp_id))
		return;
	mutex_lock(&legacy_freezer_mutex);
	rcu_read_lock();
	if (task_freezer(task)->state & FREEZER_FREEZING)
		freeze_task(task);
	rcu_read_unlock();
	mutex_unlock(&legacy_freezer_mutex);
}

void freezer_check_frozen(struct cgroup_subsys_state *css)
{
	struct legacy_freezer *freezer = css_freezer(css);
	if (!(freezer->state & FREEZER_FREEZING) || (freezer->state & FREEZER_FROZEN))
		return;
	rcu_read_lock();
	struct cgroup_subsys_state *pos;
	css_for_each_child(pos, css)
	{
		struct legacy_freezer *child = css_freezer(pos);
		if ((child->state & FREEZER_ONLINE) && !(child->state & FREEZER_FROZEN)) {
			rcu_read_unlock();
			return;
		}
	}
	rcu_read_unlock();
	struct css_task_iter it;
	struct task_struct *task;
	css_task_iter_start(css, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		// A task that skips the freezer counts as frozen: it freezes when it wakes.
		if (freezing(task) && !(task->flags & (PF_FROZEN | PF_FREEZER_SKIP)))
			goto out;
	}
	freezer->state |= FREEZER_FROZEN;
out:
	css_task_iter_end(&it);
}

const char *freezer_state_str(unsigned int state)
{
	if (state & FREEZER_FROZEN)
		return "FROZEN";
	if (state & FREEZER_FREEZING)
		return "FREEZING";
	return "THAWED";
}

int freezer_read(struct seq_file *m, void *v)
{
	struct cgroup_subsys_state *css = seq_css(m), *pos;
	mutex_lock(&legacy_freezer_mutex);
	rcu_read_lock();
	// Children first: a parent is done only when they are.
	css_for_each_descendant_post(pos, css)
	{
		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		freezer_check_frozen(pos);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&legacy_freezer_mutex);
	seq_puts(m, freezer_state_str(css_freezer(css)->state));
	seq_putc(m, '\n');
	return 0;
}

void freeze_tasks_of(struct legacy_freezer *freezer, bool freeze)
{
	struct css_task_iter it;
	struct task_struct *task;
	css_task_iter_start(&freezer->css, 0, &it);
	while ((task = css_task_iter_next(&it))) {
		if (freeze)
			freeze_task(task);
		else
			__thaw_task(task);
	}
	css_task_iter_end(&it);
}

void freezer_apply(struct legacy_freezer *freezer, bool freeze, unsigned int bit)
{
	if (!(freezer->state & FREEZER_ONLINE))
		return;
	if (freeze) {
		if (!(freezer->state & FREEZER_FREEZING))
			atomic_inc(&system_freezing_cnt);
		freezer->state |= bit;
		freeze_tasks_of(freezer, true);
	} else {
		bool was_freezing = freezer->state & FREEZER_FREEZING;
		freezer->state &= ~bit;
		// The other reason to freeze remains.
		if (freezer->state & FREEZER_FREEZING)
			return;
		if (was_freezing)
			atomic_dec(&system_freezing_cnt);
		freezer->state &= ~FREEZER_FROZEN;
		freeze_tasks_of(freezer, false);
	}
}

void freezer_change(struct legacy_freezer *freezer, bool freeze)
{
	struct cgroup_subsys_state *pos;
	mutex_lock(&legacy_freezer_mutex);
	rcu_read_lock();
	// Parents before children: each child reads its parent's new state.
	css_for_each_descendant_pre(pos, &freezer->css)
	{
		struct legacy_freezer *pos_f = css_freezer(pos);
		if (!css_tryget_online(pos))
			continue;
		rcu_read_unlock();
		if (pos_f == freezer)
			freezer_apply(pos_f, freeze, FREEZER_SELF);
		else
			freezer_apply(pos_f, parent_freezer(pos_f)->state & FREEZER_FREEZING, FREEZER_PARENT);
		rcu_read_lock();
		css_put(pos);
	}
	rcu_read_unlock();
	mutex_unlock(&legacy_freezer_mutex);
}

ssize_t freezer_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	bool freeze;
	buf = cgroup_strstrip(buf);
	if (strcmp(buf, "THAWED") == 0)
		freeze = false;
	else if (strcmp(buf, "FROZEN") == 0)
		freeze = true;
	else
		return -EINVAL;
	freezer_change(css_freezer(of_css(of)), freeze);
	return (ssize_t)nbytes;
}

u64 freezer_self_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (css_freezer(css)->state & FREEZER_SELF) ? 1 : 0;
}

u64 freezer_parent_freezing_read(struct cgroup_subsys_state *css, struct cftype *cft)
{
	return (css_freezer(css)->state & FREEZER_PARENT) ? 1 : 0;
}

constinit struct cftype legacy_freezer_files[] = {
	[] {
		struct cftype c = make_cft("state", CFTYPE_NOT_ON_ROOT);
		c.seq_show = freezer_read;
		c.write = freezer_write;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("self_freezing", CFTYPE_NOT_ON_ROOT);
		c.read_u64 = freezer_self_freezing_read;
		return c;
	}(),
	[] {
		struct cftype c = make_cft("parent_freezing", CFTYPE_NOT_ON_ROOT);
		c.read_u64 = freezer_parent_freezing_read;
		return c;
	}(),
	{},
};

} // namespace

constinit struct cgroup_subsys freezer_cgrp_subsys = [] {
	struct cgroup_subsys ss = {};
	ss.css_alloc = freezer_css_alloc;
	ss.css_online = freezer_css_online;
	ss.css_offline = freezer_css_offline;
	ss.css_free = freezer_css_free;
	ss.attach = freezer_attach;
	ss.fork = freezer_fork;
	ss.legacy_cftypes = legacy_freezer_files;
	return ss;
}();

bool cgroup_freezing(struct task_struct *task)
{
	// Without the controller in its slot, or before it was set up, no group freezes.
	if (cgroup_subsys[freezer_cgrp_id] != &freezer_cgrp_subsys || !READ_ONCE(freezer_cgrp_subsys.root))
		return false;
	rcu_read_lock();
	struct cgroup_subsys_state *css = task_css(task, freezer_cgrp_id);
	bool ret = css && (css_freezer(css)->state & FREEZER_FREEZING);
	rcu_read_unlock();
	return ret;
}
