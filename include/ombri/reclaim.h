/* What the page allocator asks of reclaim, compaction and the out-of-memory killer, and the
 * memory reports they print. */
#ifndef OMBRI_RECLAIM_H
#define OMBRI_RECLAIM_H

#include <ombri/mmzone.h>
#include <ombri/mutex.h>
#include <ombri/nodemask.h>
#include <ombri/sched.h>

struct alloc_context;
struct mem_cgroup;
struct ctl_table;
struct vm_area_struct;

enum compact_priority {
	COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	COMPACT_PRIO_SYNC_LIGHT,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	COMPACT_PRIO_ASYNC,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC,
};

enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED,
	COMPACT_DEFERRED,
	COMPACT_INACTIVE = COMPACT_DEFERRED,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS,
};

enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

struct oom_control {
	struct zonelist *zonelist;
	nodemask_t *nodemask;
	struct mem_cgroup *memcg;
	gfp_t gfp_mask;
	int order; /* -1: asked for by the SysRq key */
	unsigned long totalpages;
	struct task_struct *chosen;
	long chosen_points;
	short min_kill_adj;
	enum oom_constraint constraint;
};

#define SHOW_MEM_FILTER_NODES 0x0001u

/* Slab pages the object-cache shrinkers freed while the task reclaimed. */
struct reclaim_state {
	unsigned long reclaimed_slab;
};

/* What a caller of __isolate_lru_page will not take. */
typedef unsigned int isolate_mode_t;
#define ISOLATE_UNMAPPED ((isolate_mode_t)0x2)
#define ISOLATE_ASYNC_MIGRATE ((isolate_mode_t)0x4)
#define ISOLATE_UNEVICTABLE ((isolate_mode_t)0x8)

struct pagevec;

__BEGIN_DECLS
extern struct mutex oom_lock;
void wakeup_kswapd(struct zone *zone, gfp_t gfp, int order, enum zone_type classzone_idx);
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp, nodemask_t *nodemask);
unsigned long zone_reclaimable_pages(struct zone *zone);
extern int kswapd_threads;
/* The vm rows of reclaim: "swappiness". */
extern struct ctl_table vmscan_vm_table[];
void update_kswapd_threads(void);
/* Reclaim for a memory cgroup over its limit, and its soft-limit reclaim of one node */
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp_mask,
					   bool may_swap);
unsigned long mem_cgroup_shrink_node(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap, struct pglist_data *pgdat,
				     unsigned long *nr_scanned);
/* Starts the kswapd threads of a node: 0, or the error of the first creation that failed */
int kswapd_run(int nid);
void kswapd_stop(int nid);
/* Takes a page off its LRU list with a reference: 0, or -EBUSY when it is on none */
int isolate_lru_page(struct page *page);
/* Gives an isolated page back to the LRU lists and drops the isolation's reference */
void putback_lru_page(struct page *page);
/* Frees the clean, unmapped page-cache pages of an isolated list of zone at once, so they
 * need not be migrated; returns how many left the list */
unsigned long reclaim_clean_file_pages(struct zone *zone, struct list_head *page_list);
/* Reclaims the isolated pages of the list now; returns how many were freed */
unsigned long reclaim_pages(struct list_head *page_list);
/* The same for pages of one mapping of one process, which alone is unmapped */
unsigned long reclaim_pages_from_list(struct list_head *page_list, struct vm_area_struct *vma);
/* Takes one page off its list for a caller that checks the mode: 0, -EINVAL or -EBUSY */
int __isolate_lru_page(struct page *page, isolate_mode_t mode);
/* Moves the vector's pages that became evictable back to their inactive lists */
void check_move_unevictable_pages(struct pagevec *pvec);
enum compact_result try_to_compact_pages(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					 const struct alloc_context *ac, enum compact_priority prio,
					 struct page **capture);
bool compaction_zonelist_suitable(struct alloc_context *ac, int order, int alloc_flags);
void compaction_defer_reset(struct zone *zone, int order, bool alloc_success);
bool out_of_memory(struct oom_control *oc);
bool tsk_is_oom_victim(struct task_struct *tsk);
void show_mem(unsigned int filter, nodemask_t *nodemask);
void dump_page(struct page *page, const char *reason);
__END_DECLS

/* Background reclaim threads mark themselves, so reclaim can tell them from allocators
 * reclaiming directly. */
static inline bool current_is_kswapd(void) { return current->flags & PF_KSWAPD; }

#endif
