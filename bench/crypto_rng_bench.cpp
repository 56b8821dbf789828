// 4 KiB requests from "drbg_nopr_hmac_sha256" through crypto_rng_get_bytes against
// OpenSSL's HMAC-DRBG over SHA-256 (the ratio is OpenSSL's time over ours). Both are
// seeded once with fixed test entropy, so neither reseeds inside the loop.
// Run: build/host/bench_crypto_rng.
#include "bench_table.h"
#include <mutex>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/rng.h>
#include <ombri/err.h>
#include <ombri/slab.h>

#include "crypto_instance.h"
#include "../crypto/cryptomgr_internal.h"
#include "../crypto/internal.h"

namespace {

constexpr size_t request_bytes = 4096;
std::once_flag booted;
struct crypto_rng *drbg;
// 48 bytes are 32 of entropy followed by 16 of nonce, the two parts BM_openssl_hmac_drbg hands
// over separately. Static storage keeps them alive after boot_once returns.
u8 test_entropy[48];

// The keyed hash the DRBG asks for, built as the manager builds it; nobody listens here.
int instantiate(const char *name)
{
	return bench_crypto::instantiate(name, CRYPTO_ALG_TYPE_SHASH, CRYPTO_ALG_TYPE_HASH_MASK);
}

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		// hmac(sha256) has to exist before the generator is allocated, since nobody here would
		// build it on demand; its template and hash are registered first.
		if (hmac_module_init() || sha256_generic_mod_init() || drbg_init() || instantiate("hmac(sha256)"))
			return;
		struct crypto_rng *r = crypto_alloc_rng("drbg_nopr_hmac_sha256", 0, 0);
		if (IS_ERR(r))
			return;
		for (unsigned int i = 0; i < sizeof(test_entropy); i++)
			test_entropy[i] = (u8)(i * 29 + 3);
		// The entropy goes in ahead of the reset, which does the seeding. The reset itself passes
		// no seed bytes of its own. drbg is set only once this has worked.
		crypto_rng_set_entropy(r, test_entropy, sizeof(test_entropy));
		if (crypto_rng_reset(r, nullptr, 0))
			return;
		drbg = r;
	});
}

void BM_drbg_hmac_sha256(benchmark::State &state)
{
	boot_once();
	if (!drbg) {
		state.SkipWithError("no drbg_nopr_hmac_sha256 transform");
		return;
	}
	u8 *out = (u8 *)kmalloc(request_bytes, GFP_KERNEL);
	for (auto _ : state) {
		// One request of 4096 bytes takes 128 output blocks of 32 bytes from HMAC-SHA-256.
		crypto_rng_get_bytes(drbg, out, request_bytes);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)request_bytes);
	kfree(out);
}
BENCHMARK(BM_drbg_hmac_sha256);

void BM_openssl_hmac_drbg(benchmark::State &state)
{
	u8 entropy[32], nonce[16];
	for (int i = 0; i < 32; i++)
		entropy[i] = (u8)(i * 29 + 3);
	// Carries on the pattern where the entropy stops: nonce[0] is 32 * 29 + 3 = 931, or 163 in
	// eight bits, equal to test_entropy[32].
	for (int i = 0; i < 16; i++)
		nonce[i] = (u8)((32 + i) * 29 + 3);
	// TEST-RAND hands out the bytes it is given, so as parent it makes the DRBG's seed fixed. Its
	// strength and bytes are set before it is instantiated, and it is instantiated before the
	// child, which draws its seed from it.
	EVP_RAND *tr = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
	EVP_RAND_CTX *parent = EVP_RAND_CTX_new(tr, nullptr);
	unsigned int strength = 256;
	OSSL_PARAM p1[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength), OSSL_PARAM_END};
	EVP_RAND_CTX_set_params(parent, p1);
	OSSL_PARAM p2[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, entropy, sizeof(entropy)),
			   OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, nonce, sizeof(nonce)),
			   OSSL_PARAM_END};
	EVP_RAND_CTX_set_params(parent, p2);
	EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, nullptr);
	EVP_RAND *hr = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
	EVP_RAND_CTX *ctx = EVP_RAND_CTX_new(hr, parent);
	// A length of 0 makes OpenSSL measure the string itself. The MAC and digest must be chosen
	// before ctx is instantiated.
	OSSL_PARAM p3[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, (char *)"HMAC", 0),
			   OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, (char *)"SHA256", 0),
			   // No reseed inside the loop, as on our side.
			   OSSL_PARAM_END};
	EVP_RAND_CTX_set_params(ctx, p3);
	// The interval counts generate calls: 2^30 of them at 4 KiB each would be 4 TiB of output, far
	// beyond a benchmark run.
	unsigned int interval = 1u << 30;
	OSSL_PARAM p4[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_REQUESTS, &interval), OSSL_PARAM_END};
	EVP_RAND_CTX_set_params(ctx, p4);
	// EVP calls return 1 for success. The failure branch does not return early, so the frees at
	// the end run on both paths.
	if (EVP_RAND_instantiate(ctx, strength, 0, nullptr, 0, nullptr) != 1) {
		state.SkipWithError("OpenSSL's HMAC-DRBG did not instantiate");
	} else {
		std::vector<u8> out(request_bytes);
		for (auto _ : state) {
			// The 0 after the strength asks for no prediction resistance, matching "nopr" on our
			// side, and no additional input is given.
			EVP_RAND_generate(ctx, out.data(), out.size(), strength, 0, nullptr, 0);
			benchmark::DoNotOptimize(out.data());
		}
		state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)request_bytes);
	}
	// The child goes before the parent it draws from, and the contexts before the algorithms they
	// were made from.
	EVP_RAND_CTX_free(ctx);
	EVP_RAND_CTX_free(parent);
	EVP_RAND_free(hr);
	EVP_RAND_free(tr);
}
BENCHMARK(BM_openssl_hmac_drbg);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"drbg_nopr_hmac_sha256, 4 KiB request", "BM_drbg_hmac_sha256", "BM_openssl_hmac_drbg"}});
}
