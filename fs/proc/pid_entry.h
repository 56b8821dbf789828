/* The rows of the per-process entry tables and what the files of a process directory share. */
#ifndef OMBRI_FS_PROC_PID_ENTRY_H
#define OMBRI_FS_PROC_PID_ENTRY_H

#include "internal.h"

#include <ombri/pid.h>

struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

#define NOD(NAME, MODE, IOP, FOP, OP) \
	{ .name = (NAME), .len = sizeof(NAME) - 1, .mode = MODE, .iop = IOP, .fop = FOP, .op = OP }
#define DIR(NAME, MODE, iops, fops) NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define LNK(NAME, get_link) \
	NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, { .proc_get_link = get_link })
#define REG(NAME, MODE, fops) NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define ONE(NAME, MODE, show) \
	NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, { .proc_show = show })

typedef struct dentry *(*proc_instantiate_t)(struct dentry *dentry, struct task_struct *task, const void *ptr);

__BEGIN_DECLS
extern const struct file_operations proc_single_file_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct dentry_operations pid_dentry_operations;

struct pid_namespace *proc_pid_ns(const struct inode *inode);
struct inode *proc_task_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
void proc_task_inode_refresh(struct task_struct *task, struct inode *inode);
void proc_task_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
int proc_task_setattr(struct dentry *dentry, struct iattr *attr);
bool proc_task_visible(struct pid_namespace *pid, struct task_struct *task, int level);
bool proc_link_access_allowed(struct inode *inode);
bool proc_listing_fill(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		       proc_instantiate_t instantiate, struct task_struct *task, const void *ptr);

/* status, stat and statm (array.cpp). */
int proc_status_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tgid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_stat_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_statm_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);

/* Control and information files (pid_files.cpp). */
extern const struct file_operations proc_comm_operations;
extern const struct file_operations proc_oom_adj_operations;
extern const struct file_operations proc_oom_score_adj_operations;
extern const struct file_operations proc_loginuid_operations;
extern const struct file_operations proc_sessionid_operations;
extern const struct file_operations proc_sched_boost_operations;
extern const struct file_operations proc_sched_boost_period_operations;
extern const struct file_operations proc_sched_low_latency_operations;
extern const struct file_operations proc_pid_sched_operations;
extern const struct file_operations proc_coredump_filter_operations;
extern const struct file_operations proc_pid_set_timerslack_ns_operations;
int proc_pid_limits(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_personality(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_oom_score(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_schedstat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_lock_trace(struct task_struct *task);
int proc_tgid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_tid_io_accounting(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
/* At most max bytes of a writer's text into out[size], zero-terminated, blanks cut at both
 * ends; *start is where the text begins. 0 or -EFAULT. */
int proc_take_text(char *out, size_t size, const char __user *buf, size_t count, size_t max, char **start);
/* The address space of the inode's task through the ptrace check of mode with file-system
 * credentials, holding only a reference on the record; nullptr without one, or an error. */
struct mm_struct *proc_mem_access(struct inode *inode, unsigned int mode);
/* The address space of the file's task with a use taken (nullptr when it has none), or
 * -ESRCH once the task has gone. */
int proc_file_task_mm(struct file *file, struct mm_struct **mmp);
/* Seek of the files that are windows on an address space; their release. */
loff_t proc_mem_lseek(struct file *file, loff_t offset, int orig);
int proc_mem_release(struct inode *inode, struct file *file);
/* The memory files (task_mmu.cpp) and the remote-memory files (pid_mem.cpp). */
extern const struct file_operations proc_pid_maps_operations;
/* The security attribute files of the "attr" directory (pid_attr.cpp). */
extern const struct file_operations proc_pid_attr_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_pid_smaps_rollup_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_reclaim_operations;
extern const struct file_operations proc_environ_operations;
extern const struct file_operations proc_auxv_operations;
extern const struct file_operations proc_pid_cmdline_ops;
extern const struct file_operations proc_mem_operations;
/* The kernel-context files (trace_files.cpp). */
int proc_pid_wchan(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_stack(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
int proc_pid_syscall(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
/* The mount listings (mounts.cpp). */
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
extern const struct file_operations proc_mountstats_operations;
/* The descriptor directories (fd.cpp). */
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
void proc_unlock_trace(struct task_struct *task);
__END_DECLS

/* The task an inode describes, with a reference, or nullptr once it has gone. */
static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

#endif
