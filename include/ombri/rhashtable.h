/* Resizable hash tables: lookups under RCU without locks, inserts and removals under one
 * bucket's bit lock, resizing in a work item that moves entries one at a time into a chain
 * of future tables while lookups and updates go on. The rhltable form keeps objects of
 * equal keys in a list off one entry. The fast paths are the inlines below. */
#ifndef OMBRI_RHASHTABLE_H
#define OMBRI_RHASHTABLE_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/bottom_half.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/jhash.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/workqueue.h>
#include <asm/processor.h>

struct rhash_head {
	struct rhash_head *next;
};

struct rhlist_head {
	struct rhash_head rhead;
	struct rhlist_head *next; /* the next object of the same key */
};

/* A bucket head: the first entry with bit 0 as the bucket's lock. */
struct rhash_lock_head;

struct bucket_table {
	unsigned int size;
	unsigned int nest;
	u32 hash_rnd;
	struct list_head walkers;
	struct rcu_head rcu;
	struct bucket_table *future_tbl;
	alignas(64) struct rhash_lock_head *buckets[];
};

struct rhashtable;
struct rhashtable_compare_arg {
	struct rhashtable *ht;
	const void *key;
};

typedef u32 (*rht_hashfn_t)(const void *data, u32 len, u32 seed);
typedef u32 (*rht_obj_hashfn_t)(const void *data, u32 len, u32 seed);
typedef int (*rht_obj_cmpfn_t)(struct rhashtable_compare_arg *arg, const void *obj);

struct rhashtable_params {
	u16 nelem_hint;
	u16 key_len;
	u16 key_offset;
	u16 head_offset;
	unsigned int max_size;
	u16 min_size;
	bool automatic_shrinking;
	rht_hashfn_t hashfn;
	rht_obj_hashfn_t obj_hashfn;
	rht_obj_cmpfn_t obj_cmpfn;
};

struct rhashtable {
	struct bucket_table *tbl;
	unsigned int key_len; /* handed to the hash: bytes, or words for the word hash */
	unsigned int max_elems;
	struct rhashtable_params p;
	bool rhlist;
	struct work_struct run_work;
	struct mutex mutex; /* serialises resizes and teardown */
	spinlock_t lock;    /* walker lists */
	atomic_t nelems;
};

struct rhltable {
	struct rhashtable ht;
};

struct rhashtable_walker {
	struct list_head list;
	struct bucket_table *tbl;
};

struct rhashtable_iter {
	struct rhashtable *ht;
	struct rhash_head *p;
	struct rhlist_head *list;
	struct rhashtable_walker walker;
	unsigned int slot;
	unsigned int skip;
	bool end_of_table;
};

#define RHT_ELASTICITY 16u

__BEGIN_DECLS
int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params);
int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params);
void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj);
u32 rhashtable_jhash2(const void *key, u32 length, u32 seed);
void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter);
void rhashtable_walk_exit(struct rhashtable_iter *iter);
int rhashtable_walk_start_check(struct rhashtable_iter *iter);
void *rhashtable_walk_next(struct rhashtable_iter *iter);
void *rhashtable_walk_peek(struct rhashtable_iter *iter);
void rhashtable_walk_stop(struct rhashtable_iter *iter);
void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg);
void rhashtable_destroy(struct rhashtable *ht);
__END_DECLS

static inline void rhashtable_walk_start(struct rhashtable_iter *iter) { (void)rhashtable_walk_start_check(iter); }

/* Chain ends: the bucket's own address with bit 0 set, so a reader knows whose end it is. */
static __always_inline struct rhash_head *rht_nulls_marker(const void *bkt)
{
	return (struct rhash_head *)((unsigned long)bkt | 1);
}
static __always_inline bool rht_is_a_nulls(const struct rhash_head *p) { return (unsigned long)p & 1; }
static __always_inline void *rht_obj(const struct rhashtable *ht, const struct rhash_head *he)
{
	return (char *)he - ht->p.head_offset;
}

static __always_inline unsigned int rht_bucket_index(const struct bucket_table *tbl, unsigned int hash)
{
	return hash & (tbl->size - 1);
}

static __always_inline unsigned int rht_key_get_hash(struct rhashtable *ht, const void *key, u32 hash_rnd)
{
	// The default hash of word-sized keys is computed in place: an indirect call costs a
	// lookup as much as the hash itself.
	if (likely(ht->p.hashfn == rhashtable_jhash2)) {
		// One- and two-word keys get the hash's straight-line forms.
		if (ht->key_len == 1)
			return jhash2((const u32 *)key, 1, hash_rnd);
		if (ht->key_len == 2)
			return jhash2((const u32 *)key, 2, hash_rnd);
		return jhash2((const u32 *)key, ht->key_len, hash_rnd);
	}
	return ht->p.hashfn(key, ht->key_len, hash_rnd);
}
static __always_inline unsigned int rht_key_hashfn(struct rhashtable *ht, const struct bucket_table *tbl, const void *key)
{
	return rht_bucket_index(tbl, rht_key_get_hash(ht, key, tbl->hash_rnd));
}
static inline unsigned int rht_head_hashfn(struct rhashtable *ht, const struct bucket_table *tbl,
					   const struct rhash_head *he)
{
	const char *ptr = (const char *)rht_obj(ht, he);
	if (ht->p.obj_hashfn)
		return rht_bucket_index(tbl, ht->p.obj_hashfn(ptr, ht->key_len, tbl->hash_rnd));
	return rht_key_hashfn(ht, tbl, ptr + ht->p.key_offset);
}

static inline bool rht_grow_above_75(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > (tbl->size / 4 * 3) &&
	       (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_shrink_below_30(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) < (tbl->size * 3 / 10) && tbl->size > ht->p.min_size;
}
static inline bool rht_grow_above_100(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	return (unsigned int)atomic_read(&ht->nelems) > tbl->size && (!ht->p.max_size || tbl->size < ht->p.max_size);
}
static inline bool rht_grow_above_max(const struct rhashtable *ht, const struct bucket_table *tbl)
{
	(void)tbl;
	return (unsigned int)atomic_read(&ht->nelems) >= ht->max_elems;
}

/* A nested table, made when a flat bucket array could not be had in atomic context:
 * pages of 512 pointers, the last level holding the bucket heads. */
union nested_table {
	union nested_table *table;
	struct rhash_lock_head *bucket;
};

__BEGIN_DECLS
struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash);
struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash);
__END_DECLS

/* Bucket slots and their bit lock, taken with bottom halves off. For reading, an absent
 * nested page reads as one shared empty bucket; the _var form gives NULL there (nothing to
 * lock), and the _insert form makes the page, NULL when that fails. */
static __always_inline struct rhash_lock_head **rht_bucket(struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
static inline struct rhash_lock_head **rht_bucket_var(struct bucket_table *tbl, unsigned int hash)
{
	return unlikely(tbl->nest) ? __rht_bucket_nested(tbl, hash) : &tbl->buckets[hash];
}
static inline struct rhash_lock_head **rht_bucket_insert(struct rhashtable *ht, struct bucket_table *tbl,
							 unsigned int hash)
{
	return unlikely(tbl->nest) ? rht_bucket_nested_insert(ht, tbl, hash) : &tbl->buckets[hash];
}
static inline void rht_lock(struct rhash_lock_head **bkt)
{
	local_bh_disable();
	while (__atomic_fetch_or((unsigned long *)bkt, 1UL, __ATOMIC_ACQUIRE) & 1)
		cpu_relax();
}
static inline void rht_unlock(struct rhash_lock_head **bkt)
{
	__atomic_fetch_and((unsigned long *)bkt, ~1UL, __ATOMIC_RELEASE);
	local_bh_enable();
}
/* The first entry, or the bucket's end marker for an empty bucket. */
static __always_inline struct rhash_head *rht_ptr(struct rhash_lock_head *const *bkt)
{
	unsigned long p = __atomic_load_n((const unsigned long *)bkt, __ATOMIC_ACQUIRE) & ~1UL;
	return p ? (struct rhash_head *)p : rht_nulls_marker(bkt);
}
/* Publishes a new first entry with the lock still held. */
static inline void rht_assign_locked(struct rhash_lock_head **bkt, struct rhash_head *obj)
{
	if (rht_is_a_nulls(obj))
		obj = NULL;
	__atomic_store_n((unsigned long *)bkt, (unsigned long)obj | 1, __ATOMIC_RELEASE);
}
/* Publishes a new first entry and drops the lock in one release store. */
static inline void rht_assign_unlock(struct rhash_lock_head **bkt, struct rhash_head *obj)
{
	if (rht_is_a_nulls(obj))
		obj = NULL;
	__atomic_store_n((unsigned long *)bkt, (unsigned long)obj, __ATOMIC_RELEASE);
	local_bh_enable();
}

static __always_inline int rhashtable_compare(struct rhashtable_compare_arg *arg, const void *obj)
{
	struct rhashtable *ht = arg->ht;
	const char *ptr = (const char *)obj + ht->p.key_offset;
	// Keys of one or two words, the common case, compare as integers rather than bytes.
	switch (ht->p.key_len) {
	case sizeof(u32): {
		u32 a, b;
		__builtin_memcpy(&a, ptr, sizeof(a));
		__builtin_memcpy(&b, arg->key, sizeof(b));
		return a != b;
	}
	case sizeof(u64): {
		u64 a, b;
		__builtin_memcpy(&a, ptr, sizeof(a));
		__builtin_memcpy(&b, arg->key, sizeof(b));
		return a != b;
	}
	}
	return memcmp(ptr, arg->key, ht->p.key_len);
}
static __always_inline bool rht_key_differs(struct rhashtable *ht, const void *key, struct rhash_head *he)
{
	struct rhashtable_compare_arg arg = { ht, key };
	return ht->p.obj_cmpfn ? ht->p.obj_cmpfn(&arg, rht_obj(ht, he)) : rhashtable_compare(&arg, rht_obj(ht, he));
}

/* The first entry of key across the current and future tables; call under RCU. */
static __always_inline struct rhash_head *__rhashtable_lookup(struct rhashtable *ht, const void *key)
{
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	do {
		unsigned int hash = rht_key_hashfn(ht, tbl, key);
		struct rhash_lock_head **bkt = rht_bucket(tbl, hash);
		struct rhash_head *he;
		do {
			for (he = rht_ptr(bkt); !rht_is_a_nulls(he); he = READ_ONCE(he->next))
				if (!rht_key_differs(ht, key, he))
					return he;
			// An end that is not this bucket's: the entry moved meanwhile; walk again.
		} while (he != rht_nulls_marker(bkt));
		smp_rmb();
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return NULL;
}

static __always_inline void *rhashtable_lookup(struct rhashtable *ht, const void *key)
{
	struct rhash_head *he = __rhashtable_lookup(ht, key);
	return he ? rht_obj(ht, he) : NULL;
}
static __always_inline void *rhashtable_lookup_fast(struct rhashtable *ht, const void *key)
{
	rcu_read_lock();
	void *obj = rhashtable_lookup(ht, key);
	rcu_read_unlock();
	return obj;
}
static inline struct rhlist_head *rhltable_lookup(struct rhltable *hlt, const void *key)
{
	struct rhash_head *he = __rhashtable_lookup(&hlt->ht, key);
	return he ? container_of(he, struct rhlist_head, rhead) : NULL;
}

/* NULL when inserted, the existing object (key given, plain table), or an error pointer. */
static inline void *__rhashtable_insert_fast(struct rhashtable *ht, const void *key, struct rhash_head *obj,
					     bool rhlist)
{
	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	unsigned int hash = rht_head_hashfn(ht, tbl, obj);
	struct rhash_lock_head **bkt = rht_bucket_insert(ht, tbl, hash);
	void *data;
	if (unlikely(!bkt)) {
		rcu_read_unlock();
		return ERR_PTR(-ENOMEM);
	}
	rht_lock(bkt);
	if (unlikely(rcu_access_pointer(tbl->future_tbl))) {
	slow_path:
		rht_unlock(bkt);
		rcu_read_unlock();
		return rhashtable_insert_slow(ht, key, obj);
	}
	{
		unsigned int elasticity = RHT_ELASTICITY;
		struct rhash_head **pprev = NULL;
		for (struct rhash_head *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
			elasticity--;
			if (!key || rht_key_differs(ht, key, head)) {
				pprev = &head->next;
				continue;
			}
			data = rht_obj(ht, head);
			if (!rhlist)
				goto out_unlock;
			// Same key in an rhltable: the new object heads that key's list.
			struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
			struct rhlist_head *plist = container_of(head, struct rhlist_head, rhead);
			list->next = plist;
			obj->next = head->next;
			if (pprev) {
				rcu_assign_pointer(*pprev, obj);
				rht_unlock(bkt);
			} else {
				rht_assign_unlock(bkt, obj);
			}
			data = NULL;
			goto out;
		}
		if (elasticity == 0)
			goto slow_path;
		data = ERR_PTR(-E2BIG);
		if (unlikely(rht_grow_above_max(ht, tbl)))
			goto out_unlock;
		if (unlikely(rht_grow_above_100(ht, tbl)))
			goto slow_path;
		obj->next = rht_ptr(bkt);
		if (rhlist)
			container_of(obj, struct rhlist_head, rhead)->next = NULL;
		rht_assign_unlock(bkt, obj);
		atomic_inc(&ht->nelems);
		if (rht_grow_above_75(ht, tbl))
			queue_work(system_wq, &ht->run_work);
		data = NULL;
		goto out;
	}
out_unlock:
	rht_unlock(bkt);
out:
	rcu_read_unlock();
	return data;
}

/* Duplicates allowed: no key comparison. */
static inline int rhashtable_insert_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	void *ret = __rhashtable_insert_fast(ht, NULL, obj, false);
	return IS_ERR(ret) ? (int)PTR_ERR(ret) : 0;
}
static inline int rhashtable_lookup_insert_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;
	void *ret = __rhashtable_insert_fast(ht, key, obj, false);
	if (IS_ERR(ret))
		return (int)PTR_ERR(ret);
	return ret == NULL ? 0 : -EEXIST;
}
static inline void *rhashtable_lookup_get_insert_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	const char *key = (const char *)rht_obj(ht, obj) + ht->p.key_offset;
	return __rhashtable_insert_fast(ht, key, obj, false);
}
static inline int rhltable_insert(struct rhltable *hlt, struct rhlist_head *list)
{
	const char *key = (const char *)rht_obj(&hlt->ht, &list->rhead) + hlt->ht.p.key_offset;
	return PTR_ERR_OR_ZERO(__rhashtable_insert_fast(&hlt->ht, key, &list->rhead, true));
}

__BEGIN_DECLS
int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, bool rhlist);
/* Puts obj_new, whose key equals obj_old's, in obj_old's place: 0, -ENOENT when obj_old is in
 * no table, -EINVAL when the keys hash apart. The element count does not change. */
int rhashtable_replace_fast(struct rhashtable *ht, struct rhash_head *obj_old, struct rhash_head *obj_new);
__END_DECLS

static inline int rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj)
{
	return __rhashtable_remove_fast(ht, obj, false);
}
static inline int rhltable_remove(struct rhltable *hlt, struct rhlist_head *list)
{
	return __rhashtable_remove_fast(&hlt->ht, &list->rhead, true);
}

#endif
