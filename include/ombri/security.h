/* The security hooks: the calls through which every subsystem asks the security modules
 * whether an operation may proceed, and the capability module's own rules. */
#ifndef OMBRI_SECURITY_H
#define OMBRI_SECURITY_H

#include <ombri/capability.h>
#include <ombri/types.h>
#include <ombri/uidgid.h>

typedef unsigned int fmode_t;
#ifndef __user
#define __user
#endif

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
struct file;
struct inode;
struct dentry;
struct path;
struct vfsmount;
struct qstr;
struct iattr;
struct fs_context;
struct fs_parameter;
struct kernel_siginfo;
struct kern_ipc_perm;
struct msg_msg;
struct sembuf;
struct sk_buff;
struct request_sock;
struct flowi;
struct sctp_endpoint;
struct key;
struct audit_krule;
union bpf_attr;
struct bpf_map;
struct bpf_prog;
struct bpf_prog_aux;
struct perf_event_attr;
struct perf_event;
struct kernfs_node;
struct ombri_binprm;
struct vm_area_struct;
struct socket;
struct sock;
struct msghdr;
struct sockaddr;
struct xattr;
/* A key pointer whose low bit marks possession. */
typedef struct key_ref_opaque *key_ref_t;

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
struct file;
int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
/* The capability rules of extended attributes: "security." names other than the file
 * capabilities are an administrator's; removing the file capabilities needs CAP_SETFCAP. */
int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_removexattr(struct dentry *dentry, const char *name);
/* A "security.capability" value before it is stored: checked (CAP_SETFCAP), and rewritten
 * as revision 3 unless an administrator wrote revision 2. The size to store, or an error. */
int cap_convert_nscap(struct dentry *dentry, void **ivalue, size_t size);
/* Whether a write must take the file capabilities away, and taking them. */
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_killpriv(struct dentry *dentry);
struct inode;
/* "security.capability" as the caller's namespace sees it. */
int cap_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);
/* A file system that supplies its inodes' labels itself asks for them with this flag. */
#define SECURITY_LSM_NATIVE_LABELS 1
/* The build's floor of the lowest address a program may map. */
#define CONFIG_LSM_MMAP_MIN_ADDR 32768UL
extern unsigned long dac_mmap_min_addr;
extern unsigned long mmap_min_addr;
extern int file_caps_enabled;
/* Recomputes mmap_min_addr from dac_mmap_min_addr: never below the configured floor. */
void update_mmap_min_addr(void);
struct ctl_table;
/* The vm directory's "mmap_min_addr": writing it needs CAP_SYS_RAWIO. */
int mmap_min_addr_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);
extern struct ctl_table mmap_min_addr_table[];

/* What a locked-down kernel may refuse; the reasons are the lockdown module's. */
enum lockdown_reason {
	LOCKDOWN_NONE,
	LOCKDOWN_TRACEFS,
	LOCKDOWN_TIOCSSERIAL,
	LOCKDOWN_MODULE_PARAMETERS,
	LOCKDOWN_PERF,
	LOCKDOWN_BPF_READ,
};

/* What a policy change notice says. */
enum lsm_event {
	LSM_POLICY_CHANGE,
};

/* Fills the extended attributes a new inode starts with (see security_inode_init_security). */
typedef int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array, void *fs_data);

/* Start-up: before the slab allocator exists (the early modules), and after it. */
void early_security_init(void);
int security_init(void);

struct notifier_block;
int register_blocking_lsm_notifier(struct notifier_block *nb);
int unregister_blocking_lsm_notifier(struct notifier_block *nb);
int call_blocking_lsm_notifier(enum lsm_event event, void *data);

/* The wrappers: each walks the implementations the modules registered for its hook and
 * combines their answers (0 allows; otherwise the error the caller returns). */
int security_binder_set_context_mgr(struct task_struct *mgr);
int security_binder_transaction(struct task_struct *from, struct task_struct *to);
int security_binder_transfer_binder(struct task_struct *from, struct task_struct *to);
int security_binder_transfer_file(struct task_struct *from, struct task_struct *to, struct file *file);
int security_ptrace_access_check(struct task_struct *child, unsigned int mode);
int security_ptrace_traceme(struct task_struct *parent);
int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		    kernel_cap_t *permitted);
int security_capset(struct cred *new_, const struct cred *old, const kernel_cap_t *effective,
		    const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
int security_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
int security_quotactl(int cmds, int type, int id, struct super_block *sb);
int security_quota_on(struct dentry *dentry);
int security_syslog(int type);
int security_settime64(const struct timespec64 *ts, const struct timezone *tz);
/* 0 when the overcommit policy admits pages more (they are charged), else -ENOMEM. */
int security_vm_enough_memory_mm(struct mm_struct *mm, long pages);
/* Exec: the new image's credentials, the check of each file a format is offered, and the
 * two sides of the commit. */
int security_bprm_set_creds(struct ombri_binprm *bprm);
int security_bprm_check(struct ombri_binprm *bprm);
void security_bprm_committing_creds(struct ombri_binprm *bprm);
void security_bprm_committed_creds(struct ombri_binprm *bprm);
int security_fs_context_dup(struct fs_context *fc, struct fs_context *src_fc);
/* -ENOPARAM when no module claims the parameter: it goes on to the file system. */
int security_fs_context_parse_param(struct fs_context *fc, struct fs_parameter *param);
int security_sb_alloc(struct super_block *sb);
void security_sb_free(struct super_block *sb);
void security_free_mnt_opts(void **mnt_opts);
/* Takes the modules' options out of a mount's option text into *mnt_opts. */
int security_sb_eat_lsm_opts(char *options, void **mnt_opts);
int security_sb_remount(struct super_block *sb, void *mnt_opts);
int security_sb_kern_mount(struct super_block *sb);
/* The modules' options of a superblock, appended to a mount listing's line. */
int security_sb_show_options(struct seq_file *m, struct super_block *sb);
int security_sb_statfs(struct dentry *dentry);
int security_sb_mount(const char *dev_name, const struct path *path, const char *type, unsigned long flags,
		      void *data);
int security_sb_umount(struct vfsmount *mnt, int flags);
int security_sb_pivotroot(const struct path *old_path, const struct path *new_path);
int security_sb_set_mnt_opts(struct super_block *sb, void *mnt_opts, unsigned long kern_flags,
			     unsigned long *set_kern_flags);
int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb,
			       unsigned long kern_flags, unsigned long *set_kern_flags);
int security_add_mnt_opt(const char *option, const char *val, int len, void **mnt_opts);
int security_move_mount(const struct path *from_path, const struct path *to_path);
int security_dentry_init_security(struct dentry *dentry, int mode, const struct qstr *name, void **ctx,
				  u32 *ctxlen);
int security_dentry_create_files_as(struct dentry *dentry, int mode, struct qstr *name, const struct cred *old,
				    struct cred *new_);
int security_path_notify(const struct path *path, u64 mask, unsigned int obj_type);
int security_inode_alloc(struct inode *inode);
void security_inode_free(struct inode *inode);
/* The new inode's labels: the modules' attribute (name, value) handed to initxattrs. */
int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				 initxattrs initxattrs, void *fs_data);
int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
				     const char **name, void **value, size_t *len);
/* Directory operations, attributes and extended attributes: what a module may refuse, and
 * the attribute values a module keeps itself. */
int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry);
int security_inode_unlink(struct inode *dir, struct dentry *dentry);
int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name);
int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
int security_inode_rmdir(struct inode *dir, struct dentry *dentry);
int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, unsigned long dev);
int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry, unsigned int flags);
int security_inode_readlink(struct dentry *dentry);
int security_inode_follow_link(struct dentry *dentry, struct inode *inode, bool rcu);
int security_inode_permission(struct inode *inode, int mask);
int security_inode_setattr(struct dentry *dentry, struct iattr *attr);
int security_inode_getattr(const struct path *path);
int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
				  int flags);
int security_inode_getxattr(struct dentry *dentry, const char *name);
int security_inode_listxattr(struct dentry *dentry);
int security_inode_removexattr(struct dentry *dentry, const char *name);
int security_inode_need_killpriv(struct dentry *dentry);
int security_inode_killpriv(struct dentry *dentry);
int security_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc);
int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags);
int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size);
void security_inode_getsecid(struct inode *inode, u32 *secid);
int security_inode_copy_up(struct dentry *src, struct cred **new_);
int security_inode_copy_up_xattr(const char *name);
int security_kernfs_init_security(struct kernfs_node *kn_dir, struct kernfs_node *kn);
int security_file_permission(struct file *file, int mask);
int security_file_alloc(struct file *file);
void security_file_free(struct file *file);
int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
int security_mmap_addr(unsigned long addr);
int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags);
int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot);
int security_file_lock(struct file *file, unsigned int cmd);
int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg);
void security_file_set_fowner(struct file *file);
int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig);
int security_file_receive(struct file *file);
int security_file_open(struct file *file);
int security_task_alloc(struct task_struct *task, unsigned long clone_flags);
void security_task_free(struct task_struct *task);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
int security_prepare_creds(struct cred *new_, const struct cred *old, gfp_t gfp);
void security_transfer_creds(struct cred *new_, const struct cred *old);
void security_cred_getsecid(const struct cred *c, u32 *secid);
int security_kernel_act_as(struct cred *new_, u32 secid);
int security_kernel_create_files_as(struct cred *new_, struct inode *inode);
int security_kernel_load_data(int id);
/* Whole-file reads by the kernel, before and after the read. */
int security_kernel_read_file(struct file *file, int id);
int security_kernel_post_read_file(struct file *file, char *buf, loff_t size, int id);
int security_kernel_module_request(char *kmod_name);
int security_task_fix_setuid(struct cred *new_, const struct cred *old, int flags);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
void security_task_getsecid(struct task_struct *p, u32 *secid);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_setioprio(struct task_struct *p, int ioprio);
int security_task_getioprio(struct task_struct *p);
int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_setscheduler(struct task_struct *p);
int security_task_getscheduler(struct task_struct *p);
int security_task_movememory(struct task_struct *p);
int security_task_kill(struct task_struct *p, struct kernel_siginfo *info, int sig, const struct cred *cred);
/* -ENOSYS when no module handles the option: the prctl code does. */
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
void security_task_to_inode(struct task_struct *p, struct inode *inode);
int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag);
void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid);
int security_msg_msg_alloc(struct msg_msg *msg);
void security_msg_msg_free(struct msg_msg *msg);
int security_msg_queue_alloc(struct kern_ipc_perm *msq);
void security_msg_queue_free(struct kern_ipc_perm *msq);
int security_msg_queue_associate(struct kern_ipc_perm *msq, int msqflg);
int security_msg_queue_msgctl(struct kern_ipc_perm *msq, int cmd);
int security_msg_queue_msgsnd(struct kern_ipc_perm *msq, struct msg_msg *msg, int msqflg);
int security_msg_queue_msgrcv(struct kern_ipc_perm *msq, struct msg_msg *msg, struct task_struct *target,
			      long type, int mode);
int security_shm_alloc(struct kern_ipc_perm *shp);
void security_shm_free(struct kern_ipc_perm *shp);
int security_shm_associate(struct kern_ipc_perm *shp, int shmflg);
int security_shm_shmctl(struct kern_ipc_perm *shp, int cmd);
int security_shm_shmat(struct kern_ipc_perm *shp, char __user *shmaddr, int shmflg);
int security_sem_alloc(struct kern_ipc_perm *sma);
void security_sem_free(struct kern_ipc_perm *sma);
int security_sem_associate(struct kern_ipc_perm *sma, int semflg);
int security_sem_semctl(struct kern_ipc_perm *sma, int cmd);
int security_sem_semop(struct kern_ipc_perm *sma, struct sembuf *sops, unsigned nsops, int alter);
int security_netlink_send(struct sock *sk, struct sk_buff *skb);
void security_d_instantiate(struct dentry *dentry, struct inode *inode);
/* The process-attribute files: lsm names the module that answers (null: the first). */
int security_getprocattr(struct task_struct *p, const char *lsm, char *name, char **value);
int security_setprocattr(const char *lsm, const char *name, void *value, size_t size);
int security_ismaclabel(const char *name);
int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen);
int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid);
void security_release_secctx(char *secdata, u32 seclen);
void security_inode_invalidate_secctx(struct inode *inode);
int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen);
int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen);
int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen);
/* Sockets: each hook answers 0 to allow or the error the caller returns. */
int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk);
int security_unix_may_send(struct socket *sock, struct socket *other);
int security_socket_create(int family, int type, int protocol, int kern);
int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern);
int security_socket_socketpair(struct socket *socka, struct socket *sockb);
int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen);
int security_socket_listen(struct socket *sock, int backlog);
int security_socket_accept(struct socket *sock, struct socket *newsock);
int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size);
int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags);
int security_socket_getsockname(struct socket *sock);
int security_socket_getpeername(struct socket *sock);
int security_socket_getsockopt(struct socket *sock, int level, int optname);
int security_socket_setsockopt(struct socket *sock, int level, int optname);
int security_socket_shutdown(struct socket *sock, int how);
int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb);
int security_socket_getpeersec_stream(struct socket *sock, char __user *optval, int __user *optlen, unsigned len);
int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid);
int security_sk_alloc(struct sock *sk, int family, gfp_t priority);
void security_sk_free(struct sock *sk);
void security_sk_clone(const struct sock *sk, struct sock *newsk);
void security_sk_getsecid(struct sock *sk, u32 *secid);
void security_sock_graft(struct sock *sk, struct socket *parent);
int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req);
void security_inet_conn_established(struct sock *sk, struct sk_buff *skb);
int security_secmark_relabel_packet(u32 secid);
void security_secmark_refcount_inc(void);
void security_secmark_refcount_dec(void);
void security_req_classify_flow(const struct request_sock *req, struct flowi *fl);
int security_tun_dev_alloc_security(void **security);
void security_tun_dev_free_security(void *security);
int security_tun_dev_create(void);
int security_tun_dev_attach_queue(void *security);
int security_tun_dev_attach(struct sock *sk, void *security);
int security_tun_dev_open(void *security);
int security_sctp_assoc_request(struct sctp_endpoint *ep, struct sk_buff *skb);
int security_sctp_bind_connect(struct sock *sk, int optname, struct sockaddr *address, int addrlen);
void security_sctp_sk_clone(struct sctp_endpoint *ep, struct sock *sk, struct sock *newsk);
int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags);
void security_key_free(struct key *key);
int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned perm);
int security_key_getsecurity(struct key *key, char **buffer);
int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule);
int security_audit_rule_known(struct audit_krule *krule);
int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule);
void security_audit_rule_free(void *lsmrule);
int security_bpf(int cmd, union bpf_attr *attr, unsigned int size);
int security_bpf_map(struct bpf_map *map, fmode_t fmode);
int security_bpf_prog(struct bpf_prog *prog);
int security_bpf_map_alloc(struct bpf_map *map);
void security_bpf_map_free(struct bpf_map *map);
int security_bpf_prog_alloc(struct bpf_prog_aux *aux);
void security_bpf_prog_free(struct bpf_prog_aux *aux);
int security_locked_down(enum lockdown_reason what);
int security_perf_event_open(struct perf_event_attr *attr, int type);
int security_perf_event_alloc(struct perf_event *event);
void security_perf_event_free(struct perf_event *event);
int security_perf_event_read(struct perf_event *event);
int security_perf_event_write(struct perf_event *event);
__END_DECLS

/* The path hooks are not part of this build: no module asks about paths, and a truncation
 * is asked about as the attribute change it also is. */
static inline int security_path_truncate(const struct path *) { return 0; }
static inline int security_path_chmod(const struct path *, umode_t) { return 0; }
static inline int security_path_chown(const struct path *, kuid_t, kgid_t) { return 0; }
static inline int security_path_chroot(const struct path *) { return 0; }
static inline int security_file_truncate(struct file *) { return 0; }


#endif
