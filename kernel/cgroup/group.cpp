// Making and removing groups and controller states. Destruction is staged through the
// reference counts so that readers under RCU and holders of references never see freed
// memory: kill, confirm, offline, last reference, release, grace period, free. Every stage
// runs on the "cgroup_destroy" queue, never in the context of the last put.
#include "cgroup-internal.h"
#include "cgroup_trace.h"
#include "later_steps.h"

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kernel.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Creates groups and their controller states (css) and takes them apart in stages. cgroup_mkdir
// checks limits, then builds the group, its directory and its controller states; cgroup_rmdir
// enters cgroup_destroy_locked, which also cleans up after a failed mkdir. A killed controller
// state passes through css_killed_ref_fn and css_killed_work_fn, then css_release and
// css_release_work_fn, and after a grace period css_free_rwork_fn. A group's embedded self css has
// no controller and shares only the release and free stages. Structural changes need cgroup_mutex,
// and the descendant counts css_set_lock as well.
struct workqueue_struct *cgroup_destroy_wq;

namespace {

// Last stage, run after a grace period. With ss set, css is a controller state; without it, css is
// the self of a group, and the group goes with it.
void css_free_rwork_fn(struct work_struct *work)
{
	struct rcu_work *rwork = container_of(work, struct rcu_work, work);
	struct cgroup_subsys_state *css = container_of(rwork, struct cgroup_subsys_state, destroy_rwork);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;
	percpu_ref_exit(&css->refcnt);
	if (ss) {
		// Copied out first, because css_free may free the memory css lies in.
		struct cgroup_subsys_state *parent = css->parent;
		int id = css->id;
		ss->css_free(css);
		idr_remove(&ss->css_idr, (unsigned long)id);
		// Gives back the references taken in init_and_link_css. These puts may start the release
		// of the group or of the parent state, so teardown moves from the leaves towards the root.
		cgroup_put(cgrp);
		if (parent)
			css_put(parent);
		return;
	}
	atomic_dec(&cgrp->root->nr_cgrps);
	cgroup1_pidlist_destroy_all(cgrp);
	if (cgroup_parent(cgrp)) {
		// Matches the cgroup_get(parent) in cgroup_create, which kept the parent alive for as long
		// as this child existed.
		cgroup_put(cgroup_parent(cgrp));
		kernfs_put(cgrp->kn);
		psi_cgroup_free(cgrp);
		if (cgroup_on_dfl(cgrp))
			cgroup_rstat_exit(cgrp);
		kfree(cgrp);
	} else {
		// The root group's last reference takes its hierarchy with it.
		cgroup_destroy_root(cgrp->root);
	}
}

// Runs once the last reference is gone. It unlinks css from lists and id tables, but RCU readers
// may still be looking at it, so the memory is left to the delayed work queued at the end.
void css_release_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;
	mutex_lock(&cgroup_mutex);
	css->flags |= CSS_RELEASED;
	list_del_rcu(&css->sibling);
	if (ss) {
		// The node is on a list only if the controller has a flush callback and the group is on
		// the default hierarchy. Flushing comes first so that pending statistics are gathered
		// before css leaves the list.
		if (!list_empty(&css->rstat_css_node)) {
			cgroup_rstat_flush(cgrp);
			list_del_rcu(&css->rstat_css_node);
		}
		// Empties the slot but keeps the id reserved until css_free_rwork_fn removes it: a lookup
		// finds null, and no new css gets the same id meanwhile.
		idr_replace(&ss->css_idr, nullptr, (unsigned long)css->id);
		if (ss->css_released)
			ss->css_released(css);
	} else {
		TRACE_CGROUP_PATH(release, cgrp);
		if (cgroup_on_dfl(cgrp))
			cgroup_rstat_flush(cgrp);
		spin_lock_irq(&css_set_lock);
		// cgroup_destroy_locked counted this group as dying in each ancestor; that ends here.
		for (struct cgroup *tcgrp = cgroup_parent(cgrp); tcgrp; tcgrp = cgroup_parent(tcgrp))
			tcgrp->nr_dying_descendants--;
		spin_unlock_irq(&css_set_lock);
		idr_remove(&cgrp->root->cgroup_idr, (unsigned long)cgrp->id);
		cgrp->id = -1;
		// Lookups from dentries fail from here on.
		if (cgrp->kn)
			WRITE_ONCE(cgrp->kn->priv, nullptr);
	}
	mutex_unlock(&cgroup_mutex);
	INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
	queue_rcu_work(cgroup_destroy_wq, &css->destroy_rwork);
}

void offline_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	cgroup_assert_mutex_locked();
	// Leaves alone a css that never came online or is already offline.
	if (!(css->flags & CSS_ONLINE))
		return;
	if (ss->css_offline)
		ss->css_offline(css);
	css->flags &= ~CSS_ONLINE;
	// The slot is cleared before the wake-up, so a waiter that checks again finds it empty.
	RCU_INIT_POINTER(css->cgroup->subsys[ss->id], nullptr);
	wake_up_all(&css->cgroup->offline_waitq);
}

void css_killed_work_fn(struct work_struct *work)
{
	struct cgroup_subsys_state *css = container_of(work, struct cgroup_subsys_state, destroy_work);
	mutex_lock(&cgroup_mutex);
	// A parent goes offline only after all of its children did.
	do {
		offline_css(css);
		// Puts the reference kill_css took. Reading css->parent afterwards still works: a last put
		// only queues work, and that work needs the cgroup_mutex held here before css can be
		// freed.
		css_put(css);
		css = css->parent;
	} while (css && atomic_dec_and_test(&css->online_cnt));
	mutex_unlock(&cgroup_mutex);
}

// Called once every CPU sees the reference as killed. online_cnt holds one for css itself and one
// for each online child. With two online children it is 3 and drops to 2 here, so nothing is
// queued; the children's work lowers it to 1 and then 0, and the loop in css_killed_work_fn takes
// this css offline.
void css_killed_ref_fn(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);
	if (atomic_dec_and_test(&css->online_cnt)) {
		INIT_WORK(&css->destroy_work, css_killed_work_fn);
		queue_work(cgroup_destroy_wq, &css->destroy_work);
	}
}

// The group's limits, checked from its parent up: depth below each ancestor and the
// number of its live descendants.
bool cgroup_check_hierarchy_limits(struct cgroup *parent)
{
	// The parent is one level above the new group, so counting starts at 1. A max_depth of 1 on
	// the grandparent refuses the group, since level is 2 there, and a max_descendants of 0
	// refuses any child.
	int level = 1;
	for (struct cgroup *cgroup = parent; cgroup; cgroup = cgroup_parent(cgroup)) {
		if (cgroup->nr_descendants >= cgroup->max_descendants)
			return false;
		if (level > cgroup->max_depth)
			return false;
		level++;
	}
	return true;
}

// Returns the new group or an ERR_PTR; the caller adds its directory. The steps that can fail come
// before the group is linked to its ancestors, so the error labels only undo allocations, in
// reverse order.
struct cgroup *cgroup_create(struct cgroup *parent)
{
	struct cgroup_root *root = parent->root;
	int level = parent->level + 1;
	int ret;
	// The ancestor ids lie right behind the struct, one for each level from the root to the group
	// itself. Below a parent at level 2 the group has level 3 and four slots, 0 to 3. Freeing the
	// group frees them too.
	auto *cgrp = static_cast<struct cgroup *>(
		kzalloc(sizeof(struct cgroup) + sizeof(int) * (size_t)(level + 1), GFP_KERNEL));
	if (!cgrp)
		return static_cast<struct cgroup *>(ERR_PTR(-ENOMEM));
	cgrp->ancestor_ids = reinterpret_cast<int *>(cgrp + 1);
	ret = percpu_ref_init(&cgrp->self.refcnt, css_release, 0, GFP_KERNEL);
	if (ret)
		goto out_free_cgrp;
	if (cgroup_on_dfl(parent)) {
		ret = cgroup_rstat_init(cgrp);
		if (ret)
			goto out_cancel_ref;
	}
	// The id is reserved now and published last, so a lookup never sees a half-made group.
	cgrp->id = idr_alloc(&root->cgroup_idr, nullptr, 2, 0, GFP_KERNEL);
	if (cgrp->id < 0) {
		ret = -ENOMEM;
		goto out_stat_exit;
	}
	init_cgroup_housekeeping(cgrp);
	// Parent, root and level must be set before the ancestor walk below, which relies on them.
	cgrp->self.parent = &parent->self;
	cgrp->root = root;
	cgrp->level = level;
	ret = psi_cgroup_alloc(cgrp);
	if (ret)
		goto out_idr_free;
	ret = cgroup_bpf_inherit(cgrp);
	if (ret)
		goto out_psi_free;
	// A child of a frozen group has no tasks: it is frozen at once.
	cgrp->freezer.e_freeze = parent->freezer.e_freeze;
	if (cgrp->freezer.e_freeze) {
		set_bit(CGRP_FREEZE, &cgrp->flags);
		set_bit(CGRP_FROZEN, &cgrp->flags);
	}
	spin_lock_irq(&css_set_lock);
	// The walk starts at the group itself to store its own id, but only true ancestors count it.
	// In a frozen tree both descendant counts rise by one, so the comparison in
	// cgroup_freeze_complete comes out as before.
	for (struct cgroup *tcgrp = cgrp; tcgrp; tcgrp = cgroup_parent(tcgrp)) {
		cgrp->ancestor_ids[tcgrp->level] = tcgrp->id;
		if (tcgrp != cgrp) {
			tcgrp->nr_descendants++;
			if (cgrp->freezer.e_freeze)
				tcgrp->freezer.nr_frozen_descendants++;
		}
	}
	spin_unlock_irq(&css_set_lock);
	if (test_bit(CGRP_NOTIFY_ON_RELEASE, &parent->flags))
		set_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags);
	if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &parent->flags))
		set_bit(CGRP_CPUSET_CLONE_CHILDREN, &cgrp->flags);
	cgrp->self.serial_nr = css_serial_nr_next++;
	// Serial numbers only grow and new groups go to the tail, so siblings stay sorted by serial
	// number.
	list_add_tail_rcu(&cgrp->self.sibling, &cgroup_parent(cgrp)->self.children);
	atomic_inc(&root->nr_cgrps);
	cgroup_get(parent);
	idr_replace(&root->cgroup_idr, cgrp, (unsigned long)cgrp->id);
	// Legacy groups get every controller of their hierarchy; default ones start with none.
	if (!cgroup_on_dfl(cgrp))
		cgrp->subtree_control = cgroup_control(cgrp);
	cgroup_propagate_control(cgrp);
	return cgrp;

out_psi_free:
	psi_cgroup_free(cgrp);
out_idr_free:
	idr_remove(&root->cgroup_idr, (unsigned long)cgrp->id);
out_stat_exit:
	if (cgroup_on_dfl(parent))
		cgroup_rstat_exit(cgrp);
out_cancel_ref:
	percpu_ref_exit(&cgrp->self.refcnt);
out_free_cgrp:
	kfree(cgrp);
	return static_cast<struct cgroup *>(ERR_PTR(ret));
}

// Gives a new directory to the user who made it. Nodes belong to root by default, so nothing is
// needed when root is the creator.
void css_set_owner(struct kernfs_node *kn)
{
	kuid_t uid = current_fsuid();
	kgid_t gid = current_fsgid();
	if (uid_eq(uid, GLOBAL_ROOT_UID) && gid_eq(gid, GLOBAL_ROOT_GID))
		return;
	struct iattr iattr = {};
	iattr.ia_valid = ATTR_UID | ATTR_GID;
	iattr.ia_uid = uid;
	iattr.ia_gid = gid;
	(void)kernfs_setattr(kn, &iattr);
}

// Both -EBUSY checks come before the first change, so a refused removal leaves the group as it
// was. After them no step can fail.
int cgroup_destroy_locked(struct cgroup *cgrp)
{
	cgroup_assert_mutex_locked();
	if (cgroup_is_populated(cgrp))
		return -EBUSY;
	// Dying children that linger do not keep the parent.
	if (css_has_online_children(&cgrp->self))
		return -EBUSY;
	cgrp->self.flags &= ~CSS_ONLINE;
	spin_lock_irq(&css_set_lock);
	struct cgrp_cset_link *link;
	list_for_each_entry(link, &cgrp->cset_links, cset_link) link->cset->dead = true;
	spin_unlock_irq(&css_set_lock);
	struct cgroup_subsys *ss;
	int ssid;
	for_each_subsys(ss, ssid)
	{
		// A slot is null where the controller has no state in this group.
		struct cgroup_subsys_state *css = cgroup_css(cgrp, ss);
		if (css)
			kill_css(css);
	}
	css_clear_dir(&cgrp->self);
	kernfs_remove(cgrp->kn);
	if (cgroup_is_threaded(cgrp))
		cgroup_parent(cgrp)->nr_threaded_children--;
	spin_lock_irq(&css_set_lock);
	// Each ancestor trades a live descendant for a dying one. A frozen group leaves the frozen
	// count too: 3 descendants with 3 frozen become 2 and 2, so a frozen ancestor's counts still
	// match.
	for (struct cgroup *tcgrp = cgroup_parent(cgrp); tcgrp; tcgrp = cgroup_parent(tcgrp)) {
		tcgrp->nr_descendants--;
		tcgrp->nr_dying_descendants++;
		if (test_bit(CGRP_FROZEN, &cgrp->flags))
			tcgrp->freezer.nr_frozen_descendants--;
	}
	spin_unlock_irq(&css_set_lock);
	cgroup1_check_for_release(cgroup_parent(cgrp));
	cgroup_bpf_offline(cgrp);
	// Gives up the group's initial reference. css_release follows when the others are put, such as
	// those held by child groups and controller states.
	percpu_ref_kill(&cgrp->self.refcnt);
	return 0;
}

} // namespace

// The last put may come from a context that cannot sleep, while the release stage takes
// cgroup_mutex, hence the work item. destroy_work can serve twice because the reference from
// kill_css is put only inside css_killed_work_fn, after the first use has left the queue.
void css_release(struct percpu_ref *ref)
{
	struct cgroup_subsys_state *css = container_of(ref, struct cgroup_subsys_state, refcnt);
	INIT_WORK(&css->destroy_work, css_release_work_fn);
	queue_work(cgroup_destroy_wq, &css->destroy_work);
}

// Shared by child groups and hierarchy roots. Expects zeroed memory, as it fills in only what must
// not be zero.
void init_cgroup_housekeeping(struct cgroup *cgrp)
{
	INIT_LIST_HEAD(&cgrp->self.sibling);
	INIT_LIST_HEAD(&cgrp->self.children);
	INIT_LIST_HEAD(&cgrp->self.rstat_css_node);
	INIT_LIST_HEAD(&cgrp->cset_links);
	INIT_LIST_HEAD(&cgrp->pidlists);
	INIT_LIST_HEAD(&cgrp->rstat_css_list);
	mutex_init(&cgrp->pidlist_mutex);
	cgrp->self.cgroup = cgrp;
	cgrp->self.flags |= CSS_ONLINE;
	cgrp->dom_cgrp = cgrp;
	// INT_MAX stands for no limit in cgroup_check_hierarchy_limits.
	cgrp->max_descendants = INT_MAX;
	cgrp->max_depth = INT_MAX;
	for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)
		INIT_LIST_HEAD(&cgrp->e_csets[ssid]);
	init_waitqueue_head(&cgrp->offline_waitq);
	cgroup1_release_agent_init(cgrp);
}

void init_and_link_css(struct cgroup_subsys_state *css, struct cgroup_subsys *ss, struct cgroup *cgrp)
{
	cgroup_assert_mutex_locked();
	// This reference and the one on the parent state are put in css_free_rwork_fn, which also
	// serves the error path of css_create.
	cgroup_get(cgrp);
	memset(css, 0, sizeof(*css));
	css->cgroup = cgrp;
	css->ss = ss;
	css->id = -1;
	INIT_LIST_HEAD(&css->sibling);
	INIT_LIST_HEAD(&css->children);
	INIT_LIST_HEAD(&css->rstat_css_node);
	css->serial_nr = css_serial_nr_next++;
	atomic_set(&css->online_cnt, 0);
	if (cgroup_parent(cgrp)) {
		// The parent group must already have its state for this controller, so states are made
		// from the top down.
		css->parent = cgroup_css(cgroup_parent(cgrp), ss);
		css_get(css->parent);
	}
	if (cgroup_on_dfl(cgrp) && ss->css_rstat_flush)
		list_add_tail_rcu(&css->rstat_css_node, &cgrp->rstat_css_list);
	// The group's slot must still be empty; online_css fills it.
	BUG_ON(cgroup_css(cgrp, ss));
}

// The controller may refuse in css_online. Only after it agrees is css stored in the group's slot,
// and rcu_assign_pointer makes sure readers who find it there see it fully set up.
int online_css(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	int ret = 0;
	cgroup_assert_mutex_locked();
	if (ss->css_online)
		ret = ss->css_online(css);
	if (!ret) {
		css->flags |= CSS_ONLINE;
		rcu_assign_pointer(css->cgroup->subsys[ss->id], css);
		// One count for css itself and one in its parent, matching the two places that lower them:
		// css_killed_ref_fn and the loop in css_killed_work_fn.
		atomic_inc(&css->online_cnt);
		if (css->parent)
			atomic_inc(&css->parent->online_cnt);
	}
	return ret;
}

// Makes the state of one controller for a group below the root. A failed css_alloc can simply
// return, as no reference has been taken yet; later failures go through css_free_rwork_fn.
struct cgroup_subsys_state *css_create(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	struct cgroup *parent = cgroup_parent(cgrp);
	struct cgroup_subsys_state *parent_css = cgroup_css(parent, ss);
	cgroup_assert_mutex_locked();
	struct cgroup_subsys_state *css = ss->css_alloc(parent_css);
	if (!css)
		css = static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
	if (IS_ERR(css))
		return css;
	init_and_link_css(css, ss, cgrp);
	int err = percpu_ref_init(&css->refcnt, css_release, 0, GFP_KERNEL);
	if (err)
		goto err_free_css;
	// Reserves an id with a null entry, so lookups find nothing until idr_replace stores css.
	err = idr_alloc(&ss->css_idr, nullptr, 2, 0, GFP_KERNEL);
	if (err < 0)
		goto err_free_css;
	css->id = err;
	list_add_tail_rcu(&css->sibling, &parent_css->children);
	idr_replace(&ss->css_idr, css, (unsigned long)css->id);
	err = online_css(css);
	if (err)
		goto err_list_del;
	// Warns once for each controller, and only when the parent has a parent itself, that is, from
	// the second level below the root.
	if (ss->broken_hierarchy && !ss->warned_broken_hierarchy && cgroup_parent(parent)) {
		pr_warn("cgroup: %s (%d) created nested cgroup for controller \"%s\" which has incomplete hierarchy "
			"support. Nested cgroups may change behavior in the future.\n",
			current->comm, current->pid, ss->name);
		if (!strcmp(ss->name, "memory"))
			pr_warn("cgroup: \"memory\" requires setting use_hierarchy to 1 on the root\n");
		ss->warned_broken_hierarchy = true;
	}
	return css;

err_list_del:
	list_del_rcu(&css->sibling);
err_free_css:
	list_del_rcu(&css->rstat_css_node);
	// Not freed directly: RCU readers may already have met css on the sibling list, and the
	// references to group and parent have to be put as well.
	INIT_RCU_WORK(&css->destroy_rwork, css_free_rwork_fn);
	queue_rcu_work(cgroup_destroy_wq, &css->destroy_rwork);
	return static_cast<struct cgroup_subsys_state *>(ERR_PTR(err));
}

void kill_css(struct cgroup_subsys_state *css)
{
	cgroup_assert_mutex_locked();
	// A reference may be killed only once, so a second call returns here.
	if (css->flags & CSS_DYING)
		return;
	css->flags |= CSS_DYING;
	// Its files go before it is disassociated from the group.
	css_clear_dir(css);
	// Kept until offline; from the confirmation on no CPU gets an online reference.
	css_get(css);
	percpu_ref_kill_and_confirm(&css->refcnt, css_killed_ref_fn);
}

int cgroup_mkdir(struct kernfs_node *parent_kn, const char *name, umode_t mode)
{
	// A newline in a name would make the per-process "cgroup" file unparsable.
	if (strchr(name, '\n'))
		return -EINVAL;
	struct cgroup *parent = cgroup_kn_lock_live(parent_kn, false);
	if (!parent)
		return -ENODEV;
	int ret;
	struct cgroup *cgrp;
	struct kernfs_node *kn;
	// Checked under the lock that cgroup_kn_lock_live took, so the counts cannot change before the
	// group is added.
	if (!cgroup_check_hierarchy_limits(parent)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	cgrp = cgroup_create(parent);
	if (IS_ERR(cgrp)) {
		ret = (int)PTR_ERR(cgrp);
		goto out_unlock;
	}
	// The directory starts out deactivated and stays hidden until kernfs_activate below, so user
	// space never sees it half filled.
	kn = kernfs_create_dir(parent->kn, name, mode, cgrp);
	if (IS_ERR(kn)) {
		ret = (int)PTR_ERR(kn);
		goto out_destroy;
	}
	cgrp->kn = kn;
	// The node outlives its removal for as long as the group does.
	kernfs_get(kn);
	css_set_owner(kn);
	ret = css_populate_dir(&cgrp->self);
	if (ret)
		goto out_destroy;
	ret = cgroup_apply_control_enable(cgrp);
	if (ret)
		goto out_destroy;
	TRACE_CGROUP_PATH(mkdir, cgrp);
	kernfs_activate(kn);
	ret = 0;
	goto out_unlock;
out_destroy:
	// Whatever was made goes through the normal destruction path.
	cgroup_destroy_locked(cgrp);
out_unlock:
	cgroup_kn_unlock(parent_kn);
	return ret;
}

int cgroup_rmdir(struct kernfs_node *kn)
{
	struct cgroup *cgrp = cgroup_kn_lock_live(kn, false);
	// The group is already gone, which is what the caller asked for, so this is not an error.
	if (!cgrp)
		return 0;
	int ret = cgroup_destroy_locked(cgrp);
	if (!ret)
		TRACE_CGROUP_PATH(rmdir, cgrp);
	cgroup_kn_unlock(kn);
	return ret;
}

int cgroup_init_root_group(struct cgroup_root *root)
{
	struct cgroup *cgrp = &root->cgrp;
	INIT_LIST_HEAD(&root->root_list);
	// Counts the root group itself. cgroup_setup_root checks for this 1, and css_free_rwork_fn
	// lowers it to the 0 that cgroup_destroy_root expects.
	atomic_set(&root->nr_cgrps, 1);
	cgrp->root = root;
	// The root group is embedded in cgroup_root and has no array behind it, so its single id is
	// stored in the root.
	cgrp->ancestor_ids = &root->cgrp_ancestor_id_storage;
	init_cgroup_housekeeping(cgrp);
	idr_init(&root->cgroup_idr);
	return 0;
}

void cgroup_destroy_root(struct cgroup_root *root)
{
	struct cgroup *cgrp = &root->cgrp;
	trace_cgroup_destroy_root(root);
	// Returns with cgroup_mutex held, which rebind_subsystems and cgroup_exit_root_id need; it is
	// released further down.
	cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
	BUG_ON(atomic_read(&root->nr_cgrps));
	BUG_ON(!list_empty(&cgrp->self.children));
	// Hands the controllers back to the default hierarchy before this one disappears.
	WARN_ON(rebind_subsystems(&cgrp_dfl_root, (u16)root->subsys_mask));
	spin_lock_irq(&css_set_lock);
	struct cgrp_cset_link *link, *tmp_link;
	list_for_each_entry_safe(link, tmp_link, &cgrp->cset_links, cset_link)
	{
		// A link sits on both the group's and the record's list and must leave both before it is
		// freed.
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		kfree(link);
	}
	spin_unlock_irq(&css_set_lock);
	// The list node is empty if the root never got as far as the global list, and then it was not
	// counted either.
	if (!list_empty(&root->root_list)) {
		list_del(&root->root_list);
		cgroup_root_count--;
	}
	cgroup_exit_root_id(root);
	mutex_unlock(&cgroup_mutex);
	kernfs_destroy_root(root->kf_root);
	idr_destroy(&root->cgroup_idr);
	// Frees the root group too, since it is part of this struct.
	kfree(root);
}
