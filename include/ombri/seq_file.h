/* Sequential files: a producer's record iterator (start, next, stop, show) turned into a
 * readable, seekable file. seq_read formats records into one buffer per open file and hands
 * the text out in the reader's chunks, resuming at the right record on the next read. */
#ifndef OMBRI_SEQ_FILE_H
#define OMBRI_SEQ_FILE_H

#include <ombri/types.h>
#include <ombri/compiler.h>
#include <ombri/mutex.h>
#include <ombri/list.h>
#include <ombri/cpumask.h>

#ifndef __user
#define __user
#endif
#ifndef __percpu
#define __percpu
#endif

/* Carries formatted text from a producer's callbacks to a reader through one buffer. seq_open ties
   a file to a table of operations; show then appends with the printing calls, or borrows free
   space with seq_get_buf and settles it with seq_commit. Running out of room is recorded by making
   count equal to size, the state seq_has_overflowed tests. The list helpers suit the bodies of
   start and next, and the single and private opens have release calls of their own. */
struct file;
struct inode;
struct path;
struct dentry;
struct seq_operations;
struct user_namespace;

/* State of one open file. The text fills buf from 0 to count - 1, and count must not pass size:
   the overflow test is an equality and would miss a larger value. */
struct seq_file {
	char *buf;
	size_t size;
	size_t from;
	size_t count; /* == size: the last record did not fit */
	size_t pad_until;
	loff_t index;
	loff_t read_pos;
	u64 version;
	struct mutex lock;
	const struct seq_operations *op;
	int poll_event;
	const struct file *file;
	void *private_;
};

struct seq_operations {
	void *(*start)(struct seq_file *m, loff_t *pos);
	void (*stop)(struct seq_file *m, void *v);
	void *(*next)(struct seq_file *m, void *v, loff_t *pos);
	int (*show)(struct seq_file *m, void *v);
};

#define SEQ_SKIP 1
/* A non-null pointer that is no record's address. start can return it to ask for a heading, and
   show must compare v with it before using v as a record. */
#define SEQ_START_TOKEN ((void *)1)

/* The first buffer is one page; it doubles while a single record does not fit. */
#define SEQ_FILE_FIRST_SIZE 4096

__BEGIN_DECLS
int seq_open(struct file *file, const struct seq_operations *op);
ssize_t seq_read(struct file *file, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(struct file *file, loff_t offset, int whence);
int seq_release(struct inode *inode, struct file *file);

int single_open(struct file *file, int (*show)(struct seq_file *m, void *v), void *data);
int single_open_size(struct file *file, int (*show)(struct seq_file *m, void *v), void *data,
		     size_t size);
int single_release(struct inode *inode, struct file *file);
void *__seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_open_private(struct file *file, const struct seq_operations *op, int psize);
int seq_release_private(struct inode *inode, struct file *file);

__printf(2, 0) void seq_vprintf(struct seq_file *m, const char *fmt, va_list args);
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
void seq_putc(struct seq_file *m, char c);
void seq_puts(struct seq_file *m, const char *s);
int seq_write(struct seq_file *seq, const void *data, size_t len);
void seq_put_decimal_ull_width(struct seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ull(struct seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(struct seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(struct seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_pad(struct seq_file *m, char c);
void seq_escape(struct seq_file *m, const char *s, const char *esc);
void seq_escape_mem_ascii(struct seq_file *m, const char *src, size_t isz);
void seq_hex_dump(struct seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii);
int seq_path(struct seq_file *m, const struct path *path, const char *esc);
int seq_file_path(struct seq_file *m, struct file *file, const char *esc);
int seq_dentry(struct seq_file *m, struct dentry *dentry, const char *esc);
int seq_path_root(struct seq_file *m, const struct path *path, const struct path *root, const char *esc);
char *mangle_path(char *s, const char *p, const char *esc);

struct list_head *seq_list_start(struct list_head *head, loff_t pos);
struct list_head *seq_list_start_head(struct list_head *head, loff_t pos);
struct list_head *seq_list_next(void *v, struct list_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next(void *v, struct hlist_head *head, loff_t *ppos);
struct hlist_node *seq_hlist_start_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_start_head_rcu(struct hlist_head *head, loff_t pos);
struct hlist_node *seq_hlist_next_rcu(void *v, struct hlist_head *head, loff_t *ppos);
/* head is a per-CPU variable of list heads. */
struct hlist_node *seq_hlist_start_percpu(struct hlist_head __percpu *head, int *cpu, loff_t pos);
struct hlist_node *seq_hlist_next_percpu(void *v, struct hlist_head __percpu *head, int *cpu, loff_t *pos);

struct user_namespace *seq_user_ns(struct seq_file *seq);
void seq_file_init(void);
__END_DECLS

static inline bool seq_has_overflowed(struct seq_file *m)
{
	/* Text that fills the buffer exactly counts as overflowed too: with size 4096, at most 4095
	   bytes count as complete. */
	return m->count == m->size;
}

/* The free space, or 0 and *bufp NULL when the buffer is full. */
static inline size_t seq_get_buf(struct seq_file *m, char **bufp)
{
	/* Lends out the tail of the buffer without moving count, so what the caller writes there is
	   part of the text only after seq_commit. */
	if (m->count < m->size) {
		*bufp = m->buf + m->count;
		return m->size - m->count;
	}
	*bufp = NULL;
	return 0;
}

static inline void seq_commit(struct seq_file *m, int num)
{
	/* A negative num says the text did not fit. count jumps to size, which marks the overflow
	   whatever was written. */
	if (num < 0) {
		m->count = m->size;
	} else {
		/* The clamp keeps count within size: at count 4000 of 4096, a num of 200 is cut to 96 and
		   count ends at 4096, again the overflow mark. */
		if (m->count + (size_t)num > m->size)
			num = (int)(m->size - m->count);
		m->count += (size_t)num;
	}
}

static inline void seq_setwidth(struct seq_file *m, size_t size)
{
	/* Stores an end offset, not a width: asked for 20 at count 100, it holds 120. */
	m->pad_until = m->count + size;
}

static inline void seq_show_option(struct seq_file *m, const char *name, const char *value)
{
	seq_putc(m, ',');
	/* The name's escape set includes '=', so the first bare '=' in the output ends the name. The
	   value's set lacks it: name a with value x=y gives ",a=x=y". */
	seq_escape(m, name, ",= \t\n\\");
	if (value) {
		seq_putc(m, '=');
		seq_escape(m, value, ", \t\n\\");
	}
}

/* For a value that may lack a terminator. strncpy adds none when the source fills length bytes, so
   the extra byte is set by hand: four bytes need a five-byte val_buf. length is expanded three
   times and should have no side effects. */
#define seq_show_option_n(m, name, value, length) do { \
	char val_buf[(length) + 1]; \
	strncpy(val_buf, (value), (length)); \
	val_buf[(length)] = '\0'; \
	seq_show_option((m), (name), val_buf); \
} while (0)

#endif
