/* Name records of the directory tree (dentries), their cache, and the hash that every path
 * component goes through. A dentry binds a name under a parent to an inode, or records that
 * the name is absent (a negative entry). */
#ifndef OMBRI_DCACHE_H
#define OMBRI_DCACHE_H

#include <ombri/types.h>
#include <ombri/list.h>
#include <ombri/list_bl.h>
#include <ombri/lockref.h>
#include <ombri/seqlock.h>
#include <ombri/spinlock.h>
#include <ombri/rcupdate.h>
#include <ombri/wait.h>

/* Describes the directory tree as the path walk sees it: dentries that tie a hashed name under a
   parent to an inode or to nothing. A lookup hashes a component into a qstr and searches under the
   parent, and an entry still being looked up is marked in d_flags until d_lookup_done ends that
   state. Each dentry has one spinlock, sharing a word with its reference count, which guards its
   flags. The inline predicates read flags, hash linkage or the inode pointer without locking, so
   their answers can be out of date unless the caller holds something that keeps the dentry still. */
struct inode;
struct super_block;
struct path;
struct vfsmount;
struct dentry;

/* A path component: hash and length travel together as one 64-bit word so lookups compare
 * both at once. The name need not be NUL-terminated inside a longer path. */
#define HASH_LEN_DECLARE u32 hash; u32 len
/* The cast drops the upper 32 bits, which leaves the hash. */
#define hashlen_hash(hashlen) ((u32)(hashlen))
#define hashlen_len(hashlen) ((u32)((hashlen) >> 32))
/* len is widened before the shift, as shifting a 32-bit value by 32 is undefined. Hash 0x1234 with
   length 3 gives 0x0000000300001234. */
#define hashlen_create(hash, len) ((u64)(len) << 32 | (u32)(hash))

/* The union lets hash and length be set separately and compared as one word. Equal words only make
   equal names likely; the bytes behind name must still be compared. */
struct qstr {
	union {
		struct {
			HASH_LEN_DECLARE;
		};
		u64 hash_len;
	};
	const unsigned char *name;
};
/* These two offsets agree with hashlen_create only on a little-endian machine, where the member at
   offset 0 is the low half of the word. */
static_assert(__builtin_offsetof(struct qstr, hash) == 0, "hash in the low half");
static_assert(__builtin_offsetof(struct qstr, len) == 4, "length in the high half");

/* The hash is left at 0, so it must be computed before the name is used for a lookup. The inner
   braces open the union and the anonymous struct. */
#define QSTR_INIT(n, l) {{{.hash = 0, .len = (l)}}, (const unsigned char *)(n)}

__BEGIN_DECLS
extern const struct qstr empty_name;
extern const struct qstr slash_name;
__END_DECLS

#define DNAME_INLINE_LEN 32

struct dentry_operations {
	int (*d_revalidate)(struct dentry *dentry, unsigned int flags);
	int (*d_weak_revalidate)(struct dentry *dentry, unsigned int flags);
	/* name is not const, so an implementation can store its own hash in it. A file system whose
	   d_compare accepts different spellings needs that, because names that count as equal must
	   fall into the same bucket. */
	int (*d_hash)(const struct dentry *parent, struct qstr *name);
	/* The candidate's name comes as len and str beside the dentry, so a caller can pass a pair it
	   has read itself. */
	int (*d_compare)(const struct dentry *dentry, unsigned int len, const char *str,
			 const struct qstr *name);
	int (*d_delete)(const struct dentry *dentry);
	int (*d_init)(struct dentry *dentry);
	void (*d_release)(struct dentry *dentry);
	void (*d_prune)(struct dentry *dentry);
	void (*d_iput)(struct dentry *dentry, struct inode *inode);
	char *(*d_dname)(struct dentry *dentry, char *buffer, int size);
	struct vfsmount *(*d_automount)(struct path *path);
	int (*d_manage)(const struct path *path, bool rcu);
	struct dentry *(*d_real)(struct dentry *dentry, const struct inode *inode);
	void (*d_canonical_path)(const struct path *path, struct path *out);
	void *reserved[4];
} __aligned(64);

struct dentry {
	unsigned int d_flags;          /* under d_lock */
	/* A reader without d_lock samples this count, reads the fields, and checks the count again; if
	   it has changed, what was read may be a mixture of old and new and must be discarded. */
	seqcount_t d_seq;              /* bumped around changes of name, parent and inode */
	struct hlist_bl_node d_hash;   /* name-hash bucket (or the superblock's s_roots) */
	struct dentry *d_parent;       /* a root points at itself */
	struct qstr d_name;
	struct inode *d_inode;         /* NULL for a negative entry */
	/* The 32 bytes hold a name of at most 31 characters and its NUL. */
	unsigned char d_iname[DNAME_INLINE_LEN]; /* short names live here, always NUL-ended */
	struct lockref d_lockref;      /* d_lock and the reference count in one word */
	const struct dentry_operations *d_op;
	struct super_block *d_sb;
	unsigned long d_time;          /* the file system's own (revalidation stamps) */
	void *d_fsdata;
	/* One storage for two uses: a dentry in lookup cannot be on an LRU or dispose list, since
	   linking it would overwrite d_wait. */
	union {
		struct list_head d_lru;          /* the superblock's LRU, or a dispose list */
		struct wait_queue_head *d_wait;  /* while in-lookup: who waits for the result */
	};
	/* The parent's d_subdirs is the list head and each child's d_child is the link in it. */
	struct list_head d_child;      /* in the parent's d_subdirs */
	struct list_head d_subdirs;
	/* The three uses must follow one another in time. An entry has to leave the in-lookup table
	   before it is linked as an alias, and leave the inode's alias list before d_rcu is used to
	   free it. */
	union {
		struct hlist_node d_alias;            /* in the inode's i_dentry */
		struct hlist_bl_node d_in_lookup_hash; /* in the in-lookup table */
		struct rcu_head d_rcu;
	} d_u;
	u64 reserved[2];
};

/* A textual macro, so that dentry->d_lock reaches the lock inside the lockref. It rewrites the
   identifier d_lock wherever this header is included. */
#define d_lock d_lockref.lock
/* Expands to the member itself and can be assigned to, unlike d_count, which returns a value. */
#define d_count_of(dentry) ((dentry)->d_lockref.count)

/* d_flags */
#define DCACHE_OP_HASH 0x00000001
#define DCACHE_OP_COMPARE 0x00000002
#define DCACHE_OP_REVALIDATE 0x00000004
#define DCACHE_OP_DELETE 0x00000008
#define DCACHE_OP_PRUNE 0x00000010
#define DCACHE_DISCONNECTED 0x00000020
#define DCACHE_REFERENCED 0x00000040
#define DCACHE_CANT_MOUNT 0x00000100
#define DCACHE_GENOCIDE 0x00000200
#define DCACHE_SHRINK_LIST 0x00000400
#define DCACHE_OP_WEAK_REVALIDATE 0x00000800
#define DCACHE_NFSFS_RENAMED 0x00001000
#define DCACHE_COOKIE 0x00002000 /* a directory cookie's record holds the dentry */
#define DCACHE_FSNOTIFY_PARENT_WATCHED 0x00004000
#define DCACHE_DENTRY_KILLED 0x00008000
#define DCACHE_MOUNTED 0x00010000
#define DCACHE_NEED_AUTOMOUNT 0x00020000
#define DCACHE_MANAGE_TRANSIT 0x00040000
/* Lets d_managed test for the three conditions with a single mask, 0x00070000. */
#define DCACHE_MANAGED_DENTRY (DCACHE_MOUNTED | DCACHE_NEED_AUTOMOUNT | DCACHE_MANAGE_TRANSIT)
#define DCACHE_LRU_LIST 0x00080000
/* A three-bit number, not three flags: mask with this first and compare the whole value. Testing
   the DCACHE_DIRECTORY_TYPE bit alone would also match autodir (0x00300000) and symlink
   (0x00600000). */
#define DCACHE_ENTRY_TYPE 0x00700000
/* Being zero, this is the type of a dentry on which no type has been set. */
#define DCACHE_MISS_TYPE 0x00000000
#define DCACHE_WHITEOUT_TYPE 0x00100000
#define DCACHE_DIRECTORY_TYPE 0x00200000
#define DCACHE_AUTODIR_TYPE 0x00300000
#define DCACHE_REGULAR_TYPE 0x00400000
#define DCACHE_SPECIAL_TYPE 0x00500000
#define DCACHE_SYMLINK_TYPE 0x00600000
#define DCACHE_MAY_FREE 0x00800000
#define DCACHE_FALLTHRU 0x01000000
#define DCACHE_ENCRYPTED_NAME 0x02000000
#define DCACHE_OP_REAL 0x04000000
#define DCACHE_PAR_LOOKUP 0x10000000
#define DCACHE_DENTRY_CURSOR 0x20000000
#define DCACHE_NORCU 0x40000000

/* A stable copy of a dentry's name across a rename. */
struct name_snapshot {
	struct qstr name;
	/* As large as d_iname, so any inline name fits. If name points into this array, a plain copy
	   of the structure would still point into the old one. */
	unsigned char inline_name[DNAME_INLINE_LEN];
};

/* What the shrinkers and sysctls read: sums of per-CPU counters, clamped at 0. */
struct dentry_stat_t {
	long nr_dentry;
	long nr_unused;
	long age_limit;
	long want_pages;
	long nr_negative;
	long dummy;
};

__BEGIN_DECLS
extern seqlock_t rename_lock;
extern struct dentry_stat_t dentry_stat;
extern int sysctl_vfs_cache_pressure;

/* Name hash; the salt is the parent dentry's address or NULL. */
u32 full_name_hash(const void *salt, const char *name, unsigned int len);
/* Returns hash and length packed as hash_len. With the parent as salt, the same name hashes
   differently under another parent, so a stored value cannot be carried over to a new one. */
u64 hashlen_string(const void *salt, const char *name);
/* The hash of one path component: the bytes up to the first '/' or NUL. Returns hash_len. */
u64 hash_name(const void *salt, const char *name);

/* References and aliases */
struct dentry *dget_parent(struct dentry *dentry);
void dput(struct dentry *dentry);
void dput_onto_list(struct dentry *dentry, struct list_head *list);
struct dentry *d_find_any_alias(struct inode *inode);
struct dentry *d_find_alias(struct inode *inode);
void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op);
void d_set_fallthru(struct dentry *dentry);

/* Allocation and instantiation */
struct dentry *d_alloc(struct dentry *parent, const struct qstr *name);
struct dentry *d_alloc_anon(struct super_block *sb);
struct dentry *d_alloc_name(struct dentry *parent, const char *name);
struct dentry *dentry_alloc_cursor(struct dentry *parent);
struct dentry *dentry_alloc_pseudo(struct super_block *sb, const struct qstr *name);
void d_instantiate(struct dentry *dentry, struct inode *inode);
void d_instantiate_new(struct dentry *dentry, struct inode *inode);
void d_add(struct dentry *dentry, struct inode *inode);
struct dentry *d_make_root(struct inode *root_inode);
struct dentry *d_instantiate_anon(struct dentry *dentry, struct inode *inode);
struct dentry *d_obtain_alias(struct inode *inode);
struct dentry *d_obtain_root(struct inode *inode);
struct dentry *d_splice_alias(struct inode *inode, struct dentry *dentry);
struct dentry *d_add_ci(struct dentry *dentry, struct inode *inode, struct qstr *name);
struct dentry *d_exact_alias(struct dentry *entry, struct inode *inode);
void d_tmpfile(struct dentry *dentry, struct inode *inode);

/* Lookup */
struct dentry *__d_lookup_rcu(const struct dentry *parent, const struct qstr *name, unsigned *seqp);
struct dentry *__d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_lookup(const struct dentry *parent, const struct qstr *name);
struct dentry *d_hash_and_lookup(struct dentry *dir, struct qstr *name);
struct dentry *d_alloc_parallel(struct dentry *parent, const struct qstr *name,
				struct wait_queue_head *wq);
/* Expects d_lock to be held; d_lookup_done is the wrapper that takes it. */
void __d_lookup_done(struct dentry *dentry);
struct dentry *d_ancestor(struct dentry *p1, struct dentry *p2);
bool is_subdir(struct dentry *new_dentry, struct dentry *old_dentry);

/* Removal and moving */
void __d_drop(struct dentry *dentry);
void d_drop(struct dentry *dentry);
void d_rehash(struct dentry *dentry);
void d_delete(struct dentry *dentry);
void d_move(struct dentry *dentry, struct dentry *target);
void d_exchange(struct dentry *dentry1, struct dentry *dentry2);
void take_dentry_name_snapshot(struct name_snapshot *name, struct dentry *dentry);
/* To be called once for each take_dentry_name_snapshot, when the name is no longer needed. */
void release_dentry_name_snapshot(struct name_snapshot *name);

/* Reclaim and teardown */
void d_prune_aliases(struct inode *inode);
void shrink_dcache_sb(struct super_block *sb);
void shrink_dcache_parent(struct dentry *parent);
void shrink_dcache_for_umount(struct super_block *sb);
void d_invalidate(struct dentry *dentry);
int path_has_submounts(const struct path *parent);
void d_genocide(struct dentry *root);
int dentry_mark_mounted(struct dentry *dentry);
struct shrink_control;
long dcache_sb_scan(struct super_block *sb, struct shrink_control *sc);
long dentry_count_sum(void);
long dentry_unused_sum(void);
long dentry_negative_sum(void);

/* Start-up */
void dcache_init_early(void);
void dcache_init(void);
extern struct kmem_cache *names_cachep;
__END_DECLS

/* Inline helpers */
static inline struct dentry *dget_dlock(struct dentry *dentry)
{
	/* A plain increment, so the caller must hold d_lock. NULL is passed through. */
	if (dentry)
		dentry->d_lockref.count++;
	return dentry;
}
/* Takes a reference without d_lock held by the caller. lockref_get does not check for a dead
   count, so the dentry must already be kept alive by another reference or a lock. */
static inline struct dentry *dget(struct dentry *dentry)
{
	if (dentry)
		lockref_get(&dentry->d_lockref);
	return dentry;
}
static inline unsigned d_count(const struct dentry *dentry) { return dentry->d_lockref.count; }
static inline bool IS_ROOT(const struct dentry *dentry) { return dentry == dentry->d_parent; }
static inline bool d_unhashed(const struct dentry *dentry) { return hlist_bl_unhashed(&dentry->d_hash); }
/* A root is excluded because being unhashed does not mean that it was removed: for an unhashed
   root d_unhashed is true and this is false. */
static inline bool d_unlinked(const struct dentry *dentry) { return d_unhashed(dentry) && !IS_ROOT(dentry); }
static inline bool d_mountpoint(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MOUNTED; }
static inline bool d_managed(const struct dentry *dentry) { return dentry->d_flags & DCACHE_MANAGED_DENTRY; }
/* Conversion to bool turns any non-zero result into true, so a high bit such as 0x10000000 is not
   lost. */
static inline bool d_in_lookup(const struct dentry *dentry) { return dentry->d_flags & DCACHE_PAR_LOOKUP; }
static inline bool cant_mount(const struct dentry *dentry) { return dentry->d_flags & DCACHE_CANT_MOUNT; }
static inline unsigned __d_entry_type(const struct dentry *dentry) { return dentry->d_flags & DCACHE_ENTRY_TYPE; }
static inline bool d_is_miss(const struct dentry *d) { return __d_entry_type(d) == DCACHE_MISS_TYPE; }
static inline bool d_is_whiteout(const struct dentry *d) { return __d_entry_type(d) == DCACHE_WHITEOUT_TYPE; }
/* False for an autodir, which d_is_dir does accept. */
static inline bool d_can_lookup(const struct dentry *d) { return __d_entry_type(d) == DCACHE_DIRECTORY_TYPE; }
static inline bool d_is_autodir(const struct dentry *d) { return __d_entry_type(d) == DCACHE_AUTODIR_TYPE; }
static inline bool d_is_dir(const struct dentry *d) { return d_can_lookup(d) || d_is_autodir(d); }
static inline bool d_is_symlink(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SYMLINK_TYPE; }
static inline bool d_is_reg(const struct dentry *d) { return __d_entry_type(d) == DCACHE_REGULAR_TYPE; }
static inline bool d_is_special(const struct dentry *d) { return __d_entry_type(d) == DCACHE_SPECIAL_TYPE; }
static inline bool d_is_file(const struct dentry *d) { return d_is_reg(d) || d_is_special(d); }
static inline bool d_is_negative(const struct dentry *d) { return d_is_miss(d); }
/* Judges by the type bits alone, so a whiteout counts as positive even when it has no inode. */
static inline bool d_is_positive(const struct dentry *d) { return !d_is_negative(d); }
/* Looks at the inode pointer rather than the type. For a whiteout without an inode this is true
   while d_is_negative is false. */
static inline bool d_really_is_negative(const struct dentry *d) { return d->d_inode == NULL; }
static inline bool d_really_is_positive(const struct dentry *d) { return d->d_inode != NULL; }
static inline struct inode *d_inode(const struct dentry *dentry) { return dentry->d_inode; }
/* READ_ONCE makes this a single load, for readers without a lock while the pointer may change. The
   result may be NULL and should be tested from the returned copy, not by reading again. */
static inline struct inode *d_inode_rcu(const struct dentry *dentry) { return READ_ONCE(dentry->d_inode); }
static inline struct inode *d_backing_inode(const struct dentry *dentry) { return dentry->d_inode; }
static inline bool simple_positive(const struct dentry *dentry)
{
	/* Requires both an inode and a place in the hash, so a dentry that still has its inode but was
	   dropped does not pass. */
	return d_really_is_positive(dentry) && !d_unhashed(dentry);
}
static inline void d_lookup_done(struct dentry *dentry)
{
	/* Tested before locking, so that an entry not in lookup costs no lock operation. */
	if (d_in_lookup(dentry)) {
		spin_lock(&dentry->d_lock);
		__d_lookup_done(dentry);
		spin_unlock(&dentry->d_lock);
	}
}
static inline void dont_mount(struct dentry *dentry)
{
	/* Setting a bit reads and writes back the whole flags word; without the lock a concurrent
	   change to another bit could be lost. */
	spin_lock(&dentry->d_lock);
	dentry->d_flags |= DCACHE_CANT_MOUNT;
	spin_unlock(&dentry->d_lock);
}
static inline int d_unhashed_or_dead(const struct dentry *dentry)
{
	/* Covers both ways of being out of use: no longer findable by name, or marked dead through the
	   reference count. */
	return d_unhashed(dentry) || __lockref_is_dead(&dentry->d_lockref);
}

#endif
