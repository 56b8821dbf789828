// UTS namespaces: the identification strings, copied when a task asks for a namespace of
// its own, each namespace charged to its creator's per-user count.
#include <ombri/utsname.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/version.h>
#include <uapi/ombri/sched.h>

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
	.ns = {},
};

DECLARE_RWSEM(uts_sem);

namespace {
struct kmem_cache *uts_ns_cache;
// Proc inode numbers of namespaces: none is shown before procfs lands, so a counter.
unsigned int next_inum = 0xeffffffeU;
} // namespace

void uts_ns_init(void)
{
	uts_ns_cache = kmem_cache_create_usercopy("uts_namespace", sizeof(struct uts_namespace), 0,
						  SLAB_PANIC | SLAB_ACCOUNT, __builtin_offsetof(struct uts_namespace, name),
						  sizeof(struct new_utsname), nullptr);
}

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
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
	ns->ns.inum = __atomic_sub_fetch(&next_inum, 1, __ATOMIC_RELAXED);
	ns->ucounts = ucounts;
	ns->ns.ops = nullptr;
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
