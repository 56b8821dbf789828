// "rsa": raw RSA over the multi-precision library, c = m^e mod n and m = c^d mod n. No
// Chinese-remainder speed-up and no blinding: the private parts are only ever set by
// in-kernel callers, every key user space reaches is public.
#include "internal.h"

#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/internal/rsa.h>
#include <ombri/errno.h>
#include <ombri/mpi.h>
#include <ombri/string.h>

namespace {

// Does modular exponentiation on big integers for the "rsa" algorithm, and brings the padding
// template up and down along with it. Setting a key parses the DER form into pointers, turns those
// into the integers held here, and checks the modulus size. Encryption and decryption share
// rsa_apply and differ only in passing e or d. A null n or exponent means there is no such key, so
// a transform with a public key alone refuses to decrypt.
struct rsa_mpi_ctx {
	MPI n;
	MPI e;
	MPI d;
};
static_assert(sizeof(struct rsa_mpi_ctx) == 24);

struct rsa_mpi_ctx *rsa_ctx(struct crypto_akcipher *tfm) { return (struct rsa_mpi_ctx *)crypto_tfm_ctx(&tfm->base); }

void rsa_free_mpi_key(struct rsa_mpi_ctx *key)
{
	mpi_free(key->d);
	mpi_free(key->e);
	mpi_free(key->n);
	// The nulls make the context read as having no key, and keep a later key change or exit from
	// freeing the same integers twice.
	key->d = key->e = key->n = nullptr;
}

// The moduli this implementation takes, by whole 64-bit limbs.
int rsa_check_key_length(unsigned int len)
{
	switch (len) {
	case 512:
	case 1024:
	case 1536:
	case 2048:
	case 3072:
	case 4096:
		return 0;
	}
	return -EINVAL;
}

// m^exp mod n from the request's source into its destination.
int rsa_apply(struct akcipher_request *req, MPI exp)
{
	struct rsa_mpi_ctx *key = rsa_ctx(crypto_akcipher_reqtfm(req));
	if (!key->n || !exp)
		return -EINVAL;
	MPI c = mpi_alloc(0);
	if (!c)
		return -ENOMEM;
	// Stands if the source cannot be read into an integer; each later step sets its own code.
	int ret = -ENOMEM;
	MPI m = mpi_read_raw_from_sgl(req->src, req->src_len);
	if (m) {
		ret = -EINVAL;
		// The input must lie in 0 to n - 1. A larger one would be reduced modulo n and could not
		// be recovered.
		if (mpi_cmp_ui(m, 0) >= 0 && mpi_cmp(m, key->n) < 0) {
			int sign = 0;
			ret = mpi_powm(c, m, exp, key->n);
			if (!ret)
				ret = mpi_write_to_sgl(c, req->dst, req->dst_len, &sign);
			if (!ret && sign < 0)
				ret = -EBADMSG;
		}
		mpi_free(m);
	}
	mpi_free(c);
	return ret;
}

int rsa_enc(struct akcipher_request *req) { return rsa_apply(req, rsa_ctx(crypto_akcipher_reqtfm(req))->e); }
int rsa_dec(struct akcipher_request *req) { return rsa_apply(req, rsa_ctx(crypto_akcipher_reqtfm(req))->d); }

int rsa_set_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen, bool priv)
{
	struct rsa_mpi_ctx *ctx = rsa_ctx(tfm);
	struct rsa_key raw = {};
	// The old key goes before the new one is parsed, so after any failure the transform has no
	// key.
	rsa_free_mpi_key(ctx);
	int ret = priv ? rsa_parse_priv_key(&raw, key, keylen) : rsa_parse_pub_key(&raw, key, keylen);
	if (ret)
		return ret;
	if (priv) {
		ctx->d = mpi_read_raw_data(raw.d, raw.d_sz);
		if (!ctx->d)
			goto nomem;
	}
	ctx->e = mpi_read_raw_data(raw.e, raw.e_sz);
	if (!ctx->e)
		goto nomem;
	ctx->n = mpi_read_raw_data(raw.n, raw.n_sz);
	if (!ctx->n)
		goto nomem;
	// The size is counted in whole limbs, so a modulus of 2040 bits takes 32 limbs, counts as 2048
	// and is accepted.
	if (rsa_check_key_length((unsigned)ctx->n->nlimbs * 64)) {
		rsa_free_mpi_key(ctx);
		return -EINVAL;
	}
	return 0;
nomem:
	rsa_free_mpi_key(ctx);
	return -ENOMEM;
}

int rsa_set_pub_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return rsa_set_key(tfm, key, keylen, false);
}

int rsa_set_priv_key(struct crypto_akcipher *tfm, const void *key, unsigned int keylen)
{
	return rsa_set_key(tfm, key, keylen, true);
}

unsigned int rsa_max_size(struct crypto_akcipher *tfm)
{
	struct rsa_mpi_ctx *ctx = rsa_ctx(tfm);
	// Bytes in whole limbs: 32 limbs give 256. The padding template takes this as its key_size.
	return ctx->n ? (unsigned)ctx->n->nlimbs * 8 : 0;
}

void rsa_exit_tfm(struct crypto_akcipher *tfm) { rsa_free_mpi_key(rsa_ctx(tfm)); }

struct akcipher_alg rsa_alg;

} // namespace

int rsa_init(void)
{
	rsa_alg = {};
	rsa_alg.encrypt = rsa_enc;
	rsa_alg.decrypt = rsa_dec;
	rsa_alg.set_pub_key = rsa_set_pub_key;
	rsa_alg.set_priv_key = rsa_set_priv_key;
	rsa_alg.max_size = rsa_max_size;
	rsa_alg.exit = rsa_exit_tfm;
	crypto_copy_name(rsa_alg.base.cra_name, "rsa");
	crypto_copy_name(rsa_alg.base.cra_driver_name, "rsa-generic");
	rsa_alg.base.cra_priority = 100;
	rsa_alg.base.cra_ctxsize = sizeof(struct rsa_mpi_ctx);
	int err = crypto_register_akcipher(&rsa_alg);
	if (err)
		return err;
	// The template comes second; if it fails, "rsa" is taken back so that nothing stays
	// registered.
	err = pkcs1pad_module_init();
	if (err) {
		crypto_unregister_akcipher(&rsa_alg);
		return err;
	}
	return 0;
}

void rsa_exit(void)
{
	pkcs1pad_module_exit();
	crypto_unregister_akcipher(&rsa_alg);
}
