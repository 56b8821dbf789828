/* Splicing: moving pages between files and pipes, and between pipes, without copying them
 * through user memory. */
#ifndef OMBRI_SPLICE_H
#define OMBRI_SPLICE_H

#include <ombri/fs.h>
#include <ombri/pipe_fs_i.h>

#define SPLICE_F_MOVE 0x01     /* move pages instead of copying */
#define SPLICE_F_NONBLOCK 0x02 /* do not block on the pipe */
#define SPLICE_F_MORE 0x04     /* more data will follow */
#define SPLICE_F_GIFT 0x08     /* the pages are given away */
#define SPLICE_F_ALL (SPLICE_F_MOVE | SPLICE_F_NONBLOCK | SPLICE_F_MORE | SPLICE_F_GIFT)

/* One transfer. */
struct splice_desc {
	size_t total_len; /* bytes left to move */
	unsigned int len; /* bytes of the current buffer step */
	unsigned int flags;
	union {
		void __user *userptr;
		struct file *file;
		void *data;
	} u;
	loff_t pos;
	loff_t *opos; /* the output position of a direct splice */
	size_t num_spliced;
	bool need_wakeup;
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_;
};

/* Pages offered to splice_to_pipe. */
struct splice_pipe_desc {
	struct page **pages;
	struct partial_page *partial;
	int nr_pages;
	unsigned int nr_pages_max;
	const struct pipe_buf_operations *ops;
	void (*spd_release)(struct splice_pipe_desc *, unsigned int);
};

typedef int(splice_actor)(struct pipe_inode_info *, struct pipe_buffer *, struct splice_desc *);
typedef int(splice_direct_actor)(struct pipe_inode_info *, struct splice_desc *);

__BEGIN_DECLS
extern const struct pipe_buf_operations page_cache_pipe_buf_ops;
extern const struct pipe_buf_operations nosteal_pipe_buf_ops;

ssize_t splice_from_pipe(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			 unsigned int flags, splice_actor *actor);
ssize_t __splice_from_pipe(struct pipe_inode_info *pipe, struct splice_desc *sd, splice_actor *actor);
ssize_t splice_to_pipe(struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
ssize_t add_to_pipe(struct pipe_inode_info *pipe, struct pipe_buffer *buf);
ssize_t splice_direct_to_actor(struct file *in, struct splice_desc *sd, splice_direct_actor *actor);
long do_splice_direct(struct file *in, loff_t *ppos, struct file *out, loff_t *opos, size_t len,
		      unsigned int flags);
int splice_grow_spd(const struct pipe_inode_info *pipe, struct splice_pipe_desc *spd);
void splice_shrink_spd(struct splice_pipe_desc *spd);

ssize_t generic_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
				 unsigned int flags);
ssize_t iter_file_splice_write(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
			       unsigned int flags);
ssize_t generic_splice_sendpage(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos, size_t len,
				unsigned int flags);
__END_DECLS

#endif
