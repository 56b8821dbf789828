/* SEOmbri's parts of the shared security blobs, the running module's state and the checks
 * every group of hooks shares. */
#ifndef SEOMBRI_OBJSEC_H
#define SEOMBRI_OBJSEC_H

#include "avc.h"
#include "classes.h"
#include "seombri.h"

#include <ombri/cred.h>
#include <ombri/fs.h>
#include <ombri/list.h>
#include <ombri/lsm_hooks.h>
#include <ombri/sched.h>
#include <ombri/spinlock.h>

#define SECINITSID_SECURITY 2
#define SECINITSID_FILE 5
#define SECINITSID_DEVNULL 27

struct seombri_cred_label {
	u32 old_sid;       /* before the last exec */
	u32 sid;           /* now */
	u32 next_exec_sid; /* for the next exec, 0 = none */
	u32 new_file_sid;  /* for new files, 0 = by the rules */
	u32 new_key_sid;   /* for new keys */
	u32 new_sock_sid;  /* for new sockets */
};
static_assert(sizeof(struct seombri_cred_label) == 24, "six SIDs");

struct seombri_file_label {
	u32 sid;          /* of the opener */
	u32 owner_sid;    /* of the task that set the owner for signals */
	u32 inode_sid;    /* of the inode at open */
	u32 policy_seqno; /* of the policy at open */
};
static_assert(sizeof(struct seombri_file_label) == 16, "four words");

enum label_initialized {
	LABEL_STALE = 0,
	LABEL_DONE = 1,
	LABEL_IN_PROGRESS = 2,
};

struct seombri_inode_label {
	struct inode *inode;
	struct list_head list; /* on the superblock's pending_inodes */
	u32 creator_sid;
	u32 sid;
	u16 sclass;
	unsigned char label_state;
	spinlock_t lock;
};
static_assert(sizeof(struct seombri_inode_label) == 40, "the inode part");

struct seombri_ipc_label {
	u16 sclass;
	u32 sid;
};
static_assert(sizeof(struct seombri_ipc_label) == 8, "class and SID");

struct seombri_msg_label {
	u32 sid;
};

/* How a superblock's inodes get their labels. */
#define LABEL_BY_XATTR 1
#define LABEL_BY_TRANSITION 2
#define LABEL_BY_TASK 3
#define LABEL_BY_GENFS 4
#define LABEL_NONE 5
#define LABEL_BY_MOUNTPOINT 6
#define LABEL_NATIVE 7

/* The mount-option bits, and the superblock's state bits above them. */
#define MNT_CONTEXT 0x01
#define MNT_FSCONTEXT 0x02
#define MNT_ROOTCONTEXT 0x04
#define MNT_DEFCONTEXT 0x08
#define MNT_OPT_MASK 0x0f
#define MNT_SECLABEL 0x10
#define SB_INITIALIZED 0x0100
#define SB_PROC 0x0200
#define SB_GENFS 0x0400
#define SB_GENFS_XATTR 0x0800

struct seombri_sb_label {
	struct super_block *sb;
	u32 sid;             /* of the file system object itself */
	u32 default_sid;     /* of inodes without an attribute */
	u32 mount_point_sid; /* of every inode under a "context=" mount */
	u16 behavior;
	u16 flags;
	struct mutex lock;   /* serialises option setting */
	struct list_head pending_inodes;
	spinlock_t pending_lock;
};

/* The context options of one mount, each owned, null when absent. */
struct seombri_mount_opts {
	char *fscontext;
	char *context;
	char *rootcontext;
	char *defcontext;
};

/* The separately allocated label of keys, BPF maps and programs, perf events and tun
 * devices. */
struct seombri_obj_label {
	u32 sid;
};

__BEGIN_DECLS
extern struct seombri_module_state seombri_state;
extern struct lsm_blob_sizes seombri_blob_sizes;
extern int seombri_enabled_boot;
extern int seombri_enforcing_boot;
extern int seombri_checkreqprot_boot;
/* Set at start-up unless the boot task's personality makes reads imply execution. */
extern bool default_noexec;

int seombri_lsm_init(void);
/* The boot options "enforcing=" and "checkreqprot=". */
int seombri_enforcing_setup(char *str);
int seombri_checkreqprot_setup(char *str);

/* The check of a file: "fd" "use" when another SID opened it, then the inode. */
int seombri_file_check(const struct cred *cred, struct file *file, u32 av);
/* The inode check with the label brought up to date first. */
int seombri_inode_check(const struct cred *cred, struct inode *inode, u32 perms,
			struct common_audit_data *adp);
u16 inode_mode_to_security_class(umode_t mode);
/* The inode's label brought up to date when the policy is loaded and it is not done. */
struct seombri_inode_label *inode_label_current(struct inode *inode);
int seombri_inode_label_compute(struct inode *inode, struct dentry *opt_dentry);
int seombri_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			 unsigned long *set_kern_flags);
int seombri_sb_eat_lsm_opts(char *options, void **mnt_opts);
void seombri_free_mnt_opts(void *mnt_opts);
/* The requests of seombrifs's transaction files (by inode number) on a NUL-terminated
 * copy in a buffer of a transaction's size: the answer's length, left in buf, or an error;
 * and of "validatetrans". */
ssize_t seombrifs_transaction(unsigned long ino, struct seombri_module_state *state, char *buf, size_t size);
ssize_t seombrifs_validatetrans(struct seombri_module_state *state, const char *req, size_t count);
/* The SID of a new object of tclass named name in dir, created with cred. */
int seombri_new_object_sid(const struct cred *cred, struct inode *dir, const struct qstr *name, u16 tclass,
			   u32 *new_sid);
/* MAC-admin: the capability module's answer in the initial namespace, then the policy's. */
bool seombri_has_mac_admin(bool audit);
/* The labelling hooks, joined to the module's table at start-up. */
extern struct security_hook_list seombri_label_hooks[];
extern const int seombri_label_hooks_count;
extern struct security_hook_list seombri_inode_hooks[];
extern const int seombri_inode_hooks_count;
__END_DECLS

static inline struct seombri_sb_label *seombri_sb(const struct super_block *sb)
{
	return (struct seombri_sb_label *)sb->s_security;
}

static inline bool seombri_initialized(void) { return seombri_state.initialized; }
static inline bool enforcing_enabled(void) { return seombri_state.enforcing; }

static inline struct seombri_cred_label *seombri_cred(const struct cred *cred)
{
	return (struct seombri_cred_label *)((char *)cred->security + seombri_blob_sizes.lbs_cred);
}

static inline struct seombri_file_label *seombri_file(const struct file *file)
{
	return (struct seombri_file_label *)((char *)file->f_security + seombri_blob_sizes.lbs_file);
}

static inline struct seombri_inode_label *seombri_inode(const struct inode *inode)
{
	if (!inode->i_security)
		return nullptr;
	return (struct seombri_inode_label *)((char *)inode->i_security + seombri_blob_sizes.lbs_inode);
}

static inline u32 cred_sid(const struct cred *cred) { return seombri_cred(cred)->sid; }

/* The objective SID of another task. */
static inline u32 task_sid(const struct task_struct *task)
{
	rcu_read_lock();
	u32 sid = cred_sid(__task_cred(task));
	rcu_read_unlock();
	return sid;
}

static inline u32 current_sid(void) { return cred_sid(current_cred()); }

/* The inode's SID as it stands (private inodes and stale labels included). */
static inline u32 inode_sid_now(struct inode *inode)
{
	struct seombri_inode_label *isec = seombri_inode(inode);
	return isec ? isec->sid : SECINITSID_UNLABELED;
}

static inline int avc_check(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *ad)
{
	return avc_check_access(&seombri_state, ssid, tsid, tclass, requested, ad);
}

#endif
