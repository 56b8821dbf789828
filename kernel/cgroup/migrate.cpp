// Moving tasks between groups in two phases: every source record is first paired with its
// destination record (allocations may fail while nothing has moved), controllers may veto,
// and only then are the tasks moved in one step under css_set_lock. The writes of
// "cgroup.procs" and "cgroup.threads" and the re-homing after a control change use it.
#include "cgroup-internal.h"
#include "cgroup_trace.h"
#include "later_steps.h"

#include <ombri/cpu.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/kstrtox.h>
#include <ombri/namei.h>
#include <ombri/pid.h>
#include <ombri/sched/signal.h>
#include <ombri/string.h>
#include <ombri/task.h>
#include <uapi/ombri/fcntl.h>

// Moves tasks between css_sets through a cgroup_mgctx, which holds the paired source and
// destination records and the task set shown to controllers. The order is fixed:
// cgroup_migrate_add_src under css_set_lock, cgroup_migrate_prepare_dst without it, then
// collecting and executing, and cgroup_migrate_finish whether or not the move worked.
// cgroup_attach_task runs this for one thread or process, cgroup_update_dfl_csses for a whole
// subtree. File writes reach the former through __cgroup_procs_write, which resolves the pid,
// takes the locks and checks permissions first.
unsigned long cgroup_threadgroup_write_locks;

// Makes an empty context. The list heads and tset.csets point into the object itself, so a context
// must not be copied or moved after this.
void cgroup_mgctx_init(struct cgroup_mgctx *mgctx)
{
	INIT_LIST_HEAD(&mgctx->preloaded_src_csets);
	INIT_LIST_HEAD(&mgctx->preloaded_dst_csets);
	INIT_LIST_HEAD(&mgctx->tset.src_csets);
	INIT_LIST_HEAD(&mgctx->tset.dst_csets);
	mgctx->tset.nr_tasks = 0;
	mgctx->tset.ssid = 0;
	mgctx->tset.csets = &mgctx->tset.src_csets;
	mgctx->tset.cur_cset = nullptr;
	mgctx->tset.cur_task = nullptr;
	mgctx->ss_mask = 0;
}

// Takes the CPU hotplug lock first and the threadgroup lock second; cgroup_attach_unlock releases
// them in reverse and must get the same argument. Both may sleep, so no spinlock or RCU read
// section may be held here.
void cgroup_attach_lock(bool lock_threadgroup)
{
	cpus_read_lock();
	if (lock_threadgroup) {
		down_write(&cgroup_threadgroup_rwsem);
		// The write lock serialises this plain increment.
		cgroup_threadgroup_write_locks++;
	}
}

void cgroup_attach_unlock(bool lock_threadgroup)
{
	if (lock_threadgroup)
		up_write(&cgroup_threadgroup_rwsem);
	cpus_read_unlock();
}

// Steps the cursor kept in the task set. With sources A holding t1 and t2 and B holding t3,
// successive calls return t1, t2, t3 and then null. The state handed out is that of the controller
// in tset->ssid, so ssid must be set before a callback walks the set. The cursor stays on the last
// task at the end, so a further call gives null again.
struct task_struct *cgroup_taskset_next(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp)
{
	struct css_set *cset = tset->cur_cset;
	struct task_struct *task = tset->cur_task;
	while (&cset->mg_node != tset->csets) {
		// Task records are more strictly aligned than the list heads of a css_set: the
		// links are compared before they are turned into tasks.
		struct list_head *next = task ? task->cg_list.next : cset->mg_tasks.next;
		task = next != &cset->mg_tasks ? list_entry(next, struct task_struct, cg_list) : nullptr;
		if (task) {
			tset->cur_cset = cset;
			tset->cur_task = task;
			// Before the commit the walk is over sources, after it over destinations.
			if (cset->mg_dst_cset)
				*dst_cssp = cset->mg_dst_cset->subsys[tset->ssid];
			else
				*dst_cssp = cset->subsys[tset->ssid];
			return task;
		}
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

struct task_struct *cgroup_taskset_first(struct cgroup_taskset *tset, struct cgroup_subsys_state **dst_cssp)
{
	// On an empty list this yields a pseudo entry whose mg_node is the list head itself;
	// cgroup_taskset_next compares that address first and returns null without reading further.
	tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_taskset_next(tset, dst_cssp);
}

namespace {

// Puts a task on its record's mg_tasks list and registers the source and destination records in
// the task set. The caller holds css_set_lock.
void cgroup_migrate_add_task(struct task_struct *task, struct cgroup_mgctx *mgctx)
{
	if (task->flags & PF_EXITING)
		return;
	// A task of a process that has not been linked yet (task lists off) stays.
	if (list_empty(&task->cg_list))
		return;
	struct css_set *cset = task_css_set(task);
	// Null means the record was not preloaded, or prepare_dst dropped it because source and
	// destination are the same.
	if (!cset->mg_src_cgrp)
		return;
	mgctx->tset.nr_tasks++;
	list_move_tail(&task->cg_list, &cset->mg_tasks);
	// A record is linked once, by its first task. Several sources may share one destination, hence
	// the same test for that.
	if (list_empty(&cset->mg_node))
		list_add_tail(&cset->mg_node, &mgctx->tset.src_csets);
	if (list_empty(&cset->mg_dst_cset->mg_node))
		list_add_tail(&cset->mg_dst_cset->mg_node, &mgctx->tset.dst_csets);
}

// Asks the controllers, moves the collected tasks and tells the controllers, in that order. It
// returns the first can_attach error with no task moved, or 0. Either way the tasks end up on
// ordinary task lists again and the task set is empty.
int cgroup_migrate_execute(struct cgroup_mgctx *mgctx)
{
	struct cgroup_taskset *tset = &mgctx->tset;
	struct cgroup_subsys *ss;
	struct task_struct *task;
	struct css_set *cset, *tmp_cset;
	int ssid, failed_ssid = 0, ret = 0;

	if (tset->nr_tasks) {
		do_each_subsys_mask(ss, ssid, mgctx->ss_mask)
		{
			if (ss->can_attach) {
				tset->ssid = ssid;
				ret = ss->can_attach(tset);
				if (ret) {
					// Remembered so that the rollback stops at the controller that refused.
					failed_ssid = ssid;
					goto out_cancel_attach;
				}
			}
		}
	}

	// The commit point: from here on nothing fails.
	spin_lock_irq(&css_set_lock);
	list_for_each_entry(cset, &tset->src_csets, mg_node)
	{
		struct list_head *pos, *n;
		// The safe walk is needed because the move takes the current task off this list.
		list_for_each_safe(pos, n, &cset->mg_tasks)
		{
			task = list_entry(pos, struct task_struct, cg_list);
			struct css_set *from_cset = task_css_set(task);
			struct css_set *to_cset = cset->mg_dst_cset;
			// Each task holds a reference on its record: the new one is taken before the move, the
			// old one is dropped last because from_cset is still read until then. The source
			// survives losing its last task here, since cgroup_migrate_add_src took a reference
			// that lasts until cgroup_migrate_finish.
			get_css_set(to_cset);
			to_cset->nr_tasks++;
			css_set_move_task(task, from_cset, to_cset, true);
			from_cset->nr_tasks--;
			cgroup_freezer_migrate_task(task, from_cset->dfl_cgrp, to_cset->dfl_cgrp);
			put_css_set_locked(from_cset);
		}
	}
	spin_unlock_irq(&css_set_lock);

	// The tasks now sit on the destinations' lists, so the attach callbacks must walk those.
	// Destinations have no mg_dst_cset, which makes cgroup_taskset_next report their own states.
	tset->csets = &tset->dst_csets;
	if (tset->nr_tasks) {
		do_each_subsys_mask(ss, ssid, mgctx->ss_mask)
		{
			if (ss->attach) {
				tset->ssid = ssid;
				ss->attach(tset);
			}
		}
	}
	ret = 0;
	goto out_release_tset;

out_cancel_attach:
	if (tset->nr_tasks) {
		do_each_subsys_mask(ss, ssid, mgctx->ss_mask)
		{
			// Only controllers that had agreed are cancelled: with bits 1, 3 and 5 set and a
			// refusal by 3, cancel_attach goes to 1 alone.
			if (ssid == failed_ssid)
				break;
			if (ss->cancel_attach) {
				tset->ssid = ssid;
				ss->cancel_attach(tset);
			}
		}
	}
out_release_tset:
	spin_lock_irq(&css_set_lock);
	// After a refusal the tasks are still on the sources' lists, after a commit on the
	// destinations'. Joining both lists lets one loop put the tasks back and unlink the records in
	// either case.
	list_splice_init(&tset->dst_csets, &tset->src_csets);
	list_for_each_entry_safe(cset, tmp_cset, &tset->src_csets, mg_node)
	{
		list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
		list_del_init(&cset->mg_node);
	}
	spin_unlock_irq(&css_set_lock);
	tset->nr_tasks = 0;
	tset->csets = &tset->src_csets;
	return ret;
}

} // namespace

// Decides whether a group may receive tasks: 0 or a negative error. Groups outside the default
// hierarchy are accepted outright. The mixable and threaded cases are tested before
// subtree_control, so such groups may hold tasks even while they enable controllers for their
// children.
int cgroup_migrate_vet_dst(struct cgroup *dst_cgrp)
{
	if (!cgroup_on_dfl(dst_cgrp))
		return 0;
	if (!cgroup_is_valid_domain(dst_cgrp->dom_cgrp))
		return -EOPNOTSUPP;
	if (cgroup_is_mixable(dst_cgrp) || cgroup_can_be_thread_root(dst_cgrp) || cgroup_is_threaded(dst_cgrp))
		return 0;
	// No tasks in a group that distributes resources to its children.
	if (dst_cgrp->subtree_control)
		return -EBUSY;
	return 0;
}

// Drops what the preload built: the reference from cgroup_migrate_add_src on each source and the
// one from find_css_set on each destination. It also copes with a half-finished
// cgroup_migrate_prepare_dst, where later sources have no destination yet. The pointers must be
// cleared and the nodes reinitialised, because the next migration tests them.
void cgroup_migrate_finish(struct cgroup_mgctx *mgctx)
{
	struct css_set *cset, *tmp_cset;
	cgroup_assert_mutex_locked();
	spin_lock_irq(&css_set_lock);
	list_for_each_entry_safe(cset, tmp_cset, &mgctx->preloaded_src_csets, mg_src_preload_node)
	{
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_src_preload_node);
		put_css_set_locked(cset);
	}
	list_for_each_entry_safe(cset, tmp_cset, &mgctx->preloaded_dst_csets, mg_dst_preload_node)
	{
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_dst_preload_node);
		put_css_set_locked(cset);
	}
	spin_unlock_irq(&css_set_lock);
}

// Preloads one source record and pins it; the caller holds css_set_lock. The destination may equal
// the source group, as in cgroup_update_dfl_csses, where just the controller states differ.
void cgroup_migrate_add_src(struct css_set *src_cset, struct cgroup *dst_cgrp, struct cgroup_mgctx *mgctx)
{
	cgroup_assert_mutex_locked();
	// A record of a removed group is being torn down: nothing moves out of it.
	if (src_cset->dead)
		return;
	struct cgroup *src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
	// Threads of a process often share one record; it is listed and pinned only the first time.
	if (!list_empty(&src_cset->mg_src_preload_node))
		return;
	WARN_ON(src_cset->mg_src_cgrp);
	WARN_ON(src_cset->mg_dst_cgrp);
	WARN_ON(!list_empty(&src_cset->mg_tasks));
	WARN_ON(!list_empty(&src_cset->mg_node));
	src_cset->mg_src_cgrp = src_cgrp;
	src_cset->mg_dst_cgrp = dst_cgrp;
	get_css_set(src_cset);
	list_add_tail(&src_cset->mg_src_preload_node, &mgctx->preloaded_src_csets);
}

// Finds or creates a destination for each preloaded source. It runs without css_set_lock because
// find_css_set may allocate. On -ENOMEM the pairs made so far stay in the context, and the caller
// must still call cgroup_migrate_finish.
int cgroup_migrate_prepare_dst(struct cgroup_mgctx *mgctx)
{
	struct css_set *src_cset, *tmp_cset;
	cgroup_assert_mutex_locked();
	list_for_each_entry_safe(src_cset, tmp_cset, &mgctx->preloaded_src_csets, mg_src_preload_node)
	{
		struct css_set *dst_cset = find_css_set(src_cset, src_cset->mg_dst_cgrp);
		if (!dst_cset)
			return -ENOMEM;
		WARN_ON_ONCE(src_cset->mg_dst_cset || dst_cset->mg_dst_cset);
		// Moving to the record the tasks already have is no move at all.
		if (src_cset == dst_cset) {
			// Clearing mg_src_cgrp makes cgroup_migrate_add_task pass over these tasks. Two
			// references go: the preload's and the one find_css_set just returned.
			src_cset->mg_src_cgrp = nullptr;
			src_cset->mg_dst_cgrp = nullptr;
			list_del_init(&src_cset->mg_src_preload_node);
			put_css_set(src_cset);
			put_css_set(dst_cset);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		// The list keeps one reference per destination. If two sources lead to the same record,
		// the first reference stays and the second is dropped at once.
		if (list_empty(&dst_cset->mg_dst_preload_node))
			list_add_tail(&dst_cset->mg_dst_preload_node, &mgctx->preloaded_dst_csets);
		else
			put_css_set(dst_cset);
		struct cgroup_subsys *ss;
		int ssid;
		// Only controllers whose state really changes are consulted later: if the records differ
		// only in slot 2, the mask gains 4 and the other controllers' callbacks are not run.
		for_each_subsys(ss, ssid) if (src_cset->subsys[ssid] != dst_cset->subsys[ssid]) mgctx->ss_mask |=
			(u16)(1 << ssid);
	}
	return 0;
}

// Collects one thread, or all threads from leader on, and executes the move. The records must have
// been preloaded and paired before. css_set_lock is released first because cgroup_migrate_execute
// takes it again.
int cgroup_migrate(struct task_struct *leader, bool threadgroup, struct cgroup_mgctx *mgctx)
{
	spin_lock_irq(&css_set_lock);
	rcu_read_lock();
	struct task_struct *task = leader;
	do {
		cgroup_migrate_add_task(task, mgctx);
		if (!threadgroup)
			break;
	} while_each_thread(leader, task);
	rcu_read_unlock();
	spin_unlock_irq(&css_set_lock);
	return cgroup_migrate_execute(mgctx);
}

int cgroup_attach_task(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
	struct cgroup_mgctx mgctx;
	cgroup_mgctx_init(&mgctx);
	int ret = cgroup_migrate_vet_dst(dst_cgrp);
	// Nothing is preloaded yet, so there is nothing to finish.
	if (ret)
		return ret;
	spin_lock_irq(&css_set_lock);
	rcu_read_lock();
	struct task_struct *task = leader;
	do {
		cgroup_migrate_add_src(task_css_set(task), dst_cgrp, &mgctx);
		if (!threadgroup)
			break;
	} while_each_thread(leader, task);
	rcu_read_unlock();
	spin_unlock_irq(&css_set_lock);
	ret = cgroup_migrate_prepare_dst(&mgctx);
	if (!ret)
		ret = cgroup_migrate(leader, threadgroup, &mgctx);
	cgroup_migrate_finish(&mgctx);
	if (!ret)
		TRACE_CGROUP_PATH(attach_task, dst_cgrp, leader, threadgroup);
	return ret;
}

// Parses the pid and returns the task with a reference held. On success the attach locks are held
// too, and cgroup_procs_write_finish must release them with the same locked value; on an error
// pointer neither reference nor lock remains. Pid 0 stands for the writer itself.
struct task_struct *cgroup_procs_write_start(char *buf, bool threadgroup, bool *locked)
{
	long long pid;
	buf = cgroup_strstrip(buf);
	// Base 0 accepts prefixed numbers as well: "0x10" is 16.
	if (kstrtoll(buf, 0, &pid) || pid < 0)
		return static_cast<struct task_struct *>(ERR_PTR(-EINVAL));
	// Moving one's own thread alone needs no exclusion of forks and exits.
	*locked = pid || threadgroup;
	cgroup_attach_lock(*locked);
	struct task_struct *tsk;
	rcu_read_lock();
	if (pid) {
		tsk = find_task_by_vpid((pid_t)pid);
		if (!tsk) {
			tsk = static_cast<struct task_struct *>(ERR_PTR(-ESRCH));
			goto out_unlock_threadgroup;
		}
	} else {
		tsk = current;
	}
	// A process is moved starting from its leader, whichever thread's id was written.
	if (threadgroup)
		tsk = tsk->group_leader;
	if (tsk->no_cgroup_migration || (tsk->flags & PF_NO_SETAFFINITY)) {
		tsk = static_cast<struct task_struct *>(ERR_PTR(-EINVAL));
		goto out_unlock_threadgroup;
	}
	// The reference must be taken before the RCU section ends, or the task could be freed.
	get_task_struct(tsk);
	goto out_unlock_rcu;
out_unlock_threadgroup:
	cgroup_attach_unlock(*locked);
	*locked = false;
out_unlock_rcu:
	rcu_read_unlock();
	return tsk;
}

// Undoes cgroup_procs_write_start. The post_attach callbacks run after the attach locks are gone,
// and also when the permission check or the move failed.
void cgroup_procs_write_finish(struct task_struct *task, bool locked)
{
	put_task_struct(task);
	cgroup_attach_unlock(locked);
	struct cgroup_subsys *ss;
	int ssid;
	for_each_subsys(ss, ssid) if (ss->post_attach) ss->post_attach();
}

namespace {

// Checks write access to the group's procs file with the current credentials, which the caller has
// replaced by the opener's.
int cgroup_may_write(struct cgroup *cgrp, struct super_block *sb)
{
	cgroup_assert_mutex_locked();
	struct inode *inode = kernfs_get_inode(sb, cgrp->procs_file.kn);
	if (!inode)
		return -ENOMEM;
	int ret = inode_permission(inode, MAY_WRITE);
	iput(inode);
	return ret;
}

int cgroup_procs_write_permission(struct cgroup *src_cgrp, struct cgroup *dst_cgrp, struct super_block *sb,
				  struct cgroup_namespace *ns)
{
	struct cgroup *com_cgrp = src_cgrp;
	cgroup_assert_mutex_locked();
	// Climbs to the nearest common ancestor: from /a/b/x to /a/c it tries /a/b/x, then /a/b, and
	// stops at /a, whose procs file must be writable. The root contains every group of the
	// hierarchy, so the climb ends.
	while (!cgroup_is_descendant(dst_cgrp, com_cgrp))
		com_cgrp = cgroup_parent(com_cgrp);
	int ret = cgroup_may_write(com_cgrp, sb);
	if (ret)
		return ret;
	// A delegated subtree moves only what lies inside its namespace's root.
	if ((cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) &&
	    (!cgroup_is_descendant(src_cgrp, ns->root_cset->dfl_cgrp) ||
	     !cgroup_is_descendant(dst_cgrp, ns->root_cset->dfl_cgrp)))
		return -ENOENT;
	return 0;
}

// Common body of both writes; returns 0 or a negative error. An error from
// cgroup_procs_write_start skips the finish step, as that call has already released its own locks.
ssize_t __cgroup_procs_write(struct kernfs_open_file *of, char *buf, bool threadgroup)
{
	struct cgroup_file_ctx *ctx = static_cast<struct cgroup_file_ctx *>(of->priv);
	struct cgroup *dst_cgrp = cgroup_kn_lock_live(of->kn, false);
	if (!dst_cgrp)
		return -ENODEV;
	bool locked;
	struct cgroup *src_cgrp;
	const struct cred *saved_cred;
	ssize_t ret;
	struct task_struct *task = cgroup_procs_write_start(buf, threadgroup, &locked);
	ret = PTR_ERR_OR_ZERO(task);
	if (ret)
		goto out_unlock;
	spin_lock_irq(&css_set_lock);
	src_cgrp = task_cgroup_from_root(task, &cgrp_dfl_root);
	spin_unlock_irq(&css_set_lock);
	// The rights are the opener's: a descriptor passed to a more privileged process does
	// not lend it the power to move what the opener could not.
	saved_cred = override_creds(of->file->f_cred);
	ret = cgroup_procs_write_permission(src_cgrp, dst_cgrp, of->file->f_path.dentry->d_sb, ctx->ns);
	revert_creds(saved_cred);
	if (ret)
		goto out_finish;
	// A single thread may not leave its process's resource domain; only a whole process may change
	// domains.
	if (!threadgroup && src_cgrp->dom_cgrp != dst_cgrp->dom_cgrp) {
		ret = -EOPNOTSUPP;
		goto out_finish;
	}
	ret = cgroup_attach_task(dst_cgrp, task, threadgroup);
out_finish:
	cgroup_procs_write_finish(task, locked);
out_unlock:
	cgroup_kn_unlock(of->kn);
	return ret;
}

} // namespace

// Success is 0 inside, but the writer must be told that all bytes were consumed.
ssize_t cgroup_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	ssize_t ret = __cgroup_procs_write(of, buf, true);
	return ret ?: (ssize_t)nbytes;
}

ssize_t cgroup_threads_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	ssize_t ret = __cgroup_procs_write(of, cgroup_strstrip(buf), false);
	return ret ?: (ssize_t)nbytes;
}

// Re-homes the tasks of a subtree after its controllers changed. Each live group is the
// destination of its own records, so the tasks keep their group and only the states behind it are
// exchanged. Records for which nothing changed drop out in cgroup_migrate_prepare_dst.
int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
	struct cgroup_mgctx mgctx;
	cgroup_mgctx_init(&mgctx);
	cgroup_assert_mutex_locked();
	spin_lock_irq(&css_set_lock);
	struct cgroup_subsys_state *d_css;
	struct cgroup *dsct;
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp)
	{
		struct cgrp_cset_link *link;
		list_for_each_entry(link, &dsct->cset_links, cset_link) cgroup_migrate_add_src(link->cset, dsct, &mgctx);
	}
	spin_unlock_irq(&css_set_lock);
	// Recorded now because cgroup_migrate_prepare_dst can empty the list, and the unlock at the
	// end must match the lock.
	bool has_tasks = !list_empty(&mgctx.preloaded_src_csets);
	cgroup_attach_lock(has_tasks);
	int ret = cgroup_migrate_prepare_dst(&mgctx);
	if (ret)
		goto out_finish;
	spin_lock_irq(&css_set_lock);
	struct css_set *src_cset;
	list_for_each_entry(src_cset, &mgctx.preloaded_src_csets, mg_src_preload_node)
	{
		struct list_head *pos, *n;
		// Collecting moves each task to mg_tasks, so the next link is saved beforehand.
		list_for_each_safe(pos, n, &src_cset->tasks) cgroup_migrate_add_task(list_entry(pos, struct task_struct, cg_list),
									      &mgctx);
	}
	spin_unlock_irq(&css_set_lock);
	ret = cgroup_migrate_execute(&mgctx);
out_finish:
	cgroup_migrate_finish(&mgctx);
	cgroup_attach_unlock(has_tasks);
	return ret;
}
