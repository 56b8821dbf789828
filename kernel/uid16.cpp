// The 32-bit table's calls with 16-bit user and group ids: -1 in 16 bits widens to -1, and
// ids that do not fit read back as the overflow ids. Each calls the 32-bit implementation.
#include <ombri/cred.h>
#include "groups_calls.h"
#include <ombri/errno.h>
#include <ombri/fs.h>
#include <uapi/ombri/fcntl.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

// Translates ids between 16 bits and the kernel's own form at the system call boundary. Calls that
// set ids widen their arguments and hand them to the 32-bit implementation, whose result comes
// back unchanged. Calls that read ids go the other way in two steps: the kernel id is first
// expressed in the caller's user namespace, then narrowed. Supplementary group lists use a pair of
// element converters passed to shared group code. No state is kept here.
SYSCALL_DEFINE2(setregid16, old_gid_t, rgid, old_gid_t, egid)
{
	return sys_setregid(low2highgid(rgid), low2highgid(egid));
}

SYSCALL_DEFINE1(setgid16, old_gid_t, gid)
{
	return sys_setgid(low2highgid(gid));
}

// Both arguments widen separately, so 0xffff for one leaves that id alone while the other changes.
SYSCALL_DEFINE2(setreuid16, old_uid_t, ruid, old_uid_t, euid)
{
	return sys_setreuid(low2highuid(ruid), low2highuid(euid));
}

SYSCALL_DEFINE1(setuid16, old_uid_t, uid)
{
	return sys_setuid(low2highuid(uid));
}

// For example, (0xffff, 1000, 0xffff) arrives as (-1, 1000, -1) and asks for a change of the
// effective id alone.
SYSCALL_DEFINE3(setresuid16, old_uid_t, ruid, old_uid_t, euid, old_uid_t, suid)
{
	return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

// All three ids come from one credentials pointer, so they belong to the same set. A task's
// credentials are replaced only by itself, hence no lock.
SYSCALL_DEFINE3(getresuid16, old_uid_t __user *, ruidp, old_uid_t __user *, euidp, old_uid_t __user *, suidp)
{
	const struct cred *cred = current_cred();
	// Two substitutions can occur: an id with no mapping in the namespace becomes the overflow id,
	// and so does a mapped one too big for 16 bits, such as 70000.
	old_uid_t ruid = high2lowuid(from_kuid_munged(cred->user_ns, cred->uid));
	old_uid_t euid = high2lowuid(from_kuid_munged(cred->user_ns, cred->euid));
	old_uid_t suid = high2lowuid(from_kuid_munged(cred->user_ns, cred->suid));
	return put_user_each(ruid, ruidp, euid, euidp, suid, suidp);
}

SYSCALL_DEFINE3(setresgid16, old_gid_t, rgid, old_gid_t, egid, old_gid_t, sgid)
{
	return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

// The group twin of getresuid16, with the same two conversion steps.
SYSCALL_DEFINE3(getresgid16, old_gid_t __user *, rgidp, old_gid_t __user *, egidp, old_gid_t __user *, sgidp)
{
	const struct cred *cred = current_cred();
	old_gid_t rgid = high2lowgid(from_kgid_munged(cred->user_ns, cred->gid));
	old_gid_t egid = high2lowgid(from_kgid_munged(cred->user_ns, cred->egid));
	old_gid_t sgid = high2lowgid(from_kgid_munged(cred->user_ns, cred->sgid));
	return put_user_each(rgid, rgidp, egid, egidp, sgid, sgidp);
}

SYSCALL_DEFINE1(setfsuid16, old_uid_t, uid)
{
	return sys_setfsuid(low2highuid(uid));
}

SYSCALL_DEFINE1(setfsgid16, old_gid_t, gid)
{
	return sys_setfsgid(low2highgid(gid));
}

// Uid 1000 reads back as 1000, while 70000 reads back as the overflow id, so a caller cannot tell
// large ids apart.
SYSCALL_DEFINE0(getuid16)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), current_uid()));
}

SYSCALL_DEFINE0(geteuid16)
{
	return high2lowuid(from_kuid_munged(current_user_ns(), current_euid()));
}

SYSCALL_DEFINE0(getgid16)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), current_gid()));
}

SYSCALL_DEFINE0(getegid16)
{
	return high2lowgid(from_kgid_munged(current_user_ns(), current_egid()));
}

namespace {

// A fault partway returns -EFAULT with the earlier entries already written to the user's array.
int groups16_to_user(old_gid_t __user *grouplist, const struct group_info *group_info)
{
	struct user_namespace *user_ns = current_user_ns();
	for (int i = 0; i < group_info->ngroups; i++) {
		old_gid_t group = high2lowgid(from_kgid_munged(user_ns, group_info->gid[i]));
		if (put_user(group, grouplist + i))
			return -EFAULT;
	}
	return 0;
}

// ngroups must be set and gid[] sized for it beforehand, since the loop trusts that count. On
// error the array is only partly filled, so the caller must not install it.
int groups16_from_user(struct group_info *group_info, old_gid_t __user *grouplist)
{
	struct user_namespace *user_ns = current_user_ns();
	for (int i = 0; i < group_info->ngroups; i++) {
		old_gid_t group;
		if (get_user(group, grouplist + i))
			return -EFAULT;
		// 0xffff widens to -1, which no namespace maps: the list is refused.
		kgid_t kgid = make_kgid(user_ns, low2highgid(group));
		// Also refuses an ordinary id that has no mapping in the caller's namespace.
		if (!gid_valid(kgid))
			return -EINVAL;
		group_info->gid[i] = kgid;
	}
	return 0;
}

} // namespace

SYSCALL_DEFINE2(getgroups16, int, gidsetsize, old_gid_t __user *, grouplist)
{
	// The converter does the copying, so the element width of the user's array is decided here:
	// two bytes per entry.
	return groups_calls::get(gidsetsize, grouplist, groups16_to_user);
}

SYSCALL_DEFINE2(setgroups16, int, gidsetsize, old_gid_t __user *, grouplist)
{
	return groups_calls::set(gidsetsize, grouplist, groups16_from_user);
}

// The owner changes: 0xffff leaves an id as it is, as -1 does for the 32-bit calls.
SYSCALL_DEFINE3(chown16, const char __user *, filename, old_uid_t, user, old_gid_t, group)
{
	// Relative names start at the current directory, and flags of 0 follow a final symbolic link.
	return do_fchownat(AT_FDCWD, filename, low2highuid(user), low2highgid(group), 0);
}

SYSCALL_DEFINE3(lchown16, const char __user *, filename, old_uid_t, user, old_gid_t, group)
{
	// AT_SYMLINK_NOFOLLOW is the one difference from chown16: the link itself changes owner, not
	// its target.
	return do_fchownat(AT_FDCWD, filename, low2highuid(user), low2highgid(group), AT_SYMLINK_NOFOLLOW);
}

// Works on an open descriptor, so no path is looked up; 0xffff again leaves an id unchanged.
SYSCALL_DEFINE3(fchown16, unsigned int, fd, old_uid_t, user, old_gid_t, group)
{
	return ksys_fchown(fd, low2highuid(user), low2highgid(group));
}
