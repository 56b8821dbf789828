// mbcache: (key, value) hints for sharing metadata blocks. Each user has its own table of
// bit-locked hash chains and its own LRU list; all entries come from one slab. Reclaim may
// drop any unused entry, giving a touched one a second chance first.
//
// Lock order: a chain's bit lock and c_list_lock are never nested. That is why a new entry
// carries a second reference between hashing and listing: without it, a shrink racing with
// create could never see it, but a delete could unhash it and leave nothing to free it.
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/errno.h>
#include <ombri/hash.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/mbcache.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/wait_bit.h>

static struct kmem_cache *mb_entry_cache;

/* Above this many entries per bucket on average, reclaim in the background; above twice as
 * many, the creator itself frees a batch before adding more. */
#define MB_CACHE_ENTRIES_PER_BUCKET 16
#define SYNC_SHRINK_BATCH 64

static struct hlist_bl_head *mb_cache_entry_head(struct mb_cache *cache, u32 key)
{
	return &cache->c_hash[hash_32(key, (unsigned)cache->c_bucket_bits)];
}

static struct mb_cache_entry *entry_of(struct hlist_bl_node *node)
{
	return container_of(node, struct mb_cache_entry, e_hash_list);
}

int mb_cache_entry_create(struct mb_cache *cache, gfp_t mask, u32 key, u64 value, bool reusable)
{
	if (READ_ONCE(cache->c_entry_count) >= cache->c_max_entries)
		schedule_work(&cache->c_shrink_work);
	if (READ_ONCE(cache->c_entry_count) >= 2 * cache->c_max_entries)
		mb_cache_shrink_entries(cache, SYNC_SHRINK_BATCH);

	struct mb_cache_entry *entry = (struct mb_cache_entry *)kmem_cache_alloc(mb_entry_cache, mask);
	if (!entry)
		return -ENOMEM;
	INIT_LIST_HEAD(&entry->e_list);
	INIT_HLIST_BL_NODE(&entry->e_hash_list);
	// One reference for the table, one the creator keeps until the entry is listed.
	atomic_set(&entry->e_refcnt, 2);
	entry->e_key = key;
	entry->e_value = value;
	entry->e_flags = 0;
	if (reusable)
		set_bit(MBE_REUSABLE_B, &entry->e_flags);

	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	hlist_bl_lock(head);
	struct hlist_bl_node *node;
	hlist_bl_for_each(node, head) {
		struct mb_cache_entry *dup = entry_of(node);
		if (dup->e_key == key && dup->e_value == value) {
			hlist_bl_unlock(head);
			kmem_cache_free(mb_entry_cache, entry);
			return -EBUSY;
		}
	}
	hlist_bl_add_head_rcu(&entry->e_hash_list, head);
	hlist_bl_unlock(head);

	spin_lock(&cache->c_list_lock);
	list_add_tail(&entry->e_list, &cache->c_list);
	cache->c_entry_count++;
	spin_unlock(&cache->c_list_lock);
	mb_cache_entry_put(cache, entry);
	return 0;
}

void __mb_cache_entry_free(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	struct hlist_bl_head *head = mb_cache_entry_head(cache, entry->e_key);
	hlist_bl_lock(head);
	hlist_bl_del_init(&entry->e_hash_list);
	hlist_bl_unlock(head);
	kmem_cache_free(mb_entry_cache, entry);
}

void mb_cache_entry_put(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	int cnt = atomic_dec_return(&entry->e_refcnt);
	if (cnt > 0) {
		// A deleter may be waiting for everybody else to let go.
		if (cnt <= 2)
			wake_up_var(&entry->e_refcnt);
		return;
	}
	__mb_cache_entry_free(cache, entry);
}

void mb_cache_entry_wait_unused(struct mb_cache_entry *entry)
{
	wait_var_event(&entry->e_refcnt, atomic_read(&entry->e_refcnt) <= 2);
}

/* The first reusable entry with key after `entry` in its chain (from the head when entry is
 * null or was unhashed meanwhile); drops the reference on `entry`. */
static struct mb_cache_entry *mb_cache_entry_find_from(struct mb_cache *cache, struct mb_cache_entry *entry,
						       u32 key)
{
	struct mb_cache_entry *found = NULL;
	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	hlist_bl_lock(head);
	struct hlist_bl_node *node;
	if (entry && !hlist_bl_unhashed(&entry->e_hash_list))
		node = entry->e_hash_list.next;
	else
		node = hlist_bl_first(head);
	for (; node; node = node->next) {
		struct mb_cache_entry *e = entry_of(node);
		if (e->e_key == key && test_bit(MBE_REUSABLE_B, &e->e_flags) && atomic_inc_not_zero(&e->e_refcnt)) {
			found = e;
			break;
		}
	}
	hlist_bl_unlock(head);
	if (entry)
		mb_cache_entry_put(cache, entry);
	return found;
}

struct mb_cache_entry *mb_cache_entry_find_first(struct mb_cache *cache, u32 key)
{
	return mb_cache_entry_find_from(cache, NULL, key);
}

struct mb_cache_entry *mb_cache_entry_find_next(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	return mb_cache_entry_find_from(cache, entry, entry->e_key);
}

struct mb_cache_entry *mb_cache_entry_get(struct mb_cache *cache, u32 key, u64 value)
{
	struct mb_cache_entry *found = NULL;
	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	hlist_bl_lock(head);
	struct hlist_bl_node *node;
	hlist_bl_for_each(node, head) {
		struct mb_cache_entry *e = entry_of(node);
		if (e->e_key == key && e->e_value == value && atomic_inc_not_zero(&e->e_refcnt)) {
			found = e;
			break;
		}
	}
	hlist_bl_unlock(head);
	return found;
}

/* Takes an entry off the LRU list; true when it was still listed (the caller then owns the
 * table's reference). */
static bool mb_cache_unlist(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	bool listed = false;
	spin_lock(&cache->c_list_lock);
	if (!list_empty(&entry->e_list)) {
		list_del_init(&entry->e_list);
		if (!WARN_ONCE(cache->c_entry_count == 0, "mbcache: attempt to decrement c_entry_count past zero"))
			cache->c_entry_count--;
		listed = true;
	}
	spin_unlock(&cache->c_list_lock);
	return listed;
}

void mb_cache_entry_delete(struct mb_cache *cache, u32 key, u64 value)
{
	struct mb_cache_entry *entry = NULL;
	struct hlist_bl_head *head = mb_cache_entry_head(cache, key);
	hlist_bl_lock(head);
	struct hlist_bl_node *node;
	hlist_bl_for_each(node, head) {
		struct mb_cache_entry *e = entry_of(node);
		if (e->e_key == key && e->e_value == value) {
			entry = e;
			break;
		}
	}
	if (!entry) {
		hlist_bl_unlock(head);
		return;
	}
	// Unhashed, the entry lives on through the table's reference until we drop it below,
	// and through the reference of any user that still holds it.
	hlist_bl_del_init(&entry->e_hash_list);
	hlist_bl_unlock(head);
	if (mb_cache_unlist(cache, entry))
		mb_cache_entry_put(cache, entry);
}

struct mb_cache_entry *mb_cache_entry_delete_or_get(struct mb_cache *cache, u32 key, u64 value)
{
	struct mb_cache_entry *entry = mb_cache_entry_get(cache, key, value);
	if (!entry)
		return NULL;
	// Only the table and we hold it: nobody can take a new reference from 0, so it is ours
	// to free. Anything else means another user shares it.
	if (atomic_cmpxchg(&entry->e_refcnt, 2, 0) != 2)
		return entry;
	mb_cache_unlist(cache, entry);
	__mb_cache_entry_free(cache, entry);
	return NULL;
}

void mb_cache_entry_touch(struct mb_cache *cache, struct mb_cache_entry *entry)
{
	(void)cache;
	set_bit(MBE_REFERENCED_B, &entry->e_flags);
}

unsigned long mb_cache_shrink_entries(struct mb_cache *cache, unsigned long nr)
{
	unsigned long shrunk = 0;
	spin_lock(&cache->c_list_lock);
	while (nr-- && !list_empty(&cache->c_list)) {
		struct mb_cache_entry *entry = list_first_entry(&cache->c_list, struct mb_cache_entry, e_list);
		// Touched since the last pass, or in use: to the tail, untouched, for next time.
		if (test_bit(MBE_REFERENCED_B, &entry->e_flags) || atomic_cmpxchg(&entry->e_refcnt, 1, 0) != 1) {
			clear_bit(MBE_REFERENCED_B, &entry->e_flags);
			list_move_tail(&entry->e_list, &cache->c_list);
			continue;
		}
		list_del_init(&entry->e_list);
		cache->c_entry_count--;
		spin_unlock(&cache->c_list_lock);
		__mb_cache_entry_free(cache, entry);
		shrunk++;
		cond_resched();
		spin_lock(&cache->c_list_lock);
	}
	spin_unlock(&cache->c_list_lock);
	return shrunk;
}

static unsigned long mb_cache_count(struct shrinker *shrink, struct shrink_control *sc)
{
	(void)sc;
	struct mb_cache *cache = container_of(shrink, struct mb_cache, c_shrink);
	return READ_ONCE(cache->c_entry_count);
}

static unsigned long mb_cache_scan(struct shrinker *shrink, struct shrink_control *sc)
{
	struct mb_cache *cache = container_of(shrink, struct mb_cache, c_shrink);
	return mb_cache_shrink_entries(cache, sc->nr_to_scan);
}

static void mb_cache_shrink_worker(struct work_struct *work)
{
	struct mb_cache *cache = container_of(work, struct mb_cache, c_shrink_work);
	mb_cache_shrink_entries(cache, cache->c_max_entries / MB_CACHE_ENTRIES_PER_BUCKET);
}

struct mb_cache *mb_cache_create(int bucket_bits)
{
	struct mb_cache *cache = (struct mb_cache *)kzalloc(sizeof(*cache), GFP_KERNEL);
	if (!cache)
		return NULL;
	unsigned long bucket_count = 1UL << bucket_bits;
	cache->c_bucket_bits = bucket_bits;
	cache->c_max_entries = bucket_count * MB_CACHE_ENTRIES_PER_BUCKET;
	INIT_LIST_HEAD(&cache->c_list);
	spin_lock_init(&cache->c_list_lock);
	cache->c_hash = (struct hlist_bl_head *)kmalloc_array(bucket_count, sizeof(struct hlist_bl_head), GFP_KERNEL);
	if (!cache->c_hash) {
		kfree(cache);
		return NULL;
	}
	for (unsigned long i = 0; i < bucket_count; i++)
		INIT_HLIST_BL_HEAD(&cache->c_hash[i]);

	cache->c_shrink.count_objects = mb_cache_count;
	cache->c_shrink.scan_objects = mb_cache_scan;
	cache->c_shrink.seeks = DEFAULT_SEEKS;
	if (register_shrinker(&cache->c_shrink)) {
		kfree(cache->c_hash);
		kfree(cache);
		return NULL;
	}
	INIT_WORK(&cache->c_shrink_work, mb_cache_shrink_worker);
	return cache;
}

void mb_cache_destroy(struct mb_cache *cache)
{
	unregister_shrinker(&cache->c_shrink);
	// The background pass may still be queued: it must not run on freed memory.
	cancel_work_sync(&cache->c_shrink_work);
	// No users remain, so nothing else walks the list or the chains.
	struct mb_cache_entry *entry, *next;
	list_for_each_entry_safe(entry, next, &cache->c_list, e_list) {
		list_del_init(&entry->e_list);
		WARN_ON(atomic_read(&entry->e_refcnt) != 1);
		mb_cache_entry_put(cache, entry);
	}
	kfree(cache->c_hash);
	kfree(cache);
}

int mbcache_init(void)
{
	if (mb_entry_cache)
		return 0;
	mb_entry_cache = kmem_cache_create("mbcache", sizeof(struct mb_cache_entry), 0,
					   SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD, NULL);
	return mb_entry_cache ? 0 : -ENOMEM;
}
device_initcall(mbcache_init);
