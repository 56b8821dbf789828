// UTS namespaces: the identification strings, copied when a task asks for a namespace of
// its own, each namespace charged to its creator's per-user count.
#include <ombri/utsname.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/capability.h>
#include <ombri/kernel.h>
#include <ombri/nsproxy.h>
#include <ombri/proc_ns.h>
#include <ombri/task.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/version.h>
#include <uapi/ombri/sched.h>

// Keeps UTS namespaces alive, copies them and switches tasks between them. copy_utsname either
// shares the old namespace or builds a new one from its strings, and free_uts_ns gives back what
// that copy charged and pinned. The utsns_operations table serves lookup and switching through the
// embedded ns_common. The kref governs lifetime, while uts_sem keeps a copy of the strings from
// mixing with a writer's change.
constinit struct uts_namespace init_uts_ns = {
	.kref = {REFCOUNT_INIT(2)},
	.name =
		{
			.sysname = "Ombri",
			.nodename = "(none)",
			.release = OMBRI_RELEASE,
			.version = "#1 SMP PREEMPT " OMBRI_BUILD_DATE,
			.machine = "aarch64",
			.domainname = "(none)",
		},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = {.stashed = {}, .ops = &utsns_operations, .inum = 0xeffffffeU},
};

DECLARE_RWSEM(uts_sem);

namespace {
struct kmem_cache *uts_ns_cache;
// Proc inode numbers of namespaces: none is shown before procfs lands, so a counter.
unsigned int next_inum = 0xeffffffeU; // the initial namespace's own
} // namespace

void uts_ns_init(void)
{
	// The usercopy window covers the name field alone, so a checked user copy cannot reach the
	// reference count or the pointers beside it.
	uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(struct uts_namespace), 0,
						  SLAB_PANIC | SLAB_ACCOUNT, __builtin_offsetof(struct uts_namespace, name),
						  sizeof(struct new_utsname), nullptr);
}

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
	// This reference is the one returned when the namespace is shared; on the other paths it only
	// pins old_ns for the copy and is dropped at out.
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;
	struct uts_namespace *ns;
	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
	if (!ucounts) {
		ns = static_cast<struct uts_namespace *>(ERR_PTR(-ENOSPC));
		goto out;
	}
	ns = static_cast<struct uts_namespace *>(kmem_cache_alloc(uts_ns_cache, GFP_KERNEL));
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		ns = static_cast<struct uts_namespace *>(ERR_PTR(-ENOMEM));
		goto out;
	}
	kref_init(&ns->kref);
	atomic_long_set(&ns->ns.stashed, 0);
	// Counts down from the initial number, so the first copy gets 0xeffffffd.
	ns->ns.inum = __atomic_sub_fetch(&next_inum, 1, __ATOMIC_RELAXED);
	ns->ucounts = ucounts;
	ns->ns.ops = &utsns_operations;
	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	ns->user_ns = get_user_ns(user_ns);
	up_read(&uts_sem);
out:
	put_uts_ns(old_ns);
	return ns;
}

void free_uts_ns(struct kref *kref)
{
	struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(uts_ns_cache, ns);
}

// --- the "uts" namespace operations ---

static inline struct uts_namespace *to_uts_ns(struct ns_common *ns) { return container_of(ns, struct uts_namespace, ns); }

static struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;
	// The task lock keeps nsproxy in place until the reference is taken; a task without one yields
	// null.
	task_lock(task);
	struct nsproxy *nsproxy = task->nsproxy;
	if (nsproxy) {
		ns = nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void utsns_put(struct ns_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(struct nsproxy *nsproxy, struct ns_common *new_)
{
	struct uts_namespace *ns = to_uts_ns(new_);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	// Taking the new reference before dropping the old keeps the count above zero when both are
	// the same namespace.
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

static struct user_namespace *utsns_owner(struct ns_common *ns) { return to_uts_ns(ns)->user_ns; }

const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.real_ns_name = nullptr,
	.type = CLONE_NEWUTS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.get_parent = nullptr,
};
