// Resizable hash tables: the slow insert path, table allocation (nested when atomic growth
// cannot have a flat array), the resize worker that moves entries one at a time into the
// future table, removal, the walker and teardown.
// Readers are never blocked: an entry is pushed onto its new chain before it leaves the
// old one, and an old table is freed only after a grace period.
#include <ombri/rhashtable.h>
#include <ombri/bug.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/gfp.h>
#include <asm/page.h>

#define HASH_DEFAULT_SIZE 64UL
#define HASH_MIN_SIZE 4U

u32 rhashtable_jhash2(const void *key, u32 length, u32 seed)
{
	return jhash2((const u32 *)key, length, seed);
}

namespace {

u32 rhashtable_jhash(const void *key, u32 length, u32 seed) { return jhash(key, length, seed); }

// Nested tables: pages of 512 pointers, 9 hash bits a level below a first level that
// takes the rest, so that every level but the first is a whole page.
constexpr unsigned int NEST_SHIFT = PAGE_SHIFT - ilog2(sizeof(void *));
constexpr unsigned int NEST_LEN = 1U << NEST_SHIFT;
constexpr size_t NEST_MIN_BUCKETS = 1024;

union nested_table *nested_root(const struct bucket_table *tbl)
{
	return (union nested_table *)rcu_dereference(tbl->buckets[0]);
}

// size is the number of buckets below this page.
void nested_table_free(union nested_table *ntbl, unsigned int size)
{
	if (size > NEST_LEN)
		for (unsigned int i = 0; i < NEST_LEN; i++)
			if (ntbl[i].table)
				nested_table_free(ntbl[i].table, size >> NEST_SHIFT);
	free_page((unsigned long)ntbl);
}

void nested_bucket_table_free(struct bucket_table *tbl)
{
	union nested_table *root = nested_root(tbl);
	unsigned int below = tbl->size >> tbl->nest;
	for (unsigned int i = 0; i < (1U << tbl->nest); i++)
		if (root[i].table)
			nested_table_free(root[i].table, below);
	free_page((unsigned long)root);
}

void bucket_table_free(struct bucket_table *tbl)
{
	if (tbl->nest)
		nested_bucket_table_free(tbl);
	kfree(tbl);
}

// Installs a zeroed page at *prev unless another CPU got there first. A zeroed leaf page
// is a page of empty buckets.
union nested_table *nested_table_alloc(union nested_table **prev)
{
	union nested_table *ntbl = rcu_dereference(*prev);
	if (ntbl)
		return ntbl;
	ntbl = (union nested_table *)get_zeroed_page(GFP_ATOMIC | __GFP_NOWARN);
	if (!ntbl)
		return NULL;
	// Fully ordered: the zeroed page is visible before its pointer, and a loser sees the
	// winner's page.
	union nested_table *expected = cmpxchg(prev, (union nested_table *)NULL, ntbl);
	if (expected) {
		free_page((unsigned long)ntbl);
		return expected;
	}
	return ntbl;
}

struct bucket_table *nested_bucket_table_alloc(size_t nbuckets, gfp_t gfp)
{
	if (nbuckets < NEST_MIN_BUCKETS)
		return NULL;
	auto *tbl = (struct bucket_table *)kzalloc(sizeof(struct bucket_table) + sizeof(struct rhash_lock_head *), gfp);
	if (!tbl)
		return NULL;
	void *root = (void *)get_zeroed_page(gfp);
	if (!root) {
		kfree(tbl);
		return NULL;
	}
	tbl->buckets[0] = (struct rhash_lock_head *)root;
	tbl->nest = (ilog2(nbuckets) - 1) % NEST_SHIFT + 1;
	return tbl;
}

void bucket_table_free_rcu(struct rcu_head *head)
{
	bucket_table_free(container_of(head, struct bucket_table, rcu));
}

struct bucket_table *bucket_table_alloc(struct rhashtable *ht, size_t nbuckets, gfp_t gfp)
{
	(void)ht;
	size_t size = sizeof(struct bucket_table) + nbuckets * sizeof(struct rhash_lock_head *);
	auto *tbl = (struct bucket_table *)kzalloc(size, gfp);
	// In atomic context a big flat array may not be had; pages one at a time may.
	if (!tbl && !gfpflags_allow_blocking(gfp))
		tbl = nested_bucket_table_alloc(nbuckets, gfp);
	if (!tbl)
		return NULL;
	tbl->size = (unsigned int)nbuckets;
	INIT_LIST_HEAD(&tbl->walkers);
	tbl->hash_rnd = get_random_u32(); // a fresh seed: a rehash of the same size spreads anew
	return tbl;
}

struct bucket_table *rhashtable_last_table(struct bucket_table *tbl)
{
	struct bucket_table *new_tbl;
	do {
		new_tbl = tbl;
		tbl = rcu_dereference(tbl->future_tbl);
	} while (tbl);
	return new_tbl;
}

// Moves the last entry of an old chain to the head of its new chain; -ENOENT when the
// chain is empty.
int rhashtable_rehash_one(struct rhashtable *ht, struct rhash_lock_head **bkt)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = rhashtable_last_table(old_tbl->future_tbl);
	if (new_tbl->nest)
		return -EAGAIN;
	struct rhash_head *entry = NULL, *next = NULL, **pprev = NULL;
	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
		entry = he;
		next = he->next;
		if (rht_is_a_nulls(next))
			break;
		pprev = &he->next;
	}
	if (!entry)
		return -ENOENT;
	unsigned int new_hash = rht_head_hashfn(ht, new_tbl, entry);
	struct rhash_lock_head **nbkt = rht_bucket(new_tbl, new_hash);
	rht_lock(nbkt); // nests inside the old bucket's lock
	entry->next = rht_ptr(nbkt);
	rht_assign_unlock(nbkt, entry);
	if (pprev)
		rcu_assign_pointer(*pprev, next);
	else
		rht_assign_locked(bkt, next);
	return 0;
}

int rhashtable_rehash_chain(struct rhashtable *ht, unsigned int old_hash)
{
	struct rhash_lock_head **bkt = rht_bucket_var(ht->tbl, old_hash);
	int err;
	if (!bkt) // an absent nested page: nothing to move
		return 0;
	rht_lock(bkt);
	while (!(err = rhashtable_rehash_one(ht, bkt)))
		;
	if (err == -ENOENT)
		err = 0;
	rht_unlock(bkt);
	return err;
}

int rhashtable_rehash_attach(struct bucket_table *old_tbl, struct bucket_table *new_tbl)
{
	struct bucket_table *expected = NULL;
	// Make insertions go into the new, empty table right away.
	if (!__atomic_compare_exchange_n(&old_tbl->future_tbl, &expected, new_tbl, false, __ATOMIC_RELEASE,
					 __ATOMIC_RELAXED))
		return -EEXIST;
	return 0;
}

int rhashtable_rehash_table(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	struct bucket_table *new_tbl = old_tbl->future_tbl;
	if (!new_tbl)
		return 0;
	for (unsigned int old_hash = 0; old_hash < old_tbl->size; old_hash++) {
		int err = rhashtable_rehash_chain(ht, old_hash);
		if (err)
			return err;
		cond_resched();
	}
	rcu_assign_pointer(ht->tbl, new_tbl);
	spin_lock(&ht->lock);
	struct rhashtable_walker *walker;
	list_for_each_entry(walker, &old_tbl->walkers, list)
		walker->tbl = NULL;
	spin_unlock(&ht->lock);
	// Readers may still be in the old table: free it after they are gone.
	call_rcu(&old_tbl->rcu, bucket_table_free_rcu);
	return rcu_dereference(new_tbl->future_tbl) ? -EAGAIN : 0;
}

int rhashtable_rehash_alloc(struct rhashtable *ht, struct bucket_table *old_tbl, unsigned int size)
{
	struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (!new_tbl)
		return -ENOMEM;
	int err = rhashtable_rehash_attach(old_tbl, new_tbl);
	if (err)
		bucket_table_free(new_tbl);
	return err;
}

int rhashtable_shrink(struct rhashtable *ht)
{
	struct bucket_table *old_tbl = ht->tbl;
	unsigned int nelems = (unsigned int)atomic_read(&ht->nelems);
	unsigned int size = nelems ? (unsigned int)roundup_pow_of_two(nelems * 3 / 2) : 0;
	if (size < ht->p.min_size)
		size = ht->p.min_size;
	if (old_tbl->size <= size)
		return 0;
	if (rcu_dereference(old_tbl->future_tbl))
		return -EEXIST;
	return rhashtable_rehash_alloc(ht, old_tbl, size);
}

void rht_deferred_worker(struct work_struct *work)
{
	struct rhashtable *ht = container_of(work, struct rhashtable, run_work);
	int err = 0;
	mutex_lock(&ht->mutex);
	struct bucket_table *tbl = rhashtable_last_table(ht->tbl);
	if (rht_grow_above_75(ht, tbl))
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size * 2);
	else if (ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl))
		err = rhashtable_shrink(ht);
	else if (tbl->nest)
		err = rhashtable_rehash_alloc(ht, tbl, tbl->size);
	if (!err || err == -EEXIST) {
		int nerr = rhashtable_rehash_table(ht);
		err = err ? err : nerr;
	}
	mutex_unlock(&ht->mutex);
	if (err)
		queue_work(system_wq, &ht->run_work);
}

// An insert gave up: ask for a bigger table, or one of the same size with a new seed when
// a chain grew too long.
int rhashtable_insert_rehash(struct rhashtable *ht, struct bucket_table *tbl)
{
	struct bucket_table *old_tbl = rcu_dereference(ht->tbl);
	unsigned int size = tbl->size;
	int err = -EBUSY;
	if (rht_grow_above_75(ht, tbl))
		size *= 2;
	else if (old_tbl != tbl) // some other rehash is under way
		goto fail;
	err = -ENOMEM;
	{
		struct bucket_table *new_tbl = bucket_table_alloc(ht, size, GFP_ATOMIC | __GFP_NOWARN);
		if (!new_tbl)
			goto fail;
		err = rhashtable_rehash_attach(tbl, new_tbl);
		if (err) {
			bucket_table_free(new_tbl);
			if (err == -EEXIST)
				err = 0;
		} else {
			queue_work(system_wq, &ht->run_work);
		}
		return err;
	}
fail:
	// Somebody else's rehash does as well.
	if (likely(rcu_access_pointer(tbl->future_tbl)))
		return 0;
	// Retry the allocation in process context.
	if (err == -ENOMEM)
		queue_work(system_wq, &ht->run_work);
	return err;
}

void *rhashtable_lookup_one(struct rhashtable *ht, struct rhash_lock_head **bkt, const void *key,
			    struct rhash_head *obj)
{
	unsigned int elasticity = RHT_ELASTICITY;
	struct rhash_head **pprev = NULL;
	for (struct rhash_head *head = rht_ptr(bkt); !rht_is_a_nulls(head); head = head->next) {
		elasticity--;
		if (!key || rht_key_differs(ht, key, head)) {
			pprev = &head->next;
			continue;
		}
		if (!ht->rhlist)
			return rht_obj(ht, head);
		struct rhlist_head *list = container_of(obj, struct rhlist_head, rhead);
		list->next = container_of(head, struct rhlist_head, rhead);
		obj->next = head->next;
		if (pprev)
			rcu_assign_pointer(*pprev, obj);
		else
			rht_assign_locked(bkt, obj);
		return NULL;
	}
	if (elasticity == 0)
		return ERR_PTR(-EAGAIN);
	return ERR_PTR(-ENOENT);
}

struct bucket_table *rhashtable_insert_one(struct rhashtable *ht, struct rhash_lock_head **bkt,
					   struct bucket_table *tbl, struct rhash_head *obj, void *data)
{
	if (!IS_ERR_OR_NULL(data))
		return (struct bucket_table *)ERR_PTR(-EEXIST);
	if (PTR_ERR(data) != -EAGAIN && PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data; // NULL: linked into a key's list
	struct bucket_table *new_tbl = rcu_dereference(tbl->future_tbl);
	if (new_tbl)
		return new_tbl;
	if (PTR_ERR(data) != -ENOENT)
		return (struct bucket_table *)data;
	if (unlikely(rht_grow_above_max(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-E2BIG);
	if (unlikely(rht_grow_above_100(ht, tbl)))
		return (struct bucket_table *)ERR_PTR(-EAGAIN);
	obj->next = rht_ptr(bkt);
	if (ht->rhlist)
		container_of(obj, struct rhlist_head, rhead)->next = NULL;
	rht_assign_locked(bkt, obj);
	atomic_inc(&ht->nelems);
	if (rht_grow_above_75(ht, tbl))
		queue_work(system_wq, &ht->run_work);
	return NULL;
}

void *rhashtable_try_insert(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	struct bucket_table *new_tbl = rcu_dereference(ht->tbl), *tbl;
	void *data;
	do {
		tbl = new_tbl;
		unsigned int hash = rht_head_hashfn(ht, tbl, obj);
		// A table being emptied gets no new nested pages: a missing one holds nothing.
		struct rhash_lock_head **bkt = rcu_access_pointer(tbl->future_tbl) ? rht_bucket_var(tbl, hash)
										 : rht_bucket_insert(ht, tbl, hash);
		if (!bkt) {
			new_tbl = rcu_dereference(tbl->future_tbl);
			data = ERR_PTR(-EAGAIN);
			continue;
		}
		rht_lock(bkt);
		data = rhashtable_lookup_one(ht, bkt, key, obj);
		new_tbl = rhashtable_insert_one(ht, bkt, tbl, obj, data);
		if (PTR_ERR(new_tbl) != -EEXIST)
			data = new_tbl;
		rht_unlock(bkt);
	} while (!IS_ERR_OR_NULL(new_tbl));
	if (PTR_ERR(data) == -EAGAIN) {
		int err = rhashtable_insert_rehash(ht, tbl);
		data = ERR_PTR(err ? err : -EAGAIN);
	}
	return data;
}

} // namespace

struct rhash_lock_head **__rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	union nested_table *ntbl = rcu_dereference(nested_root(tbl)[hash & ((1U << tbl->nest) - 1)].table);
	unsigned int size = tbl->size >> tbl->nest;
	unsigned int subhash = hash >> tbl->nest;
	while (ntbl && size > NEST_LEN) {
		ntbl = rcu_dereference(ntbl[subhash & (NEST_LEN - 1)].table);
		size >>= NEST_SHIFT;
		subhash >>= NEST_SHIFT;
	}
	return ntbl ? &ntbl[subhash].bucket : NULL;
}

struct rhash_lock_head **rht_bucket_nested(const struct bucket_table *tbl, unsigned int hash)
{
	// Never written: nothing locks a bucket that the _var form reports absent.
	static struct rhash_lock_head *rhnull;
	struct rhash_lock_head **bkt = __rht_bucket_nested(tbl, hash);
	return bkt ? bkt : &rhnull;
}

struct rhash_lock_head **rht_bucket_nested_insert(struct rhashtable *ht, struct bucket_table *tbl,
						  unsigned int hash)
{
	(void)ht;
	union nested_table *ntbl = nested_table_alloc(&nested_root(tbl)[hash & ((1U << tbl->nest) - 1)].table);
	unsigned int size = tbl->size >> tbl->nest;
	hash >>= tbl->nest;
	while (ntbl && size > NEST_LEN) {
		ntbl = nested_table_alloc(&ntbl[hash & (NEST_LEN - 1)].table);
		size >>= NEST_SHIFT;
		hash >>= NEST_SHIFT;
	}
	return ntbl ? &ntbl[hash].bucket : NULL;
}

void *rhashtable_insert_slow(struct rhashtable *ht, const void *key, struct rhash_head *obj)
{
	void *data;
	do {
		rcu_read_lock();
		data = rhashtable_try_insert(ht, key, obj);
		rcu_read_unlock();
	} while (PTR_ERR(data) == -EAGAIN);
	return data;
}

namespace {

// 1 when an entry left its chain, 0 when only a duplicate of a key went (the chain keeps
// its entry, and the element count counts chain entries), -ENOENT when not in this table.
int remove_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_head *obj, bool rhlist)
{
	struct rhash_lock_head **bkt = rht_bucket_var(tbl, rht_head_hashfn(ht, tbl, obj));
	struct rhash_head **pprev = NULL;
	int err = -ENOENT;
	if (!bkt)
		return -ENOENT;
	rht_lock(bkt);
	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); he = he->next) {
		struct rhlist_head *list = container_of(he, struct rhlist_head, rhead);
		if (he != obj) {
			if (rhlist) {
				// A later object of this key: unlink it from the key's list.
				struct rhlist_head **lpprev = &list->next;
				for (list = list->next; list; lpprev = &list->next, list = list->next) {
					if (&list->rhead == obj) {
						rcu_assign_pointer(*lpprev, list->next);
						err = 0;
						goto unlock;
					}
				}
			}
			pprev = &he->next;
			continue;
		}
		struct rhash_head *repl = he->next;
		err = 1;
		if (rhlist && list->next) {
			// The next object of the key takes this one's place in the chain.
			list->next->rhead.next = he->next;
			repl = &list->next->rhead;
			err = 0;
		}
		if (pprev) {
			rcu_assign_pointer(*pprev, repl);
			break;
		}
		rht_assign_unlock(bkt, repl);
		goto unlocked;
	}
unlock:
	rht_unlock(bkt);
unlocked:
	return err;
}

// 0 when new took old's place in this table's chain, -ENOENT when old is not here, -EINVAL
// when the two would not share a bucket (their keys differ).
int replace_one(struct rhashtable *ht, struct bucket_table *tbl, struct rhash_head *obj_old,
		struct rhash_head *obj_new)
{
	unsigned int hash = rht_head_hashfn(ht, tbl, obj_old);
	if (hash != rht_head_hashfn(ht, tbl, obj_new))
		return -EINVAL;
	struct rhash_lock_head **bkt = rht_bucket_var(tbl, hash);
	if (!bkt)
		return -ENOENT;
	struct rhash_head **pprev = NULL;
	rht_lock(bkt);
	for (struct rhash_head *he = rht_ptr(bkt); !rht_is_a_nulls(he); pprev = &he->next, he = he->next) {
		if (he != obj_old)
			continue;
		// The new entry points on before it is published, so a reader on it walks on.
		rcu_assign_pointer(obj_new->next, obj_old->next);
		if (!pprev) {
			rht_assign_unlock(bkt, obj_new);
			return 0;
		}
		rcu_assign_pointer(*pprev, obj_new);
		rht_unlock(bkt);
		return 0;
	}
	rht_unlock(bkt);
	return -ENOENT;
}

} // namespace

int rhashtable_replace_fast(struct rhashtable *ht, struct rhash_head *obj_old, struct rhash_head *obj_new)
{
	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	int err;
	// Not in the current table: a rehash may have moved it on.
	while ((err = replace_one(ht, tbl, obj_old, obj_new)) && (tbl = rcu_dereference(tbl->future_tbl)))
		;
	rcu_read_unlock();
	return err;
}

int __rhashtable_remove_fast(struct rhashtable *ht, struct rhash_head *obj, bool rhlist)
{
	rcu_read_lock();
	struct bucket_table *tbl = rcu_dereference(ht->tbl);
	int err;
	// Not in the current table: it may have moved to a future one.
	while ((err = remove_one(ht, tbl, obj, rhlist)) < 0 && (tbl = rcu_dereference(tbl->future_tbl)))
		;
	if (err > 0) {
		atomic_dec(&ht->nelems);
		if (unlikely(ht->p.automatic_shrinking && rht_shrink_below_30(ht, tbl)))
			queue_work(system_wq, &ht->run_work);
		err = 0;
	}
	rcu_read_unlock();
	return err;
}

int rhashtable_init(struct rhashtable *ht, const struct rhashtable_params *params)
{
	if ((!params->key_len && !params->obj_hashfn) || (params->obj_hashfn && !params->obj_cmpfn))
		return -EINVAL;
	memset(ht, 0, sizeof(*ht));
	mutex_init(&ht->mutex);
	spin_lock_init(&ht->lock);
	ht->p = *params;
	if (params->min_size)
		ht->p.min_size = (u16)roundup_pow_of_two(params->min_size);
	ht->max_elems = 1U << 31;
	if (params->max_size) {
		ht->p.max_size = (unsigned int)rounddown_pow_of_two(params->max_size);
		if (ht->p.max_size < ht->max_elems / 2)
			ht->max_elems = ht->p.max_size * 2;
	}
	ht->p.min_size = (u16)max((unsigned int)ht->p.min_size, HASH_MIN_SIZE);
	size_t size = HASH_DEFAULT_SIZE;
	if (params->nelem_hint)
		size = roundup_pow_of_two((unsigned long)params->nelem_hint * 4 / 3);
	size = max(size, (size_t)ht->p.min_size);
	ht->key_len = ht->p.key_len;
	if (!params->hashfn) {
		ht->p.hashfn = rhashtable_jhash;
		if (!(ht->key_len & (sizeof(u32) - 1))) {
			ht->key_len /= sizeof(u32);
			ht->p.hashfn = rhashtable_jhash2;
		}
	}
	struct bucket_table *tbl = bucket_table_alloc(ht, size, GFP_KERNEL);
	if (unlikely(!tbl)) {
		size = max((unsigned int)ht->p.min_size, HASH_MIN_SIZE);
		tbl = bucket_table_alloc(ht, size, GFP_KERNEL | __GFP_NOFAIL);
	}
	atomic_set(&ht->nelems, 0);
	rcu_assign_pointer(ht->tbl, tbl);
	INIT_WORK(&ht->run_work, rht_deferred_worker);
	return 0;
}

int rhltable_init(struct rhltable *hlt, const struct rhashtable_params *params)
{
	int err = rhashtable_init(&hlt->ht, params);
	hlt->ht.rhlist = true;
	return err;
}

void rhashtable_walk_enter(struct rhashtable *ht, struct rhashtable_iter *iter)
{
	iter->ht = ht;
	iter->p = NULL;
	iter->slot = 0;
	iter->skip = 0;
	iter->end_of_table = false;
	spin_lock(&ht->lock);
	iter->walker.tbl = ht->tbl;
	list_add(&iter->walker.list, &iter->walker.tbl->walkers);
	spin_unlock(&ht->lock);
}

void rhashtable_walk_exit(struct rhashtable_iter *iter)
{
	spin_lock(&iter->ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&iter->ht->lock);
}

int rhashtable_walk_start_check(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	rcu_read_lock();
	spin_lock(&ht->lock);
	if (iter->walker.tbl)
		list_del(&iter->walker.list);
	spin_unlock(&ht->lock);
	if (iter->end_of_table)
		return 0;
	if (!iter->walker.tbl) {
		// A resize retired the table under us: start over in the current one.
		iter->walker.tbl = rcu_dereference(ht->tbl);
		iter->slot = 0;
		iter->skip = 0;
		iter->p = NULL; // from the start: the remembered object may sit anywhere now
		return -EAGAIN;
	}
	if (iter->p) {
		// Find the remembered object again to know how far into its slot we were.
		unsigned int skip = 0;
		for (struct rhash_head *p = rht_ptr(rht_bucket(iter->walker.tbl, iter->slot)); !rht_is_a_nulls(p);
		     p = p->next) {
			if (ht->rhlist) {
				for (struct rhlist_head *l = container_of(p, struct rhlist_head, rhead); l; l = l->next) {
					skip++;
					if (l == iter->list) {
						iter->skip = skip;
						return 0;
					}
				}
				continue;
			}
			skip++;
			if (p == iter->p) {
				iter->skip = skip;
				return 0;
			}
		}
		iter->p = NULL;
	}
	return 0;
}

namespace {

void *walk_find_next(struct rhashtable_iter *iter)
{
	struct bucket_table *tbl = iter->walker.tbl;
	struct rhashtable *ht = iter->ht;
	bool rhlist = ht->rhlist;
	if (!tbl)
		return NULL;
	for (; iter->slot < tbl->size; iter->slot++) {
		unsigned int skip = iter->skip;
		for (struct rhash_head *p = rht_ptr(rht_bucket(tbl, iter->slot)); !rht_is_a_nulls(p); p = p->next) {
			struct rhlist_head *list = container_of(p, struct rhlist_head, rhead);
			if (rhlist) {
				for (; list; list = list->next) {
					if (!skip) {
						iter->skip++;
						iter->p = p;
						iter->list = list;
						return rht_obj(ht, &list->rhead);
					}
					skip--;
				}
				continue;
			}
			if (!skip) {
				iter->skip++;
				iter->p = p;
				iter->list = list;
				return rht_obj(ht, p);
			}
			skip--;
		}
		iter->skip = 0;
	}
	iter->p = NULL;
	smp_rmb(); // see any new table
	iter->walker.tbl = rcu_dereference(tbl->future_tbl);
	if (iter->walker.tbl) {
		iter->slot = 0;
		iter->skip = 0;
		return ERR_PTR(-EAGAIN);
	}
	iter->end_of_table = true;
	return NULL;
}

} // namespace

void *rhashtable_walk_next(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	struct rhash_head *p = iter->p;
	if (p) {
		struct rhlist_head *list = iter->list;
		if (!ht->rhlist || !(list = list->next)) {
			p = p->next;
			list = container_of(p, struct rhlist_head, rhead);
		}
		if (!rht_is_a_nulls(p)) {
			iter->skip++;
			iter->p = p;
			iter->list = list;
			return rht_obj(ht, ht->rhlist ? &list->rhead : p);
		}
		// The end of this slot: go on from the next one.
		iter->skip = 0;
		iter->slot++;
	}
	return walk_find_next(iter);
}

void *rhashtable_walk_peek(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	if (iter->p)
		return rht_obj(ht, ht->rhlist ? &iter->list->rhead : iter->p);
	// Not yet positioned: find the first, without counting it as passed.
	if (iter->skip)
		iter->skip--;
	return walk_find_next(iter);
}

void rhashtable_walk_stop(struct rhashtable_iter *iter)
{
	struct rhashtable *ht = iter->ht;
	struct bucket_table *tbl = iter->walker.tbl;
	if (tbl) {
		spin_lock(&ht->lock);
		list_add(&iter->walker.list, &tbl->walkers);
		spin_unlock(&ht->lock);
	}
	rcu_read_unlock();
}

void rhashtable_free_and_destroy(struct rhashtable *ht, void (*free_fn)(void *ptr, void *arg), void *arg)
{
	cancel_work_sync(&ht->run_work); // no resize may run during teardown, nor start
	mutex_lock(&ht->mutex);
	struct bucket_table *tbl = ht->tbl;
	while (tbl) {
		if (free_fn) {
			for (unsigned int i = 0; i < tbl->size; i++) {
				struct rhash_head *pos = rht_ptr(rht_bucket(tbl, i));
				while (!rht_is_a_nulls(pos)) {
					struct rhash_head *next = pos->next;
					if (ht->rhlist) {
						struct rhlist_head *list = container_of(pos, struct rhlist_head, rhead);
						while (list) {
							struct rhlist_head *lnext = list->next;
							free_fn(rht_obj(ht, &list->rhead), arg);
							list = lnext;
						}
					} else {
						free_fn(rht_obj(ht, pos), arg);
					}
					pos = next;
				}
				cond_resched();
			}
		}
		struct bucket_table *next_tbl = tbl->future_tbl;
		bucket_table_free(tbl);
		tbl = next_tbl;
	}
	mutex_unlock(&ht->mutex);
}

void rhashtable_destroy(struct rhashtable *ht)
{
	rhashtable_free_and_destroy(ht, NULL, NULL);
}
