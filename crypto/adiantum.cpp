// The "adiantum" template: length-preserving encryption of a sector or name as
// hash, encrypt one block, stream-encrypt the rest, hash again:
//   P_M = P_R + H(T, P_L); C_M = E(K_E, P_M); C_L = P_L ^ XChaCha(K_S, C_M); C_R = C_M - H(T, C_L)
// with H the Poly1305 polynomial over the length and the 32-byte tweak, plus NHPoly1305 over
// the bulk, added modulo 2^128. Decryption runs the same steps with the roles swapped.
#include "internal.h"

#include <ombri/crypto/chacha.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/nhpoly1305.h>
#include <ombri/crypto/poly1305.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/printk.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

// A message is a bulk part of cryptlen - 16 bytes followed by one 16-byte block, so a 4096-byte
// sector has 4080 bytes of bulk. The caller's key goes to the stream cipher alone; the 32-byte
// block cipher key and both hash keys are derived from it in adiantum_setkey.
#define BLOCKCIPHER_BLOCK_SIZE 16
#define BLOCKCIPHER_KEY_SIZE 32
// The header's Poly1305 key comes first, then the NHPoly1305 key. adiantum_setkey cuts the derived
// bytes in this same order.
#define HASH_KEY_SIZE (POLY1305_BLOCK_SIZE + NHPOLY1305_KEY_SIZE)
#define TWEAK_SIZE 32

namespace {

// Lies directly behind the skcipher_instance in one allocation. Every transform of the instance
// creates its three inner transforms from these spawns.
struct adiantum_instance_ctx {
	struct crypto_skcipher_spawn streamcipher_spawn;
	struct crypto_spawn blockcipher_spawn;
	struct crypto_shash_spawn hash_spawn;
};

// The inner transforms are set by adiantum_init_tfm and keyed by adiantum_setkey. The crypt path
// only reads this struct and keeps what changes in the request context, so requests can share one
// transform.
struct adiantum_tfm_ctx {
	struct crypto_skcipher *streamcipher;
	struct crypto_cipher *blockcipher;
	struct crypto_shash *hash;
	struct poly1305_key header_hash_key;
};
// Three 8-byte pointers take 24 bytes, which leaves 24 for header_hash_key and its padding.
static_assert(sizeof(struct adiantum_tfm_ctx) == 48);

// A 128-bit little-endian number in two halves.
struct le128v {
	u64 lo, hi;
};

// The low half comes first in memory. Unaligned access is needed because the operands are plain
// byte arrays.
le128v load128(const u8 *p) { return {get_unaligned_le64(p), get_unaligned_le64(p + 8)}; }
void store128(u8 *p, le128v v)
{
	put_unaligned_le64(v.lo, p);
	put_unaligned_le64(v.hi, p + 8);
}
le128v add128(le128v a, le128v b)
{
	u64 lo = a.lo + b.lo;
	// The low sum wrapped exactly when it is smaller than an operand: with a.lo all ones and b.lo
	// 1, lo is 0, which is below a.lo, so 1 carries into hi. A carry out of hi is dropped, giving
	// the sum modulo 2^128.
	return {lo, a.hi + b.hi + (lo < a.lo)};
}
le128v sub128(le128v a, le128v b)
{
	u64 lo = a.lo - b.lo;
	// Borrows 1 from hi when the low half underflows: {lo 0, hi 1} minus {lo 1, hi 0} gives lo all
	// ones and hi 0.
	return {lo, a.hi - b.hi - (a.lo < b.lo)};
}

// What has to outlast an asynchronous stream cipher call. The first 16 bytes of mid_buf hold P_M
// or C_M, and all 32 serve as the stream's IV. The union must stay last, because the private
// context of the hash or stream cipher runs on behind it.
struct adiantum_request_ctx {
	u8 mid_buf[XCHACHA_IV_SIZE];
	bool enc;
	u8 header_hash[16];
	// The hash descriptor or the stream sub-request, whichever is in use.
	union {
		struct shash_desc hash_desc;
		struct skcipher_request streamcipher_req;
	} u;
};

struct adiantum_request_ctx *rctx_of(struct skcipher_request *req)
{
	return (struct adiantum_request_ctx *)skcipher_request_ctx(req);
}

struct adiantum_tfm_ctx *tctx_of(struct crypto_skcipher *tfm)
{
	return (struct adiantum_tfm_ctx *)crypto_skcipher_ctx(tfm);
}

// Keys the stream cipher first, since its keystream supplies the keys for the block cipher and the
// hashes. For each inner transform, request flags are copied down before its setkey and result
// flags copied back up after it.
int adiantum_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	struct keys_data {
		u8 iv[XCHACHA_IV_SIZE];
		u8 derived_keys[BLOCKCIPHER_KEY_SIZE + HASH_KEY_SIZE];
		struct scatterlist sg;
		struct crypto_wait wait;
		struct skcipher_request req; // must be last
	} *data;
	int err;

	crypto_skcipher_clear_flags(tctx->streamcipher, CRYPTO_TFM_REQ_MASK);
	crypto_skcipher_set_flags(tctx->streamcipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	err = crypto_skcipher_setkey(tctx->streamcipher, key, keylen);
	// Done before err is checked, so the caller also sees the result flags of a key that was
	// refused.
	crypto_skcipher_set_flags(tfm, crypto_skcipher_get_flags(tctx->streamcipher) & CRYPTO_TFM_RES_MASK);
	if (err)
		return err;

	// The derived keys are the stream under IV 1 over zeros.
	data = (struct keys_data *)kzalloc(sizeof(*data) + crypto_skcipher_reqsize(tctx->streamcipher), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->iv[0] = 1;
	// Encrypts in place over bytes kzalloc left at zero, so derived_keys ends up as the keystream
	// itself. The buffer is on the heap because a scatterlist needs memory that maps to pages,
	// which a stack may not.
	sg_init_one(&data->sg, data->derived_keys, sizeof(data->derived_keys));
	crypto_init_wait(&data->wait);
	skcipher_request_set_tfm(&data->req, tctx->streamcipher);
	skcipher_request_set_callback(&data->req, CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG, crypto_req_done,
				      &data->wait);
	skcipher_request_set_crypt(&data->req, &data->sg, &data->sg, sizeof(data->derived_keys), data->iv);
	// Waits if the stream cipher completes later, so the derived keys are complete before they are
	// cut up. This may sleep.
	err = crypto_wait_req(crypto_skcipher_encrypt(&data->req), &data->wait);
	if (err)
		goto out;
	{
		// Bytes 0 to 31 key the block cipher, 32 to 47 the header hash, and the rest from 48 on
		// NHPoly1305.
		const u8 *keyp = data->derived_keys;
		crypto_cipher_clear_flags(tctx->blockcipher, CRYPTO_TFM_REQ_MASK);
		crypto_cipher_set_flags(tctx->blockcipher, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
		err = crypto_cipher_setkey(tctx->blockcipher, keyp, BLOCKCIPHER_KEY_SIZE);
		crypto_skcipher_set_flags(tfm, crypto_cipher_get_flags(tctx->blockcipher) & CRYPTO_TFM_RES_MASK);
		if (err)
			goto out;
		keyp += BLOCKCIPHER_KEY_SIZE;
		poly1305_core_setkey(&tctx->header_hash_key, keyp);
		keyp += POLY1305_BLOCK_SIZE;
		crypto_shash_clear_flags(tctx->hash, CRYPTO_TFM_REQ_MASK);
		crypto_shash_set_flags(tctx->hash, crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
		err = crypto_shash_setkey(tctx->hash, keyp, NHPOLY1305_KEY_SIZE);
		crypto_skcipher_set_flags(tfm, crypto_shash_get_flags(tctx->hash) & CRYPTO_TFM_RES_MASK);
	}
out:
	// Reached on success and on failure alike; the derived keys are zeroed before the memory is
	// released.
	kzfree(data);
	return err;
}

// The Poly1305 part of H: the length in bits, then the tweak.
void adiantum_hash_header(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	struct adiantum_request_ctx *rctx = rctx_of(req);
	const unsigned int bulk_len = req->cryptlen - BLOCKCIPHER_BLOCK_SIZE;
	u8 header[16] = {};
	struct poly1305_state state;

	// Widened to 64 bits before multiplying, so a large length cannot wrap. With cryptlen 4096 the
	// value is 4080 * 8 = 32640; the upper 8 bytes of the block stay zero.
	put_unaligned_le64((u64)bulk_len * 8, header);
	poly1305_core_init(&state);
	poly1305_core_blocks(&state, &tctx->header_hash_key, header, 1);
	poly1305_core_blocks(&state, &tctx->header_hash_key, req->iv, TWEAK_SIZE / POLY1305_BLOCK_SIZE);
	// Kept in the request because both hash steps use the same length and tweak: adiantum_crypt
	// adds it and adiantum_finish uses it again.
	poly1305_core_emit(&state, rctx->header_hash);
}

// The NHPoly1305 part of H over the bulk of sgl.
int adiantum_hash_message(struct skcipher_request *req, struct scatterlist *sgl, u8 *digest)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	struct adiantum_request_ctx *rctx = rctx_of(req);
	// Shares its memory with the stream sub-request, so this may run only before that request is
	// set up or after it has finished.
	struct shash_desc *hash_desc = &rctx->u.hash_desc;
	unsigned int left = req->cryptlen - BLOCKCIPHER_BLOCK_SIZE;
	hash_desc->tfm = tctx->hash;
	int err = crypto_shash_init(hash_desc);
	if (err)
		return err;
	struct scatter_walk walk;
	scatterwalk_start(&walk, sgl);
	// A 16-byte message has no bulk; the loop is skipped and the digest is that of empty input.
	while (left) {
		unsigned int n = scatterwalk_clamp(&walk, left);
		// Nothing remains in the current scatterlist entry, so the walk moves to the next one
		// without using up any of left.
		if (!n) {
			scatterwalk_pagedone(&walk, 0, 1);
			continue;
		}
		u8 *p = (u8 *)scatterwalk_map(&walk);
		err = crypto_shash_update(hash_desc, p, n);
		// Unmapped before the error check, so the early return leaves no mapping behind.
		scatterwalk_unmap(p);
		if (err)
			return err;
		scatterwalk_advance(&walk, n);
		left -= n;
		scatterwalk_done(&walk, 0, (int)left);
	}
	return crypto_shash_final(hash_desc, digest);
}

// The second hash, and the last block written out.
int adiantum_finish(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	struct adiantum_request_ctx *rctx = rctx_of(req);
	const unsigned int bulk_len = req->cryptlen - BLOCKCIPHER_BLOCK_SIZE;
	u8 digest[16];
	// When decrypting, this has to wait until the stream cipher is done, because until then
	// mid_buf must hold C_M as its nonce.
	if (!rctx->enc)
		crypto_cipher_decrypt_one(tctx->blockcipher, rctx->mid_buf, rctx->mid_buf);
	// Covers the bulk just written to dst, and stops before any extra keystream bytes written past
	// it.
	int err = adiantum_hash_message(req, req->dst, digest);
	if (err)
		return err;
	le128v d = add128(load128(digest), load128(rctx->header_hash));
	// The subtraction undoes the addition in adiantum_crypt. Encrypting gives C_R = C_M - H(T,
	// C_L), decrypting P_R = P_M - H(T, P_L).
	store128(digest, sub128(load128(rctx->mid_buf), d));
	// Also replaces whatever the rounded-up stream left in the last 16 bytes.
	scatterwalk_map_and_copy(digest, req->dst, bulk_len, BLOCKCIPHER_BLOCK_SIZE, 1);
	return 0;
}

// Takes over when the stream cipher did not finish within adiantum_crypt. A nonzero err, including
// the -EINPROGRESS notice for a backlogged request that has just started, is passed on without
// running the second hash.
void adiantum_streamcipher_done(struct crypto_async_request *areq, int err)
{
	struct skcipher_request *req = (struct skcipher_request *)areq->data;
	if (!err)
		err = adiantum_finish(req);
	skcipher_request_complete(req, err);
}

int adiantum_crypt(struct skcipher_request *req, bool enc)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	const struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	struct adiantum_request_ctx *rctx = rctx_of(req);
	// The last block must exist; without this check the unsigned bulk length would wrap to a huge
	// value.
	if (req->cryptlen < BLOCKCIPHER_BLOCK_SIZE)
		return -EINVAL;
	const unsigned int bulk_len = req->cryptlen - BLOCKCIPHER_BLOCK_SIZE;
	// Stored in the request since adiantum_finish may run from the completion callback, where the
	// argument is gone.
	rctx->enc = enc;

	// P_M = P_R + H(T, P_L), or the same with the ciphertext.
	u8 digest[16], tail[16];
	adiantum_hash_header(req);
	int err = adiantum_hash_message(req, req->src, digest);
	if (err)
		return err;
	le128v d = add128(load128(digest), load128(rctx->header_hash));
	// Must be read before the stream cipher runs: when src and dst are the same, a rounded-up
	// stream overwrites this block.
	scatterwalk_map_and_copy(tail, req->src, bulk_len, BLOCKCIPHER_BLOCK_SIZE, 0);
	store128(rctx->mid_buf, add128(load128(tail), d));
	// Encryption needs C_M as the nonce, so the block cipher runs now. When decrypting, the sum is
	// already C_M and adiantum_finish applies the cipher later.
	if (enc)
		crypto_cipher_encrypt_one(tctx->blockcipher, rctx->mid_buf, rctx->mid_buf);

	// The stream's nonce is C_M followed by the numbers 1 and 0; its block position 0.
	put_unaligned_le32(1, rctx->mid_buf + 16);
	put_unaligned_le32(0, rctx->mid_buf + 20);
	put_unaligned_le32(0, rctx->mid_buf + 24);
	put_unaligned_le32(0, rctx->mid_buf + 28);

	// Whole ChaCha blocks where the message allows: the last 16 bytes are rewritten after.
	unsigned int stream_len = bulk_len;
	unsigned int rounded = (bulk_len + CHACHA_BLOCK_SIZE - 1) & ~(unsigned int)(CHACHA_BLOCK_SIZE - 1);
	// With cryptlen 4096 the bulk of 4080 rounds up to 4096, which fits, so the stream covers
	// whole blocks. With cryptlen 100 the bulk of 84 would round to 128, past the end of the
	// buffers, so it stays 84.
	if (rounded <= req->cryptlen)
		stream_len = rounded;
	// From here on the union holds the sub-request; the hash descriptor is gone, its result
	// already folded into mid_buf.
	skcipher_request_set_tfm(&rctx->u.streamcipher_req, tctx->streamcipher);
	skcipher_request_set_crypt(&rctx->u.streamcipher_req, req->src, req->dst, stream_len, rctx->mid_buf);
	skcipher_request_set_callback(&rctx->u.streamcipher_req, req->base.flags, adiantum_streamcipher_done, req);
	// Encrypts in both directions, since a stream cipher only XORs its keystream in.
	err = crypto_skcipher_encrypt(&rctx->u.streamcipher_req);
	// -EINPROGRESS or -EBUSY goes back to the caller while adiantum_streamcipher_done finishes the
	// request later. Only a zero result is finished here, so the second hash does not run twice.
	return err ? err : adiantum_finish(req);
}

int adiantum_encrypt(struct skcipher_request *req) { return adiantum_crypt(req, true); }
int adiantum_decrypt(struct skcipher_request *req) { return adiantum_crypt(req, false); }

// Creates the three inner transforms in turn; a failure frees those already made. The pointers are
// stored in the context only once all three exist.
int adiantum_init_tfm(struct crypto_skcipher *tfm)
{
	struct skcipher_instance *inst = skcipher_alg_instance(tfm);
	struct adiantum_instance_ctx *ictx = (struct adiantum_instance_ctx *)skcipher_instance_ctx(inst);
	struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	struct crypto_skcipher *streamcipher = crypto_spawn_skcipher(&ictx->streamcipher_spawn);
	if (IS_ERR(streamcipher))
		return (int)PTR_ERR(streamcipher);
	struct crypto_tfm *blockcipher =
		crypto_spawn_tfm(&ictx->blockcipher_spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(blockcipher)) {
		crypto_free_skcipher(streamcipher);
		return (int)PTR_ERR(blockcipher);
	}
	struct crypto_shash *hash = crypto_spawn_shash(&ictx->hash_spawn);
	if (IS_ERR(hash)) {
		crypto_free_cipher(__crypto_cipher_cast(blockcipher));
		crypto_free_skcipher(streamcipher);
		return (int)PTR_ERR(hash);
	}
	tctx->streamcipher = streamcipher;
	tctx->blockcipher = __crypto_cipher_cast(blockcipher);
	tctx->hash = hash;
	unsigned int subreq_size = (unsigned int)sizeof(struct skcipher_request) + crypto_skcipher_reqsize(streamcipher);
	unsigned int hash_size = (unsigned int)sizeof(struct shash_desc) + crypto_shash_descsize(hash);
	// The two users of the union never need it at once, so the larger of them, its private context
	// included, sets the size.
	crypto_skcipher_set_reqsize(tfm, (unsigned int)offsetof(struct adiantum_request_ctx, u) +
						 (subreq_size > hash_size ? subreq_size : hash_size));
	return 0;
}

void adiantum_exit_tfm(struct crypto_skcipher *tfm)
{
	struct adiantum_tfm_ctx *tctx = tctx_of(tfm);
	crypto_free_skcipher(tctx->streamcipher);
	crypto_free_cipher(tctx->blockcipher);
	crypto_free_shash(tctx->hash);
}

void adiantum_free_instance(struct skcipher_instance *inst)
{
	struct adiantum_instance_ctx *ictx = (struct adiantum_instance_ctx *)skcipher_instance_ctx(inst);
	crypto_drop_skcipher(&ictx->streamcipher_spawn);
	crypto_drop_spawn(&ictx->blockcipher_spawn);
	crypto_drop_spawn(&ictx->hash_spawn.base);
	kfree(inst);
}

bool adiantum_supported_algorithms(struct skcipher_alg *streamcipher_alg, struct crypto_alg *blockcipher_alg,
				   struct shash_alg *hash_alg)
{
	// strcmp returns nonzero for a difference, so this rejects a name that matches neither cipher.
	if (strcmp(streamcipher_alg->base.cra_name, "xchacha12") && strcmp(streamcipher_alg->base.cra_name, "xchacha20"))
		return false;
	// The accepted key range must contain 32 bytes, the length adiantum_setkey derives; a cipher
	// taking 16 to 32 passes.
	if (blockcipher_alg->cra_cipher.cia_min_keysize > BLOCKCIPHER_KEY_SIZE ||
	    blockcipher_alg->cra_cipher.cia_max_keysize < BLOCKCIPHER_KEY_SIZE)
		return false;
	if (blockcipher_alg->cra_blocksize != BLOCKCIPHER_BLOCK_SIZE)
		return false;
	return !strcmp(hash_alg->base.cra_name, "nhpoly1305");
}

int adiantum_create(struct crypto_template *tmpl, struct rtattr **tb)
{
	struct crypto_attr_type *algt = crypto_get_attr_type(tb);
	if (IS_ERR(algt))
		return (int)PTR_ERR(algt);
	// The XOR leaves the type bits that differ from an skcipher, and the mask keeps those the
	// requester cares about. An empty mask accepts any type.
	if ((algt->type ^ CRYPTO_ALG_TYPE_SKCIPHER) & algt->mask)
		return -EINVAL;
	const char *streamcipher_name = crypto_attr_alg_name(tb[1]);
	if (IS_ERR(streamcipher_name))
		return (int)PTR_ERR(streamcipher_name);
	const char *blockcipher_name = crypto_attr_alg_name(tb[2]);
	if (IS_ERR(blockcipher_name))
		return (int)PTR_ERR(blockcipher_name);
	const char *nhpoly1305_name = crypto_attr_alg_name(tb[3]);
	// The third parameter is optional: -ENOENT means it was not given, while other errors are
	// still returned below.
	if (nhpoly1305_name == (const char *)ERR_PTR(-ENOENT))
		nhpoly1305_name = "nhpoly1305";
	if (IS_ERR(nhpoly1305_name))
		return (int)PTR_ERR(nhpoly1305_name);

	struct skcipher_instance *inst =
		(struct skcipher_instance *)kzalloc(sizeof(*inst) + sizeof(struct adiantum_instance_ctx), GFP_KERNEL);
	if (!inst)
		return -ENOMEM;
	struct adiantum_instance_ctx *ictx = (struct adiantum_instance_ctx *)skcipher_instance_ctx(inst);
	struct crypto_alg *hash_base = nullptr;
	crypto_set_spawn(&ictx->streamcipher_spawn.base, &inst->s.base);
	crypto_set_spawn(&ictx->blockcipher_spawn, &inst->s.base);
	int err = crypto_grab_skcipher(&ictx->streamcipher_spawn, streamcipher_name, 0,
				       crypto_requires_sync(algt->type, algt->mask));
	if (err)
		goto out_free_inst;
	err = crypto_grab_spawn(&ictx->blockcipher_spawn, blockcipher_name, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	if (err)
		goto out_drop;
	// Returns the hash algorithm with a reference held. It lasts until out_put_hash on success and
	// failure alike, so hash_alg stays valid throughout the setup below.
	hash_base = crypto_alg_mod_lookup(nhpoly1305_name, CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_MASK);
	if (IS_ERR(hash_base)) {
		err = (int)PTR_ERR(hash_base);
		// Cleared so that the cleanup does not try to put an error pointer.
		hash_base = nullptr;
		goto out_drop;
	}
	err = crypto_init_shash_spawn(&ictx->hash_spawn, __crypto_shash_alg(hash_base), &inst->s.base);
	if (err)
		goto out_drop;
	{
		struct skcipher_alg *streamcipher_alg = crypto_spawn_skcipher_alg(&ictx->streamcipher_spawn);
		struct crypto_alg *blockcipher_alg = ictx->blockcipher_spawn.alg;
		struct shash_alg *hash_alg = __crypto_shash_alg(hash_base);
		if (!adiantum_supported_algorithms(streamcipher_alg, blockcipher_alg, hash_alg)) {
			pr_warn("Unsupported Adiantum instantiation: (%s,%s,%s)\n", streamcipher_alg->base.cra_name,
				blockcipher_alg->cra_name, hash_alg->base.cra_name);
			err = -EINVAL;
			goto out_drop;
		}
		// snprintf returns the length it needed, so a result of CRYPTO_MAX_ALG_NAME or more means
		// the name was cut off. The hash appears only in the driver name, as in cra_name
		// adiantum(xchacha12,aes).
		err = -ENAMETOOLONG;
		if (snprintf(inst->alg.base.cra_name, CRYPTO_MAX_ALG_NAME, "adiantum(%s,%s)",
			     streamcipher_alg->base.cra_name, blockcipher_alg->cra_name) >= CRYPTO_MAX_ALG_NAME)
			goto out_drop;
		if (snprintf(inst->alg.base.cra_driver_name, CRYPTO_MAX_ALG_NAME, "adiantum(%s,%s,%s)",
			     streamcipher_alg->base.cra_driver_name, blockcipher_alg->cra_driver_name,
			     hash_alg->base.cra_driver_name) >= CRYPTO_MAX_ALG_NAME)
			goto out_drop;
		// Only the stream cipher can complete later; the block cipher and the shash are called
		// synchronously.
		inst->alg.base.cra_flags = streamcipher_alg->base.cra_flags & CRYPTO_ALG_ASYNC;
		inst->alg.base.cra_blocksize = BLOCKCIPHER_BLOCK_SIZE;
		inst->alg.base.cra_ctxsize = sizeof(struct adiantum_tfm_ctx);
		inst->alg.base.cra_alignmask = streamcipher_alg->base.cra_alignmask | hash_alg->base.cra_alignmask;
		// The stream cipher does the most work, then the hash; the block cipher one block.
		inst->alg.base.cra_priority = (4 * streamcipher_alg->base.cra_priority + 2 * hash_alg->base.cra_priority +
					       blockcipher_alg->cra_priority) / 7;
		inst->alg.setkey = adiantum_setkey;
		inst->alg.encrypt = adiantum_encrypt;
		inst->alg.decrypt = adiantum_decrypt;
		inst->alg.init = adiantum_init_tfm;
		inst->alg.exit = adiantum_exit_tfm;
		// The caller's key goes unchanged to the stream cipher, so its key limits apply to the
		// whole construction.
		inst->alg.min_keysize = streamcipher_alg->min_keysize;
		inst->alg.max_keysize = streamcipher_alg->max_keysize;
		inst->alg.ivsize = TWEAK_SIZE;
		inst->free = adiantum_free_instance;
	}
	err = skcipher_register_instance(tmpl, inst);
	// On success the registered instance lives on and only the lookup reference is dropped. On
	// failure the instance is still owned here and is taken apart below.
	if (!err)
		goto out_put_hash;
out_drop:
	// Also reached before every spawn has taken hold of an algorithm, so this relies on the drop
	// functions accepting a spawn that holds none.
	crypto_drop_skcipher(&ictx->streamcipher_spawn);
	crypto_drop_spawn(&ictx->blockcipher_spawn);
	crypto_drop_spawn(&ictx->hash_spawn.base);
out_free_inst:
	kfree(inst);
out_put_hash:
	if (hash_base)
		crypto_mod_put(hash_base);
	return err;
}

struct crypto_template adiantum_tmpl;

} // namespace

int adiantum_module_init(void)
{
	// The name and create hook have to be filled in before registration, which makes the template
	// available to lookups.
	adiantum_tmpl = {};
	crypto_copy_name(adiantum_tmpl.name, "adiantum");
	adiantum_tmpl.create = adiantum_create;
	return crypto_register_template(&adiantum_tmpl);
}
