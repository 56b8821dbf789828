// The out-of-line entry points of the spinning locks. Each form brackets the lock word
// operation with the context change its name promises: preemption always, plus bottom
// halves (_bh) or local interrupts (_irq, _irqsave).
#include <ombri/spinlock.h>

// One macro stamps out the same nine entry points for spin, read and write locks; the three sets
// differ only in the queued operation applied to raw_lock. Lock forms change the context before
// touching the lock word, and unlock forms release the word before restoring it, so the holder
// never runs with the protection missing. A failed try undoes its context change; a successful one
// leaves that to the matching unlock.
__BEGIN_DECLS
extern const char __start_lock_text[], __stop_lock_text[];
__END_DECLS

#define BUILD_LOCK_OPS(op, locktype, do_lock, do_trylock, do_unlock) \
void __lockfunc _raw_##op##_lock(locktype *lock) \
{ \
	preempt_disable(); \
	do_lock(lock); \
} \
void __lockfunc _raw_##op##_lock_bh(locktype *lock) \
{ \
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET); \
	do_lock(lock); \
} \
void __lockfunc _raw_##op##_lock_irq(locktype *lock) \
{ \
	local_irq_disable(); \
	preempt_disable(); \
	do_lock(lock); \
} \
unsigned long __lockfunc _raw_##op##_lock_irqsave(locktype *lock) \
{ \
	unsigned long flags; \
	local_irq_save(flags); \
	preempt_disable(); \
	do_lock(lock); \
	return flags; \
} \
int __lockfunc _raw_##op##_trylock(locktype *lock) \
{ \
	preempt_disable(); \
	if (do_trylock(lock)) \
		return 1; \
	preempt_enable(); \
	return 0; \
} \
void __lockfunc _raw_##op##_unlock(locktype *lock) \
{ \
	do_unlock(lock); \
	preempt_enable(); \
} \
void __lockfunc _raw_##op##_unlock_bh(locktype *lock) \
{ \
	do_unlock(lock); \
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET); \
} \
void __lockfunc _raw_##op##_unlock_irq(locktype *lock) \
{ \
	do_unlock(lock); \
	local_irq_enable(); \
	preempt_enable(); \
} \
void __lockfunc _raw_##op##_unlock_irqrestore(locktype *lock, unsigned long flags) \
{ \
	do_unlock(lock); \
	local_irq_restore(flags); \
	preempt_enable(); \
}

#define spin_word_lock(l) queued_spin_lock(&(l)->raw_lock)
#define spin_word_trylock(l) queued_spin_trylock(&(l)->raw_lock)
#define spin_word_unlock(l) queued_spin_unlock(&(l)->raw_lock)
#define read_word_lock(l) queued_read_lock(&(l)->raw_lock)
#define read_word_trylock(l) queued_read_trylock(&(l)->raw_lock)
#define read_word_unlock(l) queued_read_unlock(&(l)->raw_lock)
#define write_word_lock(l) queued_write_lock(&(l)->raw_lock)
#define write_word_trylock(l) queued_write_trylock(&(l)->raw_lock)
#define write_word_unlock(l) queued_write_unlock(&(l)->raw_lock)

BUILD_LOCK_OPS(spin, raw_spinlock_t, spin_word_lock, spin_word_trylock, spin_word_unlock)
BUILD_LOCK_OPS(read, rwlock_t, read_word_lock, read_word_trylock, read_word_unlock)
BUILD_LOCK_OPS(write, rwlock_t, write_word_lock, write_word_trylock, write_word_unlock)

int __lockfunc _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
	// Comes before the try: a softirq arriving on this CPU just after the lock was taken could
	// otherwise spin forever on its own CPU's lock. The offset covers preemption too, hence no
	// preempt_disable() here.
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	// Success returns with bottom halves still off, so the caller must release with
	// _raw_spin_unlock_bh().
	if (queued_spin_trylock(&lock->raw_lock))
		return 1;
	// Must use the same offset as the disable, or the preempt count stays unbalanced.
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_LOCK_OFFSET);
	return 0;
}

bool in_lock_functions(unsigned long addr)
{
	// Only the symbols' addresses matter, and the range is half-open: with bounds 0x1000 and
	// 0x1800, 0x17ff is inside and 0x1800 is not.
	return addr >= (unsigned long)__start_lock_text && addr < (unsigned long)__stop_lock_text;
}
