/* A task's I/O context: its I/O priority and its links to the queues whose scheduler
 * keeps per-task state. Shared between tasks created with CLONE_IO. */
#ifndef OMBRI_IOCONTEXT_H
#define OMBRI_IOCONTEXT_H

#include <ombri/atomic.h>
#include <ombri/gfp.h>
#include <ombri/list.h>
#include <ombri/radix-tree.h>
#include <ombri/sched.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/workqueue.h>

struct request_queue;
struct task_struct;
struct kmem_cache;

enum {
	ICQ_EXITED = 1 << 2,
	ICQ_DESTROYED = 1 << 3,
};

struct io_cq {
	struct request_queue *q;
	struct io_context *ioc;
	union {
		struct list_head q_node;
		struct kmem_cache *__rcu_icq_cache;
	};
	union {
		struct hlist_node ioc_node;
		struct rcu_head __rcu_head;
	};
	unsigned int flags;
};

struct io_context {
	atomic_long_t refcount;
	atomic_t active_ref;
	atomic_t nr_tasks;
	spinlock_t lock;
	unsigned short ioprio;
	int nr_batch_requests;
	unsigned long last_waited;
	struct radix_tree_root icq_tree;
	struct io_cq *icq_hint; /* read under RCU */
	struct hlist_head icq_list;
	struct work_struct release_work;
};

__BEGIN_DECLS
void get_io_context(struct io_context *ioc);
void put_io_context(struct io_context *ioc);
void put_io_context_active(struct io_context *ioc);
void exit_io_context(struct task_struct *task);
int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node);
struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q);
struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask);
void ioc_clear_queue(struct request_queue *q);
/* The fork step: a CLONE_IO child shares its parent's context. */
int copy_io(unsigned long clone_flags, struct task_struct *tsk);
int iocontext_init(void);

/* The caller's context, made on its first block I/O. */
static inline struct io_context *create_io_context(gfp_t gfp_mask, int node)
{
	if (unlikely(!current->io_context))
		create_task_io_context(current, gfp_mask, node);
	return current->io_context;
}
__END_DECLS

#endif
