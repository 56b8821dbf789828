// Capability questions and the capget/capset system calls. The decisions are the security
// modules' (security_capable); this file adds the calling conventions, the PF_SUPERPRIV
// accounting and the user interface with its three versions.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <ombri/export.h>
#include <ombri/printk.h>
#include <ombri/pid.h>
#include <ombri/security.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

namespace {

// The two once-per-boot warnings about old interface versions.
bool warned_legacy;
bool warned_deprecated;

void warn_legacy_capability_use(void)
{
	if (warned_legacy)
		return;
	warned_legacy = true;
	printk(KERN_INFO "capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n", current->comm);
}

void warn_deprecated_v2(void)
{
	if (warned_deprecated)
		return;
	warned_deprecated = true;
	printk(KERN_INFO "capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
	       current->comm);
}

// Reads the header's version and says how many 32-bit words each set has in it.
int cap_validate_magic(cap_user_header_t header, unsigned *tocopy)
{
	u32 version;
	if (get_user(version, &header->version))
		return -EFAULT;
	switch (version) {
	case _OMBRI_CAPABILITY_VERSION_1:
		warn_legacy_capability_use();
		*tocopy = _OMBRI_CAPABILITY_U32S_1;
		break;
	case _OMBRI_CAPABILITY_VERSION_2:
		warn_deprecated_v2();
		*tocopy = _OMBRI_CAPABILITY_U32S_2;
		break;
	case _OMBRI_CAPABILITY_VERSION_3:
		*tocopy = _OMBRI_CAPABILITY_U32S_3;
		break;
	default:
		// Tell the caller which version we prefer.
		if (put_user((u32)_KERNEL_CAPABILITY_VERSION, &header->version))
			return -EFAULT;
		return -EINVAL;
	}
	return 0;
}

int cap_get_target_pid(pid_t pid, kernel_cap_t *pEp, kernel_cap_t *pIp, kernel_cap_t *pPp)
{
	if (pid && pid != task_pid_vnr(current)) {
		rcu_read_lock();
		struct task_struct *target = find_task_by_vpid(pid);
		int ret = target ? security_capget(target, pEp, pIp, pPp) : -ESRCH;
		rcu_read_unlock();
		return ret;
	}
	return security_capget(current, pEp, pIp, pPp);
}

// One check of the running task's credentials; a yes marks it as having used privilege.
bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if (unlikely(!cap_valid(cap))) {
		pr_crit("capability: capable() called with invalid cap=%u\n", cap);
		BUG();
	}
	if (security_capable(current_cred(), ns, cap, opts) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

} // namespace

SYSCALL_DEFINE2(capget, cap_user_header_t, header, cap_user_data_t, dataptr)
{
	unsigned tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	// Without data the call only asks for the preferred version, which an unknown version
	// has just been told.
	if (!dataptr)
		return ret == -EINVAL ? 0 : ret;
	if (ret != 0)
		return ret;

	pid_t pid;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	kernel_cap_t pE, pI, pP;
	ret = cap_get_target_pid(pid, &pE, &pI, &pP);
	if (ret)
		return ret;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	for (unsigned i = 0; i < tocopy; i++) {
		kdata[i].effective = pE.cap[i];
		kdata[i].permitted = pP.cap[i];
		kdata[i].inheritable = pI.cap[i];
	}
	// Version 1 callers get the low 32 capabilities; the rest are dropped without a word,
	// as that interface has always done.
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(struct __user_cap_data_struct)))
		return -EFAULT;
	return 0;
}

SYSCALL_DEFINE2(capset, cap_user_header_t, header, const cap_user_data_t, data)
{
	unsigned tocopy;
	int ret = cap_validate_magic(header, &tocopy);
	if (ret != 0)
		return ret;

	pid_t pid;
	if (get_user(pid, &header->pid))
		return -EFAULT;
	// Only the caller's own sets may be changed.
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S];
	unsigned copybytes = tocopy * sizeof(struct __user_cap_data_struct);
	if (copybytes > sizeof(kdata))
		return -EFAULT;
	if (copy_from_user(kdata, data, copybytes))
		return -EFAULT;

	kernel_cap_t effective, permitted, inheritable;
	unsigned i;
	for (i = 0; i < tocopy; i++) {
		effective.cap[i] = kdata[i].effective;
		permitted.cap[i] = kdata[i].permitted;
		inheritable.cap[i] = kdata[i].inheritable;
	}
	for (; i < _KERNEL_CAPABILITY_U32S; i++)
		effective.cap[i] = permitted.cap[i] = inheritable.cap[i] = 0;
	effective.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	permitted.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	inheritable.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;

	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	ret = security_capset(new_, current_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_);
		return ret;
	}
	// Audit would record the change here; there is no audit service.
	return commit_creds(new_);
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	rcu_read_lock();
	int ret = security_capable(__task_cred(t), ns, cap, CAP_OPT_NONE);
	rcu_read_unlock();
	return ret == 0;
}

bool has_capability(struct task_struct *t, int cap)
{
	return has_ns_capability(t, &init_user_ns, cap);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	rcu_read_lock();
	int ret = security_capable(__task_cred(t), ns, cap, CAP_OPT_NOAUDIT);
	rcu_read_unlock();
	return ret == 0;
}

bool ptracer_capable(struct task_struct *t, struct user_namespace *ns)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *cred = rcu_dereference(t->ptracer_cred);
	if (cred)
		ret = security_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT);
	rcu_read_unlock();
	return ret == 0;
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

bool ns_capable(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NONE);
}

// The opener's credentials, not the caller's: a descriptor handed to a less privileged
// process keeps what it was opened with, and no more.
bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	return security_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}
EXPORT_SYMBOL(file_ns_capable);

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT);
}

bool ns_capable_setid(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_INSETID);
}

bool capable(int cap)
{
	return ns_capable(&init_user_ns, cap);
}
