// The POSIX capability rules that act on tasks: the capability check, capget and capset,
// the set*id fix-ups, the rules of an exec (file capabilities, root, set-id held back), the
// prctl controls of the bounding set, secure bits and ambient set, the priority and tracing
// rules, and the lowest address user mappings may use.
// Invariant kept by every rule here: the ambient set is a subset of both the permitted and
// the inheritable sets.
#include <ombri/binfmts.h>
#include <ombri/byteorder.h>
#include <ombri/cmdline.h>
#include <ombri/cred.h>
#include <ombri/dcache.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/lsm_hooks.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/mount.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/xattr.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/security.h>
#include <ombri/sysctl.h>
#include <uapi/ombri/personality.h>
#include <uapi/ombri/prctl.h>
#include <uapi/ombri/securebits.h>

// The configured floor of mmap_min_addr: the first 32 KiB are never mapped for user space,
// so a kernel NULL dereference cannot be steered into user data.

unsigned long dac_mmap_min_addr = CONFIG_LSM_MMAP_MIN_ADDR;
unsigned long mmap_min_addr = CONFIG_LSM_MMAP_MIN_ADDR;
int file_caps_enabled = 1;

namespace {

int file_caps_disable(char *)
{
	file_caps_enabled = 0;
	return 1;
}

bool issecure(const struct cred *cred, int bit)
{
	return cred->securebits & issecure_mask(bit);
}

bool cap_ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient, cap_intersect(cred->cap_permitted, cred->cap_inheritable));
}

// Whether the caller's permitted set covers the target's, or it may override that with
// CAP_SYS_NICE over the target's namespace.
int cap_safe_nice(struct task_struct *p)
{
	rcu_read_lock();
	bool is_subset = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
	struct user_namespace *ns = __task_cred(p)->user_ns;
	rcu_read_unlock();
	if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

// The set*id rules for the effective, real and saved uids: leaving root drops what root
// gave, unless the task asked to keep it; becoming root again raises effective to permitted.
void cap_emulate_setxuid(struct cred *new_, const struct cred *old)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);
	if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
	    (!uid_eq(new_->uid, root_uid) && !uid_eq(new_->euid, root_uid) && !uid_eq(new_->suid, root_uid))) {
		if (!issecure(old, SECURE_KEEP_CAPS)) {
			new_->cap_permitted = cap_empty_set();
			new_->cap_effective = cap_empty_set();
		}
		// The ambient set is never kept across leaving root: nothing grants it back.
		new_->cap_ambient = cap_empty_set();
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_->euid, root_uid))
		new_->cap_effective = cap_empty_set();
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_->euid, root_uid))
		new_->cap_effective = new_->cap_permitted;
}

int cap_prctl_drop(unsigned long cap)
{
	if (!ns_capable(current_user_ns(), CAP_SETPCAP))
		return -EPERM;
	if (!cap_valid((long)cap))
		return -EINVAL;
	struct cred *new_ = prepare_creds();
	if (!new_)
		return -ENOMEM;
	cap_lower(new_->cap_bset, (int)cap);
	return commit_creds(new_);
}

} // namespace

__setup("no_file_caps", file_caps_disable);

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int)
{
	struct user_namespace *ns = targ_ns;
	// Walk from the target namespace towards the root. With only the initial namespace
	// this is the plain effective-set test; the general form is kept for when more exist.
	for (;;) {
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		if (ns->level <= cred->user_ns->level)
			return -EPERM;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_settime(const struct timespec64 *, const struct timezone *)
{
	if (!capable(CAP_SYS_TIME))
		return -EPERM;
	return 0;
}

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *cred = current_cred();
	const struct cred *child_cred = __task_cred(child);
	const kernel_cap_t *caller_caps = (mode & PTRACE_MODE_FSCREDS) ? &cred->cap_effective : &cred->cap_permitted;
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, *caller_caps))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
	int ret = 0;
	rcu_read_lock();
	const struct cred *cred = __task_cred(parent);
	const struct cred *child_cred = current_cred();
	if (cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

int cap_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	// Without CAP_SETPCAP, inheritable may only take what the task already has.
	if (!cap_raised(current_cred()->cap_effective, CAP_SETPCAP) &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	// Nothing outside the bounding set becomes inheritable, privileged or not.
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_->cap_effective = *effective;
	new_->cap_inheritable = *inheritable;
	new_->cap_permitted = *permitted;
	new_->cap_ambient = cap_intersect(new_->cap_ambient, cap_intersect(*permitted, *inheritable));
	if (WARN_ON(!cap_ambient_invariant_ok(new_)))
		return -EINVAL;
	return 0;
}

int cap_task_fix_setuid(struct cred *new_, const struct cred *old, int flags)
{
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!issecure(current_cred(), SECURE_NO_SETUID_FIXUP))
			cap_emulate_setxuid(new_, old);
		break;
	case LSM_SETID_FS:
		if (!issecure(current_cred(), SECURE_NO_SETUID_FIXUP)) {
			kuid_t root_uid = make_kuid(old->user_ns, 0);
			if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_->fsuid, root_uid))
				new_->cap_effective = cap_drop_fs_set(new_->cap_effective);
			if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_->fsuid, root_uid))
				new_->cap_effective = cap_raise_fs_set(new_->cap_effective, new_->cap_permitted);
		}
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int cap_task_setscheduler(struct task_struct *p)
{
	return cap_safe_nice(p);
}

int cap_task_setioprio(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}

int cap_task_setnice(struct task_struct *p, int)
{
	return cap_safe_nice(p);
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	const struct cred *old = current_cred();
	struct cred *new_;

	switch (option) {
	case PR_CAPBSET_READ:
		if (!cap_valid((long)arg2))
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2);

	case PR_CAPBSET_DROP:
		return cap_prctl_drop(arg2);

	case PR_SET_SECUREBITS: {
		unsigned int locks = old->securebits & SECURE_ALL_LOCKS;
		// A locked bit may not change, a lock may not be released, and only the known
		// bits may be set; all of it needs CAP_SETPCAP.
		if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
		    ((locks & ~arg2) != 0) || (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    (cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0))
			return -EPERM;
		new_ = prepare_creds();
		if (!new_)
			return -ENOMEM;
		new_->securebits = (unsigned int)arg2;
		return commit_creds(new_);
	}

	case PR_GET_SECUREBITS:
		return (int)old->securebits;

	case PR_GET_KEEPCAPS:
		return issecure(old, SECURE_KEEP_CAPS) ? 1 : 0;

	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (issecure(old, SECURE_KEEP_CAPS_LOCKED))
			return -EPERM;
		new_ = prepare_creds();
		if (!new_)
			return -ENOMEM;
		if (arg2)
			new_->securebits |= issecure_mask(SECURE_KEEP_CAPS);
		else
			new_->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
		return commit_creds(new_);

	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			new_ = prepare_creds();
			if (!new_)
				return -ENOMEM;
			new_->cap_ambient = cap_empty_set();
			return commit_creds(new_);
		}
		if (((!cap_valid((long)arg3)) | arg4 | arg5))
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_IS_SET)
			return !!cap_raised(current_cred()->cap_ambient, (int)arg3);
		if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_RAISE &&
		    (!cap_raised(current_cred()->cap_permitted, (int)arg3) ||
		     !cap_raised(current_cred()->cap_inheritable, (int)arg3) ||
		     issecure(current_cred(), SECURE_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		new_ = prepare_creds();
		if (!new_)
			return -ENOMEM;
		if (arg2 == PR_CAP_AMBIENT_RAISE)
			cap_raise(new_->cap_ambient, (int)arg3);
		else
			cap_lower(new_->cap_ambient, (int)arg3);
		return commit_creds(new_);

	default:
		// Not ours: the other modules and prctl itself handle it.
		return -ENOSYS;
	}
}

static_assert(sizeof(struct vfs_ns_cap_data) == XATTR_CAPS_SZ_3, "the attribute's revision 3 layout");

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	memset(cpu_caps, 0, sizeof(*cpu_caps));
	struct inode *inode = d_backing_inode(dentry);
	if (!inode)
		return -ENODATA;
	struct vfs_ns_cap_data caps;
	ssize_t size = __vfs_getxattr(const_cast<struct dentry *>(dentry), inode, XATTR_NAME_CAPS, &caps,
				      XATTR_CAPS_SZ, XATTR_NOSECURITY);
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return (int)size;
	if ((size_t)size < sizeof(caps.magic_etc))
		return -EINVAL;
	u32 magic_etc = le32_to_cpu(caps.magic_etc);
	cpu_caps->magic_etc = magic_etc;
	unsigned words;
	switch (magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if ((size_t)size != XATTR_CAPS_SZ_1)
			return -EINVAL;
		words = VFS_CAP_U32_1;
		break;
	case VFS_CAP_REVISION_2:
		if ((size_t)size != XATTR_CAPS_SZ_2)
			return -EINVAL;
		words = VFS_CAP_U32_2;
		break;
	case VFS_CAP_REVISION_3:
		if ((size_t)size != XATTR_CAPS_SZ_3)
			return -EINVAL;
		// Capabilities given for another namespace's root are not ours to grant.
		if (le32_to_cpu(caps.rootid) != 0)
			return -ENODATA;
		words = VFS_CAP_U32_3;
		break;
	default:
		return -EINVAL;
	}
	for (unsigned i = 0; i < words; i++) {
		cpu_caps->permitted.cap[i] = le32_to_cpu(caps.data[i].permitted);
		cpu_caps->inheritable.cap[i] = le32_to_cpu(caps.data[i].inheritable);
	}
	cpu_caps->permitted.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	cpu_caps->inheritable.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	cpu_caps->rootid = GLOBAL_ROOT_UID;
	return 0;
}

namespace {

// The file's capabilities into new's permitted set: 0 (none or some), or the exec's error.
int get_file_caps(struct ombri_binprm *bprm, bool *effective, bool *has_fcap)
{
	struct cred *new_ = bprm->cred;
	new_->cap_permitted = cap_empty_set();
	*effective = false;
	*has_fcap = false;
	if (!file_caps_enabled || !mnt_may_suid(bprm->file->f_path.mnt))
		return 0;
	struct cpu_vfs_cap_data vcaps;
	int rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
	if (rc == -ENODATA)
		return 0;
	if (rc < 0) {
		if (rc == -EINVAL)
			printk(KERN_NOTICE "Invalid argument reading file caps for %s\n", bprm->filename);
		return rc;
	}
	*effective = vcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
	*has_fcap = (vcaps.magic_etc & VFS_CAP_REVISION_MASK) != 0;
	for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
		new_->cap_permitted.cap[i] = (new_->cap_bset.cap[i] & vcaps.permitted.cap[i]) |
					     (new_->cap_inheritable.cap[i] & vcaps.inheritable.cap[i]);
	// A program that needs its capabilities effective must get all the file offers.
	if (*effective && !cap_issubset(vcaps.permitted, new_->cap_permitted))
		return -EPERM;
	return 0;
}

bool root_privileged() { return !issecure(current_cred(), SECURE_NOROOT); }

// Root's privilege at exec: a set-user-ID-root program with file capabilities gets only
// those (with a warning once); otherwise a root uid gets every capability the bounding and
// inheritable sets allow, and a root euid makes them effective.
void handle_privileged_root(struct ombri_binprm *bprm, bool has_fcap, bool *effective, kuid_t root_uid)
{
	const struct cred *old = current_cred();
	struct cred *new_ = bprm->cred;
	if (!root_privileged())
		return;
	if (has_fcap && uid_eq(new_->euid, root_uid) && !uid_eq(new_->uid, root_uid)) {
		static bool warned;
		if (!warned) {
			warned = true;
			printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not "
					 "raising all capabilities.\n",
			       bprm->filename);
		}
		return;
	}
	if (uid_eq(new_->euid, root_uid) || uid_eq(new_->uid, root_uid))
		new_->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
	if (uid_eq(new_->euid, root_uid))
		*effective = true;
}

} // namespace

int cap_bprm_set_creds(struct ombri_binprm *bprm)
{
	const struct cred *old = current_cred();
	struct cred *new_ = bprm->cred;
	new_->cap_ambient = old->cap_ambient;
	if (WARN_ON(!cap_ambient_invariant_ok(old)))
		return -EPERM;

	bool effective = false, has_fcap = false;
	int ret = get_file_caps(bprm, &effective, &has_fcap);
	if (ret < 0) {
		new_->cap_permitted = cap_empty_set();
		return ret;
	}
	kuid_t root_uid = make_kuid(new_->user_ns, 0);
	handle_privileged_root(bprm, has_fcap, &effective, root_uid);

	// Gaining capabilities is a set-id execution for the personality.
	if (!cap_issubset(new_->cap_permitted, old->cap_permitted))
		bprm->per_clear |= PER_CLEAR_ON_SETID;

	// A set-id or privileged exec under a tracer that could not have claimed the privilege,
	// with shared state, or without new privileges allowed keeps the caller's identity and
	// never more than its capabilities.
	bool is_setid = !uid_eq(new_->euid, old->uid) || !gid_eq(new_->egid, old->gid);
	if ((is_setid || !cap_issubset(new_->cap_permitted, old->cap_permitted)) &&
	    ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !ptracer_capable(current, new_->user_ns))) {
		if (!ns_capable(new_->user_ns, CAP_SETUID) || (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_->euid = new_->uid;
			new_->egid = new_->gid;
		}
		new_->cap_permitted = cap_intersect(new_->cap_permitted, old->cap_permitted);
	}
	new_->suid = new_->fsuid = new_->euid;
	new_->sgid = new_->fsgid = new_->egid;

	// File capabilities and set-id programs start without ambient capabilities.
	if (has_fcap || is_setid)
		new_->cap_ambient = cap_empty_set();
	new_->cap_permitted = cap_combine(new_->cap_permitted, new_->cap_ambient);
	new_->cap_effective = effective ? new_->cap_permitted : new_->cap_ambient;
	if (WARN_ON(!cap_ambient_invariant_ok(new_)))
		return -EPERM;
	// No audit log exists to record a raise of privilege in.
	new_->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
	if (WARN_ON(!cap_ambient_invariant_ok(new_)))
		return -EPERM;

	bprm->cap_elevated = 0;
	if (is_setid || (!uid_eq(new_->uid, root_uid) &&
			 (effective || !cap_issubset(new_->cap_permitted, new_->cap_ambient))))
		bprm->cap_elevated = 1;
	return 0;
}

int cap_vm_enough_memory(struct mm_struct *, long)
{
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0 ? 1 : 0;
}

int cap_mmap_addr(unsigned long addr)
{
	int ret = 0;
	if (addr < dac_mmap_min_addr) {
		ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE);
		if (ret == 0)
			current->flags |= PF_SUPERPRIV;
	}
	return ret;
}

int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long)
{
	return 0;
}

void update_mmap_min_addr(void)
{
	mmap_min_addr = dac_mmap_min_addr > CONFIG_LSM_MMAP_MIN_ADDR ? dac_mmap_min_addr : CONFIG_LSM_MMAP_MIN_ADDR;
}

int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	update_mmap_min_addr();
	return ret;
}

struct ctl_table mmap_min_addr_table[] = {
	{"mmap_min_addr", &dac_mmap_min_addr, sizeof(unsigned long), 0644, nullptr, mmap_min_addr_handler, nullptr, nullptr,
	 nullptr},
	{},
};

// Extended attributes. "security." names are the security modules'; without a module that
// decides, changing one is an administrator's act, except the file capabilities, which the
// attribute code converts and checks (CAP_SETFCAP) itself.
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *, size_t, int)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) || !strcmp(name, XATTR_NAME_CAPS))
		return 0;
	if (!ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

int cap_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return 0;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		struct inode *inode = d_backing_inode(dentry);
		if (!inode)
			return -EINVAL;
		if (!capable_wrt_inode_uidgid(inode, CAP_SETFCAP))
			return -EPERM;
		return 0;
	}
	if (!ns_capable(dentry->d_sb->s_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}

// A "security.capability" value about to be stored: a well-formed revision 2 or 3 value,
// written by someone who may give the file capabilities (CAP_SETFCAP over its owner and
// group). An administrator of the file system's namespace stores a revision-2 value as it
// is; any other value is stored as revision 3 with the root id it is meant for. Returns the
// size to store or an error; *ivalue may be replaced (the old buffer is freed).
int cap_convert_nscap(struct dentry *dentry, void **ivalue, size_t size)
{
	if (!*ivalue)
		return -EINVAL;
	const auto *cap = static_cast<const struct vfs_ns_cap_data *>(*ivalue);
	u32 magic = le32_to_cpu(cap->magic_etc);
	u32 revision = magic & ~VFS_CAP_FLAGS_EFFECTIVE;
	if (!(size == XATTR_CAPS_SZ_2 && revision == VFS_CAP_REVISION_2) &&
	    !(size == XATTR_CAPS_SZ_3 && revision == VFS_CAP_REVISION_3))
		return -EINVAL;
	struct inode *inode = d_backing_inode(dentry);
	if (!inode || !capable_wrt_inode_uidgid(inode, CAP_SETFCAP))
		return -EPERM;
	if (size == XATTR_CAPS_SZ_2 && ns_capable(inode->i_sb->s_user_ns, CAP_SETFCAP))
		return (int)size;
	u32 rootid = size == XATTR_CAPS_SZ_3 ? le32_to_cpu(cap->rootid) : 0;
	if (rootid == (u32)-1)
		return -EINVAL;
	auto *nscap = static_cast<struct vfs_ns_cap_data *>(kmalloc(sizeof(struct vfs_ns_cap_data), GFP_ATOMIC));
	if (!nscap)
		return -ENOMEM;
	nscap->magic_etc = cpu_to_le32(VFS_CAP_REVISION_3 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
	memcpy(nscap->data, cap->data, sizeof(nscap->data));
	nscap->rootid = cpu_to_le32(rootid);
	kfree(*ivalue);
	*ivalue = nscap;
	return (int)sizeof(struct vfs_ns_cap_data);
}

// A write by someone else takes the file capabilities away, as it takes set-id bits.
int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	ssize_t error = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0, XATTR_NOSECURITY);
	return error > 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
	int error = __vfs_removexattr(dentry, XATTR_NAME_CAPS);
	return error == -EOPNOTSUPP ? 0 : error;
}

// "security.capability" as a caller of the initial namespace reads it: a revision-3 value
// for root id 0 is the revision-2 value it stands for.
int cap_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	if (strcmp(name, "capability"))
		return -EOPNOTSUPP;
	struct dentry *dentry = d_find_any_alias(inode);
	if (!dentry)
		return -EINVAL;
	char *tmpbuf = nullptr;
	ssize_t size = vfs_getxattr_alloc(dentry, XATTR_NAME_CAPS, &tmpbuf, sizeof(struct vfs_ns_cap_data), GFP_NOFS);
	dput(dentry);
	if (size < 0) {
		kfree(tmpbuf);
		return (int)size;
	}
	int ret;
	void *result = tmpbuf;
	u32 magic = size >= 4 ? le32_to_cpu(reinterpret_cast<struct vfs_ns_cap_data *>(tmpbuf)->magic_etc) : 0;
	if (size == XATTR_CAPS_SZ_2 && (magic & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_2)
		ret = XATTR_CAPS_SZ_2;
	else if (size == XATTR_CAPS_SZ_3 && (magic & VFS_CAP_REVISION_MASK) == VFS_CAP_REVISION_3) {
		auto *nscap = reinterpret_cast<struct vfs_ns_cap_data *>(tmpbuf);
		u32 rootid = le32_to_cpu(nscap->rootid);
		if (rootid == (u32)-1)
			ret = -EOVERFLOW;
		else if (rootid != 0)
			ret = XATTR_CAPS_SZ_3;
		else {
			auto *cap = static_cast<struct vfs_ns_cap_data *>(kmalloc(XATTR_CAPS_SZ_2, GFP_NOFS));
			if (!cap)
				ret = -ENOMEM;
			else {
				cap->magic_etc = cpu_to_le32(VFS_CAP_REVISION_2 | (magic & VFS_CAP_FLAGS_EFFECTIVE));
				memcpy(cap->data, nscap->data, sizeof(cap->data));
				kfree(tmpbuf);
				result = cap;
				ret = XATTR_CAPS_SZ_2;
			}
		}
	} else
		ret = -EINVAL;
	if (ret >= 0 && alloc)
		*buffer = result;
	else
		kfree(result);
	return ret;
}

namespace {

struct security_hook_list capability_hooks[] __ro_after_init = {
	LSM_HOOK_INIT(capable, cap_capable),
	LSM_HOOK_INIT(settime, cap_settime),
	LSM_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
	LSM_HOOK_INIT(capget, cap_capget),
	LSM_HOOK_INIT(capset, cap_capset),
	LSM_HOOK_INIT(bprm_set_creds, cap_bprm_set_creds),
	LSM_HOOK_INIT(inode_need_killpriv, cap_inode_need_killpriv),
	LSM_HOOK_INIT(inode_killpriv, cap_inode_killpriv),
	LSM_HOOK_INIT(inode_getsecurity, cap_inode_getsecurity),
	LSM_HOOK_INIT(mmap_addr, cap_mmap_addr),
	LSM_HOOK_INIT(mmap_file, cap_mmap_file),
	LSM_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
	LSM_HOOK_INIT(task_prctl, cap_task_prctl),
	LSM_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
	LSM_HOOK_INIT(task_setioprio, cap_task_setioprio),
	LSM_HOOK_INIT(task_setnice, cap_task_setnice),
	LSM_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
};
static_assert(sizeof(capability_hooks) / sizeof(capability_hooks[0]) == 18, "the capability module's hooks");

int capability_init(void)
{
	security_add_hooks(capability_hooks, ARRAY_SIZE(capability_hooks), "capability");
	return 0;
}

} // namespace

DEFINE_LSM(capability) = {
	.name = "capability",
	.order = LSM_ORDER_FIRST,
	.flags = 0,
	.enabled = nullptr,
	.init = capability_init,
	.blobs = nullptr,
};

namespace {
int init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
} // namespace
pure_initcall(init_mmap_min_addr);
