/* Printing saved call traces: arrays of return addresses, one symbolised line each. */
#ifndef OMBRI_STACKTRACE_H
#define OMBRI_STACKTRACE_H

#include <ombri/types.h>

__BEGIN_DECLS
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
			int spaces);
__END_DECLS

#endif
