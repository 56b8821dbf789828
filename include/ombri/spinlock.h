/* Spinning locks: raw_spinlock_t and spinlock_t (the same lock here) over the queued
 * spinlock, and rwlock_t over the queued reader-writer lock. Holders never sleep. The lock
 * entry points are out of line, in their own text section, and also disable preemption,
 * and in their _bh, _irq and _irqsave forms bottom halves or local interrupts.
 *
 * Pairing: a lock taken with _irqsave is released with _irqrestore on the same CPU, _bh
 * with _bh, _irq with _irq. In C++ the guards at the end hold a lock for a block and carry
 * the saved interrupt state, so an unbalanced release cannot be written. */
#ifndef OMBRI_SPINLOCK_H
#define OMBRI_SPINLOCK_H

#include <ombri/types.h>
#include <ombri/spinlock_types.h>
#include <ombri/qspinlock.h>
#include <ombri/qrwlock.h>
#include <ombri/irqflags.h>
#include <ombri/bottom_half.h>
#include <ombri/bug.h>
#include <asm/processor.h>

/* The lock text section: in_lock_functions tells its addresses from their callers'. */
#define __lockfunc __attribute__((__section__("lock_text"), __noinline__))

// The entry points get C linkage so that C and C++ code link to the same functions; the templates
// further down stay outside this block because a template cannot have C linkage.
__BEGIN_DECLS
void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
// The _irq pair keeps no record of the earlier interrupt state: neither call returns or takes
// flags. Use it only where interrupts are known to be on, and use _irqsave where the caller's
// state is unknown.
void _raw_spin_lock_irq(raw_spinlock_t *lock);
// The returned word is the only copy of the interrupt state before the lock, so dropping it leaves
// nothing to give to _raw_spin_unlock_irqrestore.
unsigned long __must_check _raw_spin_lock_irqsave(raw_spinlock_t *lock);
// Nonzero means the lock was taken and must be released; after 0 the caller holds nothing and must
// not unlock.
int __must_check _raw_spin_trylock(raw_spinlock_t *lock);
int __must_check _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

// Readers share the lock, each counted from bit 9 of cnts, so three readers show as 3 << 9 =
// 0x600. A reader must not ask for the write lock on the same rwlock_t: the writer would wait for
// a count that includes its own.
void _raw_read_lock(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
unsigned long __must_check _raw_read_lock_irqsave(rwlock_t *lock);
int __must_check _raw_read_trylock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_read_unlock_bh(rwlock_t *lock);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
// A writer excludes readers and other writers alike, and gets in only once the reader count has
// dropped to zero.
void _raw_write_lock(rwlock_t *lock);
void _raw_write_lock_bh(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
unsigned long __must_check _raw_write_lock_irqsave(rwlock_t *lock);
int __must_check _raw_write_trylock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
void _raw_write_unlock_bh(rwlock_t *lock);
void _raw_write_unlock_irq(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

/* True when addr lies in one of the lock entry points. */
bool in_lock_functions(unsigned long addr);
__END_DECLS

/* raw_spinlock_t */
static inline void raw_spin_lock_init(raw_spinlock_t *l) { __atomic_store_n(&l->raw_lock.val, 0, __ATOMIC_RELAXED); }
static inline void raw_spin_lock(raw_spinlock_t *l) { _raw_spin_lock(l); }
static inline void raw_spin_lock_bh(raw_spinlock_t *l) { _raw_spin_lock_bh(l); }
static inline void raw_spin_lock_irq(raw_spinlock_t *l) { _raw_spin_lock_irq(l); }
static inline int __must_check raw_spin_trylock(raw_spinlock_t *l) { return _raw_spin_trylock(l); }
static inline int __must_check raw_spin_trylock_bh(raw_spinlock_t *l) { return _raw_spin_trylock_bh(l); }
static inline void raw_spin_unlock(raw_spinlock_t *l) { _raw_spin_unlock(l); }
static inline void raw_spin_unlock_bh(raw_spinlock_t *l) { _raw_spin_unlock_bh(l); }
static inline void raw_spin_unlock_irq(raw_spinlock_t *l) { _raw_spin_unlock_irq(l); }
// The answer covers one moment and does not say who the holder is; unless the caller holds the
// lock itself, another CPU can change it before the result is used.
static inline bool raw_spin_is_locked(raw_spinlock_t *l) { return queued_spin_is_locked(&l->raw_lock); }
static inline bool raw_spin_is_contended(raw_spinlock_t *l) { return queued_spin_is_contended(&l->raw_lock); }
// A macro, because it assigns to the caller's flags variable by name; flags must be an unsigned
// long that stays untouched until the matching restore.
#define raw_spin_lock_irqsave(l, flags) do { (flags) = _raw_spin_lock_irqsave(l); } while (0)
#define raw_spin_unlock_irqrestore(l, flags) _raw_spin_unlock_irqrestore((l), (flags))
// Interrupts go off before the attempt: if they were still on after a successful one, a handler on
// this CPU wanting the same lock would spin on it forever. On failure the saved state is put back
// and the value is 0, so the caller must not restore flags again; on success it is 1 and flags
// waits for raw_spin_unlock_irqrestore.
#define raw_spin_trylock_irqsave(l, flags) ({ \
	local_irq_save(flags); \
	raw_spin_trylock(l) ? 1 : ({ local_irq_restore(flags); 0; }); })
// A failed attempt turns interrupts on without regard to how they were before, so this form is
// only for callers that enter with them on.
#define raw_spin_trylock_irq(l) ({ \
	local_irq_disable(); \
	raw_spin_trylock(l) ? 1 : ({ local_irq_enable(); 0; }); })
// This checks that the lock is held by somebody, not that the current CPU is the holder.
#define assert_raw_spin_locked(l) BUG_ON(!raw_spin_is_locked(l))

/* spinlock_t */
static inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
// The spinlock_t calls pass the embedded rlock on to the raw_spinlock_t ones, so the rules on
// return values, flags and pairing are the same for both types.
static inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static inline void spin_lock_bh(spinlock_t *l) { raw_spin_lock_bh(&l->rlock); }
static inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline int __must_check spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline int __must_check spin_trylock_bh(spinlock_t *l) { return raw_spin_trylock_bh(&l->rlock); }
static inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline void spin_unlock_bh(spinlock_t *l) { raw_spin_unlock_bh(&l->rlock); }
static inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
static inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
static inline bool spin_is_contended(spinlock_t *l) { return raw_spin_is_contended(&l->rlock); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
#define spin_unlock_irqrestore(l, flags) raw_spin_unlock_irqrestore(&(l)->rlock, flags)
#define spin_trylock_irqsave(l, flags) raw_spin_trylock_irqsave(&(l)->rlock, flags)
#define spin_trylock_irq(l) raw_spin_trylock_irq(&(l)->rlock)
#define assert_spin_locked(l) assert_raw_spin_locked(&(l)->rlock)

/* rwlock_t */
static inline void rwlock_init(rwlock_t *l)
{
	// Zero means no reader, no writer and an empty wait queue. The two words are cleared by
	// separate relaxed stores that order nothing else, so initialise before other CPUs can reach
	// the lock, and never while it is held or waited for.
	__atomic_store_n(&l->raw_lock.cnts, 0, __ATOMIC_RELAXED);
	__atomic_store_n(&l->raw_lock.wait_lock.val, 0, __ATOMIC_RELAXED);
}
// The rwlock_t names map straight to the entry points, since those take an rwlock_t and there is
// no inner type to unwrap.
#define read_lock(l) _raw_read_lock(l)
#define read_lock_bh(l) _raw_read_lock_bh(l)
#define read_lock_irq(l) _raw_read_lock_irq(l)
#define read_lock_irqsave(l, flags) do { (flags) = _raw_read_lock_irqsave(l); } while (0)
#define read_trylock(l) _raw_read_trylock(l)
#define read_unlock(l) _raw_read_unlock(l)
#define read_unlock_bh(l) _raw_read_unlock_bh(l)
#define read_unlock_irq(l) _raw_read_unlock_irq(l)
#define read_unlock_irqrestore(l, flags) _raw_read_unlock_irqrestore((l), (flags))
#define write_lock(l) _raw_write_lock(l)
#define write_lock_bh(l) _raw_write_lock_bh(l)
#define write_lock_irq(l) _raw_write_lock_irq(l)
#define write_lock_irqsave(l, flags) do { (flags) = _raw_write_lock_irqsave(l); } while (0)
#define write_trylock(l) _raw_write_trylock(l)
#define write_unlock(l) _raw_write_unlock(l)
#define write_unlock_bh(l) _raw_write_unlock_bh(l)
#define write_unlock_irq(l) _raw_write_unlock_irq(l)
#define write_unlock_irqrestore(l, flags) _raw_write_unlock_irqrestore((l), (flags))

#ifdef __cplusplus
/* A lock held for the rest of the block. */
template <typename L, void (*Lock)(L *), void (*Unlock)(L *)>
class [[nodiscard]] lock_guard_of {
public:
	// The lock is taken before the constructor returns. The guard needs a name: an unnamed
	// temporary dies at the end of its statement and would release the lock there.
	explicit lock_guard_of(L *lock) : lock_(lock) { Lock(lock_); }
	// Runs on each way out of the block, early returns included; guards in one block release in
	// the reverse of the order they were declared.
	~lock_guard_of() { Unlock(lock_); }
	// A copy would release the same lock a second time. Deleting the copy operations also leaves
	// no implicit move, so a guard cannot hand its lock on.
	lock_guard_of(const lock_guard_of &) = delete;
	lock_guard_of &operator=(const lock_guard_of &) = delete;

private:
	// Borrowed, not owned: the lock must outlive the guard.
	L *lock_;
};

/* A lock held for the rest of the block with local interrupts masked; the interrupt state
 * it saved is restored on release, and only by the guard. */
template <typename L, unsigned long (*Lock)(L *), void (*Unlock)(L *, unsigned long)>
class [[nodiscard]] irqsave_guard_of {
public:
	// Lock runs in the initialiser of flags_ and reads the parameter, not lock_, so it does not
	// depend on the order of the members.
	explicit irqsave_guard_of(L *lock) : lock_(lock), flags_(Lock(lock)) {}
	// Nested guards unwind correctly: with interrupts on at first, the outer guard saves "on" and
	// the inner one "off", so the inner release leaves them off and the outer one turns them on
	// again.
	~irqsave_guard_of() { Unlock(lock_, flags_); }
	irqsave_guard_of(const irqsave_guard_of &) = delete;
	irqsave_guard_of &operator=(const irqsave_guard_of &) = delete;

private:
	L *lock_;
	unsigned long flags_;
};

namespace lock_guards {
// The guards need functions that take a spinlock_t, while the entry points take a raw_spinlock_t.
// These are inline rather than static, so they have external linkage and spin_lock_guard names the
// same type in each source file; the leading :: picks the global function.
inline void spin_lock_fn(spinlock_t *l) { ::spin_lock(l); }
inline void spin_unlock_fn(spinlock_t *l) { ::spin_unlock(l); }
inline void spin_lock_bh_fn(spinlock_t *l) { ::spin_lock_bh(l); }
inline void spin_unlock_bh_fn(spinlock_t *l) { ::spin_unlock_bh(l); }
inline void spin_lock_irq_fn(spinlock_t *l) { ::spin_lock_irq(l); }
inline void spin_unlock_irq_fn(spinlock_t *l) { ::spin_unlock_irq(l); }
// spin_lock_irqsave is a macro that assigns to a variable and cannot be a template argument, so
// this calls the entry point directly and returns the flags by value.
inline unsigned long spin_lock_irqsave_fn(spinlock_t *l) { return _raw_spin_lock_irqsave(&l->rlock); }
inline void spin_unlock_irqrestore_fn(spinlock_t *l, unsigned long f) { _raw_spin_unlock_irqrestore(&l->rlock, f); }
} // namespace lock_guards

using raw_spin_lock_guard = lock_guard_of<raw_spinlock_t, _raw_spin_lock, _raw_spin_unlock>;
using raw_spin_lock_irq_guard = lock_guard_of<raw_spinlock_t, _raw_spin_lock_irq, _raw_spin_unlock_irq>;
using raw_spin_lock_irqsave_guard =
	irqsave_guard_of<raw_spinlock_t, _raw_spin_lock_irqsave, _raw_spin_unlock_irqrestore>;
using spin_lock_guard = lock_guard_of<spinlock_t, lock_guards::spin_lock_fn, lock_guards::spin_unlock_fn>;
using spin_lock_bh_guard = lock_guard_of<spinlock_t, lock_guards::spin_lock_bh_fn, lock_guards::spin_unlock_bh_fn>;
using spin_lock_irq_guard = lock_guard_of<spinlock_t, lock_guards::spin_lock_irq_fn, lock_guards::spin_unlock_irq_fn>;
using spin_lock_irqsave_guard =
	irqsave_guard_of<spinlock_t, lock_guards::spin_lock_irqsave_fn, lock_guards::spin_unlock_irqrestore_fn>;
using read_lock_guard = lock_guard_of<rwlock_t, _raw_read_lock, _raw_read_unlock>;
using write_lock_guard = lock_guard_of<rwlock_t, _raw_write_lock, _raw_write_unlock>;
using read_lock_irqsave_guard = irqsave_guard_of<rwlock_t, _raw_read_lock_irqsave, _raw_read_unlock_irqrestore>;
using write_lock_irqsave_guard = irqsave_guard_of<rwlock_t, _raw_write_lock_irqsave, _raw_write_unlock_irqrestore>;
#endif

#endif
