/* Credentials: a task's identity in an immutable, reference-counted record. A task points
 * to two: real_cred (objective, what others see when acting on it) and cred (subjective,
 * what it uses when it acts); usually both are the same. Changes copy the current record
 * (prepare_creds), edit the copy and install it whole (commit_creds). */
#ifndef OMBRI_CRED_H
#define OMBRI_CRED_H

#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/uidgid.h>
#include <ombri/user_namespace.h>

struct key;
struct user_struct;

/* The supplementary groups, sorted ascending so that membership is a binary search. */
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};

/* The most groups setgroups accepts. */
#define NGROUPS_MAX 65536

#define KEY_REQKEY_DEFL_THREAD_KEYRING 1

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned int securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;
	struct user_namespace *user_ns;
	struct group_info *group_info;
	union {
		/* Non-zero: may be freed without a grace period (no RCU reader can see it). */
		int non_rcu;
		struct rcu_head rcu;
	};
};
static_assert(sizeof(struct cred) == 168, "the cred_jar objects");
static_assert(__builtin_offsetof(struct cred, cap_inheritable) == 40, "cred layout");
static_assert(__builtin_offsetof(struct cred, session_keyring) == 88, "cred layout");
static_assert(__builtin_offsetof(struct cred, rcu) == 152, "cred layout");

__BEGIN_DECLS
extern struct cred init_cred;
extern struct group_info init_groups;

void cred_init(void);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
struct cred *cred_alloc_blank(void);
int commit_creds(struct cred *new_);
void abort_creds(struct cred *new_);
const struct cred *override_creds(const struct cred *new_);
void revert_creds(const struct cred *old);
const struct cred *get_task_cred(struct task_struct *task);
void __put_cred(struct cred *cred);
void exit_creds(struct task_struct *tsk);
int copy_creds(struct task_struct *p, unsigned long clone_flags);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
int set_security_override(struct cred *new_, u32 secid);
int set_security_override_from_ctx(struct cred *new_, const char *secctx);
int cred_fscmp(const struct cred *a, const struct cred *b);

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *group_info);
void groups_sort(struct group_info *group_info);
int groups_search(const struct group_info *group_info, kgid_t grp);
void set_groups(struct cred *new_, struct group_info *group_info);
int set_current_groups(struct group_info *group_info);
int in_group_p(kgid_t grp);
int in_egroup_p(kgid_t grp);
bool may_setgroups(void);
__END_DECLS

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

static inline void validate_creds(const struct cred *) {}

/* A reference for a record that was just prepared: it is about to be published, so the
 * no-grace-period shortcut no longer holds. */
static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}
static inline const struct cred *get_cred(const struct cred *cred)
{
	struct cred *nonconst = (struct cred *)cred;
	if (!cred)
		return cred;
	nonconst->non_rcu = 0;
	return get_new_cred(nonconst);
}
static inline const struct cred *get_cred_rcu(const struct cred *cred)
{
	struct cred *nonconst = (struct cred *)cred;
	if (!cred)
		return nullptr;
	if (!atomic_inc_not_zero(&nonconst->usage))
		return nullptr;
	nonconst->non_rcu = 0;
	return cred;
}
static inline void put_cred(const struct cred *_cred)
{
	struct cred *cred = (struct cred *)_cred;
	if (cred && atomic_dec_and_test(&cred->usage))
		__put_cred(cred);
}

#define current_cred() rcu_dereference_protected(current->cred, 1)
#define current_real_cred() rcu_dereference_protected(current->real_cred, 1)
#define __task_cred(task) rcu_dereference((task)->real_cred)
#define current_user_ns() (current_cred()->user_ns)
#define current_user() (current_cred()->user)
#define current_uid() (current_cred()->uid)
#define current_gid() (current_cred()->gid)
#define current_euid() (current_cred()->euid)
#define current_egid() (current_cred()->egid)
#define current_suid() (current_cred()->suid)
#define current_sgid() (current_cred()->sgid)
#define current_fsuid() (current_cred()->fsuid)
#define current_fsgid() (current_cred()->fsgid)
#define current_cap() (current_cred()->cap_effective)

/* One field of a task's objective credentials, read under RCU. */
#define task_cred_xxx(task, xxx)                                                               \
	({                                                                                     \
		__typeof__(((struct cred *)0)->xxx) ___val;                                    \
		rcu_read_lock();                                                               \
		___val = __task_cred((task))->xxx;                                             \
		rcu_read_unlock();                                                             \
		___val;                                                                        \
	})
#define task_uid(task) (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))

#endif
