/* Reclaim's own records: the control of one reclaim call, the result of one page-list pass,
 * and the steps that node reclaim, kswapd and the tests drive. */
#ifndef OMBRI_MM_VMSCAN_INTERNAL_H
#define OMBRI_MM_VMSCAN_INTERNAL_H

#include <ombri/reclaim.h>
#include <ombri/rmap.h>
#include <ombri/swap.h>
#include <ombri/wait.h>

struct mem_cgroup;
struct vm_area_struct;
struct shrinker;

#define SWAP_CLUSTER_MAX 32UL
#define DEF_PRIORITY 12

struct reclaim_control {
	unsigned long reclaim_goal;
	nodemask_t *allowed_nodes;
	struct mem_cgroup *target_memcg;
	unsigned int allow_write : 1;
	unsigned int allow_unmap : 1;
	unsigned int allow_swap : 1;
	unsigned int reclaim_low_protected : 1;
	unsigned int low_protected_skipped : 1;
	unsigned int for_hibernation : 1;
	unsigned int compaction_can_run : 1;
	s8 order;
	s8 priority;
	s8 reclaim_idx;
	gfp_t gfp_mask;
	unsigned long nr_scanned;
	unsigned long nr_reclaimed;
	struct {
		unsigned int nr_dirty;
		unsigned int nr_unqueued_dirty;
		unsigned int nr_congested;
		unsigned int nr_writeback;
		unsigned int nr_immediate;
		unsigned int nr_file_taken;
		unsigned int nr_taken;
	} totals;
	struct reclaim_state reclaim_state;
	struct vm_area_struct *unmap_vma;
};

struct reclaim_stat {
	unsigned int nr_dirty;
	unsigned int nr_unqueued_dirty;
	unsigned int nr_congested;
	unsigned int nr_writeback;
	unsigned int nr_immediate;
	unsigned int nr_activate[2];
	unsigned int nr_ref_keep;
	unsigned int nr_unmap_fail;
};

/* How the scan of one lruvec divides between the anonymous and the file lists. */
enum scan_balance {
	SCAN_EQUAL,
	SCAN_FRACT,
	SCAN_ANON,
	SCAN_FILE,
};

/* The kswapd threads of a node and the queues they and throttled allocators wait on. */
#define MAX_KSWAPD_THREADS 16
struct kswapd_node {
	struct wait_queue_head kswapd_wait;
	struct wait_queue_head pfmemalloc_wait;
	struct task_struct *kswapd;			 /* the first thread */
	struct task_struct *mkswapd[MAX_KSWAPD_THREADS]; /* every thread; slot 0 is kswapd */
	bool initialised;
};

/* Reclaim's fatal assertions: a call the host tests can catch instead of stopping. */
__BEGIN_DECLS
extern void (*reclaim_assert_hook)(const char *what);
void reclaim_assert_failed(const char *what);
__END_DECLS
#define RECLAIM_ASSERT(cond)                                    \
	do {                                                    \
		if (unlikely(!(cond)))                          \
			reclaim_assert_failed(#cond);           \
	} while (0)

__BEGIN_DECLS
extern int kswapd_threads_running;
struct kswapd_node *kswapd_of(int nid);
/* Makes a kswapd thread in place of the kernel's thread creation (tests fail it). */
extern struct task_struct *(*kswapd_create_hook)(int (*fn)(void *), void *data, int nid, const char *name);
bool kswapd_node_balanced(struct pglist_data *pgdat, int order, int classzone_idx);
int kswapd_balance_node(struct pglist_data *pgdat, int order, int classzone_idx);
bool pfmemalloc_reserve_ok(struct pglist_data *pgdat);
bool throttle_direct_reclaimer(gfp_t gfp_mask, struct zonelist *zonelist, nodemask_t *nodemask);
int kswapd_startup(void);
/* The shrinker of index nodes that hold only shadows. */
extern struct shrinker shadow_node_shrinker;
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx);
/* The four scan counts of an lruvec (lists 0..3) and the balance chosen for them. */
enum scan_balance compute_scan_targets(struct lruvec *lruvec, struct mem_cgroup *memcg, struct reclaim_control *rc,
				       unsigned long *nr, unsigned long *lru_pages);
bool inactive_is_low(struct lruvec *lruvec, bool file, struct reclaim_control *rc, bool trace);
void age_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc, enum lru_list lru);
unsigned long reclaim_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_control *rc,
				    enum lru_list lru);
void reclaim_lruvec(struct pglist_data *pgdat, struct mem_cgroup *memcg, struct reclaim_control *rc);
unsigned long reclaim_page_list(struct list_head *page_list, struct pglist_data *pgdat, struct reclaim_control *rc,
				enum ttu_flags ttu_flags, struct reclaim_stat *stat, bool ignore_references);
__END_DECLS

#endif
