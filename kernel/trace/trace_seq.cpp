// trace_seq: the all-or-nothing writes over a seq_buf, and the sticky overflow mark that
// keeps a shorter later write from landing where a longer one did not fit.
#include <ombri/trace_seq.h>
#include <ombri/string.h>
#include <ombri/errno.h>
#include <ombri/seq_file.h>
#include <ombri/uaccess.h>

namespace {

// Every operation accepts a zero-filled trace_seq as an empty one.
void trace_seq_setup(struct trace_seq *s)
{
	if (!s->seq.size)
		trace_seq_init(s);
}

// Overflow is marked by a len beyond size, and the comparison turns that into a room of 0; without
// it the unsigned subtraction would wrap to a huge number.
unsigned int trace_seq_room(struct trace_seq *s)
{
	return s->seq.len <= s->seq.size ? (unsigned int)(s->seq.size - s->seq.len) : 0;
}

// The formatted writers format first and roll back on overflow.
template <typename Write>
void trace_seq_formatted(struct trace_seq *s, Write write)
{
	if (s->full)
		return;
	trace_seq_setup(s);
	// The saved length is the rollback point: a write that does not fit may have left part of its
	// text, and putting len back drops it.
	size_t save_len = s->seq.len;
	write(&s->seq);
	if (seq_buf_has_overflowed(&s->seq)) {
		s->seq.len = save_len;
		s->full = 1;
	}
}

} // namespace

void trace_seq_vprintf(struct trace_seq *s, const char *fmt, va_list args)
{
	trace_seq_formatted(s, [&](struct seq_buf *sb) {
		va_list ap;
		// Formatting uses up a va_list, so it works on a copy and args stays usable.
		va_copy(ap, args);
		seq_buf_vprintf(sb, fmt, ap);
		va_end(ap);
	});
}

void trace_seq_printf(struct trace_seq *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	trace_seq_vprintf(s, fmt, ap);
	va_end(ap);
}

void trace_seq_bprintf(struct trace_seq *s, const char *fmt, const u32 *binary)
{
	trace_seq_formatted(s, [&](struct seq_buf *sb) { seq_buf_bprintf(sb, fmt, binary); });
}

void trace_seq_bitmask(struct trace_seq *s, const unsigned long *maskp, int nmaskbits)
{
	trace_seq_formatted(s, [&](struct seq_buf *sb) { seq_buf_printf(sb, "%*pb", nmaskbits, maskp); });
}

void trace_seq_putmem(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (s->full)
		return;
	trace_seq_setup(s);
	// An exact fit is accepted: with 5 bytes free, len 5 is copied, while len 6 copies nothing and
	// sets full.
	if (len > trace_seq_room(s)) {
		s->full = 1;
		return;
	}
	memcpy(s->buffer + s->seq.len, mem, len);
	s->seq.len += len;
}

void trace_seq_puts(struct trace_seq *s, const char *str)
{
	trace_seq_putmem(s, str, (unsigned int)strlen(str));
}

void trace_seq_putc(struct trace_seq *s, unsigned char c)
{
	trace_seq_putmem(s, &c, 1);
}

void trace_seq_putmem_hex(struct trace_seq *s, const void *mem, unsigned int len)
{
	if (s->full)
		return;
	trace_seq_setup(s);
	// Each byte becomes two hex digits, so 8 bytes need at least 16 free; the overflow check after
	// the conversion catches anything it adds beyond the digits.
	if (len * 2 > trace_seq_room(s)) {
		s->full = 1;
		return;
	}
	size_t save_len = s->seq.len;
	seq_buf_putmem_hex(&s->seq, mem, len);
	if (seq_buf_has_overflowed(&s->seq)) {
		s->seq.len = save_len;
		s->full = 1;
	}
}

int trace_seq_to_user(struct trace_seq *s, char __user *ubuf, int cnt)
{
	trace_seq_setup(s);
	if (cnt <= 0)
		return 0;
	int used = trace_seq_used(s);
	if (s->seq.readpos >= used)
		return -EBUSY;
	int len = used - (int)s->seq.readpos;
	if (len > cnt)
		len = cnt;
	// copy_to_user returns the count it could not copy: of 100 bytes with 30 left over, 70 are
	// reported and readpos moves by 70, so the next call resumes there. Only a copy that moved
	// nothing gives -EFAULT.
	unsigned long left = copy_to_user(ubuf, s->buffer + s->seq.readpos, (unsigned long)len);
	if ((int)left == len)
		return -EFAULT;
	len -= (int)left;
	s->seq.readpos += len;
	return len;
}

int trace_print_seq(struct seq_file *m, struct trace_seq *s)
{
	trace_seq_setup(s);
	int ret = seq_write(m, s->buffer, (size_t)trace_seq_used(s));
	// Emptied only once seq_write took the text; after a failure it is kept for another try.
	if (!ret)
		trace_seq_init(s);
	return ret;
}
