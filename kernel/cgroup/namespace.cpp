// Cgroup namespaces and what they change: paths printed relative to a namespace's root, the
// per-process "cgroup" file in proc, mount paths; the lookups of groups by path, descriptor,
// dentry and id; the fixed-point parser of controller files; and the socket glue.
#include "cgroup-internal.h"

#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/ctype.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/file.h>
#include <ombri/fs.h>
#include <ombri/kernfs.h>
#include <ombri/nsproxy.h>
#include <ombri/proc_fs.h>
#include <ombri/proc_ns.h>
#include <ombri/sched/signal.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/sched.h>

#define CGROUP_NS_INIT_INO 0xEFFFFFFBU

struct cgroup_namespace init_cgroup_ns = {
	.count = REFCOUNT_INIT(2),
	.ns = {.stashed = {}, .ops = &cgroupns_operations, .inum = CGROUP_NS_INIT_INO},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.root_cset = &init_css_set,
};

/* ---- namespaces ---- */

struct cgroup_namespace *copy_cgroup_ns(unsigned long flags, struct user_namespace *user_ns,
					struct cgroup_namespace *old_ns)
{
	BUG_ON(!old_ns);
	if (!(flags & CLONE_NEWCGROUP)) {
		get_cgroup_ns(old_ns);
		return old_ns;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return static_cast<struct cgroup_namespace *>(ERR_PTR(-EPERM));
	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_CGROUP_NAMESPACES);
	if (!ucounts)
		return static_cast<struct cgroup_namespace *>(ERR_PTR(-ENOSPC));
	// Only css_set_lock: this may run inside process creation with other locks held.
	spin_lock_irq(&css_set_lock);
	struct css_set *cset = task_css_set(current);
	get_css_set(cset);
	spin_unlock_irq(&css_set_lock);
	auto *new_ns = static_cast<struct cgroup_namespace *>(kzalloc(sizeof(struct cgroup_namespace), GFP_KERNEL));
	int ret;
	if (!new_ns) {
		ret = -ENOMEM;
		goto err;
	}
	ret = proc_alloc_inum(&new_ns->ns.inum);
	if (ret) {
		kfree(new_ns);
		goto err;
	}
	refcount_set(&new_ns->count, 1);
	new_ns->ns.ops = &cgroupns_operations;
	new_ns->user_ns = get_user_ns(user_ns);
	new_ns->ucounts = ucounts;
	new_ns->root_cset = cset;
	return new_ns;
err:
	put_css_set(cset);
	dec_ucount(ucounts, UCOUNT_CGROUP_NAMESPACES);
	return static_cast<struct cgroup_namespace *>(ERR_PTR(ret));
}

void free_cgroup_ns(struct cgroup_namespace *ns)
{
	put_css_set(ns->root_cset);
	dec_ucount(ns->ucounts, UCOUNT_CGROUP_NAMESPACES);
	put_user_ns(ns->user_ns);
	proc_free_inum(ns->ns.inum);
	kfree(ns);
}

namespace {

struct cgroup_namespace *to_cg_ns(struct ns_common *ns) { return container_of(ns, struct cgroup_namespace, ns); }

struct ns_common *cgroupns_get(struct task_struct *task)
{
	struct cgroup_namespace *ns = nullptr;
	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->cgroup_ns;
		get_cgroup_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

void cgroupns_put(struct ns_common *ns) { put_cgroup_ns(to_cg_ns(ns)); }

int cgroupns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct cgroup_namespace *cgroup_ns = to_cg_ns(ns);
	if (!ns_capable(current_user_ns(), CAP_SYS_ADMIN) || !ns_capable(cgroup_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (cgroup_ns == nsproxy->cgroup_ns)
		return 0;
	get_cgroup_ns(cgroup_ns);
	put_cgroup_ns(nsproxy->cgroup_ns);
	nsproxy->cgroup_ns = cgroup_ns;
	return 0;
}

struct user_namespace *cgroupns_owner(struct ns_common *ns) { return to_cg_ns(ns)->user_ns; }

} // namespace

const struct proc_ns_operations cgroupns_operations = {
	.name = "cgroup",
	.real_ns_name = nullptr,
	.type = CLONE_NEWCGROUP,
	.get = cgroupns_get,
	.put = cgroupns_put,
	.install = cgroupns_install,
	.owner = cgroupns_owner,
	.get_parent = nullptr,
};

/* ---- paths ---- */

struct cgroup *current_cgns_cgroup_from_root(struct cgroup_root *root)
{
	struct css_set *cset = current_cgroup_ns()->root_cset;
	return cset_cgroup_from_root(cset, root);
}

int cgroup_path_ns_locked(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	struct cgroup *root = cset_cgroup_from_root(ns->root_cset, cgrp->root);
	return kernfs_path_from_node(cgrp->kn, root->kn, buf, buflen);
}

int cgroup_path_ns(struct cgroup *cgrp, char *buf, size_t buflen, struct cgroup_namespace *ns)
{
	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	int ret = cgroup_path_ns_locked(cgrp, buf, buflen, ns);
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(cgroup_path_ns);

int task_cgroup_path(struct task_struct *task, char *buf, size_t buflen)
{
	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	struct cgroup_root *root = nullptr, *r;
	// The legacy hierarchy with the smallest id; there is none without legacy mounts.
	list_for_each_entry(r, &cgroup_roots, root_list)
	{
		if (r == &cgrp_dfl_root || r->hierarchy_id < 1)
			continue;
		if (!root || r->hierarchy_id < root->hierarchy_id)
			root = r;
	}
	int ret;
	if (root) {
		struct cgroup *cgrp = task_cgroup_from_root(task, root);
		ret = cgroup_path_ns_locked(cgrp, buf, buflen, &init_cgroup_ns);
	} else {
		ret = (int)strlen("/");
		if (buflen > 1)
			memcpy(buf, "/", 2);
		else if (buflen)
			buf[0] = '\0';
	}
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(task_cgroup_path);

int proc_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *tsk)
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	int retval = 0;
	mutex_lock(&cgroup_mutex);
	spin_lock_irq(&css_set_lock);
	struct cgroup_root *root;
	list_for_each_entry(root, &cgroup_roots, root_list)
	{
		// The default hierarchy is shown once it was first mounted.
		if (root == &cgrp_dfl_root && !READ_ONCE(cgrp_dfl_visible))
			continue;
		seq_printf(m, "%d:", root->hierarchy_id);
		if (root != &cgrp_dfl_root) {
			struct cgroup_subsys *ss;
			int ssid, count = 0;
			for_each_subsys(ss, ssid) if (root->subsys_mask & (1U << ssid))
				seq_printf(m, "%s%s", count++ ? "," : "", ss->legacy_name);
			if (strlen(root->name))
				seq_printf(m, "%sname=%s", count ? "," : "", root->name);
		}
		seq_putc(m, ':');
		struct cgroup *cgrp = task_cgroup_from_root(tsk, root);
		// An exiting task of a legacy hierarchy is shown at the top; on the default one
		// a zombie keeps reporting its group.
		if (cgroup_on_dfl(cgrp) || !(tsk->flags & PF_EXITING)) {
			retval = cgroup_path_ns_locked(cgrp, buf, PATH_MAX, current_cgroup_ns());
			if (retval >= PATH_MAX)
				retval = -ENAMETOOLONG;
			if (retval < 0)
				goto out_unlock;
			seq_puts(m, buf);
		} else {
			seq_puts(m, "/");
		}
		if (cgroup_on_dfl(cgrp) && !(cgrp->self.flags & CSS_ONLINE))
			seq_puts(m, " (deleted)\n");
		else
			seq_putc(m, '\n');
	}
	retval = 0;
out_unlock:
	spin_unlock_irq(&css_set_lock);
	mutex_unlock(&cgroup_mutex);
	kfree(buf);
	return retval;
}

int cgroup_show_path(struct seq_file *sf, struct kernfs_node *kf_node, struct kernfs_root *kf_root)
{
	char *buf = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!buf)
		return -ENOMEM;
	struct cgroup *kf_cgroup = static_cast<struct cgroup *>(kf_root->kn->priv);
	spin_lock_irq(&css_set_lock);
	struct cgroup *ns_cgroup = current_cgns_cgroup_from_root(kf_cgroup->root);
	int len = kernfs_path_from_node(kf_node, ns_cgroup->kn, buf, PATH_MAX);
	spin_unlock_irq(&css_set_lock);
	if (len >= PATH_MAX)
		len = -ERANGE;
	else if (len > 0) {
		seq_escape(sf, buf, " \t\n\\");
		len = 0;
	}
	kfree(buf);
	return len;
}

/* ---- lookups ---- */

struct cgroup *cgroup_get_from_path(const char *path)
{
	struct cgroup *cgrp;
	mutex_lock(&cgroup_mutex);
	struct kernfs_node *kn = kernfs_walk_and_get(cgrp_dfl_root.cgrp.kn, path);
	if (kn) {
		if (kernfs_type(kn) == KERNFS_DIR) {
			cgrp = static_cast<struct cgroup *>(kn->priv);
			cgroup_get(cgrp);
		} else {
			cgrp = static_cast<struct cgroup *>(ERR_PTR(-ENOTDIR));
		}
		kernfs_put(kn);
	} else {
		cgrp = static_cast<struct cgroup *>(ERR_PTR(-ENOENT));
	}
	mutex_unlock(&cgroup_mutex);
	return cgrp;
}
EXPORT_SYMBOL_GPL(cgroup_get_from_path);

struct cgroup_subsys_state *css_tryget_online_from_dir(struct dentry *dentry, struct cgroup_subsys *ss)
{
	struct kernfs_node *kn = kernfs_node_from_dentry(dentry);
	struct file_system_type *s_type = dentry->d_sb->s_type;
	struct cgroup_subsys_state *css = nullptr;
	// A group directory of either hierarchy type.
	if ((s_type != &cgroup2_fs_type && s_type != &cgroup_fs_type) || !kn || kernfs_type(kn) != KERNFS_DIR)
		return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-EBADF));
	rcu_read_lock();
	// The pointer is cleared when the group is released.
	struct cgroup *cgrp = static_cast<struct cgroup *>(READ_ONCE(kn->priv));
	if (cgrp)
		css = cgroup_css(cgrp, ss);
	if (!css || !css_tryget_online(css))
		css = static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOENT));
	rcu_read_unlock();
	return css;
}

struct cgroup *cgroup_get_from_fd(int fd)
{
	struct file *f = fget_raw((unsigned int)fd);
	if (!f)
		return static_cast<struct cgroup *>(ERR_PTR(-EBADF));
	struct cgroup_subsys_state *css = css_tryget_online_from_dir(f->f_path.dentry, nullptr);
	fput(f);
	if (IS_ERR(css))
		return static_cast<struct cgroup *>((void *)css);
	struct cgroup *cgrp = css->cgroup;
	if (!cgroup_on_dfl(cgrp)) {
		cgroup_put(cgrp);
		return static_cast<struct cgroup *>(ERR_PTR(-EBADF));
	}
	return cgrp;
}
EXPORT_SYMBOL_GPL(cgroup_get_from_fd);

/* ---- fixed-point numbers ---- */

namespace {
// 10^n, or false when it does not fit.
bool power_of_ten(unsigned int n, s64 *out)
{
	s64 v = 1;
	for (unsigned int i = 0; i < n; i++)
		if (__builtin_mul_overflow(v, 10, &v))
			return false;
	*out = v;
	return true;
}
} // namespace

// "whole[.fraction]" as whole x 10^dec_shift + fraction, the fraction rounded half up to
// dec_shift digits. The whole part's sign covers the fraction too ("-0.5" is minus a
// half), nothing may follow the number, and a value that does not fit is refused.
int cgroup_parse_float(const char *input, unsigned int dec_shift, s64 *v)
{
	const char *p = skip_spaces(input);
	bool negative = false;
	if (*p == '+' || *p == '-')
		negative = *p++ == '-';
	if (!isdigit(*p))
		return -EINVAL;
	s64 whole = 0;
	for (; isdigit(*p); p++)
		if (__builtin_mul_overflow(whole, 10, &whole) || __builtin_add_overflow(whole, *p - '0', &whole))
			return -ERANGE;
	s64 frac = 0;
	if (*p == '.') {
		p++;
		const char *f = skip_spaces(p);
		if (*f == '-')
			return -EINVAL;
		if (*f == '+')
			f++;
		if (isdigit(*f)) {
			// The first dec_shift digits count; the next one rounds; the rest only have
			// to be digits.
			unsigned int flen = 0;
			bool round_up = false;
			for (; isdigit(*f); f++, flen++) {
				if (flen < dec_shift) {
					if (__builtin_mul_overflow(frac, 10, &frac) ||
					    __builtin_add_overflow(frac, *f - '0', &frac))
						return -ERANGE;
				} else if (flen == dec_shift) {
					round_up = *f >= '5';
				}
			}
			if (flen < dec_shift) {
				s64 scale;
				if (!power_of_ten(dec_shift - flen, &scale) || __builtin_mul_overflow(frac, scale, &frac))
					return -ERANGE;
			}
			frac += round_up;
			p = f;
		}
	}
	if (*p != '\0')
		return -EINVAL;
	s64 scale, result;
	if (!power_of_ten(dec_shift, &scale) || __builtin_mul_overflow(whole, scale, &result) ||
	    __builtin_add_overflow(result, frac, &result))
		return -ERANGE;
	*v = negative ? -result : result;
	return 0;
}
EXPORT_SYMBOL_GPL(cgroup_parse_float);

/* ---- sockets ---- */

void cgroup_sk_alloc(struct sock_cgroup_data *skcd)
{
	// A socket made in interrupt context belongs to no task's group.
	if (in_interrupt())
		return;
	rcu_read_lock();
	for (;;) {
		struct css_set *cset = task_css_set(current);
		// A group between losing its last reference and being released cannot be taken:
		// the task is being moved out of it, so look again.
		if (likely(cgroup_tryget(cset->dfl_cgrp))) {
			skcd->val = (u64)(unsigned long)cset->dfl_cgrp;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
}

void cgroup_sk_clone(struct sock_cgroup_data *skcd)
{
	if (skcd->val) {
		if (skcd->val & SOCK_CGROUP_NO_REFCNT)
			return;
		// The group may be removed already: a plain reference is all it needs.
		cgroup_get(sock_cgroup_ptr(skcd));
	}
}

void cgroup_sk_free(struct sock_cgroup_data *skcd)
{
	if (!skcd->val || (skcd->val & SOCK_CGROUP_NO_REFCNT))
		return;
	cgroup_put(sock_cgroup_ptr(skcd));
}
