// PLACEHOLDER: see context_placeholder.h.
#include "context_placeholder.h"
#include <ombri/sched_clock.h>

#ifdef OMBRI_HOST
u64 placeholder_clock_ns;

u64 local_clock(void) { return placeholder_clock_ns; }
#else
// The scheduler clock is the CPU clock here: one stable counter for every CPU.
u64 local_clock(void) { return sched_clock(); }
#endif
