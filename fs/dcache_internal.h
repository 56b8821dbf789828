// What the dentry cache's own files share: the external name record, the counters and the
// steps that the reclaim half and the core half both take.
#ifndef OMBRI_FS_DCACHE_INTERNAL_H
#define OMBRI_FS_DCACHE_INTERNAL_H

#include <ombri/fs.h>
#include <ombri/atomic.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>

// A long name, shared by every entry that carries it (a rename onto a long name takes a
// reference instead of copying). The count's word becomes the RCU head once it is unused.
struct dentry_ext_name {
	union {
		atomic_t count;
		struct rcu_head head;
	} u;
	unsigned char name[];
};

static inline struct dentry_ext_name *dentry_external_name(const struct dentry *dentry)
{
	return container_of(dentry->d_name.name, struct dentry_ext_name, name[0]);
}
static inline bool dname_external(const struct dentry *dentry)
{
	return dentry->d_name.name != dentry->d_iname;
}

__BEGIN_DECLS
DECLARE_PER_CPU(long, dentry_count);
DECLARE_PER_CPU(long, dentry_unused_count);
DECLARE_PER_CPU(long, dentry_negative_count);

// d_lock, the parent's d_lock and the inode's i_lock held: the entry is destroyed. Returns
// the parent (whose reference the entry held), or NULL for a root.
struct dentry *dentry_destroy(struct dentry *dentry);
void dentry_free(struct dentry *dentry);
void dentry_lru_insert(struct dentry *dentry);
void dentry_lru_remove(struct dentry *dentry);
void dentry_detach_inode(struct dentry *dentry);
// Ordered re-locking of an entry whose d_lock is held: takes the inode's i_lock and the
// parent's d_lock. False (nothing more held) when the entry changed meanwhile.
bool dentry_lock_for_kill(struct dentry *dentry);
void dentry_unlock_for_kill(struct dentry *dentry);
// d_lock held, count 1: whether the entry stays cached once unused.
bool dentry_retain(struct dentry *dentry);
__END_DECLS

#define dentry_counter_add(var, n)                  \
	do {                                        \
		preempt_disable();                  \
		*this_cpu_ptr(&(var)) += (n);       \
		preempt_enable();                   \
	} while (0)

#endif
