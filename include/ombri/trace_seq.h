/* One record's text for trace output: a page-sized buffer in which a write lands whole or
 * not at all, and after the first write that did not fit every later write is dropped until
 * the buffer is initialised again. Output code writes everything and asks once at the end
 * whether it overflowed. A zero-filled trace_seq is a valid empty one. */
#ifndef OMBRI_TRACE_SEQ_H
#define OMBRI_TRACE_SEQ_H

#include <ombri/types.h>
#include <ombri/seq_buf.h>
#include <asm/page.h>
#include <ombri/uaccess.h>

#define TRACE_SEQ_BUFFER_SIZE PAGE_SIZE

struct trace_seq {
	char buffer[TRACE_SEQ_BUFFER_SIZE];
	struct seq_buf seq;
	int full;
};

static inline void trace_seq_init(struct trace_seq *s)
{
	seq_buf_init(&s->seq, s->buffer, TRACE_SEQ_BUFFER_SIZE);
	s->full = 0;
}

static inline int trace_seq_used(struct trace_seq *s)
{
	return (int)seq_buf_used(&s->seq);
}

static inline char *trace_seq_buffer_ptr(struct trace_seq *s)
{
	return s->buffer + seq_buf_used(&s->seq);
}

static inline bool trace_seq_has_overflowed(struct trace_seq *s)
{
	return s->full || seq_buf_has_overflowed(&s->seq);
}

__BEGIN_DECLS
__printf(2, 3) void trace_seq_printf(struct trace_seq *s, const char *fmt, ...);
__printf(2, 0) void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args);
void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary);
void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits);
void trace_seq_puts(struct trace_seq *s, const char *str);
void trace_seq_putc(struct trace_seq *s, unsigned char c);
void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len);
void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len);
/* Copies the unread text from readpos on: bytes copied, 0 for a count of 0, -EBUSY when
 * nothing is left unread, -EFAULT when nothing could be copied. */
int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt);
/* The used text into a seq_file; emptied only when the seq_file took all of it. */
struct seq_file;
int trace_print_seq(struct seq_file *m, struct trace_seq *s);
__END_DECLS

#endif
