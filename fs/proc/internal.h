/* Proc's own shared declarations: the proc inode, the entry tree's internals, and the
 * hooks each part of proc gives the others (the per-process directories, the sysctl tree). */
#ifndef OMBRI_FS_PROC_INTERNAL_H
#define OMBRI_FS_PROC_INTERNAL_H

#include <ombri/fs.h>
#include <ombri/proc_fs.h>
#include <ombri/spinlock.h>

struct ctl_table;
struct ctl_table_header;
struct path;
struct pid;
struct pid_namespace;
struct proc_ns_operations;
struct task_struct;

/* Dynamic inode numbers lie above this base; identifiers below 0x10000000 map onto them. */
#define PROC_DYNAMIC_FIRST 0xf0000000U

/* The bias removal adds to active_users (the lowest 32-bit signed value). */
#define PDE_USERS_BIAS ((int)0x80000000U)

/* A file open on an entry whose operations have a release hook. */
struct pde_opener {
	struct file *file;
	struct list_head lh;
	bool closing;
	struct completion *c;
};

union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task);
};

struct proc_inode_info {
	struct pid *pid;          /* per-process inodes */
	unsigned int fd;          /* descriptor directories */
	union proc_op op;
	struct proc_dir_entry *pde; /* registered entries */
	struct ctl_table_header *sysctl;
	struct ctl_table *sysctl_entry;
	struct hlist_node sibling_inodes; /* on the sysctl header's inode list */
	const struct proc_ns_operations *ns_ops;
	struct inode vfs_inode;
};

/* The options a proc mount was given (the context's private part). */
struct proc_mount_options {
	struct pid_namespace *pid_ns;
	unsigned int mask; /* bit 0 gid, bit 1 hidepid */
	unsigned int hidepid;
	kgid_t gid;
};

/* hide_pid levels. */
enum { HIDEPID_OFF = 0, HIDEPID_NO_ACCESS = 1, HIDEPID_INVISIBLE = 2 };

static inline struct proc_inode_info *PROC_I(const struct inode *inode)
{
	return container_of(const_cast<struct inode *>(inode), struct proc_inode_info, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }
static inline bool pde_is_permanent_empty(const struct proc_dir_entry *de) { return !de->iops; }

__BEGIN_DECLS
extern struct proc_dir_entry proc_root_entry;
extern rwlock_t proc_tree_lock;
extern const struct dentry_operations proc_misc_dentry_ops;
extern const struct dentry_operations proc_net_dentry_ops;
extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_file_inode_operations;
void proc_dir_entry_cache_init(void);

/* Entries (generic.cpp). */
struct proc_dir_entry *proc_entry_get(struct proc_dir_entry *de);
void proc_entry_put(struct proc_dir_entry *de);
struct dentry *proc_entry_lookup(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry);
int proc_entry_readdir(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx);
int proc_entry_getattr(const struct path *path, struct kstat *stat, u32 request_mask, unsigned int query_flags);
unsigned int proc_name_to_number(const char *name, size_t len);

/* The use guard (inode.cpp). */
bool proc_entry_enter(struct proc_dir_entry *de);
void proc_entry_leave(struct proc_dir_entry *de);
void proc_entry_drain(struct proc_dir_entry *de);
struct inode *proc_entry_make_inode(struct super_block *sb, struct proc_dir_entry *de);
void proc_init_kmemcache(void);

/* The root directory and the mounts (root.cpp), the two magic links (self.cpp). */
extern const struct super_operations proc_sops;
int proc_show_options(struct seq_file *seq, struct dentry *root);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
void proc_self_init(void);
void proc_thread_self_init(void);

/* The per-process part of the root (base.cpp): lookup of a process directory by number, and
 * its listing from position 256 of the root on. */
#define FIRST_PROCESS_ENTRY 256
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
void set_proc_pid_nlink(void);

/* The system-wide files, registered by initcalls (host tests call them themselves). */
int proc_cmdline_init(void);
int proc_loadavg_init(void);
int proc_devices_init(void);
int proc_meminfo_init(void);
int proc_softirqs_init(void);
int proc_stat_init(void);
int proc_uptime_init(void);
int proc_version_init(void);
int proc_schedstat_init(void);
int proc_mm_reports_init(void);
int proc_kmsg_init(void);
/* Registered by their owners: the execution domains and the resource trees. */
int proc_execdomains_init(void);
int ioresources_init(void);

/* Network entries (generic.cpp): a registered-file entry not yet linked, whose dentries are
 * never cached; linking it; the free-standing "net" directory of one namespace. */
struct proc_dir_entry *proc_net_create_reg(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data,
					   const struct file_operations *fops);
struct proc_dir_entry *proc_net_insert(struct proc_dir_entry *parent, struct proc_dir_entry *p);
struct proc_dir_entry *proc_net_alloc_root(void *data);
void proc_net_free_root(struct proc_dir_entry *de);
/* The /proc/net link and the per-namespace directories (proc_net.cpp). */
int proc_net_init(void);
extern const struct file_operations proc_net_operations;
extern const struct inode_operations proc_net_inode_operations;
/* The "ns" directory of a process (namespaces.cpp). */
extern const struct file_operations proc_ns_dir_operations;
extern const struct inode_operations proc_ns_dir_inode_operations;

/* The sysctl tree under "sys": made at start-up; its inodes leave their header at eviction. */
int proc_sys_init(void);
/* /proc/tty and the line-discipline list. */
void proc_tty_init(void);
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);
__END_DECLS

#endif
