/* Preemption and context nesting, kept in the preemption counter of <asm/preempt.h>:
 * bits 0-7 preemption-disable depth, 8-15 softirq (SOFTIRQ_OFFSET while serving,
 * SOFTIRQ_DISABLE_OFFSET per local_bh_disable), 16-19 hardirq nesting, 20 NMI. */
#ifndef OMBRI_PREEMPT_H
#define OMBRI_PREEMPT_H

#include <ombri/types.h>
#include <ombri/irqflags.h>
#include <asm/preempt.h>

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000
#define PREEMPT_MASK 0xff
#define SOFTIRQ_MASK 0xff00
#define HARDIRQ_MASK 0xf0000
#define NMI_MASK 0x100000
/* One step that disables both bottom halves and preemption: what the _bh locks add. */
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))
#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_task() (!irq_count())

#ifndef _RET_IP_
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif
#ifndef _THIS_IP_
#define _THIS_IP_ ({ __label__ __here; __here: (unsigned long)&&__here; })
#endif

__BEGIN_DECLS
/* Entered when preemption is re-enabled with a reschedule pending. */
void preempt_schedule(void);
__END_DECLS

#define preempt_count_add(val) __preempt_count_add(val)
#define preempt_count_sub(val) __preempt_count_sub(val)
#define preempt_count_inc() preempt_count_add(1)
#define preempt_count_dec() preempt_count_sub(1)

#define preempt_disable() do { preempt_count_inc(); barrier(); } while (0)
#define preempt_enable_no_resched() do { barrier(); preempt_count_dec(); } while (0)
#define preempt_enable() do { \
	barrier(); \
	if (unlikely(__preempt_count_dec_and_test())) \
		preempt_schedule(); \
} while (0)
#define preempt_check_resched() do { if (should_resched(0)) preempt_schedule(); } while (0)
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

#define tif_need_resched() test_thread_flag(TIF_NEED_RESCHED)
static inline bool need_resched(void) { return unlikely(tif_need_resched()); }

#ifdef __cplusplus
/* Preemption off for the rest of the block. */
class preempt_guard {
public:
	preempt_guard() { preempt_disable(); }
	~preempt_guard() { preempt_enable(); }
	preempt_guard(const preempt_guard &) = delete;
	preempt_guard &operator=(const preempt_guard &) = delete;
};
#endif

#endif
