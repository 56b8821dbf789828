// The dentry cache: allocation of name records, their binding to inodes, the name hash
// table and the lock-free and locked lookups over it, parallel lookups of one missing name,
// splicing of file-system lookup results, and renames. What happens when the last
// reference goes, and the LRU, is in dcache_reclaim.cpp.
//
// Lock order: inode i_lock -> parent d_lock -> child d_lock; hash buckets, s_roots and the
// in-lookup buckets are bit locks taken inside d_lock and never around other locks;
// rename_lock (writer) outside every dentry lock.
#include "dcache_internal.h"
#include <ombri/security.h>
#include <ombri/bug.h>
#include <ombri/cmdline.h>
#include <ombri/fsnotify.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/wait.h>
#include <ombri/wait_bit.h>

// Renames take this for writing, in d_move, d_exchange and d_splice_alias. Lock-free walks sample
// it and start again if it moved, because a rename can carry an entry to another hash chain or
// another parent in the middle of their walk.
constinit DEFINE_SEQLOCK(rename_lock);
const struct qstr empty_name = QSTR_INIT("", 0);
const struct qstr slash_name = QSTR_INIT("/", 1);

DEFINE_PER_CPU(long, dentry_count);
DEFINE_PER_CPU(long, dentry_unused_count);
DEFINE_PER_CPU(long, dentry_negative_count);

static struct kmem_cache *dentry_cache;
static struct hlist_bl_head *dentry_hash_table;
static unsigned int dentry_hash_shift;
static unsigned long dhash_entries;

#define IN_LOOKUP_SHIFT 10
static struct hlist_bl_head in_lookup_table[1 << IN_LOOKUP_SHIFT];

// Base 0 lets the count be given in decimal, hex or octal. The value only reaches the table if it
// is parsed before dcache_init_early or, failing that, dcache_init allocates it.
static int __init set_dhash_entries(char *str)
{
	if (!str)
		return 0;
	dhash_entries = simple_strtoul(str, &str, 0);
	return 1;
}
__setup("dhash_entries=", set_dhash_entries);

static inline struct hlist_bl_head *d_hash(unsigned int hash)
{
	// The top bits of the hash choose the bucket. With a table of 2^20 buckets the shift is 12, so
	// hash 0xABCDE123 lands in bucket 0xABCDE.
	return dentry_hash_table + (hash >> dentry_hash_shift);
}

// The parent's address is mixed in so that one name looked up in many directories spreads over the
// buckets. After the multiplication the top 10 bits are kept (a shift by 22), which gives an index
// from 0 to 1023.
static inline struct hlist_bl_head *in_lookup_hash(const struct dentry *parent, unsigned int hash)
{
	u32 h = (u32)(hash + (unsigned long)parent / 64) * 0x61C88647U;
	return in_lookup_table + (h >> (32 - IN_LOOKUP_SHIFT));
}

// An entry may be counted on one CPU and uncounted on another, so a single CPU's value can be
// negative and only the sum means anything. The CPUs are read without a lock, so a passing
// negative total is reported as 0.
static long sum_counter(long *var)
{
	long sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += per_cpu(*var, cpu);
	return sum < 0 ? 0 : sum;
}
long dentry_count_sum(void) { return sum_counter(&dentry_count); }
long dentry_unused_sum(void) { return sum_counter(&dentry_unused_count); }
long dentry_negative_sum(void) { return sum_counter(&dentry_negative_count); }

// Unhashing adds 2, so that any snapshot a lock-free reader took before fails.
static inline void dentry_seq_invalidate(struct dentry *dentry)
{
	smp_wmb();
	// Adding 2 keeps the count even, so new readers do not wait as they would for a writer in
	// progress. A reader that sampled 6 finds 8 and fails its recheck.
	WRITE_ONCE(dentry->d_seq.sequence, dentry->d_seq.sequence + 2);
}

// Names are compared one byte at a time: a rename may swap the name under a lock-free
// reader, and the new name may be shorter than the length it read. A NUL byte ends every
// stored name and never equals a byte of a path component, so the loop stops in time.
static inline int dentry_cmp(const struct dentry *dentry, const unsigned char *ct, unsigned int tcount)
{
	const unsigned char *cs = READ_ONCE(dentry->d_name.name);
	for (unsigned int i = 0; i < tcount; i++)
		if (cs[i] != ct[i])
			return 1;
	return 0;
}

// The parent's operations, not the entry's own, decide how names in that directory compare. A
// d_compare result of 0 means equal, as with dentry_cmp.
static bool d_same_name(const struct dentry *dentry, const struct dentry *parent, const struct qstr *name)
{
	if (likely(!(parent->d_flags & DCACHE_OP_COMPARE))) {
		if (dentry->d_name.len != name->len)
			return false;
		return dentry_cmp(dentry, name->name, name->len) == 0;
	}
	return parent->d_op->d_compare(dentry, dentry->d_name.len, (const char *)dentry->d_name.name, name) == 0;
}

/* ---- allocation ---- */

static struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = (struct dentry *)kmem_cache_alloc(dentry_cache, GFP_KERNEL);
	if (!dentry)
		return NULL;
	// The last inline byte is zeroed up front because a shorter name never writes it. A lock-free
	// reader that runs over d_iname while names are being swapped then still meets a NUL inside
	// the array.
	dentry->d_iname[DNAME_INLINE_LEN - 1] = 0;
	if (!name)
		name = &slash_name;
	unsigned char *dname;
	// A name of up to DNAME_INLINE_LEN - 1 bytes fits inline with its NUL. A longer one gets its
	// own counted allocation, which several entries can share after a rename and which can outlive
	// this entry.
	if (name->len > DNAME_INLINE_LEN - 1) {
		size_t size = offsetof(struct dentry_ext_name, name) + name->len + 1;
		struct dentry_ext_name *p = (struct dentry_ext_name *)kmalloc(size, GFP_KERNEL | __GFP_ACCOUNT);
		if (!p) {
			kmem_cache_free(dentry_cache, dentry);
			return NULL;
		}
		atomic_set(&p->u.count, 1);
		dname = p->name;
	} else {
		dname = dentry->d_iname;
	}
	dentry->d_name.len = name->len;
	dentry->d_name.hash = name->hash;
	memcpy(dname, name->name, name->len);
	dname[name->len] = 0;
	// The bytes are complete before a reader can follow the pointer.
	__atomic_store_n(&dentry->d_name.name, dname, __ATOMIC_RELEASE);

	// The single reference belongs to the caller. The entry starts as its own parent, which is
	// what IS_ROOT tests, and stays so until d_alloc or a move gives it a real one.
	dentry->d_lockref.count = 1;
	spin_lock_init(&dentry->d_lock);
	dentry->d_flags = 0;
	seqcount_init(&dentry->d_seq);
	dentry->d_inode = NULL;
	dentry->d_parent = dentry;
	dentry->d_sb = sb;
	dentry->d_op = NULL;
	dentry->d_fsdata = NULL;
	dentry->d_time = 0;
	INIT_HLIST_BL_NODE(&dentry->d_hash);
	INIT_LIST_HEAD(&dentry->d_lru);
	INIT_LIST_HEAD(&dentry->d_subdirs);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_child);
	dentry->reserved[0] = dentry->reserved[1] = 0;
	d_set_d_op(dentry, dentry->d_sb->s_d_op);

	if (dentry->d_op && dentry->d_op->d_init) {
		// A failed d_init can free the memory at once, without a grace period, because the entry
		// is not yet in any list or hash table where a reader could find it. It has not been
		// counted yet either.
		if (dentry->d_op->d_init(dentry)) {
			if (dname_external(dentry))
				kfree(dentry_external_name(dentry));
			kmem_cache_free(dentry_cache, dentry);
			return NULL;
		}
	}
	dentry_counter_add(dentry_count, 1);
	return dentry;
}

// The new entry is negative and unhashed: it hangs below its parent, but lookups cannot find it
// until it is hashed. It holds a reference on the parent, so a parent cannot go away while it has
// children.
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(parent->d_sb, name);
	if (!dentry)
		return NULL;
	spin_lock(&parent->d_lock);
	dget_dlock(parent);
	dentry->d_parent = parent;
	list_add(&dentry->d_child, &parent->d_subdirs);
	spin_unlock(&parent->d_lock);
	return dentry;
}

struct dentry *d_alloc_anon(struct super_block *sb) { return __d_alloc(sb, NULL); }

// A cursor pins its parent but is not put on d_subdirs here; placing it in the list is left to the
// caller.
struct dentry *dentry_alloc_cursor(struct dentry *parent)
{
	struct dentry *dentry = d_alloc_anon(parent->d_sb);
	if (dentry) {
		dentry->d_flags |= DCACHE_DENTRY_CURSOR;
		dentry->d_parent = dget(parent);
	}
	return dentry;
}

// DCACHE_NORCU makes dentry_free release the entry without a grace period, so such an entry must
// never be hashed or otherwise be reachable by a lock-free reader.
struct dentry *dentry_alloc_pseudo(struct super_block *sb, const struct qstr *name)
{
	struct dentry *dentry = __d_alloc(sb, name);
	if (likely(dentry))
		dentry->d_flags |= DCACHE_NORCU;
	return dentry;
}

struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
	struct qstr q;
	q.name = (const unsigned char *)name;
	q.hash_len = hashlen_string(parent, name);
	return d_alloc(parent, &q);
}

// Each method that is present is mirrored in a flag, so the lookup paths can test d_flags instead
// of following d_op. An entry gets its operations once: changing them later would leave stale
// flags behind, hence the warnings.
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op)
{
	WARN_ON_ONCE(dentry->d_op);
	WARN_ON_ONCE(dentry->d_flags & (DCACHE_OP_HASH | DCACHE_OP_COMPARE | DCACHE_OP_REVALIDATE |
					DCACHE_OP_WEAK_REVALIDATE | DCACHE_OP_DELETE | DCACHE_OP_REAL));
	dentry->d_op = op;
	if (!op)
		return;
	if (op->d_hash)
		dentry->d_flags |= DCACHE_OP_HASH;
	if (op->d_compare)
		dentry->d_flags |= DCACHE_OP_COMPARE;
	if (op->d_revalidate)
		dentry->d_flags |= DCACHE_OP_REVALIDATE;
	if (op->d_weak_revalidate)
		dentry->d_flags |= DCACHE_OP_WEAK_REVALIDATE;
	if (op->d_delete)
		dentry->d_flags |= DCACHE_OP_DELETE;
	if (op->d_prune)
		dentry->d_flags |= DCACHE_OP_PRUNE;
	if (op->d_real)
		dentry->d_flags |= DCACHE_OP_REAL;
}

void d_set_fallthru(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	dentry->d_flags |= DCACHE_FALLTHRU;
	spin_unlock(&dentry->d_lock);
}

/* ---- instantiation ---- */

// i_lock held: the entry type an inode gives its names, caching the lookup and link tests.
static unsigned int dentry_type_for_inode(struct inode *inode)
{
	unsigned int add = DCACHE_REGULAR_TYPE;
	if (S_ISDIR(inode->i_mode)) {
		add = DCACHE_DIRECTORY_TYPE;
		// IOP_LOOKUP and IOP_NOFOLLOW remember the outcome of the method tests on the inode, so
		// later names for it skip them. They are written under i_lock, which is why this must run
		// before d_lock is taken.
		if (unlikely(!(inode->i_opflags & IOP_LOOKUP))) {
			if (!inode->i_op->lookup)
				add = DCACHE_AUTODIR_TYPE;
			else
				inode->i_opflags |= IOP_LOOKUP;
		}
	} else {
		if (unlikely(!(inode->i_opflags & IOP_NOFOLLOW))) {
			if (inode->i_op->get_link) {
				add = DCACHE_SYMLINK_TYPE;
				goto out;
			}
			inode->i_opflags |= IOP_NOFOLLOW;
		}
		if (!S_ISREG(inode->i_mode))
			add = DCACHE_SPECIAL_TYPE;
	}
out:
	if (unlikely(IS_AUTOMOUNT(inode)))
		add |= DCACHE_NEED_AUTOMOUNT;
	return add;
}

// d_lock and i_lock held.
static void dentry_set_inode(struct dentry *dentry, struct inode *inode, unsigned int add)
{
	// An unused negative entry on the LRU is about to become positive, so it leaves the negative
	// count. Entries already moved to a shrink list are not in that count, hence the test for the
	// LRU flag alone.
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		dentry_counter_add(dentry_negative_count, -1);
	hlist_add_head(&dentry->d_u.d_alias, &inode->i_dentry);
	// The type flags and d_inode change inside one write section, so a lock-free reader that
	// rechecks d_seq never pairs the type of one state with the inode of another.
	raw_write_seqcount_begin(&dentry->d_seq);
	dentry->d_flags = (dentry->d_flags & ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU)) | add;
	WRITE_ONCE(dentry->d_inode, inode);
	raw_write_seqcount_end(&dentry->d_seq);
}

// The entry takes over the caller's inode reference, which dentry_detach_inode later gives back.
// With a null inode nothing is changed and the entry stays negative. The entry is not hashed here.
void d_instantiate(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	if (inode) {
		security_d_instantiate(entry, inode);
		spin_lock(&inode->i_lock);
		unsigned int add = dentry_type_for_inode(inode);
		spin_lock(&entry->d_lock);
		dentry_set_inode(entry, inode, add);
		spin_unlock(&entry->d_lock);
		spin_unlock(&inode->i_lock);
	}
}

void d_instantiate_new(struct dentry *entry, struct inode *inode)
{
	BUG_ON(!hlist_unhashed(&entry->d_u.d_alias));
	BUG_ON(!inode);
	security_d_instantiate(entry, inode);
	spin_lock(&inode->i_lock);
	unsigned int add = dentry_type_for_inode(inode);
	spin_lock(&entry->d_lock);
	dentry_set_inode(entry, inode, add);
	spin_unlock(&entry->d_lock);
	WARN_ON(!(inode->i_state & I_NEW));
	inode->i_state &= ~(I_NEW | I_CREATING);
	// wake_up_bit looks for waiters without a lock, so the cleared I_NEW must be visible before
	// that look. Otherwise a task just going to sleep could be missed and never woken.
	smp_mb();
	wake_up_bit(&inode->i_state, __I_NEW);
	spin_unlock(&inode->i_lock);
}

// The inode reference is consumed whatever happens: the root entry keeps it, or it is dropped when
// allocation fails. A null inode gives null, so a caller can pass on a failed inode allocation and
// test only the result.
struct dentry *d_make_root(struct inode *root_inode)
{
	struct dentry *res = NULL;
	if (root_inode) {
		res = d_alloc_anon(root_inode->i_sb);
		if (res)
			d_instantiate(res, root_inode);
		else
			iput(root_inode);
	}
	return res;
}

/* ---- the directory-change window and the in-lookup state ---- */

static unsigned start_dir_add(struct inode *dir)
{
	// i_dir_seq is odd while an entry passes from the in-lookup table to the main hash table. From
	// 4 the window opens at 5 and end_dir_add closes it at 6; a second adder spins until the value
	// is even again.
	for (;;) {
		unsigned n = READ_ONCE(dir->i_dir_seq);
		if (!(n & 1) && __atomic_compare_exchange_n(&dir->i_dir_seq, &n, n + 1, false,
							    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
			return n;
		cpu_relax();
	}
}
static void end_dir_add(struct inode *dir, unsigned n)
{
	__atomic_store_n(&dir->i_dir_seq, n + 2, __ATOMIC_RELEASE);
}

// Runs with d_lock held, before the entry gets an inode. The bucket is found from the parent and
// the name hash, so neither may have changed since d_alloc_parallel inserted the entry. d_alias
// and d_lru are emptied last, ready for the inode's alias list and the LRU.
void __d_lookup_done(struct dentry *dentry)
{
	struct hlist_bl_head *b = in_lookup_hash(dentry->d_parent, dentry->d_name.hash);
	hlist_bl_lock(b);
	dentry->d_flags &= ~DCACHE_PAR_LOOKUP;
	__hlist_bl_del(&dentry->d_u.d_in_lookup_hash);
	wake_up_all(dentry->d_wait);
	dentry->d_wait = NULL;
	hlist_bl_unlock(b);
	INIT_HLIST_NODE(&dentry->d_u.d_alias);
	INIT_LIST_HEAD(&dentry->d_lru);
}

// d_lock held. The wait entry removes itself when woken: the waker (__d_lookup_done, under
// d_lock) is the last user of the queue, which belongs to the lookup's owner and may be
// gone once the owner returns.
static void d_wait_lookup(struct dentry *dentry)
{
	DEFINE_WAIT(wait);
	while (d_in_lookup(dentry)) {
		// The task queues itself while it still holds d_lock. The waker needs that lock too, so
		// the wake-up cannot fall between the test of the state and the sleep.
		prepare_to_wait(dentry->d_wait, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock(&dentry->d_lock);
		schedule();
		spin_lock(&dentry->d_lock);
	}
}

/* ---- hashing ---- */

static void __d_rehash(struct dentry *entry)
{
	struct hlist_bl_head *b = d_hash(entry->d_name.hash);
	hlist_bl_lock(b);
	hlist_bl_add_head_rcu(&entry->d_hash, b);
	hlist_bl_unlock(b);
}

void d_rehash(struct dentry *entry)
{
	spin_lock(&entry->d_lock);
	__d_rehash(entry);
	spin_unlock(&entry->d_lock);
}

// Takes the entry off its bucket (or the superblock's s_roots); the caller marks it.
static void ___d_drop(struct dentry *dentry)
{
	// The bucket is worked out from the current parent and name hash, so this must run before a
	// move changes either; otherwise the wrong bucket would be locked.
	struct hlist_bl_head *b = IS_ROOT(dentry) ? &dentry->d_sb->s_roots : d_hash(dentry->d_name.hash);
	hlist_bl_lock(b);
	__hlist_bl_del(&dentry->d_hash);
	hlist_bl_unlock(b);
}

void __d_drop(struct dentry *dentry)
{
	if (!d_unhashed(dentry)) {
		___d_drop(dentry);
		// Deleting from the bucket leaves pprev set, and d_unhashed tests pprev, so it is cleared
		// here. The sequence bump then makes lock-free lookups that had already found this entry
		// reject it.
		dentry->d_hash.pprev = NULL;
		dentry_seq_invalidate(dentry);
	}
}

void d_drop(struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	__d_drop(dentry);
	spin_unlock(&dentry->d_lock);
}

// i_lock (if inode) held: attach and hash, ending the in-lookup state.
static void __d_add(struct dentry *dentry, struct inode *inode)
{
	struct inode *dir = NULL;
	unsigned n = 0;
	unsigned int add = inode ? dentry_type_for_inode(inode) : 0;
	spin_lock(&dentry->d_lock);
	if (unlikely(d_in_lookup(dentry))) {
		dir = dentry->d_parent->d_inode;
		// The window opens before the entry leaves the in-lookup table and closes after
		// __d_rehash. In between the name is in neither table, and d_alloc_parallel must see that
		// i_dir_seq changed rather than take the gap for a missing name.
		n = start_dir_add(dir);
		__d_lookup_done(dentry);
	}
	if (inode)
		dentry_set_inode(dentry, inode, add);
	__d_rehash(dentry);
	if (dir)
		end_dir_add(dir, n);
	spin_unlock(&dentry->d_lock);
	if (inode)
		spin_unlock(&inode->i_lock);
}

void d_add(struct dentry *entry, struct inode *inode)
{
	// The security hook is called before i_lock is taken. __d_add releases that lock itself, so
	// there is no unlock here.
	if (inode) {
		security_d_instantiate(entry, inode);
		spin_lock(&inode->i_lock);
	}
	__d_add(entry, inode);
}

/* ---- aliases ---- */

static struct dentry *__d_find_any_alias(struct inode *inode)
{
	if (hlist_empty(&inode->i_dentry))
		return NULL;
	struct dentry *alias = hlist_entry(inode->i_dentry.first, struct dentry, d_u.d_alias);
	lockref_get(&alias->d_lockref);
	return alias;
}

struct dentry *d_find_any_alias(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	struct dentry *de = __d_find_any_alias(inode);
	spin_unlock(&inode->i_lock);
	return de;
}

static struct dentry *__d_find_alias(struct inode *inode)
{
	// A directory's alias is returned even if it is unhashed. For other inodes only a hashed alias
	// counts, and each candidate is checked under its d_lock so that it cannot be unhashed between
	// the test and the reference.
	if (S_ISDIR(inode->i_mode))
		return __d_find_any_alias(inode);
	struct dentry *alias;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		spin_lock(&alias->d_lock);
		if (!d_unhashed(alias)) {
			dget_dlock(alias);
			spin_unlock(&alias->d_lock);
			return alias;
		}
		spin_unlock(&alias->d_lock);
	}
	return NULL;
}

struct dentry *d_find_alias(struct inode *inode)
{
	struct dentry *de = NULL;
	if (!hlist_empty(&inode->i_dentry)) {
		spin_lock(&inode->i_lock);
		de = __d_find_alias(inode);
		spin_unlock(&inode->i_lock);
	}
	return de;
}

// Consumes both references passed in. If another task attached an alias first, the spare entry and
// the inode reference are dropped and the existing alias is returned; i_lock makes the check and
// the attachment one step.
static struct dentry *dentry_attach_anon(struct dentry *dentry, struct inode *inode, bool disconnected)
{
	struct super_block *sb = inode->i_sb;
	security_d_instantiate(dentry, inode);
	spin_lock(&inode->i_lock);
	struct dentry *res = __d_find_any_alias(inode);
	if (res) {
		spin_unlock(&inode->i_lock);
		dput(dentry);
		goto out_iput;
	}
	{
		unsigned int add = dentry_type_for_inode(inode);
		if (disconnected)
			add |= DCACHE_DISCONNECTED;
		spin_lock(&dentry->d_lock);
		dentry_set_inode(dentry, inode, add);
		// A connected root goes on the superblock's s_roots through the same d_hash node that
		// named entries use for their bucket. ___d_drop relies on this when it picks the list for
		// an IS_ROOT entry.
		if (!disconnected) {
			hlist_bl_lock(&sb->s_roots);
			hlist_bl_add_head_rcu(&dentry->d_hash, &sb->s_roots);
			hlist_bl_unlock(&sb->s_roots);
		}
		spin_unlock(&dentry->d_lock);
		spin_unlock(&inode->i_lock);
	}
	return dentry;
out_iput:
	iput(inode);
	return res;
}

struct dentry *d_instantiate_anon(struct dentry *root, struct inode *inode)
{
	return dentry_attach_anon(root, inode, true);
}

// Takes over the inode reference on every path and accepts null or an error pointer, so the result
// of an inode lookup can be passed straight in. The first alias search is only a shortcut that
// saves an allocation; dentry_attach_anon repeats it under i_lock.
static struct dentry *d_obtain_alias_common(struct inode *inode, bool disconnected)
{
	if (!inode)
		return (struct dentry *)ERR_PTR(-ESTALE);
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	struct dentry *res = d_find_any_alias(inode);
	if (res) {
		iput(inode);
		return res;
	}
	struct dentry *tmp = d_alloc_anon(inode->i_sb);
	if (!tmp) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	return dentry_attach_anon(tmp, inode, disconnected);
}

struct dentry *d_obtain_alias(struct inode *inode) { return d_obtain_alias_common(inode, true); }
struct dentry *d_obtain_root(struct inode *inode) { return d_obtain_alias_common(inode, false); }

// Looks for an unhashed alias with the same parent and name and puts it back in the hash table,
// returned with a reference. If the matching alias is still hashed the result is null, as when
// there is no match.
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode)
{
	spin_lock(&inode->i_lock);
	struct dentry *alias;
	hlist_for_each_entry(alias, &inode->i_dentry, d_u.d_alias) {
		if (alias->d_name.hash != entry->d_name.hash || alias->d_parent != entry->d_parent)
			continue;
		if (!d_same_name(alias, entry->d_parent, &entry->d_name))
			continue;
		spin_lock(&alias->d_lock);
		if (!d_unhashed(alias)) {
			spin_unlock(&alias->d_lock);
			alias = NULL;
		} else {
			dget_dlock(alias);
			__d_rehash(alias);
			spin_unlock(&alias->d_lock);
		}
		spin_unlock(&inode->i_lock);
		return alias;
	}
	spin_unlock(&inode->i_lock);
	return NULL;
}

void d_tmpfile(struct dentry *dentry, struct inode *inode)
{
	inode_dec_link_count(inode);
	__mark_inode_dirty(inode, I_DIRTY);
	// The new name is written straight into d_iname, so the entry must use its inline name. It
	// must also have no inode yet and be unlinked, so that no lookup depends on the old name.
	BUG_ON(dentry->d_name.name != dentry->d_iname || !hlist_unhashed(&dentry->d_u.d_alias) ||
	       !d_unlinked(dentry));
	spin_lock(&dentry->d_parent->d_lock);
	spin_lock(&dentry->d_lock);
	// Inode 12 gets the name "#12" and length 3. The parent's and the entry's locks are both held,
	// so a reader holding either one sees a matching text and length.
	dentry->d_name.len = (u32)snprintf((char *)dentry->d_iname, DNAME_INLINE_LEN, "#%llu",
					   (unsigned long long)inode->i_ino);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&dentry->d_parent->d_lock);
	d_instantiate(dentry, inode);
}

/* ---- lookup ---- */

struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp)
{
	u64 hashlen = name->hash_len;
	const unsigned char *str = name->name;
	struct hlist_bl_head *b = d_hash(hashlen_hash(hashlen));
	struct hlist_bl_node *node;

	hlist_bl_for_each(node, b) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		unsigned seq;
	seqretry:
		seq = read_seqcount_begin(&dentry->d_seq);
		if (READ_ONCE(dentry->d_parent) != parent)
			continue;
		if (d_unhashed(dentry))
			continue;
		if (unlikely(parent->d_flags & DCACHE_OP_COMPARE)) {
			if (dentry->d_name.hash != hashlen_hash(hashlen))
				continue;
			unsigned int tlen = READ_ONCE(dentry->d_name.len);
			const char *tname = (const char *)READ_ONCE(dentry->d_name.name);
			// d_compare must be given a length and a name pointer that belong together. If a
			// rename came between the two reads, this same entry is sampled again instead of being
			// skipped.
			if (read_seqcount_retry(&dentry->d_seq, seq)) {
				cpu_relax();
				goto seqretry;
			}
			if (parent->d_op->d_compare(dentry, tlen, tname, name) != 0)
				continue;
		} else {
			// hash_len holds the hash and the length in one 64-bit value, so a single comparison
			// rejects nearly all other names before any bytes are read.
			if (READ_ONCE(dentry->d_name.hash_len) != hashlen)
				continue;
			if (dentry_cmp(dentry, str, hashlen_len(hashlen)) != 0)
				continue;
		}
		*seqp = seq;
		return dentry;
	}
	return NULL;
}

struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name)
{
	unsigned int hash = name->hash;
	struct hlist_bl_head *b = d_hash(hash);
	struct hlist_bl_node *node;
	struct dentry *found = NULL;

	rcu_read_lock();
	hlist_bl_for_each(node, b) {
		struct dentry *dentry = container_of(node, struct dentry, d_hash);
		// The hash is tested without the lock to pass over unrelated entries cheaply. Parent,
		// hashed state and name are then checked under d_lock, so the reference goes to an entry
		// that matches at that moment.
		if (dentry->d_name.hash != hash)
			continue;
		spin_lock(&dentry->d_lock);
		if (dentry->d_parent == parent && !d_unhashed(dentry) && d_same_name(dentry, parent, name)) {
			dentry->d_lockref.count++;
			found = dentry;
			spin_unlock(&dentry->d_lock);
			break;
		}
		spin_unlock(&dentry->d_lock);
	}
	rcu_read_unlock();
	return found;
}

// Only a miss needs the rename_lock check, since a rename may have moved the entry off the chain
// being walked. A hit was confirmed under d_lock and is returned at once.
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name)
{
	struct dentry *dentry;
	unsigned seq;
	do {
		seq = read_seqbegin(&rename_lock);
		dentry = __d_lookup(parent, name);
		if (dentry)
			break;
	} while (read_seqretry(&rename_lock, seq));
	return dentry;
}

struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name)
{
	name->hash = full_name_hash(dir, (const char *)name->name, name->len);
	if (dir->d_flags & DCACHE_OP_HASH) {
		int err = dir->d_op->d_hash(dir, name);
		if (unlikely(err < 0))
			return (struct dentry *)ERR_PTR(err);
	}
	return d_lookup(dir, name);
}

// Returns either a finished entry or a new one marked in-lookup, whose owner must complete the
// lookup. For one parent and name only one task gets the new entry; the others sleep on its queue.
// The queue must therefore last until the lookup is done.
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name, struct wait_queue_head *wq)
{
	unsigned int hash = name->hash;
	struct hlist_bl_head *b = in_lookup_hash(parent, hash);
	struct hlist_bl_node *node;
	struct dentry *nw = d_alloc(parent, name);
	struct dentry *dentry;
	unsigned seq, r_seq, d_seq;

	if (unlikely(!nw))
		return (struct dentry *)ERR_PTR(-ENOMEM);
retry:
	rcu_read_lock();
	// This must be read before the hash table is searched. The acquire pairs with the release in
	// end_dir_add: whoever sees the closed window also sees the entry hashed inside it.
	seq = __atomic_load_n(&parent->d_inode->i_dir_seq, __ATOMIC_ACQUIRE);
	r_seq = read_seqbegin(&rename_lock);
	dentry = __d_lookup_rcu(parent, name, &d_seq);
	if (unlikely(dentry)) {
		if (!lockref_get_not_dead(&dentry->d_lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		// The entry may have been renamed or unhashed between the lookup and the reference, so its
		// sequence is checked again now that the reference keeps it alive.
		if (read_seqcount_retry(&dentry->d_seq, d_seq)) {
			rcu_read_unlock();
			dput(dentry);
			goto retry;
		}
		rcu_read_unlock();
		dput(nw);
		return dentry;
	}
	if (unlikely(read_seqretry(&rename_lock, r_seq)) || unlikely(seq & 1)) {
		rcu_read_unlock();
		goto retry;
	}
	hlist_bl_lock(b);
	// Checked under the bucket lock: if a lookup finished since the sample, its entry may have
	// left this bucket after our search of the main table. Going on would create a second entry
	// for the same name.
	if (unlikely(READ_ONCE(parent->d_inode->i_dir_seq) != seq)) {
		hlist_bl_unlock(b);
		rcu_read_unlock();
		goto retry;
	}
	hlist_bl_for_each(node, b) {
		dentry = container_of(node, struct dentry, d_u.d_in_lookup_hash);
		if (dentry->d_name.hash != hash || dentry->d_parent != parent)
			continue;
		if (!d_same_name(dentry, parent, name))
			continue;
		hlist_bl_unlock(b);
		// The bucket lock is gone, but the RCU section still keeps the memory valid. A dead entry
		// cannot be revived, so the search starts over.
		if (!lockref_get_not_dead(&dentry->d_lockref)) {
			rcu_read_unlock();
			goto retry;
		}
		rcu_read_unlock();
		// Someone else is looking this name up: wait for the result, then make sure it
		// is still the name we want.
		spin_lock(&dentry->d_lock);
		d_wait_lookup(dentry);
		if (unlikely(dentry->d_name.hash != hash) || unlikely(dentry->d_parent != parent) ||
		    unlikely(d_unhashed(dentry)) || unlikely(!d_same_name(dentry, parent, name))) {
			spin_unlock(&dentry->d_lock);
			dput(dentry);
			goto retry;
		}
		spin_unlock(&dentry->d_lock);
		dput(nw);
		return dentry;
	}
	rcu_read_unlock();
	nw->d_flags |= DCACHE_PAR_LOOKUP;
	nw->d_wait = wq;
	// The bucket has been locked since the i_dir_seq check, so no other task can have inserted the
	// same name in the meantime.
	hlist_bl_add_head_rcu(&nw->d_u.d_in_lookup_hash, b);
	hlist_bl_unlock(b);
	return nw;
}

// Returns the child of p1 on the path down to p2, or null if p1 is not above p2. With a/b/c,
// d_ancestor(a, c) gives b and d_ancestor(c, c) gives null. Parents must be kept stable by
// rename_lock, or the walk validated against it.
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2)
{
	for (struct dentry *p = p2; !IS_ROOT(p); p = p->d_parent)
		if (p->d_parent == p1)
			return p;
	return NULL;
}

bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry)
{
	if (new_dentry == old_dentry)
		return true;
	bool result;
	unsigned seq;
	do {
		seq = read_seqbegin(&rename_lock);
		rcu_read_lock();
		result = d_ancestor(old_dentry, new_dentry) != NULL;
		rcu_read_unlock();
	} while (read_seqretry(&rename_lock, seq));
	return result;
}

struct dentry *dget_parent(struct dentry *dentry)
{
	rcu_read_lock();
	// Clearing the low bit avoids waiting for a writer. If the count is 7, a rename is under way,
	// 6 is kept and the recheck below must fail, which leads to the locked path.
	unsigned seq = raw_read_seqcount(&dentry->d_seq) & ~1U;
	struct dentry *ret = READ_ONCE(dentry->d_parent);
	int gotref = lockref_get_not_zero(&ret->d_lockref);
	rcu_read_unlock();
	if (likely(gotref)) {
		if (!read_seqcount_retry(&dentry->d_seq, seq))
			return ret;
		dput(ret);
	}
	for (;;) {
		rcu_read_lock();
		ret = READ_ONCE(dentry->d_parent);
		spin_lock(&ret->d_lock);
		// A move changes d_parent while holding the old parent's d_lock. Once the parent still
		// matches under its lock it can no longer change, and the child's own reference ensures
		// its count is not zero.
		if (likely(ret == dentry->d_parent)) {
			rcu_read_unlock();
			break;
		}
		spin_unlock(&ret->d_lock);
		rcu_read_unlock();
	}
	BUG_ON(!ret->d_lockref.count);
	ret->d_lockref.count++;
	spin_unlock(&ret->d_lock);
	return ret;
}

// The entry must be positive. If the caller has the only reference, the entry stays hashed and
// turns negative, so it can answer later lookups of the removed name. Otherwise it is only
// unhashed, and the other users keep their inode.
void d_delete(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	spin_lock(&inode->i_lock);
	spin_lock(&dentry->d_lock);
	if (dentry->d_lockref.count == 1) {
		dentry->d_flags &= ~DCACHE_CANT_MOUNT;
		dentry_detach_inode(dentry);
	} else {
		__d_drop(dentry);
		spin_unlock(&dentry->d_lock);
		spin_unlock(&inode->i_lock);
	}
}

/* ---- names and moves ---- */

static void ext_name_free_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct dentry_ext_name, u.head));
}

static void ext_name_put(struct dentry_ext_name *p)
{
	// Lock-free readers may still be comparing bytes of a name they found before a rename, so the
	// last reference frees it only after a grace period.
	if (atomic_dec_and_test(&p->u.count))
		call_rcu(&p->u.head, ext_name_free_rcu);
}

static void dentry_copy_name(struct dentry *dentry, struct dentry *target)
{
	// The old external name is remembered before d_name is overwritten and put only afterwards. An
	// external target name is shared by raising its count, say from 1 to 2; an inline one has to
	// be copied, because it lives inside target.
	struct dentry_ext_name *old_name = dname_external(dentry) ? dentry_external_name(dentry) : NULL;
	if (unlikely(dname_external(target))) {
		atomic_inc(&dentry_external_name(target)->u.count);
		dentry->d_name = target->d_name;
	} else {
		memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
		dentry->d_name.name = dentry->d_iname;
		dentry->d_name.hash_len = target->d_name.hash_len;
	}
	if (old_name)
		ext_name_put(old_name);
}

static void dentry_swap_names(struct dentry *dentry, struct dentry *target)
{
	// External names change hands by pointer, while inline bytes must be copied because they
	// belong to their entry. In the mixed cases the inline bytes are saved into the other entry
	// before its pointer is redirected. If both are inline, the pointers stay and the arrays are
	// swapped.
	if (unlikely(dname_external(target))) {
		if (unlikely(dname_external(dentry))) {
			const unsigned char *tmp = target->d_name.name;
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = tmp;
		} else {
			memcpy(target->d_iname, dentry->d_name.name, dentry->d_name.len + 1);
			dentry->d_name.name = target->d_name.name;
			target->d_name.name = target->d_iname;
		}
	} else {
		if (unlikely(dname_external(dentry))) {
			memcpy(dentry->d_iname, target->d_name.name, target->d_name.len + 1);
			target->d_name.name = dentry->d_name.name;
			dentry->d_name.name = dentry->d_iname;
		} else {
			unsigned char tmp[DNAME_INLINE_LEN];
			memcpy(tmp, dentry->d_iname, DNAME_INLINE_LEN);
			memcpy(dentry->d_iname, target->d_iname, DNAME_INLINE_LEN);
			memcpy(target->d_iname, tmp, DNAME_INLINE_LEN);
		}
	}
	u64 hl = dentry->d_name.hash_len;
	dentry->d_name.hash_len = target->d_name.hash_len;
	target->d_name.hash_len = hl;
}

// rename_lock held for writing: dentry takes target's place (move) or the two swap
// places (exchange).
static void dentry_move_common(struct dentry *dentry, struct dentry *target, bool exchange)
{
	struct dentry *old_parent, *p;
	struct inode *dir = NULL;
	unsigned n = 0;

	WARN_ON(!dentry->d_inode);
	if (WARN_ON(dentry == target))
		return;
	// Moving an entry below itself would make a loop in the tree.
	BUG_ON(d_ancestor(dentry, target));
	old_parent = dentry->d_parent;
	// Parent locks are taken from ancestor to descendant. If the old parent is above target, its
	// lock comes first; p == target means that both entries share one parent, whose lock must be
	// taken only once.
	p = d_ancestor(old_parent, target);
	if (IS_ROOT(dentry)) {
		BUG_ON(p);
		spin_lock(&target->d_parent->d_lock);
	} else if (!p) {
		spin_lock(&target->d_parent->d_lock);
		spin_lock(&old_parent->d_lock);
	} else {
		BUG_ON(p == dentry);
		spin_lock(&old_parent->d_lock);
		if (p != target)
			spin_lock(&target->d_parent->d_lock);
	}
	spin_lock(&dentry->d_lock);
	spin_lock(&target->d_lock);

	if (unlikely(d_in_lookup(target))) {
		// The target of a move can be an unfinished lookup, as when d_splice_alias puts an
		// existing directory in its place. The lookup ends here, and the window stays open until
		// dentry is hashed under the name.
		dir = target->d_parent->d_inode;
		n = start_dir_add(dir);
		__d_lookup_done(target);
	}

	raw_write_seqcount_begin(&dentry->d_seq);
	raw_write_seqcount_begin(&target->d_seq);

	// Both entries leave their buckets while the old parents and hashes are still in place, since
	// ___d_drop derives the bucket from them. They are hashed again only after names and parents
	// are final.
	if (!d_unhashed(dentry))
		___d_drop(dentry);
	if (!d_unhashed(target))
		___d_drop(target);

	dentry->d_parent = target->d_parent;
	if (!exchange) {
		dentry_copy_name(dentry, target);
		target->d_hash.pprev = NULL;
		// The new parent gains a child while target keeps its own reference there, and the old
		// parent loses one. A former root held no reference on itself, so there is nothing to
		// drop. An exchange leaves both counts as they were.
		dentry->d_parent->d_lockref.count++;
		if (dentry != old_parent)
			WARN_ON(!--old_parent->d_lockref.count);
	} else {
		target->d_parent = old_parent;
		dentry_swap_names(dentry, target);
		list_move(&target->d_child, &target->d_parent->d_subdirs);
		__d_rehash(target);
	}
	list_move(&dentry->d_child, &dentry->d_parent->d_subdirs);
	__d_rehash(dentry);
	dentry->d_flags &= ~DCACHE_ENCRYPTED_NAME;

	raw_write_seqcount_end(&target->d_seq);
	raw_write_seqcount_end(&dentry->d_seq);

	if (dir)
		end_dir_add(dir, n);
	// dentry->d_parent is the new parent by now. If it equals the old parent, only one lock was
	// taken, and if dentry was a root, old_parent is dentry itself, whose lock is released last.
	if (dentry->d_parent != old_parent)
		spin_unlock(&dentry->d_parent->d_lock);
	if (dentry != old_parent)
		spin_unlock(&old_parent->d_lock);
	spin_unlock(&target->d_lock);
	spin_unlock(&dentry->d_lock);
}

void d_move(struct dentry *dentry, struct dentry *target)
{
	write_seqlock(&rename_lock);
	dentry_move_common(dentry, target, false);
	write_sequnlock(&rename_lock);
}

void d_exchange(struct dentry *dentry1, struct dentry *dentry2)
{
	write_seqlock(&rename_lock);
	WARN_ON(!dentry1->d_inode);
	WARN_ON(!dentry2->d_inode);
	WARN_ON(IS_ROOT(dentry1));
	WARN_ON(IS_ROOT(dentry2));
	dentry_move_common(dentry1, dentry2, true);
	write_sequnlock(&rename_lock);
}

// rename_lock held: bring an existing directory alias to dentry's place. Pulling it out of
// another directory needs that directory's lock and the rename mutex; only try them here,
// and let the caller's lookup start over (-ESTALE) when they are busy.
static int dentry_unalias(struct dentry *dentry, struct dentry *alias)
{
	if (alias->d_parent == dentry->d_parent) {
		dentry_move_common(alias, dentry, false);
		return 0;
	}
	struct mutex *m1 = &dentry->d_sb->s_vfs_rename_mutex;
	if (!mutex_trylock(m1))
		return -ESTALE;
	// The semaphore's address is kept because the move changes alias->d_parent; up_read must
	// release the old directory, not the new one.
	struct rw_semaphore *m2 = &alias->d_parent->d_inode->i_rwsem;
	if (!down_read_trylock(m2)) {
		mutex_unlock(m1);
		return -ESTALE;
	}
	dentry_move_common(alias, dentry, false);
	up_read(m2);
	mutex_unlock(m1);
	return 0;
}

// Null means that dentry itself was hashed, with or without an inode. Otherwise the result is an
// error pointer or an existing directory alias, with a reference, that now stands in dentry's
// place. The inode reference is consumed either way.
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry)
{
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	BUG_ON(!d_unhashed(dentry));
	if (!inode)
		goto out;
	security_d_instantiate(dentry, inode);
	spin_lock(&inode->i_lock);
	if (S_ISDIR(inode->i_mode)) {
		struct dentry *nw = __d_find_any_alias(inode);
		if (unlikely(nw)) {
			// rename_lock is outside the inode lock in the lock order, so i_lock is dropped first.
			// The reference taken on the alias keeps it alive in between.
			spin_unlock(&inode->i_lock);
			write_seqlock(&rename_lock);
			// If looking up c in a/b yields the inode of a itself, moving that alias to a/b/c
			// would put a below itself. The lookup fails with -ELOOP instead.
			if (unlikely(d_ancestor(nw, dentry))) {
				write_sequnlock(&rename_lock);
				dput(nw);
				nw = (struct dentry *)ERR_PTR(-ELOOP);
				pr_warn_ratelimited("VFS: Lookup of '%s' in %s %s would have caused loop\n",
						    dentry->d_name.name, inode->i_sb->s_type->name, inode->i_sb->s_id);
			} else if (!IS_ROOT(nw)) {
				// The move drops the alias's reference on its old parent, and that could be the
				// last one. This extra reference keeps the directory, and the i_rwsem inside it,
				// until all locks are released.
				struct dentry *old_parent = dget(nw->d_parent);
				int err = dentry_unalias(dentry, nw);
				write_sequnlock(&rename_lock);
				if (err) {
					dput(nw);
					nw = (struct dentry *)ERR_PTR(err);
				}
				dput(old_parent);
			} else {
				dentry_move_common(nw, dentry, false);
				write_sequnlock(&rename_lock);
			}
			iput(inode);
			return nw;
		}
	}
out:
	if (inode)
		__d_add(dentry, inode);
	else
		d_add(dentry, NULL);
	return NULL;
}

struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name)
{
	// The name given here may differ from dentry's, for example in case, so an entry for it may
	// already exist. That entry is then returned and the inode reference is dropped.
	struct dentry *found = d_hash_and_lookup(dentry->d_parent, name);
	if (found) {
		iput(inode);
		return found;
	}
	if (d_in_lookup(dentry)) {
		// The wait queue of the current lookup is reused for the second name. If the result is not
		// in-lookup, another task has already settled that name and the inode is not needed.
		found = d_alloc_parallel(dentry->d_parent, name, dentry->d_wait);
		if (IS_ERR(found) || !d_in_lookup(found)) {
			iput(inode);
			return found;
		}
	} else {
		found = d_alloc(dentry->d_parent, name);
		if (!found) {
			iput(inode);
			return (struct dentry *)ERR_PTR(-ENOMEM);
		}
	}
	struct dentry *res = d_splice_alias(inode, found);
	if (res) {
		dput(found);
		return res;
	}
	return found;
}

void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry)
{
	spin_lock(&dentry->d_lock);
	name->name = dentry->d_name;
	if (unlikely(dname_external(dentry))) {
		// An external name is pinned by its count, so a later rename cannot free it. An inline
		// name must be copied, since a rename overwrites d_iname in place.
		atomic_inc(&dentry_external_name(dentry)->u.count);
	} else {
		memcpy(name->inline_name, dentry->d_iname, dentry->d_name.len + 1);
		name->name.name = name->inline_name;
	}
	spin_unlock(&dentry->d_lock);
}

void release_dentry_name_snapshot(struct name_snapshot *name)
{
	// The pointer itself tells whether a counted name is held. A snapshot must therefore not be
	// copied to another address by plain assignment: an inline one would then look external.
	if (unlikely(name->name.name != name->inline_name))
		ext_name_put(container_of(name->name.name, struct dentry_ext_name, name[0]));
}

/* ---- freeing ---- */

static void dentry_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(dentry_cache, container_of(head, struct dentry, d_u.d_rcu));
}

static void dentry_free_external_rcu(struct rcu_head *head)
{
	struct dentry *dentry = container_of(head, struct dentry, d_u.d_rcu);
	// The name goes first, because the pointer to it is stored in the entry.
	kfree(dentry_external_name(dentry));
	kmem_cache_free(dentry_cache, dentry);
}

void dentry_free(struct dentry *dentry)
{
	WARN_ON(!hlist_unhashed(&dentry->d_u.d_alias));
	if (unlikely(dname_external(dentry))) {
		struct dentry_ext_name *p = dentry_external_name(dentry);
		// If this entry was the last user of the external name, both are freed together after one
		// grace period. If others still share the name, only the entry is freed below.
		if (likely(atomic_dec_and_test(&p->u.count))) {
			call_rcu(&dentry->d_u.d_rcu, dentry_free_external_rcu);
			return;
		}
	}
	if (dentry->d_flags & DCACHE_NORCU)
		kmem_cache_free(dentry_cache, dentry);
	else
		call_rcu(&dentry->d_u.d_rcu, dentry_free_rcu);
}

// d_lock and i_lock held, the entry positive: it becomes negative; both locks are dropped
// and the inode reference the entry held goes.
void dentry_detach_inode(struct dentry *dentry)
{
	struct inode *inode = dentry->d_inode;
	raw_write_seqcount_begin(&dentry->d_seq);
	dentry->d_flags &= ~(DCACHE_ENTRY_TYPE | DCACHE_FALLTHRU);
	WRITE_ONCE(dentry->d_inode, NULL);
	// The reverse of the step in dentry_set_inode: an entry on the LRU has just become negative
	// and joins that count.
	if ((dentry->d_flags & (DCACHE_LRU_LIST | DCACHE_SHRINK_LIST)) == DCACHE_LRU_LIST)
		dentry_counter_add(dentry_negative_count, 1);
	raw_write_seqcount_end(&dentry->d_seq);
	hlist_del_init(&dentry->d_u.d_alias);
	spin_unlock(&dentry->d_lock);
	spin_unlock(&inode->i_lock);
	// The last name of an unlinked inode went: its watchers hear of the deletion.
	if (!inode->i_nlink)
		fsnotify_inoderemove(inode);
	// A file system that supplies d_iput takes over the duty of dropping the inode reference. This
	// happens after both locks are released, as does the notification above.
	if (dentry->d_op && dentry->d_op->d_iput)
		dentry->d_op->d_iput(dentry, inode);
	else
		iput(inode);
}

/* ---- start-up ---- */

void dcache_init_early(void)
{
	memset(in_lookup_table, 0, sizeof(in_lookup_table));
	unsigned int shift = 0;
	dentry_hash_table = (struct hlist_bl_head *)alloc_large_system_hash(
		"Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_EARLY | HASH_ZERO, &shift,
		NULL, 0, 0);
	// shift comes back as the base-2 logarithm of the bucket count, and d_hash needs the number of
	// hash bits to discard: 2^20 buckets leave 32 - 20 = 12.
	dentry_hash_shift = 32 - shift;
}

void dcache_init(void)
{
	// There is no constructor, so __d_alloc has to set up every field itself. Only the d_iname
	// range is declared for copies to and from user space, and SLAB_PANIC means the result needs
	// no null check.
	dentry_cache = kmem_cache_create_usercopy(
		"dentry", sizeof(struct dentry), 8, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_MEM_SPREAD | SLAB_ACCOUNT,
		offsetof(struct dentry, d_iname), DNAME_INLINE_LEN, NULL);
	// A build that did not size the table early (host tests) makes it now.
	if (!dentry_hash_table) {
		unsigned int shift = 0;
		dentry_hash_table = (struct hlist_bl_head *)alloc_large_system_hash(
			"Dentry cache", sizeof(struct hlist_bl_head), dhash_entries, 13, HASH_ZERO, &shift, NULL, 0, 0);
		dentry_hash_shift = 32 - shift;
	}
}
