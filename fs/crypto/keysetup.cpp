// The per-inode key state: the mode table, ready keys over the crypto API, the legacy
// AES-ECB derivation of version-1 file keys and their look-up in the process keyrings,
// the HKDF derivation of version-2 file keys, and the life of fscrypt_info from the first
// use that needs the key to eviction.
#include <ombri/crypto/skcipher.h>
#include <ombri/crypto.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/key.h>
#include <ombri/keys/user-type.h>
#include <ombri/mutex.h>
#include <ombri/printk.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

#include "fscrypt_private.h"

extern "C" {

// Rows by mode number (1, 4, 5, 6, 9); the others stay empty, refused by the policy check.
struct fscrypt_mode_desc fscrypt_modes[FSCRYPT_MODE_MAX + 1] = {
	{},
	{"AES-256-XTS", "xts(aes)", 64, 16, 1, 0},
	{},
	{},
	{"AES-256-CTS-CBC", "cts(cbc(aes))", 32, 16, 0, 0},
	{"AES-128-CBC-ESSIV", "essiv(cbc(aes),sha256)", 16, 16, 2, 0},
	{"AES-128-CTS-CBC", "cts(cbc(aes))", 16, 16, 0, 0},
	{},
	{},
	{"Adiantum", "adiantum(xchacha12,aes)", 32, 32, 3, 0},
};
// The table above is filled by position, so each mode number must equal its row's index. Without
// this check a changed constant would pick another row's cipher, key size and IV size.
static_assert(FSCRYPT_MODE_AES_256_XTS == 1 && FSCRYPT_MODE_AES_256_CTS == 4 && FSCRYPT_MODE_AES_128_CBC == 5 &&
	      FSCRYPT_MODE_AES_128_CTS == 6 && FSCRYPT_MODE_ADIANTUM == 9);

} // extern "C"

namespace {

// Also the marker by which fscrypt_init tells that it has already run.
struct kmem_cache *fscrypt_info_cachep;
// Serialises the making of shared mode keys and of the inode hash key, so that two files opened at
// once do not build the same key twice.
DEFINE_MUTEX(fscrypt_mode_key_mutex);

// Undoes however much of an fscrypt_info was set up, so it serves both eviction and the failure
// path of fscrypt_get_encryption_info. It relies on zeroed fields meaning "not done": a null
// ci_mkey_ref skips the list and the count, a false ci_owns_key skips the key.
void free_info(struct fscrypt_info *ci)
{
	if (!ci)
		return;
	// A shared mode key is only copied into ci_key and still belongs to the master key; freeing it
	// here would pull it from under the other files that use it.
	if (ci->ci_owns_key)
		fscrypt_free_ready_key(&ci->ci_key);
	if (ci->ci_mkey_ref) {
		struct fscrypt_mkey *mk = (struct fscrypt_mkey *)ci->ci_mkey_ref->payload.data[0];
		// The inode leaves the list before its count and its key reference are given up, because
		// mk is reached through that reference.
		spin_lock(&mk->mk_unlocked_inodes_lock);
		list_del(&ci->ci_unlocked_link);
		spin_unlock(&mk->mk_unlocked_inodes_lock);
		// The last inode of a removed key completes the removal.
		if (atomic_dec_and_test(&mk->mk_active_count))
			key_invalidate(ci->ci_mkey_ref);
		key_put(ci->ci_mkey_ref);
	}
	// The struct holds key material such as ci_name_hash_key, so it is wiped before the slab can
	// hand the memory out again.
	memzero_explicit(ci, sizeof(*ci));
	kmem_cache_free(fscrypt_info_cachep, ci);
}

// The pointer of a ready key that this file's contents path uses.
void *key_for_path(const struct fscrypt_ready_key *key, const struct fscrypt_info *ci)
{
	// The acquire load pairs with the release store in fscrypt_prepare_cipher_key: whoever sees
	// the cipher pointer also sees a transform whose key is already set.
	return ci->ci_inline ? __atomic_load_n(&key->inline_key, __ATOMIC_ACQUIRE)
			     : (void *)__atomic_load_n(&key->cipher, __ATOMIC_ACQUIRE);
}

// A key shared by every file of a master key and mode (DIRECT_KEY and IV_INO_LBLK_*).
int setup_mode_key(struct fscrypt_info *ci, struct fscrypt_mkey *mk, struct fscrypt_ready_key *keys, u8 context,
		   bool with_uuid)
{
	// The mode number is the row's distance from the start of the table, for example 9 for
	// Adiantum, and the same number indexes the per-mode key array.
	int mode = (int)(ci->ci_cipher_mode - fscrypt_modes);
	struct fscrypt_ready_key *key = &keys[mode];
	// Fast path without the mutex. A slot has one pointer for each path, so it may be ready for
	// the crypto API and still need making for inline encryption. The copy leaves ci_owns_key
	// false, which keeps free_info away from the shared key.
	if (key_for_path(key, ci)) {
		ci->ci_key = *key;
		return 0;
	}
	mutex_lock(&fscrypt_mode_key_mutex);
	int err = 0;
	if (key_for_path(key, ci)) {
		// Another task made it meanwhile.
	} else if (mk->mk_secret.is_hw_wrapped && S_ISREG(ci->ci_owner_inode->i_mode)) {
		// Only the device knows the key behind a wrapped one: it goes to the engine as it is,
		// and an engine holds one mode per key.
		if (!ci->ci_inline) {
			fscrypt_msg(ci->ci_owner_inode, KERN_WARNING,
				    "Hardware-wrapped keys require inline encryption (-o inlinecrypt)");
			err = -EINVAL;
		} else {
			// A slot of another mode that already has an inline key means this wrapped key is in
			// use with that mode, so the new mode is refused.
			for (int i = 0; i <= FSCRYPT_MODE_MAX && !err; i++) {
				if (i != mode && __atomic_load_n(&keys[i].inline_key, __ATOMIC_ACQUIRE)) {
					fscrypt_msg(ci->ci_owner_inode, KERN_WARNING,
						    "Each hardware-wrapped key can only be used with one encryption mode");
					err = -EINVAL;
				}
			}
			if (!err)
				err = fscrypt_prepare_cipher_key(key, mk->mk_secret.raw, mk->mk_secret.size, true, ci);
		}
	} else {
		// The HKDF info is the mode byte, followed by the filesystem UUID if asked for. Mode 1
		// with the UUID gives 17 bytes of info and a 64-byte key; mode 9 without it gives 1 byte
		// and a 32-byte key.
		u8 info[1 + 16], derived[FSCRYPT_MAX_KEY_SIZE];
		info[0] = (u8)mode;
		// The IV_INO_LBLK IVs are built from inode and block numbers, which repeat between
		// filesystems; the UUID gives filesystems that share a master key different mode keys.
		if (with_uuid)
			memcpy(info + 1, ci->ci_owner_inode->i_sb->s_uuid, 16);
		err = fscrypt_hkdf_derive(&mk->mk_secret.hkdf, context, info, with_uuid ? 17 : 1, derived,
					  ci->ci_cipher_mode->keysize);
		if (!err)
			err = fscrypt_prepare_cipher_key(key, derived, ci->ci_cipher_mode->keysize, false, ci);
		memzero_explicit(derived, sizeof(derived));
	}
	// Copied under the mutex, after either this task or another one filled the slot.
	if (!err)
		ci->ci_key = *key;
	mutex_unlock(&fscrypt_mode_key_mutex);
	return err;
}

// Chooses the kind of key from the policy flags. The three key flags exclude one another (check_v2
// sees to it), so the order of the tests does not matter; with none set the file gets a key of its
// own.
int setup_v2_key(struct fscrypt_info *ci, struct fscrypt_mkey *mk)
{
	u8 flags = ci->ci_pol.v2.flags;
	// A wrapped key reaches the engine unchanged, so no separate key per file can be made from it
	// for contents; only the IV_INO_LBLK policies, where files share one key, can work with it.
	if (mk->mk_secret.is_hw_wrapped &&
	    !(flags & (FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 | FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32))) {
		fscrypt_msg(ci->ci_owner_inode, KERN_WARNING,
			    "Hardware-wrapped keys are only supported with IV_INO_LBLK policies");
		return -EINVAL;
	}
	if (flags & FSCRYPT_POLICY_FLAG_DIRECT_KEY)
		return setup_mode_key(ci, mk, mk->mk_direct_mode_keys, HKDF_CONTEXT_DIRECT_KEY, false);
	if (flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64)
		return setup_mode_key(ci, mk, mk->mk_lblk64_mode_keys, HKDF_CONTEXT_IV_INO_LBLK_64_KEY, true);
	if (flags & FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32) {
		int err = setup_mode_key(ci, mk, mk->mk_lblk32_mode_keys, HKDF_CONTEXT_IV_INO_LBLK_32_KEY, true);
		if (err)
			return err;
		// Checked once without and once with the mutex. The flag is stored with release only after
		// the hash key is complete, so a task that skips the mutex never hashes with a
		// half-written key.
		if (!__atomic_load_n(&mk->mk_inode_hash_key_ready, __ATOMIC_ACQUIRE)) {
			mutex_lock(&fscrypt_mode_key_mutex);
			if (!mk->mk_inode_hash_key_ready) {
				err = fscrypt_hkdf_derive(&mk->mk_secret.hkdf, HKDF_CONTEXT_INODE_HASH_KEY, nullptr, 0,
							  (u8 *)&mk->mk_inode_hash_key, sizeof(mk->mk_inode_hash_key));
				if (!err)
					__atomic_store_n(&mk->mk_inode_hash_key_ready, true, __ATOMIC_RELEASE);
			}
			mutex_unlock(&fscrypt_mode_key_mutex);
			if (err)
				return err;
		}
		// Only the low 32 bits of the hash are kept. It is computed once for the life of the info,
		// so the inode number must already be final.
		ci->ci_ino_hash32 = (u32)siphash_1u64(ci->ci_owner_inode->i_ino, &mk->mk_inode_hash_key);
		return 0;
	}
	u8 derived[FSCRYPT_MAX_KEY_SIZE];
	// The nonce is the HKDF info, which gives two files under one master key different keys.
	int err = fscrypt_hkdf_derive(&mk->mk_secret.hkdf, HKDF_CONTEXT_PER_FILE_ENC_KEY, ci->ci_file_nonce,
				      FSCRYPT_FILE_NONCE_SIZE, derived, ci->ci_cipher_mode->keysize);
	if (!err)
		err = fscrypt_prepare_cipher_key(&ci->ci_key, derived, ci->ci_cipher_mode->keysize, false, ci);
	memzero_explicit(derived, sizeof(derived));
	// Set only on success, since after a failure there is no key for free_info to release.
	ci->ci_owns_key = !err;
	return err;
}

// Version-1 file key: the nonce keys AES-128-ECB, which encrypts the master key.
int derive_v1_key(const u8 *master_key, const u8 nonce[FSCRYPT_FILE_NONCE_SIZE], u8 *derived, unsigned size)
{
	struct crypto_skcipher *tfm = crypto_alloc_skcipher("ecb(aes)", 0, 0);
	if (IS_ERR(tfm))
		return (int)PTR_ERR(tfm);
	crypto_skcipher_set_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	int err = crypto_skcipher_setkey(tfm, nonce, FSCRYPT_FILE_NONCE_SIZE);
	// GFP_NOFS keeps memory reclaim from re-entering the filesystem, which may be holding its own
	// locks or a transaction when it asks for the key.
	struct skcipher_request *req = err ? nullptr : skcipher_request_alloc(tfm, GFP_NOFS);
	if (!err && !req)
		err = -ENOMEM;
	if (!err) {
		// ECB works in 16-byte blocks, so size must be a multiple of 16, as the key sizes in the
		// table are: a 64-byte XTS key is four blocks. Only the first size bytes of the master key
		// are used.
		struct scatterlist src, dst;
		DECLARE_CRYPTO_WAIT(wait);
		sg_init_one(&src, master_key, size);
		sg_init_one(&dst, derived, size);
		skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done,
					      &wait);
		skcipher_request_set_crypt(req, &src, &dst, size, nullptr);
		// The cipher may finish asynchronously; waiting here keeps the request, the scatterlists
		// and the wait object on this stack valid until it is done.
		err = crypto_wait_req(crypto_skcipher_encrypt(req), &wait);
	}
	skcipher_request_free(req);
	crypto_free_skcipher(tfm);
	return err;
}

int setup_v1_key(struct fscrypt_info *ci, const u8 *raw_master_key)
{
	unsigned size = ci->ci_cipher_mode->keysize;
	// On the heap because derive_v1_key puts it in a scatterlist, which needs directly mapped
	// memory; a kernel stack may be virtually mapped.
	u8 *derived = (u8 *)kmalloc(size, GFP_NOFS);
	if (!derived)
		return -ENOMEM;
	int err = 0;
	if (ci->ci_pol.v1.flags & FSCRYPT_POLICY_FLAG_DIRECT_KEY)
		memcpy(derived, raw_master_key, size); // the master key itself: the nonce goes into the IV
	else
		err = derive_v1_key(raw_master_key, ci->ci_file_nonce, derived, size);
	if (!err) {
		err = fscrypt_prepare_cipher_key(&ci->ci_key, derived, size, false, ci);
		ci->ci_owns_key = !err;
	}
	kzfree(derived);
	return err;
}

// A version-1 key that user space put in a process keyring as a "logon" key.
int v1_key_from_keyrings(struct fscrypt_info *ci, const char *prefix, struct key **found)
{
	// The descriptor's 8 bytes become 16 hex digits after the prefix, so with the closing NUL a
	// prefix of up to 47 characters fits.
	char desc[64];
	snprintf(desc, sizeof(desc), "%s%*phN", prefix, FSCRYPT_KEY_DESCRIPTOR_SIZE, ci->ci_pol.v1.master_key_descriptor);
	struct key *key = request_key(&key_type_logon, desc, nullptr);
	if (IS_ERR(key))
		return (int)PTR_ERR(key);
	// The semaphore keeps the payload from being replaced or revoked until the file key has been
	// made from it.
	down_read(&key->sem);
	const struct user_key_payload *ukp = user_key_payload_locked(key);
	int err;
	const struct fscrypt_key *payload = ukp ? (const struct fscrypt_key *)ukp->data : nullptr;
	// A revoked key has no payload, hence the null test first. The exact length must hold before
	// payload->size is read, and that size is bounded before it is trusted as the length of raw.
	if (!ukp || ukp->datalen != sizeof(struct fscrypt_key) || payload->size < 1 ||
	    payload->size > FSCRYPT_MAX_KEY_SIZE) {
		fscrypt_msg(ci->ci_owner_inode, KERN_WARNING, "key with description '%s' has invalid payload", desc);
		err = -ENOKEY;
	} else if (payload->size < (u32)ci->ci_cipher_mode->keysize) {
		fscrypt_msg(ci->ci_owner_inode, KERN_WARNING, "key with description '%s' is too short (got %u bytes, need %u+ bytes)",
			    desc, payload->size, ci->ci_cipher_mode->keysize);
		err = -ENOKEY;
	} else {
		err = setup_v1_key(ci, payload->raw);
	}
	// From here on the caller holds the reference, even if the payload was refused. A non-null
	// *found tells it that a key existed, which stops the search under the second prefix.
	up_read(&key->sem);
	*found = key;
	return err;
}

// The key of the new fscrypt_info; the master key found in the volume's keyring is handed
// back with its secret semaphore held for reading, kept until the info is published.
int setup_file_key(struct fscrypt_info *ci, struct key **mkey_out)
{
	struct inode *inode = ci->ci_owner_inode;
	struct fscrypt_key_specifier spec = {};
	if (ci->ci_pol.version == FSCRYPT_POLICY_V1) {
		spec.type = FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR;
		memcpy(spec.u.descriptor, ci->ci_pol.v1.master_key_descriptor, FSCRYPT_KEY_DESCRIPTOR_SIZE);
	} else {
		spec.type = FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER;
		memcpy(spec.u.identifier, ci->ci_pol.v2.master_key_identifier, FSCRYPT_KEY_IDENTIFIER_SIZE);
	}
	struct key *mkey = fscrypt_find_mkey(inode->i_sb, &spec);
	if (!IS_ERR(mkey)) {
		struct fscrypt_mkey *mk = (struct fscrypt_mkey *)mkey->payload.data[0];
		// Key removal must not wipe the secret between this check and the moment the inode is on
		// the master key's list, so on success the semaphore stays held for the caller to release.
		down_read(&mk->mk_secret_sem);
		int err = 0;
		// The key is still in the keyring but its secret is gone. This ends as -ENOKEY without
		// trying the process keyrings, even for version 1.
		if (!fscrypt_secret_present(&mk->mk_secret)) {
			err = -ENOKEY;
		} else if (mk->mk_secret.size < (u32)ci->ci_cipher_mode->keysize) {
			fscrypt_msg(nullptr, KERN_WARNING, "key with %s %*phN is too short (got %u bytes, need %u+ bytes)",
				    spec.type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR ? "descriptor" : "identifier",
				    spec.type == FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR ? FSCRYPT_KEY_DESCRIPTOR_SIZE
										  : FSCRYPT_KEY_IDENTIFIER_SIZE,
				    spec.u.identifier, mk->mk_secret.size, ci->ci_cipher_mode->keysize);
			err = -ENOKEY;
		} else if ((err = fscrypt_pick_impl(ci, mk->mk_secret.is_hw_wrapped))) {
			// the choice failed (no memory for the device list)
		} else if (ci->ci_pol.version == FSCRYPT_POLICY_V1) {
			err = setup_v1_key(ci, mk->mk_secret.raw);
		} else {
			err = setup_v2_key(ci, mk);
		}
		if (err) {
			up_read(&mk->mk_secret_sem);
			key_put(mkey);
			return err;
		}
		*mkey_out = mkey;
		return 0;
	}
	int err = (int)PTR_ERR(mkey);
	// Only version 1 may fall back to the process keyrings, and only if the volume's keyring has
	// no such key; other errors are passed on.
	if (err != -ENOKEY || ci->ci_pol.version != FSCRYPT_POLICY_V1)
		return err;
	// The choice sets the path that fscrypt_prepare_cipher_key takes, so it must come before a key
	// is made.
	if ((err = fscrypt_pick_impl(ci, false)))
		return err;
	struct key *key = nullptr;
	err = v1_key_from_keyrings(ci, FSCRYPT_KEY_DESC_PREFIX, &key);
	const char *fs_prefix = fscrypt_ops(inode->i_sb)->key_prefix;
	if (err == -ENOKEY && !key && fs_prefix)
		err = v1_key_from_keyrings(ci, fs_prefix, &key);
	// The file key is derived by now, so the process key is no longer needed. mkey_out stays null,
	// and the inode is not tied to a master key.
	if (key)
		key_put(key);
	return err;
}

} // namespace

extern "C" {

// Fills one of the two pointers of key, by the path chosen in ci_inline. On failure of the crypto
// API path key->cipher is left as it was.
int fscrypt_prepare_cipher_key(struct fscrypt_ready_key *key, const u8 *raw, unsigned size, bool hw_wrapped,
			       const struct fscrypt_info *ci)
{
	struct fscrypt_mode_desc *mode = ci->ci_cipher_mode;
	if (ci->ci_inline)
		return fscrypt_prepare_inline_key(key, raw, size, hw_wrapped, ci);
	if (WARN_ON(hw_wrapped || size != (unsigned)mode->keysize))
		return -EINVAL;
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(mode->cipher_str, 0, 0);
	if (IS_ERR(tfm)) {
		// -ENOENT would look like a missing file to the user who opens this one, so a missing
		// algorithm is reported as -ENOPKG.
		if (PTR_ERR(tfm) == -ENOENT) {
			fscrypt_msg(ci->ci_owner_inode, KERN_WARNING, "Missing crypto API support for %s (API name: \"%s\")",
				    mode->friendly_name, mode->cipher_str);
			return -ENOPKG;
		}
		fscrypt_msg(ci->ci_owner_inode, KERN_ERR, "Error allocating '%s' transform: %ld", mode->cipher_str,
			    PTR_ERR(tfm));
		return (int)PTR_ERR(tfm);
	}
	// The exchange lets exactly one caller per mode see 0, so the implementation is logged once.
	if (!xchg(&mode->logged_impl_name, 1))
		pr_info("fscrypt: %s using implementation \"%s\"\n", mode->friendly_name,
			crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)));
	if (WARN_ON(crypto_skcipher_ivsize(tfm) != (unsigned)mode->ivsize)) {
		crypto_free_skcipher(tfm);
		return -EINVAL;
	}
	// Must precede setkey, which is where weak keys are refused, such as an XTS key with two equal
	// halves.
	crypto_skcipher_set_flags(tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	int err = crypto_skcipher_setkey(tfm, raw, size);
	if (err) {
		crypto_free_skcipher(tfm);
		return err;
	}
	// Published last, with release, because tasks in setup_mode_key read this pointer without the
	// mutex.
	__atomic_store_n(&key->cipher, tfm, __ATOMIC_RELEASE);
	return 0;
}

// Returns 0 also when the key is absent, leaving i_crypt_info null; a caller that needs the key
// must check fscrypt_info_of afterwards. A later call tries again.
int fscrypt_get_encryption_info(struct inode *inode)
{
	if (fscrypt_info_of(inode))
		return 0;
	const struct fscrypt_operations *ops = fscrypt_ops(inode->i_sb);
	if (int err = fscrypt_initialize(ops->flags))
		return err;
	union fscrypt_context ctx;
	int len = ops->get_context(inode, &ctx, sizeof(ctx));
	if (len < 0) {
		// An inode without the encrypted flag may borrow the test dummy context of the mount; an
		// encrypted inode whose context cannot be read is an error.
		const union fscrypt_context *dummy = ops->get_dummy_context ? ops->get_dummy_context(inode->i_sb) : nullptr;
		if (!fscrypt_inode_encrypted(inode) && dummy) {
			memcpy(&ctx, dummy, sizeof(ctx));
			len = fscrypt_context_size(&ctx);
		} else {
			fscrypt_msg(inode, KERN_WARNING, "Error %d getting encryption context", len);
			return len;
		}
	}
	// Zeroed memory is what lets free_info run from each of the failure points below.
	struct fscrypt_info *ci = (struct fscrypt_info *)kmem_cache_zalloc(fscrypt_info_cachep, GFP_NOFS);
	if (!ci)
		return -ENOMEM;
	ci->ci_owner_inode = inode;
	int err = fscrypt_policy_from_ctx(&ci->ci_pol, &ctx, len);
	if (err) {
		fscrypt_msg(inode, KERN_WARNING, "Unrecognized or corrupt encryption context");
		goto out;
	}
	memcpy(ci->ci_file_nonce, fscrypt_context_nonce(&ctx), FSCRYPT_FILE_NONCE_SIZE);
	// The check also guards the table look-ups below: it admits only mode numbers that have a
	// filled row.
	if (!fscrypt_policy_check(&ci->ci_pol, inode)) {
		err = -EINVAL;
		goto out;
	}
	{
		u8 contents = ci->ci_pol.version == FSCRYPT_POLICY_V1 ? ci->ci_pol.v1.contents_encryption_mode
									: ci->ci_pol.v2.contents_encryption_mode;
		u8 names = ci->ci_pol.version == FSCRYPT_POLICY_V1 ? ci->ci_pol.v1.filenames_encryption_mode
								     : ci->ci_pol.v2.filenames_encryption_mode;
		// Contents and names use different modes: under an AES-256 policy a regular file gets row
		// 1, a directory or symlink row 4.
		if (S_ISREG(inode->i_mode)) {
			ci->ci_cipher_mode = &fscrypt_modes[contents];
		} else if (S_ISDIR(inode->i_mode) || S_ISLNK(inode->i_mode)) {
			ci->ci_cipher_mode = &fscrypt_modes[names];
		} else {
			WARN_ONCE(1, "fscrypt: filesystem tried to load encryption info for inode %lu, which is not encryptable (file type %d)\n",
				  inode->i_ino, (int)(inode->i_mode & S_IFMT));
			err = -EINVAL;
			goto out;
		}
	}
	{
		struct key *mkey = nullptr;
		err = setup_file_key(ci, &mkey);
		if (err)
			goto out;
		// Several tasks may get here for one inode. The first to swap the null pointer wins; the
		// others keep their ci, which free_info then discards, and still return 0.
		struct fscrypt_info *none = nullptr;
		if (__atomic_compare_exchange_n((struct fscrypt_info **)&inode->i_crypt_info, &none, ci, false,
						__ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
			if (mkey) {
				struct fscrypt_mkey *mk = (struct fscrypt_mkey *)mkey->payload.data[0];
				// Only the winner is counted and listed. The secret semaphore is still held, so a
				// removal sees this inode either not yet set up or already on the list.
				atomic_inc(&mk->mk_active_count);
				ci->ci_mkey_ref = key_get(mkey);
				spin_lock(&mk->mk_unlocked_inodes_lock);
				list_add(&ci->ci_unlocked_link, &mk->mk_unlocked_inodes);
				spin_unlock(&mk->mk_unlocked_inodes_lock);
			}
			// The inode owns the info now, so free_info below must get null.
			ci = nullptr;
		}
		if (mkey) {
			up_read(&((struct fscrypt_mkey *)mkey->payload.data[0])->mk_secret_sem);
			key_put(mkey);
		}
	}
out:
	free_info(ci);
	return err == -ENOKEY ? 0 : err;
}

// For eviction, when nobody else uses the inode; an inode that never had a key is fine, since
// free_info accepts null.
void fscrypt_put_encryption_info(struct inode *inode)
{
	free_info((struct fscrypt_info *)inode->i_crypt_info);
	inode->i_crypt_info = nullptr;
}

// Nonzero asks the VFS to evict the inode at its last reference instead of caching it, once its
// master key's secret is gone.
int fscrypt_drop_inode(struct inode *inode)
{
	// Only keys of the volume's keyring can be removed under a live inode.
	const struct fscrypt_info *ci = fscrypt_info_of(inode);
	if (!ci || !ci->ci_mkey_ref)
		return 0;
	// A dirty inode still needs its key for writeback, so it stays for now.
	if (inode->i_state & I_DIRTY_ALL)
		return 0;
	const struct fscrypt_mkey *mk = (const struct fscrypt_mkey *)ci->ci_mkey_ref->payload.data[0];
	return !__atomic_load_n(&mk->mk_secret.size, __ATOMIC_RELAXED);
}

void fscrypt_free_ready_key(struct fscrypt_ready_key *key)
{
	if (key->cipher)
		crypto_free_skcipher(key->cipher);
	key->cipher = nullptr;
	fscrypt_free_inline_key(key);
}

// The nonce makes the hash key differ between directories. No lock is taken here, so the caller
// must keep the master secret in place meanwhile. The flag is set last, with release, so a reader
// that sees it also sees the whole key.
int fscrypt_derive_dirhash_key(struct fscrypt_info *ci, const struct fscrypt_mkey *mk)
{
	int err = fscrypt_hkdf_derive(&mk->mk_secret.hkdf, HKDF_CONTEXT_DIRHASH_KEY, ci->ci_file_nonce,
				      FSCRYPT_FILE_NONCE_SIZE, ci->ci_name_hash_key, sizeof(ci->ci_name_hash_key));
	if (!err)
		__atomic_store_n(&ci->ci_name_hash_key_set, true, __ATOMIC_RELEASE);
	return err;
}

int fscrypt_init(void)
{
	if (fscrypt_info_cachep)
		return 0;
	fscrypt_info_cachep = kmem_cache_create("fscrypt_info", sizeof(struct fscrypt_info), 0, SLAB_RECLAIM_ACCOUNT,
						nullptr);
	if (!fscrypt_info_cachep)
		return -ENOMEM;
	int err = fscrypt_register_key_types();
	if (!err)
		err = fscrypt_init_read_queue();
	if (err) {
		kmem_cache_destroy(fscrypt_info_cachep);
		// Left set, the pointer would make a later call report success with a destroyed cache.
		fscrypt_info_cachep = nullptr;
	}
	return err;
}

} // extern "C"

late_initcall(fscrypt_init);
