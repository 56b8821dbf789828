// What the memory controller's files share: the hierarchy kind, the charge engine's
// internals the control files and the out-of-memory path use, and the file tables.
#pragma once

#include <ombri/memcontrol.h>
#include <ombri/string.h>
#include <ombri/swap_cgroup.h>
#include <ombri/wait.h>

#define MEM_CGROUP_RECLAIM_RETRIES 5
// Per-cache arrays of group copies: at least this many, at most one per id.
#define MEMCG_CACHES_MIN_SIZE 4
#define MEMCG_CACHES_MAX_SIZE MEM_CGROUP_ID_MAX

enum oom_status {
	OOM_SUCCESS,
	OOM_FAILED,
	OOM_ASYNC,
	OOM_SKIPPED,
};

__BEGIN_DECLS
extern struct cftype memory_files[];
extern struct cftype mem_cgroup_legacy_files[];
/* The swap files of the two hierarchies, added when swap accounting starts. */
extern struct cftype memcg_swap_files[];
extern struct cftype memcg_memsw_files[];
/* Swap accounting as "swapaccount=" asks (on by default); it starts at mem_cgroup_swap_init. */
extern int really_do_swap_account;
int setup_swap_account(char *s);
int mem_cgroup_swap_init(void);
int memsw_cgroup_usage_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void memsw_cgroup_usage_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
/* Charge moving with a task (legacy hierarchy): what move_charge_at_immigrate asks. */
#define MOVE_CHARGE_ANON 0x1UL /* anonymous pages and their swap slots */
#define MOVE_CHARGE_FILE 0x2UL /* file pages mapped, shared memory and its slots */
#define MOVE_CHARGE_MASK (MOVE_CHARGE_ANON | MOVE_CHARGE_FILE)
/* The one move in progress: from, to and mm under lock; chargers of the two groups wait
 * on waitq while moving_task is set. */
struct memcg_move_control {
	spinlock_t lock;
	struct mm_struct *mm;
	struct mem_cgroup *from;
	struct mem_cgroup *to;
	unsigned long flags;
	unsigned long precharge;    /* pages charged to to, not used yet */
	unsigned long moved_charge; /* pages whose charge moved */
	unsigned long moved_swap;   /* swap slots whose record moved */
	struct task_struct *moving_task;
	wait_queue_head_t waitq;
};
extern struct memcg_move_control mc;
/* A page of from becomes to's: 0, -EBUSY (page locked) or -EINVAL (not from's). */
int memcg_move_account(struct page *page, struct mem_cgroup *from, struct mem_cgroup *to);
/* Gives back what is left of the pre-charge and what moved, and wakes the waiters. */
void __mem_cgroup_clear_mc(void);
/* Then ends the move. */
void mem_cgroup_clear_mc(void);
/* A charger of memcg sleeps until the move that involves memcg ends; false if none does. */
bool mem_cgroup_wait_acct_move(struct mem_cgroup *memcg);
int mem_cgroup_can_attach(struct cgroup_taskset *tset);
void mem_cgroup_cancel_attach(struct cgroup_taskset *tset);
void mem_cgroup_move_task(void);
/* Uncharges nr_pages of memcg's memory (memory+swap when charged) and their references. */
void mem_cgroup_cancel_pages(struct mem_cgroup *memcg, unsigned int nr_pages);
extern bool cgroup_memory_nosocket;
/* Gathers flushed by uncharging, for tests that follow how pages are batched. */
extern unsigned long memcg_uncharge_flushes;
bool memcg_on_dfl(void);
bool do_memsw_account(void);
void memcg_account_charge_stats(struct mem_cgroup *memcg, struct page *page, bool compound, int nr_pages);
void memcg_event_ratelimit_check(struct mem_cgroup *memcg, struct page *page);
/* The soft-limit tree: made empty at start-up; memcg and its ancestors moved to their
 * current excess; memcg taken out for good (it is being freed); the group furthest over
 * its soft limit, or null (for tests). */
void mem_cgroup_soft_limit_tree_init(void);
void mem_cgroup_update_tree(struct mem_cgroup *memcg);
void mem_cgroup_remove_from_trees(struct mem_cgroup *memcg);
struct mem_cgroup *memcg_soft_limit_largest(void);
void charge_stock_refill(struct mem_cgroup *memcg, unsigned int nr_pages);
/* Pages this CPU's stock holds, and for which group. */
unsigned int memcg_stock_pages(int cpu, struct mem_cgroup **cached);
void memcg_stock_init(void);
int memcg_hotplug_cpu_dead(unsigned int cpu);
int mem_cgroup_init(void);
void mem_cgroup_id_get_many(struct mem_cgroup *memcg, unsigned int n);
void mem_cgroup_id_put_many(struct mem_cgroup *memcg, unsigned int n);
enum oom_status mem_cgroup_oom(struct mem_cgroup *memcg, gfp_t mask, int order);
void memcg_oom_recover(struct mem_cgroup *memcg);
/* A group's kernel-memory index, given when it comes online and taken back offline. */
int memcg_online_kmem(struct mem_cgroup *memcg);
void memcg_offline_kmem(struct mem_cgroup *memcg);
/* Pages in use by memcg (with swap: memory and swap), as its usage files show them. */
unsigned long mem_cgroup_usage(struct mem_cgroup *memcg, bool swap);
/* Removes the group's registered events (it goes offline). */
void memcg_event_list_offline(struct mem_cgroup *memcg);
/* The out-of-memory kill for a group; true when a victim was killed or is already dying. */
bool mem_cgroup_out_of_memory(struct mem_cgroup *memcg, gfp_t gfp_mask, int order);
int mem_cgroup_oom_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void mem_cgroup_oom_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
__END_DECLS

// A file of the controller's tables, named without the "memory." the core puts before it.
constexpr struct cftype memcg_file(const char *name, unsigned int flags)
{
	struct cftype c = {};
	for (size_t i = 0; name[i] && i < sizeof(c.name) - 1; i++)
		c.name[i] = name[i];
	c.flags = flags;
	return c;
}

// The first size - 1 characters of an event's argument text, terminated.
static inline void memcg_copy_args(char *dst, size_t size, const char *src)
{
	size_t n = strnlen(src, size - 1);
	memcpy(dst, src, n);
	dst[n] = '\0';
}
