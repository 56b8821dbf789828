// The control-group records: the locks, the controller table and its masks, the default
// hierarchy, the walks over states, the effective-state lookups and the locking of a group
// behind a kernfs node that every write handler uses.
#include "cgroup-internal.h"

#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/string.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/kernfs.h>
#include <ombri/list.h>
#include <ombri/sched.h>
#include <ombri/wait.h>

DEFINE_MUTEX(cgroup_mutex);
DEFINE_SPINLOCK(css_set_lock);
EXPORT_SYMBOL_GPL(cgroup_mutex);
EXPORT_SYMBOL_GPL(css_set_lock);

// Controllers fill their own slot; the core builds none.
extern struct cgroup_subsys cpuset_cgrp_subsys, cpu_cgrp_subsys, cpuacct_cgrp_subsys, io_cgrp_subsys,
	memory_cgrp_subsys;
// Indexed by controller id, the same number that gives each controller its bit in the u16 masks
// and its slot in a group's subsys array.
struct cgroup_subsys *cgroup_subsys[CGROUP_SUBSYS_COUNT] = {
	[cpuset_cgrp_id] = &cpuset_cgrp_subsys,
	[cpu_cgrp_id] = &cpu_cgrp_subsys,
	[cpuacct_cgrp_id] = &cpuacct_cgrp_subsys,
	[io_cgrp_id] = &io_cgrp_subsys,
	[memory_cgrp_id] = &memory_cgrp_subsys,
	[freezer_cgrp_id] = &freezer_cgrp_subsys,
};
const char *const cgroup_subsys_name[CGROUP_SUBSYS_COUNT] = {"cpuset", "cpu", "cpuacct", "io", "memory", "freezer"};

// The root group's state is never counted: sockets and tasks may take references on it
// before the boot has set the hierarchy up.
struct cgroup_root cgrp_dfl_root = {.cgrp = {.self = {.cgroup = &cgrp_dfl_root.cgrp, .flags = CSS_NO_REF}}};
EXPORT_SYMBOL_GPL(cgrp_dfl_root);
LIST_HEAD(cgroup_roots);
int cgroup_root_count;
bool cgrp_dfl_visible;
u16 cgrp_dfl_implicit_ss_mask;
u16 cgrp_dfl_inhibit_ss_mask;
u16 cgrp_dfl_threaded_ss_mask;
u16 have_fork_callback, have_exit_callback, have_release_callback, have_canfork_callback;
u16 cgroup_disabled_mask;
u16 cgroup_no_v1_mask;
bool cgroup_debug;
u64 css_serial_nr_next = 1;

// Trims in place and returns a pointer into the same buffer, so " +io \n" becomes "+io". For a
// string of blanks, end stops one before s and the terminator lands on s[0], giving an empty
// string.
char *cgroup_strstrip(char *s)
{
	size_t size = strlen(s);
	if (!size)
		return s;
	char *end = s + size - 1;
	while (end >= s && isspace(*end))
		end--;
	*(end + 1) = '\0';
	return skip_spaces(s);
}

// Cuts the string in place and moves *s past the separator. "+cpu  -io" yields "+cpu", an empty
// token, "-io" and then null; empty tokens are the caller's to skip.
char *cgroup_strsep(char **s, char sep)
{
	char *start = *s;
	if (!start)
		return nullptr;
	char *end = strchr(start, sep);
	if (end) {
		*end = '\0';
		*s = end + 1;
	} else {
		*s = nullptr;
	}
	return start;
}

bool cgroup_on_dfl(const struct cgroup *cgrp) { return cgrp->root == &cgrp_dfl_root; }

// With a null ss this gives the group's own self state. Otherwise the slot may be null, meaning
// the controller has no state here. The raw dereference checks no lock, so the caller must hold
// cgroup_mutex or be in an RCU read section.
struct cgroup_subsys_state *cgroup_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (ss)
		return rcu_dereference_raw(cgrp->subsys[ss->id]);
	return &cgrp->self;
}

/* ---- domains and threads ---- */

bool cgroup_is_threaded(struct cgroup *cgrp) { return cgrp->dom_cgrp != cgrp; }

// Only a hierarchy's root, which has no parent, may mix tasks of its own with controllers handed
// to children.
bool cgroup_is_mixable(struct cgroup *cgrp) { return !cgroup_parent(cgrp); }

bool cgroup_has_tasks(struct cgroup *cgrp) { return cgrp->nr_populated_csets; }

// Tells whether threaded children could be placed under cgrp. Populated domain children or an
// enabled domain controller rule it out, since neither can exist inside a threaded subtree.
bool cgroup_can_be_thread_root(struct cgroup *cgrp)
{
	if (cgroup_is_mixable(cgrp))
		return true;
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_populated_domain_children)
		return false;
	if (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask)
		return false;
	return true;
}

// Tells whether cgrp hosts threads now, unlike cgroup_can_be_thread_root, which asks whether it
// could.
bool cgroup_is_thread_root(struct cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	if (cgrp->nr_threaded_children)
		return true;
	// Tasks of its own and a threaded controller for its children: it hosts threads.
	if (cgroup_has_tasks(cgrp) && (cgrp->subtree_control & cgrp_dfl_threaded_ss_mask))
		return true;
	return false;
}

// A group is an invalid domain when it lies below a thread root or a threaded group. Say B is a
// plain child of A: once another child of A turns threaded, A is a thread root and B stops being
// valid, though B itself did not change.
bool cgroup_is_valid_domain(struct cgroup *cgrp)
{
	if (cgroup_is_threaded(cgrp))
		return false;
	while ((cgrp = cgroup_parent(cgrp))) {
		// The hierarchy root is exempt, so threaded groups directly under it do not invalidate
		// their siblings.
		if (!cgroup_is_mixable(cgrp) && cgroup_is_thread_root(cgrp))
			return false;
		if (cgroup_is_threaded(cgrp))
			return false;
	}
	return true;
}

/* ---- masks ---- */

u16 cgroup_control(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	u16 root_ss_mask = (u16)cgrp->root->subsys_mask;
	if (parent) {
		u16 ss_mask = parent->subtree_control;
		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgrp_dfl_threaded_ss_mask;
		return ss_mask;
	}
	// Inhibited and implicit controllers may be bound to the default root, but they are not
	// offered to users.
	if (cgroup_on_dfl(cgrp))
		root_ss_mask &= ~(cgrp_dfl_inhibit_ss_mask | cgrp_dfl_implicit_ss_mask);
	return root_ss_mask;
}

// Gives the controllers that need a state in cgrp, including those pulled in by dependencies. It
// can be wider than cgroup_control, and the difference is what css_visible hides.
u16 cgroup_ss_mask(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	if (parent) {
		u16 ss_mask = parent->subtree_ss_mask;
		if (cgroup_is_threaded(cgrp))
			ss_mask &= cgrp_dfl_threaded_ss_mask;
		return ss_mask;
	}
	return (u16)cgrp->root->subsys_mask;
}

// Adds implicit controllers and dependencies until nothing changes. If subtree_control is 0x08,
// controller 3 depends on 0x10, nothing is implicit and this_ss_mask is 0x18, the first pass gives
// 0x18 and the second confirms it. With this_ss_mask 0x08 the dependency is cut and the result
// stays 0x08. After the first cut the mask can only grow within this_ss_mask, so the loop ends.
u16 cgroup_calc_subtree_ss_mask(u16 subtree_control, u16 this_ss_mask)
{
	u16 cur_ss_mask = subtree_control;
	cur_ss_mask |= cgrp_dfl_implicit_ss_mask;
	for (;;) {
		u16 new_ss_mask = cur_ss_mask;
		struct cgroup_subsys *ss;
		int ssid;
		do_each_subsys_mask(ss, ssid, cur_ss_mask) new_ss_mask |= (u16)ss->depends_on;
		// A controller is only ever enabled where its parent lets it be.
		new_ss_mask &= this_ss_mask;
		if (new_ss_mask == cur_ss_mask)
			break;
		cur_ss_mask = new_ss_mask;
	}
	return cur_ss_mask;
}

bool css_visible(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;
	if (cgroup_control(cgrp) & (1 << ss->id))
		return true;
	if (!(cgroup_ss_mask(cgrp) & (1 << ss->id)))
		return false;
	// An implicit controller on the default hierarchy shows its files although cgroup_control
	// leaves it out.
	return cgroup_on_dfl(cgrp) && ss->implicit_on_dfl;
}

/* ---- effective states ---- */

struct cgroup_subsys_state *cgroup_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	if (!ss)
		return &cgrp->self;
	do {
		struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
		if (css)
			return css;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
	return init_css_set.subsys[ss->id];
}

// Like cgroup_e_css, but returns with a reference that the caller must put. A state that is going
// offline is passed over in favour of an ancestor's.
struct cgroup_subsys_state *cgroup_get_e_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	rcu_read_lock();
	struct cgroup_subsys_state *css;
	do {
		css = cgroup_css(cgrp, ss);
		if (css && css_tryget_online(css))
			goto out;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
	css = init_css_set.subsys[ss->id];
	css_get(css);
out:
	rcu_read_unlock();
	return css;
}
EXPORT_SYMBOL_GPL(cgroup_get_e_css);

struct cgroup_subsys_state *css_from_id(int id, struct cgroup_subsys *ss)
{
	// The lookup takes no reference, so the result lasts only as long as the caller's own
	// protection.
	return static_cast<struct cgroup_subsys_state *>(idr_find(&ss->css_idr, (unsigned long)id));
}

/* ---- walks ---- */

struct cgroup_subsys_state *css_next_child(struct cgroup_subsys_state *pos, struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *next;
	// A released position may be off the list already: the next live sibling is the first
	// one made after it, since siblings stay in creation order.
	if (!pos) {
		// On an empty list this points at the list head dressed up as an entry. Only its address
		// is used, in the comparison below, which turns it into null; running off the end in the
		// other branches is caught the same way.
		next = list_entry(parent->children.next, struct cgroup_subsys_state, sibling);
	} else if (likely(!(pos->flags & CSS_RELEASED))) {
		next = list_entry(pos->sibling.next, struct cgroup_subsys_state, sibling);
	} else {
		list_for_each_entry_rcu(next, &parent->children, sibling) if (next->serial_nr > pos->serial_nr) break;
	}
	if (&next->sibling != &parent->children)
		return next;
	return nullptr;
}
EXPORT_SYMBOL_GPL(css_next_child);

// Visits parents before children. If A has children B and C, and B has a child D, the order is A,
// B, D, C. Passing null starts the walk at root.
struct cgroup_subsys_state *css_next_descendant_pre(struct cgroup_subsys_state *pos,
						    struct cgroup_subsys_state *root)
{
	if (!pos)
		return root;
	struct cgroup_subsys_state *next = css_next_child(nullptr, pos);
	if (next)
		return next;
	// No children, so climb until some ancestor has a next sibling, never looking past root.
	while (pos != root) {
		next = css_next_child(pos, pos->parent);
		if (next)
			return next;
		pos = pos->parent;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(css_next_descendant_pre);

// Returns the last state a pre-order walk visits below pos, or pos itself if it has no children.
// Continuing a walk from there skips the whole subtree.
struct cgroup_subsys_state *css_rightmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last, *tmp;
	do {
		last = pos;
		pos = nullptr;
		css_for_each_child(tmp, last) pos = tmp;
	} while (pos);
	return last;
}

namespace {
struct cgroup_subsys_state *css_leftmost_descendant(struct cgroup_subsys_state *pos)
{
	struct cgroup_subsys_state *last;
	do {
		last = pos;
		pos = css_next_child(nullptr, pos);
	} while (pos);
	return last;
}
} // namespace

// Visits children before parents: the tree above gives D, B, C, A. Moving to a sibling first dives
// to its leftmost leaf; with no sibling left, the parent's turn has come.
struct cgroup_subsys_state *css_next_descendant_post(struct cgroup_subsys_state *pos,
						     struct cgroup_subsys_state *root)
{
	if (!pos)
		return css_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct cgroup_subsys_state *next = css_next_child(pos, pos->parent);
	if (next)
		return css_leftmost_descendant(next);
	return pos->parent;
}

// The answer can be out of date once the read lock is dropped, unless the caller holds a lock that
// keeps children from coming and going.
bool css_has_online_children(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys_state *child;
	bool ret = false;
	rcu_read_lock();
	css_for_each_child(child, css)
	{
		if (child->flags & CSS_ONLINE) {
			ret = true;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}

/* ---- locking a group behind a node ---- */

struct cgroup *kn_to_cgroup(struct kernfs_node *kn)
{
	// Directories carry the group themselves; for any other node it is found on the directory that
	// holds it.
	if (kernfs_type(kn) == KERNFS_DIR)
		return static_cast<struct cgroup *>(kn->priv);
	return static_cast<struct cgroup *>(kn->parent->priv);
}

// Returns with cgroup_mutex held and no dying state left in the subtree. It can sleep many times
// on the way, so the caller must hold a reference on cgrp and not hold the mutex.
void cgroup_lock_and_drain_offline(struct cgroup *cgrp)
{
restart:
	mutex_lock(&cgroup_mutex);
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
	{
		struct cgroup_subsys *ss;
		int ssid;
		for_each_subsys(ss, ssid)
		{
			struct cgroup_subsys_state *css = cgroup_css(dsct, ss);
			if (!css || !(css->flags & CSS_DYING))
				continue;
			DEFINE_WAIT(wait);
			// The reference keeps dsct, and the wait queue inside it, alive while the mutex is
			// released.
			cgroup_get(dsct);
			// Queued before the mutex is dropped; otherwise a wake-up arriving between the unlock
			// and schedule would be missed.
			prepare_to_wait(&dsct->offline_waitq, &wait, TASK_UNINTERRUPTIBLE);
			mutex_unlock(&cgroup_mutex);
			schedule();
			finish_wait(&dsct->offline_waitq, &wait);
			cgroup_put(dsct);
			// The tree may have changed during the sleep, so the walk cannot go on from dsct and
			// starts again.
			goto restart;
		}
	}
}

struct cgroup *cgroup_kn_lock_live(struct kernfs_node *kn, bool drain_offline)
{
	struct cgroup *cgrp = kn_to_cgroup(kn);
	// The group may be removed while we wait for the lock: a reference keeps it, and the
	// node's active protection is lifted so that its removal does not wait for us.
	if (!cgroup_tryget(cgrp))
		return nullptr;
	kernfs_break_active_protection(kn);
	if (drain_offline)
		cgroup_lock_and_drain_offline(cgrp);
	else
		mutex_lock(&cgroup_mutex);
	// The group may have gone offline during the wait. In that case everything is undone here, so
	// a caller that gets null must not call cgroup_kn_unlock.
	if (cgrp->self.flags & CSS_ONLINE)
		return cgrp;
	cgroup_kn_unlock(kn);
	return nullptr;
}

// Undoes cgroup_kn_lock_live in reverse. The reference goes last, as it may be what keeps the
// group alive.
void cgroup_kn_unlock(struct kernfs_node *kn)
{
	struct cgroup *cgrp = kn_to_cgroup(kn);
	mutex_unlock(&cgroup_mutex);
	kernfs_unbreak_active_protection(kn);
	cgroup_put(cgrp);
}
