// The integrity module: one record per inode that measurement or appraisal asked about,
// kept in a tree keyed by the inode's address. An inode with a record carries S_IMA, so the
// question costs ordinary inodes one flag test.
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/lsm_hooks.h>
#include <ombri/printk.h>
#include <ombri/security.h>
#include <ombri/securityfs.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

#include "integrity.h"

// Attaches integrity records to inodes and finds them again. integrity_inode_get returns the
// existing record or allocates and links a new one, integrity_iint_lookup only searches, and
// integrity_inode_free unlinks and releases. The tree is guarded by integrity_iint_lock, while the
// S_IMA flag lets lookup and free leave early. The record cache must be created by the module's
// init before the first get; the securityfs directory and the audit boot option are set up
// separately.
bool integrity_audit_verbose;

namespace {

struct rb_root integrity_iint_tree = RB_ROOT;
DEFINE_RWLOCK(integrity_iint_lock);
struct kmem_cache *iint_cache;
struct dentry *integrity_dir;

// Walks down by comparing inode addresses, lower to the left. The caller holds integrity_iint_lock
// for reading or writing, as an insert may rebalance the tree.
struct integrity_iint_cache *__integrity_iint_find(struct inode *inode)
{
	struct rb_node *n = integrity_iint_tree.rb_node;
	while (n) {
		struct integrity_iint_cache *iint = rb_entry(n, struct integrity_iint_cache, rb_node);
		if (inode < iint->inode)
			n = n->rb_left;
		else if (inode > iint->inode)
			n = n->rb_right;
		else
			return iint;
	}
	return nullptr;
}

void iint_reset_status(struct integrity_iint_cache *iint)
{
	iint->file_status = INTEGRITY_UNKNOWN;
	iint->mmap_status = INTEGRITY_UNKNOWN;
	iint->bprm_status = INTEGRITY_UNKNOWN;
	iint->read_status = INTEGRITY_UNKNOWN;
	iint->creds_status = INTEGRITY_UNKNOWN;
	iint->xattr_status = INTEGRITY_UNKNOWN;
}

void iint_free(struct integrity_iint_cache *iint)
{
	// The slab constructor does not run again when an object is reused, so the fields are put back
	// to their constructed state here. The mutex stays initialised, and the next
	// integrity_inode_get overwrites inode and links the node afresh.
	kfree(iint->digest);
	iint->digest = nullptr;
	iint->version = 0;
	iint->flags = 0;
	iint->measured_registers = 0;
	iint->atomic_flags = 0;
	iint_reset_status(iint);
	kmem_cache_free(iint_cache, iint);
}

void iint_init_once(void *foo)
{
	struct integrity_iint_cache *iint = static_cast<struct integrity_iint_cache *>(foo);
	memset(iint, 0, sizeof(*iint));
	iint_reset_status(iint);
	mutex_init(&iint->mutex);
}

int integrity_iintcache_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	iint_cache = kmem_cache_create("iint_cache", sizeof(struct integrity_iint_cache), 0, SLAB_PANIC, iint_init_once);
	return 0;
}

} // namespace

DEFINE_LSM(integrity) = {
	.name = "integrity",
	.order = LSM_ORDER_MUTABLE,
	.flags = 0,
	.enabled = nullptr,
	.init = integrity_iintcache_init,
	.blobs = nullptr,
};

struct integrity_iint_cache *integrity_iint_lookup(struct inode *inode)
{
	if (!(inode->i_flags & S_IMA))
		return nullptr;
	read_lock(&integrity_iint_lock);
	struct integrity_iint_cache *iint = __integrity_iint_find(inode);
	read_unlock(&integrity_iint_lock);
	// The record is used after the lock is dropped and has no reference count, so the caller must
	// keep the inode alive: integrity_inode_free ends the record's life.
	return iint;
}

struct integrity_iint_cache *integrity_inode_get(struct inode *inode)
{
	// The cache is null until the module's init has run, as when integrity is left out of the lsm=
	// list.
	if (!iint_cache)
		panic("%s: lsm=integrity required.\n", __func__);
	struct integrity_iint_cache *iint = integrity_iint_lookup(inode);
	if (iint)
		return iint;
	// GFP_NOFS keeps memory reclaim from calling back into a file system whose locks the caller
	// may hold. The allocation comes before the spinning lock because it may sleep.
	iint = static_cast<struct integrity_iint_cache *>(kmem_cache_alloc(iint_cache, GFP_NOFS));
	if (!iint)
		return nullptr;

	write_lock(&integrity_iint_lock);
	struct rb_node **p = &integrity_iint_tree.rb_node, *parent = nullptr;
	while (*p) {
		parent = *p;
		struct integrity_iint_cache *test_iint = rb_entry(parent, struct integrity_iint_cache, rb_node);
		if (inode < test_iint->inode)
			p = &(*p)->rb_left;
		else
			p = &(*p)->rb_right;
	}
	iint->inode = inode;
	// Set under the write lock together with the insertion; without the flag, lookup and free
	// would both ignore the record.
	inode->i_flags |= S_IMA;
	rb_link_node(&iint->rb_node, parent, p);
	rb_insert_color(&iint->rb_node, &integrity_iint_tree);
	write_unlock(&integrity_iint_lock);
	return iint;
}

void integrity_inode_free(struct inode *inode)
{
	if (!(inode->i_flags & S_IMA))
		return;
	write_lock(&integrity_iint_lock);
	struct integrity_iint_cache *iint = __integrity_iint_find(inode);
	if (iint)
		rb_erase(&iint->rb_node, &integrity_iint_tree);
	write_unlock(&integrity_iint_lock);
	// Once erased, the record can no longer be found through the tree, so it is freed outside the
	// lock.
	if (iint)
		iint_free(iint);
}

int integrity_read_file_kernel(struct file *file, loff_t offset, void *addr, unsigned long count)
{
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	// kernel_read advances this local copy, leaving the file's own position untouched.
	loff_t pos = offset;
	return (int)kernel_read(file, addr, count, &pos);
}

void integrity_load_keys(void) {}

#ifdef OMBRI_HOST
struct kmem_cache *integrity_iint_cache_for_test(void) { return iint_cache; }
#endif

int integrity_fs_init(void)
{
	integrity_dir = securityfs_create_dir("integrity", nullptr);
	if (IS_ERR(integrity_dir)) {
		int ret = (int)PTR_ERR(integrity_dir);
		if (ret != -ENODEV)
			pr_err("Unable to create integrity sysfs dir: %d\n", ret);
		// Cleared so that the variable never keeps an error pointer; -ENODEV is returned without a
		// message.
		integrity_dir = nullptr;
		return ret;
	}
	return 0;
}
late_initcall(integrity_fs_init);

int integrity_audit_setup(char *str)
{
	unsigned long audit;
	// Base 0 accepts decimal, octal and hex: "0" turns the flag off, "0x10" turns it on, and text
	// that does not parse leaves it unchanged.
	if (!_kstrtoul(str, 0, &audit))
		integrity_audit_verbose = audit != 0;
	return 1;
}
__setup("integrity_audit=", integrity_audit_setup);
