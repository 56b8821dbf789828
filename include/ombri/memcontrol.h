/* Memory cgroups: every charged page belongs to one group, whose page counters enforce its
 * limits through cgroup reclaim and the cgroup out-of-memory killer; statistics and events
 * are kept per CPU and summed up the hierarchy in batches.
 *
 * The controller is disabled (root_mem_cgroup null) until it has booted in a hierarchy;
 * every query below then answers as for a system without groups. */
#ifndef OMBRI_MEMCONTROL_H
#define OMBRI_MEMCONTROL_H

#include <ombri/bitops.h>
#include <ombri/cgroup-defs.h>
#include <ombri/eventfd.h>
#include <ombri/mmzone.h>
#include <ombri/mutex_types.h>
#include <ombri/page_counter.h>
#include <ombri/rbtree.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock_types.h>
#include <ombri/swp_entry.h>
#include <ombri/types.h>
#include <ombri/vmstat.h>
#include <ombri/workqueue.h>

struct page;
struct mm_struct;
struct list_head;
struct task_struct;
struct pglist_data;
struct lruvec;
struct seq_file;
struct sock;

/* Charges are taken from the counters in batches of this many pages per CPU, and
 * statistics deltas are folded into the totals once they pass it. */
#define MEMCG_CHARGE_BATCH 32U

/* The cgroup items that follow the node statistics. */
enum memcg_stat_item {
	MEMCG_CACHE = NR_VM_NODE_STAT_ITEMS,
	MEMCG_RSS,
	MEMCG_RSS_HUGE,
	MEMCG_SWAP,
	MEMCG_SOCK,
	MEMCG_KERNEL_STACK_KB,
	MEMCG_NR_STAT,
};
static_assert(MEMCG_NR_STAT == 39, "memory cgroup statistics");

enum memcg_memory_event {
	MEMCG_LOW,
	MEMCG_HIGH,
	MEMCG_MAX,
	MEMCG_OOM,
	MEMCG_OOM_KILL,
	MEMCG_SWAP_MAX,
	MEMCG_SWAP_FAIL,
	MEMCG_NR_MEMORY_EVENTS,
};

enum mem_cgroup_protection {
	MEMCG_PROT_NONE,
	MEMCG_PROT_LOW,
	MEMCG_PROT_MIN,
};

enum memcg_kmem_state {
	KMEM_NONE,
	KMEM_ALLOCATED,
	KMEM_ONLINE,
};

/* Targets of the per-CPU page-event counter. */
enum mem_cgroup_events_target {
	MEM_CGROUP_TARGET_THRESH,
	MEM_CGROUP_TARGET_SOFTLIMIT,
	MEM_CGROUP_TARGET_NUMAINFO,
	MEM_CGROUP_NTARGETS,
};

struct memcg_vmstats_percpu {
	long stat[MEMCG_NR_STAT];
	unsigned long events[NR_VM_EVENT_ITEMS];
	unsigned long nr_page_events;
	unsigned long targets[MEM_CGROUP_NTARGETS];
};

/* One usage threshold and the counter it signals when usage crosses it. */
struct mem_cgroup_threshold {
	struct eventfd_ctx *eventfd;
	unsigned long threshold;
};

struct mem_cgroup_threshold_ary {
	int current_threshold; /* last entry at or below usage; -1 for none */
	unsigned int size;
	struct mem_cgroup_threshold entries[];
};

struct mem_cgroup_thresholds {
	struct mem_cgroup_threshold_ary *primary; /* read under RCU */
	struct mem_cgroup_threshold_ary *spare;
};

/* Pressure windows of a group's reclaim. */
struct vmpressure {
	unsigned long scanned;
	unsigned long reclaimed;
	unsigned long tree_scanned;
	unsigned long tree_reclaimed;
	spinlock_t sr_lock;
	struct list_head events;
	struct mutex events_lock;
	struct work_struct work;
};

enum vmpressure_levels {
	VMPRESSURE_LOW,
	VMPRESSURE_MEDIUM,
	VMPRESSURE_CRITICAL,
	VMPRESSURE_NUM_LEVELS,
};

enum vmpressure_modes {
	VMPRESSURE_NO_PASSTHROUGH,
	VMPRESSURE_HIERARCHY,
	VMPRESSURE_LOCAL,
	VMPRESSURE_NUM_MODES,
};

/* A group's part of a node: its own LRU lists, whose sizes per zone reclaim reads. */
struct mem_cgroup_per_node {
	struct lruvec lruvec;
	unsigned long lru_zone_size[MAX_NR_ZONES][NR_LRU_LISTS];
	/* In the node's soft-limit tree while usage is over the soft limit (by
	 * usage_in_excess pages, as last looked at); under the tree's lock. */
	struct rb_node tree_node;
	unsigned long usage_in_excess;
	bool on_tree;
	struct mem_cgroup *memcg; /* back pointer */
};

/* A group's id: 16 bits, 0 for none, alive until the last page and swap record of the
 * group are gone, which may be long after the group was removed. */
struct mem_cgroup_id {
	int id;
	refcount_t ref;
};
#define MEM_CGROUP_ID_MAX 0xffff

struct mem_cgroup {
	struct cgroup_subsys_state css;
	struct mem_cgroup_id id;

	struct page_counter memory;
	struct page_counter swap;
	struct page_counter memsw;
	struct page_counter kmem;
	struct page_counter tcpmem;

	unsigned long high; /* pages; reclaim and throttling above it */
	struct work_struct high_work;
	unsigned long soft_limit;

	struct vmpressure vmpressure;
	bool use_hierarchy;
	bool oom_group;
	bool oom_lock;
	int under_oom;
	int swappiness;
	int oom_kill_disable;

	struct cgroup_file events_file;
	struct cgroup_file events_local_file;
	struct cgroup_file swap_events_file;

	struct mutex thresholds_lock;
	struct mem_cgroup_thresholds thresholds;
	struct mem_cgroup_thresholds memsw_thresholds;
	struct list_head oom_notify;

	unsigned long move_charge_at_immigrate;
	atomic_t moving_account;
	spinlock_t move_lock;
	unsigned long move_lock_flags;
	struct task_struct *move_lock_task;

	struct memcg_vmstats_percpu __percpu *vmstats_local;
	struct memcg_vmstats_percpu __percpu *vmstats_percpu;
	atomic_long_t vmstats[MEMCG_NR_STAT];
	atomic_long_t vmevents[NR_VM_EVENT_ITEMS];
	atomic_long_t memory_events[MEMCG_NR_MEMORY_EVENTS];
	atomic_long_t memory_events_local[MEMCG_NR_MEMORY_EVENTS];

	unsigned long socket_pressure;
	bool tcpmem_active;
	int tcpmem_pressure;
	bool socket_accounting; /* counted in memcg_sockets_enabled_count */

	int kmemcg_id; /* kernel-memory index; -1 for none */
	enum memcg_kmem_state kmem_state;
	struct list_head kmem_caches;

	unsigned long *shrinker_map; /* node 0: bit per shrinker id that may have objects here */
	struct mem_cgroup_per_node nodeinfo[1]; /* one memory node */
	/* Recorded events (registrations through the legacy event file). */
	struct list_head event_list;
	spinlock_t event_list_lock;
};

static inline struct mem_cgroup *mem_cgroup_from_css(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct mem_cgroup, css) : NULL;
}

__BEGIN_DECLS
extern struct mem_cgroup *root_mem_cgroup;
extern struct cgroup_subsys memory_cgrp_subsys;
extern int memcg_nr_cache_ids;
extern struct rw_semaphore memcg_cache_ids_sem;
extern bool memcg_kmem_online;
extern int vm_swappiness;

/* Grow every cgroup's shrinker bitmap to new_id + 1 bits; 0 or -ENOMEM. */
int memcg_expand_shrinker_maps(int new_id);
/* The cgroup a kernel object (slab object or accounted page) is charged to, or null; the
 * caller holds the RCU read lock. */
struct mem_cgroup *mem_cgroup_from_obj(void *ptr);
/* The cgroups below root (root included, null: the root group) in pre-order after prev
 * (null: the first), null at the end. A group returned is referenced until the next call
 * or mem_cgroup_iter_break. */
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);
struct mem_cgroup *mem_cgroup_from_task(struct task_struct *p);
struct mem_cgroup *get_mem_cgroup_from_mm(struct mm_struct *mm);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
bool mem_cgroup_is_descendant(struct mem_cgroup *memcg, struct mem_cgroup *root);
struct mem_cgroup *mem_cgroup_from_id(unsigned short id);
int mem_cgroup_scan_tasks(struct mem_cgroup *memcg, int (*fn)(struct task_struct *, void *), void *arg);
enum mem_cgroup_protection mem_cgroup_protected(struct mem_cgroup *root, struct mem_cgroup *memcg);

/* LRU lists: with the controller on, every page is on its group's lists (uncharged ones
 * on the root's); off, on its node's. */
struct lruvec *mem_cgroup_lruvec(struct mem_cgroup *memcg, struct pglist_data *pgdat);
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct pglist_data *pgdat);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int zid, int nr_pages);
/* The pages of lruvec's list lru in zones up to zone_idx. */
unsigned long mem_cgroup_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx);
void __mod_lruvec_state(struct lruvec *lruvec, enum node_stat_item idx, long val);

/* Passes the group owner of mm, when the calling task is it and leaves mm, to another
 * task that uses mm (or to none). */
void mm_update_next_owner(struct mm_struct *mm);

/* Charging. */
int mem_cgroup_try_charge(struct page *page, struct mm_struct *mm, gfp_t gfp_mask, struct mem_cgroup **memcgp,
			  bool compound);
/* mem_cgroup_try_charge, then the swap-rate throttle of the group's swap device. */
int mem_cgroup_try_charge_delay(struct page *page, struct mm_struct *mm, gfp_t gfp_mask, struct mem_cgroup **memcgp,
				bool compound);
void mem_cgroup_commit_charge(struct page *page, struct mem_cgroup *memcg, bool lrucare, bool compound);
void mem_cgroup_cancel_charge(struct page *page, struct mem_cgroup *memcg, bool compound);
void mem_cgroup_uncharge(struct page *page);
void mem_cgroup_uncharge_list(struct list_head *page_list);
void mem_cgroup_migrate(struct page *oldpage, struct page *newpage);
int memcg_try_charge_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, unsigned int nr_pages);
void mem_cgroup_handle_over_high(void);
/* The sleep, in jiffies, of a task that charged nr_pages above memcg's high boundary. */
unsigned long memcg_high_delay_jiffies(struct mem_cgroup *memcg, unsigned int nr_pages);
void charge_stock_drain_all(struct mem_cgroup *root);
struct mem_cgroup *lock_page_memcg(struct page *page);
void __unlock_page_memcg(struct mem_cgroup *memcg);
void unlock_page_memcg(struct page *page);
bool mem_cgroup_charge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
void mem_cgroup_uncharge_skmem(struct mem_cgroup *memcg, unsigned int nr_pages);
/* Ties a new sock to the current task's group when that group accounts sockets; the
 * tie holds the group until mem_cgroup_sk_free. */
void mem_cgroup_sk_alloc(struct sock *sk);
void mem_cgroup_sk_free(struct sock *sk);
/* Groups that account sockets (legacy groups with a TCP limit, unified ones). */
extern atomic_t memcg_sockets_enabled_count;

/* Statistics and events. */
void __mod_memcg_state(struct mem_cgroup *memcg, int idx, long val);
void mod_memcg_state(struct mem_cgroup *memcg, int idx, long val);
void __count_memcg_events(struct mem_cgroup *memcg, enum vm_event_item idx, unsigned long count);
void count_memcg_event_mm(struct mm_struct *mm, enum vm_event_item idx);
unsigned long memcg_page_state(struct mem_cgroup *memcg, int idx);
unsigned long memcg_page_state_local(struct mem_cgroup *memcg, int idx);
unsigned long memcg_events(struct mem_cgroup *memcg, int event);
unsigned long memcg_events_local(struct mem_cgroup *memcg, int event);
void memcg_memory_event(struct mem_cgroup *memcg, enum memcg_memory_event event);
void memcg_memory_event_mm(struct mm_struct *mm, enum memcg_memory_event event);
void mod_memcg_obj_state(void *p, int idx, int val);
int memory_stat_format(struct mem_cgroup *memcg, char *buf, size_t size);
void mem_cgroup_threshold(struct mem_cgroup *memcg);
int mem_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void mem_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);

/* Kernel memory: pages allocated with __GFP_ACCOUNT, charged to the allocating task's
 * group and given back when freed. */
int __memcg_kmem_charge(struct page *page, gfp_t gfp, int order);
int __memcg_kmem_charge_memcg(struct page *page, gfp_t gfp, int order, struct mem_cgroup *memcg);
void __memcg_kmem_uncharge(struct page *page, int order);
void __memcg_kmem_uncharge_memcg(struct mem_cgroup *memcg, unsigned int nr_pages);

/* Out of memory. */
unsigned long mem_cgroup_get_max(struct mem_cgroup *memcg);
unsigned long mem_cgroup_size(struct mem_cgroup *memcg);
bool mem_cgroup_oom_synchronize(bool handle);
struct mem_cgroup *mem_cgroup_get_oom_group(struct task_struct *victim, struct mem_cgroup *oom_domain);
void mem_cgroup_print_oom_group(struct mem_cgroup *memcg);
void mem_cgroup_print_oom_context(struct mem_cgroup *memcg, struct task_struct *p);
void mem_cgroup_print_oom_meminfo(struct mem_cgroup *memcg);
/* The size the per-cache arrays of group copies take once index id is in use, or the
 * current size when it covers id already. */
int memcg_cache_array_size_for(int id, int current_size);

/* Pressure. */
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);
enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
__END_DECLS

static inline bool mem_cgroup_disabled(void) { return root_mem_cgroup == NULL; }
static inline bool mem_cgroup_sockets_enabled(void) { return atomic_read(&memcg_sockets_enabled_count) > 0; }
static inline bool mem_cgroup_is_root(struct mem_cgroup *memcg) { return !memcg || memcg == root_mem_cgroup; }
static inline bool mem_cgroup_online(struct mem_cgroup *memcg)
{
	return memcg && (memcg->css.flags & CSS_ONLINE);
}
static inline bool memcg_kmem_enabled(void) { return memcg_kmem_online; }
static inline bool task_in_memcg_oom(struct task_struct *p);
static inline int memcg_cache_id(struct mem_cgroup *memcg) { return memcg ? memcg->kmemcg_id : -1; }
static inline void memcg_set_shrinker_bit(struct mem_cgroup *memcg, int nid, int shrinker_id)
{
	if (shrinker_id >= 0 && !mem_cgroup_is_root(memcg) && memcg->shrinker_map) {
		set_bit((unsigned long)shrinker_id, memcg->shrinker_map);
		// Pairs with the barrier cgroup reclaim issues after clearing the bit.
		smp_mb__after_atomic();
	}
}
static inline unsigned short mem_cgroup_id(struct mem_cgroup *memcg)
{
	return memcg ? (unsigned short)memcg->id.id : 0;
}
static inline bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg);
static inline struct mem_cgroup *page_memcg(struct page *page);
static inline int mem_cgroup_swappiness(struct mem_cgroup *memcg)
{
	if (mem_cgroup_disabled() || mem_cgroup_is_root(memcg) || !memcg->css.parent)
		return vm_swappiness;
	return memcg->swappiness;
}
/* The effective protection reclaim last worked out for memcg (emin, elow). */
static inline void mem_cgroup_protection(struct mem_cgroup *memcg, unsigned long *min, unsigned long *low)
{
	if (mem_cgroup_disabled() || !memcg) {
		*min = *low = 0;
		return;
	}
	*min = READ_ONCE(memcg->memory.emin);
	*low = READ_ONCE(memcg->memory.elow);
}

/* Soft limits (legacy): node reclaim first takes from the groups furthest over theirs. */
__BEGIN_DECLS
/* Pages reclaimed on pgdat from the groups over their soft limits, largest excess first;
 * the pages scanned are added to total_scanned. Order-0 requests only. */
unsigned long mem_cgroup_soft_limit_reclaim(struct pglist_data *pgdat, int order, gfp_t gfp_mask,
					    unsigned long *total_scanned);
__END_DECLS

/* Swap accounting (with swap accounting on; see <ombri/swap_cgroup.h> for the records). */
__BEGIN_DECLS
/* A page leaving the swap cache on the legacy hierarchy: its charge moves from memory to
 * memory+swap, recorded for entry. Interrupts are off. */
void mem_cgroup_swapout(struct page *page, swp_entry_t entry);
/* A page given slot entry on the unified hierarchy: the slot is charged to the page's
 * group's swap counter; -ENOMEM over its swap.max. A zero entry counts a failure. */
int mem_cgroup_try_charge_swap(struct page *page, swp_entry_t entry);
/* nr_pages slots from entry freed: their charge goes back to the group recorded. */
void mem_cgroup_uncharge_swap(swp_entry_t entry, unsigned int nr_pages);
/* Free swap pages memcg may still take. */
long mem_cgroup_get_nr_swap_pages(struct mem_cgroup *memcg);
/* Swap is nearly full for the (locked) page: globally, or for its group. */
bool mem_cgroup_swap_full(struct page *page);
__END_DECLS

#include <ombri/mm_types.h>
#include <ombri/jiffies.h>
#include <ombri/sched.h>

static inline struct mem_cgroup *page_memcg(struct page *page) { return page->mem_cgroup; }
static inline bool task_in_memcg_oom(struct task_struct *p) { return p->memcg_in_oom; }
static inline bool mem_cgroup_under_socket_pressure(struct mem_cgroup *memcg)
{
	for (; memcg && memcg->css.parent; memcg = mem_cgroup_from_css(memcg->css.parent))
		if (time_before(jiffies, READ_ONCE(memcg->socket_pressure)))
			return true;
	return false;
}

#endif
