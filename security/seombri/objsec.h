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
__END_DECLS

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
