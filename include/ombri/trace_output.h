/* Turning trace records into text: the helpers that event print formats call, the context
 * columns in front of every line, and the output routines of the trace core's own records. */
#ifndef OMBRI_TRACE_OUTPUT_H
#define OMBRI_TRACE_OUTPUT_H

#include <ombri/trace.h>
#include <ombri/trace_print_flags.h>

__BEGIN_DECLS
/* Called by the output routine of every event. */
int trace_raw_output_prep(struct trace_iterator *iter, struct trace_event *trace_event);
__printf(3, 4) int trace_output_call(struct trace_iterator *iter, const char *name, const char *fmt, ...);

/* Each writes into the scratch buffer p and returns the NUL-terminated text it wrote there. */
const char *trace_print_flags_seq(struct trace_seq *p, const char *delim, unsigned long flags,
				  const struct trace_print_flags *flag_array);
const char *trace_print_symbols_seq(struct trace_seq *p, unsigned long val,
				    const struct trace_print_flags *symbol_array);
const char *trace_print_bitmask_seq(struct trace_seq *p, void *bitmask_ptr, unsigned int bitmask_size);
const char *trace_print_hex_seq(struct trace_seq *p, const unsigned char *buf, int buf_len, bool concatenate);
const char *trace_print_array_seq(struct trace_seq *p, const void *buf, int count, size_t el_size);

/* Columns. */
int trace_print_ip_sym(struct trace_seq *s, unsigned long ip, unsigned long sym_flags);
int trace_print_irq_flags(struct trace_seq *s, struct trace_entry *entry);
int trace_print_entry_context(struct trace_iterator *iter);
int trace_print_latency_context(struct trace_iterator *iter);
char trace_latency_mark(unsigned long long d);

/* Registers the output routines of the core's own records; run once by the trace core's
 * start-up. */
int init_events(void);
__END_DECLS

#endif
