/* The proc file system's registration interface: every subsystem that publishes a file under
 * /proc makes an entry here. Entries are files (plain, sequence or single-record), directories,
 * symbolic links and permanently empty mount points; a name may be a slash-separated path
 * whose leading directories exist already, and a missing parent means the root. */
#ifndef OMBRI_PROC_FS_H
#define OMBRI_PROC_FS_H

#include <ombri/atomic.h>
#include <ombri/completion.h>
#include <ombri/list.h>
#include <ombri/rbtree.h>
#include <ombri/refcount.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

struct dentry_operations;
struct file;
struct file_operations;
struct inode;
struct inode_operations;
struct net;
struct pid;
struct pid_namespace;
struct seq_file;
struct seq_operations;

/* The superblock magic of every proc mount. */
#define PROC_SUPER_MAGIC 0x9fa0
/* The root's inode number. */
#define PROC_ROOT_INO 1
/* Longest name of an entry (one path component). */
#define PROC_NAME_MAX 255
/* Names up to this many characters live inside the entry. */
#define PROC_SHORT_NAME 16

/* The writer of a network sequence or single file: the written text, zero-terminated, in
 * kernel memory. */
typedef int (*proc_write_t)(struct file *file, char *buf, size_t len);

struct proc_dir_entry {
	/* Calls running inside the entry's operations; removal adds a large negative bias so
	 * that nobody new enters. */
	atomic_t active_users;
	refcount_t refs;
	struct list_head openers;  /* pde_opener of files whose operations release */
	spinlock_t openers_lock;   /* guards openers and each opener's closing */
	struct completion *drained; /* only while being removed */
	const struct inode_operations *iops;
	const struct file_operations *fops;
	const struct dentry_operations *dops;
	union {
		const struct seq_operations *seq_ops;
		int (*show)(struct seq_file *m, void *v);
	};
	proc_write_t write;
	void *data;
	unsigned int state_size;
	unsigned int ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct proc_dir_entry *parent;
	struct rb_root children;
	struct rb_node sibling_link;
	char *name;
	umode_t mode;
	u8 name_len;
	char short_name[PROC_SHORT_NAME];
};

__BEGIN_DECLS
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops);
struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       const struct seq_operations *ops, unsigned int state_size,
					       void *data);
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
				       void *data);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
				   bool force_lookup);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_mount_point(const char *name);
struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest);
/* A network directory: its dentries are never cached, so each lookup asks again, and its data
 * is the namespace whose files it holds. */
struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent);
/* Network files: the namespace of a file is its parent directory's data; every open holds a
 * reference on it. A sequence file's per-open state begins with struct seq_net_private. */
struct proc_dir_entry *proc_create_net_data(const char *name, umode_t mode, struct proc_dir_entry *parent,
					    const struct seq_operations *ops, unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_data_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						  const struct seq_operations *ops, proc_write_t write,
						  unsigned int state_size, void *data);
struct proc_dir_entry *proc_create_net_single(const char *name, umode_t mode, struct proc_dir_entry *parent,
					      int (*show)(struct seq_file *, void *), void *data);
struct proc_dir_entry *proc_create_net_single_write(const char *name, umode_t mode, struct proc_dir_entry *parent,
						    int (*show)(struct seq_file *, void *), proc_write_t write,
						    void *data);
/* The namespace of a network file's entry. */
struct net *PDE_NET(struct proc_dir_entry *pde);

void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);

void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

/* Dynamic inode numbers for other users of proc's number space (namespace links). */
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

/* The boot's set-up, and the internal mount of a pid namespace. */
void proc_root_init(void);
int pid_ns_prepare_proc(struct pid_namespace *ns);
void pid_ns_release_proc(struct pid_namespace *ns);
/* The process of an open /proc/<pid> directory, without a reference; NULL for any other file. */
struct pid *proc_tgid_dir_pid(const struct file *file);
/* A reaped task's directories leave the dentry cache of every namespace that shows it. */
void proc_flush_task(struct task_struct *task);
__END_DECLS

static inline struct proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode,
							  struct proc_dir_entry *parent,
							  const struct seq_operations *ops, void *data)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
static inline struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode, struct proc_dir_entry *parent,
						     const struct seq_operations *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
static inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode,
							struct proc_dir_entry *parent,
							int (*show)(struct seq_file *, void *))
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}

struct seq_net_private {
	struct net *net;
};

__BEGIN_DECLS
/* The namespace of an open network sequence file, and of a single-record one. */
struct net *seq_file_net(struct seq_file *seq);
struct net *seq_file_single_net(struct seq_file *seq);
__END_DECLS

#endif
