/* Clocks that stamp trace records: callable from any context, NMIs included, without
 * sleeping, spinning or tracing themselves. */
#ifndef OMBRI_TRACE_CLOCK_H
#define OMBRI_TRACE_CLOCK_H

#include <ombri/types.h>

struct trace_clock_entry {
	u64 (*func)(void);
	const char *name;
	u8 in_ns; /* values are nanoseconds; others print as raw counts */
};

#define TRACE_CLOCK_COUNT 8

__BEGIN_DECLS
u64 trace_clock_local(void);
u64 trace_clock(void);
u64 trace_clock_jiffies(void);
u64 trace_clock_global(void);
u64 trace_clock_counter(void);

/* In selection order; entry 0 is the default. */
extern const struct trace_clock_entry trace_clocks[TRACE_CLOCK_COUNT];
__END_DECLS

#endif
