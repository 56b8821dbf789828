/* Per-CPU caches of swap slots: allocation and freeing in batches of 64, so that an area's
 * lock is taken once per batch. */
#ifndef OMBRI_SWAP_SLOTS_H
#define OMBRI_SWAP_SLOTS_H

#include <ombri/mutex.h>
#include <ombri/spinlock.h>
#include <ombri/swapfile.h>

#define SWAP_SLOTS_CACHE_SIZE SWAP_BATCH
#define THRESHOLD_ACTIVATE_SWAP_SLOTS_CACHE (5 * SWAP_SLOTS_CACHE_SIZE)
#define THRESHOLD_DEACTIVATE_SWAP_SLOTS_CACHE (2 * SWAP_SLOTS_CACHE_SIZE)

struct swap_slots_cache {
	bool lock_initialized;
	struct mutex alloc_lock; /* guards slots, nr and cur */
	swp_entry_t *slots;
	int nr;
	int cur;
	spinlock_t free_lock; /* guards slots_ret and n_ret */
	swp_entry_t *slots_ret;
	int n_ret;
};

__BEGIN_DECLS
extern bool swap_slot_cache_enabled;
extern bool swap_slot_cache_initialized;
extern bool swap_slot_cache_active;
extern struct mutex swap_slots_cache_mutex;
extern struct mutex swap_slots_cache_enable_mutex;

swp_entry_t get_swap_page(struct page *page);
int free_swap_slot(swp_entry_t entry);
int enable_swap_slots_cache(void);
void disable_swap_slots_cache_lock(void);
void reenable_swap_slots_cache_unlock(void);
/* Whether the caches are in use, switching them on or off by the free swap left. */
bool check_cache_active(void);
/* Enabled, initialised and active. */
bool use_swap_slot_cache_now(void);
/* This CPU's cache, for tests that look into it. */
struct swap_slots_cache *swap_slots_cache_of(int cpu);
__END_DECLS

#endif
