// Sequential files: seq_read and seq_lseek drive a producer's start/next/stop/show over one
// buffer per open file, growing it by doubling while a single record does not fit, and hand
// the text out in the reader's chunks; the single-record and private-area forms of open; the
// output helpers, which mark the buffer full (count == size) instead of failing.
#include <ombri/seq_file.h>

#include <ombri/bug.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/gfp.h>
#include <ombri/hexdump.h>
#include <ombri/kernel.h>
#include <ombri/path.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/string_helpers.h>
#include <ombri/uaccess.h>

// Turns a producer's iterator callbacks into a readable, seekable text file. The state of each
// open file carries the position between calls: index is the record to format next, from and count
// delimit text not yet handed out, and read_pos is the byte offset this state corresponds to. A
// read at another offset, or a seek there, rebuilds the state by formatting again from record
// zero. Output helpers append at count; when room runs out, the read and seek paths see the full
// mark and repeat the record in a larger buffer. The release function must match the open variant
// used.
static struct kmem_cache *seq_file_cache;

// Must run before the first seq_open, which allocates from this cache. SLAB_PANIC means there is
// no NULL result to handle.
void seq_file_init(void)
{
	seq_file_cache = kmem_cache_create("seq_file", sizeof(struct seq_file), 0, SLAB_ACCOUNT | SLAB_PANIC, NULL);
}

static void seq_set_overflow(struct seq_file *m)
{
	m->count = m->size;
}

// Buffers come whole pages from the page allocator: show functions that format through
// sysfs_emit are handed this buffer and insist that it starts on a page boundary.
static char *seq_buf_alloc(size_t size)
{
	// This bounds the doubling: a record that needs more ends in -ENOMEM.
	if (unlikely(size > MAX_RW_COUNT))
		return NULL;
	return static_cast<char *>(alloc_pages_exact(size, GFP_KERNEL | __GFP_ACCOUNT));
}

static void seq_buf_free(struct seq_file *m)
{
	// m->size must still be the size the buffer was allocated with, since free_pages_exact works
	// out the pages to return from it.
	if (m->buf)
		free_pages_exact(m->buf, m->size);
	m->buf = NULL;
}

// Frees the buffer and makes one of twice the size; false when that is too large or fails.
static bool seq_buf_grow(struct seq_file *m)
{
	// The old text is dropped, not copied, because the caller formats the record again. The free
	// must precede the shift, as it needs the old size. After a failure buf is NULL, and the next
	// user starts over from SEQ_FILE_FIRST_SIZE.
	seq_buf_free(m);
	m->count = 0;
	m->size <<= 1;
	m->buf = seq_buf_alloc(m->size);
	return m->buf != NULL;
}

int seq_open(struct file *file, const struct seq_operations *op)
{
	// The pointer is overwritten below, so callers attach their own data through private_ after
	// the open.
	WARN_ON(file->private_data);

	struct seq_file *p = static_cast<struct seq_file *>(kmem_cache_zalloc(seq_file_cache, GFP_KERNEL));
	if (!p)
		return -ENOMEM;
	file->private_data = p;
	mutex_init(&p->lock);
	// Only the pointer is kept, so the operations must outlive the open file.
	p->op = op;
	p->file = file;

	// Reads and seeks reset the iteration when the version says so; start from zero.
	file->f_version = 0;
	// A positioned write would bypass the record boundaries seq_read keeps.
	file->f_mode &= ~FMODE_PWRITE;
	return 0;
}

// Formats records from the start up to offset, leaving the buffer positioned inside the
// record that holds it. -EAGAIN: the buffer grew, run again.
static int traverse(struct seq_file *m, loff_t offset)
{
	// Counts the bytes of records formatted and discarded. With records of 10, 20 and 30 bytes and
	// offset 25, the first moves pos to 10; the second reaches 30, so from becomes 15 and count 5,
	// the tail of that record.
	loff_t pos = 0;
	int error = 0;
	void *p;

	m->version = 0;
	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;

	if (!m->buf) {
		m->size = SEQ_FILE_FIRST_SIZE;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf)
			return -ENOMEM;
	}
	p = m->op->start(m, &m->index);
	while (p) {
		error = (int)PTR_ERR(p);
		if (IS_ERR(p))
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		// A positive result from show means skip: the text is dropped and adds nothing to pos.
		if (unlikely(error)) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			// The producer is stopped before growing because it may hold locks taken in start, and
			// the allocation can sleep.
			m->op->stop(m, p);
			if (!seq_buf_grow(m))
				return -ENOMEM;
			m->version = 0;
			return -EAGAIN;
		}
		// Advancing before the offset test leaves index on the record after the buffered one.
		// Otherwise seq_read would format that record a second time once its tail was handed out.
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = (size_t)(offset - pos);
			m->count -= m->from;
			break;
		}
		pos += (loff_t)m->count;
		m->count = 0;
		// The offset falls on a record boundary: the buffer stays empty and index names the record
		// that begins there.
		if (pos == offset)
			break;
	}
	// Also reached with p NULL or an error pointer, so a producer's stop must accept both.
	m->op->stop(m, p);
	return error;
}

static int traverse_retrying(struct seq_file *m, loff_t offset)
{
	int err;
	// The loop ends because each retry follows a doubling, and seq_buf_alloc refuses sizes above
	// its limit.
	do {
		err = traverse(m, offset);
	} while (err == -EAGAIN);
	return err;
}

// Used after a failed traverse, which can leave index partway. Zeroing read_pos with the rest
// keeps offset and iteration in agreement.
static void seq_reset_position(struct seq_file *m)
{
	m->read_pos = 0;
	m->version = 0;
	m->index = 0;
	m->count = 0;
}

ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	size_t copied = 0;
	size_t n;
	void *p;
	int err = 0;

	// Reads and seeks on one open file take turns, since they share the buffer and the iteration
	// state.
	mutex_lock(&m->lock);
	m->version = file->f_version;

	// A read at offset zero discards leftover text, so the content is generated afresh.
	if (*ppos == 0) {
		m->index = 0;
		m->version = 0;
		m->count = 0;
	}

	if (unlikely(*ppos != m->read_pos)) {
		err = traverse_retrying(m, *ppos);
		if (err) {
			seq_reset_position(m);
			goto done;
		}
		m->read_pos = *ppos;
	}

	// The buffer is missing on a first read at offset zero, or after an earlier attempt to grow it
	// failed.
	if (!m->buf) {
		m->size = SEQ_FILE_FIRST_SIZE;
		m->buf = seq_buf_alloc(m->size);
		if (!m->buf)
			goto Enomem;
	}

	// Text formatted by an earlier read goes out first.
	if (m->count) {
		// With 30 bytes left over and a request for 100, 30 are copied and size drops to 70 for
		// the formatting below. A request for 20 leaves 10 bytes pending and returns without
		// calling the producer.
		n = min(m->count, size);
		if (copy_to_user(buf, m->buf + m->from, n))
			goto Efault;
		m->count -= n;
		m->from += n;
		size -= n;
		buf += n;
		copied += n;
		if (!size)
			goto done;
	}

	// At least one record, in a buffer large enough for it.
	m->from = 0;
	p = m->op->start(m, &m->index);
	for (;;) {
		// PTR_ERR of NULL is 0, so the end of the sequence becomes a return of 0, end of file.
		err = (int)PTR_ERR(p);
		if (!p || IS_ERR(p))
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (unlikely(err))
			m->count = 0;
		// An empty or skipped record must not end the read, because returning zero bytes would
		// look like end of file.
		if (unlikely(!m->count)) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		// Strictly less: text that exactly fills the buffer looks the same as an overflow and is
		// formatted again in a larger one.
		if (m->count < m->size)
			goto Fill;
		m->op->stop(m, p);
		if (!seq_buf_grow(m))
			goto Enomem;
		m->version = 0;
		// index has not moved, so start must be able to find the same position again.
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;

Fill:
	// More whole records while they fit and the reader wants more.
	while (1) {
		// The end of the last whole record, to fall back to if the next one cannot be kept.
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index)
			m->index++; // a next that forgot to move would repeat the record forever
		if (!p || IS_ERR(p)) {
			err = (int)PTR_ERR(p);
			break;
		}
		if (m->count >= size)
			break;
		err = m->op->show(m, p);
		// The partial text is cut off. A skipped record lets the loop go on; an overflow or error
		// ends the batch with index on that record, so the next read begins with it and meets the
		// error then.
		if (seq_has_overflowed(m) || err) {
			m->count = offs;
			if (likely(err <= 0))
				break;
		}
	}
	m->op->stop(m, p);
	// If 300 bytes were formatted for a request of 200, from becomes 200 and count 100 for the
	// next read. On a fault both stay as they were, so the batch remains pending although index is
	// already past it.
	n = min(m->count, size);
	if (copy_to_user(buf, m->buf, n))
		goto Efault;
	copied += n;
	m->count -= n;
	m->from = n;
done:
	// Bytes already copied take precedence: err reaches the caller only when nothing was
	// delivered.
	if (!copied) {
		copied = (size_t)err;
	} else {
		*ppos += (loff_t)copied;
		m->read_pos += (loff_t)copied;
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return (ssize_t)copied;
Enomem:
	err = -ENOMEM;
	goto done;
Efault:
	err = -EFAULT;
	goto done;
}

loff_t seq_lseek(struct file *file, loff_t offset, int whence)
{
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	// Remains the result for a negative target and for other whence values such as SEEK_END.
	loff_t retval = -EINVAL;

	mutex_lock(&m->lock);
	m->version = file->f_version;
	switch (whence) {
	case SEEK_CUR:
		offset += file->f_pos;
		[[fallthrough]];
	case SEEK_SET:
		if (offset < 0)
			break;
		retval = offset;
		// Seeking to the current position keeps the buffered text and calls no producer.
		if (offset != m->read_pos) {
			retval = traverse_retrying(m, offset);
			if (retval) {
				// With the position lost, start over at the beginning.
				file->f_pos = 0;
				seq_reset_position(m);
			} else {
				m->read_pos = offset;
				retval = file->f_pos = offset;
			}
		} else {
			file->f_pos = offset;
		}
	}
	file->f_version = m->version;
	mutex_unlock(&m->lock);
	return retval;
}

int seq_release(struct inode *inode, struct file *file)
{
	(void)inode;
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	seq_buf_free(m);
	kmem_cache_free(seq_file_cache, m);
	return 0;
}

static void *single_record_start(struct seq_file *p, loff_t *pos)
{
	(void)p;
	// The token is only a non-NULL marker for the one record; show finds its data in private_.
	return *pos == 0 ? SEQ_START_TOKEN : NULL;
}

static void *single_record_next(struct seq_file *p, void *v, loff_t *pos)
{
	(void)p;
	(void)v;
	// Moving the position makes the following start return NULL, which ends the file.
	++*pos;
	return NULL;
}

static void single_record_stop(struct seq_file *p, void *v)
{
	(void)p;
	(void)v;
}

int single_open(struct file *file, int (*show)(struct seq_file *, void *), void *data)
{
	// The table is allocated for each open because show varies by caller. Files opened this way
	// need single_release, which frees it; seq_release does not.
	struct seq_operations *op = static_cast<struct seq_operations *>(kmalloc(sizeof(*op), GFP_KERNEL | __GFP_ACCOUNT));
	if (!op)
		return -ENOMEM;
	op->start = single_record_start;
	op->next = single_record_next;
	op->stop = single_record_stop;
	op->show = show;
	int res = seq_open(file, op);
	if (!res)
		static_cast<struct seq_file *>(file->private_data)->private_ = data;
	else
		kfree(op);
	return res;
}

int single_open_size(struct file *file, int (*show)(struct seq_file *, void *), void *data, size_t size)
{
	// Allocated ahead of the open, so a failure here leaves nothing to undo in file.
	char *buf = seq_buf_alloc(size);
	if (!buf)
		return -ENOMEM;
	int ret = single_open(file, show, data);
	if (ret) {
		free_pages_exact(buf, size);
		return ret;
	}
	struct seq_file *m = static_cast<struct seq_file *>(file->private_data);
	m->buf = buf;
	m->size = size;
	return 0;
}

int single_release(struct inode *inode, struct file *file)
{
	// Fetched first, because seq_release frees the structure that holds it.
	const struct seq_operations *op = static_cast<struct seq_file *>(file->private_data)->op;
	int res = seq_release(inode, file);
	kfree(op);
	return res;
}

void *__seq_open_private(struct file *f, const struct seq_operations *ops, int psize)
{
	void *priv = kzalloc((size_t)psize, GFP_KERNEL | __GFP_ACCOUNT);
	if (!priv)
		return NULL;
	if (seq_open(f, ops)) {
		kfree(priv);
		return NULL;
	}
	static_cast<struct seq_file *>(f->private_data)->private_ = priv;
	return priv;
}

int seq_open_private(struct file *filp, const struct seq_operations *ops, int psize)
{
	// Both failures behind a NULL are allocation failures, so one code covers them.
	return __seq_open_private(filp, ops, psize) ? 0 : -ENOMEM;
}

int seq_release_private(struct inode *inode, struct file *file)
{
	struct seq_file *seq = static_cast<struct seq_file *>(file->private_data);
	// Must come before seq_release, which frees seq itself.
	kfree(seq->private_);
	seq->private_ = NULL;
	return seq_release(inode, file);
}

struct user_namespace *seq_user_ns(struct seq_file *seq)
{
	// This is the namespace of the credentials the file was opened with, not of whoever reads it
	// now.
	return seq->file->f_cred->user_ns;
}

// ---- output ----

void seq_vprintf(struct seq_file *m, const char *f, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buf + m->count, m->size - m->count, f, args);
		// vsnprintf returns the length the whole text needs, without the terminator. With 10 bytes
		// free, a result of 9 was written in full, while 10 means it was cut.
		if (m->count + (size_t)len < m->size) {
			m->count += (size_t)len;
			return;
		}
	}
	seq_set_overflow(m);
}

void seq_printf(struct seq_file *m, const char *f, ...)
{
	va_list args;
	va_start(args, f);
	seq_vprintf(m, f, args);
	va_end(args);
}

void seq_putc(struct seq_file *m, char c)
{
	// No explicit mark is needed: storing the last byte makes count equal size by itself.
	if (m->count >= m->size)
		return;
	m->buf[m->count++] = c;
}

void seq_puts(struct seq_file *m, const char *s)
{
	size_t len = strlen(s);
	if (m->count + len >= m->size) {
		seq_set_overflow(m);
		return;
	}
	memcpy(m->buf + m->count, s, len);
	m->count += len;
}

int seq_write(struct seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buf + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	seq_set_overflow(seq);
	return -1;
}

static void seq_put_delimiter(struct seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (delimiter[1] == '\0')
		seq_putc(m, delimiter[0]);
	else
		seq_puts(m, delimiter);
}

void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	// Room for a one-character delimiter and one digit. If a longer delimiter does not fit,
	// seq_puts marks the buffer full and the width check below catches it.
	if (m->count + 2 >= m->size)
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		goto overflow;
	{
		int len = num_to_str(m->buf + m->count, (int)(m->size - m->count), num, width);
		if (!len)
			goto overflow;
		m->count += (size_t)len;
	}
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num)
{
	unsigned long long u;

	// Room for a one-character delimiter, a sign and one digit.
	if (m->count + 3 >= m->size)
		goto overflow;
	seq_put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		goto overflow;
	u = (unsigned long long)num;
	if (num < 0) {
		m->buf[m->count++] = '-';
		// Negating as unsigned also handles the smallest long long, whose magnitude does not fit
		// the signed type.
		u = 0ULL - u;
	}
	if (u < 10) {
		m->buf[m->count++] = (char)(u + '0');
		return;
	}
	{
		int len = num_to_str(m->buf + m->count, (int)(m->size - m->count), u, 0);
		if (!len)
			goto overflow;
		m->count += (size_t)len;
	}
	return;
overflow:
	seq_set_overflow(m);
}

void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
	static const char hex_digits[] = "0123456789abcdef";
	unsigned int len;

	seq_put_delimiter(m, delimiter);
	// Digits needed: one per started group of four significant bits, one for zero.
	len = v ? (unsigned int)((64 - __builtin_clzll(v) + 3) / 4) : 1;
	// For v = 0x1f, five significant bits give two digits; a width of 4 raises len to 4 and the
	// output is 001f.
	if (len < width)
		len = width;
	if (m->count + len > m->size) {
		seq_set_overflow(m);
		return;
	}
	for (int i = (int)len - 1; i >= 0; i--) {
		m->buf[m->count + (size_t)i] = hex_digits[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_pad(struct seq_file *m, char c)
{
	// pad_until is a buffer offset, not a number of spaces; when count has already reached it,
	// nothing is padded.
	int size = (int)(m->pad_until - m->count);
	if (size > 0) {
		if ((size_t)size + m->count > m->size) {
			seq_set_overflow(m);
			return;
		}
		memset(m->buf + m->count, ' ', (size_t)size);
		m->count += (size_t)size;
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape(struct seq_file *m, const char *s, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_str(s, buf, size, ESCAPE_OCTAL, esc);
	// ret is the length the full escaped text needs, so a value of size or more means it was cut,
	// and -1 marks the buffer full.
	seq_commit(m, ret < (int)size ? ret : -1);
}

void seq_escape_mem_ascii(struct seq_file *m, const char *src, size_t isz)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem_ascii(src, isz, buf, size);
	seq_commit(m, ret < (int)size ? ret : -1);
}

void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = static_cast<const u8 *>(buf);

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += (size_t)rowsize) {
		// With 40 bytes and rows of 16, the lines cover 16, 16 and 8 bytes, at offsets 0, 0x10 and
		// 0x20.
		size_t linelen = min(len - i, (size_t)rowsize);

		switch (prefix_type) {
		case DUMP_PREFIX_ADDRESS:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case DUMP_PREFIX_OFFSET:
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}

		char *dst;
		size_t size = seq_get_buf(m, &dst);
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, dst, size, ascii);
		seq_commit(m, ret < (int)size ? ret : -1);
		seq_putc(m, '\n');
	}
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	// Input at p and output at s share one buffer, so s must not overtake p. A space, octal 040,
	// becomes the four characters \040; when they would run over unread input, the result is NULL.
	while (s <= p) {
		char c = *p++;
		if (!c) {
			return s;
		} else if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return NULL;
}

// Renders with the given renderer at the end of the free space, then moves the text to the
// front with escapes. The length written, or -1 with the buffer marked full.
template <typename Render>
static int seq_render_path(struct seq_file *m, const char *esc, Render render)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;

	if (size) {
		char *p = render(buf, (int)size);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
	return res;
}

int seq_path(struct seq_file *m, const struct path *path, const char *esc)
{
	return seq_render_path(m, esc, [path](char *buf, int size) { return d_path(path, buf, size); });
}

int seq_file_path(struct seq_file *m, struct file *file, const char *esc)
{
	return seq_path(m, &file->f_path, esc);
}

int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc)
{
	return seq_render_path(m, esc, [dentry](char *buf, int size) { return dentry_path(dentry, buf, size); });
}

int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;

	if (size) {
		char *p = __d_path(path, root, buf, (int)size);
		// The path does not lie under root: nothing is committed, and show can pass SEQ_SKIP on to
		// drop the record.
		if (!p)
			return SEQ_SKIP;
		res = (int)PTR_ERR(p);
		if (!IS_ERR(p)) {
			char *end = mangle_path(buf, p, esc);
			if (end)
				res = (int)(end - buf);
			else
				res = -ENAMETOOLONG;
		}
	}
	// A negative res marks the buffer full. A path that is too long is then reported as 0, so the
	// reader grows the buffer and tries again, while other errors go back to the caller.
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

// ---- iterators over kernel lists ----

struct list_head *seq_list_start(struct list_head *head, loff_t pos)
{
	struct list_head *lh;
	// pos counts down, so 0 gives the first entry and a position past the end gives NULL. The
	// caller must keep the list stable during the walk.
	list_for_each(lh, head) {
		if (pos-- == 0)
			return lh;
	}
	return NULL;
}

struct list_head *seq_list_start_head(struct list_head *head, loff_t pos)
{
	// Position 0 yields the head itself, for a heading line, and entries begin at 1. seq_list_next
	// then works unchanged, as the head's next is the first entry.
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos)
{
	struct list_head *lh = static_cast<struct list_head *>(v)->next;
	++*ppos;
	return lh == head ? NULL : lh;
}

// The plain and the RCU walks differ only in how a link is read.
template <bool Rcu>
static struct hlist_node *load_link(struct hlist_node *&link)
{
	if constexpr (Rcu)
		return rcu_dereference(link);
	else
		return link;
}

template <bool Rcu>
static struct hlist_node *hlist_start(struct hlist_head *head, loff_t pos)
{
	for (struct hlist_node *node = load_link<Rcu>(head->first); node; node = load_link<Rcu>(node->next)) {
		if (pos-- == 0)
			return node;
	}
	return NULL;
}

template <bool Rcu>
static struct hlist_node *hlist_start_head(struct hlist_head *head, loff_t pos)
{
	// An hlist_head is not a node, so the token stands for the heading position; hlist_next
	// recognises it and moves to the first entry.
	if (!pos)
		return static_cast<struct hlist_node *>(SEQ_START_TOKEN);
	return hlist_start<Rcu>(head, pos - 1);
}

template <bool Rcu>
static struct hlist_node *hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	++*ppos;
	if (v == SEQ_START_TOKEN)
		return load_link<Rcu>(head->first);
	return load_link<Rcu>(static_cast<struct hlist_node *>(v)->next);
}

struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos)
{
	return hlist_start<false>(head, pos);
}
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos)
{
	return hlist_start_head<false>(head, pos);
}
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos)
{
	return hlist_next<false>(v, head, ppos);
}
// The RCU variants need the caller to stay in a read-side critical section for as long as it uses
// the returned node.
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos)
{
	return hlist_start<true>(head, pos);
}
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos)
{
	return hlist_start_head<true>(head, pos);
}
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos)
{
	return hlist_next<true>(v, head, ppos);
}

struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos)
{
	// The caller's *cpu is the loop variable, so it records whose list held the node, and
	// seq_hlist_next_percpu continues from there.
	for_each_possible_cpu(*cpu) {
		for (struct hlist_node *node = per_cpu_ptr(head, *cpu)->first; node; node = node->next) {
			if (pos-- == 0)
				return node;
		}
	}
	return NULL;
}

struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu, loff_t *pos)
{
	struct hlist_node *node = static_cast<struct hlist_node *>(v);

	++*pos;
	if (node->next)
		return node->next;
	// This CPU's list is finished, so move to the next possible CPU with a non-empty one.
	for (*cpu = (int)cpumask_next(*cpu, cpu_possible_mask); (unsigned int)*cpu < nr_cpu_ids;
	     *cpu = (int)cpumask_next(*cpu, cpu_possible_mask)) {
		struct hlist_head *bucket = per_cpu_ptr(head, *cpu);
		if (!hlist_empty(bucket))
			return bucket->first;
	}
	return NULL;
}
