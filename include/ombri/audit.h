/* Audit: text records of security-relevant events, the filter rules that pick them, and the
 * per-task system-call context whose events they describe. */
#ifndef OMBRI_AUDIT_H
#define OMBRI_AUDIT_H

#include <ombri/types.h>
#include <ombri/uidgid.h>
#include <ombri/list.h>
#include <ombri/errno.h>
#include <uapi/ombri/audit.h>

__BEGIN_DECLS

struct audit_buffer;
struct audit_context;
struct task_struct;
struct path;
struct filename;
struct dentry;
struct inode;
struct sk_buff;
struct ombri_binprm;
struct file;

/* Configuration, shared with the rule and system-call code. */
extern u32 audit_enabled;
extern bool audit_ever_enabled;

/* Records. */
struct audit_buffer *audit_log_start(struct audit_context *ctx, gfp_t gfp_mask, int type);
void audit_log_format(struct audit_buffer *ab, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void audit_log_end(struct audit_buffer *ab);
void audit_log(struct audit_context *ctx, gfp_t gfp_mask, int type, const char *fmt, ...)
	__attribute__((format(printf, 4, 5)));
void audit_log_n_hex(struct audit_buffer *ab, const unsigned char *buf, size_t len);
void audit_log_n_string(struct audit_buffer *ab, const char *string, size_t slen);
bool audit_string_contains_control(const char *string, size_t len);
void audit_log_n_untrustedstring(struct audit_buffer *ab, const char *string, size_t len);
void audit_log_untrustedstring(struct audit_buffer *ab, const char *string);
void audit_log_d_path(struct audit_buffer *ab, const char *prefix, const struct path *path);
void audit_log_key(struct audit_buffer *ab, char *key);
int audit_log_task_context(struct audit_buffer *ab);
void audit_log_task_info(struct audit_buffer *ab);
void audit_log_session_info(struct audit_buffer *ab);
void audit_log_link_denied(const char *operation);
void audit_log_lost(const char *message);
/* Notes who signals the daemon to stop, reload or rotate its log. */
int audit_signal_info(int sig, struct task_struct *t);
void audit_panic(const char *message);
int is_audit_feature_set(int which);

/* Rules. */
struct audit_field {
	u32 type;
	union {
		u32 val;
		kuid_t uid;
		kgid_t gid;
		struct {
			char *lsm_str;
			void *lsm_rule;
		};
	};
	u32 op;
};

struct audit_watch;
struct audit_tree;
struct audit_fsnotify_mark;

struct audit_krule {
	u32 pflags;
	u32 flags;
	u32 listnr;
	u32 action;
	u32 mask[AUDIT_BITMASK_SIZE];
	u32 buflen;
	u32 field_count;
	char *filterkey;
	struct audit_field *fields;
	struct audit_field *arch_f;
	struct audit_field *inode_f;
	struct audit_watch *watch;
	struct audit_tree *tree;
	struct audit_fsnotify_mark *exe;
	struct list_head rlist;
	struct list_head list;
	u64 prio;
};

#define AUDIT_LOGINUID_LEGACY 0x1

/* Internal operator indices. */
enum audit_nfcompare {
	Audit_equal,
	Audit_not_equal,
	Audit_bitmask,
	Audit_bittest,
	Audit_lt,
	Audit_gt,
	Audit_le,
	Audit_ge,
	Audit_bad
};

int audit_rule_change(int type, int seq, void *data, size_t datasz);
int audit_filter_list_match(int msgtype, int listtype);
int audit_compare_value(u32 left, u32 op, u32 right);
int audit_compare_uid(kuid_t uid, u32 op, kuid_t ruid);
int audit_compare_gid(kgid_t gid, u32 op, kgid_t rgid);
int audit_parent_len(const char *path);
int audit_compare_last_name(const char *name, const char *path, int parentlen);
int audit_class_has_syscall(int cls, unsigned int syscall);
int audit_register_class(int cls, const unsigned int *list);
/* The architecture's answers: 1 for a 32-bit audit architecture value; the family of a
 * call (0 or 1 plain native or 32-bit, 2 open, 3 openat, 5 exec). */
int audit_classify_arch(int arch);
int audit_classify_syscall(int abi, unsigned int syscall);
int audit_classify_compat_syscall(int abi, unsigned int syscall);
/* The in-kernel form of the rule listing: each rule of every list, in list order, as it
 * would be sent to a daemon; returns the number of rules or a negative error. */
int audit_list_rules_each(int (*fn)(void *arg, const struct audit_rule_data *rule, size_t size),
			  void *arg);

/* System calls of the task. */
#define AUDIT_INODE_PARENT 1
#define AUDIT_INODE_HIDDEN 2
#define AUDIT_INODE_NOEVAL 4
#define AUDIT_TYPE_UNKNOWN 0
#define AUDIT_TYPE_NORMAL 1
#define AUDIT_TYPE_PARENT 2
#define AUDIT_TYPE_CHILD_DELETE 3
#define AUDIT_TYPE_CHILD_CREATE 4

int audit_alloc(struct task_struct *tsk);
void __audit_free(struct task_struct *tsk);
void __audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
			   unsigned long a3);
void __audit_syscall_exit(int success, long return_code);
void __audit_getname(struct filename *name);
/* The inode a name resolved to (flags AUDIT_INODE_*), and a directory entry a call makes
 * or removes, each noted with its facts for the records and the inode rules. */
void __audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags);
void __audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type);
/* The inode of a file a call works on by descriptor. */
void __audit_file(const struct file *file);
/* The name the call already copied from this user pointer, with a reference, or none. */
struct filename *__audit_reusename(const char *uptr);
int __audit_socketcall(int nargs, unsigned long *args);
/* The program an execve loaded: its arguments are recorded at the call's exit. */
void __audit_bprm(struct ombri_binprm *bprm);
void __audit_fd_pair(int fd1, int fd2);
void __audit_mmap_fd(int fd, int flags);
struct audit_context *audit_context(void);
int audit_set_loginuid(kuid_t loginuid);
kuid_t audit_get_loginuid(struct task_struct *tsk);
unsigned int audit_get_sessionid(struct task_struct *tsk);
/* Called by the architecture's system-call path while the task's audit flag is set. */
void audit_syscall_entry(int major, unsigned long a0, unsigned long a1, unsigned long a2,
			 unsigned long a3);
void audit_syscall_exit(void *pt_regs);
/* Standalone records of system-call filtering: an action taken, a change of what is logged. */
void audit_seccomp(unsigned long syscall, long signr, int code);
void audit_seccomp_actions_logged(const char *names, const char *old_names, int res);

#define AUDIT_SID_UNSET ((unsigned int)-1)

__END_DECLS

static inline void audit_inode(struct filename *name, const struct dentry *dentry, unsigned int flags)
{
	if (audit_context())
		__audit_inode(name, dentry, flags);
}

static inline void audit_file(const struct file *file)
{
	if (audit_context())
		__audit_file(file);
}

static inline struct filename *audit_reusename(const char *uptr)
{
	if (audit_context())
		return __audit_reusename(uptr);
	return nullptr;
}

static inline void audit_inode_child(struct inode *parent, const struct dentry *dentry, unsigned char type)
{
	if (audit_context())
		__audit_inode_child(parent, dentry, type);
}

/* The arguments of a multiplexed socket call of a 32-bit task, widened for the record. */
static inline int audit_socketcall_compat(int nargs, u32 *args)
{
	if (!audit_context())
		return 0;
	unsigned long a[6];
	if (nargs > 6 || nargs < 0)
		return -EINVAL;
	for (int i = 0; i < nargs; i++)
		a[i] = (unsigned long)args[i];
	return __audit_socketcall(nargs, a);
}

#endif
