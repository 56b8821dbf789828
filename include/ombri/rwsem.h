/* Read-write semaphores: the sleeping reader-writer lock. One count word carries the
 * writer bit, the reader count and three state flags, so uncontended read and write
 * acquisition are one atomic operation each. Contended lockers spin for a while, then queue;
 * a first waiter that has waited long enough claims a hand-off that keeps newcomers out. */
#ifndef OMBRI_RWSEM_H
#define OMBRI_RWSEM_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/osq_lock.h>
#include <ombri/spinlock.h>

struct rw_semaphore {
	atomic_long_t count;              /* RWSEM_* bits and the reader count */
	atomic_long_t owner;              /* writer task, or last reader | RWSEM_READER_OWNED, and flags */
	struct optimistic_spin_queue osq; /* optimistic spinners */
	raw_spinlock_t wait_lock;         /* guards wait_list; always with interrupts off */
	struct list_head wait_list;       /* queued waiters, oldest first */
	u64 virelan_vendor_data1;         /* reserved for vendor hook code; never touched here */
};

#define RWSEM_UNLOCKED_VALUE 0L
#define RWSEM_WRITER_LOCKED (1UL << 0)
#define RWSEM_FLAG_WAITERS (1UL << 1)
#define RWSEM_FLAG_HANDOFF (1UL << 2)
#define RWSEM_FLAG_READFAIL (1UL << 63)
#define RWSEM_READER_SHIFT 8
#define RWSEM_READER_BIAS (1UL << RWSEM_READER_SHIFT)
#define RWSEM_READER_MASK (~(RWSEM_READER_BIAS - 1))
#define RWSEM_WRITER_MASK RWSEM_WRITER_LOCKED
#define RWSEM_LOCK_MASK (RWSEM_WRITER_MASK | RWSEM_READER_MASK)
#define RWSEM_READ_FAILED_MASK (RWSEM_WRITER_MASK | RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF | RWSEM_FLAG_READFAIL)

/* Owner word flags. */
#define RWSEM_READER_OWNED (1UL << 0)
#define RWSEM_RD_NONSPINNABLE (1UL << 1)
#define RWSEM_WR_NONSPINNABLE (1UL << 2)
#define RWSEM_NONSPINNABLE (RWSEM_RD_NONSPINNABLE | RWSEM_WR_NONSPINNABLE)
#define RWSEM_OWNER_FLAGS_MASK (RWSEM_READER_OWNED | RWSEM_NONSPINNABLE)
/* A write hold whose task is not recorded. */
#define RWSEM_OWNER_UNKNOWN (-2L)

#define __RWSEM_INITIALIZER(name) \
	{ ATOMIC_LONG_INIT(RWSEM_UNLOCKED_VALUE), ATOMIC_LONG_INIT(0), OSQ_LOCK_UNLOCKED, \
	  __RAW_SPIN_LOCK_UNLOCKED(name.wait_lock), LIST_HEAD_INIT((name).wait_list), 0 }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

struct lock_class_key;

__BEGIN_DECLS
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);
void down_read(struct rw_semaphore *sem);
int __must_check down_read_killable(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int __must_check down_write_killable(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
__END_DECLS

#define init_rwsem(sem) __init_rwsem((sem), #sem, NULL)

static inline bool rwsem_is_locked(struct rw_semaphore *sem)
{
	return (atomic_long_read(&sem->count) & (long)RWSEM_LOCK_MASK) != 0;
}

#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)
#define down_read_killable_nested(sem, subclass) down_read_killable(sem)
#define down_write_killable_nested(sem, subclass) down_write_killable(sem)

#endif
