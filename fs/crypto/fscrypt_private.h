// What the files of fs/crypto/ share: the mode table, the per-inode key state, the policy
// helpers and the key derivation.
#pragma once

#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/list.h>
#include <ombri/rwsem.h>
#include <ombri/siphash.h>
#include <ombri/spinlock.h>
#include <ombri/atomic.h>
#include <ombri/types.h>

struct crypto_shash;
struct key;

// One row of the mode table, indexed by the policy's mode number.
struct fscrypt_mode_desc {
	const char *friendly_name;
	const char *cipher_str;
	int keysize;
	int ivsize;
	int blk_crypto_mode;
	int logged_impl_name;
};
#define FSCRYPT_MODE_MAX 9
#define FSCRYPT_MAX_IV_SIZE 32

// A key ready for use: a keyed cipher, or an inline key of the block layer.
struct fscrypt_ready_key {
	struct crypto_skcipher *cipher;
	void *inline_key;
};

// The IV of a block: the 64-bit block value, then the nonce for DIRECT_KEY policies.
union fscrypt_iv {
	struct {
		__le64 lblk_num;
		u8 nonce[FSCRYPT_FILE_NONCE_SIZE];
	};
	u8 raw[FSCRYPT_MAX_IV_SIZE];
	__le64 dun[FSCRYPT_MAX_IV_SIZE / 8];
};
static_assert(sizeof(union fscrypt_iv) == 32);

struct fscrypt_info {
	struct fscrypt_ready_key ci_key;
	bool ci_owns_key;
	bool ci_inline;
	struct fscrypt_mode_desc *ci_cipher_mode;
	struct inode *ci_owner_inode;
	struct key *ci_mkey_ref;
	struct list_head ci_unlocked_link;
	void *ci_shared_v1_key;
	u8 ci_name_hash_key[16];
	bool ci_name_hash_key_set;
	union fscrypt_policy_any ci_pol;
	u8 ci_file_nonce[FSCRYPT_FILE_NONCE_SIZE];
	u32 ci_ino_hash32;
};
static_assert(sizeof(struct fscrypt_info) == 136);

static inline const struct fscrypt_operations *fscrypt_ops(const struct super_block *sb)
{
	return (const struct fscrypt_operations *)sb->s_cop;
}
static inline struct fscrypt_info *fscrypt_info_of(const struct inode *inode)
{
	return __atomic_load_n((struct fscrypt_info *const *)&inode->i_crypt_info, __ATOMIC_ACQUIRE);
}
static inline bool fscrypt_inode_encrypted(const struct inode *inode) { return inode->i_flags & S_ENCRYPTED; }

// The HKDF contexts: the byte after "fscrypt\0" in every info string.
#define HKDF_CONTEXT_KEY_IDENTIFIER 1
#define HKDF_CONTEXT_PER_FILE_ENC_KEY 2
#define HKDF_CONTEXT_DIRECT_KEY 3
#define HKDF_CONTEXT_IV_INO_LBLK_64_KEY 4
#define HKDF_CONTEXT_DIRHASH_KEY 5
#define HKDF_CONTEXT_IV_INO_LBLK_32_KEY 6
#define HKDF_CONTEXT_INODE_HASH_KEY 7

struct fscrypt_hkdf {
	struct crypto_shash *hmac_tfm;
};

// A master key's secret: the HKDF state for version-2 keys, the raw bytes for version-1
// keys (their derivation needs them); size 0 once removed.
struct fscrypt_mkey_secret {
	struct fscrypt_hkdf hkdf;
	u32 size;
	bool is_hw_wrapped;
	u8 raw[128];
};

// The payload of a "._fscrypt" key: one master key of a volume's keyring.
struct fscrypt_mkey {
	struct fscrypt_mkey_secret mk_secret;
	struct rw_semaphore mk_secret_sem;
	struct fscrypt_key_specifier mk_spec;
	struct key *mk_users;
	atomic_t mk_active_count;
	struct list_head mk_unlocked_inodes;
	spinlock_t mk_unlocked_inodes_lock;
	struct fscrypt_ready_key mk_direct_mode_keys[FSCRYPT_MODE_MAX + 1];
	struct fscrypt_ready_key mk_lblk64_mode_keys[FSCRYPT_MODE_MAX + 1];
	struct fscrypt_ready_key mk_lblk32_mode_keys[FSCRYPT_MODE_MAX + 1];
	siphash_key_t mk_inode_hash_key;
	bool mk_inode_hash_key_ready;
};

static inline bool fscrypt_secret_present(const struct fscrypt_mkey_secret *s) { return s->size != 0; }

extern "C" {

extern struct key_type key_type_fscrypt;

extern struct fscrypt_mode_desc fscrypt_modes[FSCRYPT_MODE_MAX + 1];

bool fscrypt_policy_check(const union fscrypt_policy_any *policy, const struct inode *inode);
int fscrypt_policy_from_ctx(union fscrypt_policy_any *policy, const union fscrypt_context *ctx, int len);
bool fscrypt_policy_same(const union fscrypt_policy_any *a, const union fscrypt_policy_any *b);
int fscrypt_ctx_from_policy(union fscrypt_context *ctx, const union fscrypt_policy_any *policy);
int fscrypt_read_policy(struct inode *inode, union fscrypt_policy_any *policy);
int fscrypt_policy_size(const union fscrypt_policy_any *policy);
int fscrypt_context_size(const union fscrypt_context *ctx);
const u8 *fscrypt_context_nonce(const union fscrypt_context *ctx);

int fscrypt_hkdf_init(struct fscrypt_hkdf *hkdf, const u8 *master_key, unsigned int master_key_size);
int fscrypt_hkdf_derive(const struct fscrypt_hkdf *hkdf, u8 context, const u8 *info, unsigned int infolen, u8 *okm,
			unsigned int okmlen);
void fscrypt_hkdf_free(struct fscrypt_hkdf *hkdf);

int fscrypt_prepare_cipher_key(struct fscrypt_ready_key *key, const u8 *raw, unsigned size, bool hw_wrapped,
			       const struct fscrypt_info *ci);
int fscrypt_init(void);
// The bounce pool (created at the first key set-up of a volume that uses it) and the queue
// read bios are decrypted on.
int fscrypt_initialize(unsigned int cop_flags);
int fscrypt_init_read_queue(void);
struct page *fscrypt_alloc_bounce_page(gfp_t gfp);
int fscrypt_derive_dirhash_key(struct fscrypt_info *ci, const struct fscrypt_mkey *mk);
int fscrypt_generate_iv(union fscrypt_iv *iv, u64 lblk, const struct fscrypt_info *ci);
int fscrypt_crypt_block(const struct fscrypt_info *ci, bool encrypt, u64 lblk, const void *src, void *dst,
			unsigned len, gfp_t gfp);

// Inline encryption: the choice made at key set-up, block-layer keys, the software secret
// of a hardware-wrapped key, and encrypted zeroes written from `zero_page`.
int fscrypt_pick_impl(struct fscrypt_info *ci, bool is_hw_wrapped_key);
int fscrypt_prepare_inline_key(struct fscrypt_ready_key *prep_key, const u8 *raw_key, unsigned raw_key_size,
			       bool is_hw_wrapped, const struct fscrypt_info *ci);
void fscrypt_free_inline_key(struct fscrypt_ready_key *prep_key);
int fscrypt_hw_raw_secret(struct super_block *sb, const u8 *wrapped_key, unsigned wrapped_key_size, u8 *raw_secret,
			  unsigned raw_secret_size);
int fscrypt_zeroout_range_inline(const struct inode *inode, u64 lblk, sector_t pblk, unsigned int count,
				 struct page *zero_page);

// Master keys: the per-superblock keyring.
struct key *fscrypt_find_mkey(struct super_block *sb, const struct fscrypt_key_specifier *spec);
int fscrypt_check_key_added(struct super_block *sb, const u8 identifier[FSCRYPT_KEY_IDENTIFIER_SIZE]);
void fscrypt_free_ready_key(struct fscrypt_ready_key *key);
int fscrypt_register_key_types(void);
int fscrypt_add_dummy_key(struct super_block *sb, struct fscrypt_key_specifier *spec);

// Names: the stored size of a plaintext name and the no-key encoding.
bool fscrypt_fname_encrypted_size(const union fscrypt_policy_any *policy, u32 orig_len, u32 max_len,
				  u32 *encrypted_len_ret);
int fscrypt_nokey_encode(const u8 *src, int srclen, char *dst);
int fscrypt_nokey_decode(const char *src, int srclen, u8 *dst, int dstlen);
// A no-key name given for look-up, decoded into the stored name or its digest form.
int fscrypt_nokey_to_fname(const struct qstr *iname, struct fscrypt_name *fname);

} // extern "C"
