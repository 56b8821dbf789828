// Switching controllers on per subtree: "cgroup.subtree_control" and its masks, the states
// made and killed across a subtree, re-homing its tasks, "cgroup.type" for threaded
// subtrees, and moving controllers between hierarchies.
#include "cgroup-internal.h"

#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/string.h>

// Takes the snapshot that cgroup_finalize_control falls back on when a change fails. It must run
// before subtree_control or dom_cgrp is touched, and each save overwrites the last, so only one
// change can be pending at a time. cgrp itself is part of the walk.
void cgroup_save_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
	{
		dsct->old_subtree_control = dsct->subtree_control;
		dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
		dsct->old_dom_cgrp = dsct->dom_cgrp;
	}
}

void cgroup_restore_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp)
	{
		dsct->subtree_control = dsct->old_subtree_control;
		dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
		dsct->dom_cgrp = dsct->old_dom_cgrp;
	}
}

// Works from the top down because each group's masks are cut from its parent's, which must be
// settled first. If a parent drops a controller, the same pass clears it in every live group
// below.
void cgroup_propagate_control(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
	{
		dsct->subtree_control &= cgroup_control(dsct);
		dsct->subtree_ss_mask = cgroup_calc_subtree_ss_mask(dsct->subtree_control, cgroup_ss_mask(dsct));
	}
}

// Makes the missing states, parents before children. On failure it returns at once and leaves the
// states already made in place; cgroup_finalize_control clears them away once the old masks are
// back.
int cgroup_apply_control_enable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
	{
		struct cgroup_subsys *ss;
		int ssid;
		for_each_subsys(ss, ssid)
		{
			struct cgroup_subsys_state *css = cgroup_css(dsct, ss);
			// Callers drain dying states first. One still in its slot would be taken for a usable
			// state here and no new one would be made.
			WARN_ON_ONCE(css && (css->flags & CSS_DYING));
			if (!(cgroup_ss_mask(dsct) & (1 << ss->id)))
				continue;
			if (!css) {
				css = css_create(dsct, ss);
				if (IS_ERR(css))
					return (int)PTR_ERR(css);
			}
			// A state that exists only because another controller depends on it is not visible, so
			// it gets no files.
			if (css_visible(css)) {
				int ret = css_populate_dir(css);
				if (ret)
					return ret;
			}
		}
	}
	return 0;
}

// Works from the bottom up, so a child's state is killed before the parent state it hangs from.
void cgroup_apply_control_disable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp)
	{
		struct cgroup_subsys *ss;
		int ssid;
		for_each_subsys(ss, ssid)
		{
			struct cgroup_subsys_state *css = cgroup_css(dsct, ss);
			if (!css)
				continue;
			WARN_ON_ONCE(css->flags & CSS_DYING);
			// A state without a parent is the hierarchy root's own and is kept even when the mask
			// drops its controller; rebind_subsystems relies on this to carry it to another root.
			if (css->parent && !(cgroup_ss_mask(dsct) & (1 << ss->id))) {
				kill_css(css);
			} else if (!css_visible(css)) {
				// Still needed, but only as a dependency: the state stays while its files go, and
				// the reset keeps earlier settings from acting unseen.
				css_clear_dir(css);
				if (ss->css_reset)
					ss->css_reset(css);
			}
		}
	}
}

// Masks come first, then states, then the tasks, since tasks can only move to states that exist.
// Unwanted states are left alone here, so every caller that may drop a controller has to follow up
// with cgroup_finalize_control.
int cgroup_apply_control(struct cgroup *cgrp)
{
	cgroup_propagate_control(cgrp);
	int ret = cgroup_apply_control_enable(cgrp);
	if (ret)
		return ret;
	return cgroup_update_dfl_csses(cgrp);
}

// Killing states waits until here so that tasks have already been moved off them. With an error in
// ret, the saved masks return first, and the same disable pass then removes whatever the failed
// attempt had made. A nonzero ret therefore requires an earlier cgroup_save_control.
void cgroup_finalize_control(struct cgroup *cgrp, int ret)
{
	if (ret) {
		cgroup_restore_control(cgrp);
		cgroup_propagate_control(cgrp);
	}
	cgroup_apply_control_disable(cgrp);
}

namespace {

void cgroup_print_ss_mask(struct seq_file *seq, u16 ss_mask)
{
	struct cgroup_subsys *ss;
	bool printed = false;
	int ssid;
	do_each_subsys_mask(ss, ssid, ss_mask)
	{
		if (printed)
			seq_putc(seq, ' ');
		seq_puts(seq, ss->name);
		printed = true;
	}
	if (printed)
		seq_putc(seq, '\n');
}

// Decides whether cgrp may hand the newly enabled controllers to its children. Disabling alone
// always passes, and so does a hierarchy root, which may hold tasks and distribute controllers at
// once.
int cgroup_vet_subtree_control_enable(struct cgroup *cgrp, u16 enable)
{
	u16 domain_enable = enable & ~cgrp_dfl_threaded_ss_mask;
	if (!enable)
		return 0;
	if (!cgroup_is_valid_domain(cgrp->dom_cgrp))
		return -EOPNOTSUPP;
	if (cgroup_is_mixable(cgrp))
		return 0;
	// One domain controller in the request is enough to take this branch, even when threaded ones
	// come with it.
	if (domain_enable) {
		if (cgroup_is_thread_root(cgrp) || cgroup_is_threaded(cgrp))
			return -EOPNOTSUPP;
	} else {
		// Threaded controllers alone may be enabled beside the group's own tasks, because the
		// group can then act as the root of a threaded subtree.
		if (cgroup_can_be_thread_root(cgrp) || cgroup_is_threaded(cgrp))
			return 0;
	}
	// No internal processes in a group that distributes a domain controller.
	if (cgroup_has_tasks(cgrp))
		return -EBUSY;
	return 0;
}

} // namespace

int cgroup_controllers_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	cgroup_print_ss_mask(seq, cgroup_control(cgrp));
	return 0;
}

int cgroup_subtree_control_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	cgroup_print_ss_mask(seq, cgrp->subtree_control);
	return 0;
}

ssize_t cgroup_subtree_control_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	u16 enable = 0, disable = 0;
	struct cgroup *cgrp, *child;
	struct cgroup_subsys *ss;
	char *tok;
	int ssid, ret;

	// The request is parsed in full before anything is locked.
	buf = cgroup_strstrip(buf);
	while ((tok = cgroup_strsep(&buf, ' '))) {
		// Repeated spaces produce empty tokens. Skipping them also guarantees that tok + 1 below
		// stays inside the string.
		if (tok[0] == '\0')
			continue;
		bool found = false;
		do_each_subsys_mask(ss, ssid, ~cgrp_dfl_inhibit_ss_mask & ~cgroup_disabled_mask)
		{
			if (strcmp(tok + 1, ss->name))
				continue;
			// The last mention of a controller wins: "+io -io" ends with io only in disable. The
			// two masks therefore never share a bit.
			if (*tok == '+') {
				enable |= (u16)(1 << ssid);
				disable &= (u16)~(1 << ssid);
			} else if (*tok == '-') {
				disable |= (u16)(1 << ssid);
				enable &= (u16)~(1 << ssid);
			} else {
				return -EINVAL;
			}
			found = true;
			break;
		}
		if (!found)
			return -EINVAL;
	}

	// Draining waits for states that an earlier disable is still tearing down, so that enabling
	// the same controller again finds its slot empty.
	cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENODEV;
	for_each_subsys(ss, ssid)
	{
		if (enable & (1 << ssid)) {
			if (cgrp->subtree_control & (1 << ssid)) {
				// Already on, so the bit is dropped; a request made up only of such bits ends as a
				// successful write that changes nothing.
				enable &= (u16)~(1 << ssid);
				continue;
			}
			// A group can pass on only what its own parent has given it.
			if (!(cgroup_control(cgrp) & (1 << ssid))) {
				ret = -ENOENT;
				goto out_unlock;
			}
		} else if (disable & (1 << ssid)) {
			if (!(cgrp->subtree_control & (1 << ssid))) {
				disable &= (u16)~(1 << ssid);
				continue;
			}
			cgroup_for_each_live_child(child, cgrp)
			{
				// Controllers are switched off from the leaves upwards: a child that still
				// distributes this one blocks the change.
				if (child->subtree_control & (1 << ssid)) {
					ret = -EBUSY;
					goto out_unlock;
				}
			}
		}
	}
	if (!enable && !disable) {
		ret = 0;
		goto out_unlock;
	}
	ret = cgroup_vet_subtree_control_enable(cgrp, enable);
	if (ret)
		goto out_unlock;
	cgroup_save_control(cgrp);
	cgrp->subtree_control |= enable;
	cgrp->subtree_control &= (u16)~disable;
	ret = cgroup_apply_control(cgrp);
	cgroup_finalize_control(cgrp, ret);
	if (ret)
		goto out_unlock;
	// Shows the files made for new states, and only after the whole change has succeeded.
	kernfs_activate(cgrp->kn);
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

int cgroup_type_show(struct seq_file *seq, void *v)
{
	struct cgroup *cgrp = seq_css(seq)->cgroup;
	if (cgroup_is_threaded(cgrp))
		seq_puts(seq, "threaded\n");
	else if (!cgroup_is_valid_domain(cgrp))
		seq_puts(seq, "domain invalid\n");
	else if (cgroup_is_thread_root(cgrp))
		seq_puts(seq, "domain threaded\n");
	else
		seq_puts(seq, "domain\n");
	return 0;
}

namespace {

// Makes cgrp part of its parent's threaded domain. There is no way back in this code: a group that
// is threaded already just reports success.
int cgroup_enable_threaded(struct cgroup *cgrp)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup *dom_cgrp = parent->dom_cgrp;
	cgroup_assert_mutex_locked();
	if (cgroup_is_threaded(cgrp))
		return 0;
	// The subtree must hold no tasks, and cgrp must not be distributing a controller that works
	// only on whole domains.
	if (cgroup_is_populated(cgrp) || (cgrp->subtree_control & ~cgrp_dfl_threaded_ss_mask))
		return -EOPNOTSUPP;
	if (!cgroup_is_valid_domain(dom_cgrp) || !cgroup_can_be_thread_root(dom_cgrp))
		return -EOPNOTSUPP;
	cgroup_save_control(cgrp);
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	// Threaded groups further down may have cgrp as their domain, which it is about to stop being,
	// so they are pointed at the new one too. Other descendants keep their dom_cgrp and show as
	// "domain invalid".
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) if (dsct == cgrp || cgroup_is_threaded(dsct))
		dsct->dom_cgrp = dom_cgrp;
	// Being threaded narrows the masks that cgroup_control and cgroup_ss_mask return, so states
	// have to be worked out afresh.
	int ret = cgroup_apply_control(cgrp);
	if (!ret)
		parent->nr_threaded_children++;
	cgroup_finalize_control(cgrp, ret);
	return ret;
}

} // namespace

ssize_t cgroup_type_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	if (strcmp(cgroup_strstrip(buf), "threaded"))
		return -EINVAL;
	struct cgroup *cgrp = cgroup_kn_lock_live(of->kn, true);
	if (!cgrp)
		return -ENOENT;
	int ret = cgroup_enable_threaded(cgrp);
	cgroup_kn_unlock(of->kn);
	return ret ?: (ssize_t)nbytes;
}

// Checks every controller before moving the first, so -EBUSY means nothing has changed. Past the
// checks it always returns 0.
int rebind_subsystems(struct cgroup_root *dst_root, u16 ss_mask)
{
	struct cgroup *dcgrp = &dst_root->cgrp;
	struct cgroup_subsys *ss;
	int ssid, ret;
	u16 dfl_disable_ss_mask = 0;
	cgroup_assert_mutex_locked();
	do_each_subsys_mask(ss, ssid, ss_mask)
	{
		// A controller with states below its root is in use where it is.
		if (css_next_child(nullptr, cgroup_css(&ss->root->cgrp, ss)) && !ss->implicit_on_dfl)
			return -EBUSY;
		// One end of a move must be the default hierarchy; going between two others takes two
		// calls.
		if (ss->root != &cgrp_dfl_root && dst_root != &cgrp_dfl_root)
			return -EBUSY;
		if (ss->root == &cgrp_dfl_root)
			dfl_disable_ss_mask |= (u16)(1 << ssid);
	}
	if (dfl_disable_ss_mask) {
		struct cgroup *scgrp = &cgrp_dfl_root.cgrp;
		// With the bits gone from the root mask, the apply and finalize below kill these
		// controllers' states under the default root, while the root's own states survive to be
		// moved.
		cgrp_dfl_root.subsys_mask &= ~(unsigned int)dfl_disable_ss_mask;
		WARN_ON(cgroup_apply_control(scgrp));
		// No snapshot was saved, so the result passed is 0: an error here would restore stale
		// masks.
		cgroup_finalize_control(scgrp, 0);
	}
	do_each_subsys_mask(ss, ssid, ss_mask)
	{
		struct cgroup_root *src_root = ss->root;
		struct cgroup *scgrp = &src_root->cgrp;
		struct cgroup_subsys_state *css = cgroup_css(scgrp, ss);
		WARN_ON(!css || cgroup_css(dcgrp, ss));
		if (src_root != &cgrp_dfl_root) {
			src_root->subsys_mask &= ~(1U << ssid);
			WARN_ON(cgroup_apply_control(scgrp));
			cgroup_finalize_control(scgrp, 0);
		}
		RCU_INIT_POINTER(scgrp->subsys[ssid], nullptr);
		rcu_assign_pointer(dcgrp->subsys[ssid], css);
		ss->root = dst_root;
		css->cgroup = dcgrp;
		spin_lock_irq(&css_set_lock);
		// Each css_set is linked on the list of the group whose state it uses for this controller.
		// The state now belongs to dcgrp, so all the links follow it.
		for (auto &bucket : css_set_table) {
			struct css_set *cset;
			hlist_for_each_entry(cset, &bucket, hlist)
				list_move_tail(&cset->e_cset_node[ss->id], &dcgrp->e_csets[ss->id]);
		}
		spin_unlock_irq(&css_set_lock);
		dst_root->subsys_mask |= 1U << ssid;
		// Elsewhere the controller is on for the root's children at once; on the default hierarchy
		// it stays off until "cgroup.subtree_control" is written.
		if (dst_root != &cgrp_dfl_root)
			dcgrp->subtree_control |= (u16)(1 << ssid);
		// The state has already moved, so a failure is only logged and the loop carries on.
		ret = cgroup_apply_control(dcgrp);
		if (ret)
			pr_warn("cgroup: partial failure to rebind %s controller (err=%d)\n", ss->name, ret);
		if (ss->bind)
			ss->bind(css);
	}
	kernfs_activate(dcgrp->kn);
	return 0;
}
