// The AEAD templates against OpenSSL: AES-128-GCM through crypto_aead_encrypt on 4 KiB and
// 64 KiB with 16 bytes of associated data against OpenSSL's EVP AES-128-GCM, and
// rfc7539(chacha20,poly1305) on 4 KiB against OpenSSL's ChaCha20-Poly1305 (the ratio is
// OpenSSL's time over ours). Run: build/host/bench_crypto_aead.
#include "bench_table.h"
#include <mutex>
#include <openssl/evp.h>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/crypto/aead.h>
#include <ombri/err.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>

#include "crypto_instance.h"
#include "../crypto/cryptomgr_internal.h"
#include "../crypto/internal.h"

namespace {

// Times whole AEAD messages, associated data and tag included, through the kernel's request
// interface and through OpenSSL's EVP calls. boot_once brings up the host memory, registers the
// algorithms, builds the template instances and leaves two keyed transforms in the globals below,
// which the benchmarks then share. A transform that could not be made stays null, and run_ours
// reports its benchmark as skipped. Keys are set before timing on both sides, so only per-message
// work is measured.
std::once_flag booted;
struct crypto_aead *gcm, *ccpoly;
constexpr unsigned int assoc_bytes = 16;

// A template instance built as the manager builds it; nobody listens here.
int instantiate(const char *name, u32 type)
{
	return bench_crypto::instantiate(name, type, CRYPTO_ALG_TYPE_MASK);
}

// Turns any failure into null, the one value run_ours tests for. keylen may be at most 32, the
// size of the local key; the bytes (1, 8, 15, ...) match those run_openssl uses.
struct crypto_aead *keyed(const char *name, unsigned int keylen)
{
	struct crypto_aead *a = crypto_alloc_aead(name, 0, 0);
	if (IS_ERR(a))
		return nullptr;
	u8 key[32];
	for (unsigned int i = 0; i < keylen; i++)
		key[i] = (u8)(i * 7 + 1);
	if (crypto_aead_setkey(a, key, keylen) || crypto_aead_setauthsize(a, 16))
		return nullptr;
	return a;
}

void boot_once()
{
	// An early return still counts as done for call_once, so a failed set-up is not retried and
	// the transforms remain null.
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		if (aes_generic_mod_init() || crypto_ctr_module_init() || ghash_mod_init() || crypto_gcm_module_init() ||
		    chacha_generic_mod_init() || poly1305_mod_init() || chacha20poly1305_module_init())
			return;
		// ctr(aes) goes first because gcm(aes) is built on it and no manager is listening to
		// create it on demand.
		if (instantiate("ctr(aes)", CRYPTO_ALG_TYPE_SKCIPHER) || instantiate("gcm(aes)", CRYPTO_ALG_TYPE_AEAD) ||
		    instantiate("rfc7539(chacha20,poly1305)", CRYPTO_ALG_TYPE_AEAD))
			return;
		gcm = keyed("gcm(aes)", 16);
		ccpoly = keyed("rfc7539(chacha20,poly1305)", 32);
	});
}

void run_ours(benchmark::State &state, struct crypto_aead *tfm, const char *what)
{
	boot_once();
	if (!tfm) {
		state.SkipWithError(what);
		return;
	}
	unsigned int n = (unsigned int)state.range(0);
	// One buffer holds associated data, text and tag in that order: for n = 4096 that is 16 + 4096
	// + 16 = 4128 bytes. The last 16 are left unfilled, as encryption writes the tag there.
	u8 *data = (u8 *)kmalloc(assoc_bytes + n + 16, GFP_KERNEL);
	for (unsigned int i = 0; i < assoc_bytes + n; i++)
		data[i] = (u8)(i * 131 + 7);
	struct scatterlist sg;
	sg_init_one(&sg, data, assoc_bytes + n + 16);
	// The transform's own per-request context lies directly behind the struct, so its size is
	// added.
	auto *req = (struct aead_request *)kmalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm), GFP_KERNEL);
	u8 iv[12] = {};
	for (auto _ : state) {
		aead_request_set_tfm(req, tfm);
		aead_request_set_callback(req, 0, nullptr, nullptr);
		aead_request_set_ad(req, assoc_bytes);
		// Source and destination are the same list, so encryption is in place; n counts the text
		// alone, without associated data or tag.
		aead_request_set_crypt(req, &sg, &sg, n, iv);
		crypto_aead_encrypt(req);
		iv[0]++;
		benchmark::DoNotOptimize(data);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * n);
	kfree(req);
	kfree(data);
}

void run_openssl(benchmark::State &state, const EVP_CIPHER *cipher, unsigned int keylen)
{
	u8 key[32], iv[12] = {}, tag[16];
	for (unsigned int i = 0; i < keylen; i++)
		key[i] = (u8)(i * 7 + 1);
	size_t n = (size_t)state.range(0);
	std::vector<u8> assoc(assoc_bytes, 5), data(n, 9);
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, cipher, nullptr, key, nullptr);
	int len = 0;
	for (auto _ : state) {
		// Null cipher and key keep those set above the loop; only the nonce is renewed, so key
		// expansion is not timed.
		EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
		// A null output pointer marks the input as associated data, which must go in before the
		// text.
		EVP_EncryptUpdate(ctx, nullptr, &len, assoc.data(), (int)assoc.size());
		EVP_EncryptUpdate(ctx, data.data(), &len, data.data(), (int)n);
		EVP_EncryptFinal_ex(ctx, tag, &len);
		// The tag can be read only after EncryptFinal has completed it.
		EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
		iv[0]++;
		benchmark::DoNotOptimize(data.data());
	}
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)n);
}

// The comma makes boot_once run before gcm is read. The argument is evaluated ahead of run_ours's
// own boot_once call, so a plain gcm would still be null in the first benchmark.
void BM_gcm_aes128(benchmark::State &state) { run_ours(state, (boot_once(), gcm), "no gcm(aes) transform"); }
BENCHMARK(BM_gcm_aes128)->Arg(4096)->Arg(65536);
void BM_openssl_gcm(benchmark::State &state) { run_openssl(state, EVP_aes_128_gcm(), 16); }
BENCHMARK(BM_openssl_gcm)->Arg(4096)->Arg(65536);
void BM_rfc7539(benchmark::State &state) { run_ours(state, (boot_once(), ccpoly), "no rfc7539 transform"); }
BENCHMARK(BM_rfc7539)->Arg(4096);
void BM_openssl_chacha20_poly1305(benchmark::State &state) { run_openssl(state, EVP_chacha20_poly1305(), 32); }
BENCHMARK(BM_openssl_chacha20_poly1305)->Arg(4096);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"gcm(aes) 128-bit key, 4 KiB, 16 bytes of associated data", "BM_gcm_aes128/4096",
				  "BM_openssl_gcm/4096"},
				 {"gcm(aes) 128-bit key, 64 KiB, 16 bytes of associated data", "BM_gcm_aes128/65536",
				  "BM_openssl_gcm/65536"},
				 {"rfc7539(chacha20,poly1305), 4 KiB", "BM_rfc7539/4096", "BM_openssl_chacha20_poly1305/4096"}});
}
