// Per-user counts of namespaces and inotify objects, bounded at each level of user
// namespace by that namespace's limits.
#include <ombri/user_namespace.h>
#include <ombri/bug.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/sysctl.h>
#include <ombri/spinlock.h>

// Charges a user's objects against limits at each user namespace from the one given up to this
// root, whose null ucounts pointer ends the walk. A record, keyed by namespace and uid, holds one
// counter per type and is found through a hash. Charging takes a reference on the first record and
// raises that type's counter at each level; uncharging reverses both. The spinlock covers lookup
// and lifetime, while the counters themselves are atomics changed without it.
struct user_namespace init_user_ns = {
	.ucount_max = {[0 ... UCOUNT_COUNTS - 1] = 0x7fffffff},
	.parent = nullptr,
	.ucounts = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
};

namespace {

constexpr unsigned UCOUNTS_HASHTABLE_BITS = 10;
struct hlist_head ucounts_hashtable[1 << UCOUNTS_HASHTABLE_BITS];
// Guards the hash and every record's count; taken with interrupts off.
DEFINE_SPINLOCK(ucounts_lock);

// Multiplication mixes the key into the high bits, so the top 10 of 64 pick one of the 1024
// buckets.
struct hlist_head *ucounts_hashentry(struct user_namespace *ns, kuid_t uid)
{
	u64 key = ((unsigned long)ns + uid.val) * 0x61c8864680b583ebULL;
	return &ucounts_hashtable[key >> (64 - UCOUNTS_HASHTABLE_BITS)];
}

// The caller holds ucounts_lock; no reference is taken here.
struct ucounts *find_ucounts(struct user_namespace *ns, kuid_t uid, struct hlist_head *hashent)
{
	struct ucounts *ucounts;
	hlist_for_each_entry(ucounts, hashent, node)
		if (ucounts->uid.val == uid.val && ucounts->ns == ns)
			return ucounts;
	return nullptr;
}

// Returns the record with its count raised, or null when memory runs out or the count is already
// INT_MAX.
struct ucounts *get_ucounts(struct user_namespace *ns, kuid_t uid)
{
	struct hlist_head *hashent = ucounts_hashentry(ns, uid);
	spin_lock_irq(&ucounts_lock);
	struct ucounts *ucounts = find_ucounts(ns, uid, hashent);
	if (!ucounts) {
		// A GFP_KERNEL allocation may sleep, so the lock is dropped first.
		spin_unlock_irq(&ucounts_lock);
		struct ucounts *new_ = static_cast<struct ucounts *>(kzalloc(sizeof(*new_), GFP_KERNEL));
		if (!new_)
			return nullptr;
		new_->ns = ns;
		new_->uid = uid;
		new_->count = 0;
		spin_lock_irq(&ucounts_lock);
		// Another task may have added the same key while the lock was free; a second record would
		// split the user's counts.
		ucounts = find_ucounts(ns, uid, hashent);
		if (ucounts) {
			kfree(new_);
		} else {
			// Goes in with count 0, but the lock stays held until the increment below, so nobody
			// else sees it at 0.
			hlist_add_head(&new_->node, hashent);
			ucounts = new_;
		}
	}
	if (ucounts->count == INT_MAX)
		ucounts = nullptr;
	else
		ucounts->count += 1;
	spin_unlock_irq(&ucounts_lock);
	return ucounts;
}

// A record still in use sets the local pointer to null, which makes the final kfree do nothing.
void put_ucounts(struct ucounts *ucounts)
{
	unsigned long flags;
	spin_lock_irqsave(&ucounts_lock, flags);
	ucounts->count -= 1;
	if (!ucounts->count)
		hlist_del_init(&ucounts->node);
	else
		ucounts = nullptr;
	spin_unlock_irqrestore(&ucounts_lock, flags);
	kfree(ucounts);
}

// With u = 5, a count of 4 becomes 5 and the next call fails; a limit of 0 refuses all. A lost
// exchange reloads c, so the limit is tested again.
bool atomic_inc_below(atomic_t *v, int u)
{
	int c = atomic_read(v);
	for (;;) {
		if (unlikely(c >= u))
			return false;
		if (atomic_try_cmpxchg(v, &c, c + 1))
			return true;
	}
}

// The counter less one unless it is 0 already; the value it would have had.
int atomic_dec_unless_zero(atomic_t *v)
{
	int c = atomic_read(v);
	do {
		if (c <= 0)
			return c - 1;
	} while (!atomic_try_cmpxchg(v, &c, c - 1));
	return c - 1;
}

} // namespace


struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type)
{
	struct ucounts *ucounts = get_ucounts(ns, uid), *iter, *bad;
	struct user_namespace *tns;
	if (!ucounts)
		return nullptr;
	for (iter = ucounts; iter; iter = tns->ucounts) {
		tns = iter->ns;
		if (!atomic_inc_below(&iter->ucount[type], tns->ucount_max[type]))
			goto fail;
	}
	return ucounts;
fail:
	// Levels below the refusing one were already raised and are lowered again; the refusing level
	// never was.
	bad = iter;
	for (iter = ucounts; iter != bad; iter = iter->ns->ucounts)
		atomic_dec(&iter->ucount[type]);
	put_ucounts(ucounts);
	return nullptr;
}

void dec_ucount(struct ucounts *ucounts, enum ucount_type type)
{
	for (struct ucounts *iter = ucounts; iter; iter = iter->ns->ucounts) {
		// A counter already at 0 yields -1, which triggers the warning and leaves it at 0.
		int dec = atomic_dec_unless_zero(&iter->ucount[type]);
		WARN_ON_ONCE(dec < 0);
	}
	// Comes after the walk because it may free the record the walk starts from.
	put_ucounts(ucounts);
}

namespace {
// Bounds for proc_dointvec_minmax, which rejects a write outside 0 to INT_MAX.
int ucount_zero = 0, ucount_int_max = INT_MAX;
} // namespace

// The "user" directory's limits of the initial user namespace.
#define UCOUNT_ENTRY(name, type) \
	{name, &init_user_ns.ucount_max[type], sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr, &ucount_zero, &ucount_int_max}
// Lowering a limit below current use removes nothing; it only refuses further charges. The empty
// entry ends the table.
struct ctl_table user_table[] = {
	UCOUNT_ENTRY("max_user_namespaces", UCOUNT_USER_NAMESPACES),
	UCOUNT_ENTRY("max_pid_namespaces", UCOUNT_PID_NAMESPACES),
	UCOUNT_ENTRY("max_uts_namespaces", UCOUNT_UTS_NAMESPACES),
	UCOUNT_ENTRY("max_ipc_namespaces", UCOUNT_IPC_NAMESPACES),
	UCOUNT_ENTRY("max_net_namespaces", UCOUNT_NET_NAMESPACES),
	UCOUNT_ENTRY("max_mnt_namespaces", UCOUNT_MNT_NAMESPACES),
	UCOUNT_ENTRY("max_cgroup_namespaces", UCOUNT_CGROUP_NAMESPACES),
	UCOUNT_ENTRY("max_inotify_instances", UCOUNT_INOTIFY_INSTANCES),
	UCOUNT_ENTRY("max_inotify_watches", UCOUNT_INOTIFY_WATCHES),
	{},
};
