// Names in encrypted directories: the stored size with its padding, encryption and
// decryption under the directory's key, and the no-key names that stand for stored names
// without the key (the directory hash pair, the ciphertext or its head and a SHA-256 of
// its tail, in a base64 variant that stays within 255 bytes), with their matching.
#include <ombri/crypto/hash.h>
#include <ombri/dcache.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "fscrypt_private.h"

namespace {

// With the key, fscrypt_setup_filename pads and encrypts a user's name into the bytes to search
// for or store. Without it, the name is decoded into a record of two hashes, up to 149 ciphertext
// bytes and, for longer names, a digest of the rest. fscrypt_fname_disk_to_usr goes the other way,
// decrypting a stored name or building and encoding that same record, so both sides and
// fscrypt_match_name must agree on its layout. Buffers belong to the fscrypt_name or fscrypt_str
// they hang from; the SHA-256 transform is shared by all callers.
constexpr int NOKEY_HASH_SIZE = 8;
constexpr int NOKEY_NAME_BYTES = 149;
constexpr int NOKEY_SHA_SIZE = 32;
constexpr int NOKEY_RECORD_MAX = NOKEY_HASH_SIZE + NOKEY_NAME_BYTES + NOKEY_SHA_SIZE; // 189
// Six bits make a character, rounded up: 189 bytes are 1512 bits, exactly 252 characters.
constexpr int NOKEY_ENCODED_MAX = (NOKEY_RECORD_MAX * 8 + 5) / 6;		     // 252
static_assert(NOKEY_RECORD_MAX == 189 && NOKEY_ENCODED_MAX == 252);

constexpr char base64_table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Null until the first digest is wanted, then set once by sha256_of and kept.
struct crypto_shash *sha256_tfm;

int sha256_of(const u8 *data, unsigned len, u8 out[NOKEY_SHA_SIZE])
{
	struct crypto_shash *tfm = __atomic_load_n(&sha256_tfm, __ATOMIC_ACQUIRE);
	if (!tfm) {
		struct crypto_shash *mine = crypto_alloc_shash("sha256", 0, 0);
		if (IS_ERR(mine)) {
			fscrypt_msg(nullptr, KERN_ERR, "Error allocating SHA-256 transform: %ld", PTR_ERR(mine));
			return (int)PTR_ERR(mine);
		}
		// Two callers may both have allocated. The exchange lets one install its transform; the
		// other frees its own and uses the installed one, so the pointer never changes once set.
		struct crypto_shash *prev = cmpxchg(&sha256_tfm, (struct crypto_shash *)nullptr, mine);
		if (!prev) {
			tfm = mine;
		} else {
			crypto_free_shash(mine);
			tfm = prev;
		}
	}
	SHASH_DESC_ON_STACK(desc, tfm);
	desc->tfm = tfm;
	int err = crypto_shash_digest(desc, data, len, out);
	shash_desc_zero(desc);
	return err;
}

bool is_dot_dotdot(const u8 *name, u32 len)
{
	return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

u8 policy_flags(const union fscrypt_policy_any *p) { return p->version == FSCRYPT_POLICY_V1 ? p->v1.flags : p->v2.flags; }

// Needs outlen >= len, or the unsigned outlen - len wraps; fscrypt_setup_filename gets it from
// fscrypt_fname_encrypted_size. The zeroes filled in here are what fname_decrypt later cuts off,
// and the encryption then runs in place.
int fname_encrypt(const struct inode *dir, const u8 *name, u32 len, u8 *out, u32 outlen)
{
	memcpy(out, name, len);
	memset(out + len, 0, outlen - len);
	const struct fscrypt_info *ci = fscrypt_info_of(dir);
	int err = fscrypt_crypt_block(ci, true, 0, out, out, outlen, GFP_NOFS);
	if (err)
		fscrypt_msg(dir, KERN_ERR, "Filename encryption failed: %d", err);
	return err;
}

int fname_decrypt(const struct inode *dir, const struct fscrypt_str *iname, struct fscrypt_str *oname)
{
	const struct fscrypt_info *ci = fscrypt_info_of(dir);
	int err = fscrypt_crypt_block(ci, false, 0, iname->name, oname->name, iname->len, GFP_NOFS);
	if (err) {
		fscrypt_msg(dir, KERN_ERR, "Filename decryption failed: %d", err);
		return err;
	}
	// The plaintext length is not stored, so the first padding zero marks the end. A name that
	// fills its stored size has no zero, hence the bound.
	oname->len = strnlen((const char *)oname->name, iname->len);
	return 0;
}

} // namespace

extern "C" {

bool fscrypt_fname_encrypted_size(const union fscrypt_policy_any *policy, u32 orig_len, u32 max_len,
				  u32 *encrypted_len_ret)
{
	// The padding bits act as a shift: 0 gives 4 bytes, 1 gives 8, 3 gives 32.
	u32 padding = 4u << (policy_flags(policy) & FSCRYPT_POLICY_FLAGS_PAD_MASK);
	if (orig_len > max_len)
		return false;
	u32 len = orig_len < FS_CRYPTO_BLOCK_SIZE ? FS_CRYPTO_BLOCK_SIZE : orig_len;
	// With padding 32 a 40-byte name takes 64 bytes. One of 250 would take 256 and is held to a
	// max_len of 255, so the result need not be a multiple of the padding.
	len = (len + padding - 1) / padding * padding;
	*encrypted_len_ret = len < max_len ? len : max_len;
	return true;
}

// Takes the low bits first and writes no terminating zero; dst needs (srclen * 8 + 5) / 6
// characters. The single byte 65 gives 65 & 63 = 1, then the remaining 1, so "BB".
int fscrypt_nokey_encode(const u8 *src, int srclen, char *dst)
{
	u32 ac = 0;
	int bits = 0;
	char *cp = dst;
	for (int i = 0; i < srclen; i++) {
		ac |= (u32)src[i] << bits;
		bits += 8;
		// Up to 4 bits wait from the byte before, so a byte yields one character, or two when the
		// total reaches 12.
		do {
			*cp++ = base64_table[ac & 0x3f];
			ac >>= 6;
			bits -= 6;
		} while (bits >= 6);
	}
	if (bits)
		*cp++ = base64_table[ac & 0x3f];
	return (int)(cp - dst);
}

// Reverses fscrypt_nokey_encode and returns the byte count, or -1 for a foreign character, a full
// dst or leftover set bits. "BB" gives 1 + (1 << 6) = 65; "BE" gives 257, whose ninth bit is left
// over, and is refused.
int fscrypt_nokey_decode(const char *src, int srclen, u8 *dst, int dstlen)
{
	u32 ac = 0;
	int bits = 0, n = 0;
	for (int i = 0; i < srclen; i++) {
		// strchr would find the table's own terminating zero, so a zero byte is refused before the
		// search.
		const char *p = src[i] ? strchr(base64_table, src[i]) : nullptr;
		if (!p)
			return -1;
		ac |= (u32)(p - base64_table) << bits;
		bits += 6;
		if (bits >= 8) {
			if (n >= dstlen)
				return -1;
			dst[n++] = (u8)ac;
			ac >>= 8;
			bits -= 8;
		}
	}
	// Bits left at the end belong to no byte: an encoder leaves them zero.
	if (ac)
		return -1;
	return n;
}

int fscrypt_setup_filename(struct inode *dir, const struct qstr *iname, int lookup, struct fscrypt_name *fname)
{
	memset(fname, 0, sizeof(*fname));
	fname->usr_fname = iname;
	if (!fscrypt_inode_encrypted(dir) || is_dot_dotdot(iname->name, iname->len)) {
		// Borrowed from the caller: crypto_buf stays null, so fname owns no memory here.
		fname->disk_name.name = (unsigned char *)iname->name;
		fname->disk_name.len = iname->len;
		return 0;
	}
	int err = fscrypt_get_encryption_info(dir);
	if (err)
		return err;
	const struct fscrypt_info *ci = fscrypt_info_of(dir);
	// Key set-up can return 0 with no key present; the info pointer, not err, tells whether the
	// name can be encrypted.
	if (ci) {
		u32 len;
		if (!fscrypt_fname_encrypted_size(&ci->ci_pol, iname->len, fscrypt_ops(dir->i_sb)->max_namelen, &len))
			return -ENAMETOOLONG;
		fname->crypto_buf.name = (unsigned char *)kmalloc(len, GFP_NOFS);
		if (!fname->crypto_buf.name)
			return -ENOMEM;
		err = fname_encrypt(dir, iname->name, iname->len, fname->crypto_buf.name, len);
		if (err) {
			fscrypt_free_filename(fname);
			return err;
		}
		fname->crypto_buf.len = len;
		// Both fields point at one allocation, which is owned through crypto_buf.
		fname->disk_name = fname->crypto_buf;
		return 0;
	}
	if (!lookup)
		return -ENOKEY;
	return fscrypt_nokey_to_fname(iname, fname);
}

int fscrypt_nokey_to_fname(const struct qstr *iname, struct fscrypt_name *fname)
{
	// Set before the first failure, because __fscrypt_prepare_lookup marks the dentry on -ENOENT
	// too.
	fname->is_ciphertext_name = true;
	if (iname->len > NOKEY_ENCODED_MAX)
		return -ENOENT;
	u8 *rec = (u8 *)kmalloc(NOKEY_RECORD_MAX, GFP_KERNEL);
	if (!rec)
		return -ENOMEM;
	int n = fscrypt_nokey_decode((const char *)iname->name, iname->len, rec, NOKEY_RECORD_MAX);
	// A record is 9 to 157 bytes with the whole ciphertext, or exactly 189 with a digest; lengths
	// between name nothing.
	if (n < NOKEY_HASH_SIZE + 1 || (n > NOKEY_HASH_SIZE + NOKEY_NAME_BYTES && n != NOKEY_RECORD_MAX)) {
		kfree(rec);
		return -ENOENT;
	}
	fname->crypto_buf.name = rec;
	fname->crypto_buf.len = n;
	memcpy(&fname->hash, rec, 4);
	memcpy(&fname->minor_hash, rec + 4, 4);
	// For the digest form disk_name stays null, as fscrypt_setup_filename cleared it, and that
	// sends fscrypt_match_name to the digest comparison.
	if (n != NOKEY_RECORD_MAX) {
		fname->disk_name.name = rec + NOKEY_HASH_SIZE;
		fname->disk_name.len = n - NOKEY_HASH_SIZE;
	}
	return 0;
}

bool fscrypt_match_name(const struct fscrypt_name *fname, const u8 *de_name, u32 de_name_len)
{
	if (fname->disk_name.name)
		return de_name_len == fname->disk_name.len && !memcmp(de_name, fname->disk_name.name, de_name_len);
	const u8 *rec = fname->crypto_buf.name;
	// Stored names of up to 149 bytes are encoded whole, so none of them can match a digest
	// record.
	if (!rec || fname->crypto_buf.len != NOKEY_RECORD_MAX || de_name_len <= NOKEY_NAME_BYTES)
		return false;
	if (memcmp(de_name, rec + NOKEY_HASH_SIZE, NOKEY_NAME_BYTES))
		return false;
	u8 digest[NOKEY_SHA_SIZE];
	// A failed digest counts as no match.
	if (sha256_of(de_name + NOKEY_NAME_BYTES, de_name_len - NOKEY_NAME_BYTES, digest))
		return false;
	return !memcmp(digest, rec + NOKEY_HASH_SIZE + NOKEY_NAME_BYTES, NOKEY_SHA_SIZE);
}

int fscrypt_fname_alloc_buffer(const struct inode *, u32 max_encrypted_len, struct fscrypt_str *crypto_str)
{
	// Large enough for a decrypted name or the longest no-key name, whichever
	// fscrypt_fname_disk_to_usr produces. The extra byte is not in len; fscrypt_get_symlink puts
	// its terminating zero there.
	u32 len = max_encrypted_len > (u32)NOKEY_ENCODED_MAX ? max_encrypted_len : (u32)NOKEY_ENCODED_MAX;
	crypto_str->name = (unsigned char *)kmalloc(len + 1, GFP_NOFS);
	if (!crypto_str->name)
		return -ENOMEM;
	crypto_str->len = len;
	return 0;
}

void fscrypt_fname_free_buffer(struct fscrypt_str *crypto_str)
{
	if (!crypto_str)
		return;
	kfree(crypto_str->name);
	crypto_str->name = nullptr;
}

int fscrypt_fname_disk_to_usr(const struct inode *inode, u32 hash, u32 minor_hash, const struct fscrypt_str *iname,
			      struct fscrypt_str *oname)
{
	if (is_dot_dotdot(iname->name, iname->len)) {
		memcpy(oname->name, iname->name, iname->len);
		oname->len = iname->len;
		return 0;
	}
	if (iname->len < FS_CRYPTO_BLOCK_SIZE)
		return -EUCLEAN;
	if (fscrypt_info_of(inode) && fscrypt_info_of(inode)->ci_key.cipher)
		return fname_decrypt(inode, iname, oname);
	u8 rec[NOKEY_RECORD_MAX];
	memcpy(rec, &hash, 4);
	memcpy(rec + 4, &minor_hash, 4);
	int size;
	// A 149-byte name gives a 157-byte record and 210 characters; a 150-byte one gives the head,
	// the digest of its last byte and 252 characters.
	if (iname->len <= (u32)NOKEY_NAME_BYTES) {
		memcpy(rec + NOKEY_HASH_SIZE, iname->name, iname->len);
		size = NOKEY_HASH_SIZE + iname->len;
	} else {
		memcpy(rec + NOKEY_HASH_SIZE, iname->name, NOKEY_NAME_BYTES);
		int err = sha256_of(iname->name + NOKEY_NAME_BYTES, iname->len - NOKEY_NAME_BYTES,
				    rec + NOKEY_HASH_SIZE + NOKEY_NAME_BYTES);
		if (err)
			return err;
		size = NOKEY_RECORD_MAX;
	}
	oname->len = fscrypt_nokey_encode(rec, size, (char *)oname->name);
	return 0;
}

} // extern "C"
