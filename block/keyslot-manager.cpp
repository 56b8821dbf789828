// Key slots of an inline-encryption engine. Keys are found in constant time through a hash
// of their bytes; a key not in any slot goes into the idle slot released longest ago; a
// submitter sleeps while every slot is in use. Every call into the driver holds the lock for
// writing, so a slot's key never changes under a reader.
#include <ombri/blk-crypto.h>
#include <ombri/bug.h>
#include <ombri/crypto/algapi.h>
#include <ombri/dec_and_lock.h>
#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/pm_runtime.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// A hardware slot and the key it holds. While refs is above 0 the slot is in use and off the idle
// list. At 0 it is on that list but keeps its key, so the same key can be taken up again without
// programming. hash_node is linked while key.crypto_mode is not BLK_ENCRYPTION_MODE_INVALID.
struct keyslot {
	atomic_t refs;
	struct list_head idle_node;
	struct hlist_node hash_node;
	struct blk_crypto_key key;
};

// The device is resumed before the lock is taken: its resume may reprogram every key,
// which takes the lock itself.
static void ksm_hw_begin(struct keyslot_manager *ksm)
{
	if (ksm->dev)
		pm_runtime_get_sync(ksm->dev);
	down_write(&ksm->lock);
}

// Undoes ksm_hw_begin in reverse: the lock is free before the device may suspend, so its suspend
// path does not run under it.
static void ksm_hw_end(struct keyslot_manager *ksm)
{
	up_write(&ksm->lock);
	if (ksm->dev)
		pm_runtime_put_sync(ksm->dev);
}

// Such a manager has no slot array, hash or idle list, so code that touches those must test this
// first.
static bool ksm_is_passthrough(const struct keyslot_manager *ksm) { return ksm->num_slots == 0; }

// The manager and its slots are one allocation. Creation and the wipe in keyslot_manager_destroy
// both size it here; with 0 slots it is the manager alone.
static size_t ksm_block_size(unsigned int num_slots)
{
	return sizeof(struct keyslot_manager) + (size_t)num_slots * sizeof(struct keyslot);
}

// Expects zeroed memory: a passthrough manager may come without ksm_ops, and its methods then stay
// null, which the evict and derive calls test for.
static void ksm_set_common(struct keyslot_manager *ksm, struct device *dev, const struct keyslot_mgmt_ll_ops *ksm_ops,
			   unsigned int features, const unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX],
			   void *ll_priv_data)
{
	if (ksm_ops)
		ksm->ksm_ops = *ksm_ops;
	ksm->features = features;
	memcpy(ksm->crypto_mode_supported, crypto_mode_supported, sizeof(ksm->crypto_mode_supported));
	// The widest DUN is the default until keyslot_manager_set_max_dun_bytes changes it.
	ksm->max_dun_bytes = BLK_CRYPTO_MAX_IV_SIZE;
	ksm->ll_priv_data = ll_priv_data;
	ksm->dev = dev;
	init_rwsem(&ksm->lock);
}

// Returns null when there are no slots, when the program or evict method is missing, or when
// memory runs out.
extern "C" struct keyslot_manager *
keyslot_manager_create(struct device *dev, unsigned int num_slots, const struct keyslot_mgmt_ll_ops *ksm_ops,
		       unsigned int features, const unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX],
		       void *ll_priv_data)
{
	if (num_slots == 0 || !ksm_ops || !ksm_ops->keyslot_program || !ksm_ops->keyslot_evict)
		return nullptr;
	// The zeroed memory gives each slot refs 0 and an empty key. This relies on
	// BLK_ENCRYPTION_MODE_INVALID being 0, as does the wipe in keyslot_manager_evict_key.
	auto *ksm = (struct keyslot_manager *)kvmalloc_node(ksm_block_size(num_slots), GFP_KERNEL | __GFP_ZERO, -1);
	if (!ksm)
		return nullptr;
	ksm->num_slots = num_slots;
	ksm_set_common(ksm, dev, ksm_ops, features, crypto_mode_supported, ll_priv_data);
	ksm->slots = (struct keyslot *)(ksm + 1);
	init_waitqueue_head(&ksm->idle_slots_wait_queue);
	INIT_LIST_HEAD(&ksm->idle_slots);
	for (unsigned int slot = 0; slot < num_slots; slot++)
		list_add_tail(&ksm->slots[slot].idle_node, &ksm->idle_slots);
	spin_lock_init(&ksm->idle_slots_lock);

	// A power of two lets ksm_hash_bucket use a mask: 24 slots give 32 buckets and the mask 31.
	ksm->num_key_buckets = (unsigned int)roundup_pow_of_two(num_slots);
	ksm->key_buckets = (struct hlist_head *)kvmalloc_node(ksm->num_key_buckets * sizeof(struct hlist_head),
							      GFP_KERNEL, -1);
	if (!ksm->key_buckets) {
		// key_buckets is null here, which kvfree accepts.
		keyslot_manager_destroy(ksm);
		return nullptr;
	}
	for (unsigned int i = 0; i < ksm->num_key_buckets; i++)
		INIT_HLIST_HEAD(&ksm->key_buckets[i]);
	return ksm;
}
EXPORT_SYMBOL_GPL(keyslot_manager_create);

// num_slots stays 0 from the zeroed allocation, and that is what marks the manager as passthrough.
extern "C" struct keyslot_manager *
keyslot_manager_create_passthrough(struct device *dev, const struct keyslot_mgmt_ll_ops *ksm_ops,
				   unsigned int features,
				   const unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX],
				   void *ll_priv_data)
{
	auto *ksm = (struct keyslot_manager *)kzalloc(sizeof(struct keyslot_manager), GFP_KERNEL);
	if (!ksm)
		return nullptr;
	ksm_set_common(ksm, dev, ksm_ops, features, crypto_mode_supported, ll_priv_data);
	return ksm;
}
EXPORT_SYMBOL_GPL(keyslot_manager_create_passthrough);

extern "C" void keyslot_manager_set_max_dun_bytes(struct keyslot_manager *ksm, unsigned int max_dun_bytes)
{
	ksm->max_dun_bytes = max_dun_bytes;
}
EXPORT_SYMBOL_GPL(keyslot_manager_set_max_dun_bytes);

static struct hlist_head *ksm_hash_bucket(struct keyslot_manager *ksm, const struct blk_crypto_key *key)
{
	return &ksm->key_buckets[blk_crypto_key_hash(key) & (ksm->num_key_buckets - 1)];
}

static void ksm_remove_slot_from_lru_list(struct keyslot_manager *ksm, unsigned int slot)
{
	unsigned long flags;
	spin_lock_irqsave(&ksm->idle_slots_lock, flags);
	list_del_init(&ksm->slots[slot].idle_node);
	spin_unlock_irqrestore(&ksm->idle_slots_lock, flags);
}

// The whole hash word must match, so keys that differ only in their DUN width never share a
// slot; the bytes are compared in constant time.
static int ksm_find_slot(struct keyslot_manager *ksm, const struct blk_crypto_key *key)
{
	struct keyslot *ks;
	hlist_for_each_entry(ks, ksm_hash_bucket(ksm, key), hash_node) {
		if (ks->key.hash == key->hash && ks->key.crypto_mode == key->crypto_mode &&
		    ks->key.size == key->size && ks->key.data_unit_size == key->data_unit_size &&
		    !crypto_memneq(ks->key.raw, key->raw, key->size))
			return (int)(ks - ksm->slots);
	}
	return -ENOKEY;
}

// The caller holds ksm->lock, at least for reading, so the key cannot change between the match and
// the counting of the new user.
static int ksm_find_and_hold_slot(struct keyslot_manager *ksm, const struct blk_crypto_key *key)
{
	int slot = ksm_find_slot(ksm, key);
	if (slot < 0)
		return slot;
	// The user who lifts the count from 0 to 1 unlinks the slot from the idle list. A put reaches
	// 0 with idle_slots_lock held and links the slot before unlocking, so the removal, which waits
	// for that lock, finds it linked.
	if (atomic_inc_return(&ksm->slots[slot].refs) == 1)
		ksm_remove_slot_from_lru_list(ksm, (unsigned int)slot);
	return slot;
}

static bool ksm_has_idle_slot(struct keyslot_manager *ksm)
{
	unsigned long flags;
	spin_lock_irqsave(&ksm->idle_slots_lock, flags);
	bool any = !list_empty(&ksm->idle_slots);
	spin_unlock_irqrestore(&ksm->idle_slots_lock, flags);
	return any;
}

// Returns the slot holding the key, with one user counted, or a negative error. Each success must
// be paired with keyslot_manager_put_slot. It may sleep. A passthrough manager answers 0 and
// counts nothing.
extern "C" int keyslot_manager_get_slot_for_key(struct keyslot_manager *ksm, const struct blk_crypto_key *key)
{
	if (ksm_is_passthrough(ksm))
		return 0;

	// Fast path: if the key is already in a slot, the read lock is enough and the device need not
	// be resumed.
	down_read(&ksm->lock);
	int slot = ksm_find_and_hold_slot(ksm, key);
	up_read(&ksm->lock);
	if (slot != -ENOKEY)
		return slot;

	for (;;) {
		ksm_hw_begin(ksm);
		// Another submitter may have programmed the key meanwhile.
		slot = ksm_find_and_hold_slot(ksm, key);
		if (slot != -ENOKEY) {
			ksm_hw_end(ksm);
			return slot;
		}
		if (ksm_has_idle_slot(ksm))
			break;
		ksm_hw_end(ksm);
		// Waiting happens without the lock, so others can go on. A woken submitter starts over,
		// since another may have taken the idle slot or programmed this very key.
		wait_event(ksm->idle_slots_wait_queue, ksm_has_idle_slot(ksm));
	}

	struct keyslot *ks;
	{
		unsigned long flags;
		spin_lock_irqsave(&ksm->idle_slots_lock, flags);
		// Puts add at the tail, so the head is the slot idle longest. It stays idle after the
		// spinlock is dropped, because taking an idle slot needs ksm->lock, held here for writing.
		ks = list_first_entry(&ksm->idle_slots, struct keyslot, idle_node);
		spin_unlock_irqrestore(&ksm->idle_slots_lock, flags);
	}
	slot = (int)(ks - ksm->slots);
	int err = ksm->ksm_ops.keyslot_program(ksm, key, (unsigned int)slot);
	if (err) {
		// The slot keeps its old key; let a waiter try in our place.
		wake_up_all(&ksm->idle_slots_wait_queue);
		ksm_hw_end(ksm);
		return err;
	}
	// A slot never used or evicted is in no bucket. Any other must leave the bucket of its old key
	// before it joins that of the new one.
	if (ks->key.crypto_mode != BLK_ENCRYPTION_MODE_INVALID)
		hlist_del(&ks->hash_node);
	hlist_add_head(&ks->hash_node, ksm_hash_bucket(ksm, key));
	atomic_set(&ks->refs, 1);
	ks->key = *key;
	ksm_remove_slot_from_lru_list(ksm, (unsigned int)slot);
	ksm_hw_end(ksm);
	return slot;
}
EXPORT_SYMBOL_GPL(keyslot_manager_get_slot_for_key);

// Adds a user to a slot that is already held. This works without ksm->lock, because a slot with
// users is neither reprogrammed for another key nor evicted.
extern "C" void keyslot_manager_get_slot(struct keyslot_manager *ksm, unsigned int slot)
{
	if (ksm_is_passthrough(ksm))
		return;
	if (WARN_ON(slot >= ksm->num_slots))
		return;
	// Only a holder may add a user: a slot nobody holds is on the idle list, and counting a
	// user there would let the next put link it in twice.
	WARN_ON(!atomic_inc_not_zero(&ksm->slots[slot].refs));
}
EXPORT_SYMBOL_GPL(keyslot_manager_get_slot);

extern "C" void keyslot_manager_put_slot(struct keyslot_manager *ksm, unsigned int slot)
{
	if (ksm_is_passthrough(ksm))
		return;
	if (WARN_ON(slot >= ksm->num_slots))
		return;
	// A put with no user left is a caller error, not a release.
	if (WARN_ON(atomic_read(&ksm->slots[slot].refs) <= 0))
		return;
	unsigned long flags;
	// The spinlock is taken just when the count reaches 0: with two users, the first put only
	// decrements. Reaching 0 and joining the idle list are thus one step for others who take the
	// lock.
	if (atomic_dec_and_lock_irqsave(&ksm->slots[slot].refs, &ksm->idle_slots_lock, flags)) {
		list_add_tail(&ksm->slots[slot].idle_node, &ksm->idle_slots);
		spin_unlock_irqrestore(&ksm->idle_slots_lock, flags);
		// All waiters look again; those that find neither their key nor an idle slot go back to
		// sleep.
		wake_up_all(&ksm->idle_slots_wait_queue);
	}
}
EXPORT_SYMBOL_GPL(keyslot_manager_put_slot);

extern "C" bool keyslot_manager_crypto_mode_supported(struct keyslot_manager *ksm,
						      enum blk_crypto_mode_num crypto_mode, unsigned int dun_bytes,
						      unsigned int data_unit_size, bool is_hw_wrapped_key)
{
	if (!ksm)
		return false;
	if (WARN_ON((unsigned int)crypto_mode >= BLK_ENCRYPTION_MODE_MAX))
		return false;
	if (WARN_ON(!is_power_of_2(data_unit_size)))
		return false;
	if (is_hw_wrapped_key) {
		if (!(ksm->features & BLK_CRYPTO_FEATURE_WRAPPED_KEYS))
			return false;
	} else if (!(ksm->features & BLK_CRYPTO_FEATURE_STANDARD_KEYS)) {
		return false;
	}
	// The mask of a mode has one bit for each data unit size: 512 and 4096 together are 4608. The
	// power-of-two test above matters here, since 1536 would match if either 512 or 1024 were set.
	if (!(ksm->crypto_mode_supported[crypto_mode] & data_unit_size))
		return false;
	return dun_bytes <= ksm->max_dun_bytes;
}
EXPORT_SYMBOL_GPL(keyslot_manager_crypto_mode_supported);

// Gives -ENOKEY if the key is in no slot and -EBUSY while it has users. If the driver fails, the
// slot keeps its key and its hash link.
extern "C" int keyslot_manager_evict_key(struct keyslot_manager *ksm, const struct blk_crypto_key *key)
{
	int err;
	if (ksm_is_passthrough(ksm)) {
		if (!ksm->ksm_ops.keyslot_evict)
			return 0;
		ksm_hw_begin(ksm);
		// There is no slot to name, so the driver gets the largest unsigned value instead.
		err = ksm->ksm_ops.keyslot_evict(ksm, key, -1U);
		ksm_hw_end(ksm);
		return err;
	}

	ksm_hw_begin(ksm);
	int slot = ksm_find_slot(ksm, key);
	if (slot < 0) {
		err = slot;
		goto out;
	}
	{
		struct keyslot *ks = &ksm->slots[slot];
		if (atomic_read(&ks->refs) != 0) {
			err = -EBUSY;
			goto out;
		}
		err = ksm->ksm_ops.keyslot_evict(ksm, key, (unsigned int)slot);
		if (err)
			goto out;
		// The slot stays on the idle list, where having no users put it. Wiping the key also
		// resets its mode to invalid, so the next use does not unlink hash_node a second time.
		hlist_del(&ks->hash_node);
		memzero_explicit(&ks->key, sizeof(ks->key));
	}
out:
	ksm_hw_end(ksm);
	return err;
}
EXPORT_SYMBOL_GPL(keyslot_manager_evict_key);

// Called by the driver's own resume or reset path, with the device already up: the lock is
// taken without resuming it.
extern "C" void keyslot_manager_reprogram_all_keys(struct keyslot_manager *ksm)
{
	if (WARN_ON(ksm_is_passthrough(ksm)))
		return;
	down_write(&ksm->lock);
	for (unsigned int slot = 0; slot < ksm->num_slots; slot++) {
		const struct blk_crypto_key *key = &ksm->slots[slot].key;
		if (key->crypto_mode == BLK_ENCRYPTION_MODE_INVALID)
			continue;
		// Idle slots are programmed too: a later look-up may hand out their keys without calling
		// the driver.
		int err = ksm->ksm_ops.keyslot_program(ksm, key, slot);
		WARN_ON(err);
	}
	up_write(&ksm->lock);
}
EXPORT_SYMBOL_GPL(keyslot_manager_reprogram_all_keys);

extern "C" void *keyslot_manager_private(struct keyslot_manager *ksm) { return ksm->ll_priv_data; }
EXPORT_SYMBOL_GPL(keyslot_manager_private);

// Accepts null and either kind of manager. The wipe clears num_slots as well, so the size is
// worked out from it beforehand.
extern "C" void keyslot_manager_destroy(struct keyslot_manager *ksm)
{
	if (!ksm)
		return;
	kvfree(ksm->key_buckets);
	// No key bytes may outlive the manager.
	memzero_explicit(ksm, ksm_block_size(ksm->num_slots));
	kvfree(ksm);
}
EXPORT_SYMBOL_GPL(keyslot_manager_destroy);

// Narrows parent to what both support: a mode with sizes 4608 (512 and 4096) in parent and 4096 in
// child keeps 4096. A null child supports nothing, so parent ends up supporting nothing.
extern "C" void keyslot_manager_intersect_modes(struct keyslot_manager *parent, const struct keyslot_manager *child)
{
	if (child) {
		parent->features &= child->features;
		parent->max_dun_bytes = min(parent->max_dun_bytes, child->max_dun_bytes);
		for (unsigned int i = 0; i < BLK_ENCRYPTION_MODE_MAX; i++)
			parent->crypto_mode_supported[i] &= child->crypto_mode_supported[i];
	} else {
		parent->features = 0;
		parent->max_dun_bytes = 0;
		memset(parent->crypto_mode_supported, 0, sizeof(parent->crypto_mode_supported));
	}
}
EXPORT_SYMBOL_GPL(keyslot_manager_intersect_modes);

// Needs no slot, so it serves passthrough managers too; the device is resumed and the lock held
// for writing during the driver's call.
extern "C" int keyslot_manager_derive_raw_secret(struct keyslot_manager *ksm, const u8 *wrapped_key,
						 unsigned int wrapped_key_size, u8 *secret, unsigned int secret_size)
{
	if (!ksm->ksm_ops.derive_raw_secret)
		return -EOPNOTSUPP;
	ksm_hw_begin(ksm);
	int err = ksm->ksm_ops.derive_raw_secret(ksm, wrapped_key, wrapped_key_size, secret, secret_size);
	ksm_hw_end(ksm);
	return err;
}
EXPORT_SYMBOL_GPL(keyslot_manager_derive_raw_secret);
