// Per-user accounting records: one per uid that owns live credentials, shared through a
// 128-bucket hash under one lock. A record is in its bucket exactly while its count is above
// zero: the count reaches zero only with the lock held and the record leaves its chain
// before the lock goes, so a lookup never finds a dying record or two records for one uid.
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/sched_user.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

// uid 0's record is static and never freed: one reference of its own keeps it above zero.
// Its rate limit has interval and burst 0, so it never limits.
struct user_struct root_user = {
	.__count = REFCOUNT_INIT(1),
	.processes = ATOMIC_INIT(1),
	.sigpending = ATOMIC_INIT(0),
	.epoll_watches = ATOMIC_LONG_INIT(0),
	.locked_shm = 0,
	.unix_inflight = 0,
	.pipe_bufs = ATOMIC_LONG_INIT(0),
	.uidhash_node = {},
	.uid = GLOBAL_ROOT_UID,
	.locked_vm = ATOMIC_LONG_INIT(0),
	.ratelimit = RATELIMIT_STATE_INIT(root_user.ratelimit, 0, 0),
	.reserved = {},
};

namespace {

struct kmem_cache *uid_cachep;
struct hlist_head uidhash_table[UIDHASH_SZ];
// Taken with interrupts off: the last reference may be dropped from any context.
DEFINE_SPINLOCK(uidhash_lock);

void uid_hash_insert(struct user_struct *up, struct hlist_head *hashent)
{
	hlist_add_head(&up->uidhash_node, hashent);
}

void uid_hash_remove(struct user_struct *up)
{
	hlist_del_init(&up->uidhash_node);
}

// Under uidhash_lock.
struct user_struct *uid_hash_find(kuid_t uid, struct hlist_head *hashent)
{
	for (struct hlist_node *n = hashent->first; n; n = n->next) {
		struct user_struct *user = hlist_entry(n, struct user_struct, uidhash_node);
		if (uid_eq(user->uid, uid)) {
			refcount_inc(&user->__count);
			return user;
		}
	}
	return nullptr;
}

} // namespace

struct hlist_head *uidhashentry(kuid_t uid)
{
	return &uidhash_table[__uidhashfn(__kuid_val(uid))];
}

struct user_struct *find_user(kuid_t uid)
{
	unsigned long flags;
	spin_lock_irqsave(&uidhash_lock, flags);
	struct user_struct *ret = uid_hash_find(uid, uidhashentry(uid));
	spin_unlock_irqrestore(&uidhash_lock, flags);
	return ret;
}

void free_uid(struct user_struct *up)
{
	unsigned long flags;
	if (!up)
		return;
	if (refcount_dec_and_lock_irqsave(&up->__count, &uidhash_lock, &flags)) {
		uid_hash_remove(up);
		spin_unlock_irqrestore(&uidhash_lock, flags);
		kmem_cache_free(uid_cachep, up);
	}
}

struct user_struct *alloc_uid(kuid_t uid)
{
	struct hlist_head *hashent = uidhashentry(uid);

	spin_lock_irq(&uidhash_lock);
	struct user_struct *up = uid_hash_find(uid, hashent);
	spin_unlock_irq(&uidhash_lock);
	if (up)
		return up;

	// The allocation may sleep, so it happens unlocked and the lookup is repeated.
	struct user_struct *new_ = (struct user_struct *)kmem_cache_zalloc(uid_cachep, GFP_KERNEL);
	if (!new_)
		return nullptr;
	new_->uid = uid;
	refcount_set(&new_->__count, 1);
	ratelimit_state_init(&new_->ratelimit, HZ, 100);
	ratelimit_set_flags(&new_->ratelimit, RATELIMIT_MSG_ON_RELEASE);

	spin_lock_irq(&uidhash_lock);
	up = uid_hash_find(uid, hashent);
	if (up) {
		spin_unlock_irq(&uidhash_lock);
		kmem_cache_free(uid_cachep, new_);
		return up;
	}
	uid_hash_insert(new_, hashent);
	spin_unlock_irq(&uidhash_lock);
	return new_;
}

int user_accounting_init(void)
{
	uid_cachep = kmem_cache_create("uid_cache", sizeof(struct user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				       nullptr);
	for (int n = 0; n < UIDHASH_SZ; ++n)
		INIT_HLIST_HEAD(&uidhash_table[n]);
	spin_lock_irq(&uidhash_lock);
	uid_hash_insert(&root_user, uidhashentry(GLOBAL_ROOT_UID));
	spin_unlock_irq(&uidhash_lock);
	return 0;
}
subsys_initcall(user_accounting_init);
