/* Which context the CPU runs in: hard interrupt, serving a soft interrupt, NMI.
 *
 * PLACEHOLDER: one context count for the boot CPU, until the preemption counter lands in the
 * architecture (that work replaces this header and kernel/hardirq_placeholder.cpp). No
 * interrupt handler raises it yet; tests do, to run code as an interrupt would. */
#ifndef OMBRI_HARDIRQ_H
#define OMBRI_HARDIRQ_H

#include <ombri/types.h>

#define SOFTIRQ_OFFSET (1U << 8)
#define SOFTIRQ_MASK (0xffU << 8)
#define HARDIRQ_OFFSET (1U << 16)
#define HARDIRQ_MASK (0xfU << 16)
#define NMI_OFFSET (1U << 20)
#define NMI_MASK (0xfU << 20)

__BEGIN_DECLS
extern unsigned int boot_context_count;
__END_DECLS

static inline unsigned int preempt_count(void) { return READ_ONCE(boot_context_count); }
static inline bool in_hardirq(void) { return preempt_count() & HARDIRQ_MASK; }
static inline bool in_serving_softirq(void) { return preempt_count() & SOFTIRQ_OFFSET; }
static inline bool in_nmi(void) { return preempt_count() & NMI_MASK; }

#endif
