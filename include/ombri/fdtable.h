/* A process's descriptor table: slots of file pointers read under RCU, with the bitmaps of
 * open and close-on-exec descriptors. The table grows only (by swapping in a larger fdtable
 * published with a release store); the first NR_OPEN_DEFAULT slots are embedded.
 * Lock order: the task lock → file_lock. */
#ifndef OMBRI_FDTABLE_H
#define OMBRI_FDTABLE_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>
#include <ombri/wait.h>

struct file;
struct task_struct;

#define NR_OPEN_DEFAULT 64 /* the bits of a long */

struct fdtable {
	unsigned int max_fds;
	struct file **fd; /* each read under RCU */
	unsigned long *close_on_exec;
	unsigned long *open_fds;      /* allocated, installed or only reserved */
	unsigned long *full_fds_bits; /* one bit per all-ones word of open_fds */
	struct rcu_head rcu;
};

struct files_struct {
	atomic_t count; /* tasks sharing the table */
	bool resize_in_progress;
	wait_queue_head_t resize_wait;
	struct fdtable *fdt;
	struct fdtable fdtab;
	alignas(64) spinlock_t file_lock; /* every change of the table */
	unsigned int next_fd;            /* no free descriptor below this */
	unsigned long close_on_exec_init[1];
	unsigned long open_fds_init[1];
	unsigned long full_fds_bits_init[1];
	struct file *fd_array[NR_OPEN_DEFAULT];
};

__BEGIN_DECLS
extern struct files_struct init_files;
void files_struct_cache_init(void);
int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags);
void __fd_install(struct files_struct *files, unsigned int fd, struct file *file);
int __close_fd(struct files_struct *files, unsigned int fd);
void do_close_on_exec(struct files_struct *files);
int iterate_fd(struct files_struct *files, unsigned int n, int (*f)(const void *, struct file *, unsigned int),
	       const void *p);
struct files_struct *dup_fd(struct files_struct *oldf, int *errorp);
struct files_struct *get_files_struct(struct task_struct *task);
void put_files_struct(struct files_struct *files);
void reset_files_struct(struct files_struct *files);
void exit_files(struct task_struct *task);
/* The task's share at fork: the same table with CLONE_FILES, else a copy. */
int copy_files(unsigned long clone_flags, struct task_struct *tsk);
__END_DECLS

static inline struct fdtable *files_fdtable(struct files_struct *files)
{
	return __atomic_load_n(&files->fdt, __ATOMIC_CONSUME);
}

/* The file in slot fd, or NULL; the caller is in an RCU read section or holds file_lock. */
static inline struct file *__fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	unsigned long idx = fd, lim = fdt->max_fds;
	if (idx >= lim)
		return NULL;
	// A mispredicted bound check must not read past the array: the index is masked by a
	// comparison the compiler cannot fold away.
	__asm__ volatile("" : "+r"(idx), "+r"(lim));
	idx &= 0UL - (unsigned long)(idx < lim);
	return __atomic_load_n(&fdt->fd[idx], __ATOMIC_CONSUME);
}

#endif
