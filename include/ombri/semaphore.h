/* Counting semaphores: down takes a unit and sleeps while none is left, up gives one back
 * or hands it straight to the longest waiter. No owner: up may come from another task or
 * from an interrupt, so everything is done under one raw lock with interrupts off. */
#ifndef OMBRI_SEMAPHORE_H
#define OMBRI_SEMAPHORE_H

#include <ombri/list.h>
#include <ombri/spinlock.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count; /* above 0 only while wait_list is empty */
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) \
	{ __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
}

__BEGIN_DECLS
void down(struct semaphore *sem);
int __must_check down_interruptible(struct semaphore *sem);
int __must_check down_killable(struct semaphore *sem);
/* 0 when a unit was taken, 1 when none was left: the inverse of the lock try-calls. */
int __must_check down_trylock(struct semaphore *sem);
int __must_check down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
__END_DECLS

#endif
