/* Sysctl tables: one row per file under /proc/sys, with the handler that turns the file's text
 * into the kernel variable and back, and the tree that registers tables under paths.
 *
 * One buffer contract: handlers always see kernel memory. The proc side (sysctl_call_handler)
 * copies the user's text in before a write and the handler's text out after a read, so a
 * handler never touches user memory and may be called directly by in-kernel users. */
#ifndef OMBRI_SYSCTL_H
#define OMBRI_SYSCTL_H

#include <ombri/types.h>
#include <ombri/atomic.h>
#include <ombri/rbtree.h>
#include <ombri/list.h>
#include <ombri/rcupdate.h>
#include <ombri/uidgid.h>
#include <ombri/wait.h>

#ifndef __user
#define __user
#endif

struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct completion;
struct file;
struct inode;
struct static_key;

typedef int proc_handler(struct ctl_table *ctl, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* Change notification of one entry: pollers see a change when `event` moved since their open. */
struct ctl_table_poll {
	atomic_t event;
	struct wait_queue_head wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) \
	{ ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

/* The registration format; a table ends with a row whose procname is null. */
struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	struct ctl_table *child; /* only in tables given to the path-array registrations */
	proc_handler *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

/* Entry i of a header's table sits in its directory's tree through node i. */
struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

struct ctl_table_header {
	union {
		struct {
			struct ctl_table *ctl_table;
			int used;  /* readers inside the table now */
			int count; /* the registration plus one per inode built from it */
			int nreg;  /* registrations that hold it in the tree */
		};
		struct rcu_head rcu; /* reused once the header is out of the tree */
	};
	struct completion *unregistering;
	struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
	struct hlist_head inodes; /* proc inodes built from this header */
};

struct ctl_dir {
	struct ctl_table_header header; /* its single entry is the directory's own name */
	struct rb_root root;            /* every entry of every header registered here */
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *set);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	void (*set_ownership)(struct ctl_table_header *head, struct ctl_table *table, kuid_t *uid, kgid_t *gid);
	int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

struct ctl_path {
	const char *procname;
};

/* The shared bounds: 0, 1 and INT_MAX. */
extern const int sysctl_vals[];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[2])

/* kernel.sysctl_writes_strict */
#define SYSCTL_WRITES_LEGACY (-1)
#define SYSCTL_WRITES_WARN 0
#define SYSCTL_WRITES_STRICT 1

__BEGIN_DECLS
extern int sysctl_writes_strict;

int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos);
int proc_dointvec_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_large_bitmap(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_do_static_key(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec_capacity(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int proc_douintvec_ravg_window(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* The kernel's own specialised handlers. */
int sysctl_taint_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_sysadmin_minmax_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_core_pattern_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_suid_dumpable_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
int sysctl_bpf_unpriv_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
void unpriv_ebpf_notify(int new_state);

/* kernel.core_pattern: the name (or "|program") core dumps are written to. */
#define CORENAME_MAX_SIZE 128
extern char core_pattern[CORENAME_MAX_SIZE];

/* The tree (fs/proc/proc_sysctl.cpp). */
extern struct ctl_table_root sysctl_default_root;
extern struct ctl_table sysctl_mount_point[];

struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
						 struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
void __register_sysctl_init(const char *path, struct ctl_table *table, const char *table_name);
#define register_sysctl_init(path, table) __register_sysctl_init(path, table, #table)
void unregister_sysctl_table(struct ctl_table_header *header);
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
void proc_sys_poll_notify(struct ctl_table_poll *poll);

/* The 32-bit binary sysctl call's record: pointers and sizes are 32 bits wide. */
struct compat_sysctl_args {
	u32 name;
	int nlen;
	u32 oldval;
	u32 oldlenp;
	u32 newval;
	u32 newlen;
	u32 __unused[4];
};
long compat_sys_sysctl(struct compat_sysctl_args __user *args);

/* The kernel's tables, registered once the proc root exists (kernel/sysctl_tables.cpp). */
void sysctl_init(void);
__END_DECLS

#endif
