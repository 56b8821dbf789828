/* Key slots of an inline-encryption engine: which key lives in which slot, programmed into
 * the least recently released idle slot through the driver's operations, with a count of
 * users per slot and a wait for a free one. A passthrough manager (no slots) only states
 * what the devices below a stacking driver support. */
#ifndef OMBRI_KEYSLOT_MANAGER_H
#define OMBRI_KEYSLOT_MANAGER_H

#include <ombri/atomic.h>
#include <ombri/list.h>
#include <ombri/rwsem.h>
#include <ombri/spinlock.h>
#include <ombri/types.h>
#include <ombri/wait.h>

struct device;
struct blk_crypto_key;

enum blk_crypto_mode_num : unsigned int {
	BLK_ENCRYPTION_MODE_INVALID = 0,
	BLK_ENCRYPTION_MODE_AES_256_XTS = 1,
	BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV = 2,
	BLK_ENCRYPTION_MODE_ADIANTUM = 3,
	BLK_ENCRYPTION_MODE_MAX = 4,
};

#define BLK_CRYPTO_FEATURE_STANDARD_KEYS (1u << 0)
#define BLK_CRYPTO_FEATURE_WRAPPED_KEYS (1u << 1)

struct keyslot_manager;

struct keyslot_mgmt_ll_ops {
	int (*keyslot_program)(struct keyslot_manager *ksm, const struct blk_crypto_key *key, unsigned int slot);
	int (*keyslot_evict)(struct keyslot_manager *ksm, const struct blk_crypto_key *key, unsigned int slot);
	int (*derive_raw_secret)(struct keyslot_manager *ksm, const u8 *wrapped_key, unsigned int wrapped_key_size,
				 u8 *secret, unsigned int secret_size);
};

struct keyslot;

struct keyslot_manager {
	unsigned int num_slots; /* 0: a passthrough manager, fields below dev unused */
	struct keyslot_mgmt_ll_ops ksm_ops;
	unsigned int features;
	/* Per mode, bit n set: data units of 2^n bytes are supported. */
	unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX];
	unsigned int max_dun_bytes;
	void *ll_priv_data;
	struct device *dev; /* resumed before every driver call; may be null */
	/* Read for look-ups, written around every driver call. Outside idle_slots_lock. */
	struct rw_semaphore lock;
	wait_queue_head_t idle_slots_wait_queue;
	struct list_head idle_slots; /* least recently released at the front */
	spinlock_t idle_slots_lock;  /* irqsave: puts come from bio completion */
	struct hlist_head *key_buckets;
	unsigned int num_key_buckets;
	struct keyslot *slots;
};

__BEGIN_DECLS
struct keyslot_manager *keyslot_manager_create(struct device *dev, unsigned int num_slots,
					       const struct keyslot_mgmt_ll_ops *ksm_ops, unsigned int features,
					       const unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX],
					       void *ll_priv_data);
struct keyslot_manager *
keyslot_manager_create_passthrough(struct device *dev, const struct keyslot_mgmt_ll_ops *ksm_ops,
				   unsigned int features,
				   const unsigned int crypto_mode_supported[BLK_ENCRYPTION_MODE_MAX],
				   void *ll_priv_data);
void keyslot_manager_set_max_dun_bytes(struct keyslot_manager *ksm, unsigned int max_dun_bytes);
[[nodiscard]] int keyslot_manager_get_slot_for_key(struct keyslot_manager *ksm, const struct blk_crypto_key *key);
void keyslot_manager_get_slot(struct keyslot_manager *ksm, unsigned int slot);
void keyslot_manager_put_slot(struct keyslot_manager *ksm, unsigned int slot);
bool keyslot_manager_crypto_mode_supported(struct keyslot_manager *ksm, enum blk_crypto_mode_num crypto_mode,
					   unsigned int dun_bytes, unsigned int data_unit_size, bool is_hw_wrapped_key);
int keyslot_manager_evict_key(struct keyslot_manager *ksm, const struct blk_crypto_key *key);
void keyslot_manager_reprogram_all_keys(struct keyslot_manager *ksm);
void *keyslot_manager_private(struct keyslot_manager *ksm);
void keyslot_manager_destroy(struct keyslot_manager *ksm);
void keyslot_manager_intersect_modes(struct keyslot_manager *parent, const struct keyslot_manager *child);
int keyslot_manager_derive_raw_secret(struct keyslot_manager *ksm, const u8 *wrapped_key,
				      unsigned int wrapped_key_size, u8 *secret, unsigned int secret_size);
__END_DECLS

#endif
