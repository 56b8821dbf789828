/* The budget fair queueing scheduler: per-process queues served in budgets of sectors by a
 * hierarchical weighted fair queueing engine, with idling for synchronous readers, raised
 * weights for interactive and soft real-time queues, and groups along the block cgroups.
 * Everything here runs under the device's scheduler lock (bfq_data.lock) unless a
 * function says otherwise. */
#ifndef OMBRI_BFQ_IOSCHED_H
#define OMBRI_BFQ_IOSCHED_H

#include <ombri/blk-cgroup.h>
#include <ombri/blkdev.h>
#include <ombri/elevator.h>
#include <ombri/hrtimer.h>
#include <ombri/iocontext.h>
#include <ombri/ioprio.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/spinlock.h>

/* The classes are numbered from 1, so a level's tree for a class sits at the class number minus
   one: real time at 0, best effort at 1, idle at 2. */
#define BFQ_IOPRIO_CLASSES 3
/* In jiffies, a fifth of a second. bfq_lookup_next_entity compares it with the level's
   bfq_class_idle_last_service stamp. */
#define BFQ_CL_IDLE_TIMEOUT (HZ / 5)
/* A pending weight is clamped to this range before it becomes orig_weight. The lower bound of 1
   also matters for bfq_delta, which divides by the weight. The weight after raising may exceed the
   upper bound. */
#define BFQ_MIN_WEIGHT 1
#define BFQ_MAX_WEIGHT 1000
#define BFQ_WEIGHT_LEGACY_DFL 100
#define BFQ_DEFAULT_GRP_IOPRIO 0
#define BFQ_DEFAULT_GRP_CLASS IOPRIO_CLASS_BE
/* Fraction bits of virtual time. Without them bfq_delta would round any service smaller than the
   weight down to zero, so 8 sectors at weight 100 would not move a timestamp at all. */
#define BFQ_SERVICE_SHIFT 22
#define BFQ_RATE_SHIFT 16
#define BFQ_SOFTRT_WEIGHT_FACTOR 100
#define BFQ_DEFAULT_MAX_BUDGET (16 * 1024)
#define BFQ_STATS_MIN_BUDGETS 194
#define BFQ_HW_QUEUE_THRESHOLD 3
#define BFQ_HW_QUEUE_SAMPLES 32
#define BFQQ_SEEK_THR (800ULL)
#define BFQQ_SECT_THR_NONROT (64U)
#define BFQQ_CLOSE_THR (8192ULL)
#define BFQ_MIN_TT (2 * NSEC_PER_MSEC)
#define BFQ_RATE_MIN_SAMPLES 32
#define BFQ_RATE_MIN_INTERVAL (300 * NSEC_PER_MSEC)
#define BFQ_RATE_REF_INTERVAL NSEC_PER_SEC
#define BFQ_LARGE_BURST_THRESH 8

/* Weight from a best-effort priority level: levels 0-7 give 80 down to 10. */
#define bfq_ioprio_to_weight(ioprio) ((IOPRIO_BE_NR - (ioprio)) * 10)

struct bfq_group;
struct bfq_queue;
struct bfq_data;

struct bfq_sched_data;

/* The unit the engine schedules, embedded in a bfq_queue or a bfq_group. While active it waits in
   a service tree's active tree or is being served; after emptying it may stay a while in the idle
   tree. Code that holds just an entity tells the two kinds apart by my_sched_data. */
struct bfq_entity {
	/* One node serves both the active and the idle tree, so an entity has to leave one before it
	   enters the other. */
	struct rb_node rb_node;
	/* Set on activation and cleared by bfq_forget_entity. In between, the entity's weight is part
	   of its service tree's wsum, and a queue also carries a reference taken by the engine. */
	bool on_st_or_in_serv;
	/* Virtual timestamps, to be compared with bfq_gt because they may wrap. The finish is the
	   start plus service over weight: the whole budget is assumed while the entity waits, and the
	   service really received is used when it is requeued or deactivated. */
	u64 start, finish;
	/* The tree that holds the entity now, or null when it is in none, as for a queue taken out of
	   the active tree to be served. */
	struct rb_root *tree;
	/* Smallest start in the subtree rooted here. It is maintained in the active tree alone and
	   means nothing while the entity is elsewhere. */
	u64 min_start;
	/* The service counts what bfq_bfqq_served has charged, on the queue and on its ancestors
	   alike. A group's budget is a copy of the budget of the child it will serve next. */
	int service, budget;
	int dev_weight;
	/* The weight in force, equal to orig_weight times the queue's wr_coeff once an update is
	   applied. It is also the amount held in wsum, so change it through
	   __bfq_entity_update_weight_prio, which corrects the sum as well. */
	int weight;
	/* A requested weight, which has no effect until prio_changed is set and the entity is next
	   enqueued. */
	int new_weight;
	int orig_weight;
	/* Null for an entity at the top level, which is what ends the upward walks. */
	struct bfq_entity *parent;
	/* The level this entity schedules its children in; null for a queue. bfq_entity_to_bfqq relies
	   on that to choose the right container. */
	struct bfq_sched_data *my_sched_data;
	/* The level this entity competes in, as opposed to the one it may own. */
	struct bfq_sched_data *sched_data;
	int prio_changed;
	bool in_groups_with_pending_reqs;
};

/* The scheduler state of one priority class at one level. Virtual times of different service trees
   are unrelated, so an entity that changes tree has to take a new start. */
struct bfq_service_tree {
	struct rb_root active;
	struct rb_root idle;
	/* Idle entities with the earliest and the latest finish, cached so that bfq_forget_idle can
	   test both ends without walking the tree. */
	struct bfq_entity *first_idle;
	struct bfq_entity *last_idle;
	u64 vtime;
	/* Sum of the weights of the entities that are active, in service or still remembered in the
	   idle tree. A larger sum makes vtime advance more slowly for the same service. */
	unsigned long wsum;
};

/* One level of the hierarchy: the children of a group, or of the root group. */
struct bfq_sched_data {
	struct bfq_entity *in_service_entity;
	/* The choice is computed ahead, whenever the level changes, so that bfq_get_next_queue merely
	   follows pointers downwards. A change to the level that skips bfq_update_next_in_service
	   would leave it stale. */
	struct bfq_entity *next_in_service;
	struct bfq_service_tree service_tree[BFQ_IOPRIO_CLASSES];
	/* Jiffies at which the timeout of the idle class was last found expired. It is refreshed even
	   if that class had nothing to serve. */
	unsigned long bfq_class_idle_last_service;
};

struct bfq_weight_counter {
	unsigned int weight;
	unsigned int num_active;
	struct rb_node weights_node;
};

struct bfq_ttime {
	u64 last_end_request;
	u64 ttime_total;
	unsigned long ttime_samples;
	u64 ttime_mean;
};

struct bfq_queue {
	/* The engine holds one reference from activation until the entity is forgotten. If that
	   happens while the queue is in service, the reference is kept until
	   __bfq_bfqd_reset_in_service. */
	int ref;
	struct bfq_data *bfqd;
	unsigned short ioprio, ioprio_class;
	unsigned short new_ioprio, new_ioprio_class;
	u64 last_serv_time_ns;
	unsigned int inject_limit;
	unsigned long decrease_time_jif;
	struct bfq_queue *new_bfqq;
	struct rb_node pos_node;
	struct rb_root *pos_root;
	struct rb_root sort_list;
	struct request *next_rq;
	int queued[2];
	int allocated;
	int meta_pending;
	struct list_head fifo;
	struct bfq_entity entity;
	struct bfq_weight_counter *weight_counter;
	int max_budget;
	unsigned long budget_timeout;
	/* While this is nonzero, a queue that stops being busy keeps its place in the weight counters. */
	int dispatched;
	unsigned long flags;
	/* Links the queue on the device's active_list or idle_list in step with the tree it is in; a
	   queue extracted for service is on neither. */
	struct list_head bfqq_list;
	struct bfq_ttime ttime;
	u32 seek_history;
	struct hlist_node burst_list_node;
	sector_t last_request_pos;
	unsigned int requests_within_timer;
	pid_t pid;
	struct bfq_io_cq *bic;
	unsigned long wr_cur_max_time;
	unsigned long soft_rt_next_start;
	unsigned long last_wr_start_finish;
	/* Multiplier for the entity's orig_weight; 1 means no raising. Queues with a larger value are
	   counted in wr_busy_queues while busy and stay out of queue_weights_tree. */
	unsigned int wr_coeff;
	unsigned long last_idle_bklogged;
	/* A zero here makes bfq_bfqq_served stamp first_IO_time, so the stamp marks the first service
	   since the last reset. */
	unsigned long service_from_backlogged;
	unsigned long service_from_wr;
	unsigned long wr_start_at_switch_to_srt;
	unsigned long split_time;
	unsigned long first_IO_time;
	struct bfq_queue *waker_bfqq;
	struct hlist_node woken_list_node;
	struct hlist_head woken_list;
};

struct bfq_io_cq {
	struct io_cq icq;
	/* Indexed by is_sync: slot 0 holds the asynchronous queue and slot 1 the synchronous one. */
	struct bfq_queue *bfqq[2];
	int ioprio;
	u64 blkcg_serial_nr;
	bool saved_has_short_ttime;
	bool saved_IO_bound;
	bool saved_in_large_burst;
	bool was_in_burst_list;
	unsigned int saved_weight;
	unsigned long saved_wr_coeff;
	unsigned long saved_last_wr_start_finish;
	unsigned long saved_wr_start_at_switch_to_srt;
	unsigned int saved_wr_cur_max_time;
	struct bfq_ttime saved_ttime;
};

struct bfq_data {
	struct request_queue *queue;
	struct list_head dispatch;
	struct bfq_group *root_group;
	struct rb_root queue_weights_tree;
	unsigned int num_groups_with_pending_reqs;
	/* Busy queues per class, indexed by ioprio_class minus one like the service trees. */
	unsigned int busy_queues[3];
	int wr_busy_queues;
	int queued;
	int rq_in_driver;
	bool nonrot_with_queueing;
	int max_rq_in_driver;
	int hw_tag_samples;
	int hw_tag;
	int budgets_assigned;
	struct hrtimer idle_slice_timer;
	struct bfq_queue *in_service_queue;
	sector_t last_position;
	sector_t in_serv_last_pos;
	u64 last_completion;
	struct bfq_queue *last_completed_rq_bfqq;
	u64 last_empty_occupied_ns;
	bool wait_dispatch;
	struct request *waited_rq;
	bool rqs_injected;
	u64 first_dispatch;
	u64 last_dispatch;
	ktime_t last_budget_start;
	ktime_t last_idling_start;
	unsigned long last_idling_start_jiffies;
	int peak_rate_samples;
	u32 sequential_samples;
	u64 tot_sectors_dispatched;
	u32 last_rq_max_size;
	u64 delta_from_first;
	u32 peak_rate;
	int bfq_max_budget;
	struct list_head active_list;
	struct list_head idle_list;
	u64 bfq_fifo_expire[2];
	unsigned int bfq_back_penalty;
	unsigned int bfq_back_max;
	u32 bfq_slice_idle;
	int bfq_user_max_budget;
	unsigned int bfq_timeout;
	unsigned int bfq_requests_within_timer;
	bool strict_guarantees;
	unsigned long last_ins_in_burst;
	unsigned long bfq_burst_interval;
	int burst_size;
	struct bfq_entity *burst_parent_entity;
	unsigned long bfq_large_burst_thresh;
	bool large_burst;
	struct hlist_head burst_list;
	bool low_latency;
	unsigned int bfq_wr_coeff;
	unsigned int bfq_wr_max_time;
	unsigned int bfq_wr_rt_max_time;
	unsigned int bfq_wr_min_idle_time;
	unsigned long bfq_wr_min_inter_arr_async;
	unsigned int bfq_wr_max_softrt_rate;
	u64 rate_dur_prod;
	struct bfq_queue oom_bfqq;
	spinlock_t lock;
	struct bfq_io_cq *bio_bic;
	struct bfq_queue *bio_bfqq;
	unsigned int word_depths[2][2];
};

/* These are bit numbers within bfq_queue.flags, not masks. */
enum bfqq_state_flags {
	BFQQF_just_created = 0,
	BFQQF_busy,
	BFQQF_wait_request,
	BFQQF_non_blocking_wait_rq,
	BFQQF_fifo_expire,
	BFQQF_has_short_ttime,
	BFQQF_sync,
	BFQQF_IO_bound,
	BFQQF_in_large_burst,
	BFQQF_softrt_update,
	BFQQF_coop,
	BFQQF_split_coop,
	BFQQF_has_waker,
};

/* Generates three helpers per flag; for busy they are bfq_mark_bfqq_busy, bfq_clear_bfqq_busy and
   bfq_bfqq_busy. The double-underscore bit operations are not atomic, so two writers of one
   queue's flags must be kept apart by the scheduler lock. */
#define BFQ_BFQQ_FNS(name)                                                                  \
	static inline void bfq_mark_bfqq_##name(struct bfq_queue *bfqq)                     \
	{                                                                                   \
		__set_bit(BFQQF_##name, &bfqq->flags);                                      \
	}                                                                                   \
	static inline void bfq_clear_bfqq_##name(struct bfq_queue *bfqq)                    \
	{                                                                                   \
		__clear_bit(BFQQF_##name, &bfqq->flags);                                    \
	}                                                                                   \
	static inline int bfq_bfqq_##name(const struct bfq_queue *bfqq)                     \
	{                                                                                   \
		return test_bit(BFQQF_##name, &bfqq->flags);                                \
	}

BFQ_BFQQ_FNS(just_created)
BFQ_BFQQ_FNS(busy)
BFQ_BFQQ_FNS(wait_request)
BFQ_BFQQ_FNS(non_blocking_wait_rq)
BFQ_BFQQ_FNS(fifo_expire)
BFQ_BFQQ_FNS(has_short_ttime)
BFQ_BFQQ_FNS(sync)
BFQ_BFQQ_FNS(IO_bound)
BFQ_BFQQ_FNS(in_large_burst)
BFQ_BFQQ_FNS(softrt_update)
BFQ_BFQQ_FNS(coop)
BFQ_BFQQ_FNS(split_coop)
BFQ_BFQQ_FNS(has_waker)
#undef BFQ_BFQQ_FNS

/* Reasons of an expiration, in the order of their numbers. */
enum bfqq_expiration {
	BFQQE_TOO_IDLE = 0,
	BFQQE_BUDGET_TIMEOUT,
	BFQQE_BUDGET_EXHAUSTED,
	BFQQE_NO_MORE_REQUESTS,
	BFQQE_PREEMPTED,
};

struct bfq_group_data {
	struct blkcg_policy_data pd;
	unsigned int weight;
};

/* A group plays two parts: its entity competes in the parent's level, while its sched_data is the
   level in which its own children compete. */
struct bfq_group {
	struct blkg_policy_data pd;
	int ref;
	bool online;
	struct bfq_entity entity;
	struct bfq_sched_data sched_data;
	struct bfq_data *bfqd;
	struct bfq_queue *async_bfqq[2][IOPRIO_BE_NR];
	struct bfq_queue *async_idle_bfqq;
	struct bfq_entity *my_entity;
	int active_entities;
	struct rb_root rq_pos_tree;
};

extern struct blkcg_policy blkcg_policy_bfq;

/* The engine. */
__BEGIN_DECLS
struct bfq_queue *bfq_entity_to_bfqq(struct bfq_entity *entity);
struct bfq_service_tree *bfq_entity_service_tree(struct bfq_entity *entity);
struct bfq_service_tree *__bfq_entity_update_weight_prio(struct bfq_service_tree *old_st,
							  struct bfq_entity *entity, bool update_class_too);
void bfq_init_entity(struct bfq_entity *entity, struct bfq_group *bfqg);
void bfq_bfqq_served(struct bfq_queue *bfqq, int served);
void bfq_bfqq_charge_time(struct bfq_data *bfqd, struct bfq_queue *bfqq, unsigned long time_ms);
void bfq_activate_bfqq(struct bfq_data *bfqd, struct bfq_queue *bfqq);
void bfq_requeue_bfqq(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool expiration);
void bfq_deactivate_bfqq(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool ins_into_idle_tree, bool expiration);
bool __bfq_deactivate_entity(struct bfq_entity *entity, bool ins_into_idle_tree);
void bfq_del_bfqq_busy(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool expiration);
void bfq_add_bfqq_busy(struct bfq_data *bfqd, struct bfq_queue *bfqq);
struct bfq_queue *bfq_get_next_queue(struct bfq_data *bfqd);
bool __bfq_bfqd_reset_in_service(struct bfq_data *bfqd);
bool next_queue_may_preempt(struct bfq_data *bfqd);
void bfq_put_idle_entity(struct bfq_service_tree *st, struct bfq_entity *entity);
unsigned int bfq_tot_busy_queues(struct bfq_data *bfqd);
int bfq_class_idx(struct bfq_entity *entity);

/* Requests, queues and the device. */
void bfq_put_queue(struct bfq_queue *bfqq);
void bfq_release_process_ref(struct bfq_data *bfqd, struct bfq_queue *bfqq);
void bfq_schedule_dispatch(struct bfq_data *bfqd);
void bfq_weights_tree_add(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct rb_root *root);
void __bfq_weights_tree_remove(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct rb_root *root);
void bfq_weights_tree_remove(struct bfq_data *bfqd, struct bfq_queue *bfqq);
void bfq_bfqq_expire(struct bfq_data *bfqd, struct bfq_queue *bfqq, bool compensate, enum bfqq_expiration reason);
void bfq_end_wr_async_queues(struct bfq_data *bfqd, struct bfq_group *bfqg);
void bfq_bfqq_end_wr(struct bfq_queue *bfqq);
void bfq_pos_tree_add_move(struct bfq_data *bfqd, struct bfq_queue *bfqq);
void bfq_put_cooperator(struct bfq_queue *bfqq);
int bfq_serv_to_charge(struct request *rq, struct bfq_queue *bfqq);
unsigned int bfq_wr_duration(struct bfq_data *bfqd);
bool bfq_better_to_idle(struct bfq_queue *bfqq);
bool idling_needed_for_service_guarantees(struct bfq_data *bfqd, struct bfq_queue *bfqq);
int bfq_min_budget(struct bfq_data *bfqd);
int bfq_max_budget(struct bfq_data *bfqd);
unsigned long bfq_calc_max_budget(struct bfq_data *bfqd);
struct request *bfq_choose_req(struct bfq_data *bfqd, struct request *rq1, struct request *rq2, sector_t last);
void bfq_update_hw_tag(struct bfq_data *bfqd);
void bfq_update_inject_limit(struct bfq_data *bfqd, struct bfq_queue *bfqq);
void bfq_reset_inject_limit(struct bfq_data *bfqd, struct bfq_queue *bfqq);
void bfq_update_peak_rate(struct bfq_data *bfqd, struct request *rq);
void bfq_arm_slice_timer(struct bfq_data *bfqd);
unsigned int bfq_update_depths(struct bfq_data *bfqd, struct sbitmap_queue *bt);
struct bfq_queue *bfq_choose_bfqq_for_injection(struct bfq_data *bfqd);
void bfq_handle_burst(struct bfq_data *bfqd, struct bfq_queue *bfqq);
bool bfq_asymmetric_scenario(struct bfq_data *bfqd, struct bfq_queue *bfqq);
int bfq_init(void);

/* Groups. */
struct bfq_group *bfqq_group(struct bfq_queue *bfqq);
struct blkcg_gq *bfqg_to_blkg(struct bfq_group *bfqg);
void bfqg_and_blkg_get(struct bfq_group *bfqg);
void bfqg_and_blkg_put(struct bfq_group *bfqg);
struct bfq_group *bfq_create_group_hierarchy(struct bfq_data *bfqd, int node);
struct bfq_group *bfq_bio_bfqg(struct bfq_data *bfqd, struct bio *bio);
void bfq_bic_update_cgroup(struct bfq_io_cq *bic, struct bio *bio);
void bfq_bfqq_move(struct bfq_data *bfqd, struct bfq_queue *bfqq, struct bfq_group *bfqg);
void bfq_put_async_queues(struct bfq_data *bfqd, struct bfq_group *bfqg);
void bfq_end_wr_async(struct bfq_data *bfqd);
void bfq_init_root_group(struct bfq_group *root_group, struct bfq_data *bfqd);
void bfq_group_set_weight(struct bfq_group *bfqg, u64 weight, u64 dev_weight);
void bfq_cgroup_files_set_policy(int plid);
ssize_t bfq_io_set_weight(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off);
int bfq_io_show_weight(struct seq_file *sf, void *v);
int bfq_io_show_weight_legacy(struct seq_file *sf, void *v);
int bfq_io_set_weight_legacy(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val);
__END_DECLS

static inline struct bfq_group *pd_to_bfqg(struct blkg_policy_data *pd)
{
	/* The test keeps a null pointer null whatever offset the member has in the structure. */
	return pd ? container_of(pd, struct bfq_group, pd) : nullptr;
}
static inline struct bfq_group *blkg_to_bfqg(struct blkcg_gq *blkg) { return pd_to_bfqg(blkg_to_pd(blkg, &blkcg_policy_bfq)); }

static inline struct bfq_io_cq *icq_to_bic(struct io_cq *icq)
{
	return icq ? container_of(icq, struct bfq_io_cq, icq) : nullptr;
}
static inline struct bfq_queue *bic_to_bfqq(struct bfq_io_cq *bic, bool is_sync) { return bic->bfqq[is_sync]; }
static inline void bic_set_bfqq(struct bfq_io_cq *bic, struct bfq_queue *bfqq, bool is_sync) { bic->bfqq[is_sync] = bfqq; }
static inline struct bfq_data *bic_to_bfqd(struct bfq_io_cq *bic)
{
	/* Valid as long as the request queue has bfq attached as its elevator, since elevator_data is
	   cast without a check. */
	return (struct bfq_data *)bic->icq.q->elevator->elevator_data;
}

/* Wrap-safe order of timestamps. */
static inline int bfq_gt(u64 a, u64 b) { return (s64)(a - b) > 0; }

/* More than 19 of the last 32 requests seeky. */
#define BFQQ_SEEKY(bfqq) (hweight32((bfqq)->seek_history) > 19)
/* All 32 remembered requests were seeky, a stricter test than BFQQ_SEEKY, which is met from 20 on. */
#define BFQQ_TOTALLY_SEEKY(bfqq) ((bfqq)->seek_history == (u32)-1)
/* The elevator's private slots of a request: slot 0 carries the bfq_io_cq and slot 1 the queue.
   Both macros cast blindly, so they suit requests whose slots bfq has filled. */
#define RQ_BIC(rq) ((struct bfq_io_cq *)(rq)->elv.priv[0])
#define RQ_BFQQ(rq) ((struct bfq_queue *)(rq)->elv.priv[1])

#endif
