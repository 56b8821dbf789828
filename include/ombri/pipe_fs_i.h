/* Pipes: a ring of page-sized buffers shared by the readers and writers of an anonymous pipe
 * or a FIFO, and the buffer operations that splicing moves pages with. */
#ifndef OMBRI_PIPE_FS_I_H
#define OMBRI_PIPE_FS_I_H

#include <ombri/mutex.h>
#include <ombri/types.h>
#include <ombri/wait.h>

#define PIPE_DEF_BUFFERS 16
#define PIPEFS_MAGIC 0x50495045

#define PIPE_BUF_FLAG_LRU 0x01    /* the page is on the LRU */
#define PIPE_BUF_FLAG_ATOMIC 0x02 /* mapped atomically */
#define PIPE_BUF_FLAG_GIFT 0x04   /* given away by vmsplice: may be stolen */
#define PIPE_BUF_FLAG_PACKET 0x08 /* one packet of an O_DIRECT pipe */

#ifndef F_SETPIPE_SZ
#define F_SETPIPE_SZ 1031
#define F_GETPIPE_SZ 1032
#endif
#ifndef FIONREAD
#define FIONREAD 0x541B
#endif

struct page;
struct file;
struct inode;
struct fasync_struct;
struct user_struct;
struct pipe_buf_operations;

struct pipe_buffer {
	struct page *page;
	unsigned int offset, len;
	const struct pipe_buf_operations *ops; /* null: the slot is empty */
	unsigned int flags;
	unsigned long private_;
};

struct pipe_inode_info {
	struct mutex mutex;
	wait_queue_head_t wait;
	unsigned int nrbufs, curbuf, buffers;
	unsigned int readers;
	unsigned int writers;
	unsigned int files; /* 0: private to one user, taken without the lock */
	unsigned int waiting_writers;
	unsigned int r_counter;
	unsigned int w_counter;
	struct page *tmp_page;
	struct fasync_struct *fasync_readers;
	struct fasync_struct *fasync_writers;
	struct pipe_buffer *bufs;
	struct user_struct *user;
	u64 reserved[2];
};

struct pipe_buf_operations {
	int (*confirm)(struct pipe_inode_info *, struct pipe_buffer *);
	void (*release)(struct pipe_inode_info *, struct pipe_buffer *);
	int (*steal)(struct pipe_inode_info *, struct pipe_buffer *);
	bool (*get)(struct pipe_inode_info *, struct pipe_buffer *);
	void *reserved[2];
};

/* The slot of the n-th data buffer. */
static inline unsigned int pipe_buf_slot(const struct pipe_inode_info *pipe, unsigned int n)
{
	return (pipe->curbuf + n) & (pipe->buffers - 1);
}

static inline bool pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->get(pipe, buf);
}

/* Gives the buffer back to its owner and marks the slot empty. */
static inline void pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	const struct pipe_buf_operations *ops = buf->ops;
	buf->ops = NULL;
	ops->release(pipe, buf);
}

static inline int pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->confirm(pipe, buf);
}

static inline int pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	return buf->ops->steal(pipe, buf);
}

__BEGIN_DECLS
extern const struct file_operations pipe_fifo_file_ops;
extern const struct pipe_buf_operations pipe_anon_buf_ops;
extern const struct pipe_buf_operations pipe_anon_nomerge_buf_ops;
extern const struct pipe_buf_operations pipe_packet_buf_ops;

/* The limits, as their settings show them. */
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;
/* The "fs" sysctl rows of those limits. */
struct ctl_table;
extern struct ctl_table pipe_sysctl_table[];

void pipe_lock(struct pipe_inode_info *pipe);
void pipe_unlock(struct pipe_inode_info *pipe);
void pipe_double_lock(struct pipe_inode_info *pipe1, struct pipe_inode_info *pipe2);
void pipe_wait(struct pipe_inode_info *pipe);

struct pipe_inode_info *alloc_pipe_info(void);
void free_pipe_info(struct pipe_inode_info *pipe);
int create_pipe_files(struct file **res, int flags);
int do_pipe_flags(int *fd, int flags);
unsigned int round_pipe_size(unsigned long size);
struct pipe_inode_info *get_pipe_info(struct file *file);
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
void pipe_buf_mark_unmergeable(struct pipe_buffer *buf);
unsigned long pipe_user_account(struct user_struct *user, unsigned long old, unsigned long new_);

int generic_pipe_buf_confirm(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
int generic_pipe_buf_steal(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf);

/* For the pipefs mount set up at start-up. */
int init_pipe_fs(void);
__END_DECLS

#endif
