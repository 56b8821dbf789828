// The generic algorithms against OpenSSL: "sha256" through crypto_shash_digest on 4 KiB
// and 1 MiB against OpenSSL's SHA256, and "xts(aes)" with a 32-byte key on 4 KiB sectors
// (in place) against OpenSSL's AES-128-XTS. The ratio is OpenSSL's time over ours.
// Run: build/host/bench_crypto_generic.
#include "bench_table.h"
#include <mutex>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>

#include "crypto_instance.h"
#include "../crypto/cryptomgr_internal.h"
#include "../crypto/internal.h"

namespace {

// State shared by the two benchmarks on the kernel side. boot_once brings the simulated machine up
// a single time, and both pointers stay null until its last step has succeeded, so a null test
// after the call is how a failed start shows. The OpenSSL benchmarks need none of this.
std::once_flag booted;
struct crypto_shash *sha;
struct crypto_skcipher *xts;

// A template instance built as the manager builds it; nobody listens here, so the
// registry passes it at once.
int instantiate(const char *name)
{
	return bench_crypto::instantiate(name, CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
}

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		// Registration comes before instantiate, which looks the template up by name and gets
		// -ENOENT for one not yet registered. ecb(aes) is then built ahead of xts(aes), and the
		// first failure ends the start.
		if (sha256_generic_mod_init() || aes_generic_mod_init() || crypto_ecb_module_init() || xts_module_init())
			return;
		if (instantiate("ecb(aes)") || instantiate("xts(aes)"))
			return;
		struct crypto_shash *s = crypto_alloc_shash("sha256", 0, 0);
		struct crypto_skcipher *x = crypto_alloc_skcipher("xts(aes)", 0, 0);
		if (IS_ERR(s) || IS_ERR(x))
			return;
		// XTS splits its key in two, so 32 bytes make a pair of AES-128 keys, hence
		// EVP_aes_128_xts as the peer. The bytes run 1, 8, 15 up to 218, which keeps the halves
		// different; BM_openssl_xts builds the same key.
		u8 key[32];
		for (int i = 0; i < 32; i++)
			key[i] = (u8)(i * 7 + 1);
		if (crypto_skcipher_setkey(x, key, 32))
			return;
		sha = s;
		xts = x;
	});
}

// Returns null, unfilled, when kmalloc fails; the caller owns the buffer and releases it with
// kfree. The bytes go 7, 138, 13 (269 cut to eight bits), the same as in BM_openssl_sha256.
u8 *kernel_buffer(size_t n)
{
	u8 *b = (u8 *)kmalloc(n, GFP_KERNEL);
	for (size_t i = 0; b && i < n; i++)
		b[i] = (u8)(i * 131 + 7);
	return b;
}

void BM_shash_sha256(benchmark::State &state)
{
	boot_once();
	if (!sha) {
		state.SkipWithError("no sha256 transform");
		return;
	}
	size_t n = (size_t)state.range(0);
	u8 *data = kernel_buffer(n);
	SHASH_DESC_ON_STACK(desc, sha);
	desc->tfm = sha;
	u8 out[32];
	for (auto _ : state) {
		crypto_shash_digest(desc, data, (unsigned int)n, out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
	kfree(data);
}
BENCHMARK(BM_shash_sha256)->Arg(4096)->Arg(1 << 20);

void BM_openssl_sha256(benchmark::State &state)
{
	std::vector<u8> data((size_t)state.range(0));
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i * 131 + 7);
	u8 out[32];
	for (auto _ : state) {
		SHA256(data.data(), data.size(), out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
}
BENCHMARK(BM_openssl_sha256)->Arg(4096)->Arg(1 << 20);

void BM_skcipher_xts(benchmark::State &state)
{
	boot_once();
	if (!xts) {
		state.SkipWithError("no xts(aes) transform");
		return;
	}
	u8 *data = kernel_buffer(4096);
	struct scatterlist sg;
	sg_init_one(&sg, data, 4096);
	SYNC_SKCIPHER_REQUEST_ON_STACK(req, xts);
	u8 iv[16] = {};
	for (auto _ : state) {
		// The request is filled in again each turn, so that work is part of the measured time. One
		// scatterlist is both source and destination: each turn encrypts the previous turn's
		// output.
		skcipher_request_set_tfm(req, xts);
		skcipher_request_set_callback(req, 0, nullptr, nullptr);
		skcipher_request_set_crypt(req, &sg, &sg, 4096, iv);
		crypto_skcipher_encrypt(req);
		iv[0]++;
		benchmark::DoNotOptimize(data);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * 4096);
	kfree(data);
}
BENCHMARK(BM_skcipher_xts);

void BM_openssl_xts(benchmark::State &state)
{
	u8 key[32], iv[16] = {};
	for (int i = 0; i < 32; i++)
		key[i] = (u8)(i * 7 + 1);
	std::vector<u8> data(4096);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	int n = 0;
	for (auto _ : state) {
		EVP_EncryptInit_ex(ctx, EVP_aes_128_xts(), nullptr, key, iv);
		// The whole sector goes in one update, as XTS needs; the stepped tweak enters through the
		// init call above.
		EVP_EncryptUpdate(ctx, data.data(), &n, data.data(), (int)data.size());
		iv[0]++;
		benchmark::DoNotOptimize(data.data());
	}
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
BENCHMARK(BM_openssl_xts);

} // namespace

int main(int argc, char **argv)
{
	// Google Benchmark appends the argument to the name, so Arg(1 << 20) is looked up here as
	// "/1048576".
	return bench_table::run(argc, argv,
				{{"sha256 shash digest, 4 KiB", "BM_shash_sha256/4096", "BM_openssl_sha256/4096"},
				 {"sha256 shash digest, 1 MiB", "BM_shash_sha256/1048576", "BM_openssl_sha256/1048576"},
				 {"xts(aes) 32-byte key, 4 KiB sector", "BM_skcipher_xts", "BM_openssl_xts"}});
}
