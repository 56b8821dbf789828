/* mbcache: a reclaimable hint table of (key, value) pairs, so a file system can find a
 * metadata block whose contents it already wrote and share it instead of writing another.
 * Nothing here is authoritative: an entry may vanish under memory pressure at any time and
 * the caller re-checks the block before it shares it. */
#ifndef OMBRI_MBCACHE_H
#define OMBRI_MBCACHE_H

#include <ombri/atomic.h>
#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/list_bl.h>
#include <ombri/shrinker.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/workqueue.h>

/* e_flags bits */
#define MBE_REFERENCED_B 0 /* used since the last reclaim pass: survives one more */
#define MBE_REUSABLE_B 1   /* key lookups may hand it out */

struct mb_cache_entry {
	struct list_head e_list;          /* LRU link; empty when not listed */
	struct hlist_bl_node e_hash_list; /* hash chain link */
	atomic_t e_refcnt;                /* one for the table while hashed, one per user */
	u32 e_key;
	unsigned long e_flags;
	u64 e_value;
};

struct mb_cache {
	struct hlist_bl_head *c_hash;
	int c_bucket_bits;
	unsigned long c_max_entries;
	spinlock_t c_list_lock; /* guards c_list and c_entry_count; never taken under a chain lock */
	struct list_head c_list;
	unsigned long c_entry_count;
	struct shrinker c_shrink;
	struct work_struct c_shrink_work;
};

__BEGIN_DECLS
struct mb_cache *mb_cache_create(int bucket_bits);
void mb_cache_destroy(struct mb_cache *cache);
int mb_cache_entry_create(struct mb_cache *cache, gfp_t mask, u32 key, u64 value, bool reusable);
struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, u32 key, u64 value);
struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, u32 key);
struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache *cache, struct mb_cache_entry *entry);
void mb_cache_entry_delete(struct mb_cache *cache, u32 key, u64 value);
struct mb_cache_entry *mb_cache_entry_delete_or_get(struct mb_cache *cache, u32 key, u64 value);
void mb_cache_entry_wait_unused(struct mb_cache_entry *entry);
void mb_cache_entry_touch(struct mb_cache *cache, struct mb_cache_entry *entry);
void __mb_cache_entry_free(struct mb_cache *cache, struct mb_cache_entry *entry);
void mb_cache_entry_put(struct mb_cache *cache, struct mb_cache_entry *entry);
/* Frees up to nr unused, untouched entries from the LRU head; the number freed. */
unsigned long mb_cache_shrink_entries(struct mb_cache *cache, unsigned long nr);
/* Makes the entries' slab; run once at start-up. */
int mbcache_init(void);
__END_DECLS

#endif
