// Credential records: copy-on-write identity. A record is never changed once another task
// can see it; changes go through a private copy that is published whole, and records are
// freed after a grace period so that RCU readers of another task's credentials stay safe.
#include <ombri/key.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/sched_coredump.h>
#include <ombri/sched_user.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <uapi/ombri/sched.h>
#include <uapi/ombri/securebits.h>

struct group_info init_groups = {.usage = ATOMIC_INIT(2), .ngroups = 0};

// The boot task's: root, with every capability permitted, effective and bounding, none
// inheritable or ambient, and no groups.
struct cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = SECUREBITS_DEFAULT,
	.cap_inheritable = cap_empty_set(),
	.cap_permitted = cap_full_set(),
	.cap_effective = cap_full_set(),
	.cap_bset = cap_full_set(),
	.cap_ambient = cap_empty_set(),
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = INIT_USER,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.non_rcu = 0,
};

int suid_dumpable = SUID_DUMP_DISABLE;

namespace {

struct kmem_cache *cred_jar;

void put_cred_rcu(struct rcu_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);
	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));
	security_cred_free(cred);
	key_put(cred->session_keyring);
	key_put(cred->process_keyring);
	key_put(cred->thread_keyring);
	key_put(cred->request_key_auth);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	kmem_cache_free(cred_jar, cred);
}

// The copy's own references on what it shares with its source.
void get_cred_parts(struct cred *new_)
{
	get_group_info(new_->group_info);
	get_uid(new_->user);
}

} // namespace

void cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
				     nullptr);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred);
	BUG_ON(cred == current->real_cred);
	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *cred = tsk->real_cred;
	tsk->real_cred = nullptr;
	put_cred(cred);
	cred = tsk->cred;
	tsk->cred = nullptr;
	put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;
	rcu_read_lock();
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
	} while (!get_cred_rcu(cred));
	rcu_read_unlock();
	return cred;
}

struct cred *cred_alloc_blank(void)
{
	struct cred *new_ = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
	if (!new_)
		return nullptr;
	atomic_set(&new_->usage, 1);
	if (security_cred_alloc_blank(new_, GFP_KERNEL) < 0) {
		abort_creds(new_);
		return nullptr;
	}
	return new_;
}

struct cred *prepare_creds(void)
{
	struct cred *new_ = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!new_)
		return nullptr;
	const struct cred *old = current->cred;
	memcpy((void *)new_, old, sizeof(struct cred));
	new_->non_rcu = 0;
	atomic_set(&new_->usage, 1);
	get_cred_parts(new_);
	// The copy's own references on the keyrings, which its release drops.
	key_get(new_->session_keyring);
	key_get(new_->process_keyring);
	key_get(new_->thread_keyring);
	key_get(new_->request_key_auth);
	new_->security = nullptr;
	if (security_prepare_creds(new_, old, GFP_KERNEL) < 0) {
		abort_creds(new_);
		return nullptr;
	}
	return new_;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *new_ = prepare_creds();
	if (!new_)
		return new_;
	// An executed program starts without the thread and process keyrings.
	key_put(new_->thread_keyring);
	new_->thread_keyring = nullptr;
	key_put(new_->process_keyring);
	new_->process_keyring = nullptr;
	return new_;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
	if (!p->cred->thread_keyring && (clone_flags & CLONE_THREAD)) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		// There are no user namespaces to make.
		put_cred(new_);
		return -EINVAL;
	}
	// A new thread gets a thread keyring of its own when its parent has one; a new process
	// keeps the session keyring only.
	if (new_->thread_keyring) {
		key_put(new_->thread_keyring);
		new_->thread_keyring = nullptr;
		if (clone_flags & CLONE_THREAD) {
			int ret = install_thread_keyring_to_cred(new_);
			if (ret < 0) {
				abort_creds(new_);
				return ret;
			}
		}
	}
	if (!(clone_flags & CLONE_THREAD)) {
		key_put(new_->process_keyring);
		new_->process_keyring = nullptr;
	}
	atomic_inc(&new_->user->processes);
	p->cred = p->real_cred = get_cred(new_);
	return 0;
}

int commit_creds(struct cred *new_)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_->usage) < 1);

	get_cred(new_); // the second reference, for real_cred

	if (!uid_eq(old->euid, new_->euid) || !gid_eq(old->egid, new_->egid) ||
	    !uid_eq(old->fsuid, new_->fsuid) || !gid_eq(old->fsgid, new_->fsgid) ||
	    !cap_issubset(new_->cap_permitted, old->cap_permitted)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		// The non-dumpable state must be visible before the new credentials are.
		smp_wmb();
	}
	// The thread keyring follows whom the thread acts as.
	if (!uid_eq(new_->fsuid, old->fsuid))
		key_fsuid_changed(new_);
	if (!gid_eq(new_->fsgid, old->fsgid))
		key_fsgid_changed(new_);

	if (new_->user != old->user)
		atomic_inc(&new_->user->processes);
	rcu_assign_pointer(task->real_cred, new_);
	rcu_assign_pointer(task->cred, new_);
	if (new_->user != old->user)
		atomic_dec(&old->user->processes);

	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_)
{
	BUG_ON(atomic_read(&new_->usage) < 1);
	put_cred(new_);
}

const struct cred *override_creds(const struct cred *new_)
{
	const struct cred *old = current->cred;
	// Only this task reads its subjective pointer, so no grace period is needed for it and
	// non_rcu is left alone.
	get_new_cred((struct cred *)new_);
	rcu_assign_pointer(current->cred, new_);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	rcu_assign_pointer(current->cred, old);
	put_cred(override);
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	struct cred *new_ = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!new_)
		return nullptr;
	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	memcpy((void *)new_, old, sizeof(struct cred));
	new_->non_rcu = 0;
	atomic_set(&new_->usage, 1);
	get_cred_parts(new_);
	new_->session_keyring = nullptr;
	new_->process_keyring = nullptr;
	new_->thread_keyring = nullptr;
	new_->request_key_auth = nullptr;
	new_->jit_keyring = KEY_REQKEY_DEFL_THREAD_KEYRING;
	new_->security = nullptr;
	if (security_prepare_creds(new_, old, GFP_KERNEL) < 0) {
		put_cred(new_);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return new_;
}

int set_security_override(struct cred *new_, u32 secid)
{
	return security_kernel_act_as(new_, secid);
}

int set_security_override_from_ctx(struct cred *new_, const char *secctx)
{
	u32 secid;
	int ret = security_secctx_to_secid(secctx, (u32)strlen(secctx), &secid);
	if (ret < 0)
		return ret;
	return set_security_override(new_, secid);
}

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	if (a == b)
		return 0;
	if (uid_lt(a->fsuid, b->fsuid))
		return -1;
	if (uid_gt(a->fsuid, b->fsuid))
		return 1;
	if (gid_lt(a->fsgid, b->fsgid))
		return -1;
	if (gid_gt(a->fsgid, b->fsgid))
		return 1;
	const struct group_info *ga = a->group_info, *gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if (ga->ngroups < gb->ngroups)
		return -1;
	if (ga->ngroups > gb->ngroups)
		return 1;
	for (int g = 0; g < ga->ngroups; g++) {
		if (gid_lt(ga->gid[g], gb->gid[g]))
			return -1;
		if (gid_gt(ga->gid[g], gb->gid[g]))
			return 1;
	}
	return 0;
}
