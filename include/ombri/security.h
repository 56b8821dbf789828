/* The security hooks: the calls through which every subsystem asks the security modules
 * whether an operation may proceed, and the capability module's own rules. */
#ifndef OMBRI_SECURITY_H
#define OMBRI_SECURITY_H

#include <ombri/capability.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

struct seq_file;
struct super_block;
struct cred;
struct task_struct;
struct mm_struct;
struct rlimit;
struct user_namespace;
struct timespec64;
struct timezone;
struct fown_struct;

/* Which set*id call asks security_task_fix_setuid. */
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

/* prlimit64's questions about another task's limits. */
#define LSM_PRLIMIT_READ 1
#define LSM_PRLIMIT_WRITE 2

/* How ptrace-style access is checked. */
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10

__BEGIN_DECLS
/* The capability module's rules. */
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int cap_settime(const struct timespec64 *ts, const struct timezone *tz);
int cap_ptrace_access_check(struct task_struct *child, unsigned int mode);
int cap_ptrace_traceme(struct task_struct *parent);
int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted);
int cap_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int cap_task_fix_setuid(struct cred *new_, const struct cred *old, int flags);
struct ombri_binprm;
/* The capability rules of an exec: file capabilities, root's privilege, set-id held back
 * under a tracer or no-new-privileges, the ambient set, the secure-execution flag. */
int cap_bprm_set_creds(struct ombri_binprm *bprm);
/* A file's capabilities as the kernel uses them. */
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
	kuid_t rootid;
};
struct dentry;
/* Reads "security.capability" of the dentry's inode: 0, -ENODATA for none (or another
 * root's), -EINVAL for a malformed value, or the read's error. */
int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_task_setscheduler(struct task_struct *p);
int cap_task_setioprio(struct task_struct *p, int ioprio);
int cap_task_setnice(struct task_struct *p, int nice);
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(void *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;
extern int file_caps_enabled;
/* Recomputes mmap_min_addr from dac_mmap_min_addr: never below the configured floor. */
void update_mmap_min_addr(void);
struct ctl_table;
/* The vm directory's "mmap_min_addr": writing it needs CAP_SYS_RAWIO. */
int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table mmap_min_addr_table[];

/* The hooks. */
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
int security_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_syslog(int type);
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);
int security_mmap_addr(unsigned long addr);
/* 0 when the overcommit policy admits pages more (they are charged), else -ENOMEM. */
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
struct vm_area_struct;
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp);
void security_transfer_creds(struct cred *new_, const struct cred *old);
int security_kernel_act_as(struct cred *new_, u32 secid);
/* Exec: the new image's credentials, the check of each file a format is offered, and the
 * two sides of the commit. */
struct ombri_binprm;
int security_bprm_set_creds(struct ombri_binprm *bprm);
int security_bprm_check(struct ombri_binprm *bprm);
void security_bprm_committing_creds(struct ombri_binprm *bprm);
void security_bprm_committed_creds(struct ombri_binprm *bprm);
/* Whole-file reads by the kernel, before and after the read. */
int security_kernel_read_file(struct file *file, int id);
int security_kernel_module_request(char *kmod_name);
int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, int id);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
int security_task_fix_setuid(struct cred *new_, const struct cred *old, int flags);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setioprio(struct task_struct *p, int ioprio);
int security_task_getioprio(struct task_struct *p);
int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
struct dentry;
struct inode;
struct path;
struct vfsmount;
int security_inode_permission(struct inode *inode, int mask);
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu);
struct iattr;
/* Directory operations, attributes and extended attributes: what a module may refuse, and
 * the attribute values a module keeps itself. */
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, unsigned long dev);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_inode_readlink(struct dentry *dentry);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_getattr(const struct path *path);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct dentry *dentry);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
int security_sb_statfs(struct dentry *dentry);
/* The modules' options of a superblock, appended to a mount listing's line. */
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data);
struct file;
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_file_open(struct file *file);
int security_file_permission(struct file *file, int mask);
int security_path_truncate(const struct path *path);
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_path_chmod(const struct path *path, umode_t mode);
int security_path_chown(const struct path *path, kuid_t uid, kgid_t gid);
int security_path_chroot(const struct path *path);
int security_path_notify(const struct path *path, u64 mask, unsigned int obj_type);
int security_file_truncate(struct file *file);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int security_file_lock(struct file *file, unsigned int cmd);
void security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int security_sb_umount(struct vfsmount *mnt, int flags);
int security_sb_pivotroot(const struct path *old_path, const struct path *new_path);
int security_move_mount(const struct path *from_path, const struct path *to_path);
struct kernfs_node;
int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn);
/* What a locked-down kernel may refuse; the reasons are the lockdown module's. */
enum lockdown_reason {
	LOCKDOWN_NONE,
	LOCKDOWN_TRACEFS,
	LOCKDOWN_TIOCSSERIAL,
	LOCKDOWN_MODULE_PARAMETERS,
};
int security_locked_down(enum lockdown_reason what);
/* When defined (host tests), the answer of security_locked_down: a lockdown played by a test. */
extern int lockdown_test_switch(enum lockdown_reason what) __attribute__((weak));
/* Sockets: each hook answers 0 to allow or the error the caller returns. */
struct socket;
struct sock;
struct msghdr;
struct sockaddr;
int security_socket_create(int family, int type, int protocol, int kern);
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int security_socket_getsockopt(struct socket *sock, int level, int optname);
int security_socket_setsockopt(struct socket *sock, int level, int optname);
int security_socket_getpeersec_stream(struct socket *sock, char __user *optval, int __user *optlen, unsigned len);
int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
int security_file_receive(struct file *file);
int security_socket_socketpair(struct socket *socka, struct socket *sockb);
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_listen(struct socket *sock, int backlog);
int security_socket_accept(struct socket *sock, struct socket *newsock);
int security_socket_getsockname(struct socket *sock);
int security_socket_getpeername(struct socket *sock);
int security_socket_shutdown(struct socket *sock, int how);
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int security_unix_may_send(struct socket *sock, struct socket *other);
__END_DECLS

#endif
