/* Counting semaphores.
 *
 * PLACEHOLDER: until the scheduler can put a task to sleep and the sleeping semaphore lands
 * (that work replaces this header), down() waits by spinning. That is correct while nothing
 * can be preempted: the holder runs on another CPU, or in an interrupted context that cannot
 * resume on this one, which no code takes a semaphore from. */
#ifndef OMBRI_SEMAPHORE_H
#define OMBRI_SEMAPHORE_H

#include <ombri/spinlock.h>

struct semaphore {
	raw_spinlock_t lock;
	unsigned int count;
};

#define __SEMAPHORE_INITIALIZER(name, n) { __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
	raw_spin_lock_init(&sem->lock);
	sem->count = (unsigned int)val;
}

/* 0 when the semaphore was taken, 1 when it was not available. */
static inline int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;
	raw_spin_lock_irqsave(&sem->lock, flags);
	if (sem->count) {
		sem->count--;
		busy = 0;
	}
	raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

static inline void down(struct semaphore *sem)
{
	while (down_trylock(sem))
		cpu_relax();
}

static inline void up(struct semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->lock, flags);
	sem->count++;
	raw_spin_unlock_irqrestore(&sem->lock, flags);
}

#endif
