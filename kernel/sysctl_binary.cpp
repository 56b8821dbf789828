// The binary sysctl call, kept only as a warning: the names it takes are not served any more,
// so after checking its arguments it answers -ENOSYS. The warning names each distinct name
// once, so a program that keeps using it is reported without flooding the log.
#include <ombri/sysctl.h>
#include <ombri/compat.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/ratelimit.h>
#include <ombri/sched.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <uapi/ombri/sysctl.h>

namespace {

// The names warned about, by the low byte of their hash.
unsigned long warned_names[256 / BITS_PER_LONG];

u32 name_hash(const int *name, int nlen)
{
	u32 hash = 2166136261u;
	for (int i = 0; i < nlen; i++) {
		hash ^= (u32)name[i];
		hash *= 16777619u;
	}
	return hash;
}

void deprecated_sysctl_warning(const int *name, int nlen)
{
	// kernel.version: what every C library asks; not worth a line.
	if (nlen == 2 && name[0] == 1 && name[1] == 4)
		return;
	unsigned int bit = name_hash(name, nlen) % 256;
	if (test_and_set_bit(bit, warned_names))
		return;
	if (!printk_ratelimit())
		return;
	pr_info("warning: process `%s' used the deprecated sysctl system call with ", current->comm);
	for (int i = 0; i < nlen; i++)
		pr_cont("%d.", name[i]);
	pr_cont("\n");
}

} // namespace

namespace {

// The name must be readable in full before anything is said about it.
long binary_sysctl(const int __user *uname, int nlen)
{
	if (nlen < 0 || nlen > CTL_MAXNAME)
		return -ENOTDIR;
	int name[CTL_MAXNAME];
	if (copy_from_user(name, uname, sizeof(int) * (size_t)nlen))
		return -EFAULT;
	deprecated_sysctl_warning(name, nlen);
	return -ENOSYS;
}

static_assert(sizeof(struct compat_sysctl_args) == 40, "the 32-bit record is 40 bytes");
static_assert(sizeof(struct __sysctl_args) == 80, "the 64-bit record is 80 bytes");

} // namespace

COMPAT_SYSCALL_DEFINE1(sysctl, struct compat_sysctl_args __user *, args)
{
	struct compat_sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	if (tmp.oldval && !tmp.oldlenp)
		return -EFAULT;
	u32 oldlen = 0;
	u32 __user *oldlenp = (u32 __user *)compat_ptr(tmp.oldlenp);
	if (oldlenp && get_user(oldlen, oldlenp))
		return -EFAULT;
	long result = binary_sysctl((const int __user *)compat_ptr(tmp.name), tmp.nlen);
	// Nothing was read, so the old length goes back as it came.
	if (oldlenp && put_user(oldlen, oldlenp))
		result = -EFAULT;
	return result;
}
