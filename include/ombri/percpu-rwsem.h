/* Per-CPU read-write semaphores, for data read constantly and written very rarely: while no
 * writer is around a reader only counts itself on its own CPU. A writer first switches all
 * readers to a slow path, then takes an ordinary rw_semaphore, blocks new readers and waits
 * until the per-CPU counts add up to zero. */
#ifndef OMBRI_PERCPU_RWSEM_H
#define OMBRI_PERCPU_RWSEM_H

#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/rcu_sync.h>
#include <ombri/rcuwait.h>
#include <ombri/rwsem.h>

struct percpu_rw_semaphore {
	struct rcu_sync rss;  /* readers' fast path is allowed while this is idle */
	/* Readers that entered on each CPU; one may leave on another, so only the sum means
	 * anything. The type is whatever the per-CPU allocator hands out for one counter. */
	__typeof__(alloc_percpu(unsigned int)) read_count;
	struct rw_semaphore rw_sem; /* writers' exclusion and the slow readers' queue */
	struct rcuwait writer;      /* the writer waiting for readers to drain */
	int readers_block;          /* readers must queue on rw_sem */
};

struct lock_class_key;

__BEGIN_DECLS
int __must_check __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, struct lock_class_key *key);
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);
int __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_);
void __percpu_up_read(struct percpu_rw_semaphore *sem);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);
__END_DECLS

#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, NULL)

/* The counter is bumped with a relaxed atomic, as arm64 does for per-CPU arithmetic, and
 * needs no barrier on the fast path: that path runs only while no writer is around, inside a
 * preemption-disabled section, which is an RCU reader; the writer's grace period (in
 * rcu_sync_enter) orders every such reader, and its read section before it, ahead of the
 * writer's sum. The slow path orders its drop with a full barrier. */
static inline void percpu_read_count_add(struct percpu_rw_semaphore *sem, int v)
{
	__atomic_fetch_add(this_cpu_ptr(sem->read_count), (unsigned int)v, __ATOMIC_RELAXED);
}

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	percpu_read_count_add(sem, 1);
	if (unlikely(!rcu_sync_is_idle(&sem->rss)))
		__percpu_down_read(sem, false);
	preempt_enable();
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	bool ret = true;
	preempt_disable();
	percpu_read_count_add(sem, 1);
	if (unlikely(!rcu_sync_is_idle(&sem->rss)))
		ret = __percpu_down_read(sem, true);
	preempt_enable();
	return ret;
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	preempt_disable();
	if (likely(rcu_sync_is_idle(&sem->rss)))
		percpu_read_count_add(sem, -1);
	else
		__percpu_up_read(sem);
	preempt_enable();
}

/* A write hold handed between tasks: its owner is not recorded meanwhile. */
static inline void percpu_rwsem_release(struct percpu_rw_semaphore *sem, bool read, unsigned long ip)
{
	(void)ip;
	if (!read)
		atomic_long_set(&sem->rw_sem.owner, RWSEM_OWNER_UNKNOWN);
}

static inline void percpu_rwsem_acquire(struct percpu_rw_semaphore *sem, bool read, unsigned long ip)
{
	(void)ip;
	if (!read)
		atomic_long_set(&sem->rw_sem.owner, (long)current);
}

#endif
