/* Block-I/O control groups: one blkcg per cgroup of the I/O controller, one group (blkg) per
 * pair of cgroup and request queue, made when the first bio of the cgroup reaches the queue
 * (or a policy file names the queue), with its ancestors first. Groups count bytes and
 * operations of the bios charged to them, carry the data of the I/O policies active on
 * their queue, submit the bios that must not be issued from their submitter's context and
 * hold back tasks a policy marked for delay. */
#ifndef OMBRI_BLK_CGROUP_H
#define OMBRI_BLK_CGROUP_H

#include <ombri/atomic.h>
#include <ombri/bio.h>
#include <ombri/blk_types.h>
#include <ombri/blkdev.h>
#include <ombri/cgroup.h>
#include <ombri/list.h>
#include <ombri/percpu-refcount.h>
#include <ombri/percpu_counter.h>
#include <ombri/radix-tree.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

struct bio;
struct blkcg_gq;
struct request_queue;
struct seq_file;
struct gendisk;
struct page;
struct bdi_writeback_congested;

/* Slots of the policy registry. */
#define BLKCG_MAX_POLS 5

enum blkg_rwstat_type {
	BLKG_RWSTAT_READ,
	BLKG_RWSTAT_WRITE,
	BLKG_RWSTAT_SYNC,
	BLKG_RWSTAT_ASYNC,
	BLKG_RWSTAT_DISCARD,
	BLKG_RWSTAT_NR,
	BLKG_RWSTAT_TOTAL = BLKG_RWSTAT_NR,
};

/* Per-CPU adds fold into the shared count only at this size: never on the submission path. */
#define BLKG_STAT_CPU_BATCH (INT_MAX / 2)

struct blkcg_policy_data;

struct blkcg {
	struct cgroup_subsys_state css;
	spinlock_t lock;
	struct radix_tree_root blkg_tree;
	struct blkcg_gq *blkg_hint; /* RCU-published */
	struct hlist_head blkg_list;
	struct blkcg_policy_data *cpd[BLKCG_MAX_POLS];
	struct list_head all_blkcgs_node;
	struct list_head cgwb_list;
	refcount_t cgwb_refcnt;
};

/* Counters of one kind of event by direction and class; aux_cnt keeps what destroyed
 * children counted. */
struct blkg_rwstat {
	struct percpu_counter cpu_cnt[BLKG_RWSTAT_NR];
	atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};

struct blkg_rwstat_sample {
	u64 cnt[BLKG_RWSTAT_NR];
};

/* The head of every policy's per-group data. */
struct blkg_policy_data {
	struct blkcg_gq *blkg;
	int plid;
};

/* The head of every policy's per-cgroup data. */
struct blkcg_policy_data {
	struct blkcg *blkcg;
	int plid;
};

struct blkcg_gq {
	struct request_queue *q;
	struct list_head q_node;
	struct hlist_node blkcg_node;
	struct blkcg *blkcg;
	struct bdi_writeback_congested *wb_congested;
	struct blkcg_gq *parent;
	struct percpu_ref refcnt;
	bool online;
	struct blkg_rwstat stat_bytes;
	struct blkg_rwstat stat_ios;
	struct blkg_policy_data *pd[BLKCG_MAX_POLS];
	spinlock_t async_bio_lock;
	struct bio_list async_bios;
	struct work_struct async_bio_work;
	atomic_t use_delay;
	atomic64_t delay_nsec;
	atomic64_t delay_start;
	u64 last_delay;
	int last_use;
	struct rcu_head rcu_head;
};

typedef struct blkcg_policy_data *(blkcg_pol_alloc_cpd_fn)(gfp_t gfp);
typedef void(blkcg_pol_init_cpd_fn)(struct blkcg_policy_data *cpd);
typedef void(blkcg_pol_free_cpd_fn)(struct blkcg_policy_data *cpd);
typedef void(blkcg_pol_bind_cpd_fn)(struct blkcg_policy_data *cpd);
typedef struct blkg_policy_data *(blkcg_pol_alloc_pd_fn)(gfp_t gfp, struct request_queue *q, struct blkcg *blkcg);
typedef void(blkcg_pol_init_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_online_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_offline_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_free_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_reset_pd_stats_fn)(struct blkg_policy_data *pd);
typedef size_t(blkcg_pol_stat_pd_fn)(struct blkg_policy_data *pd, char *buf, size_t size);

struct blkcg_policy {
	int plid;
	struct cftype *dfl_cftypes;
	struct cftype *legacy_cftypes;
	blkcg_pol_alloc_cpd_fn *cpd_alloc_fn;
	blkcg_pol_init_cpd_fn *cpd_init_fn;
	blkcg_pol_free_cpd_fn *cpd_free_fn;
	blkcg_pol_bind_cpd_fn *cpd_bind_fn;
	blkcg_pol_alloc_pd_fn *pd_alloc_fn;
	blkcg_pol_init_pd_fn *pd_init_fn;
	blkcg_pol_online_pd_fn *pd_online_fn;
	blkcg_pol_offline_pd_fn *pd_offline_fn;
	blkcg_pol_free_pd_fn *pd_free_fn;
	blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
	blkcg_pol_stat_pd_fn *pd_stat_fn;
};

struct blkg_conf_ctx {
	struct gendisk *disk;
	struct blkcg_gq *blkg;
	char *body;
};

extern struct blkcg blkcg_root;
extern struct cgroup_subsys_state *const blkcg_root_css;
extern struct cgroup_subsys io_cgrp_subsys;
extern bool blkcg_debug_stats;

__BEGIN_DECLS
struct blkcg_gq *blkg_lookup_slowpath(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
struct blkcg_gq *__blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
int blkcg_init_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);
int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);
struct gendisk *blkcg_conf_get_disk(char **inputp);
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, char *input, struct blkg_conf_ctx *ctx);
void blkg_conf_finish(struct blkg_conf_ctx *ctx);
const char *blkg_dev_name(struct blkcg_gq *blkg);
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat_sample *rwstat);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
int blkg_print_stat_bytes(struct seq_file *sf, void *v);
int blkg_print_stat_ios(struct seq_file *sf, void *v);
int blkg_print_stat_bytes_recursive(struct seq_file *sf, void *v);
int blkg_print_stat_ios_recursive(struct seq_file *sf, void *v);
void blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off,
			       struct blkg_rwstat_sample *sum);
int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(struct blkg_rwstat *rwstat);
void blkg_rwstat_add(struct blkg_rwstat *rwstat, unsigned int op, uint64_t val);
void blkg_rwstat_read(struct blkg_rwstat *rwstat, struct blkg_rwstat_sample *result);
u64 blkg_rwstat_total(struct blkg_rwstat *rwstat);
void blkg_rwstat_reset(struct blkg_rwstat *rwstat);
void blkg_rwstat_add_aux(struct blkg_rwstat *to, struct blkg_rwstat *from);
bool __blkcg_punt_bio_submit(struct bio *bio);
void blkcg_schedule_throttle(struct request_queue *q, bool use_memdelay);
void blkcg_maybe_throttle_current(void);
void blkcg_add_delay(struct blkcg_gq *blkg, u64 now, u64 delta);
void blkcg_destroy_blkgs(struct blkcg *blkcg);
void blkcg_use_delay(struct blkcg_gq *blkg);
int blkcg_unuse_delay(struct blkcg_gq *blkg);
void blkcg_clear_delay(struct blkcg_gq *blkg);
void __blkg_release(struct percpu_ref *ref);
/* Step 9 of the submission checks: binds an unbound bio and counts it in its group. */
bool blkcg_bio_issue_check(struct request_queue *q, struct bio *bio);
/* The I/O cgroup of the current task: the kernel thread's assigned one first. */
struct cgroup_subsys_state *blkcg_css(void);
/* Whether the current task's group is held back on some device. */
bool blk_cgroup_congested(void);
int blkcg_init(void);
/* The cgroup writeback reference of a blkcg: its last drop destroys the groups. */
void blkcg_cgwb_put(struct blkcg *blkcg);
__END_DECLS

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct blkcg, css) : nullptr;
}

static inline struct blkcg *blkcg_parent(struct blkcg *blkcg) { return css_to_blkcg(blkcg->css.parent); }

static inline void blkcg_cgwb_get(struct blkcg *blkcg) { refcount_inc(&blkcg->cgwb_refcnt); }

/* Under RCU: the group of a cgroup on a queue, or null; the hint is stored only with the
 * queue lock held. */
static inline struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
	if (blkcg == &blkcg_root)
		return q->root_blkg;
	struct blkcg_gq *blkg = rcu_dereference(blkcg->blkg_hint);
	if (blkg && blkg->q == q)
		return blkg;
	return blkg_lookup_slowpath(blkcg, q, update_hint);
}

static inline struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q)
{
	return __blkg_lookup(blkcg, q, false);
}

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg, const struct blkcg_policy *pol)
{
	return blkg ? blkg->pd[pol->plid] : nullptr;
}

static inline struct blkcg_policy_data *blkcg_to_cpd(struct blkcg *blkcg, const struct blkcg_policy *pol)
{
	return blkcg ? blkcg->cpd[pol->plid] : nullptr;
}

static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd) { return pd ? pd->blkg : nullptr; }

static inline void blkg_get(struct blkcg_gq *blkg) { percpu_ref_get(&blkg->refcnt); }
static inline bool blkg_tryget(struct blkcg_gq *blkg) { return blkg && percpu_ref_tryget(&blkg->refcnt); }
static inline void blkg_put(struct blkcg_gq *blkg) { percpu_ref_put(&blkg->refcnt); }

/* The closest group at or above blkg whose reference can still be taken, or null. */
static inline struct blkcg_gq *blkg_tryget_closest(struct blkcg_gq *blkg)
{
	struct blkcg_gq *ret = nullptr;
	rcu_read_lock();
	while (blkg) {
		if (blkg_tryget(blkg)) {
			ret = blkg;
			break;
		}
		blkg = blkg->parent;
	}
	rcu_read_unlock();
	return ret;
}

/* Metadata and swap are issued as the root's, whatever group they are charged to. */
static inline bool bio_issue_as_root_blkg(struct bio *bio) { return (bio->bi_opf & (REQ_META | REQ_SWAP)) != 0; }

/* The path that submits a REQ_CGROUP_PUNT bio from its group's worker; false: the caller
 * submits it itself. */
static inline bool blkcg_punt_bio_submit(struct bio *bio)
{
	if (bio->bi_opf & REQ_CGROUP_PUNT)
		return __blkcg_punt_bio_submit(bio);
	return false;
}

/* Whether the current task is marked to be held back already. */
static inline bool blkcg_throttle_pending(void) { return current->throttle_queue != nullptr; }

#endif
