/* The preemption counter: the 64-bit word in the running task's thread_info. The low half
 * counts preemption, softirq and hardirq nesting; the high half is the reschedule request
 * inverted, so the whole word is zero exactly when preemption may happen and is wanted.
 * Only the owning CPU writes its running task's word, with interrupts possibly arriving in
 * between: plain single-copy stores suffice, as an interrupt leaves the count as it found
 * it. */
#ifndef ASM_ARM64_PREEMPT_H
#define ASM_ARM64_PREEMPT_H

#include <ombri/compiler.h>
#include <asm/thread_info.h>

#define PREEMPT_NEED_RESCHED (1ULL << 32)
#define PREEMPT_ENABLED PREEMPT_NEED_RESCHED

static inline int preempt_count(void) { return (int)READ_ONCE(current_thread_info()->preempt.count); }

static inline void preempt_count_set(u64 pc)
{
	WRITE_ONCE(current_thread_info()->preempt.count, (u32)pc);
}

static inline void set_preempt_need_resched(void) { WRITE_ONCE(current_thread_info()->preempt.need_resched, 0); }
static inline void clear_preempt_need_resched(void) { WRITE_ONCE(current_thread_info()->preempt.need_resched, 1); }
static inline bool test_preempt_need_resched(void) { return !READ_ONCE(current_thread_info()->preempt.need_resched); }

static inline void __preempt_count_add(int val)
{
	u32 pc = READ_ONCE(current_thread_info()->preempt.count);
	WRITE_ONCE(current_thread_info()->preempt.count, pc + (u32)val);
}

static inline void __preempt_count_sub(int val)
{
	u32 pc = READ_ONCE(current_thread_info()->preempt.count);
	WRITE_ONCE(current_thread_info()->preempt.count, pc - (u32)val);
}

/* True when the decrement reached zero with a reschedule pending: the whole word is zero
 * exactly when both halves are. The request's half is read after the store, as an
 * interrupt may have folded it in after the decrement. Each half on its own: a whole-word
 * load next to a half-word store would have to wait for the store to reach the cache. */
static inline bool __preempt_count_dec_and_test(void)
{
	struct thread_info *ti = current_thread_info();
	u32 count = READ_ONCE(ti->preempt.count) - 1;
	WRITE_ONCE(ti->preempt.count, count);
	return !count && !READ_ONCE(ti->preempt.need_resched);
}

static inline bool should_resched(int preempt_offset)
{
	return READ_ONCE(current_thread_info()->preempt_count) == (u64)preempt_offset;
}

#endif
