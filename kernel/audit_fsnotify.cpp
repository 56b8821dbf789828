// Marks on programs for rules with an executable field: the mark sits on the directory that
// holds the program and keeps the device and inode number its name has now, so a rename or
// a new file under the name moves the rule along; losing the directory removes the rule.
#define pr_fmt(fmt) "audit: " fmt

#include "audit_internal.h"

#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/fsnotify_backend.h>
#include <ombri/init.h>
#include <ombri/mm_struct.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

struct audit_fsnotify_mark {
	dev_t dev;
	unsigned long ino;
	char *path;
	struct fsnotify_mark mark;
	struct audit_krule *rule; // the rule it serves, none once detached
	refcount_t count;	  // the notification mark's and each rule's that points at it
	struct rcu_head rcu;
};

namespace {

constexpr u32 AUDIT_FS_EVENTS = FS_MOVE | FS_CREATE | FS_DELETE | FS_DELETE_SELF | FS_MOVE_SELF;
static_assert(AUDIT_FS_EVENTS == 0xfc0);

struct fsnotify_group *audit_fsnotify_group;

struct audit_fsnotify_mark *exe_of(struct fsnotify_mark *mark)
{
	return container_of(mark, struct audit_fsnotify_mark, mark);
}

void audit_exe_mark_free_rcu(struct rcu_head *head)
{
	auto *m = container_of(head, struct audit_fsnotify_mark, rcu);
	kfree(m->path);
	kfree(m);
}

// Rules are read under RCU: the memory outlives the last reader of the last rule.
void audit_exe_mark_put(struct audit_fsnotify_mark *m)
{
	if (refcount_dec_and_test(&m->count))
		call_rcu(&m->rcu, audit_exe_mark_free_rcu);
}

void audit_fsnotify_free_mark(struct fsnotify_mark *mark) { audit_exe_mark_put(exe_of(mark)); }

void audit_update_mark(struct audit_fsnotify_mark *m, const struct inode *inode)
{
	WRITE_ONCE(m->dev, inode ? inode->i_sb->s_dev : AUDIT_DEV_UNSET);
	WRITE_ONCE(m->ino, inode ? inode->i_ino : AUDIT_INO_UNSET);
}

// Filter mutex held: the rule of a mark whose directory went is deleted, and logged.
void audit_autoremove_locked(struct audit_fsnotify_mark *m)
{
	struct audit_krule *rule = m->rule;
	if (!rule)
		return;
	audit_log_path_rule_change(rule, "autoremove_rule", " path=", m->path);
	audit_del_rule_locked(container_of(rule, struct audit_entry, rule));
}

int audit_mark_handle_event(struct fsnotify_group *, struct inode *, u32 mask, const void *data, int data_type,
			    const struct qstr *dname, u32, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_mark *inode_mark = fsnotify_iter_inode_mark(iter_info);
	if (!inode_mark)
		return 0;
	struct audit_fsnotify_mark *m = exe_of(inode_mark);
	const struct inode *inode = audit_event_inode(data, data_type);

	if (mask & (FS_CREATE | FS_MOVED_TO | FS_DELETE | FS_MOVED_FROM)) {
		if (dname && !audit_compare_last_name((const char *)dname->name, m->path, AUDIT_NAME_FULL))
			audit_update_mark(m, (mask & (FS_CREATE | FS_MOVED_TO)) ? inode : nullptr);
	} else if (mask & (FS_DELETE_SELF | FS_MOVE_SELF)) {
		mutex_lock(&audit_filter_mutex);
		audit_autoremove_locked(m);
		mutex_unlock(&audit_filter_mutex);
	}
	return 0;
}

const struct fsnotify_ops audit_mark_fsnotify_ops = {
	.handle_event = audit_mark_handle_event,
	.free_group_priv = nullptr,
	// A mark that goes without an event (the directory's object torn down) leaves its rule
	// in place, matching what it last knew: the teardown may run under the filter mutex.
	.freeing_mark = nullptr,
	.free_event = nullptr,
	.free_mark = audit_fsnotify_free_mark,
};

} // namespace

extern "C" struct audit_fsnotify_mark *audit_exe_mark_create(struct audit_krule *krule, char *path, int len)
{
	if (!audit_fsnotify_group)
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EOPNOTSUPP));
	if (len <= 0 || path[0] != '/' || path[len - 1] == '/')
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-EINVAL));
	struct path parent;
	struct dentry *d = kern_path_locked(path, &parent);
	if (IS_ERR(d))
		return static_cast<struct audit_fsnotify_mark *>(ERR_CAST(d));
	struct inode *inode = d->d_inode ? d->d_inode : nullptr;
	if (inode)
		ihold(inode);
	inode_unlock(d_backing_inode(parent.dentry));
	dput(d);

	auto *m = static_cast<struct audit_fsnotify_mark *>(kzalloc(sizeof(struct audit_fsnotify_mark), GFP_KERNEL));
	if (!m) {
		if (inode)
			iput(inode);
		path_put(&parent);
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(-ENOMEM));
	}
	fsnotify_init_mark(&m->mark, audit_fsnotify_group);
	m->mark.mask = AUDIT_FS_EVENTS;
	m->path = path;
	m->rule = krule;
	// One for the notification mark, one for the rule.
	refcount_set(&m->count, 2);
	audit_update_mark(m, inode);
	if (inode)
		iput(inode);
	int err = fsnotify_add_inode_mark(&m->mark, d_backing_inode(parent.dentry), 1);
	path_put(&parent);
	if (err) {
		m->path = nullptr; // the caller keeps its string
		m->rule = nullptr;
		fsnotify_put_mark(&m->mark);
		audit_exe_mark_put(m);
		return static_cast<struct audit_fsnotify_mark *>(ERR_PTR(err));
	}
	// The mark lives on its group reference until it is destroyed.
	fsnotify_put_mark(&m->mark);
	return m;
}

extern "C" void audit_exe_mark_detach_rule(struct audit_krule *krule)
{
	struct audit_fsnotify_mark *m = krule->exe;
	if (!m || m->rule != krule)
		return;
	WRITE_ONCE(m->rule, nullptr);
	fsnotify_destroy_mark(&m->mark, audit_fsnotify_group);
}

extern "C" void audit_exe_mark_hand_over(struct audit_krule *old_rule, struct audit_krule *new_rule)
{
	struct audit_fsnotify_mark *m = old_rule->exe;
	refcount_inc(&m->count);
	new_rule->exe = m;
	if (m->rule == old_rule)
		WRITE_ONCE(m->rule, new_rule);
}

extern "C" void audit_exe_mark_release(struct audit_fsnotify_mark *mark) { audit_exe_mark_put(mark); }

extern "C" const char *audit_exe_mark_path(const struct audit_fsnotify_mark *mark) { return mark->path; }

extern "C" int audit_exe_mark_matches(const struct audit_fsnotify_mark *mark, unsigned long ino, dev_t dev)
{
	unsigned long mino = READ_ONCE(mark->ino);
	return mino != AUDIT_INO_UNSET && mino == ino && READ_ONCE(mark->dev) == dev;
}

extern "C" int audit_task_exe_matches(struct task_struct *tsk, const struct audit_fsnotify_mark *mark)
{
	struct file *exe = tsk->mm ? get_task_exe_file(tsk) : nullptr;
	if (!exe)
		return 0;
	const struct inode *inode = file_inode(exe);
	int ret = audit_exe_mark_matches(mark, inode->i_ino, inode->i_sb->s_dev);
	fput(exe);
	return ret;
}

extern "C" int audit_fsnotify_init(void)
{
	return audit_create_group(&audit_mark_fsnotify_ops, &audit_fsnotify_group);
}
device_initcall(audit_fsnotify_init);
