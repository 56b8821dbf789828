/* PLACEHOLDER for the local clock that the log and the trace clocks read: the scheduler
 * clock in the image, a value tests set in the host build, until the host tests run on the
 * scheduler's own clock (that work deletes this header and context_placeholder.cpp). */
#ifndef KERNEL_PRINTK_CONTEXT_PLACEHOLDER_H
#define KERNEL_PRINTK_CONTEXT_PLACEHOLDER_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

__BEGIN_DECLS
u64 local_clock(void);

#ifdef OMBRI_HOST
extern u64 placeholder_clock_ns;
#endif
__END_DECLS

#endif
