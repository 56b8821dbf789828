// Proc entries: the tree of names other subsystems register, with its inode numbers, the
// creation and removal calls, and the lookup and listing of registered directories.
#include "internal.h"

#include <ombri/dcache.h>
#include <ombri/idr.h>
#include <ombri/namei.h>
#include <ombri/printk.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/stat.h>
#include <ombri/string.h>

// Keeps registered names in one red-black tree per directory, all guarded by this lock. Creation
// goes through proc_entry_alloc, which resolves the parent and checks the name, then the caller
// fills in its operations, and proc_entry_insert numbers the entry and makes it visible. Removal
// unlinks under the write lock, drains users without it, and then drops the tree's reference.
// Lookup and listing take a reference before they release the lock, so an entry removed meanwhile
// is not freed under them.
DEFINE_RWLOCK(proc_tree_lock);

namespace {

DEFINE_IDA(proc_inode_numbers);
struct kmem_cache *proc_dir_entry_cache;

// Shorter names first, then bytewise: a directory's listing order.
int name_compare(const char *name, unsigned int len, const struct proc_dir_entry *de)
{
	// Comparing lengths first puts "zz" before "abc". Search and insertion both rely on this one
	// order, so a change here must suit both.
	if (len < de->name_len)
		return -1;
	if (len > de->name_len)
		return 1;
	return memcmp(name, de->name, len);
}

struct proc_dir_entry *pde_subdir_first(struct proc_dir_entry *dir)
{
	// An empty directory gives a null rb_first, which the safe form turns into a null entry.
	return rb_entry_safe(rb_first(&dir->children), struct proc_dir_entry, sibling_link);
}

struct proc_dir_entry *pde_subdir_next(struct proc_dir_entry *dir)
{
	return rb_entry_safe(rb_next(&dir->sibling_link), struct proc_dir_entry, sibling_link);
}

// Descends the tree by name_compare; the name needs no terminator, as its length is passed. The
// caller holds proc_tree_lock.
struct proc_dir_entry *pde_subdir_find(struct proc_dir_entry *dir, const char *name, unsigned int len)
{
	struct rb_node *node = dir->children.rb_node;
	while (node) {
		struct proc_dir_entry *de = rb_entry(node, struct proc_dir_entry, sibling_link);
		int result = name_compare(name, len, de);
		if (result < 0)
			node = node->rb_left;
		else if (result > 0)
			node = node->rb_right;
		else
			return de;
	}
	return nullptr;
}

// Needs proc_tree_lock held for writing. A duplicate name returns false with the tree unchanged,
// and the caller still owns the entry.
bool pde_subdir_insert(struct proc_dir_entry *dir, struct proc_dir_entry *de)
{
	struct rb_root *root = &dir->children;
	// link points at the child slot last followed, so when the loop ends at an empty slot the new
	// node can be hung there directly.
	struct rb_node **link = &root->rb_node, *parent = nullptr;
	while (*link) {
		struct proc_dir_entry *here = rb_entry(*link, struct proc_dir_entry, sibling_link);
		int result = name_compare(de->name, de->name_len, here);
		parent = *link;
		if (result < 0)
			link = &(*link)->rb_left;
		else if (result > 0)
			link = &(*link)->rb_right;
		else
			return false;
	}
	rb_link_node(&de->sibling_link, parent, link);
	rb_insert_color(&de->sibling_link, root);
	return true;
}

// Under proc_tree_lock: the directory holding the last component of the path, and that
// component. Every leading component must exist.
int xlate_proc_name(const char *name, struct proc_dir_entry **ret, const char **residual)
{
	const char *cp = name, *next;
	// A null parent stands for the root of /proc.
	struct proc_dir_entry *de = *ret ? *ret : &proc_root_entry;
	// For "a/b/c" the loop finds "a", then "b" inside it, and leaves "c" as the residual without
	// checking whether it exists.
	while ((next = strchr(cp, '/')) != nullptr) {
		de = pde_subdir_find(de, cp, (unsigned int)(next - cp));
		if (!de) {
			WARN(1, "name '%s'\n", name);
			return -ENOENT;
		}
		cp = next + 1;
	}
	*residual = cp;
	*ret = de;
	return 0;
}

void pde_free(struct proc_dir_entry *de)
{
	// A symlink's data is its private copy of the target; for other entries the data belongs to
	// whoever registered them.
	if (S_ISLNK(de->mode))
		kfree(de->data);
	// Short names live inside the entry itself and must not reach kfree.
	if (de->name != de->short_name)
		kfree(de->name);
	kmem_cache_free(proc_dir_entry_cache, de);
}

// A new entry, not yet linked; nullptr (with the warning the name earned) on failure.
struct proc_dir_entry *proc_entry_alloc(struct proc_dir_entry **parent, const char *name, umode_t mode,
					unsigned int nlink)
{
	const char *fn;
	read_lock(&proc_tree_lock);
	// Through parent the caller gets back the directory that really holds the entry, which it must
	// then pass to proc_entry_insert.
	int err = xlate_proc_name(name, parent, &fn);
	read_unlock(&proc_tree_lock);
	if (err)
		return nullptr;

	// A path that ends in a slash leaves an empty last component, which is refused here.
	size_t qlen = strlen(fn);
	if (qlen == 0 || qlen > PROC_NAME_MAX) {
		WARN(1, "name len %u\n", (unsigned int)qlen);
		return nullptr;
	}
	if (qlen == 1 && fn[0] == '.') {
		WARN(1, "name '.'\n");
		return nullptr;
	}
	if (qlen == 2 && fn[0] == '.' && fn[1] == '.') {
		WARN(1, "name '..'\n");
		return nullptr;
	}
	// A number at the top would hide the process of that number.
	if (*parent == &proc_root_entry && proc_name_to_number(fn, qlen) != ~0U) {
		WARN(1, "create '/proc/%s' by hand\n", fn);
		return nullptr;
	}
	if (pde_is_permanent_empty(*parent)) {
		WARN(1, "attempt to add to permanently empty directory");
		return nullptr;
	}

	// The zeroed memory matters: data, operations and state_size that a caller does not set stay
	// null or zero.
	auto *ent = static_cast<struct proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
	if (!ent)
		return nullptr;
	// The strict comparison leaves room for the terminator in short_name.
	if (qlen < sizeof(ent->short_name)) {
		ent->name = ent->short_name;
	} else {
		ent->name = static_cast<char *>(kmalloc(qlen + 1, GFP_KERNEL));
		if (!ent->name) {
			kmem_cache_free(proc_dir_entry_cache, ent);
			return nullptr;
		}
	}
	memcpy(ent->name, fn, qlen + 1);
	// The length is kept in a single byte, so PROC_NAME_MAX must not exceed 255.
	ent->name_len = (u8)qlen;
	ent->mode = mode;
	ent->nlink = nlink;
	ent->children = RB_ROOT;
	spin_lock_init(&ent->openers_lock);
	INIT_LIST_HEAD(&ent->openers);
	// This first reference stands for the entry's place in the tree; removal gives it up through
	// proc_entry_put.
	refcount_set(&ent->refs, 1);
	atomic_set(&ent->active_users, 0);
	ent->uid = (*parent)->uid;
	ent->gid = (*parent)->gid;
	// Entries below a net directory inherit its dentry operations, so the whole subtree is looked
	// up afresh each time.
	ent->dops = (*parent)->dops == &proc_net_dentry_ops ? &proc_net_dentry_ops : &proc_misc_dentry_ops;
	return ent;
}

// Takes over dp: on failure the entry is freed here and the caller must not touch it. Operations
// and data must be set beforehand, since others can find the entry as soon as the lock is
// released.
struct proc_dir_entry *proc_entry_insert(struct proc_dir_entry *dir, struct proc_dir_entry *dp)
{
	unsigned int ino;
	if (proc_alloc_inum(&ino)) {
		pde_free(dp);
		return nullptr;
	}
	dp->ino = ino;

	write_lock(&proc_tree_lock);
	dp->parent = dir;
	if (!pde_subdir_insert(dir, dp)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
		write_unlock(&proc_tree_lock);
		// The number is read from the entry, so it goes back before the entry is freed.
		proc_free_inum(dp->ino);
		pde_free(dp);
		return nullptr;
	}
	dir->nlink++;
	write_unlock(&proc_tree_lock);
	return dp;
}

// Under proc_tree_lock (write): take an entry out of its parent's tree.
void pde_unlink(struct proc_dir_entry *de)
{
	rb_erase(&de->sibling_link, &de->parent->children);
	// Clearing the node marks it as in no tree, so a listing that still holds this entry gets null
	// from rb_next instead of following old links.
	RB_CLEAR_NODE(&de->sibling_link);
	if (S_ISDIR(de->mode))
		de->parent->nlink--;
}

// Regular files get the file inode operations; the mode gets its type and default bits.
struct proc_dir_entry *proc_create_reg(const char *name, umode_t mode, struct proc_dir_entry **parent, void *data)
{
	// Type and permission bits are defaulted separately: mode 0 becomes a regular file with 0444,
	// while 0600 only gains the file type.
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	if (WARN_ON_ONCE(!S_ISREG(mode)))
		return nullptr;
	struct proc_dir_entry *p = proc_entry_alloc(parent, name, mode, 1);
	if (p) {
		p->iops = &proc_file_inode_operations;
		p->data = data;
	}
	return p;
}

// A nonzero state_size asks seq_file to allocate private state for each open; proc_seq_release
// must make the same choice so that this state is freed.
int proc_seq_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_open_private(file, de->seq_ops, (int)de->state_size);
	return seq_open(file, de->seq_ops);
}

int proc_seq_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	if (de->state_size)
		return seq_release_private(inode, file);
	return seq_release(inode, file);
}

const struct file_operations proc_seq_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_seq_open,
	.release = proc_seq_release,
};

int proc_single_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *de = PDE(inode);
	// The registered data reaches the show callback as the seq_file's private pointer.
	return single_open(file, de->show, de->data);
}

const struct file_operations proc_single_fops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_single_open,
	.release = single_release,
};

int proc_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	return proc_entry_readdir(PDE(inode), file, ctx);
}

struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return proc_entry_lookup(PDE(dir), dir, dentry);
}

const struct file_operations proc_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readdir,
};

int proc_notify_change(struct dentry *dentry, struct iattr *iattr)
{
	struct inode *inode = d_inode(dentry);
	struct proc_dir_entry *de = PDE(inode);
	// Nothing is changed, in the inode or in the entry, unless this check passes.
	int error = setattr_prepare(dentry, iattr);
	if (error)
		return error;
	setattr_copy(inode, iattr);
	mark_inode_dirty(inode);
	// The entry outlives its inodes: what was set must show in the next one too.
	de->uid = inode->i_uid;
	de->gid = inode->i_gid;
	de->mode = inode->i_mode;
	return 0;
}

const struct inode_operations proc_dir_inode_operations = {
	.lookup = proc_lookup,
	.setattr = proc_notify_change,
	.getattr = proc_entry_getattr,
};

// Under RCU walk nothing may sleep; a removed entry's dentries go at once.
int proc_misc_d_revalidate(struct dentry *dentry, unsigned int flags)
{
	if (flags & LOOKUP_RCU)
		return -ECHILD;
	// A negative active_users marks an entry that is being removed.
	if (atomic_read(&PDE(d_inode(dentry))->active_users) < 0)
		return 0;
	return 1;
}

// A nonzero result drops the dentry at its last use instead of caching it.
int proc_misc_d_delete(const struct dentry *dentry)
{
	return atomic_read(&PDE(d_inode(dentry))->active_users) < 0;
}

// Returning 0 declares the cached dentry stale, so each walk asks the directory again.
int proc_net_d_revalidate(struct dentry *dentry, unsigned int flags) { return 0; }

// The string belongs to the entry, so there is nothing to hand to done for later freeing.
const char *proc_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return static_cast<const char *>(PDE(inode)->data);
}

struct proc_dir_entry *proc_mkdir_common(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
					 bool force_lookup)
{
	// Mode 0 means 0555, readable and searchable by everyone.
	if (mode == 0)
		mode = S_IRUGO | S_IXUGO;
	// A directory starts with two links, its own name and its "." entry.
	struct proc_dir_entry *ent = proc_entry_alloc(&parent, name, S_IFDIR | mode, 2);
	if (!ent)
		return nullptr;
	ent->data = data;
	ent->fops = &proc_dir_operations;
	ent->iops = &proc_dir_inode_operations;
	// This overrides the choice proc_entry_alloc made from the parent, and entries created below
	// inherit it.
	if (force_lookup)
		ent->dops = &proc_net_dentry_ops;
	return proc_entry_insert(parent, ent);
}

} // namespace

const struct inode_operations proc_file_inode_operations = {
	.setattr = proc_notify_change,
};

const struct inode_operations proc_link_inode_operations = {
	.get_link = proc_get_link,
};

const struct dentry_operations proc_misc_dentry_ops = {
	.d_revalidate = proc_misc_d_revalidate,
	.d_delete = proc_misc_d_delete,
};

const struct dentry_operations proc_net_dentry_ops = {
	.d_revalidate = proc_net_d_revalidate,
	.d_delete = always_delete_dentry,
};

// Parses a plain decimal name; ~0U means it is not a number. "0" gives 0, but "007" is refused, so
// each number has just one spelling.
unsigned int proc_name_to_number(const char *name, size_t len)
{
	unsigned int n = 0;
	if (len > 1 && *name == '0')
		return ~0U;
	if (len == 0)
		return ~0U;
	for (size_t i = 0; i < len; i++) {
		unsigned int c = (unsigned char)name[i] - '0';
		if (c > 9)
			return ~0U;
		// Stops before the next step could overflow or reach ~0U. The limit is 429496728, so the
		// largest result is 429496727 * 10 + 9 = 4294967279.
		if (n >= (~0U - 9) / 10)
			return ~0U;
		n = n * 10 + c;
	}
	return n;
}

int proc_alloc_inum(unsigned int *inum)
{
	// The allocator counts from 0 and the offset is added afterwards; this upper bound keeps the
	// sum from wrapping past UINT_MAX.
	int i = ida_alloc_max(&proc_inode_numbers, UINT_MAX - PROC_DYNAMIC_FIRST, GFP_KERNEL);
	if (i < 0)
		return i;
	*inum = PROC_DYNAMIC_FIRST + (unsigned int)i;
	return 0;
}

// Takes the full inode number and subtracts the same offset that proc_alloc_inum added.
void proc_free_inum(unsigned int inum) { ida_free(&proc_inode_numbers, inum - PROC_DYNAMIC_FIRST); }

void proc_dir_entry_cache_init(void)
{
	// Only short_name is opened to user copies, because a listing may copy the name from there
	// straight to user memory. SLAB_PANIC stops the boot on failure, so no result check is needed.
	proc_dir_entry_cache = kmem_cache_create_usercopy("proc_dir_entry", sizeof(struct proc_dir_entry), 0, SLAB_PANIC,
							  offsetof(struct proc_dir_entry, short_name),
							  PROC_SHORT_NAME, nullptr);
}

// The caller must already hold a reference or proc_tree_lock, so that the count cannot have
// reached zero.
struct proc_dir_entry *proc_entry_get(struct proc_dir_entry *de)
{
	refcount_inc(&de->refs);
	return de;
}

void proc_entry_put(struct proc_dir_entry *de)
{
	// The last holder returns the inode number as well, so it is not reused while something still
	// refers to the entry.
	if (refcount_dec_and_test(&de->refs)) {
		proc_free_inum(de->ino);
		pde_free(de);
	}
}

struct dentry *proc_entry_lookup(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
	read_lock(&proc_tree_lock);
	de = pde_subdir_find(de, (const char *)dentry->d_name.name, dentry->d_name.len);
	if (de) {
		// The reference is taken before the lock goes, so a removal running at the same time
		// cannot free the entry while its inode is being made.
		proc_entry_get(de);
		read_unlock(&proc_tree_lock);
		struct inode *inode = proc_entry_make_inode(dir->i_sb, de);
		if (!inode)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		// The operations must be in place before d_splice_alias makes the dentry visible to other
		// walkers.
		d_set_d_op(dentry, de->dops);
		return d_splice_alias(inode, dentry);
	}
	read_unlock(&proc_tree_lock);
	return (struct dentry *)ERR_PTR(-ENOENT);
}

// Returns 0 when the listing stops early or has no entry left at the start, and 1 after it has run
// through the last one.
int proc_entry_readdir(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
	if (!dir_emit_dots(file, ctx))
		return 0;
	// The two dot entries take positions 0 and 1, so position 5 skips three children and resumes
	// with the fourth. The place is a count, so additions and removals between calls can shift it.
	long i = ctx->pos - 2;
	read_lock(&proc_tree_lock);
	de = pde_subdir_first(de);
	for (;;) {
		if (!de) {
			read_unlock(&proc_tree_lock);
			return 0;
		}
		if (!i)
			break;
		de = pde_subdir_next(de);
		i--;
	}
	do {
		proc_entry_get(de);
		// dir_emit writes to user memory and may fault and sleep, so the lock is dropped and only
		// the reference keeps the entry.
		read_unlock(&proc_tree_lock);
		// Shifting the mode right by 12 gives the directory entry type: 0040000 becomes 4, a
		// directory, and 0100000 becomes 8, a regular file.
		if (!dir_emit(ctx, de->name, de->name_len, de->ino, de->mode >> 12)) {
			proc_entry_put(de);
			return 0;
		}
		ctx->pos++;
		read_lock(&proc_tree_lock);
		// The successor is read before the reference is dropped, since that may free de.
		struct proc_dir_entry *next = pde_subdir_next(de);
		proc_entry_put(de);
		de = next;
	} while (de);
	read_unlock(&proc_tree_lock);
	return 1;
}

int proc_entry_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct proc_dir_entry *de = PDE(inode);
	// Link counts change in the entry as the tree changes, so the inode's copy is brought up to
	// date at each stat.
	if (de && de->nlink)
		set_nlink(inode, de->nlink);
	generic_fillattr(inode, stat);
	return 0;
}

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data)
{
	// The local parent is passed by address because a name with slashes moves it to the directory
	// that holds the last component.
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->fops = fops;
	return proc_entry_insert(parent, p);
}

struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops)
{
	return proc_create_data(name, mode, parent, fops, nullptr);
}

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_operations *ops, unsigned int state_size, void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	// The shared operations find ops and state_size through the entry when the file is opened, so
	// both must be set before insertion.
	p->fops = &proc_seq_fops;
	p->seq_ops = ops;
	p->state_size = state_size;
	return proc_entry_insert(parent, p);
}

struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	// For text made by one call of show, with no iterator; data is handed on at open.
	p->fops = &proc_single_fops;
	p->show = show;
	return proc_entry_insert(parent, p);
}

struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
	return proc_mkdir_common(name, mode, parent, data, false);
}

struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup)
{
	return proc_mkdir_common(name, mode, parent, data, force_lookup);
}

struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent)
{
	// The namespace is stored as the directory's data, and the forced lookup keeps cached names
	// from being reused.
	return _proc_mkdir(name, 0, parent, net, true);
}

// Returns the entry prepared but not yet visible, so the caller can set further fields before it
// calls proc_net_insert.
struct proc_dir_entry *proc_net_create_reg(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
					   const struct file_operations *fops)
{
	struct proc_dir_entry *p = proc_create_reg(name, mode, &parent, data);
	if (!p)
		return nullptr;
	p->dops = &proc_net_dentry_ops;
	p->fops = fops;
	return p;
}

struct proc_dir_entry *proc_net_insert(struct proc_dir_entry *parent, struct proc_dir_entry *p)
{
	return proc_entry_insert(parent, p);
}

// Builds by hand what proc_entry_alloc would, but does not insert the entry or give it an inode
// number. Its parent is the root, though the root's tree does not contain it.
struct proc_dir_entry *proc_net_alloc_root(void *data)
{
	struct proc_dir_entry *parent = &proc_root_entry;
	// A name of its own in no directory: only the per-process "net" directories reach it.
	struct proc_dir_entry *ent =
		static_cast<struct proc_dir_entry *>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
	if (!ent)
		return nullptr;
	ent->name = ent->short_name;
	// Four bytes, so that the terminator is copied too.
	memcpy(ent->name, "net", 4);
	ent->name_len = 3;
	ent->mode = S_IFDIR | S_IRUGO | S_IXUGO;
	ent->nlink = 2;
	ent->children = RB_ROOT;
	spin_lock_init(&ent->openers_lock);
	INIT_LIST_HEAD(&ent->openers);
	refcount_set(&ent->refs, 1);
	atomic_set(&ent->active_users, 0);
	ent->uid = parent->uid;
	ent->gid = parent->gid;
	ent->parent = parent;
	ent->data = data;
	ent->fops = &proc_dir_operations;
	ent->iops = &proc_dir_inode_operations;
	ent->dops = &proc_net_dentry_ops;
	return ent;
}

// Frees directly, because proc_entry_put would also return an inode number that this entry was
// never given.
void proc_net_free_root(struct proc_dir_entry *de) { pde_free(de); }

struct proc_dir_entry *proc_create_mount_point(const char *name)
{
	struct proc_dir_entry *parent = nullptr;
	struct proc_dir_entry *ent = proc_entry_alloc(&parent, name, S_IFDIR | S_IRUGO | S_IXUGO, 2);
	if (!ent)
		return nullptr;
	// No inode operations: the mark of a directory that stays empty.
	ent->data = nullptr;
	ent->fops = nullptr;
	ent->iops = nullptr;
	// With the null operations in place, proc_entry_alloc refuses children below this directory.
	return proc_entry_insert(parent, ent);
}

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
	struct proc_dir_entry *ent = proc_entry_alloc(&parent, name, S_IFLNK | S_IRUGO | S_IWUGO | S_IXUGO, 1);
	if (!ent)
		return nullptr;
	ent->size = (loff_t)strlen(dest);
	// The entry keeps its own copy, so the caller's string need not outlive the call; size leaves
	// out the terminator, hence the extra byte.
	ent->data = kmemdup(dest, (size_t)ent->size + 1, GFP_KERNEL);
	if (!ent->data) {
		ent->mode = 0; // nothing of a link's to free yet
		pde_free(ent);
		return nullptr;
	}
	ent->iops = &proc_link_inode_operations;
	return proc_entry_insert(parent, ent);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size) { de->size = size; }

void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
	// Affects inodes made from the entry later; no existing inode is touched here.
	de->uid = uid;
	de->gid = gid;
}

void *PDE_DATA(const struct inode *inode) { return PDE(inode)->data; }

void *proc_get_parent_data(const struct inode *inode)
{
	struct proc_dir_entry *de = PDE(inode);
	// Lets files in one directory share the data their directory was registered with.
	return de->parent->data;
}

// Removes a single entry; its children are not removed with it, and a directory that still has
// some earns a warning. Use remove_proc_subtree for those.
void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *de = nullptr;
	const char *fn = name;
	write_lock(&proc_tree_lock);
	if (xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_tree_lock);
		return;
	}
	de = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (de)
		pde_unlink(de);
	write_unlock(&proc_tree_lock);
	if (!de) {
		WARN(1, "name '%s'\n", name);
		return;
	}
	// The entry can no longer be found by name at this point, so draining deals only with users
	// who already had it.
	proc_entry_drain(de);
	if (!RB_EMPTY_ROOT(&de->children))
		WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", "remove_proc_entry",
		     de->parent->name, de->name, pde_subdir_first(de)->name);
	// Gives up the tree's reference; inodes or listings that hold their own keep the memory until
	// they are done.
	proc_entry_put(de);
}

// Removes an entry with everything below it, without recursion. For a directory "a" holding "b"
// and "c" it unlinks "a", descends to "b", frees it, climbs back to "a", does the same with "c"
// and frees "a" last.
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *root = nullptr, *de, *next;
	const char *fn = name;
	write_lock(&proc_tree_lock);
	if (xlate_proc_name(name, &parent, &fn) != 0) {
		write_unlock(&proc_tree_lock);
		return -ENOENT;
	}
	root = pde_subdir_find(parent, fn, (unsigned int)strlen(fn));
	if (!root) {
		write_unlock(&proc_tree_lock);
		WARN(1, "name '%s'\n", name);
		return -ENOENT;
	}
	// Unlinking the top first hides the whole subtree from new path lookups before its children
	// are taken apart.
	pde_unlink(root);
	de = root;
	// Bottom-up: drain and unlink the first child until the top is empty, then the top.
	for (;;) {
		next = pde_subdir_first(de);
		if (next) {
			pde_unlink(next);
			de = next;
			continue;
		}
		// The parent is read before the put below may free de. It is still there, since a parent
		// is released only after its last child.
		next = de->parent;
		write_unlock(&proc_tree_lock);
		proc_entry_drain(de);
		proc_entry_put(de);
		// Only the pointer values are compared, as the entry may already be freed.
		if (de == root)
			return 0;
		write_lock(&proc_tree_lock);
		de = next;
	}
}

void proc_remove(struct proc_dir_entry *de)
{
	// A null entry is ignored, so callers may pass the result of a failed creation. The entry is
	// found again by its name within its parent.
	if (de)
		remove_proc_subtree(de->name, de->parent);
}
