/* Which context the CPU runs in: hard interrupt, serving a soft interrupt, NMI. The counts
 * live in the preemption counter. */
#ifndef OMBRI_HARDIRQ_H
#define OMBRI_HARDIRQ_H

#include <ombri/preempt.h>

#define in_hardirq() (hardirq_count())

#endif
