// Shrinkers: the registry and the per-pass arithmetic that turns reclaim priority into scan
// work for each registered cache.
//
// Lock order: shrinker_list_lock (rwsem) is taken for writing only by registration;
// reclaimers only ever try it for reading, so reclaim never waits behind a registration, and
// they leave the walk after the current callback once a writer queues.
#include <ombri/shrinker.h>
#include <ombri/errno.h>
#include <ombri/idr.h>
#include <ombri/kallsyms.h>
#include <ombri/nodemask.h>
#include <ombri/memcontrol.h>
#include <ombri/printk.h>
#include <ombri/reclaim.h>
#include <ombri/rwsem.h>
#include <ombri/slab.h>
#include <ombri/vmstat.h>

#define TRACE_EVENT_CREATE
#include <trace/events/vmscan.h>

static LIST_HEAD(shrinker_registry);
static DECLARE_RWSEM(shrinker_list_lock);
static DEFINE_IDR(shrinker_id_map);
int shrinker_id_limit;

// An id reserved for a shrinker whose registration has not finished yet: all ones but
// the two low bits, which the id map keeps for its own value and internal entries (a
// marker with them set would be taken for a value and refused as a pointer's stand-in).
#define SHRINKER_REGISTERING ((struct shrinker *)~3UL)

static bool shrinker_waiters(void)
{
	// A registration queued for the lock: reclaim leaves the walk instead of starving it.
	return !list_empty(&shrinker_list_lock.wait_list);
}

static int prealloc_memcg_shrinker(struct shrinker *shrinker)
{
	int id, ret = -ENOMEM;

	down_write(&shrinker_list_lock);
	id = idr_alloc(&shrinker_id_map, SHRINKER_REGISTERING, 0, 0, GFP_KERNEL);
	if (id < 0)
		goto unlock;
	if (id >= shrinker_id_limit) {
		if (memcg_expand_shrinker_maps(id)) {
			idr_remove(&shrinker_id_map, id);
			goto unlock;
		}
		shrinker_id_limit = id + 1;
	}
	shrinker->id = id;
	ret = 0;
unlock:
	up_write(&shrinker_list_lock);
	return ret;
}

static void unregister_memcg_shrinker(struct shrinker *shrinker)
{
	BUG_ON(shrinker->id < 0);
	down_write(&shrinker_list_lock);
	idr_remove(&shrinker_id_map, shrinker->id);
	up_write(&shrinker_list_lock);
}

int prealloc_shrinker(struct shrinker *shrinker)
{
	unsigned int size = sizeof(*shrinker->nr_deferred) * MAX_NUMNODES;

	shrinker->nr_deferred = (atomic_long_t *)kzalloc(size, GFP_KERNEL);
	if (!shrinker->nr_deferred)
		return -ENOMEM;
	if ((shrinker->flags & SHRINKER_MEMCG_AWARE) && prealloc_memcg_shrinker(shrinker)) {
		kfree(shrinker->nr_deferred);
		shrinker->nr_deferred = NULL;
		return -ENOMEM;
	}
	return 0;
}

void free_prealloced_shrinker(struct shrinker *shrinker)
{
	if (!shrinker->nr_deferred)
		return;
	if (shrinker->flags & SHRINKER_MEMCG_AWARE)
		unregister_memcg_shrinker(shrinker);
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = NULL;
}

void register_shrinker_prepared(struct shrinker *shrinker)
{
	down_write(&shrinker_list_lock);
	list_add_tail(&shrinker->list, &shrinker_registry);
	if (shrinker->flags & SHRINKER_MEMCG_AWARE)
		idr_replace(&shrinker_id_map, shrinker, shrinker->id);
	up_write(&shrinker_list_lock);
}

int register_shrinker(struct shrinker *shrinker)
{
	int err = prealloc_shrinker(shrinker);

	if (err)
		return err;
	register_shrinker_prepared(shrinker);
	return 0;
}

void unregister_shrinker(struct shrinker *shrinker)
{
	if (!shrinker->nr_deferred)
		return;
	if (shrinker->flags & SHRINKER_MEMCG_AWARE)
		unregister_memcg_shrinker(shrinker);
	down_write(&shrinker_list_lock);
	list_del(&shrinker->list);
	up_write(&shrinker_list_lock);
	kfree(shrinker->nr_deferred);
	shrinker->nr_deferred = NULL;
}

#define SHRINK_BATCH 128

unsigned long shrink_one_shrinker(struct shrink_control *shrinkctl, struct shrinker *shrinker, int priority)
{
	unsigned long freed = 0;
	long batch = shrinker->batch ? shrinker->batch : SHRINK_BATCH;
	// Background reclaim empties caches smaller than a batch too; direct reclaimers keep to
	// whole batches unless the target covers the whole cache.
	long min_scan = current_is_kswapd() ? 0 : batch;
	long scanned = 0, next_deferred;

	unsigned long freeable = shrinker->count_objects(shrinker, shrinkctl);
	if (freeable == 0 || freeable == SHRINK_EMPTY)
		return freeable;

	int nid = (shrinker->flags & SHRINKER_NUMA_AWARE) ? shrinkctl->nid : 0;
	long nr = atomic_long_xchg(&shrinker->nr_deferred[nid], 0);

	unsigned long long delta;
	if (shrinker->seeks) {
		delta = (unsigned long long)(freeable >> priority) * 4;
		delta /= (unsigned)shrinker->seeks;
	} else {
		// Objects that cost nothing to recreate: trim half the cache.
		delta = freeable / 2;
	}

	long total_scan = (long)((unsigned long long)nr + delta);
	if (total_scan < 0) {
		pr_err("vmscan: shrink_slab: %pS negative objects to delete nr=%ld\n", (void *)shrinker->scan_objects,
		       total_scan);
		total_scan = (long)freeable;
		next_deferred = nr;
	} else {
		next_deferred = total_scan;
	}

	// A large carried-over count with little new pressure must not empty the cache in one go.
	if (delta < freeable / 4)
		total_scan = min(total_scan, (long)(freeable / 2));
	// Never scan more than twice the cache: deferred work beyond that is meaningless.
	total_scan = min(total_scan, (long)(freeable * 2));

	trace_mm_shrink_slab_start(shrinker, shrinkctl, nr, freeable, delta, (unsigned long)total_scan, priority);

	while (total_scan > min_scan || total_scan >= (long)freeable) {
		unsigned long nr_to_scan = min(batch, total_scan);

		shrinkctl->nr_to_scan = nr_to_scan;
		shrinkctl->nr_scanned = nr_to_scan;
		unsigned long ret = shrinker->scan_objects(shrinker, shrinkctl);
		if (ret == SHRINK_STOP)
			break;
		freed += ret;
		count_vm_events(SLABS_SCANNED, (long)shrinkctl->nr_scanned);
		// A callback that looked at nothing without saying SHRINK_STOP would keep this loop
		// spinning with the same total: end the pass and leave the rest deferred.
		if (!shrinkctl->nr_scanned)
			break;
		total_scan -= (long)shrinkctl->nr_scanned;
		scanned += (long)shrinkctl->nr_scanned;
	}

	next_deferred = max(next_deferred - scanned, 0L);
	long new_nr = next_deferred > 0 ? atomic_long_add_return(next_deferred, &shrinker->nr_deferred[nid])
					: atomic_long_read(&shrinker->nr_deferred[nid]);
	trace_mm_shrink_slab_end(shrinker, nid, (int)freed, nr, new_nr, total_scan);
	return freed;
}

static unsigned long shrink_slab_of_memcg(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;

	if (!mem_cgroup_online(memcg))
		return 0;
	if (!down_read_trylock(&shrinker_list_lock))
		return 0;
	unsigned long *map = memcg->shrinker_map;
	if (!map)
		goto unlock;

	for (int i = (int)find_first_bit(map, (unsigned long)shrinker_id_limit); i < shrinker_id_limit;
	     i = (int)find_next_bit(map, (unsigned long)shrinker_id_limit, (unsigned long)i + 1)) {
		struct shrink_control sc = { .gfp_mask = gfp_mask, .nid = nid, .memcg = memcg };
		struct shrinker *shrinker = (struct shrinker *)idr_find(&shrinker_id_map, (unsigned long)i);

		if (shrinker == SHRINKER_REGISTERING)
			continue;
		if (!shrinker) {
			clear_bit((unsigned long)i, map);
			continue;
		}
		// Without kernel-memory accounting only caches outside the slab are charged.
		if (!memcg_kmem_enabled() && !(shrinker->flags & SHRINKER_NONSLAB))
			continue;

		unsigned long ret = shrink_one_shrinker(&sc, shrinker, priority);
		if (ret == SHRINK_EMPTY) {
			clear_bit((unsigned long)i, map);
			// Either this second count sees an object added meanwhile, or the adder's
			// barrier after setting the bit orders it after our clear and the bit stays.
			smp_mb__after_atomic();
			ret = shrink_one_shrinker(&sc, shrinker, priority);
			if (ret == SHRINK_EMPTY)
				ret = 0;
			else
				memcg_set_shrinker_bit(memcg, nid, i);
		}
		freed += ret;
		if (shrinker_waiters()) {
			freed = freed ? freed : 1;
			break;
		}
	}
unlock:
	up_read(&shrinker_list_lock);
	return freed;
}

unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg, int priority)
{
	unsigned long freed = 0;
	struct shrinker *shrinker;

	if (!mem_cgroup_disabled() && !mem_cgroup_is_root(memcg))
		return shrink_slab_of_memcg(gfp_mask, nid, memcg, priority);

	// A registration holds the lock: it is short, and this pass is not worth waiting for.
	if (!down_read_trylock(&shrinker_list_lock))
		return 0;
	list_for_each_entry(shrinker, &shrinker_registry, list) {
		struct shrink_control sc = { .gfp_mask = gfp_mask, .nid = nid, .memcg = memcg };

		unsigned long ret = shrink_one_shrinker(&sc, shrinker, priority);
		if (ret == SHRINK_EMPTY)
			ret = 0;
		freed += ret;
		// Say "progress" so the caller retries instead of giving up while a writer waits.
		if (shrinker_waiters()) {
			freed = freed ? freed : 1;
			break;
		}
	}
	up_read(&shrinker_list_lock);
	return freed;
}

void drop_slab_node(int nid)
{
	unsigned long freed;

	do {
		freed = shrink_slab(GFP_KERNEL, nid, root_mem_cgroup, 0);
		for (struct mem_cgroup *memcg = mem_cgroup_iter(root_mem_cgroup, NULL); memcg;
		     memcg = mem_cgroup_iter(root_mem_cgroup, memcg))
			freed += shrink_slab(GFP_KERNEL, nid, memcg, 0);
	} while (freed > 10);
}

void drop_slab(void) { drop_slab_node(0); }
