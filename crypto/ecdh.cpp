// "ecdh" (ecdh-generic): NIST P-192 and P-256 key agreement over the curve arithmetic. A
// packed secret sets the curve and the private key, or asks for a fresh key; a request
// without a source asks for the public key, one with the peer's public key for the shared
// secret.
#include "internal.h"

#include <ombri/crypto/ecdh.h>
#include <ombri/crypto/kpp.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Offers elliptic-curve key agreement to the kpp framework as one algorithm object, plus the
// packing and unpacking of the secret that configures it. Setting a secret unpacks the buffer,
// picks the curve and leaves the curve, its digit count and a private key in the transform
// context. One compute routine then reads that context for public-key and shared-secret requests
// alike, so a secret has to be set before a request can give a meaningful result.
constexpr unsigned ecdh_packed_header = 8;

// The key array holds 64 bytes, since 72 minus the two 4-byte fields leaves 64; a P-256 key fills
// only the first 32 of them.
struct ecdh_tfm_ctx {
	u32 curve_id;
	u32 digit_count;
	u64 priv_key[ECC_MAX_DIGITS];
};
static_assert(sizeof(struct ecdh_tfm_ctx) == 72, "the transform context is 72 bytes");

struct ecdh_tfm_ctx *ecdh_ctx(struct crypto_kpp *tfm) { return (struct ecdh_tfm_ctx *)crypto_tfm_ctx(&tfm->base); }

// Gives the curve's size in 64-bit digits, 3 * 64 = 192 and 4 * 64 = 256; zero marks an
// unsupported curve, which the caller turns into -EINVAL.
unsigned ecdh_supported_curve(unsigned curve_id)
{
	switch (curve_id) {
	case ECC_CURVE_NIST_P192:
		return 3;
	case ECC_CURVE_NIST_P256:
		return 4;
	default:
		return 0;
	}
}

int ecdh_kpp_set_secret(struct crypto_kpp *tfm, const void *buf, unsigned int len)
{
	struct ecdh_tfm_ctx *ctx = ecdh_ctx(tfm);
	struct ecdh params;
	// The size bound has to hold before the memcpy below, because decoding checks that the key
	// fits the packed buffer, not that it fits priv_key.
	if (crypto_ecdh_decode_key((const char *)buf, len, &params) < 0 ||
	    params.key_size > sizeof(ctx->priv_key))
		return -EINVAL;
	unsigned ndigits = ecdh_supported_curve(params.curve_id);
	if (!ndigits)
		return -EINVAL;
	ctx->curve_id = params.curve_id;
	ctx->digit_count = ndigits;
	if (!params.key || !params.key_size)
		return ecc_gen_privkey(ctx->curve_id, ctx->digit_count, ctx->priv_key);
	memcpy(ctx->priv_key, params.key, params.key_size);
	if (ecc_is_key_valid(ctx->curve_id, ctx->digit_count, ctx->priv_key, params.key_size) < 0) {
		memzero_explicit(ctx->priv_key, params.key_size);
		return -EINVAL;
	}
	return 0;
}

int ecdh_kpp_compute(struct kpp_request *req)
{
	struct ecdh_tfm_ctx *ctx = ecdh_ctx(crypto_kpp_reqtfm(req));
	const unsigned nbytes = ctx->digit_count << ECC_DIGITS_TO_BYTES_SHIFT;
	// A public key is two coordinates: for P-256, 4 digits give nbytes = 32 and public_key_sz =
	// 64.
	const unsigned public_key_sz = 2 * nbytes;
	u64 *secret = nullptr;
	void *buf;
	size_t copied, nbytes_out;
	int ret = -ENOMEM;
	u64 *public_key = (u64 *)kmalloc(public_key_sz, GFP_KERNEL);
	if (!public_key)
		return -ENOMEM;
	if (req->src) {
		secret = (u64 *)kmalloc(nbytes, GFP_KERNEL);
		if (!secret)
			goto free_all;
		ret = -EINVAL;
		if (public_key_sz != req->src_len)
			goto free_all;
		copied = sg_copy_to_buffer(req->src, (unsigned)sg_nents_for_len(req->src, public_key_sz), public_key,
					   public_key_sz);
		if (copied != public_key_sz)
			goto free_all;
		ret = crypto_ecdh_shared_secret(ctx->curve_id, ctx->digit_count, ctx->priv_key, public_key, secret);
		buf = secret;
		nbytes_out = nbytes;
	} else {
		ret = ecc_make_pub_key(ctx->curve_id, ctx->digit_count, ctx->priv_key, public_key);
		buf = public_key;
		nbytes_out = public_key_sz;
	}
	if (ret < 0)
		goto free_all;
	// A shorter destination takes the leading bytes.
	nbytes_out = nbytes_out < req->dst_len ? nbytes_out : req->dst_len;
	copied = sg_copy_from_buffer(req->dst, (unsigned)sg_nents_for_len(req->dst, nbytes_out), buf, nbytes_out);
	if (copied != nbytes_out)
		ret = -EINVAL;
free_all:
	// The secret is wiped on failure too, since a partial result may lie in it; it stays null when
	// only the public key was asked for.
	if (secret) {
		memzero_explicit(secret, nbytes);
		kfree(secret);
	}
	kfree(public_key);
	return ret;
}

unsigned int ecdh_kpp_max_size(struct crypto_kpp *tfm) { return ecdh_ctx(tfm)->digit_count << 4; }

struct kpp_alg ecdh_alg;

} // namespace

unsigned int crypto_ecdh_key_len(const struct ecdh *params) { return ecdh_packed_header + params->key_size; }
EXPORT_SYMBOL_GPL(crypto_ecdh_key_len);

int crypto_ecdh_encode_key(char *buf, unsigned int len, const struct ecdh *params)
{
	if (!buf || len != crypto_ecdh_key_len(params))
		return -EINVAL;
	// The header has the type and total length in bytes 0 to 3, the curve at 4 and the key size at
	// 6, with the key from 8 on; a 32-byte key makes len 40.
	struct kpp_secret secret = {CRYPTO_KPP_SECRET_TYPE_ECDH, (unsigned short)len};
	memcpy(buf, &secret, sizeof(secret));
	memcpy(buf + 4, &params->curve_id, 2);
	memcpy(buf + 6, &params->key_size, 2);
	memcpy(buf + 8, params->key, params->key_size);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_ecdh_encode_key);

int crypto_ecdh_decode_key(const char *buf, unsigned int len, struct ecdh *params)
{
	struct kpp_secret secret;
	if (!buf || len < ecdh_packed_header)
		return -EINVAL;
	memcpy(&secret, buf, sizeof(secret));
	// The buffer may be longer than the message, but the message's own length must fit in it and,
	// below, match the key size exactly.
	if (secret.type != CRYPTO_KPP_SECRET_TYPE_ECDH || secret.len > len)
		return -EINVAL;
	unsigned short curve_id, key_size;
	memcpy(&curve_id, buf + 4, 2);
	memcpy(&key_size, buf + 6, 2);
	if (secret.len != ecdh_packed_header + (unsigned)key_size)
		return -EINVAL;
	params->curve_id = curve_id;
	params->key_size = key_size;
	// The key isn't copied: params points into buf, which must outlive its use.
	params->key = (char *)buf + ecdh_packed_header;
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_ecdh_decode_key);

int ecdh_kpp_register(void)
{
	ecdh_alg = {};
	ecdh_alg.set_secret = ecdh_kpp_set_secret;
	ecdh_alg.generate_public_key = ecdh_kpp_compute;
	ecdh_alg.compute_shared_secret = ecdh_kpp_compute;
	ecdh_alg.max_size = ecdh_kpp_max_size;
	crypto_copy_name(ecdh_alg.base.cra_name, "ecdh");
	crypto_copy_name(ecdh_alg.base.cra_driver_name, "ecdh-generic");
	ecdh_alg.base.cra_priority = 100;
	ecdh_alg.base.cra_ctxsize = sizeof(struct ecdh_tfm_ctx);
	return crypto_register_kpp(&ecdh_alg);
}

void ecdh_kpp_unregister(void) { crypto_unregister_kpp(&ecdh_alg); }
