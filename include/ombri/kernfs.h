/* Kernfs: the kernel's own tree of named objects behind sysfs. Nodes (directories,
 * attribute files, symbolic links) live in memory independent of the VFS caches; inodes and
 * dentries are made from them only when user space looks. A node can be removed at any time:
 * removal waits for every operation running on it or below it, no new operation starts on a
 * removed node, and its memory lives as long as anybody holds a reference. */
#ifndef OMBRI_KERNFS_H
#define OMBRI_KERNFS_H

#include <ombri/types.h>
#include <ombri/kernel.h>
#include <ombri/atomic.h>
#include <ombri/err.h>
#include <ombri/list.h>
#include <ombri/mutex.h>
#include <ombri/rbtree.h>
#include <ombri/uidgid.h>
#include <ombri/wait.h>
#include <ombri/idr.h>
#include <ombri/xattr.h>
#include <ombri/time64.h>
#include <ombri/poll.h>

/* Declares the node tree and the calls that build, search, rename, remove and mount it. A
   hierarchy starts with kernfs_create_root; directories, files and links are then created below a
   parent node. File access goes through the kernfs_ops table given at creation, and a
   kernfs_open_file carries the state of one open file into most of those callbacks. Two counters
   on the node separate the lifetime of its memory from the operations that removal has to wait
   for. The inline functions at the end fill in default owners, tags and start nodes for the fuller
   calls. */
struct file;
struct dentry;
struct iattr;
struct seq_file;
struct vm_area_struct;
struct vm_operations_struct;
struct super_block;
struct file_system_type;
struct fs_context;
struct kernfs_open_node;
struct kernfs_iattrs;

enum kernfs_node_type {
	KERNFS_DIR = 0x0001,
	KERNFS_FILE = 0x0002,
	KERNFS_LINK = 0x0004,
};

/* A node's flags word keeps the type in the low four bits and the flags above them: 0x0032 is a
   file (0x0002) with KERNFS_ACTIVATED and KERNFS_NS set. A new flag must stay clear of the low
   four bits and fit the node's unsigned short field. */
#define KERNFS_TYPE_MASK 0x000f
#define KERNFS_FLAG_MASK (~KERNFS_TYPE_MASK)

enum kernfs_node_flag {
	KERNFS_ACTIVATED = 0x0010,
	KERNFS_NS = 0x0020,
	KERNFS_HAS_SEQ_SHOW = 0x0040,
	KERNFS_HAS_MMAP = 0x0080,
	KERNFS_LOCKDEP = 0x0100,
	KERNFS_SUICIDAL = 0x0400,
	KERNFS_SUICIDED = 0x0800,
	KERNFS_EMPTY_DIR = 0x1000,
	KERNFS_HAS_RELEASE = 0x2000,
};

enum kernfs_root_flag {
	KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
	KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
	KERNFS_ROOT_SUPPORT_EXPORTOP = 0x0004,
};

/* A node's active count starts here: activation subtracts it, deactivation adds it back,
 * so the running operations stay countable while the count is negative. */
#define KERNFS_DRAIN_BIAS (INT_MIN + 1)

struct kernfs_elem_dir {
	unsigned long subdirs;
	struct rb_root children;
	/* Only the directory arm of the node's union has a root pointer, so code holding a file or
	   link has to reach the root through its parent directory. */
	struct kernfs_root *root;
};

struct kernfs_elem_symlink {
	struct kernfs_node *target_kn;
};

struct kernfs_elem_attr {
	const struct kernfs_ops *ops;
	struct kernfs_open_node *open;
	loff_t size;
	/* There is one link per file node, so a node can sit on one notify chain at a time; linking it
	   again while it is queued would corrupt the chain. */
	struct kernfs_node *notify_next;
};

/* Both halves can be read or compared as one 64-bit value, so a reused inode number with a new
   generation makes a different id. On a little-endian machine inode number 5 with generation 2
   reads as 0x0000000200000005. */
union kernfs_node_id {
	struct {
		u32 ino;
		u32 generation;
	};
	u64 id;
};

/* The type bits in flags decide which arm of the union is valid: dir, symlink or attr. Check
   kernfs_type before touching an arm, because the three share the same storage. */
struct kernfs_node {
	/* References taken with kernfs_get and dropped with kernfs_put. They keep the memory alive but
	   do not hold off removal, so a holder may find that its node has already been removed. */
	atomic_t count;
	/* Running operations, offset by KERNFS_DRAIN_BIAS while the node is deactivated. With two
	   operations running the count is 2; deactivation makes it -2147483645, and when both have
	   ended it equals the bias, -2147483647, which shows that the node is drained. */
	atomic_t active;
	struct kernfs_node *parent;
	const char *name;
	/* Links the node into the children tree of its parent's directory arm. It is embedded, so the
	   node must leave that tree before its memory is freed. */
	struct rb_node rb;
	const void *ns;
	unsigned int hash;
	union {
		struct kernfs_elem_dir dir;
		struct kernfs_elem_symlink symlink;
		struct kernfs_elem_attr attr;
	};
	void *priv;
	union kernfs_node_id id;
	unsigned short flags;
	umode_t mode;
	struct kernfs_iattrs *iattr;
};

/* Hooks for system calls on the hierarchy itself. They receive kernfs nodes instead of inodes or
   dentries, and mkdir gets only the parent and a name because the new node does not exist yet. */
struct kernfs_syscall_ops {
	int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
	int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
	int (*rmdir)(struct kernfs_node *kn);
	int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
	int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
	struct kernfs_node *kn;
	unsigned int flags;
	struct idr ino_idr;
	u32 last_ino;
	u32 next_generation;
	struct kernfs_syscall_ops *syscall_ops;
	struct list_head supers;
	/* One queue serves the whole hierarchy, so a wake-up may concern another node; a waiter has to
	   test its own node's active count again before going on. */
	struct wait_queue_head deactivate_waitq;
};

struct kernfs_open_file {
	struct kernfs_node *kn;
	struct file *file;
	struct seq_file *seq_file;
	void *priv;
	struct mutex mutex;
	struct mutex prealloc_mutex;
	int event;
	struct list_head list;
	char *prealloc_buf;
	size_t atomic_write_len;
	/* These two bits share one memory location, so setting one rewrites the other. Writers of
	   either bit must exclude each other, or an update can be lost. */
	bool mmapped : 1;
	bool released : 1;
	const struct vm_operations_struct *vm_ops;
};

/* A file's contents can be produced through the seq_* callbacks or through read, which fills a
   plain buffer. The table is referenced by pointer from the node, so it must outlive every node
   that uses it. */
struct kernfs_ops {
	int (*open)(struct kernfs_open_file *of);
	void (*release)(struct kernfs_open_file *of);
	int (*seq_show)(struct seq_file *sf, void *v);
	void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
	void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
	void (*seq_stop)(struct seq_file *sf, void *v);
	ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	size_t atomic_write_len;
	bool prealloc;
	/* The buffer is not const, so a handler may edit it in place, for instance to cut a trailing
	   newline before parsing. */
	ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
	__poll_t (*poll)(struct kernfs_open_file *of, struct poll_table_struct *pt);
	int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

/* The mount's side, filled by the file system that mounts a hierarchy. */
struct kernfs_fs_context {
	struct kernfs_root *root;
	void *ns_tag;
	unsigned long magic;
	bool new_sb_created;
};

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
	/* The mask drops the flag bits, and the cast is needed because C++ does not convert an integer
	   to an enum implicitly. */
	return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}

static inline bool kernfs_ns_enabled(const struct kernfs_node *kn) { return kn->flags & KERNFS_NS; }

__BEGIN_DECLS
struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_root *kernfs_root(const struct kernfs_node *kn);

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, void *priv, const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, void *key);
/* The target is given as a node and not as a path, so it has to exist before the link is made. */
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name,
				       struct kernfs_node *target);

void kernfs_activate(struct kernfs_node *kn);
/* Removal waits for operations running on the node or below it, so calling this from such an
   operation would make the caller wait for itself. */
void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
		     const void *new_ns);

void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);
/* The node comes back with a reference, which the caller drops with kernfs_put when done. */
struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
struct kernfs_node *kernfs_get_node_by_id(struct kernfs_root *root, u64 id);

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);
void kernfs_enable_ns(struct kernfs_node *kn);

/* Files, inodes and the mount. */
int kernfs_get_tree(struct fs_context *fc);
void kernfs_free_fs_context(struct fs_context *fc);
void kernfs_kill_sb(struct super_block *sb);
const void *kernfs_super_ns(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb);
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
int kernfs_xattr_get(struct kernfs_node *kn, const char *name, void *value, size_t size);
int kernfs_xattr_set(struct kernfs_node *kn, const char *name, const void *value, size_t size, int flags);
/* Has the same signature as the poll member of kernfs_ops, so it can be put in the table directly
   or called from a file's own poll callback. */
__poll_t kernfs_generic_poll(struct kernfs_open_file *of, struct poll_table_struct *pt);
void kernfs_notify(struct kernfs_node *kn);

void kernfs_init(void);
__END_DECLS

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
						    void *priv)
{
	/* The directory belongs to global root and carries no namespace tag; callers that need another
	   owner or a tag use kernfs_create_dir_ns. */
	return kernfs_create_dir_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, priv, NULL);
}

static inline struct kernfs_node *kernfs_create_file_ns(struct kernfs_node *parent, const char *name,
							umode_t mode, kuid_t uid, kgid_t gid, loff_t size,
							const struct kernfs_ops *ops, void *priv,
							const void *ns)
{
	/* The final NULL is the key argument, which this form does not offer. kernfs_create_file also
	   passes through here, so a change affects both. */
	return __kernfs_create_file(parent, name, mode, uid, gid, size, ops, priv, ns, NULL);
}

static inline struct kernfs_node *kernfs_create_file(struct kernfs_node *parent, const char *name,
						     umode_t mode, loff_t size, const struct kernfs_ops *ops,
						     void *priv)
{
	return kernfs_create_file_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, size, ops, priv, NULL);
}

static inline int kernfs_path(struct kernfs_node *kn, char *buf, size_t buflen)
{
	return kernfs_path_from_node(kn, NULL, buf, buflen);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
	return kernfs_find_and_get_ns(kn, name, NULL);
}

static inline struct kernfs_node *kernfs_walk_and_get(struct kernfs_node *kn, const char *path)
{
	return kernfs_walk_and_get_ns(kn, path, NULL);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
	/* No tag is passed, so a child created with one has to be removed through
	   kernfs_remove_by_name_ns with that tag. */
	return kernfs_remove_by_name_ns(parent, name, NULL);
}

static inline int kernfs_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	/* NULL is passed as the new tag, not as a request to keep the old one; a tagged node should be
	   renamed through kernfs_rename_ns. */
	return kernfs_rename_ns(kn, new_parent, new_name, NULL);
}

#endif
