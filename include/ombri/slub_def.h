/* SLUB's descriptors: the cache, its per-CPU state and its node record. */
#ifndef OMBRI_SLUB_DEF_H
#define OMBRI_SLUB_DEF_H

#include <ombri/slab.h>
#include <ombri/list.h>
#include <ombri/spinlock.h>
#include <ombri/percpu.h>
#include <ombri/mm_types.h>
#include <ombri/kobject.h>

/* Order in the upper 16 bits, objects per slab in the lower 16. */
struct kmem_cache_order_objects {
	unsigned int x;
};

struct kmem_cache_cpu {
	void **freelist;
	unsigned long tid;
	struct page *page;
	struct page *partial;
} __attribute__((aligned(16)));

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
};

struct kmem_cache {
	struct kmem_cache_cpu __percpu *cpu_slab;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;
	unsigned int object_size;
	unsigned int offset;
	unsigned int cpu_partial;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects max;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *);
	unsigned int inuse;
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	struct list_head list;
	unsigned long random;
	unsigned int *random_seq;
	unsigned int useroffset;
	unsigned int usersize;
	/* The directory under /sys/kernel/slab; its last reference frees the cache once the
	 * directory exists (before that the cache is freed directly). */
	struct kobject kobj;
	/* The longest text written to one of the cache's files. */
	unsigned int max_attr_size;
	struct kmem_cache_node *node[1];
};

/* The slab state changes by one 16-byte swap of the free chain and its counts. */
#define __CMPXCHG_DOUBLE 0x40000000U

enum slab_state {
	SLAB_BOOT_DOWN = 0,
	SLAB_BOOT_PARTIAL = 1,
	SLAB_BOOT_UP = 3,
	SLAB_BOOT_FULL = 4,
};

__BEGIN_DECLS
extern enum slab_state slab_boot_state;
extern struct list_head slab_cache_list;
extern struct kmem_cache *kmalloc_caches[2][14];
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
static inline unsigned int oo_order(struct kmem_cache_order_objects x) { return x.x >> 16; }
static inline unsigned int oo_objects(struct kmem_cache_order_objects x) { return x.x & 0xffff; }
/* The stored (hardened) form of a free pointer kept at ptr_addr. */
unsigned long slub_freeptr_encode(const struct kmem_cache *s, const void *ptr, unsigned long ptr_addr);
int slub_cache_shutdown(struct kmem_cache *s);
void slub_flush_cpu(struct kmem_cache *s);
/* The layout again with the slab order forced, and the freelist permutation rebuilt for the
 * new object count; false when the order holds no object. */
bool slub_force_order(struct kmem_cache *s, unsigned int order);
/* The cache's directory under /sys/kernel/slab (once the allocator is fully up), its
 * removal from the tree and the drop of the reference that frees the cache. */
int sysfs_slab_add(struct kmem_cache *s);
void sysfs_slab_unlink(struct kmem_cache *s);
void sysfs_slab_release(struct kmem_cache *s);
/* Frees a cache's memory, name and record: the directory's release, or destroy itself. */
void slub_cache_free(struct kmem_cache *s);
#ifdef OMBRI_HOST
/* Host tests: called by the fast paths between the read of the CPU's record and the swap,
 * where a task may be preempted and moved to another CPU. */
extern void (*slub_test_before_swap)(struct kmem_cache *s);
#endif
/* Host port: forget every cache, with the memory they lived in. */
void slab_host_reset(void);
__END_DECLS

#endif
