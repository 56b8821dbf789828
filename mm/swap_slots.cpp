// The per-CPU swap-slot caches. Each CPU hands out slots from a batch of 64 taken from the
// areas at once and collects freed slots until 64 are returned together. They run only
// while free swap is plentiful: above 320 slots per online CPU they switch on, below 128
// they switch off and return every cached slot, so that nearly full swap is not stranded
// in other CPUs' batches.
#include <ombri/swap_slots.h>
#include <ombri/cpu.h>
#include <ombri/cpuhotplug.h>
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/memcontrol.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/swap.h>

namespace {
DEFINE_PER_CPU(struct swap_slots_cache, swp_slots);
// The CPU-hotplug callbacks are registered once, at the first enable.
bool swap_slots_cache_registered;
} // namespace

bool swap_slot_cache_enabled;
bool swap_slot_cache_initialized;
bool swap_slot_cache_active;
DEFINE_MUTEX(swap_slots_cache_mutex);
DEFINE_MUTEX(swap_slots_cache_enable_mutex);

struct swap_slots_cache *swap_slots_cache_of(int cpu) { return &per_cpu(swp_slots, cpu); }

namespace {

constexpr int SLOTS_CACHE = 0x1, SLOTS_CACHE_RET = 0x2;

void drain_slots_cache_cpu(unsigned int cpu, unsigned int type, bool free_slots)
{
	struct swap_slots_cache *cache = &per_cpu(swp_slots, cpu);
	if ((type & SLOTS_CACHE) && cache->slots) {
		mutex_lock(&cache->alloc_lock);
		swapcache_free_entries(cache->slots + cache->cur, cache->nr);
		cache->cur = 0;
		cache->nr = 0;
		if (free_slots) {
			kfree(cache->slots);
			cache->slots = nullptr;
		}
		mutex_unlock(&cache->alloc_lock);
	}
	if ((type & SLOTS_CACHE_RET) && cache->slots_ret) {
		unsigned long flags;
		spin_lock_irqsave(&cache->free_lock, flags);
		swapcache_free_entries(cache->slots_ret, cache->n_ret);
		cache->n_ret = 0;
		swp_entry_t *slots = nullptr;
		if (free_slots) {
			slots = cache->slots_ret;
			cache->slots_ret = nullptr;
		}
		spin_unlock_irqrestore(&cache->free_lock, flags);
		kfree(slots);
	}
}

void __drain_swap_slots_cache(unsigned int type)
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		drain_slots_cache_cpu(cpu, type, false);
}

void deactivate_swap_slots_cache(void)
{
	mutex_lock(&swap_slots_cache_mutex);
	swap_slot_cache_active = false;
	__drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
	mutex_unlock(&swap_slots_cache_mutex);
}

void reactivate_swap_slots_cache(void)
{
	mutex_lock(&swap_slots_cache_mutex);
	swap_slot_cache_active = true;
	mutex_unlock(&swap_slots_cache_mutex);
}

int alloc_swap_slot_cache(unsigned int cpu)
{
	swp_entry_t *slots = (swp_entry_t *)kcalloc(SWAP_SLOTS_CACHE_SIZE, sizeof(swp_entry_t), GFP_KERNEL);
	if (!slots)
		return -ENOMEM;
	swp_entry_t *slots_ret = (swp_entry_t *)kcalloc(SWAP_SLOTS_CACHE_SIZE, sizeof(swp_entry_t), GFP_KERNEL);
	if (!slots_ret) {
		kfree(slots);
		return -ENOMEM;
	}
	mutex_lock(&swap_slots_cache_mutex);
	struct swap_slots_cache *cache = &per_cpu(swp_slots, cpu);
	if (cache->slots || cache->slots_ret) {
		// Already set up by an earlier round of this CPU.
		mutex_unlock(&swap_slots_cache_mutex);
		kfree(slots);
		kfree(slots_ret);
		return 0;
	}
	if (!cache->lock_initialized) {
		mutex_init(&cache->alloc_lock);
		spin_lock_init(&cache->free_lock);
		cache->lock_initialized = true;
	}
	cache->nr = 0;
	cache->cur = 0;
	cache->n_ret = 0;
	// Users test the array pointers before taking the locks: the locks come first.
	smp_mb();
	cache->slots = slots;
	cache->slots_ret = slots_ret;
	mutex_unlock(&swap_slots_cache_mutex);
	return 0;
}

int free_slot_cache(unsigned int cpu)
{
	mutex_lock(&swap_slots_cache_mutex);
	drain_slots_cache_cpu(cpu, SLOTS_CACHE | SLOTS_CACHE_RET, true);
	mutex_unlock(&swap_slots_cache_mutex);
	return 0;
}

int refill_swap_slots_cache(struct swap_slots_cache *cache)
{
	if (!use_swap_slot_cache_now())
		return 0;
	cache->cur = 0;
	if (swap_slot_cache_active)
		cache->nr = get_swap_pages(SWAP_SLOTS_CACHE_SIZE, cache->slots, 1);
	return cache->nr;
}

} // namespace

bool use_swap_slot_cache_now(void) { return swap_slot_cache_active && swap_slot_cache_enabled && swap_slot_cache_initialized; }

bool check_cache_active(void)
{
	if (!swap_slot_cache_enabled)
		return false;
	long pages = get_nr_swap_pages();
	unsigned int cpus = num_online_cpus();
	if (!swap_slot_cache_active) {
		if (pages > (long)(cpus * THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE))
			reactivate_swap_slots_cache();
		goto out;
	}
	if (pages < (long)(cpus * THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE))
		deactivate_swap_slots_cache();
out:
	return swap_slot_cache_active;
}

void disable_swap_slots_cache_lock(void)
{
	mutex_lock(&swap_slots_cache_enable_mutex);
	swap_slot_cache_enabled = false;
	if (swap_slot_cache_initialized) {
		// Every cached slot goes back, on CPUs that stay where they are meanwhile.
		cpus_read_lock();
		__drain_swap_slots_cache(SLOTS_CACHE | SLOTS_CACHE_RET);
		cpus_read_unlock();
	}
}

void reenable_swap_slots_cache_unlock(void)
{
	swap_slot_cache_enabled = has_usable_swap();
	mutex_unlock(&swap_slots_cache_enable_mutex);
}

int enable_swap_slots_cache(void)
{
	mutex_lock(&swap_slots_cache_enable_mutex);
	if (!swap_slot_cache_initialized && !swap_slots_cache_registered) {
		int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "swap_slots_cache", alloc_swap_slot_cache, free_slot_cache);
		if (ret < 0) {
			WARN_ONCE(1, "Cache allocation failed (%s), operating without swap slots cache.\n",
				  "enable_swap_slots_cache");
		} else {
			swap_slots_cache_registered = true;
			swap_slot_cache_initialized = true;
		}
	}
	swap_slot_cache_enabled = has_usable_swap();
	mutex_unlock(&swap_slots_cache_enable_mutex);
	return 0;
}

int free_swap_slot(swp_entry_t entry)
{
	struct swap_slots_cache *cache = raw_cpu_ptr(&swp_slots);
	struct swap_info_struct *si = swp_swap_info(entry);
	// Areas with synchronous I/O (compressed RAM) want their slots back at once: the
	// device frees the stored page as the slot goes.
	bool sync_io = si && (si->flags & SWP_SYNCHRONOUS_IO);
	if (!sync_io && likely(use_swap_slot_cache_now() && cache->slots_ret)) {
		unsigned long flags;
		spin_lock_irqsave(&cache->free_lock, flags);
		if (!use_swap_slot_cache_now() || !cache->slots_ret) {
			spin_unlock_irqrestore(&cache->free_lock, flags);
			goto direct_free;
		}
		if (cache->n_ret >= SWAP_SLOTS_CACHE_SIZE) {
			swapcache_free_entries(cache->slots_ret, cache->n_ret);
			cache->n_ret = 0;
		}
		cache->slots_ret[cache->n_ret++] = entry;
		spin_unlock_irqrestore(&cache->free_lock, flags);
		return 0;
	}
direct_free:
	swapcache_free_entries(&entry, 1);
	return 0;
}

swp_entry_t get_swap_page(struct page *page)
{
	swp_entry_t entry = {0};
	if (check_cache_active()) {
		struct swap_slots_cache *cache = raw_cpu_ptr(&swp_slots);
		if (likely(cache->slots)) {
			mutex_lock(&cache->alloc_lock);
			if (cache->slots) {
			repeat:
				if (cache->nr) {
					entry = cache->slots[cache->cur];
					cache->slots[cache->cur++].val = 0;
					cache->nr--;
				} else if (refill_swap_slots_cache(cache)) {
					goto repeat;
				}
			}
			mutex_unlock(&cache->alloc_lock);
			if (entry.val)
				goto out;
		}
	}
	get_swap_pages(1, &entry, 1);
out:
	if (entry.val && mem_cgroup_try_charge_swap(page, entry)) {
		put_swap_page(page, entry);
		entry.val = 0;
	}
	return entry;
}
