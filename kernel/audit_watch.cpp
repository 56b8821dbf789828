// Watches of file paths for exit rules: a watch follows a name by a mark on the directory
// that holds it, so that the rules match whichever inode has the name now. Creation and
// removal of the name update the watch (its rules are replaced by copies on the new inode's
// hash list); losing the directory removes every rule that watched a name in it.
#define pr_fmt(fmt) "audit: " fmt

#include "audit_internal.h"

#include <ombri/dcache.h>
#include <ombri/fs.h>
#include <ombri/fsnotify_backend.h>
#include <ombri/init.h>
#include <ombri/namei.h>
#include <ombri/path.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/refcount.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// One watched path in one directory.
struct audit_watch {
	refcount_t count; // the rules that point at it and the parent's list
	dev_t dev;	  // of the file now named by path, or AUDIT_DEV_UNSET
	char *path;	  // absolute
	unsigned long ino; // or AUDIT_INO_UNSET
	struct audit_parent *parent;
	struct list_head wlist; // on the parent's watches
	struct list_head rules; // the rules' rlist
};

// One watched directory: its mark in the watch group and the watches of names in it. The
// parent holds a reference on its own mark while it has watches, so that it stays whole
// when the mark goes without an event (the directory's object torn down).
struct audit_parent {
	struct list_head watches;
	struct fsnotify_mark mark;
	bool dead; // its watches are gone and the mark is being destroyed
	struct rcu_head rcu;
};

namespace {

constexpr u32 AUDIT_FS_WATCH = FS_MOVE | FS_CREATE | FS_DELETE | FS_DELETE_SELF | FS_MOVE_SELF | FS_UNMOUNT |
			       FS_EVENT_ON_CHILD;
static_assert(AUDIT_FS_WATCH == 0x08002fc0);

struct fsnotify_group *audit_watch_group;

struct audit_parent *parent_of(struct fsnotify_mark *mark) { return container_of(mark, struct audit_parent, mark); }

void audit_free_parent_rcu(struct rcu_head *head) { kfree(container_of(head, struct audit_parent, rcu)); }

void audit_watch_free_mark(struct fsnotify_mark *mark) { call_rcu(&parent_of(mark)->rcu, audit_free_parent_rcu); }

struct audit_watch *audit_init_watch(char *path)
{
	auto *watch = static_cast<struct audit_watch *>(kzalloc(sizeof(struct audit_watch), GFP_KERNEL));
	if (!watch)
		return nullptr;
	INIT_LIST_HEAD(&watch->rules);
	INIT_LIST_HEAD(&watch->wlist);
	refcount_set(&watch->count, 1);
	watch->path = path;
	watch->dev = AUDIT_DEV_UNSET;
	watch->ino = AUDIT_INO_UNSET;
	return watch;
}

// Filter mutex held: the parent's mark goes, with the parent's own reference.
void audit_kill_parent(struct audit_parent *parent)
{
	if (parent->dead)
		return;
	WRITE_ONCE(parent->dead, true);
	fsnotify_destroy_mark(&parent->mark, audit_watch_group);
	fsnotify_put_mark(&parent->mark);
}

// Filter mutex held: the watch leaves its parent, and an empty parent loses its mark.
void audit_remove_watch(struct audit_watch *watch)
{
	struct audit_parent *parent = watch->parent;
	list_del_init(&watch->wlist);
	watch->parent = nullptr;
	audit_put_watch(watch);
	if (parent && list_empty(&parent->watches))
		audit_kill_parent(parent);
}

// The rules of a watch move to a copy of it that names the inode the path has now. A rule
// that cannot be copied is dropped; the old rules go after a grace period.
void audit_update_watch(struct audit_parent *parent, const char *dname, dev_t dev, unsigned long ino,
			bool invalidating)
{
	mutex_lock(&audit_filter_mutex);
	struct audit_watch *owatch, *next;
	list_for_each_entry_safe(owatch, next, &parent->watches, wlist) {
		if (audit_compare_last_name(dname, owatch->path, AUDIT_NAME_FULL))
			continue;
		// The records of the call that removes the name must still see its rules.
		if (invalidating && audit_context())
			audit_filter_inodes(current, audit_context());
		char *path = kstrdup(owatch->path, GFP_NOFS);
		struct audit_watch *nwatch = path ? audit_init_watch(path) : nullptr;
		if (!nwatch) {
			kfree(path);
			audit_panic("error updating watch, skipping");
			mutex_unlock(&audit_filter_mutex);
			return;
		}
		nwatch->dev = dev;
		nwatch->ino = ino;
		nwatch->parent = parent;
		struct audit_krule *r, *nextr;
		list_for_each_entry_safe(r, nextr, &owatch->rules, rlist) {
			struct audit_entry *oentry = container_of(r, struct audit_entry, rule);
			list_del_init(&r->rlist);
			list_del_rcu(&oentry->list);
			struct audit_entry *nentry = audit_dupe_rule(r);
			if (IS_ERR(nentry)) {
				list_del(&r->list);
				audit_rule_forget_counts(r);
				audit_exe_mark_detach_rule(r);
				audit_panic("error updating watch, removing");
			} else {
				audit_put_watch(nentry->rule.watch);
				audit_get_watch(nwatch);
				nentry->rule.watch = nwatch;
				list_add(&nentry->rule.rlist, &nwatch->rules);
				list_add_rcu(&nentry->list, &audit_inode_hash[audit_hash_ino((u32)nwatch->ino)]);
				list_replace(&r->list, &nentry->rule.list);
			}
			call_rcu(&oentry->rcu, audit_free_rule_rcu);
		}
		list_add(&nwatch->wlist, &parent->watches);
		audit_remove_watch(owatch);
		break; // one watch per path and parent
	}
	mutex_unlock(&audit_filter_mutex);
}

// Filter mutex held: every rule of every watch of the parent goes, each logged.
void audit_remove_parent_watches_locked(struct audit_parent *parent)
{
	struct audit_watch *w, *nextw;
	list_for_each_entry_safe(w, nextw, &parent->watches, wlist) {
		struct audit_krule *r, *nextr;
		list_for_each_entry_safe(r, nextr, &w->rules, rlist) {
			struct audit_entry *e = container_of(r, struct audit_entry, rule);
			audit_log_path_rule_change(r, "remove_rule", " path=", w->path);
			list_del_init(&r->rlist);
			list_del(&r->list);
			list_del_rcu(&e->list);
			audit_rule_forget_counts(r);
			audit_exe_mark_detach_rule(r);
			call_rcu(&e->rcu, audit_free_rule_rcu);
		}
		audit_remove_watch(w);
	}
}

void audit_remove_parent_watches(struct audit_parent *parent)
{
	mutex_lock(&audit_filter_mutex);
	fsnotify_get_mark(&parent->mark);
	audit_remove_parent_watches_locked(parent);
	audit_kill_parent(parent);
	mutex_unlock(&audit_filter_mutex);
	fsnotify_put_mark(&parent->mark);
}

int audit_watch_handle_event(struct fsnotify_group *, struct inode *, u32 mask, const void *data, int data_type,
			     const struct qstr *dname, u32, struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_mark *inode_mark = fsnotify_iter_inode_mark(iter_info);
	if (!inode_mark)
		return 0;
	struct audit_parent *parent = parent_of(inode_mark);
	if (READ_ONCE(parent->dead))
		return 0;
	const struct inode *inode = audit_event_inode(data, data_type);

	if ((mask & (FS_CREATE | FS_MOVED_TO)) && inode && dname)
		audit_update_watch(parent, (const char *)dname->name, inode->i_sb->s_dev, inode->i_ino, false);
	else if ((mask & (FS_DELETE | FS_MOVED_FROM)) && dname)
		audit_update_watch(parent, (const char *)dname->name, AUDIT_DEV_UNSET, AUDIT_INO_UNSET, true);
	else if (mask & (FS_DELETE_SELF | FS_UNMOUNT | FS_MOVE_SELF))
		audit_remove_parent_watches(parent);
	return 0;
}

const struct fsnotify_ops audit_watch_fsnotify_ops = {
	.handle_event = audit_watch_handle_event,
	.free_group_priv = nullptr,
	// A mark that goes without an event leaves its watches in place until their rules go:
	// the object's teardown may run under the filter mutex (a last reference put there).
	.freeing_mark = nullptr,
	.free_event = nullptr,
	.free_mark = audit_watch_free_mark,
};

// The parent's mark on dir, found or made; returned with a reference for the caller.
struct audit_parent *audit_get_parent(struct inode *dir)
{
	struct fsnotify_mark *mark = fsnotify_find_inode_mark(dir, audit_watch_group);
	if (mark) {
		if (!READ_ONCE(parent_of(mark)->dead))
			return parent_of(mark);
		fsnotify_put_mark(mark);
	}
	auto *parent = static_cast<struct audit_parent *>(kzalloc(sizeof(struct audit_parent), GFP_KERNEL));
	if (!parent)
		return static_cast<struct audit_parent *>(ERR_PTR(-ENOMEM));
	INIT_LIST_HEAD(&parent->watches);
	fsnotify_init_mark(&parent->mark, audit_watch_group);
	parent->mark.mask = AUDIT_FS_WATCH;
	int err = fsnotify_add_inode_mark(&parent->mark, dir, 1);
	if (err) {
		fsnotify_put_mark(&parent->mark);
		return static_cast<struct audit_parent *>(ERR_PTR(err));
	}
	// The reference of fsnotify_init_mark is the parent's own; this one the caller's.
	fsnotify_get_mark(&parent->mark);
	return parent;
}

} // namespace

extern "C" void audit_get_watch(struct audit_watch *watch) { refcount_inc(&watch->count); }

extern "C" void audit_put_watch(struct audit_watch *watch)
{
	if (refcount_dec_and_test(&watch->count)) {
		WARN_ON(watch->parent);
		WARN_ON(!list_empty(&watch->rules));
		kfree(watch->path);
		kfree(watch);
	}
}

extern "C" const char *audit_watch_path(const struct audit_watch *watch) { return watch->path; }

extern "C" int audit_watch_compare(const struct audit_watch *watch, unsigned long ino, dev_t dev)
{
	return watch->ino != AUDIT_INO_UNSET && watch->ino == ino && watch->dev == dev;
}

extern "C" unsigned long audit_watch_ino(const struct audit_watch *watch) { return watch->ino; }

extern "C" int audit_watch_from_path(struct audit_krule *krule, char *path, int len, u32 op)
{
	if (!audit_watch_group)
		return -EOPNOTSUPP;
	if (len <= 0 || path[0] != '/' || path[len - 1] == '/' || krule->listnr != AUDIT_FILTER_EXIT ||
	    op != Audit_equal || krule->inode_f || krule->watch || krule->tree)
		return -EINVAL;
	struct audit_watch *watch = audit_init_watch(path);
	if (!watch)
		return -ENOMEM;
	krule->watch = watch;
	return 0;
}

extern "C" int audit_watch_attach_rule(struct audit_krule *krule, struct list_head **list)
{
	struct audit_watch *watch = krule->watch;
	// The lookup may wait on the directory's lock, which a file event holds while it waits
	// for the filter mutex: the mutex is let go around it.
	audit_get_watch(watch);
	mutex_unlock(&audit_filter_mutex);
	struct path parent_path;
	struct dentry *d = kern_path_locked(watch->path, &parent_path);
	if (IS_ERR(d)) {
		mutex_lock(&audit_filter_mutex);
		audit_put_watch(watch);
		return (int)PTR_ERR(d);
	}
	if (d->d_inode) {
		watch->dev = d->d_inode->i_sb->s_dev;
		watch->ino = d->d_inode->i_ino;
	}
	inode_unlock(d_backing_inode(parent_path.dentry));
	dput(d);
	mutex_lock(&audit_filter_mutex);

	struct audit_parent *parent = audit_get_parent(d_backing_inode(parent_path.dentry));
	path_put(&parent_path);
	if (IS_ERR(parent)) {
		audit_put_watch(watch);
		return (int)PTR_ERR(parent);
	}
	// Another rule may watch the same path: the rule uses that watch.
	struct audit_watch *w, *found = nullptr;
	list_for_each_entry(w, &parent->watches, wlist) {
		if (!strcmp(watch->path, w->path)) {
			found = w;
			break;
		}
	}
	if (found) {
		audit_put_watch(watch); // this function's reference
		audit_put_watch(watch); // the rule's
		audit_get_watch(found);
		krule->watch = watch = found;
	} else {
		// The parent's list keeps this function's reference.
		watch->parent = parent;
		list_add(&watch->wlist, &parent->watches);
	}
	list_add(&krule->rlist, &watch->rules);
	*list = &audit_inode_hash[audit_hash_ino((u32)watch->ino)];
	fsnotify_put_mark(&parent->mark);
	return 0;
}

extern "C" void audit_watch_detach_rule(struct audit_krule *krule)
{
	struct audit_watch *watch = krule->watch;
	list_del_init(&krule->rlist);
	if (list_empty(&watch->rules) && watch->parent)
		audit_remove_watch(watch);
}

extern "C" const struct inode *audit_event_inode(const void *data, int data_type)
{
	if (data_type == FSNOTIFY_EVENT_INODE)
		return static_cast<const struct inode *>(data);
	if (data_type == FSNOTIFY_EVENT_PATH)
		return d_backing_inode(static_cast<const struct path *>(data)->dentry);
	return nullptr;
}

extern "C" int audit_create_group(const struct fsnotify_ops *ops, struct fsnotify_group **slot)
{
	if (*slot)
		return 0;
	struct fsnotify_group *group = fsnotify_alloc_group(ops);
	if (IS_ERR(group)) {
		audit_panic("cannot create audit fsnotify group");
		return (int)PTR_ERR(group);
	}
	*slot = group;
	return 0;
}

extern "C" int audit_watch_init(void) { return audit_create_group(&audit_watch_fsnotify_ops, &audit_watch_group); }
device_initcall(audit_watch_init);
