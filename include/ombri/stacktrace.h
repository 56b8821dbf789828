/* Printing saved call traces: arrays of return addresses, one symbolised line each. */
#ifndef OMBRI_STACKTRACE_H
#define OMBRI_STACKTRACE_H

#include <ombri/types.h>

__BEGIN_DECLS
void stack_trace_print(const unsigned long *entries, unsigned int nr_entries, int spaces);
int stack_trace_snprint(char *buf, size_t size, const unsigned long *entries, unsigned int nr_entries,
			int spaces);
struct task_struct;
/* Up to size return addresses of a task's kernel stack, the scheduler's own frames left out
 * and the first skipnr dropped; the number saved. */
unsigned int stack_trace_save_tsk(struct task_struct *task, unsigned long *store, unsigned int size,
				  unsigned int skipnr);
__END_DECLS

#endif
