/* I/O schedulers of multi-queue queues: the registry of scheduler types, a queue's
 * scheduler instance with its back-merge hash, the sector-sorted tree helpers the
 * schedulers share, the generic merge decision and the "scheduler" attribute. */
#ifndef OMBRI_ELEVATOR_H
#define OMBRI_ELEVATOR_H

#include <ombri/blkdev.h>
#include <ombri/uio.h>
#include <ombri/hash.h>
#include <ombri/kobject.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/rbtree.h>
#include <ombri/sysfs.h>

struct blk_mq_hw_ctx;
struct blk_mq_alloc_data;
struct elevator_type;
struct io_cq;
struct kmem_cache;
struct module;

#define ELV_NAME_MAX 16
#define ELV_HASH_BITS 6
#define ELEVATOR_F_ZBD_SEQ_WRITE (1U << 0)

struct elevator_mq_ops {
	int (*init_sched)(struct request_queue *, struct elevator_type *);
	void (*exit_sched)(struct elevator_queue *);
	int (*init_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	void (*exit_hctx)(struct blk_mq_hw_ctx *, unsigned int);
	void (*depth_updated)(struct blk_mq_hw_ctx *);
	bool (*allow_merge)(struct request_queue *, struct request *, struct bio *);
	bool (*bio_merge)(struct request_queue *, struct bio *, unsigned int);
	int (*request_merge)(struct request_queue *q, struct request **, struct bio *);
	void (*request_merged)(struct request_queue *, struct request *, enum elv_merge);
	void (*requests_merged)(struct request_queue *, struct request *, struct request *);
	void (*limit_depth)(unsigned int, struct blk_mq_alloc_data *);
	void (*prepare_request)(struct request *, struct bio *bio);
	void (*finish_request)(struct request *);
	void (*insert_requests)(struct blk_mq_hw_ctx *, struct list_head *, bool);
	struct request *(*dispatch_request)(struct blk_mq_hw_ctx *);
	bool (*has_work)(struct blk_mq_hw_ctx *);
	void (*completed_request)(struct request *, u64);
	void (*requeue_request)(struct request *);
	struct request *(*former_request)(struct request_queue *, struct request *);
	struct request *(*next_request)(struct request_queue *, struct request *);
	void (*init_icq)(struct io_cq *);
	void (*exit_icq)(struct io_cq *);
};

struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *, char *);
	ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

struct elevator_type {
	struct kmem_cache *icq_cache;
	struct elevator_mq_ops ops;
	size_t icq_size;
	size_t icq_align;
	struct elv_fs_entry *elevator_attrs;
	const char *elevator_name;
	const char *elevator_alias;
	unsigned int elevator_features;
	struct module *elevator_owner;
	char icq_cache_name[ELV_NAME_MAX + 6];
	struct list_head list;
};

struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	struct kobject kobj;
	struct mutex sysfs_lock;
	unsigned int registered : 1;
	struct hlist_head hash[1 << ELV_HASH_BITS];
};

#define ELV_ON_HASH(rq) ((rq)->rq_flags & RQF_HASHED)
#define rb_entry_rq(node) rb_entry((node), struct request, rb_node)
#define rq_entry_fifo(ptr) list_entry((ptr), struct request, queuelist)
#define rq_fifo_clear(rq) list_del_init(&(rq)->queuelist)

/* The merge tests that schedulers and the framework share. */
static inline bool rq_mergeable(struct request *rq)
{
	if (blk_rq_is_passthrough(rq))
		return false;
	if (req_op(rq) == REQ_OP_FLUSH || req_op(rq) == REQ_OP_WRITE_ZEROES)
		return false;
	if (rq->cmd_flags & REQ_NOMERGE_FLAGS)
		return false;
	if (rq->rq_flags & RQF_NOMERGE_FLAGS)
		return false;
	return true;
}
static inline bool blk_discard_mergable(struct request *req)
{
	return req_op(req) == REQ_OP_DISCARD && req->q->limits.max_discard_segments > 1;
}

__BEGIN_DECLS
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
void elevator_init_mq(struct request_queue *q);
void elevator_exit(struct request_queue *q, struct elevator_queue *e);
int elevator_switch_mq(struct request_queue *q, struct elevator_type *new_e);
int elv_register_queue(struct request_queue *q, bool uevent);
void elv_unregister_queue(struct request_queue *q);
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);
bool elv_support_iosched(struct request_queue *q);

void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
void elv_rqhash_reposition(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, u64 offset);

void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, u64 sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);

bool elv_bio_merge_ok(struct request *rq, struct bio *bio);
enum elv_merge elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
void elv_merged_request(struct request_queue *q, struct request *rq, enum elv_merge type);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);

/* Request-into-request merges, for the framework and the schedulers. */
struct request *attempt_back_merge(struct request_queue *q, struct request *rq);
struct request *attempt_front_merge(struct request_queue *q, struct request *rq);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);

/* The scheduler glue. */
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
			    struct request **merged_request);
bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq);
void blk_mq_sched_request_inserted(struct request *rq);
void blk_mq_sched_assign_ioc(struct request *rq);
int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e);
void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e);
void blk_mq_sched_free_requests(struct request_queue *q);
void blk_mq_sched_free_hctx_data(struct request_queue *q, void (*exit)(struct blk_mq_hw_ctx *));
__END_DECLS

#endif
