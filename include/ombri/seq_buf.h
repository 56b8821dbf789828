/* Sequence buffers: text formatted into fixed storage without allocating. A write either
 * fits whole or marks the buffer overflowed (len = size + 1) and stores nothing. */
#ifndef OMBRI_SEQ_BUF_H
#define OMBRI_SEQ_BUF_H

#include <ombri/types.h>

struct seq_buf {
	char *buffer;
	size_t size;
	size_t len; /* bytes used; above size once overflowed */
	loff_t readpos;
};

static inline void seq_buf_clear(struct seq_buf *s)
{
	s->len = 0;
	s->readpos = 0;
}

static inline void seq_buf_init(struct seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(struct seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(struct seq_buf *s)
{
	s->len = s->size + 1;
}

static inline unsigned int seq_buf_used(struct seq_buf *s)
{
	return (unsigned int)(s->len < s->size ? s->len : s->size);
}

__BEGIN_DECLS
__printf(2, 3) int seq_buf_printf(struct seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args);
int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary);
int seq_buf_puts(struct seq_buf *s, const char *str);
int seq_buf_putc(struct seq_buf *s, unsigned char c);
int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len);
int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len);
__END_DECLS

#endif
