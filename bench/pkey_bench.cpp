// Public-key operations against OpenSSL: one pkcs1pad(rsa,sha256) verification with a
// 2048-bit key (crypto_akcipher_verify) against EVP_PKEY_verify, and one P-256 shared secret
// ("ecdh") against EVP_PKEY_derive, on keys OpenSSL makes. The ratio is OpenSSL's time over
// ours. Run: build/host/bench_pkey.
#include "bench_table.h"
#include <mutex>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/ecdh.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/rsa.h>
#include <ombri/crypto/kpp.h>
#include <ombri/err.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>

#include "crypto_instance.h"
#include "../crypto/cryptomgr_internal.h"
#include "../crypto/internal.h"

namespace {

std::once_flag booted;
EVP_PKEY *rsa_key, *ec_a, *ec_b;
// The digest has its 32 bytes from the start; boot_once sizes the other two, the signature to 256
// bytes and the peer's point to 64.
std::vector<u8> digest(32), signature, peer_pub;
struct crypto_akcipher *verifier;
struct crypto_kpp *ecdh;

// A pkcs1pad instance built as the manager builds it; nobody listens here, so the registry
// passes it at once.
int instantiate(const char *name)
{
	return bench_crypto::instantiate(name, CRYPTO_ALG_TYPE_AKCIPHER, CRYPTO_ALG_TYPE_MASK);
}

// Setup runs once for whichever benchmark comes first. A plain return still counts as done for
// call_once, so a failed step is not retried: verifier or ecdh stays null, and the benchmark that
// needs it skips itself. ecdh is set last, so a failure in the RSA half skips the ECDH benchmark
// too.
void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		// The hash and RSA are registered before the pkcs1pad instance below, which is built over
		// them by name.
		if (sha256_generic_mod_init() || rsa_init() || ecdh_kpp_register())
			return;
		if (instantiate("pkcs1pad(rsa,sha256)"))
			return;
		rsa_key = EVP_RSA_gen(2048);
		// Signing takes a finished digest, not a message, so any fixed 32 bytes will do. The cast
		// wraps: i = 20 gives 265, stored as 9.
		for (int i = 0; i < 32; i++)
			digest[i] = (u8)(i * 13 + 5);
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa_key, nullptr);
		EVP_PKEY_sign_init(ctx);
		EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
		EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
		// A 2048-bit modulus gives a signature of 2048 / 8 = 256 bytes.
		size_t len = 256;
		signature.resize(len);
		EVP_PKEY_sign(ctx, signature.data(), &len, digest.data(), digest.size());
		EVP_PKEY_CTX_free(ctx);
		unsigned char *der = nullptr;
		// With der null, OpenSSL allocates the buffer itself, hence the OPENSSL_free once the key
		// is set. For an RSA key the encoding is the bare modulus and exponent, with no algorithm
		// identifier around them.
		int derlen = i2d_PublicKey(rsa_key, &der);
		struct crypto_akcipher *v = crypto_alloc_akcipher("pkcs1pad(rsa,sha256)", 0, 0);
		if (IS_ERR(v) || crypto_akcipher_set_pub_key(v, der, (unsigned)derlen))
			return;
		OPENSSL_free(der);
		// Set only after the key is accepted, so a non-null verifier is ready to use.
		verifier = v;

		ec_a = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		ec_b = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
		BIGNUM *d = nullptr;
		EVP_PKEY_get_bn_param(ec_a, "priv", &d);
		u8 priv[32];
		// Padded with leading zeros to the full 32 bytes, as a private scalar may happen to be
		// shorter.
		BN_bn2binpad(d, priv, 32);
		BN_free(d);
		std::vector<u8> point(65);
		EVP_PKEY_get_octet_string_param(ec_b, "pub", point.data(), point.size(), &len);
		// The uncompressed point is 1 + 32 + 32 = 65 bytes: a format byte, then X and Y. Dropping
		// the first byte leaves the 64 that BM_ecdh_p256 passes.
		peer_pub.assign(point.begin() + 1, point.end());
		struct ecdh params = {ECC_CURVE_NIST_P256, (char *)priv, 32};
		std::vector<u8> packed(crypto_ecdh_key_len(&params));
		crypto_ecdh_encode_key((char *)packed.data(), (unsigned)packed.size(), &params);
		struct crypto_kpp *k = crypto_alloc_kpp("ecdh", 0, 0);
		if (IS_ERR(k) || crypto_kpp_set_secret(k, packed.data(), (unsigned)packed.size()))
			return;
		ecdh = k;
	});
}

void BM_pkcs1pad_verify(benchmark::State &state)
{
	boot_once();
	if (!verifier) {
		state.SkipWithError("no pkcs1pad(rsa,sha256) transform");
		return;
	}
	// The transform's own reqsize bytes follow the request, so both come from one allocation.
	auto *req = (struct akcipher_request *)kzalloc(sizeof(struct akcipher_request) + crypto_akcipher_alg(verifier)->reqsize, GFP_KERNEL);
	akcipher_request_set_tfm(req, verifier);
	struct scatterlist src[2];
	for (auto _ : state) {
		sg_init_table(src, 2);
		sg_set_buf(&src[0], signature.data(), (unsigned)signature.size());
		sg_set_buf(&src[1], digest.data(), 32);
		// Signature and digest go in as one source list, split by the lengths: src_len 256, then
		// dst_len 32. Verification writes no output, so dst is null.
		req->src = src;
		req->dst = nullptr;
		req->src_len = (unsigned)signature.size();
		req->dst_len = 32;
		if (crypto_akcipher_verify(req)) {
			state.SkipWithError("verification failed");
			// Leaves the loop rather than the function, so that the request is still freed.
			break;
		}
	}
	kfree(req);
}
BENCHMARK(BM_pkcs1pad_verify);

void BM_openssl_verify(benchmark::State &state)
{
	boot_once();
	EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(rsa_key, nullptr);
	EVP_PKEY_verify_init(ctx);
	EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
	EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
	for (auto _ : state) {
		// Only 1 means a valid signature; a mismatch gives 0 and other errors may be negative, so
		// a test for nonzero would not do.
		if (EVP_PKEY_verify(ctx, signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
			state.SkipWithError("verification failed");
			break;
		}
	}
	EVP_PKEY_CTX_free(ctx);
}
BENCHMARK(BM_openssl_verify);

void BM_ecdh_p256(benchmark::State &state)
{
	boot_once();
	if (!ecdh) {
		state.SkipWithError("no ecdh transform");
		return;
	}
	u8 secret[32];
	struct scatterlist src, dst;
	struct kpp_request req = {};
	req.base.tfm = crypto_kpp_tfm(ecdh);
	for (auto _ : state) {
		sg_init_one(&src, peer_pub.data(), 64);
		sg_init_one(&dst, secret, 32);
		req.src = &src;
		req.dst = &dst;
		req.src_len = 64;
		req.dst_len = 32;
		if (crypto_kpp_compute_shared_secret(&req)) {
			state.SkipWithError("shared secret failed");
			break;
		}
		benchmark::DoNotOptimize(secret);
	}
}
BENCHMARK(BM_ecdh_p256);

void BM_openssl_derive(benchmark::State &state)
{
	boot_once();
	u8 secret[32];
	for (auto _ : state) {
		// Unlike in BM_openssl_verify, the context is made and given its peer inside the loop, so
		// that work is part of the measured time.
		EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(ec_a, nullptr);
		EVP_PKEY_derive_init(ctx);
		EVP_PKEY_derive_set_peer(ctx, ec_b);
		// Reset on each pass, because the derive call takes the buffer's size in len and writes
		// the secret's length back.
		size_t len = sizeof(secret);
		EVP_PKEY_derive(ctx, secret, &len);
		EVP_PKEY_CTX_free(ctx);
		benchmark::DoNotOptimize(secret);
	}
}
BENCHMARK(BM_openssl_derive);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"pkcs1pad(rsa,sha256) verify, 2048-bit key", "BM_pkcs1pad_verify", "BM_openssl_verify"},
				 {"ecdh P-256 shared secret", "BM_ecdh_p256", "BM_openssl_derive"}});
}
