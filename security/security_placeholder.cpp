// PLACEHOLDER for the security-module framework, until it lands (that work deletes this
// file and calls the hooks of every registered module). Until then the capability module
// is the only module: each hook asks its rule where it has one, and hooks it does not
// implement give the framework's answer for "no module objects", 0.
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/mman.h>
#include <ombri/security.h>
#include <ombri/capability.h>
#include <ombri/fs.h>
#include <ombri/string.h>
#include <ombri/xattr.h>

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts)
{
	return cap_capable(cred, ns, cap, opts);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted)
{
	return cap_capget(target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	return cap_capset(new_, old, effective, inheritable, permitted);
}

int security_settime64(const struct timespec64 *ts, const struct timezone *tz)
{
	return cap_settime(ts, tz);
}

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	return cap_ptrace_access_check(child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
	return cap_ptrace_traceme(parent);
}

int security_mmap_addr(unsigned long addr)
{
	return cap_mmap_addr(addr);
}

// The capability module has no rule on changing protections.
int security_file_mprotect(struct vm_area_struct *, unsigned long, unsigned long)
{
	return 0;
}

// The overcommit right: the capability module grants it to CAP_SYS_ADMIN; the memory
// manager's policy decides with it.
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages)
{
	return __vm_enough_memory(mm, pages, cap_vm_enough_memory(mm, pages) > 0);
}

int security_task_fix_setuid(struct cred *new_, const struct cred *old, int flags)
{
	return cap_task_fix_setuid(new_, old, flags);
}

int security_task_setnice(struct task_struct *p, int nice)
{
	return cap_task_setnice(p, nice);
}

int security_task_setioprio(struct task_struct *p, int ioprio)
{
	return cap_task_setioprio(p, ioprio);
}

int security_task_setscheduler(struct task_struct *p)
{
	return cap_task_setscheduler(p);
}

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5)
{
	return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}

// No module keeps a credential blob.
int security_cred_alloc_blank(struct cred *, gfp_t)
{
	return 0;
}

void security_cred_free(struct cred *) {}

int security_prepare_creds(struct cred *, const struct cred *, gfp_t)
{
	return 0;
}

void security_transfer_creds(struct cred *, const struct cred *) {}

int security_kernel_act_as(struct cred *, u32)
{
	return 0;
}

// No module knows security contexts: there is nothing to convert.
int security_secctx_to_secid(const char *, u32, u32 *)
{
	return -EOPNOTSUPP;
}

int security_task_setpgid(struct task_struct *, pid_t)
{
	return 0;
}

int security_task_getpgid(struct task_struct *)
{
	return 0;
}

int security_task_getsid(struct task_struct *)
{
	return 0;
}

int security_task_getioprio(struct task_struct *)
{
	return 0;
}

int security_task_prlimit(const struct cred *, const struct cred *, unsigned int)
{
	return 0;
}

int security_task_setrlimit(struct task_struct *, unsigned int, struct rlimit *)
{
	return 0;
}

int security_task_getscheduler(struct task_struct *)
{
	return 0;
}

int security_inode_permission(struct inode *inode, int mask) { return 0; }

int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu) { return 0; }

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, unsigned long dev) { return 0; }
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode) { return 0; }
int security_inode_rmdir(struct inode *dir, struct dentry *dentry) { return 0; }
int security_inode_unlink(struct inode *dir, struct dentry *dentry) { return 0; }
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name) { return 0; }
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry) { return 0; }
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags)
{
	return 0;
}
int security_inode_readlink(struct dentry *dentry) { return 0; }
int security_inode_setattr(struct dentry *dentry, struct iattr *attr) { return 0; }
int security_inode_getattr(const struct path *path) { return 0; }

// The capability module's file capabilities live in "security.capability": a write by
// someone else must take them away, as it takes set-id bits.
int security_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	if (!(inode->i_opflags & IOP_XATTR))
		return 0;
	return __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, NULL, 0, XATTR_NOSECURITY) >= 0;
}
int security_inode_killpriv(struct dentry *dentry)
{
	int error = __vfs_removexattr(dentry, XATTR_NAME_CAPS);
	return error == -EOPNOTSUPP || error == -ENODATA ? 0 : error;
}
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
	// Without a module, the capability rule: changing "security." names other than the file
	// capabilities (which the capability code converts) is an administrator's act.
	if (strcmp(name, XATTR_NAME_CAPS) && !strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags)
{
}
int security_inode_getxattr(struct dentry *dentry, const char *name) { return 0; }
int security_inode_listxattr(struct dentry *dentry) { return 0; }
int security_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (!strcmp(name, XATTR_NAME_CAPS))
		return ns_capable(current_user_ns(), CAP_SETFCAP) ? 0 : -EPERM;
	if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	return 0;
}
// No module keeps attribute values of its own.
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc) { return -EOPNOTSUPP; }
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return -EOPNOTSUPP;
}
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size) { return 0; }
int security_sb_statfs(struct dentry *dentry) { return 0; }

int security_sb_show_options(struct seq_file *m, struct super_block *sb) { return 0; }

int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data)
{
	return 0;
}

int security_sb_umount(struct vfsmount *mnt, int flags) { return 0; }

int security_sb_pivotroot(const struct path *old_path, const struct path *new_path) { return 0; }
int security_move_mount(const struct path *from_path, const struct path *to_path) { return 0; }

int security_file_alloc(struct file *file) { return 0; }

void security_file_free(struct file *file) {}

int security_file_open(struct file *file) { return 0; }

int security_file_permission(struct file *file, int mask) { return 0; }

int security_path_truncate(const struct path *path) { return 0; }

int security_path_chmod(const struct path *path, umode_t mode) { return 0; }

int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid) { return 0; }

int security_path_chroot(const struct path *path) { return 0; }

int security_path_notify(const struct path *path, u64 mask, unsigned int obj_type) { return 0; }

int security_file_truncate(struct file *file) { return 0; }

int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg) { return 0; }

int security_file_lock(struct file *file, unsigned int cmd) { return 0; }

void security_file_set_fowner(struct file *file) {}

int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig) { return 0; }

// No module labels kernfs nodes.
int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn) { return 0; }

// No module locks the kernel down; host tests play one through the switch.
int security_locked_down(enum lockdown_reason what) { return lockdown_test_switch ? lockdown_test_switch(what) : 0; }

// The capability module's exec rule (file capabilities, the set-id transitions of the
// capability sets) comes with the file-capability work; until then an exec keeps the
// caller's capability sets, and no other module has an opinion.
int security_bprm_set_creds(struct ombri_binprm *bprm) { return cap_bprm_set_creds(bprm); }
int security_bprm_check(struct ombri_binprm *) { return 0; }
void security_bprm_committing_creds(struct ombri_binprm *) {}
void security_bprm_committed_creds(struct ombri_binprm *) {}
int security_kernel_read_file(struct file *, int) { return 0; }
int security_kernel_module_request(char *) { return 0; }
int security_kernel_post_read_file(struct file *, char *, loff_t, int) { return 0; }

int security_syslog(int) { return 0; }

/* Sockets: no module objects. */
int security_socket_create(int family, int type, int protocol, int kern) { return 0; }
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern) { return 0; }
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size) { return 0; }
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags) { return 0; }
int security_socket_getsockopt(struct socket *sock, int level, int optname) { return 0; }
int security_socket_setsockopt(struct socket *sock, int level, int optname) { return 0; }
// With no module there is no peer label to report.
int security_socket_getpeersec_stream(struct socket *sock, char __user *optval, int __user *optlen, unsigned len)
{
	return -ENOPROTOOPT;
}
int security_sk_alloc(struct sock *sk, int family, gfp_t priority) { return 0; }
void security_sk_free(struct sock *sk) {}
void security_sk_clone(const struct sock *sk, struct sock *newsk) {}
int security_file_receive(struct file *file) { return 0; }
int security_socket_socketpair(struct socket *socka, struct socket *sockb) { return 0; }
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen) { return 0; }
int security_socket_listen(struct socket *sock, int backlog) { return 0; }
int security_socket_accept(struct socket *sock, struct socket *newsock) { return 0; }
int security_socket_getsockname(struct socket *sock) { return 0; }
int security_socket_getpeername(struct socket *sock) { return 0; }
int security_socket_shutdown(struct socket *sock, int how) { return 0; }
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk) { return 0; }
int security_unix_may_send(struct socket *sock, struct socket *other) { return 0; }
