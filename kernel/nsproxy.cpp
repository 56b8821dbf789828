// Namespace sets: the record shared by every task with the same namespaces, built anew for
// clone with CLONE_NEW* flags, for unshare and for setns. This build makes new UTS, mount,
// network and cgroup namespaces; new IPC or pid namespaces are refused.
#include <ombri/perf_event.h>
#include <ombri/nsproxy.h>
#include <ombri/cgroup.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/mnt_namespace.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/net_namespace.h>
#include <ombri/nsfs.h>
#include <ombri/proc_ns.h>
#include <ombri/pid_namespace.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/utsname.h>
#include <uapi/ombri/sched.h>

constinit struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = nullptr,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = &init_net,
	.cgroup_ns = &init_cgroup_ns,
};

namespace {

struct kmem_cache *nsproxy_cachep;
constexpr unsigned long NEW_NS_FLAGS =
	CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWCGROUP;
// The kinds this build cannot make: no System V IPC and no nested pid namespaces. They are
// refused as such whatever the caller's privilege, so the answer does not depend on
// credentials.
constexpr unsigned long UNBUILT_NS_FLAGS = CLONE_NEWIPC | CLONE_NEWPID;

struct nsproxy *nsproxy_create_set(unsigned long flags, struct task_struct *tsk, struct user_namespace *user_ns,
				   struct fs_struct *new_fs)
{
	struct nsproxy *new_nsp = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL));
	if (!new_nsp)
		return static_cast<struct nsproxy *>(ERR_PTR(-ENOMEM));
	atomic_set(&new_nsp->count, 1);
	int err;
	new_nsp->mnt_ns = copy_mnt_ns(flags, tsk->nsproxy->mnt_ns, user_ns, new_fs);
	if (IS_ERR(new_nsp->mnt_ns)) {
		err = (int)PTR_ERR(new_nsp->mnt_ns);
		goto out_ns;
	}
	new_nsp->uts_ns = copy_utsname(flags, user_ns, tsk->nsproxy->uts_ns);
	if (IS_ERR(new_nsp->uts_ns)) {
		err = (int)PTR_ERR(new_nsp->uts_ns);
		goto out_uts;
	}
	new_nsp->ipc_ns = tsk->nsproxy->ipc_ns;
	new_nsp->pid_ns_for_children = tsk->nsproxy->pid_ns_for_children;
	new_nsp->cgroup_ns = copy_cgroup_ns(flags, user_ns, tsk->nsproxy->cgroup_ns ?: &init_cgroup_ns);
	if (IS_ERR(new_nsp->cgroup_ns)) {
		err = (int)PTR_ERR(new_nsp->cgroup_ns);
		goto out_cgroup;
	}
	// A set made by hand without a network namespace keeps having none.
	new_nsp->net_ns = tsk->nsproxy->net_ns;
	if (new_nsp->net_ns || (flags & CLONE_NEWNET)) {
		new_nsp->net_ns = copy_net_ns(flags, user_ns, new_nsp->net_ns ? new_nsp->net_ns : &init_net);
		if (IS_ERR(new_nsp->net_ns)) {
			err = (int)PTR_ERR(new_nsp->net_ns);
			goto out_net;
		}
	}
	return new_nsp;
out_net:
	put_cgroup_ns(new_nsp->cgroup_ns);
out_cgroup:
	put_uts_ns(new_nsp->uts_ns);
out_uts:
	if (new_nsp->mnt_ns)
		put_mnt_ns(new_nsp->mnt_ns);
out_ns:
	kmem_cache_free(nsproxy_cachep, new_nsp);
	return static_cast<struct nsproxy *>(ERR_PTR(err));
}

} // namespace

void nsproxy_cache_init(void) { nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 8, SLAB_PANIC, nullptr); }

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old_ns = tsk->nsproxy;
	if (likely(!(flags & NEW_NS_FLAGS))) {
		get_nsproxy(old_ns);
		return 0;
	}
	if (flags & UNBUILT_NS_FLAGS)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
		return -EINVAL;
	struct nsproxy *new_ns = nsproxy_create_set(flags, tsk, &init_user_ns, tsk->fs);
	if (IS_ERR(new_ns))
		return (int)PTR_ERR(new_ns);
	tsk->nsproxy = new_ns;
	return 0;
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	(void)new_cred;
	if (!(unshare_flags & NEW_NS_FLAGS))
		return 0;
	if (unshare_flags & UNBUILT_NS_FLAGS)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *n = nsproxy_create_set(unshare_flags, current, &init_user_ns, new_fs ? new_fs : current->fs);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	*new_nsp = n;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->cgroup_ns)
		put_cgroup_ns(ns->cgroup_ns);
	if (ns->net_ns)
		put_net(ns->net_ns);
	kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_)
{
	task_lock(p);
	struct nsproxy *ns = p->nsproxy;
	p->nsproxy = new_;
	task_unlock(p);
	if (ns)
		put_nsproxy(ns);
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

// setns: the calling task joins the namespace behind a namespace file. The new set is a copy
// of the current one with that namespace installed; on any refusal the task keeps its own.
long ksys_setns(int fd, int nstype)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);
	struct ns_common *ns = static_cast<struct ns_common *>(file_inode(file)->i_private);
	long err = -EINVAL;
	if (nstype && ns->ops->type != nstype)
		goto out;
	{
		struct nsproxy *new_nsproxy = nsproxy_create_set(0, current, &init_user_ns, current->fs);
		if (IS_ERR(new_nsproxy)) {
			err = PTR_ERR(new_nsproxy);
			goto out;
		}
		err = ns->ops->install(new_nsproxy, ns);
		if (err) {
			free_nsproxy(new_nsproxy);
			goto out;
		}
		switch_task_namespaces(current, new_nsproxy);
		perf_event_namespaces(current);
	}
out:
	fput(file);
	return err;
}
