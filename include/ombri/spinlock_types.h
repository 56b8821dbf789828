/* The lock words of the spinning locks. */
#ifndef OMBRI_SPINLOCK_TYPES_H
#define OMBRI_SPINLOCK_TYPES_H

#include <ombri/types.h>

/* The queued spinlock: one 32-bit word, also addressed by byte and by half (little-endian).
 *   bits 0-7   locked byte, 1 while held
 *   bit  8     pending: one waiter spins on the locked byte without a queue node
 *   bits 16-17 tail index: nesting level of the last queued CPU's node
 *   bits 18-31 tail CPU: last queued CPU + 1, 0 when nobody is queued */
typedef struct qspinlock {
	union {
		u32 val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;
static_assert(sizeof(struct qspinlock) == 4, "the lock word is 4 bytes");

#define __ARCH_SPIN_LOCK_UNLOCKED { { 0 } }

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	union {
		struct raw_spinlock rlock;
	};
} spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { __ARCH_SPIN_LOCK_UNLOCKED }
#define __SPIN_LOCK_UNLOCKED(name) { { __RAW_SPIN_LOCK_UNLOCKED(name) } }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)

/* The queued reader-writer lock: a count word and a queued spinlock that orders the
 * contended lockers.
 *   cnts bits 0-7  0xff while a writer holds it (also addressable as wlocked)
 *   cnts bit  8    a writer waits for the readers to leave
 *   cnts bits 9-31 reader count */
typedef struct qrwlock {
	union {
		u32 cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;
static_assert(sizeof(struct qrwlock) == 8, "count word and wait lock");

#define __ARCH_RW_LOCK_UNLOCKED { { 0 }, __ARCH_SPIN_LOCK_UNLOCKED }

typedef struct rwlock {
	arch_rwlock_t raw_lock;
} rwlock_t;

#define __RW_LOCK_UNLOCKED(name) { __ARCH_RW_LOCK_UNLOCKED }
#define DEFINE_RWLOCK(name) rwlock_t name = __RW_LOCK_UNLOCKED(name)

#endif
