// The system-call classes audit rules may name, for both tables, and the classification of
// a call for permission tests.
#include <asm/unistd32.h>
#include <ombri/audit.h>
#include <ombri/init.h>
#include <uapi/ombri/unistd.h>

namespace {

const unsigned int dir_class[] = {__NR_mkdirat, __NR_mknodat, __NR_unlinkat, __NR_renameat, __NR_linkat,
				  __NR_symlinkat, __NR_renameat2, ~0U};
const unsigned int dir_class_32[] = {__NR_compat_rename,   __NR_compat_mkdir,	 __NR_compat_rmdir,
				     __NR_compat_creat,	   __NR_compat_link,	 __NR_compat_unlink,
				     __NR_compat_symlink,  __NR_compat_mknod,	 __NR_compat_mkdirat,
				     __NR_compat_mknodat,  __NR_compat_unlinkat, __NR_compat_renameat,
				     __NR_compat_linkat,   __NR_compat_symlinkat, __NR_compat_renameat2,
				     ~0U};
const unsigned int chattr_class[] = {__NR_fchmod,	__NR_fchown,	   __NR_setxattr,     __NR_lsetxattr,
				     __NR_fsetxattr,	__NR_removexattr,  __NR_lremovexattr, __NR_fremovexattr,
				     __NR_fchownat,	__NR_fchmodat,	   __NR_linkat,	      ~0U};
const unsigned int chattr_class_32[] = {
	__NR_compat_chmod,	  __NR_compat_fchmod,	   __NR_compat_chown,	    __NR_compat_lchown,
	__NR_compat_fchown,	  __NR_compat_setxattr,	   __NR_compat_lsetxattr,   __NR_compat_fsetxattr,
	__NR_compat_removexattr, __NR_compat_lremovexattr, __NR_compat_fremovexattr, __NR_compat_fchownat,
	__NR_compat_fchmodat,	  __NR_compat_chown32,	   __NR_compat_fchown32,    __NR_compat_lchown32,
	__NR_compat_link,	  __NR_compat_linkat,	   ~0U};
const unsigned int read_class[] = {__NR_quotactl, __NR_listxattr, __NR_llistxattr, __NR_flistxattr,
				   __NR_getxattr, __NR_lgetxattr, __NR_fgetxattr,  __NR_readlinkat, ~0U};
const unsigned int read_class_32[] = {__NR_compat_readlink,  __NR_compat_quotactl, __NR_compat_listxattr,
				      __NR_compat_llistxattr, __NR_compat_flistxattr, __NR_compat_getxattr,
				      __NR_compat_lgetxattr,  __NR_compat_fgetxattr, __NR_compat_readlinkat,
				      ~0U};
const unsigned int write_class[] = {__NR_mkdirat,  __NR_mknodat,  __NR_unlinkat, __NR_renameat, __NR_linkat,
				    __NR_symlinkat, __NR_renameat2, __NR_acct,	   __NR_swapon,	  __NR_quotactl,
				    __NR_truncate, __NR_ftruncate, __NR_bind,	   __NR_fallocate, ~0U};
const unsigned int write_class_32[] = {
	__NR_compat_rename,   __NR_compat_mkdir,     __NR_compat_rmdir,	    __NR_compat_creat,	   __NR_compat_link,
	__NR_compat_unlink,   __NR_compat_symlink,   __NR_compat_mknod,	    __NR_compat_mkdirat,   __NR_compat_mknodat,
	__NR_compat_unlinkat, __NR_compat_renameat,  __NR_compat_linkat,    __NR_compat_symlinkat, __NR_compat_renameat2,
	__NR_compat_acct,     __NR_compat_swapon,    __NR_compat_quotactl,  __NR_compat_truncate,  __NR_compat_truncate64,
	__NR_compat_ftruncate, __NR_compat_ftruncate64, __NR_compat_bind,   __NR_compat_fallocate, ~0U};
const unsigned int signal_class[] = {__NR_kill, __NR_tgkill, __NR_tkill, ~0U};
const unsigned int signal_class_32[] = {__NR_compat_kill, __NR_compat_tgkill, __NR_compat_tkill, ~0U};

int audit_classes_init(void)
{
	// The 32-bit classes first; a class registered twice is simply refused.
	audit_register_class(AUDIT_CLASS_WRITE_32, write_class_32);
	audit_register_class(AUDIT_CLASS_READ_32, read_class_32);
	audit_register_class(AUDIT_CLASS_DIR_WRITE_32, dir_class_32);
	audit_register_class(AUDIT_CLASS_CHATTR_32, chattr_class_32);
	audit_register_class(AUDIT_CLASS_SIGNAL_32, signal_class_32);
	audit_register_class(AUDIT_CLASS_WRITE, write_class);
	audit_register_class(AUDIT_CLASS_READ, read_class);
	audit_register_class(AUDIT_CLASS_DIR_WRITE, dir_class);
	audit_register_class(AUDIT_CLASS_CHATTR, chattr_class);
	audit_register_class(AUDIT_CLASS_SIGNAL, signal_class);
	return 0;
}
device_initcall(audit_classes_init);

} // namespace

extern "C" int audit_classify_arch(int arch) { return ((unsigned int)arch & 0x80000000U) ? 0 : 1; }

extern "C" int audit_classify_compat_syscall(int abi, unsigned int syscall)
{
	(void)abi;
	switch (syscall) {
	case __NR_compat_open:
		return 2;
	case __NR_compat_execve:
		return 5;
	case __NR_compat_openat:
		return 3;
	default:
		return 1;
	}
}

extern "C" int audit_classify_syscall(int abi, unsigned int syscall)
{
	if (audit_classify_arch(abi))
		return audit_classify_compat_syscall(abi, syscall);
	switch (syscall) {
	case __NR_openat:
		return 3;
	case __NR_execve:
	case __NR_execveat:
		return 5;
	default:
		return 0;
	}
}
