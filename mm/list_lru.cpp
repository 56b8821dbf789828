// The list-LRU: per-node lists of reclaimable objects, split per memory cgroup for
// cgroup-aware caches, and the walk that hands items to an isolate callback.
//
// Lock order: list_lru_registry_lock (mutex) → a node's lock. The cgroup-index semaphore is
// taken for reading around set-up and teardown, so the number of per-cgroup lists cannot
// change under them; its writer (the cgroup code growing the index space) calls
// memcg_update_all_list_lrus.
#include <ombri/list_lru.h>
#include <ombri/errno.h>
#include <ombri/memcontrol.h>
#include <ombri/mutex.h>
#include <ombri/slab.h>

static LIST_HEAD(list_lru_registry);
static DEFINE_MUTEX(list_lru_registry_lock);

static int lru_item_nid(struct list_head *item)
{
	// With one memory node every object lives on node 0; with more, the node of its page.
#if MAX_NUMNODES > 1
	return page_to_nid(virt_to_page(item));
#else
	(void)item;
	return 0;
#endif
}

static bool list_lru_memcg_aware(struct list_lru *lru) { return lru->memcg_aware; }

// The list for a kernel-memory cgroup index, or the node's own list for a negative one.
static struct list_lru_one *list_lru_from_memcg_idx(struct list_lru_node *nlru, int idx)
{
	struct list_lru_memcg *memcg_lrus = rcu_dereference(nlru->memcg_lrus);

	if (memcg_lrus && idx >= 0)
		return memcg_lrus->lru[idx];
	return &nlru->lru;
}

// The list an object belongs on: its cgroup's when the cache has per-cgroup lists and the
// object is charged to a cgroup with an index, else the node's own.
static struct list_lru_one *list_lru_from_kmem(struct list_lru *lru, struct list_lru_node *nlru,
					       struct list_head *item, struct mem_cgroup **memcg_ptr)
{
	struct mem_cgroup *memcg = NULL;
	struct list_lru_one *l = &nlru->lru;

	if (list_lru_memcg_aware(lru) && nlru->memcg_lrus) {
		memcg = mem_cgroup_from_obj(item);
		if (memcg && !mem_cgroup_is_root(memcg) && memcg_cache_id(memcg) >= 0)
			l = list_lru_from_memcg_idx(nlru, memcg_cache_id(memcg));
		else
			memcg = NULL;
	}
	if (memcg_ptr)
		*memcg_ptr = memcg;
	return l;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
	int nid = lru_item_nid(item);
	struct list_lru_node *nlru = &lru->node[nid];
	struct mem_cgroup *memcg;
	bool added = false;

	spin_lock(&nlru->lock);
	if (list_empty(item)) {
		struct list_lru_one *l = list_lru_from_kmem(lru, nlru, item, &memcg);

		list_add_tail(item, &l->list);
		// The first object of a cgroup's list tells cgroup reclaim to visit the shrinker.
		if (!l->nr_items++)
			memcg_set_shrinker_bit(memcg, nid, lru->shrinker_id);
		nlru->nr_items++;
		added = true;
	}
	spin_unlock(&nlru->lock);
	return added;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
	int nid = lru_item_nid(item);
	struct list_lru_node *nlru = &lru->node[nid];
	bool removed = false;

	spin_lock(&nlru->lock);
	if (!list_empty(item)) {
		struct list_lru_one *l = list_lru_from_kmem(lru, nlru, item, NULL);

		list_del_init(item);
		l->nr_items--;
		nlru->nr_items--;
		removed = true;
	}
	spin_unlock(&nlru->lock);
	return removed;
}

void list_lru_isolate(struct list_lru_one *list, struct list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item, struct list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg)
{
	struct list_lru_node *nlru = &lru->node[nid];
	long count;

	rcu_read_lock();
	int idx = list_lru_memcg_aware(lru) ? memcg_cache_id(memcg) : -1;
	count = READ_ONCE(list_lru_from_memcg_idx(nlru, idx)->nr_items);
	rcu_read_unlock();
	return (unsigned long)count;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
	return (unsigned long)READ_ONCE(lru->node[nid].nr_items);
}

// The walk over one list, with the node's lock held.
static unsigned long __list_lru_walk_one(struct list_lru_node *nlru, int memcg_idx, list_lru_walk_cb isolate,
					 void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_one *l = list_lru_from_memcg_idx(nlru, memcg_idx);
	struct list_head *item, *n;
	unsigned long isolated = 0;

restart:
	list_for_each_safe(item, n, &l->list) {
		// Every visit costs budget, so restarts after a dropped lock cannot loop for ever.
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;

		enum lru_status ret = isolate(item, l, &nlru->lock, cb_arg);
		switch (ret) {
		case LRU_REMOVED_RETRY:
			assert_spin_locked(&nlru->lock);
			isolated++;
			nlru->nr_items--;
			goto restart;
		case LRU_REMOVED:
			isolated++;
			nlru->nr_items--;
			break;
		case LRU_ROTATE:
			list_move_tail(item, &l->list);
			break;
		case LRU_SKIP:
			break;
		case LRU_RETRY:
			assert_spin_locked(&nlru->lock);
			goto restart;
		default:
			BUG();
		}
	}
	return isolated;
}

unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	int idx = list_lru_memcg_aware(lru) ? memcg_cache_id(memcg) : -1;

	spin_lock(&nlru->lock);
	unsigned long ret = __list_lru_walk_one(nlru, idx, isolate, cb_arg, nr_to_walk);
	spin_unlock(&nlru->lock);
	return ret;
}

unsigned long list_lru_walk_one_irq(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				    list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	int idx = list_lru_memcg_aware(lru) ? memcg_cache_id(memcg) : -1;

	spin_lock_irq(&nlru->lock);
	unsigned long ret = __list_lru_walk_one(nlru, idx, isolate, cb_arg, nr_to_walk);
	spin_unlock_irq(&nlru->lock);
	return ret;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk)
{
	struct list_lru_node *nlru = &lru->node[nid];
	unsigned long isolated;

	spin_lock(&nlru->lock);
	isolated = __list_lru_walk_one(nlru, -1, isolate, cb_arg, nr_to_walk);
	spin_unlock(&nlru->lock);

	if (!list_lru_memcg_aware(lru))
		return isolated;
	for (int idx = 0; idx < memcg_nr_cache_ids && *nr_to_walk > 0; idx++) {
		spin_lock(&nlru->lock);
		isolated += __list_lru_walk_one(nlru, idx, isolate, cb_arg, nr_to_walk);
		spin_unlock(&nlru->lock);
	}
	return isolated;
}

static void init_one_lru(struct list_lru_one *l)
{
	INIT_LIST_HEAD(&l->list);
	l->nr_items = 0;
}

static struct list_lru_memcg *memcg_lrus_alloc(int size)
{
	return (struct list_lru_memcg *)kzalloc(sizeof(struct list_lru_memcg) + (size_t)size * sizeof(void *),
						GFP_KERNEL);
}

static void __memcg_destroy_list_lru_node(struct list_lru_memcg *memcg_lrus, int begin, int end)
{
	for (int i = begin; i < end; i++)
		kfree(memcg_lrus->lru[i]);
}

static int __memcg_init_list_lru_node(struct list_lru_memcg *memcg_lrus, int begin, int end)
{
	for (int i = begin; i < end; i++) {
		struct list_lru_one *l = (struct list_lru_one *)kmalloc(sizeof(*l), GFP_KERNEL);

		if (!l) {
			__memcg_destroy_list_lru_node(memcg_lrus, begin, i);
			return -ENOMEM;
		}
		init_one_lru(l);
		memcg_lrus->lru[i] = l;
	}
	return 0;
}

static int memcg_init_list_lru_node(struct list_lru_node *nlru)
{
	int size = memcg_nr_cache_ids;
	struct list_lru_memcg *memcg_lrus = memcg_lrus_alloc(size);

	if (!memcg_lrus)
		return -ENOMEM;
	if (__memcg_init_list_lru_node(memcg_lrus, 0, size)) {
		kfree(memcg_lrus);
		return -ENOMEM;
	}
	RCU_INIT_POINTER(nlru->memcg_lrus, memcg_lrus);
	return 0;
}

static void memcg_destroy_list_lru_node(struct list_lru_node *nlru)
{
	struct list_lru_memcg *memcg_lrus = rcu_dereference_protected(nlru->memcg_lrus, true);

	__memcg_destroy_list_lru_node(memcg_lrus, 0, memcg_nr_cache_ids);
	kfree(memcg_lrus);
}

int __list_lru_init(struct list_lru *lru, bool memcg_aware, struct lock_class_key *key, struct shrinker *shrinker)
{
	int err = -ENOMEM;

	lru->shrinker_id = shrinker ? shrinker->id : -1;
	down_read(&memcg_cache_ids_sem);
	lru->node = (struct list_lru_node *)kcalloc(MAX_NUMNODES, sizeof(*lru->node), GFP_KERNEL);
	if (!lru->node)
		goto out;
	for (int i = 0; i < MAX_NUMNODES; i++) {
		spin_lock_init(&lru->node[i].lock);
		init_one_lru(&lru->node[i].lru);
	}
	lru->memcg_aware = memcg_aware;
	if (memcg_aware) {
		for (int i = 0; i < MAX_NUMNODES; i++) {
			if (memcg_init_list_lru_node(&lru->node[i])) {
				for (i--; i >= 0; i--)
					memcg_destroy_list_lru_node(&lru->node[i]);
				kfree(lru->node);
				lru->node = NULL;
				goto out;
			}
		}
	}
	mutex_lock(&list_lru_registry_lock);
	list_add(&lru->list, &list_lru_registry);
	mutex_unlock(&list_lru_registry_lock);
	err = 0;
out:
	up_read(&memcg_cache_ids_sem);
	return err;
}

void list_lru_destroy(struct list_lru *lru)
{
	// Also what a failed init leaves behind.
	if (!lru->node)
		return;
	down_read(&memcg_cache_ids_sem);
	mutex_lock(&list_lru_registry_lock);
	list_del(&lru->list);
	mutex_unlock(&list_lru_registry_lock);
	if (list_lru_memcg_aware(lru))
		for (int i = 0; i < MAX_NUMNODES; i++)
			memcg_destroy_list_lru_node(&lru->node[i]);
	kfree(lru->node);
	lru->node = NULL;
	lru->shrinker_id = -1;
	up_read(&memcg_cache_ids_sem);
}

static void free_memcg_lrus_rcu(struct rcu_head *head)
{
	kfree(container_of(head, struct list_lru_memcg, rcu));
}

static int memcg_update_list_lru_node(struct list_lru_node *nlru, int old_size, int new_size)
{
	BUG_ON(old_size > new_size);
	struct list_lru_memcg *old = rcu_dereference_protected(nlru->memcg_lrus, true);
	struct list_lru_memcg *fresh = memcg_lrus_alloc(new_size);

	if (!fresh)
		return -ENOMEM;
	if (__memcg_init_list_lru_node(fresh, old_size, new_size)) {
		kfree(fresh);
		return -ENOMEM;
	}
	memcpy(&fresh->lru[0], &old->lru[0], (size_t)old_size * sizeof(void *));

	// Counting reads the array under RCU alone; walkers and adders under the lock.
	spin_lock_irq(&nlru->lock);
	rcu_assign_pointer(nlru->memcg_lrus, fresh);
	spin_unlock_irq(&nlru->lock);
	call_rcu(&old->rcu, free_memcg_lrus_rcu);
	return 0;
}

static void memcg_cancel_update_list_lru_node(struct list_lru_node *nlru, int old_size, int new_size)
{
	struct list_lru_memcg *memcg_lrus = rcu_dereference_protected(nlru->memcg_lrus, true);

	__memcg_destroy_list_lru_node(memcg_lrus, old_size, new_size);
}

static int memcg_update_list_lru(struct list_lru *lru, int old_size, int new_size)
{
	int i;

	for (i = 0; i < MAX_NUMNODES; i++)
		if (memcg_update_list_lru_node(&lru->node[i], old_size, new_size))
			goto fail;
	return 0;
fail:
	for (i--; i >= 0; i--)
		memcg_cancel_update_list_lru_node(&lru->node[i], old_size, new_size);
	return -ENOMEM;
}

int memcg_update_all_list_lrus(int new_size)
{
	int ret = 0;
	int old_size = memcg_nr_cache_ids;
	struct list_lru *lru;

	mutex_lock(&list_lru_registry_lock);
	list_for_each_entry(lru, &list_lru_registry, list) {
		if (!list_lru_memcg_aware(lru))
			continue;
		ret = memcg_update_list_lru(lru, old_size, new_size);
		if (ret)
			goto fail;
	}
	goto out;
fail:
	// Give back the new indexes' lists of every list-LRU already grown; their larger
	// arrays stay, the extra slots unused until the next attempt refills them.
	for (lru = list_prev_entry(lru, list); &lru->list != &list_lru_registry; lru = list_prev_entry(lru, list)) {
		if (!list_lru_memcg_aware(lru))
			continue;
		for (int i = 0; i < MAX_NUMNODES; i++)
			memcg_cancel_update_list_lru_node(&lru->node[i], old_size, new_size);
	}
out:
	mutex_unlock(&list_lru_registry_lock);
	return ret;
}

static void memcg_drain_list_lru_node(struct list_lru *lru, int nid, int src_idx, struct mem_cgroup *dst_memcg)
{
	struct list_lru_node *nlru = &lru->node[nid];
	int dst_idx = memcg_cache_id(dst_memcg);

	// The source's items go to the front of the parent's list: they are the older ones.
	spin_lock_irq(&nlru->lock);
	struct list_lru_one *src = list_lru_from_memcg_idx(nlru, src_idx);
	struct list_lru_one *dst = list_lru_from_memcg_idx(nlru, dst_idx);

	list_splice_init(&src->list, &dst->list);
	if (src->nr_items) {
		dst->nr_items += src->nr_items;
		memcg_set_shrinker_bit(dst_memcg, nid, lru->shrinker_id);
		src->nr_items = 0;
	}
	spin_unlock_irq(&nlru->lock);
}

void memcg_drain_all_list_lrus(int src_idx, struct mem_cgroup *dst_memcg)
{
	struct list_lru *lru;

	mutex_lock(&list_lru_registry_lock);
	list_for_each_entry(lru, &list_lru_registry, list) {
		if (!list_lru_memcg_aware(lru))
			continue;
		for (int i = 0; i < MAX_NUMNODES; i++)
			memcg_drain_list_lru_node(lru, i, src_idx, dst_memcg);
	}
	mutex_unlock(&list_lru_registry_lock);
}
