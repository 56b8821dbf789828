// The kernfs node tree: creation and activation, names, namespace tags and their hash
// order, inode numbers, references, active references with draining, removal (also from
// inside a node's own operation), rename and path strings.
#include "kernfs-internal.h"

#include <ombri/hash.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

DEFINE_MUTEX(kernfs_tree_mutex);
// Guards parent and name, so that name and path readers need not take the tree mutex and
// may run in any context.
static DEFINE_SPINLOCK(kernfs_name_lock);
static DEFINE_SPINLOCK(kernfs_ino_lock);
// The printers and the path walk share one page-sized buffer.
static DEFINE_SPINLOCK(kernfs_print_lock);
static char kernfs_print_buf[4096];

struct kmem_cache *kernfs_node_cache;
struct kmem_cache *kernfs_iattrs_cache;

namespace {

// Copies as much of src as fits, always terminated, and counts all of it, so a caller can
// tell a cut copy by the result.
size_t copy_cut(char *dst, const char *src, size_t size)
{
	size_t len = strlen(src);
	if (size) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dst, src, n);
		dst[n] = '\0';
	}
	return len;
}

// Appends to a path being built; once the buffer is full nothing more is written but the
// length keeps counting.
void path_append(char *buf, size_t buflen, size_t &len, const char *s)
{
	if (len < buflen)
		copy_cut(buf + len, s, buflen - len);
	len += strlen(s);
}

int name_compare(unsigned int hash, const char *name, const void *ns, const struct kernfs_node *kn)
{
	if (hash < kn->hash)
		return -1;
	if (hash > kn->hash)
		return 1;
	if ((uintptr_t)ns < (uintptr_t)kn->ns)
		return -1;
	if ((uintptr_t)ns > (uintptr_t)kn->ns)
		return 1;
	return strcmp(name, kn->name);
}

int sibling_link(struct kernfs_node *kn)
{
	struct rb_node **node = &kn->parent->dir.children.rb_node;
	struct rb_node *parent = nullptr;

	while (*node) {
		struct kernfs_node *pos = kernfs_rb_node(*node);
		int result = name_compare(kn->hash, kn->name, kn->ns, pos);
		parent = *node;
		if (result < 0)
			node = &pos->rb.rb_left;
		else if (result > 0)
			node = &pos->rb.rb_right;
		else
			return -EEXIST;
	}
	rb_link_node(&kn->rb, parent, node);
	rb_insert_color(&kn->rb, &kn->parent->dir.children);
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs++;
	return 0;
}

// Each node is unlinked once; whoever does it drops the tree's base reference.
bool sibling_unlink(struct kernfs_node *kn)
{
	if (RB_EMPTY_NODE(&kn->rb))
		return false;
	if (kernfs_type(kn) == KERNFS_DIR)
		kn->parent->dir.subdirs--;
	rb_erase(&kn->rb, &kn->parent->dir.children);
	RB_CLEAR_NODE(&kn->rb);
	return true;
}

// Namespace misuse is a caller's bug: a namespaced directory wants a tag on every child and
// a plain one none.
bool ns_mismatch(struct kernfs_node *parent, const char *name, const void *ns)
{
	bool has_ns = kernfs_ns_enabled(parent);
	return WARN(has_ns != (ns != nullptr), KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n",
		    has_ns ? "required" : "invalid", parent->name, name);
}

void touch_parent(struct kernfs_node *parent)
{
	struct kernfs_iattrs *ps = parent ? parent->iattr : nullptr;
	if (ps) {
		ktime_get_real_ts64(&ps->ia_ctime);
		ps->ia_mtime = ps->ia_ctime;
	}
}

// The next node of a post-order walk below root (children before their directory).
struct kernfs_node *next_descendant_post(struct kernfs_node *pos, struct kernfs_node *root)
{
	if (!pos)
		return kernfs_leftmost_descendant(root);
	if (pos == root)
		return nullptr;
	struct rb_node *next = rb_next(&pos->rb);
	if (next)
		return kernfs_leftmost_descendant(kernfs_rb_node(next));
	return pos->parent;
}

void node_drain(struct kernfs_node *kn)
{
	struct kernfs_root *root = kernfs_root(kn);

	WARN_ON_ONCE(kernfs_active(kn));
	mutex_unlock(&kernfs_tree_mutex);
	wait_event(root->deactivate_waitq, atomic_read(&kn->active) == KERNFS_DRAIN_BIAS);
	if (kn->flags & (KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE))
		kernfs_open_files_drain(kn);
	mutex_lock(&kernfs_tree_mutex);
}

void subtree_remove(struct kernfs_node *kn)
{
	if (!kn || (kn->parent && RB_EMPTY_NODE(&kn->rb)))
		return;

	// From here on no new operation can start anywhere below kn.
	for (struct kernfs_node *pos = nullptr; (pos = next_descendant_post(pos, kn));)
		if (kernfs_active(pos))
			atomic_add(KERNFS_DRAIN_BIAS, &pos->active);

	bool done;
	do {
		struct kernfs_node *pos = kernfs_leftmost_descendant(kn);
		done = pos == kn;
		// Draining drops the tree mutex; the reference keeps pos while it is away.
		kernfs_get(pos);
		if (kn->flags & KERNFS_ACTIVATED)
			node_drain(pos);
		else
			WARN_ON_ONCE(atomic_read(&kn->active) != KERNFS_DRAIN_BIAS);
		if (!pos->parent || sibling_unlink(pos)) {
			touch_parent(pos->parent);
			kernfs_put(pos);
		}
		kernfs_put(pos);
	} while (!done);
}

bool active_get_unless_negative(atomic_t *v)
{
	int old = atomic_read(v);
	do {
		if (old < 0)
			return false;
	} while (!atomic_try_cmpxchg(v, &old, old + 1));
	return true;
}

int depth_of(struct kernfs_node *from, struct kernfs_node *to)
{
	int depth = 0;
	while (to->parent && to != from) {
		depth++;
		to = to->parent;
	}
	return depth;
}

struct kernfs_node *common_ancestor(struct kernfs_node *a, struct kernfs_node *b)
{
	if (kernfs_root(a) != kernfs_root(b))
		return nullptr;
	int da = depth_of(kernfs_root(a)->kn, a);
	int db = depth_of(kernfs_root(b)->kn, b);
	while (da > db) {
		a = a->parent;
		da--;
	}
	while (db > da) {
		b = b->parent;
		db--;
	}
	while (a != b) {
		a = a->parent;
		b = b->parent;
	}
	return a;
}

// Under kernfs_name_lock: renames cannot move a node while the path is built, so the one
// pass that counts is also the one that writes.
int path_from_node_locked(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
	if (!buf)
		return -EINVAL;
	if (!to)
		return (int)copy_cut(buf, "(null)", buflen);
	if (!from)
		from = kernfs_root(to)->kn;
	if (from == to)
		return (int)copy_cut(buf, "/", buflen);

	struct kernfs_node *common = common_ancestor(from, to);
	if (WARN_ON(!common))
		return -EINVAL;

	size_t len = 0;
	if (buflen)
		buf[0] = '\0';
	for (struct kernfs_node *kn = from; kn != common; kn = kn->parent)
		path_append(buf, buflen, len, "/..");
	int depth = depth_of(common, to);
	for (int i = depth - 1; i >= 0; i--) {
		struct kernfs_node *kn = to;
		for (int j = 0; j < i; j++)
			kn = kn->parent;
		path_append(buf, buflen, len, "/");
		path_append(buf, buflen, len, kn->name);
	}
	return (int)len;
}

// Undoes a node that was never linked: its record, number, name and memory.
void node_discard(struct kernfs_root *root, struct kernfs_node *kn)
{
	if (kn->iattr) {
		simple_xattrs_free(&kn->iattr->xattrs);
		kmem_cache_free(kernfs_iattrs_cache, kn->iattr);
	}
	spin_lock(&kernfs_ino_lock);
	idr_remove(&root->ino_idr, kn->id.ino);
	spin_unlock(&kernfs_ino_lock);
	kfree_const(kn->name);
	kmem_cache_free(kernfs_node_cache, kn);
}

struct kernfs_node *node_alloc(struct kernfs_root *root, const char *name, umode_t mode, kuid_t uid, kgid_t gid,
			       unsigned int flags)
{
	const char *dup = kstrdup_const(name, GFP_KERNEL);
	if (!dup)
		return nullptr;
	auto *kn = static_cast<struct kernfs_node *>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
	if (!kn) {
		kfree_const(dup);
		return nullptr;
	}

	spin_lock(&kernfs_ino_lock);
	int ret = idr_alloc_cyclic(&root->ino_idr, kn, 1, 0, GFP_ATOMIC);
	// A number below the last one means the numbers wrapped: a new generation keeps the
	// handles of the nodes that had them before from matching.
	if (ret >= 0 && (u32)ret < root->last_ino)
		root->next_generation++;
	u32 gen = root->next_generation;
	root->last_ino = (u32)ret;
	spin_unlock(&kernfs_ino_lock);
	if (ret < 0)
		goto err_free;

	kn->id.ino = (u32)ret;
	kn->id.generation = gen;
	atomic_set_release(&kn->count, 1);
	atomic_set(&kn->active, KERNFS_DRAIN_BIAS);
	RB_CLEAR_NODE(&kn->rb);
	kn->name = dup;
	kn->mode = mode;
	kn->flags = (unsigned short)flags;

	if (!uid_eq(uid, GLOBAL_ROOT_UID) || !gid_eq(gid, GLOBAL_ROOT_GID)) {
		struct iattr iattr = {};
		iattr.ia_valid = ATTR_UID | ATTR_GID;
		iattr.ia_uid = uid;
		iattr.ia_gid = gid;
		if (kernfs_attr_apply(kn, &iattr)) {
			node_discard(root, kn);
			return nullptr;
		}
	}
	return kn;

err_free:
	kmem_cache_free(kernfs_node_cache, kn);
	kfree_const(dup);
	return nullptr;
}

} // namespace

struct kernfs_root *kernfs_root(const struct kernfs_node *kn)
{
	if (kn->parent)
		kn = kn->parent;
	return kn->dir.root;
}

// The sort key of every directory. 0, 1 and INT_MAX are kept for ".", ".." and the end of a
// listing, which use the hash as their position.
unsigned int kernfs_hash_name(const char *name, const void *ns)
{
	unsigned long hash = (unsigned long)(uintptr_t)ns;
	for (const unsigned char *c = (const unsigned char *)name; *c; c++)
		hash = (hash + ((unsigned long)*c << 4) + (*c >> 4)) * 11;
	unsigned int h = (unsigned int)((hash * GOLDEN_RATIO_64) >> 32);
	h &= 0x7fffffffU;
	if (h < 2)
		h += 2;
	if (h >= INT_MAX)
		h = INT_MAX - 1;
	return h;
}

struct kernfs_node *kernfs_leftmost_descendant(struct kernfs_node *pos)
{
	while (kernfs_type(pos) == KERNFS_DIR) {
		struct rb_node *first = rb_first(&pos->dir.children);
		if (!first)
			break;
		pos = kernfs_rb_node(first);
	}
	return pos;
}

struct kernfs_node *kernfs_active_get(struct kernfs_node *kn)
{
	if (!kn || !active_get_unless_negative(&kn->active))
		return nullptr;
	return kn;
}

void kernfs_active_put(struct kernfs_node *kn)
{
	if (!kn)
		return;
	if (atomic_dec_return(&kn->active) == KERNFS_DRAIN_BIAS)
		wake_up_all(&kernfs_root(kn)->deactivate_waitq);
}

void kernfs_get(struct kernfs_node *kn)
{
	if (kn) {
		WARN_ON(!atomic_read(&kn->count));
		atomic_inc(&kn->count);
	}
}

void kernfs_put(struct kernfs_node *kn)
{
	while (kn && atomic_dec_and_test(&kn->count)) {
		struct kernfs_root *root = kernfs_root(kn);
		struct kernfs_node *parent = kn->parent;

		WARN_ONCE(atomic_read(&kn->active) != KERNFS_DRAIN_BIAS,
			  "kernfs_put: %s/%s: released with incorrect active_ref %d\n", parent ? parent->name : "",
			  kn->name, atomic_read(&kn->active));
		if (kernfs_type(kn) == KERNFS_LINK)
			kernfs_put(kn->symlink.target_kn);
		node_discard(root, kn);

		if (!parent) {
			// A root node: its hierarchy goes with it.
			idr_destroy(&root->ino_idr);
			kfree(root);
		}
		kn = parent;
	}
}

struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_name_lock, flags);
	struct kernfs_node *parent = kn->parent;
	kernfs_get(parent);
	spin_unlock_irqrestore(&kernfs_name_lock, flags);
	return parent;
}

struct kernfs_node *kernfs_node_make(struct kernfs_node *parent, const char *name, umode_t mode, kuid_t uid,
				     kgid_t gid, unsigned int flags)
{
	// A node under a file would find its hierarchy through the file's attribute fields:
	// refuse it before anything is made.
	if (kernfs_type(parent) != KERNFS_DIR)
		return (struct kernfs_node *)ERR_PTR(-EINVAL);
	struct kernfs_node *kn = node_alloc(kernfs_root(parent), name, mode, uid, gid, flags);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	if (security_kernfs_init_security(parent, kn)) {
		node_discard(kernfs_root(parent), kn);
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	}
	kernfs_get(parent);
	kn->parent = parent;
	return kn;
}

int kernfs_node_add(struct kernfs_node *kn)
{
	struct kernfs_node *parent = kn->parent;
	int ret = -EINVAL;

	mutex_lock(&kernfs_tree_mutex);
	if (ns_mismatch(parent, kn->name, kn->ns))
		goto out;
	if (kernfs_type(parent) != KERNFS_DIR)
		goto out;
	ret = -ENOENT;
	if (parent->flags & KERNFS_EMPTY_DIR)
		goto out;
	if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
		goto out;
	kn->hash = kernfs_hash_name(kn->name, kn->ns);
	ret = sibling_link(kn);
	if (ret)
		goto out;
	touch_parent(parent);
	mutex_unlock(&kernfs_tree_mutex);

	if (!(kernfs_root(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return 0;
out:
	mutex_unlock(&kernfs_tree_mutex);
	return ret;
}

struct kernfs_node *kernfs_child_find(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (ns_mismatch(parent, name, ns))
		return nullptr;
	unsigned int hash = kernfs_hash_name(name, ns);
	struct rb_node *node = parent->dir.children.rb_node;
	while (node) {
		struct kernfs_node *kn = kernfs_rb_node(node);
		int result = name_compare(hash, name, ns, kn);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return kn;
	}
	return nullptr;
}

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	mutex_lock(&kernfs_tree_mutex);
	struct kernfs_node *kn = kernfs_child_find(parent, name, ns);
	kernfs_get(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return kn;
}

struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns)
{
	struct kernfs_node *kn = parent;

	mutex_lock(&kernfs_tree_mutex);
	spin_lock_irq(&kernfs_print_lock);
	if (copy_cut(kernfs_print_buf, path, sizeof(kernfs_print_buf)) >= sizeof(kernfs_print_buf)) {
		kn = nullptr;
	} else {
		char *p = kernfs_print_buf;
		while (kn && *p) {
			while (*p == '/')
				p++;
			if (!*p)
				break;
			char *name = p;
			while (*p && *p != '/')
				p++;
			if (*p)
				*p++ = '\0';
			kn = kernfs_child_find(kn, name, ns);
		}
	}
	spin_unlock_irq(&kernfs_print_lock);
	kernfs_get(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return kn;
}

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv)
{
	auto *root = static_cast<struct kernfs_root *>(kzalloc(sizeof(struct kernfs_root), GFP_KERNEL));
	if (!root)
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	// Numbers start at 1, so the map's first slot holds the root node's.
	idr_init_base(&root->ino_idr, 1);
	INIT_LIST_HEAD(&root->supers);
	root->next_generation = 1;

	struct kernfs_node *kn =
		node_alloc(root, "", S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
	if (!kn) {
		idr_destroy(&root->ino_idr);
		kfree(root);
		return (struct kernfs_root *)ERR_PTR(-ENOMEM);
	}
	kn->priv = priv;
	kn->dir.root = root;
	root->syscall_ops = scops;
	root->flags = flags;
	root->kn = kn;
	init_waitqueue_head(&root->deactivate_waitq);

	if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
		kernfs_activate(kn);
	return root;
}

void kernfs_destroy_root(struct kernfs_root *root) { kernfs_remove(root->kn); }

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, void *priv, const void *ns)
{
	struct kernfs_node *kn = kernfs_node_make(parent, name, mode | S_IFDIR, uid, gid, KERNFS_DIR);
	if (IS_ERR(kn))
		return kn;
	kn->dir.root = parent->dir.root;
	kn->ns = ns;
	kn->priv = priv;
	int err = kernfs_node_add(kn);
	if (!err)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(err);
}

struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name)
{
	struct kernfs_node *kn = kernfs_node_make(parent, name, S_IFDIR | 0555, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
						  (unsigned int)KERNFS_DIR | KERNFS_EMPTY_DIR);
	if (IS_ERR(kn))
		return kn;
	kn->dir.root = parent->dir.root;
	int err = kernfs_node_add(kn);
	if (!err)
		return kn;
	kernfs_put(kn);
	return (struct kernfs_node *)ERR_PTR(err);
}

void kernfs_activate(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_tree_mutex);
	for (struct kernfs_node *pos = nullptr; (pos = next_descendant_post(pos, kn));) {
		if (pos->flags & KERNFS_ACTIVATED)
			continue;
		WARN_ON_ONCE(pos->parent && RB_EMPTY_NODE(&pos->rb));
		WARN_ON_ONCE(atomic_read(&pos->active) != KERNFS_DRAIN_BIAS);
		atomic_sub(KERNFS_DRAIN_BIAS, &pos->active);
		pos->flags |= KERNFS_ACTIVATED;
	}
	mutex_unlock(&kernfs_tree_mutex);
}

void kernfs_remove(struct kernfs_node *kn)
{
	mutex_lock(&kernfs_tree_mutex);
	subtree_remove(kn);
	mutex_unlock(&kernfs_tree_mutex);
}

int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns)
{
	if (!parent) {
		pr_warn("kernfs: can not remove '%s', no directory\n", name);
		return -ENOENT;
	}
	mutex_lock(&kernfs_tree_mutex);
	struct kernfs_node *kn = kernfs_child_find(parent, name, ns);
	if (kn)
		subtree_remove(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return kn ? 0 : -ENOENT;
}

void kernfs_break_active_protection(struct kernfs_node *kn) { kernfs_active_put(kn); }

// The caller's final put balances this, so it counts up even on a deactivated node.
void kernfs_unbreak_active_protection(struct kernfs_node *kn) { atomic_inc(&kn->active); }

bool kernfs_remove_self(struct kernfs_node *kn)
{
	bool ret;

	mutex_lock(&kernfs_tree_mutex);
	kernfs_break_active_protection(kn);
	if (!(kn->flags & KERNFS_SUICIDAL)) {
		kn->flags |= KERNFS_SUICIDAL;
		subtree_remove(kn);
		kn->flags |= KERNFS_SUICIDED;
		ret = true;
	} else {
		struct wait_queue_head *waitq = &kernfs_root(kn)->deactivate_waitq;
		DEFINE_WAIT(wait);
		for (;;) {
			prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
			if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KERNFS_DRAIN_BIAS)
				break;
			mutex_unlock(&kernfs_tree_mutex);
			schedule();
			mutex_lock(&kernfs_tree_mutex);
		}
		finish_wait(waitq, &wait);
		WARN_ON_ONCE(!RB_EMPTY_NODE(&kn->rb));
		ret = false;
	}
	// Still under the mutex, so that the losers cannot see the drained count before the
	// winner is through.
	kernfs_unbreak_active_protection(kn);
	mutex_unlock(&kernfs_tree_mutex);
	return ret;
}

int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns)
{
	if (!kn->parent)
		return -EINVAL;

	int err = -ENOENT;
	mutex_lock(&kernfs_tree_mutex);
	if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
		goto out;
	err = 0;
	if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
		goto out;
	err = -EEXIST;
	if (kernfs_child_find(new_parent, new_name, new_ns))
		goto out;
	{
		const char *old_name = nullptr;
		const char *name = kn->name;
		if (strcmp(kn->name, new_name)) {
			name = kstrdup_const(new_name, GFP_KERNEL);
			err = -ENOMEM;
			if (!name)
				goto out;
			old_name = kn->name;
		}

		sibling_unlink(kn);
		kernfs_get(new_parent);
		struct kernfs_node *old_parent = kn->parent;
		spin_lock_irq(&kernfs_name_lock);
		kn->ns = new_ns;
		kn->parent = new_parent;
		kn->name = name;
		spin_unlock_irq(&kernfs_name_lock);
		kn->hash = kernfs_hash_name(kn->name, kn->ns);
		sibling_link(kn);

		kernfs_put(old_parent);
		kfree_const(old_name);
		err = 0;
	}
out:
	mutex_unlock(&kernfs_tree_mutex);
	return err;
}

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_name_lock, flags);
	size_t len = copy_cut(buf, !kn ? "(null)" : kn->parent ? kn->name : "/", buflen);
	spin_unlock_irqrestore(&kernfs_name_lock, flags);
	return (int)len;
}

int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_name_lock, flags);
	int ret = path_from_node_locked(to, from, buf, buflen);
	spin_unlock_irqrestore(&kernfs_name_lock, flags);
	return ret;
}

void pr_cont_kernfs_name(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_print_lock, flags);
	kernfs_name(kn, kernfs_print_buf, sizeof(kernfs_print_buf));
	pr_cont("%s", kernfs_print_buf);
	spin_unlock_irqrestore(&kernfs_print_lock, flags);
}

void pr_cont_kernfs_path(struct kernfs_node *kn)
{
	unsigned long flags;
	spin_lock_irqsave(&kernfs_print_lock, flags);
	int sz = kernfs_path_from_node(kn, nullptr, kernfs_print_buf, sizeof(kernfs_print_buf));
	if (sz < 0)
		pr_cont("(error)");
	else if ((size_t)sz >= sizeof(kernfs_print_buf))
		pr_cont("(name too long)");
	else
		pr_cont("%s", kernfs_print_buf);
	spin_unlock_irqrestore(&kernfs_print_lock, flags);
}

struct kernfs_node *kernfs_node_by_ino_get(struct kernfs_root *root, unsigned int ino)
{
	rcu_read_lock();
	auto *kn = static_cast<struct kernfs_node *>(idr_find(&root->ino_idr, ino));
	// The node cache keeps freed memory a node until a grace period passes, so the count
	// may be read; a node on its way out has 0, and a reused one a different number.
	if (kn && !atomic_inc_not_zero(&kn->count))
		kn = nullptr;
	if (kn && kn->id.ino != ino) {
		kernfs_put(kn);
		kn = nullptr;
	}
	rcu_read_unlock();
	return kn;
}

struct kernfs_node *kernfs_get_node_by_id(struct kernfs_root *root, u64 id)
{
	union kernfs_node_id want;
	want.id = id;
	struct kernfs_node *kn = kernfs_node_by_ino_get(root, want.ino);
	if (kn && kn->id.generation != want.generation) {
		kernfs_put(kn);
		kn = nullptr;
	}
	return kn;
}

void kernfs_enable_ns(struct kernfs_node *kn)
{
	WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&kn->dir.children));
	kn->flags |= KERNFS_NS;
}
