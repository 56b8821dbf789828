// The public-key subtype: an asymmetric key's operations run in software through the
// akcipher algorithm its encoding and hash name, on a key blob packed afresh for every call.
// Nothing is cached, so one key may serve any number of callers at once.
#include <ombri/bug.h>
#include <ombri/crypto.h>
#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/public_key.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/keyctl.h>
#include <ombri/keys/asymmetric-subtype.h>
#include <ombri/scatterlist.h>
#include <ombri/seq_file.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <uapi/ombri/keyctl.h>

// Accepts null, so pubkey_destroy_payload can hand over an empty payload slot. The structure owns
// its key bytes and parameters, so both go before it does.
void public_key_free(struct public_key *key)
{
	if (!key)
		return;
	kfree(key->key);
	kfree(key->params);
	kfree(key);
}
EXPORT_SYMBOL_GPL(public_key_free);

// Releases a signature with the authority identifiers, signature bytes and digest it owns. The
// identifiers are separate allocations and either may be null, which kfree ignores.
void public_key_signature_free(struct public_key_signature *sig)
{
	if (!sig)
		return;
	for (auto *id : sig->auth_ids)
		kfree(id);
	kfree(sig->s);
	kfree(sig->digest);
	kfree(sig);
}
EXPORT_SYMBOL_GPL(public_key_signature_free);

// Builds the algorithm name in alg_name, which must hold CRYPTO_MAX_ALG_NAME bytes. With pkey_algo
// "rsa", encoding "pkcs1" and hash "sha256" the result is "pkcs1pad(rsa,sha256)". An unknown
// encoding gives -ENOPKG.
int pubkey_select_akcipher_name(char *alg_name, const char *encoding, const char *hash_algo,
				const struct public_key *pkey)
{
	int n;
	if (strcmp(encoding, "pkcs1") == 0) {
		if (hash_algo)
			n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s,%s)", pkey->pkey_algo, hash_algo);
		else
			n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "pkcs1pad(%s)", pkey->pkey_algo);
		// snprintf returns the length the full text needs without its terminator, so a value equal
		// to the buffer size already means the name was cut.
		return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
	}
	// The hash name plays no part here: "raw" uses the bare algorithm with no padding wrapper.
	if (strcmp(encoding, "raw") == 0) {
		n = snprintf(alg_name, CRYPTO_MAX_ALG_NAME, "%s", pkey->pkey_algo);
		return n >= CRYPTO_MAX_ALG_NAME ? -EINVAL : 0;
	}
	return -ENOPKG;
}

namespace {

// One operation's transform, request and loaded key, released on every path.
struct pkey_op {
	struct crypto_akcipher *tfm = nullptr;
	struct akcipher_request *req = nullptr;
	// The request stores this member's address, so a pkey_op must stay where it is once setup has
	// run.
	struct crypto_wait wait;

	// The request goes first because its size is read from the transform. Either pointer may still
	// be null when setup stopped early.
	~pkey_op()
	{
		if (req) {
			memzero_explicit(req, sizeof(*req) + crypto_akcipher_alg(tfm)->reqsize);
			kfree(req);
		}
		if (tfm && !IS_ERR(tfm))
			crypto_free_akcipher(tfm);
	}

	// Allocates the transform, the request if wanted, and loads the key. On an error it frees
	// nothing but the blob; the destructor releases the rest. pubkey_query passes want_req as
	// false since it only asks for a size.
	int setup(const struct public_key *pkey, const char *encoding, const char *hash_algo, bool want_req)
	{
		char alg_name[CRYPTO_MAX_ALG_NAME];
		int ret = pubkey_select_akcipher_name(alg_name, encoding, hash_algo, pkey);
		if (ret < 0)
			return ret;
		// Kept in a local until checked, so that tfm never holds an error pointer.
		struct crypto_akcipher *t = crypto_alloc_akcipher(alg_name, 0, 0);
		if (IS_ERR(t))
			return (int)PTR_ERR(t);
		tfm = t;
		if (want_req) {
			// The algorithm's private context lies directly behind the request, hence reqsize
			// extra bytes, the same sum the destructor wipes.
			req = (struct akcipher_request *)kzalloc(
				sizeof(*req) + crypto_akcipher_alg(tfm)->reqsize, GFP_KERNEL);
			if (!req)
				return -ENOMEM;
			akcipher_request_set_tfm(req, tfm);
			crypto_init_wait(&wait);
			wait.err = 0;
			req->base.complete = crypto_req_done;
			req->base.data = &wait;
			// The request may sleep or be queued, so an operation can return before it is
			// finished; callers must pass its result through crypto_wait_req.
			req->base.flags = CRYPTO_TFM_REQ_MAY_SLEEP | CRYPTO_TFM_REQ_MAY_BACKLOG;
		}
		// The key, then the algorithm's OID and parameters behind it for algorithms
		// that read them.
		u8 *blob = (u8 *)kmalloc((size_t)pkey->keylen + 8 + pkey->paramlen, GFP_KERNEL);
		if (!blob)
			return -ENOMEM;
		// With keylen 270, the algorithm number lands at offset 270, the parameter length at 274
		// and the parameters at 278. The set-key calls are told only keylen, so the trailer lies
		// beyond the length they receive.
		memcpy(blob, pkey->key, pkey->keylen);
		u32 algo = (u32)pkey->algo, paramlen = pkey->paramlen;
		memcpy(blob + pkey->keylen, &algo, 4);
		memcpy(blob + pkey->keylen + 4, &paramlen, 4);
		if (pkey->paramlen)
			memcpy(blob + pkey->keylen + 8, pkey->params, pkey->paramlen);
		if (pkey->key_is_private)
			ret = crypto_akcipher_set_priv_key(tfm, blob, pkey->keylen);
		else
			ret = crypto_akcipher_set_pub_key(tfm, blob, pkey->keylen);
		// The blob may hold a private key, so it is wiped before the memory is returned, whether
		// or not the key was accepted.
		kzfree(blob);
		return ret;
	}
};

void pubkey_describe(const struct key *asymmetric_key, struct seq_file *m)
{
	const struct public_key *key = (const struct public_key *)asymmetric_key->payload.data[asym_crypto];
	if (key)
		seq_printf(m, "%s.%s", key->id_type, key->pkey_algo);
}

void pubkey_destroy_payload(void *payload_crypto, void *payload_auth)
{
	public_key_free((struct public_key *)payload_crypto);
	public_key_signature_free((struct public_key_signature *)payload_auth);
}

// Reports sizes from the loaded key: a maximum of 256 bytes gives a key_size of 2048 bits, while
// the max_ fields stay in bytes.
int pubkey_query(const struct kernel_pkey_params *params, struct kernel_pkey_query *info)
{
	const struct public_key *pkey = (const struct public_key *)params->key->payload.data[asym_crypto];
	pkey_op op;
	int ret = op.setup(pkey, params->encoding, params->hash_algo, false);
	if (ret < 0)
		return ret;
	unsigned int len = crypto_akcipher_maxsize(op.tfm);
	info->key_size = len * 8;
	info->max_data_size = (u16)len;
	info->max_sig_size = (u16)len;
	info->max_enc_size = (u16)len;
	info->max_dec_size = (u16)len;
	// Encrypting and verifying need only the public half; the other two are added for a private
	// key.
	info->supported_ops = KEYCTL_SUPPORTS_ENCRYPT | KEYCTL_SUPPORTS_VERIFY;
	if (pkey->key_is_private)
		info->supported_ops |= KEYCTL_SUPPORTS_DECRYPT | KEYCTL_SUPPORTS_SIGN;
	return 0;
}

// Runs one encrypt, decrypt or sign and returns the number of bytes written to out, or a negative
// error.
int pubkey_eds_op(struct kernel_pkey_params *params, const void *in, void *out)
{
	const struct public_key *pkey = (const struct public_key *)params->key->payload.data[asym_crypto];
	pkey_op op;
	int ret = op.setup(pkey, params->encoding, params->hash_algo, true);
	if (ret < 0)
		return ret;
	struct scatterlist in_sg, out_sg;
	// Both lists live on this stack frame, which is sound only because crypto_wait_req below
	// returns after the operation has ended.
	sg_init_one(&in_sg, in, params->in_len);
	sg_init_one(&out_sg, out, params->out_len);
	op.req->src = &in_sg;
	op.req->dst = &out_sg;
	op.req->src_len = params->in_len;
	op.req->dst_len = params->out_len;
	switch (params->op) {
	case kernel_pkey_encrypt:
		ret = crypto_akcipher_encrypt(op.req);
		break;
	case kernel_pkey_decrypt:
		ret = crypto_akcipher_decrypt(op.req);
		break;
	case kernel_pkey_sign:
		ret = crypto_akcipher_sign(op.req);
		break;
	default:
		BUG();
	}
	ret = crypto_wait_req(ret, &op.wait);
	// The algorithm updates dst_len to the length it produced, which may differ from the room
	// offered in out_len.
	return ret == 0 ? (int)op.req->dst_len : ret;
}

int pubkey_verify_for_key(const struct key *key, const struct public_key_signature *sig)
{
	return public_key_verify_signature((const struct public_key *)key->payload.data[asym_crypto], sig);
}

} // namespace

// Returns 0 when the signature matches the digest and a negative error otherwise. The caller must
// have filled in the digest; nothing is hashed here.
int public_key_verify_signature(const struct public_key *pkey, const struct public_key_signature *sig)
{
	BUG_ON(!pkey);
	BUG_ON(!sig);
	BUG_ON(!sig->s);
	pkey_op op;
	int ret = op.setup(pkey, sig->encoding, sig->hash_algo, true);
	if (ret < 0)
		return ret;
	struct scatterlist src[2];
	// Verification reads one source made of the signature followed by the expected digest. src_len
	// and dst_len tell where one ends and the other begins, and no output buffer is used.
	sg_init_table(src, 2);
	sg_set_buf(&src[0], sig->s, sig->s_size);
	sg_set_buf(&src[1], sig->digest, sig->digest_size);
	op.req->src = src;
	op.req->dst = nullptr;
	op.req->src_len = sig->s_size;
	op.req->dst_len = sig->digest_size;
	ret = crypto_wait_req(crypto_akcipher_verify(op.req), &op.wait);
	// Callers treat the result as zero or a negative error, so a positive value is turned into a
	// failure.
	if (WARN_ON_ONCE(ret > 0))
		ret = -EINVAL;
	return ret;
}
EXPORT_SYMBOL_GPL(public_key_verify_signature);

struct asymmetric_key_subtype public_key_subtype = {
	.owner = nullptr,
	.name = "public_key",
	.name_len = sizeof("public_key") - 1,
	.describe = pubkey_describe,
	.destroy = pubkey_destroy_payload,
	.query = pubkey_query,
	.eds_op = pubkey_eds_op,
	.verify_signature = pubkey_verify_for_key,
};
EXPORT_SYMBOL_GPL(public_key_subtype);
