// uname and the host and domain names of the caller's UTS namespace.
#include <ombri/capability.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/nsproxy.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/sys.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/utsname.h>
#include <ombri/version.h>
#include <uapi/ombri/personality.h>

namespace {

struct new_utsname *utsname() { return &current->nsproxy->uts_ns->name; }

// A program that only runs on "2.6" releases is told one: 2.6.(minor + 60) with the real
// release's tail after its numbers.
int override_release(char __user *release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;
	const char *rest = OMBRI_RELEASE;
	int ndots = 0;
	for (; *rest; rest++) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!isdigit(*rest) && *rest != '.')
			break;
	}
	// The minor version: the number after the first dot.
	unsigned int minor = 0;
	const char *p = OMBRI_VERSION;
	while (*p && *p != '.')
		p++;
	for (p++; isdigit(*p); p++)
		minor = minor * 10 + (unsigned)(*p - '0');
	char buf[65];
	size_t copy = len < 1 ? 1 : (len > sizeof(buf) ? sizeof(buf) : len);
	copy = (size_t)scnprintf(buf, copy, "2.6.%u%s", minor + 60, rest);
	return copy_to_user(release, buf, copy + 1) ? -EFAULT : 0;
}

// For set*name: the new string replaces the field and the rest of it is zeroed.
long set_uts_field(char *(*field)(struct new_utsname *), const char __user *name, int len)
{
	if (!ns_capable(current->nsproxy->uts_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (len < 0 || len > __NEW_UTS_LEN)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN];
	if (copy_from_user(tmp, name, (unsigned long)len))
		return -EFAULT;
	down_write(&uts_sem);
	char *f = field(utsname());
	memcpy(f, tmp, (size_t)len);
	memset(f + len, 0, sizeof(utsname()->nodename) - (size_t)len);
	up_write(&uts_sem);
	// The proc sysctl watchers of "hostname" and "domainname" hear of it once procfs exists.
	return 0;
}

char *nodename_of(struct new_utsname *u) { return u->nodename; }
char *domainname_of(struct new_utsname *u) { return u->domainname; }

} // namespace

SYSCALL_DEFINE1(uname, struct new_utsname __user *, name)
{
	struct new_utsname tmp;
	down_read(&uts_sem);
	memcpy(&tmp, utsname(), sizeof(tmp));
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_release(name->release, sizeof(tmp.release)))
		return -EFAULT;
	if ((current->personality & PER_MASK) == PER_OMBRI32) {
		static const char machine[9] = "armv8l";
		if (copy_to_user(name->machine, machine, sizeof(machine)))
			return -EFAULT;
	}
	return 0;
}

SYSCALL_DEFINE2(sethostname, char __user *, name, int, len)
{
	return set_uts_field(nodename_of, name, len);
}

SYSCALL_DEFINE2(setdomainname, char __user *, name, int, len)
{
	return set_uts_field(domainname_of, name, len);
}
