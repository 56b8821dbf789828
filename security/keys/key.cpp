// Keys: owners and their quotas, serial numbers, allocation, instantiation, rejection,
// update, revocation, invalidation, timeouts and the registry of key types.
#include "internal.h"

#include <ombri/keys/user-type.h>

#include <ombri/net_namespace.h>
#include <ombri/nsproxy.h>

#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/random.h>
#include <ombri/sched.h>
#include <ombri/security.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>
#include <ombri/wait_bit.h>

// Takes a key from allocation to the point where the collector takes over. key_alloc charges the
// owner's quota, builds the index key and enters the key in the serial tree; key_instantiate_held
// or key_reject_and_link then settles its first state under key_build_mutex and may link it into a
// keyring. Revocation, invalidation and expiry mark the key and ask for a collector run, and
// key_put queues one when the last reference goes. A successful type lookup leaves key_type_rwsem
// held for reading until key_type_put.
struct kmem_cache *key_jar;
struct rb_root key_serial_index = RB_ROOT;
DEFINE_SPINLOCK(key_serial_spin);

struct rb_root key_owner_index = RB_ROOT;
DEFINE_SPINLOCK(key_owner_spin);

unsigned key_limit_keys = 200;
unsigned key_limit_bytes = 20000;
unsigned key_limit_root_keys = 1000000;
unsigned key_limit_root_bytes = 25000000;

LIST_HEAD(key_type_list);
DECLARE_RWSEM(key_type_rwsem);
DEFINE_MUTEX(key_build_mutex);

// Stands in for types without a network domain. The starting count of 1 belongs to no key, so keys
// coming and going leave it above zero.
struct key_tag key_default_tag = {
	.rcu = {},
	.usage = REFCOUNT_INIT(1),
	.removed = false,
};

// Root's record is there from the start: the two keyrings of uid 0 made at start-up are
// counted in it before any allocation could create it.
struct key_user root_key_owner = {
	.tree_node = {},
	.cons_lock = __MUTEX_INITIALIZER(root_key_owner.cons_lock),
	.lock = __SPIN_LOCK_UNLOCKED(root_key_owner.lock),
	.usage = REFCOUNT_INIT(3),
	.nr_keys = ATOMIC_INIT(2),
	.nr_instantiated = ATOMIC_INIT(2),
	.uid = GLOBAL_ROOT_UID,
	.quota_keys = 0,
	.quota_bytes = 0,
};

#ifdef OMBRI_HOST
key_serial_t (*key_serial_start_hook)(void);
bool (*key_hash_hook)(const struct keyring_index_key *index_key, unsigned long *hash);
#endif

// Finds or creates the record for uid and returns it with a reference, or null when memory runs
// out. The allocation may sleep, so the lock is dropped for it, and the tree is then searched
// again because another task may have added the same uid meanwhile.
struct key_user *key_owner_get(kuid_t uid)
{
	struct key_user *candidate = nullptr, *user;
	struct rb_node *parent, **p;

	for (;;) {
		parent = nullptr;
		p = &key_owner_index.rb_node;
		spin_lock(&key_owner_spin);
		while (*p) {
			parent = *p;
			user = rb_entry(parent, struct key_user, tree_node);
			if (uid.val < user->uid.val)
				p = &(*p)->rb_left;
			else if (uid.val > user->uid.val)
				p = &(*p)->rb_right;
			else
				goto found;
		}
		// Leaves the loop with the lock still held, so that parent and p still name the free spot
		// where the new record goes.
		if (candidate)
			break;
		spin_unlock(&key_owner_spin);
		candidate = (struct key_user *)kmalloc(sizeof(*candidate), GFP_KERNEL);
		if (!candidate)
			return nullptr;
	}
	refcount_set(&candidate->usage, 1);
	atomic_set(&candidate->nr_keys, 0);
	atomic_set(&candidate->nr_instantiated, 0);
	candidate->uid = uid;
	candidate->quota_keys = 0;
	candidate->quota_bytes = 0;
	spin_lock_init(&candidate->lock);
	mutex_init(&candidate->cons_lock);
	rb_link_node(&candidate->tree_node, parent, p);
	rb_insert_color(&candidate->tree_node, &key_owner_index);
	spin_unlock(&key_owner_spin);
	return candidate;

found:
	refcount_inc(&user->usage);
	spin_unlock(&key_owner_spin);
	// A spare record is left over when another task added the uid first; on a first-round hit this
	// is null.
	kfree(candidate);
	return user;
}

void key_owner_put(struct key_user *user)
{
	// The last drop and the removal from the tree happen under one lock, so key_owner_get cannot
	// find a record that is about to be freed.
	if (refcount_dec_and_lock(&user->usage, &key_owner_spin)) {
		rb_erase(&user->tree_node, &key_owner_index);
		spin_unlock(&key_owner_spin);
		// The static root record must not get here: its count starts at 3 for two keyrings, one
		// more than they can drop.
		kfree(user);
	}
}

namespace {

key_serial_t key_serial_start(void)
{
#ifdef OMBRI_HOST
	if (key_serial_start_hook)
		return key_serial_start_hook();
#endif
	u32 r;
	get_random_bytes(&r, sizeof(r));
	// The cast comes before the shift, so the sign is kept and a draw with the top bit set is
	// negative. key_alloc_serial draws again for any value below 3.
	return (key_serial_t)r >> 1;
}

// A new key's serial: a random start at 3 or more, then the first free number above it,
// wrapping from the largest back to 3. Serials 1, 2 and those below 1 are never handed out.
void key_alloc_serial(struct key *key)
{
	struct rb_node *parent, **p;
	struct key *xkey;

	do {
		key->serial = key_serial_start();
	} while (key->serial < 3);

	spin_lock(&key_serial_spin);
attempt_insertion:
	parent = nullptr;
	p = &key_serial_index.rb_node;
	while (*p) {
		parent = *p;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			p = &(*p)->rb_left;
		else if (key->serial > xkey->serial)
			p = &(*p)->rb_right;
		else
			goto serial_exists;
	}
	rb_link_node(&key->serial_node, parent, p);
	rb_insert_color(&key->serial_node, &key_serial_index);
	spin_unlock(&key_serial_spin);
	return;

serial_exists:
	// Steps through the tree in order, next to the candidate number, until there is a gap. With 5,
	// 6 and 8 taken and a start of 5, it tries 6, meets the node for 6, tries 7, meets 8 and
	// inserts 7.
	for (;;) {
		// Stepped as unsigned: past the largest positive value it turns negative, which
		// is the wrap back to 3.
		key->serial = (key_serial_t)((u32)key->serial + 1);
		if (key->serial < 3) {
			// 3 may be taken too, and parent is now at the wrong end of the tree, so the search
			// starts over from the root.
			key->serial = 3;
			goto attempt_insertion;
		}
		parent = rb_next(parent);
		if (!parent)
			goto attempt_insertion;
		xkey = rb_entry(parent, struct key, serial_node);
		if (key->serial < xkey->serial)
			goto attempt_insertion;
	}
}

// Multiplies a 64-bit x by y and folds the bits above 64 back in at the bottom. y must fit in 32
// bits, or the partial products overflow. For x = 0x100000002 and y = 3, hi is 3 and lo is 6,
// which gives 0x300000006.
unsigned long hash_fold(unsigned long x, unsigned long y)
{
	unsigned long hi = (x >> 32) * y;
	unsigned long lo = (x & 0xffffffffUL) * y;
	return lo + ((hi & 0xffffffffUL) << 32) + (hi >> 32);
}

// Mixes in the type's address, the length, the domain tag and then the description. As addresses
// take part, the value is only good while the system runs and must not be stored or compared
// across boots.
unsigned long hash_key_type_and_desc(const struct keyring_index_key *index_key)
{
	const unsigned long mult = 9207;
	const unsigned char *desc = (const unsigned char *)index_key->description;
	unsigned int n = index_key->desc_len;
	unsigned long acc = hash_fold((unsigned long)index_key->type, n + 13);
	acc = hash_fold(acc, mult);
	acc = hash_fold(acc, (unsigned long)index_key->domain_tag & 0xffffffffUL);
	acc = hash_fold(acc, mult);
	while (n > 0) {
		unsigned long piece = 0;
		unsigned int take = n < 4 ? n : 4;
		// Packs up to four bytes, lowest first: "abcde" gives 0x64636261 and then 0x65. The
		// description is read by its length, not up to a terminator.
		for (unsigned int i = 0; i < take; i++)
			piece |= (unsigned long)desc[i] << (8 * i);
		desc += take;
		n -= take;
		acc = hash_fold(acc, piece);
		acc = hash_fold(acc, mult);
	}
	return acc;
}

} // namespace

// Keyrings sort into slot 0 of a node and other keys elsewhere, so a nested search walks
// keyrings without scanning leaves.
void key_set_index_key(struct keyring_index_key *index_key)
{
	// Only as much of the description as fits is copied, and no terminator is added.
	size_t n = index_key->desc_len < sizeof(index_key->desc) ? index_key->desc_len
								 : sizeof(index_key->desc);
	memcpy(index_key->desc, index_key->description, n);
	// The tag must be settled before hashing because it is part of the hash. A tag the caller has
	// set is kept.
	if (!index_key->domain_tag) {
		if (index_key->type->flags & KEY_TYPE_NET_DOMAIN)
			index_key->domain_tag = current->nsproxy->net_ns->key_domain;
		else
			index_key->domain_tag = &key_default_tag;
	}

	unsigned long hash = hash_key_type_and_desc(index_key);
#ifdef OMBRI_HOST
	if (key_hash_hook)
		key_hash_hook(index_key, &hash);
#endif
	// The low four bits pick the slot. For another key, 0x2000000000000010 becomes
	// 0x2000000000000013, out of slot 0; for a keyring, 0x12 becomes 0x132 and then 0x130, into
	// slot 0. Lookups and inserts both come through here and so agree.
	if (index_key->type != &key_type_keyring && (hash & 0xf) == 0)
		hash |= (hash >> 60) | 1;
	else if (index_key->type == &key_type_keyring && (hash & 0xf) != 0)
		hash = (hash + (hash << 4)) & ~0xfUL;
	index_key->hash = hash;
}

// Returns an uninstantiated key with one reference, or an error pointer and never null. The quota
// is charged before anything is allocated, and each failure after that undoes the steps already
// taken, in reverse order. The owner reference taken here stays with the key until the collector
// destroys it.
struct key *key_alloc(struct key_type *type, const char *desc, kuid_t uid, kgid_t gid,
		      const struct cred *cred, key_perm_t perm, unsigned long flags,
		      struct key_restriction *restrict_link)
{
	struct key_user *user;
	struct key *key;
	size_t desclen, quotalen;
	int ret;

	if (!desc || !*desc)
		return (struct key *)ERR_PTR(-EINVAL);
	if (type->vet_description) {
		ret = type->vet_description(desc);
		if (ret < 0)
			return (struct key *)ERR_PTR(ret);
	}
	desclen = strlen(desc);
	// The charge covers the description with its terminator and the type's default payload size: a
	// 6-byte description and a default of 32 cost 39 bytes.
	quotalen = desclen + 1 + type->def_datalen;

	user = key_owner_get(uid);
	if (!user)
		return (struct key *)ERR_PTR(-ENOMEM);

	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		unsigned maxkeys = key_owner_max_keys(uid);
		unsigned maxbytes = key_owner_max_bytes(uid);
		spin_lock(&user->lock);
		if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
			// The limit itself may be reached: with a limit of 200, the 200th key passes and the
			// 201st gets -EDQUOT. KEY_ALLOC_QUOTA_OVERRUN skips this check but is still charged
			// below.
			if ((unsigned)user->quota_keys + 1 > maxkeys ||
			    (unsigned)user->quota_bytes + quotalen > maxbytes ||
			    (unsigned)user->quota_bytes + quotalen < (unsigned)user->quota_bytes) {
				spin_unlock(&user->lock);
				key_owner_put(user);
				return (struct key *)ERR_PTR(-EDQUOT);
			}
		}
		user->quota_keys++;
		user->quota_bytes += quotalen;
		spin_unlock(&user->lock);
	}

	// The zeroed memory matters: the key starts out uninstantiated, with no expiry and no
	// revocation time, and none of these are set below.
	key = (struct key *)kmem_cache_zalloc(key_jar, GFP_KERNEL);
	if (!key) {
		ret = -ENOMEM;
		goto no_memory;
	}
	key->index_key.desc_len = desclen;
	key->index_key.description = (char *)kmemdup(desc, desclen + 1, GFP_KERNEL);
	if (!key->index_key.description) {
		ret = -ENOMEM;
		goto free_key;
	}
	key->index_key.type = type;
	key_set_index_key(&key->index_key);

	refcount_set(&key->usage, 1);
	init_rwsem(&key->sem);
	key->user = user;
	key->quotalen = quotalen;
	key->datalen = type->def_datalen;
	key->uid = uid;
	key->gid = gid;
	key->perm = perm;
	key->restrict_link = restrict_link;
	key->last_used_at = ktime_get_real_seconds();
	// Remembers that the key was charged, so that the collector gives back exactly what was taken.
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
		key->flags |= 1UL << KEY_FLAG_IN_QUOTA;
	if (flags & KEY_ALLOC_BUILT_IN)
		key->flags |= 1UL << KEY_FLAG_BUILTIN;
	if (flags & KEY_ALLOC_UID_KEYRING)
		key->flags |= 1UL << KEY_FLAG_UID_KEYRING;
	if (flags & KEY_ALLOC_SET_KEEP)
		key->flags |= 1UL << KEY_FLAG_KEEP;

	ret = security_key_alloc(key, cred, flags);
	if (ret < 0)
		goto free_desc;

	// The tag and key counts are taken once nothing can fail any more, so the error path has no
	// need to drop them.
	refcount_inc(&key->index_key.domain_tag->usage);
	atomic_inc(&user->nr_keys);
	// From here on key_lookup can find the key, so every other field has to be set before this.
	key_alloc_serial(key);
	return key;

free_desc:
	kfree(key->index_key.description);
free_key:
	kmem_cache_free(key_jar, key);
no_memory:
	// An uncharged key must not be refunded, so the test matches the one made when charging.
	if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
		spin_lock(&user->lock);
		user->quota_keys--;
		user->quota_bytes -= quotalen;
		spin_unlock(&user->lock);
	}
	key_owner_put(user);
	return (struct key *)ERR_PTR(ret);
}

// Changes the recorded payload size and moves the owner's byte count by the difference. On -EDQUOT
// nothing has changed, so the caller can keep the old payload.
int key_payload_reserve(struct key *key, size_t datalen)
{
	int delta = (int)datalen - key->datalen;
	int ret = 0;

	if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
		unsigned maxbytes = key_owner_max_bytes(key->user->uid);
		spin_lock(&key->user->lock);
		// Only growth is checked; shrinking goes through even when the owner is over the limit.
		// With 19990 of 20000 bytes used, growing by 15 would give 20005 and is refused. The
		// second test catches a sum that wraps around.
		if (delta > 0 && ((unsigned)key->user->quota_bytes + delta > maxbytes ||
				  (unsigned)key->user->quota_bytes + delta < (unsigned)key->user->quota_bytes)) {
			ret = -EDQUOT;
		} else {
			key->user->quota_bytes += delta;
			key->quotalen += delta;
		}
		spin_unlock(&key->user->lock);
	}
	if (ret == 0)
		key->datalen = datalen;
	return ret;
}

namespace {

void mark_key_instantiated(struct key *key, int reject_error)
{
	// A reject_error of 0 means positive; otherwise the negative errno itself becomes the state.
	// The release store makes the payload visible to a reader that sees the new state with acquire
	// ordering.
	__atomic_store_n(&key->state, (short)(reject_error ?: KEY_IS_POSITIVE), __ATOMIC_RELEASE);
}

} // namespace

// Moves a key out of the uninstantiated state exactly once, and does the link, the end of the
// authorisation key and the expiry in the same locked step. A failing type callback leaves the key
// uninstantiated, so another attempt is possible.
int key_instantiate_held(struct key *key, struct key_preparsed_payload *prep, struct key *keyring,
			 struct key *authkey, struct assoc_array_edit **edit)
{
	bool awaken = false;
	int ret = -EBUSY;

	mutex_lock(&key_build_mutex);
	if (key->state == KEY_IS_UNINSTANTIATED) {
		ret = key->type->instantiate(key, prep);
		if (ret == 0) {
			// Rejected keys are counted as well, which matches the collector's decrement for every
			// key that has left the uninstantiated state.
			atomic_inc(&key->user->nr_instantiated);
			mark_key_instantiated(key, 0);
			if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
				awaken = true;
			if (keyring) {
				// A keyring marked to be kept passes the mark on to the key before the link makes
				// it reachable.
				if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
					set_bit(KEY_FLAG_KEEP, &key->flags);
				key_link_apply(key, edit);
			}
			// The authorisation key is invalidated with the key it served, so it cannot be used
			// for a second attempt.
			if (authkey)
				key_invalidate(authkey);
			// TIME64_MAX is the value set before preparse and means that the type gave no expiry.
			if (prep->expiry != TIME64_MAX) {
				key->expiry = prep->expiry;
				key_collect_schedule(prep->expiry + key_collect_delay);
			}
		}
	}
	mutex_unlock(&key_build_mutex);
	// Waiters are woken after the mutex is released, so they do not run straight into it.
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	return ret;
}

// Preparses the data and prepares the link first, so that by the time the key is marked
// instantiated the link can no longer fail. The keyring stays locked from key_link_mutex to
// key_link_finish, also while the restriction is checked.
int key_instantiate_and_link(struct key *key, const void *data, size_t datalen, struct key *keyring,
			     struct key *authkey)
{
	struct key_preparsed_payload prep;
	struct assoc_array_edit *edit = nullptr;
	int ret;

	memset(&prep, 0, sizeof(prep));
	prep.orig_description = key->description;
	prep.data = data;
	prep.datalen = datalen;
	prep.quotalen = key->type->def_datalen;
	prep.expiry = TIME64_MAX;
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			goto error;
	}
	if (keyring) {
		ret = key_link_mutex(keyring, &key->index_key);
		if (ret < 0)
			goto error;
		ret = key_link_prepare(keyring, &key->index_key, &edit);
		if (ret < 0)
			goto error_link_end;
		// The restriction judges the preparsed payload, so this cannot come before preparse.
		if (keyring->restrict_link && keyring->restrict_link->check) {
			struct key_restriction *keyres = keyring->restrict_link;
			ret = keyres->check(keyring, key->type, &prep.payload, keyres->key);
			if (ret < 0)
				goto error_link_end;
		}
	}
	ret = key_instantiate_held(key, &prep, keyring, authkey, &edit);
error_link_end:
	if (keyring)
		key_link_finish(keyring, &key->index_key, edit);
error:
	// Also runs after a failed preparse, so a type's free_preparse has to cope with a partly
	// filled prep.
	if (key->type->preparse && key->type->free_preparse)
		key->type->free_preparse(&prep);
	return ret;
}

// Makes the key negative: users get the error until the timeout passes. A failed link does not
// stop the rejection, so that waiters are released in any case; the link's error is returned
// afterwards.
int key_reject_and_link(struct key *key, unsigned timeout, unsigned error, struct key *keyring,
			struct key *authkey)
{
	struct assoc_array_edit *edit = nullptr;
	bool awaken = false;
	int ret = -EBUSY, link_ret = 0;

	if (keyring) {
		// A restricted keyring refuses the whole call, and the key stays uninstantiated.
		if (keyring->restrict_link)
			return -EPERM;
		link_ret = key_link_mutex(keyring, &key->index_key);
		if (link_ret == 0) {
			link_ret = key_link_prepare(keyring, &key->index_key, &edit);
			if (link_ret < 0) {
				key_link_finish(keyring, &key->index_key, edit);
				// Forgetting the keyring keeps the steps below from linking into it or finishing
				// the link a second time.
				keyring = nullptr;
			}
		} else {
			keyring = nullptr;
		}
	}
	mutex_lock(&key_build_mutex);
	if (key->state == KEY_IS_UNINSTANTIATED) {
		atomic_inc(&key->user->nr_instantiated);
		// error is given as a positive errno and stored negated: 126 becomes a state of -126.
		mark_key_instantiated(key, -(int)error);
		time64_t now = ktime_get_real_seconds();
		// With a timeout of 60 at second 1000, the key expires at 1060 and, with the default delay
		// of 300, the collector is asked for at 1360.
		key->expiry = now + timeout;
		key_collect_schedule(key->expiry + key_collect_delay);
		if (test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags))
			awaken = true;
		ret = 0;
		if (keyring)
			key_link_apply(key, &edit);
		if (authkey)
			key_invalidate(authkey);
	}
	mutex_unlock(&key_build_mutex);
	if (keyring)
		key_link_finish(keyring, &key->index_key, edit);
	if (awaken)
		wake_up_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT);
	// -EBUSY wins over a link error, because then the key was not rejected here at all.
	return ret == 0 ? link_ret : ret;
}

// The caller has checked write permission: the permission rules come with the system calls.
int key_update(key_ref_t key_ref, const void *payload, size_t plen)
{
	struct key *key = key_ref_to_ptr(key_ref);
	struct key_preparsed_payload prep;
	int ret;

	// Tested before preparse, so the error path below has nothing to free in this case.
	if (!key->type->update)
		return -EOPNOTSUPP;
	memset(&prep, 0, sizeof(prep));
	prep.data = payload;
	prep.datalen = plen;
	prep.quotalen = key->type->def_datalen;
	prep.expiry = TIME64_MAX;
	if (key->type->preparse) {
		ret = key->type->preparse(&prep);
		if (ret < 0)
			goto error;
	}
	// Preparsing is done before the lock is taken, so readers are shut out only while the payload
	// is replaced.
	down_write(&key->sem);
	ret = key->type->update(key, &prep);
	if (ret == 0) {
		// A rejected key made good by an update counts as instantiated already.
		mark_key_instantiated(key, 0);
	}
	up_write(&key->sem);
error:
	if (key->type->preparse && key->type->free_preparse)
		key->type->free_preparse(&prep);
	return ret;
}

// Adds a key to a keyring or updates a matching one, and returns a reference that the caller must
// put. The type stays locked for reading throughout. The keyring is locked before the search for
// an existing key, so two callers with the same description cannot both create one.
key_ref_t key_create_or_update(key_ref_t keyring_ref, const char *type, const char *description,
			       const void *payload, size_t plen, key_perm_t perm, unsigned long flags)
{
	struct keyring_index_key index_key = {};
	struct key_preparsed_payload prep;
	struct assoc_array_edit *edit = nullptr;
	const struct cred *cred = current_cred();
	struct key *keyring = key_ref_to_ptr(keyring_ref), *key = nullptr;
	struct key_restriction *restrict_link = nullptr;
	key_ref_t key_ref;
	int ret;

	index_key.type = key_type_lookup(type);
	if (IS_ERR(index_key.type))
		return (key_ref_t)ERR_PTR(-ENODEV);

	key_ref = (key_ref_t)ERR_PTR(-EINVAL);
	// Without a description only preparse can supply one, so a type lacking it is refused at once.
	if (!index_key.type->instantiate || (!description && !index_key.type->preparse))
		goto error_put_type;
	key_ref = (key_ref_t)ERR_PTR(-ENOTDIR);
	if (keyring->type != &key_type_keyring)
		goto error_put_type;
	if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION))
		restrict_link = keyring->restrict_link;

	memset(&prep, 0, sizeof(prep));
	prep.orig_description = description;
	prep.data = payload;
	prep.datalen = plen;
	prep.quotalen = index_key.type->def_datalen;
	prep.expiry = TIME64_MAX;
	if (index_key.type->preparse) {
		ret = index_key.type->preparse(&prep);
		if (ret < 0) {
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_free_prep;
		}
		// A description proposed by the type belongs to prep. key_alloc copies it, so freeing prep
		// at the end is no problem for the new key.
		if (!description)
			description = prep.description;
		key_ref = (key_ref_t)ERR_PTR(-EINVAL);
		if (!description)
			goto error_free_prep;
	}
	index_key.description = description;
	index_key.desc_len = strlen(description);
	key_set_index_key(&index_key);

	ret = key_link_mutex(keyring, &index_key);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_free_prep;
	}
	ret = key_link_prepare(keyring, &index_key, &edit);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_link_end;
	}
	if (restrict_link && restrict_link->check) {
		ret = restrict_link->check(keyring, index_key.type, &prep.payload, restrict_link->key);
		if (ret < 0) {
			key_ref = (key_ref_t)ERR_PTR(ret);
			goto error_link_end;
		}
	}
	ret = key_task_permission(keyring_ref, cred, KEY_NEED_WRITE);
	if (ret < 0) {
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_link_end;
	}

	// A key of the same type and description in this keyring is updated in place.
	if (index_key.type->update) {
		key = key_find_for_update(keyring_ref, &index_key);
		if (key) {
			// Nothing new is linked, so the keyring is released before waiting; holding it could
			// block whoever is to finish this key. Clearing edit marks it as used up.
			key_link_finish(keyring, &index_key, edit);
			edit = nullptr;
			if (test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags)) {
				ret = wait_for_key_construction(key, true);
				if (ret < 0) {
					key_put(key);
					key_ref = (key_ref_t)ERR_PTR(ret);
					goto error_free_prep;
				}
			}
			// Possession of the key follows from possession of the keyring through which it was
			// found.
			key_ref = make_key_ref(key, is_key_possessed(keyring_ref));
			// Write permission on the keyring is not enough for an update: the key itself must
			// grant it too.
			ret = key_task_permission(key_ref, cred, KEY_NEED_WRITE);
			if (ret == 0) {
				down_write(&key->sem);
				ret = key->type->update(key, &prep);
				if (ret == 0)
					mark_key_instantiated(key, 0);
				up_write(&key->sem);
			}
			if (ret < 0) {
				key_put(key);
				key_ref = (key_ref_t)ERR_PTR(ret);
			}
			goto error_free_prep;
		}
	}

	// The default permissions follow what the type can do: reading is granted only with a read
	// method, writing only for keyrings and types with an update method.
	if (perm == KEY_PERM_UNDEF) {
		perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR;
		perm |= KEY_USR_VIEW;
		if (index_key.type->read)
			perm |= KEY_POS_READ;
		if (index_key.type == &key_type_keyring || index_key.type->update)
			perm |= KEY_POS_WRITE;
	}

	key = key_alloc(index_key.type, description, cred->fsuid, cred->fsgid, cred, perm, flags, nullptr);
	if (IS_ERR(key)) {
		key_ref = (key_ref_t)key;
		goto error_link_end;
	}
	ret = key_instantiate_held(key, &prep, keyring, nullptr, &edit);
	// Dropping the sole reference leaves the failed key to the collector, which also returns its
	// quota.
	if (ret < 0) {
		key_put(key);
		key_ref = (key_ref_t)ERR_PTR(ret);
		goto error_link_end;
	}
	key_ref = make_key_ref(key, is_key_possessed(keyring_ref));

error_link_end:
	key_link_finish(keyring, &index_key, edit);
error_free_prep:
	if (index_key.type->preparse && index_key.type->free_preparse)
		index_key.type->free_preparse(&prep);
error_put_type:
	key_type_put(index_key.type);
	return key_ref;
}

void key_revoke(struct key *key)
{
	down_write(&key->sem);
	// Setting the bit atomically makes the type's revoke run once, however often the key is
	// revoked.
	if (!test_and_set_bit(KEY_FLAG_REVOKED, &key->flags) && key->type->revoke)
		key->type->revoke(key);
	// The first revocation's second stands: revoking again does not postpone reaping.
	time64_t now = ktime_get_real_seconds();
	// A time later than now means the clock was set back; it is replaced, or reaping would wait
	// too long. Revoked at 1000 with a delay of 300, the key is due at 1300.
	if (key->revoked_at == 0 || key->revoked_at > now) {
		key->revoked_at = now;
		key_collect_schedule(key->revoked_at + key_collect_delay);
	}
	up_write(&key->sem);
}

// Unlike revocation, this asks for link reaping at once, without the grace delay. The first test
// avoids the lock for a key already invalidated; the second, under the lock, lets only one caller
// schedule the run.
void key_invalidate(struct key *key)
{
	if (!test_bit(KEY_FLAG_INVALIDATED, &key->flags)) {
		down_write(&key->sem);
		if (!test_and_set_bit(KEY_FLAG_INVALIDATED, &key->flags))
			key_collect_schedule_links();
		up_write(&key->sem);
	}
}

// timeout counts seconds from now, and 0 removes an existing expiry. No run is scheduled for a
// removed expiry.
void key_set_timeout(struct key *key, unsigned timeout)
{
	time64_t expiry = 0;

	down_write(&key->sem);
	if (timeout > 0)
		expiry = ktime_get_real_seconds() + timeout;
	key->expiry = expiry;
	if (expiry)
		key_collect_schedule(expiry + key_collect_delay);
	up_write(&key->sem);
}

// Takes no lock, so flags and expiry are each read once and tested from that copy. The order
// decides the error when several apply: invalidated, then revoked or dead, then expired.
int key_validate(const struct key *key)
{
	unsigned long flags = READ_ONCE(key->flags);
	time64_t expiry = READ_ONCE(key->expiry);

	if (flags & (1UL << KEY_FLAG_INVALIDATED))
		return -ENOKEY;
	if (flags & ((1UL << KEY_FLAG_REVOKED) | (1UL << KEY_FLAG_DEAD)))
		return -EKEYREVOKED;
	// The expiry second already counts as expired: a key with expiry 1000 is good at 999 and
	// refused at 1000.
	if (expiry && ktime_get_real_seconds() >= expiry)
		return -EKEYEXPIRED;
	return 0;
}

// Charges the quota and then moves the four payload words from prep to the key. When the quota
// refuses, prep keeps them and the caller's free_preparse releases them.
int generic_key_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	int ret = key_payload_reserve(key, prep->quotalen);
	if (ret == 0) {
		rcu_assign_keypointer(key, prep->payload.data[0]);
		key->payload.data[1] = prep->payload.data[1];
		key->payload.data[2] = prep->payload.data[2];
		key->payload.data[3] = prep->payload.data[3];
		// The key owns these now; left in prep, they would be freed by free_preparse while the key
		// still uses them.
		prep->payload.data[0] = nullptr;
		prep->payload.data[1] = nullptr;
		prep->payload.data[2] = nullptr;
		prep->payload.data[3] = nullptr;
	}
	return ret;
}

// The caller must already hold a reference or otherwise know that the count is not zero. Null is
// passed through.
struct key *key_get(struct key *key)
{
	if (key)
		refcount_inc(&key->usage);
	return key;
}

// Nothing is freed here: the collector destroys keys whose last reference went.
void key_put(struct key *key)
{
	if (key && refcount_dec_and_test(&key->usage))
		schedule_work(&key_collect_work);
}

// Returns the key with a reference, or -ENOKEY as an error pointer, never null. It does not check
// expiry, revocation or permissions.
struct key *key_lookup(key_serial_t id)
{
	struct rb_node *n;
	struct key *key = nullptr;

	spin_lock(&key_serial_spin);
	n = key_serial_index.rb_node;
	while (n) {
		struct key *k = rb_entry(n, struct key, serial_node);
		if (id < k->serial)
			n = n->rb_left;
		else if (id > k->serial)
			n = n->rb_right;
		else {
			key = k;
			break;
		}
	}
	// A key whose count is zero is still in the tree until the collector gets to it. It counts as
	// not found, since raising its count would revive a key about to be destroyed.
	if (key && !refcount_inc_not_zero(&key->usage))
		key = nullptr;
	spin_unlock(&key_serial_spin);
	return key ? key : (struct key *)ERR_PTR(-ENOKEY);
}

struct key_type *key_type_lookup(const char *type)
{
	struct key_type *ktype;

	down_read(&key_type_rwsem);
	list_for_each_entry(ktype, &key_type_list, link) {
		// Returns with the lock still held for reading: the caller must call key_type_put after a
		// success, and must not after a failure.
		if (strcmp(ktype->name, type) == 0)
			return ktype;
	}
	up_read(&key_type_rwsem);
	return (struct key_type *)ERR_PTR(-ENOKEY);
}

void key_type_put(struct key_type *)
{
	up_read(&key_type_rwsem);
}

// The search for the name and the insertion share one write lock, so two types with the same name
// cannot both get in; the second gets -EEXIST.
int register_key_type(struct key_type *ktype)
{
	struct key_type *p;

	ktype->lock_class = nullptr;
	down_write(&key_type_rwsem);
	list_for_each_entry(p, &key_type_list, link) {
		if (strcmp(p->name, ktype->name) == 0) {
			up_write(&key_type_rwsem);
			return -EEXIST;
		}
	}
	list_add(&ktype->link, &key_type_list);
	pr_notice("Key type %s registered\n", ktype->name);
	up_write(&key_type_rwsem);
	return 0;
}

// Returns once no key uses the type any more, after which its memory may go. It may sleep for long
// and must not be called by a holder of key_type_rwsem.
void unregister_key_type(struct key_type *ktype)
{
	down_write(&key_type_rwsem);
	list_del_init(&ktype->link);
	// Lookups of other types may go on during the collection, while the read lock keeps out a
	// second unregistration, which would overwrite the collector's single dying type.
	downgrade_write(&key_type_rwsem);
	key_collect_type(ktype);
	pr_notice("Key type %s unregistered\n", ktype->name);
	up_read(&key_type_rwsem);
}

// Keys of an unregistered type end with this type: nothing more can be done with them.
struct key_type key_type_dead = {.name = ".dead"};

// Has to run before the first key is allocated. The built-in types are added without a check for
// duplicate names, and SLAB_PANIC makes a null test of key_jar needless.
void key_init(void)
{
	key_jar = kmem_cache_create("key_jar", sizeof(struct key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
				    nullptr);
	list_add_tail(&key_type_keyring.link, &key_type_list);
	list_add_tail(&key_type_dead.link, &key_type_list);
	list_add_tail(&key_type_user.link, &key_type_list);
	list_add_tail(&key_type_logon.link, &key_type_list);
	// Linking with a null parent is right only for an empty tree, so root's record has to be the
	// first owner in it.
	rb_link_node(&root_key_owner.tree_node, nullptr, &key_owner_index.rb_node);
	rb_insert_color(&root_key_owner.tree_node, &key_owner_index);
}
