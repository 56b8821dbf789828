/* Open files as the rest of the kernel reaches them: allocating and dropping them, and
 * looking descriptors up. A light look-up (fdget) takes no reference when the caller's table
 * is not shared, so every fdget is paired with fdput, which drops what it took. */
#ifndef OMBRI_FILE_H
#define OMBRI_FILE_H

#include <ombri/types.h>
#include <ombri/fs.h>
#include <uapi/ombri/fcntl.h>

struct file;
struct path;
struct vfsmount;
struct inode;
struct cred;
struct file_operations;

/* The result of a light look-up: the file and what fdput must undo. */
struct fd {
	struct file *file;
	unsigned int flags;
};
#define FDPUT_FPUT 1
#define FDPUT_POS_UNLOCK 2

/* The "file-nr" triple: the open-file count as last sampled, always 0, the limit. */
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
struct ctl_table;

__BEGIN_DECLS
extern struct files_stat_struct files_stat;
/* The fs directory's "file-nr", "file-max" and "nr_open". */
extern struct ctl_table files_sysctl_table[];
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
/* Allocation: raw (uncounted, no limit), counted under "file-max", and marked never to be
 * counted. Each returns the file with one reference, or an error pointer. */
struct file *file_alloc_init(int flags, const struct cred *cred);
struct file *file_alloc_counted(int flags, const struct cred *cred);
struct file *file_alloc_uncounted(int flags, const struct cred *cred);
/* A counted file on path (whose references pass to the file), open with fops. */
struct file *file_alloc_on_path(const struct path *path, int flags, const struct file_operations *fops);
/* A file on a pseudo file system under a fresh unhashed entry called name; consumes the
 * caller's inode reference on success only. */
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name, int flags,
			       const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops);

void fput_many(struct file *file, unsigned int refs);
void fput(struct file *file);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);

/* Descriptor look-ups. fget and fget_many refuse O_PATH files, fget_raw takes them. */
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_many(unsigned int fd, unsigned int refs);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(struct file *f);

int get_unused_fd_flags(unsigned int flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, struct file *file);
int __close_fd_get_file(unsigned int fd, struct file **res);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);
int f_dupfd(unsigned int from, struct file *file, unsigned int flags);
int ksys_dup(unsigned int fildes);
int fd_dup3_common(unsigned int oldfd, unsigned int newfd, int flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);

unsigned long get_max_files(void);
void files_init(void);
void files_maxfiles_init(void);
extern int sysctl_nr_open;
extern const int sysctl_nr_open_min;
extern const int sysctl_nr_open_max;
__END_DECLS

/* The light look-ups pack the flags into the pointer's low bits (files are aligned). */
static inline struct fd __to_fd(unsigned long v)
{
	return (struct fd){(struct file *)(v & ~3UL), (unsigned int)(v & 3)};
}
static inline struct fd fdget(unsigned int fd) { return __to_fd(__fdget(fd)); }
static inline struct fd fdget_raw(unsigned int fd) { return __to_fd(__fdget_raw(fd)); }
static inline struct fd fdget_pos(unsigned int fd) { return __to_fd(__fdget_pos(fd)); }
/* One more reference to a file the caller already holds one to. */
static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}
static inline void fdput(struct fd fd)
{
	if (fd.flags & FDPUT_FPUT)
		fput(fd.file);
}
static inline void fdput_pos(struct fd f)
{
	if (f.flags & FDPUT_POS_UNLOCK)
		__f_unlock_pos(f.file);
	fdput(f);
}

#endif
