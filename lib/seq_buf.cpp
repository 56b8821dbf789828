// Sequence buffers. Every write is all or nothing; a write that does not fit marks the
// buffer overflowed, and an overflowed buffer takes no more writes.
#include <ombri/seq_buf.h>
#include <ombri/bug.h>
#include <ombri/hexdump.h>
#include <ombri/kernel.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

bool seq_buf_can_fit(struct seq_buf *s, size_t len)
{
	return s->len + len <= s->size;
}

} // namespace

int seq_buf_vprintf(struct seq_buf *s, const char *fmt, va_list args)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		// Only when the terminator fits too: a text that filled the space was cut.
		if (s->len + (size_t)len < s->size) {
			s->len += (size_t)len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(struct seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(struct seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (s->len + (size_t)ret < s->size) {
			s->len += (size_t)ret;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(struct seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	WARN_ON(s->size == 0);

	// The terminator must fit, but is not counted: the next write goes over it.
	len += 1;
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, str, len);
		s->len += len - 1;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(struct seq_buf *s, unsigned char c)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = (char)c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(struct seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem_hex(struct seq_buf *s, const void *mem, unsigned int len)
{
	constexpr unsigned int max_memhex_bytes = 8;
	char hex[max_memhex_bytes * 2 + 1];
	const unsigned char *data = (const unsigned char *)mem;

	WARN_ON(s->size == 0);

	while (len) {
		unsigned int start_len = min(len, max_memhex_bytes);
		unsigned int j = 0;

		// Most significant byte first, as the chunk would read as a little-endian value.
		for (int i = (int)start_len - 1; i >= 0; i--) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		if (WARN_ON_ONCE(j == 0 || j / 2 > len))
			break;

		len -= j / 2;
		data += j / 2;
		hex[j++] = ' ';

		if (seq_buf_putmem(s, hex, j) < 0)
			return -1;
	}
	return 0;
}
