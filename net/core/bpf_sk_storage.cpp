// Socket-local storage: one value per (map, socket), kept with the socket. A socket that
// has any value owns a small storage object listing its elements and caching, per map,
// the last value found; each map keeps hash buckets of its elements so that freeing the map
// can take them off every socket. Readers use RCU; writers take the socket's storage lock,
// then a bucket's lock.
#include <ombri/atomic.h>
#include <ombri/bpf.h>
#include <ombri/btf.h>
#include <ombri/capability.h>
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/filter_skb.h>
#include <ombri/hash.h>
#include <ombri/list.h>
#include <ombri/log2.h>
#include <ombri/net.h>
#include <ombri/net_core.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <uapi/ombri/btf.h>
#include <uapi/ombri/capability.h>

namespace {

// Program helpers and the map operations keyed by a socket descriptor both end in value_find,
// value_store and value_delete; the socket layer adds clone and free. A new element is charged to
// the socket, linked into a bucket, then into the owner's list. Removal also starts with the
// bucket, because unlinking from the owner queues the element for freeing. Lookups walk the lists
// without a lock, so callers must stay in an RCU read section while they use a returned value.
constexpr u32 kCacheSize = 16;
constexpr u32 kElemHeader = 128;
// Element sizes are kept in a u16. The largest value, 65407 bytes, plus the 128-byte header gives
// exactly 65535; one byte more would wrap to 0.
constexpr u32 kMaxValueSize = 65535 - kElemHeader;

struct sk_value_map;

// The value part of an element: its map, then the value bytes.
struct sk_value_data {
	struct sk_value_map *value_map;
	u8 data[] __attribute__((aligned(8)));
};

struct sk_value_owner;

// Sits on two lists, each with its own lock, because either the map or the socket may go first. An
// unhashed node shows that this side has already let go, which is how racing removers avoid
// freeing an element twice.
struct sk_value_elem {
	struct hlist_node bucket_link;
	struct hlist_node owner_link;
	struct sk_value_owner *owner;
	struct rcu_head free_rcu;
	struct sk_value_data sdata __attribute__((aligned(64)));
};
static_assert(__builtin_offsetof(struct sk_value_elem, sdata) == 64, "the value starts a cache line");

struct sk_value_owner {
	// Indexed by a map's cache_slot. Several maps can share a slot, so an entry counts as a hit
	// only after its value_map has been compared.
	struct sk_value_data *value_cache[kCacheSize]; // RCU
	struct hlist_head elems;
	struct sock *owner_sk;
	struct rcu_head free_rcu;
	spinlock_t owner_lock;
};

struct bucket {
	struct hlist_head list;
	spinlock_t lock;
};

struct sk_value_map {
	struct bpf_map map;
	struct bucket *bucket_array;
	u32 bucket_bits;
	u16 value_elem_size;
	u16 cache_slot;
};

atomic_t cache_counter;

struct sk_value_map *smap_of(struct bpf_map *map) { return container_of(map, struct sk_value_map, map); }
struct sk_value_elem *elem_of(struct sk_value_data *sdata) { return container_of(sdata, struct sk_value_elem, sdata); }
struct sk_value_owner *owner_of(const struct sock *sk) { return (struct sk_value_owner *)rcu_dereference(sk->sk_bpf_storage); }

// Hashes the element's own address, so unlinking finds the bucket that linking chose without the
// element having to record it.
struct bucket *select_bucket(struct sk_value_map *smap, struct sk_value_elem *elem)
{
	return &smap->bucket_array[hash_64((u64)(unsigned long)elem, smap->bucket_bits)];
}

bool elem_linked(const struct sk_value_elem *e) { return !hlist_unhashed(&e->owner_link); }
bool elem_in_bucket(const struct sk_value_elem *e) { return !hlist_unhashed(&e->bucket_link); }

// Option memory: n bytes fit only while the account stays below the limit.
bool omem_charge(struct sock *sk, u32 size)
{
	int optmem_max = READ_ONCE(sysctl_optmem_max);
	// With a limit of 1000 and 900 already charged, 99 more bytes fit and 100 do not.
	if (size <= (u32)optmem_max && atomic_read(&sk->sk_omem_alloc) + (int)size < optmem_max) {
		atomic_add((int)size, &sk->sk_omem_alloc);
		return true;
	}
	return false;
}

void omem_uncharge(struct sock *sk, u32 size) { atomic_sub((int)size, &sk->sk_omem_alloc); }

// The element comes back on neither list, so a caller can still fill it unseen. A null value
// leaves the bytes zeroed. With charge false, the caller must account for the memory itself.
// Allocation is atomic because value_store calls this under a spinlock.
struct sk_value_elem *elem_alloc(struct sk_value_map *smap, struct sock *sk, const void *value, bool charge)
{
	if (charge && !omem_charge(sk, smap->value_elem_size))
		return nullptr;
	auto *e = (struct sk_value_elem *)kzalloc(smap->value_elem_size, GFP_ATOMIC | __GFP_NOWARN);
	if (!e) {
		if (charge)
			omem_uncharge(sk, smap->value_elem_size);
		return nullptr;
	}
	INIT_HLIST_NODE(&e->bucket_link);
	INIT_HLIST_NODE(&e->owner_link);
	e->sdata.value_map = smap;
	if (value)
		memcpy(e->sdata.data, value, smap->map.value_size);
	return e;
}

void bucket_link(struct sk_value_map *smap, struct sk_value_elem *e)
{
	struct bucket *b = select_bucket(smap, e);
	spin_lock_bh(&b->lock);
	hlist_add_head_rcu(&e->bucket_link, &b->list);
	spin_unlock_bh(&b->lock);
}

// The check under the bucket lock makes a second call harmless, so map teardown and socket
// teardown may both try to unlink the same element.
void bucket_unlink(struct sk_value_elem *e)
{
	struct sk_value_map *smap = e->sdata.value_map;
	struct bucket *b = select_bucket(smap, e);
	spin_lock_bh(&b->lock);
	if (elem_in_bucket(e))
		hlist_del_init_rcu(&e->bucket_link);
	spin_unlock_bh(&b->lock);
}

// Under the owner's lock. True when the socket's last element went: the caller frees the
// storage after a grace period.
bool unlink_owner(struct sk_value_owner *owner, struct sk_value_elem *e, bool uncharge)
{
	struct sk_value_map *smap = e->sdata.value_map;
	struct sock *sk = owner->owner_sk;
	bool free_owner = false;
	if (uncharge)
		omem_uncharge(sk, smap->value_elem_size);
	// This test has to precede the hlist_del below, since it recognises the last element by its
	// being first with no successor. Clearing the socket's pointer under the lock makes later
	// writers build a new storage; one that read the pointer earlier finds the list empty and gets
	// -EAGAIN.
	if (e->owner_link.next == nullptr && owner->elems.first == &e->owner_link) {
		omem_uncharge(sk, sizeof(struct sk_value_owner));
		owner->owner_sk = nullptr;
		RCU_INIT_POINTER(sk->sk_bpf_storage, nullptr);
		free_owner = true;
	}
	hlist_del_init_rcu(&e->owner_link);
	// Lookups return a cached pointer without looking at the list, so it must be cleared before
	// the element is queued for freeing.
	if (rcu_access_pointer(owner->value_cache[smap->cache_slot]) == &e->sdata)
		RCU_INIT_POINTER(owner->value_cache[smap->cache_slot], nullptr);
	kfree_rcu(e, free_rcu);
	return free_owner;
}

void owner_link(struct sk_value_owner *owner, struct sk_value_elem *e)
{
	e->owner = owner;
	hlist_add_head_rcu(&e->owner_link, &owner->elems);
}

// Several CPUs may call this for one element; only the one that finds it still linked to its owner
// frees it. The bucket lock is released before the owner's is taken, so the order of owner then
// bucket used elsewhere is not reversed. Callers need an RCU read section, as another CPU may
// already have queued the element and owner for freeing.
void elem_unlink(struct sk_value_elem *e)
{
	bucket_unlink(e);
	struct sk_value_owner *owner = READ_ONCE(e->owner);
	bool free_owner = false;
	spin_lock_bh(&owner->owner_lock);
	if (elem_linked(e))
		free_owner = unlink_owner(owner, e, true);
	spin_unlock_bh(&owner->owner_lock);
	if (free_owner)
		kfree_rcu(owner, free_rcu);
}

// Tries the map's cache slot, then walks the socket's elements. Storing a hit with cache_it takes
// owner_lock, so value_store, which calls this with that lock held, must pass false or it would
// deadlock on itself.
struct sk_value_data *value_find(struct sock *sk, struct sk_value_map *smap, bool cache_it)
{
	struct sk_value_owner *owner = owner_of(sk);
	if (!owner)
		return nullptr;
	struct sk_value_data *sdata = rcu_dereference(owner->value_cache[smap->cache_slot]);
	if (sdata && sdata->value_map == smap)
		return sdata;
	struct sk_value_elem *e;
	hlist_for_each_entry_rcu(e, &owner->elems, owner_link)
		if (e->sdata.value_map == smap) {
			sdata = &e->sdata;
			if (cache_it) {
				spin_lock_bh(&owner->owner_lock);
				// Without this check under the lock, an element removed since the walk could
				// return to the cache after unlink_owner had cleared it, and later lookups would
				// hand out freed memory.
				if (elem_linked(e))
					rcu_assign_pointer(owner->value_cache[smap->cache_slot], sdata);
				spin_unlock_bh(&owner->owner_lock);
			}
			return sdata;
		}
	return nullptr;
}

// Links the first element before publishing the storage, so readers do not meet a half-built one.
// Only the storage is charged here: on failure the caller must free the element and return its
// charge.
int owner_create(struct sock *sk, struct sk_value_elem *first)
{
	if (!omem_charge(sk, sizeof(struct sk_value_owner)))
		return -ENOMEM;
	auto *owner = (struct sk_value_owner *)kzalloc(sizeof(struct sk_value_owner), GFP_ATOMIC | __GFP_NOWARN);
	if (!owner) {
		omem_uncharge(sk, sizeof(struct sk_value_owner));
		return -ENOMEM;
	}
	INIT_HLIST_HEAD(&owner->elems);
	spin_lock_init(&owner->owner_lock);
	owner->owner_sk = sk;
	bucket_link(first->sdata.value_map, first);
	owner_link(owner, first);
	// Two CPUs never install two storages: the loser takes its element back.
	if (cmpxchg(&sk->sk_bpf_storage, (void *)nullptr, (void *)owner) != nullptr) {
		// No other CPU could reach the losing storage, so it is freed at once. The element was
		// visible in its bucket, but map teardown waits for RCU readers before walking buckets, so
		// the caller may free it directly too.
		bucket_unlink(first);
		kfree(owner);
		omem_uncharge(sk, sizeof(struct sk_value_owner));
		return -EAGAIN;
	}
	return 0;
}

int check_flags(const struct sk_value_map *smap, u64 flags)
{
	// With the lock bit removed, BPF_NOEXIST is 1 and BPF_EXIST is 2; both together make 3 and are
	// refused. Flags of 5, lock plus BPF_NOEXIST, leave 1.
	u64 op = flags & ~(u64)BPF_F_LOCK;
	if (op > BPF_EXIST)
		return -EINVAL;
	if ((flags & BPF_F_LOCK) && !map_value_has_spin_lock(&smap->map))
		return -EINVAL;
	return 0;
}

int check_existence(const struct sk_value_data *old, u64 flags)
{
	u64 op = flags & ~(u64)BPF_F_LOCK;
	if (old && op == BPF_NOEXIST)
		return -EEXIST;
	if (!old && op == BPF_EXIST)
		return -ENOENT;
	return 0;
}

// A socket without storage gets one built around the new element. With BPF_F_LOCK an existing
// value is overwritten in place under its own spin lock. Otherwise a new element replaces the old
// one under owner_lock, so bytes that a lockless reader may be using are not overwritten. An
// ERR_PTR of -EAGAIN means that another CPU created or emptied the storage meanwhile.
struct sk_value_data *value_store(struct sock *sk, struct sk_value_map *smap, void *value, u64 flags)
{
	int err = check_flags(smap, flags);
	if (err)
		return (struct sk_value_data *)ERR_PTR(err);
	struct sk_value_owner *owner = owner_of(sk);
	if (!owner || hlist_empty(&owner->elems)) {
		if ((flags & ~(u64)BPF_F_LOCK) == BPF_EXIST)
			return (struct sk_value_data *)ERR_PTR(-ENOENT);
		struct sk_value_elem *e = elem_alloc(smap, sk, value, true);
		if (!e)
			return (struct sk_value_data *)ERR_PTR(-ENOMEM);
		err = owner_create(sk, e);
		if (err) {
			kfree(e);
			omem_uncharge(sk, smap->value_elem_size);
			return (struct sk_value_data *)ERR_PTR(err);
		}
		return &e->sdata;
	}
	if ((flags & BPF_F_LOCK) && !(flags & BPF_NOEXIST)) {
		struct sk_value_data *old = value_find(sk, smap, false);
		err = check_existence(old, flags);
		if (err)
			return (struct sk_value_data *)ERR_PTR(err);
		// If the element was unlinked after the lookup, this falls through and the decision is
		// made again under owner_lock.
		if (old && elem_linked(elem_of(old))) {
			copy_map_value_locked(&smap->map, old->data, value, false);
			return old;
		}
	}
	spin_lock_bh(&owner->owner_lock);
	struct sk_value_data *result;
	if (hlist_empty(&owner->elems)) {
		// The storage is being freed.
		result = (struct sk_value_data *)ERR_PTR(-EAGAIN);
		goto unlock;
	}
	{
		struct sk_value_data *old = value_find(sk, smap, false);
		err = check_existence(old, flags);
		if (err) {
			result = (struct sk_value_data *)ERR_PTR(err);
			goto unlock;
		}
		if (old && (flags & BPF_F_LOCK)) {
			copy_map_value_locked(&smap->map, old->data, value, false);
			result = old;
			goto unlock;
		}
		// A replacement inherits the old element's charge.
		struct sk_value_elem *e = elem_alloc(smap, sk, value, !old);
		if (!e) {
			result = (struct sk_value_data *)ERR_PTR(-ENOMEM);
			goto unlock;
		}
		// The new element goes in before the old one comes out, so a concurrent list walk finds
		// one of them. The old one is then not the last, and unlink_owner's result can be ignored.
		bucket_link(smap, e);
		owner_link(owner, e);
		if (old) {
			bucket_unlink(elem_of(old));
			unlink_owner(owner, elem_of(old), false);
		}
		result = &e->sdata;
	}
unlock:
	spin_unlock_bh(&owner->owner_lock);
	return result;
}

int value_delete(struct sock *sk, struct sk_value_map *smap)
{
	struct sk_value_data *sdata = value_find(sk, smap, false);
	if (!sdata)
		return -ENOENT;
	elem_unlink(elem_of(sdata));
	return 0;
}

/* ---- map operations ---- */

int sk_value_map_check_attr(union bpf_attr *attr)
{
	if (attr->map_flags & ~(BPF_F_NO_PREALLOC | BPF_F_CLONE) || !(attr->map_flags & BPF_F_NO_PREALLOC) ||
	    attr->max_entries || attr->key_size != sizeof(int) || !attr->value_size || !attr->btf_key_type_id ||
	    !attr->btf_value_type_id)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (attr->value_size > kMaxValueSize)
		return -E2BIG;
	return 0;
}

struct bpf_map *sk_value_map_create(union bpf_attr *attr)
{
	auto *smap = (struct sk_value_map *)kzalloc(sizeof(struct sk_value_map), GFP_USER | __GFP_NOWARN);
	if (!smap)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	bpf_map_init_from_attr(&smap->map, attr);
	// At least two buckets are needed: with one, bucket_bits would be 0 and hash_64 would shift by
	// 64, which is undefined. Six possible CPUs give 8 buckets and 3 bits.
	u32 nbuckets = (u32)roundup_pow_of_two(num_possible_cpus());
	if (nbuckets < 2)
		nbuckets = 2;
	smap->bucket_bits = (u32)ilog2(nbuckets);
	u64 cost = sizeof(struct sk_value_map) + sizeof(struct bucket) * (u64)nbuckets;
	int err = bpf_map_charge_init(&smap->map.memory, cost);
	if (err) {
		kfree(smap);
		return (struct bpf_map *)ERR_PTR(err);
	}
	smap->bucket_array = (struct bucket *)kcalloc(nbuckets, sizeof(struct bucket), GFP_USER | __GFP_NOWARN);
	if (!smap->bucket_array) {
		bpf_map_charge_finish(&smap->map.memory);
		kfree(smap);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	for (u32 i = 0; i < nbuckets; i++) {
		INIT_HLIST_HEAD(&smap->bucket_array[i].list);
		spin_lock_init(&smap->bucket_array[i].lock);
	}
	smap->value_elem_size = (u16)(kElemHeader + attr->value_size);
	// Slots are dealt in turn: the first map gets 1, the sixteenth 0, and the seventeenth shares 1
	// with the first. Sharing costs extra list walks, not wrong results.
	smap->cache_slot = (u16)((u32)atomic_inc_return(&cache_counter) % kCacheSize);
	return &smap->map;
}

void sk_value_map_destroy(struct bpf_map *map)
{
	struct sk_value_map *smap = smap_of(map);
	// No program or user call reaches the map any more once readers are done.
	synchronize_rcu();
	for (u32 i = 0; i < (1U << smap->bucket_bits); i++) {
		struct bucket *b = &smap->bucket_array[i];
		rcu_read_lock();
		// The head is read afresh each time, because a socket being destroyed may remove
		// neighbours between passes. Each pass leaves that element off the bucket, whoever
		// unlinked it, so the loop ends. The RCU read section keeps the element allocated in
		// between.
		for (;;) {
			struct hlist_node *first = READ_ONCE(b->list.first);
			if (!first)
				break;
			elem_unlink(hlist_entry(first, struct sk_value_elem, bucket_link));
		}
		rcu_read_unlock();
	}
	// A socket being destroyed may still read this map's element size.
	synchronize_rcu();
	kfree(smap->bucket_array);
	kfree(smap);
}

int sk_value_get_next_key(struct bpf_map *, void *, void *) { return -ENOTSUPP; }

// The key is a socket descriptor of the caller.
struct sock *sock_of_fd(void *key, struct socket **sockp, int *err)
{
	int fd = *(int *)key;
	struct socket *sock = sockfd_lookup(fd, err);
	*sockp = sock;
	return sock ? sock->sk : nullptr;
}

// A bad descriptor gives an ERR_PTR and a missing value gives null. After the fput, the caller's
// RCU read section is what keeps the returned data allocated.
void *sk_value_fd_lookup(struct bpf_map *map, void *key)
{
	int err;
	struct socket *sock;
	struct sock *sk = sock_of_fd(key, &sock, &err);
	if (!sk)
		return ERR_PTR(err);
	struct sk_value_data *sdata = value_find(sk, smap_of(map), true);
	fput(sock->file);
	return sdata ? sdata->data : nullptr;
}

int sk_value_fd_update(struct bpf_map *map, void *key, void *value, u64 flags)
{
	int err;
	struct socket *sock;
	struct sock *sk = sock_of_fd(key, &sock, &err);
	if (!sk)
		return err;
	struct sk_value_data *sdata = value_store(sk, smap_of(map), value, flags);
	fput(sock->file);
	return (int)PTR_ERR_OR_ZERO(sdata);
}

int sk_value_fd_delete(struct bpf_map *map, void *key)
{
	int err;
	struct socket *sock;
	struct sock *sk = sock_of_fd(key, &sock, &err);
	if (!sk)
		return err;
	err = value_delete(sk, smap_of(map));
	fput(sock->file);
	return err;
}

int sk_value_map_check_btf(const struct bpf_map *, const struct btf *, const struct btf_type *key_type,
			   const struct btf_type *)
{
	if (!btf_type_is_int(key_type))
		return -EINVAL;
	u32 int_data = *(const u32 *)(key_type + 1);
	if (BTF_INT_BITS(int_data) != 32 || BTF_INT_OFFSET(int_data))
		return -EINVAL;
	return 0;
}

} // namespace

const struct bpf_map_ops sk_storage_map_ops = {
	.map_alloc_check = sk_value_map_check_attr,
	.map_alloc = sk_value_map_create,
	.map_free = sk_value_map_destroy,
	.map_get_next_key = sk_value_get_next_key,
	.map_lookup_elem = sk_value_fd_lookup,
	.map_update_elem = sk_value_fd_update,
	.map_delete_elem = sk_value_fd_delete,
	.map_check_btf = sk_value_map_check_btf,
};

/* ---- the socket layer's entries ---- */

void bpf_sk_storage_free(struct sock *sk)
{
	// Map teardown may be emptying the same storage. The read section keeps the owner allocated
	// until its lock is held, and whichever side removes the last element frees it; an already
	// empty list leaves nothing to do.
	rcu_read_lock();
	struct sk_value_owner *owner = owner_of(sk);
	if (!owner) {
		rcu_read_unlock();
		return;
	}
	bool free_owner = false;
	spin_lock_bh(&owner->owner_lock);
	struct sk_value_elem *e;
	struct hlist_node *n;
	hlist_for_each_entry_safe(e, n, &owner->elems, owner_link) {
		bucket_unlink(e);
		free_owner = unlink_owner(owner, e, true);
	}
	spin_unlock_bh(&owner->owner_lock);
	rcu_read_unlock();
	if (free_owner)
		kfree_rcu(owner, free_rcu);
}

int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk)
{
	// This comes before any exit: a child made by copying the parent would otherwise point at the
	// parent's storage and tear it down with itself.
	RCU_INIT_POINTER(newsk->sk_bpf_storage, nullptr);
	int ret = 0;
	rcu_read_lock();
	struct sk_value_owner *owner = owner_of(sk);
	struct sk_value_owner *new_owner = nullptr;
	if (!owner)
		goto out;
	struct sk_value_elem *e;
	hlist_for_each_entry_rcu(e, &owner->elems, owner_link) {
		struct sk_value_map *smap = e->sdata.value_map;
		if (!(smap->map.map_flags & BPF_F_CLONE))
			continue;
		// A map being freed is skipped.
		if (IS_ERR(bpf_map_inc_not_zero(&smap->map, false)))
			continue;
		struct sk_value_elem *copy = elem_alloc(smap, newsk, nullptr, true);
		if (!copy) {
			bpf_map_put(&smap->map);
			ret = -ENOMEM;
			goto out;
		}
		// The final true also takes the spin lock inside the parent's value, whose bytes a program
		// may be changing during the copy.
		if (map_value_has_spin_lock(&smap->map))
			copy_map_value_locked(&smap->map, copy->sdata.data, e->sdata.data, true);
		else
			copy_map_value(&smap->map, copy->sdata.data, e->sdata.data);
		if (new_owner) {
			bucket_link(smap, copy);
			spin_lock_bh(&new_owner->owner_lock);
			owner_link(new_owner, copy);
			spin_unlock_bh(&new_owner->owner_lock);
		} else {
			ret = owner_create(newsk, copy);
			if (ret) {
				kfree(copy);
				omem_uncharge(newsk, smap->value_elem_size);
				bpf_map_put(&smap->map);
				goto out;
			}
			new_owner = (struct sk_value_owner *)rcu_dereference(newsk->sk_bpf_storage);
		}
		// The map reference is held until the copy is in its bucket, where map teardown will find
		// it; elements hold no reference of their own.
		bpf_map_put(&smap->map);
	}
out:
	rcu_read_unlock();
	// On failure the caller destroys the child, and with it what was attached.
	return ret;
}

/* ---- helpers ---- */

extern "C" {
u64 bpf_sk_storage_get(u64 r1, u64 r2, u64 r3, u64 r4, u64);
u64 bpf_sk_storage_delete(u64 r1, u64 r2, u64, u64, u64);
}

// Returns the value's address, or 0 for none. A null r3 creates a zeroed value. Because creation
// uses BPF_NOEXIST, losing a race to another creator also returns 0, although a later call can
// find the winner's value.
u64 bpf_sk_storage_get(u64 r1, u64 r2, u64 r3, u64 flags, u64)
{
	auto *map = (struct bpf_map *)(unsigned long)r1;
	auto *sk = (struct sock *)(unsigned long)r2;
	void *value = (void *)(unsigned long)r3;
	if (flags > BPF_SK_STORAGE_GET_F_CREATE)
		return 0;
	struct sk_value_map *smap = smap_of(map);
	struct sk_value_data *sdata = value_find(sk, smap, true);
	if (sdata)
		return (u64)(unsigned long)sdata->data;
	// A socket being destroyed gets nothing new.
	if (!(flags & BPF_SK_STORAGE_GET_F_CREATE) || !refcount_inc_not_zero(&sk->sk_refcnt))
		return 0;
	sdata = value_store(sk, smap, value, BPF_NOEXIST);
	sock_put(sk);
	return IS_ERR(sdata) ? 0 : (u64)(unsigned long)sdata->data;
}

u64 bpf_sk_storage_delete(u64 r1, u64 r2, u64, u64, u64)
{
	auto *map = (struct bpf_map *)(unsigned long)r1;
	auto *sk = (struct sock *)(unsigned long)r2;
	if (!refcount_inc_not_zero(&sk->sk_refcnt))
		return (u64)(long)-ENOENT;
	int err = value_delete(sk, smap_of(map));
	sock_put(sk);
	return (u64)(long)err;
}

extern "C" {
const struct bpf_func_proto bpf_sk_storage_get_proto = {.func = bpf_sk_storage_get,
							.pkt_access = false,
							.ret_type = RET_PTR_TO_MAP_VALUE_OR_NULL,
							.arg1_type = ARG_CONST_MAP_PTR,
							.arg2_type = ARG_PTR_TO_SOCKET,
							.arg3_type = ARG_PTR_TO_MAP_VALUE_OR_NULL,
							.arg4_type = ARG_ANYTHING};
const struct bpf_func_proto bpf_sk_storage_delete_proto = {.func = bpf_sk_storage_delete,
							   .pkt_access = false,
							   .ret_type = RET_INTEGER,
							   .arg1_type = ARG_CONST_MAP_PTR,
							   .arg2_type = ARG_PTR_TO_SOCKET};
}
