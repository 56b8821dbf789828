// File contents under AES-256-XTS: 64 MiB in 4 KiB blocks encrypted into bounce pages by
// fscrypt_encrypt_pagecache_blocks and decrypted again by the read side (fscrypt_decrypt_bio
// over a bio holding the ciphertext page), against OpenSSL's EVP AES-256-XTS encrypting
// and decrypting the same blocks with the same key and per-block IVs in the same process.
// Run: build/host/bench_fscrypt.
#include "bench_table.h"
#include <mutex>
#include <openssl/evp.h>

#include "../fs/crypto/fscrypt_private.h"
#include "crypto_instance.h"

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bio.h>
#include <ombri/cpumask.h>
#include <ombri/crypto.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/err.h>
#include <ombri/fs.h>
#include <ombri/fscrypt.h>
#include <ombri/page-flags.h>
#include <ombri/page_alloc.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

// 64 MiB over 4096 gives 16384 blocks, which is how many passes the inner loops of both benchmarks
// make per iteration.
constexpr size_t total = 64u << 20, blocks = total / 4096;

std::once_flag booted;
// Set only by the last step of boot_once, so any early return there leaves it false and the
// kernel-side benchmark skips itself. call_once counts such a return as done, so the setup is not
// tried again.
bool ready;
// AES-256-XTS takes two 32-byte keys, hence 64 bytes. The fill formula makes the halves differ:
// byte 0 is 1 and byte 32 is 32 * 7 + 1 + 3 = 228.
u8 raw_key[64];
struct super_block volume;
struct inode file;
struct address_space mapping;
struct fscrypt_info info;

int instantiate(const char *name)
{
	return bench_crypto::instantiate(name, CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
}

// A file of 4 KiB blocks whose key state is a v2 policy's per-file AES-256-XTS key.
void boot_once()
{
	std::call_once(booted, [] {
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		timekeeping_init();
		if (aes_generic_mod_init() || crypto_ecb_module_init() || xts_module_init())
			return;
		if (instantiate("ecb(aes)") || instantiate("xts(aes)"))
			return;
		init_bio();
		if (fscrypt_initialize(0))
			return;
		for (int i = 0; i < 64; i++)
			raw_key[i] = (u8)(i * 7 + 1 + (i >= 32 ? 3 : 0));
		file.i_sb = &volume;
		file.i_blkbits = 12;
		file.i_mode = S_IFREG | 0600;
		file.i_flags = S_ENCRYPTED;
		file.i_mapping = &mapping;
		mapping.host = &file;
		info.ci_owner_inode = &file;
		info.ci_pol.v2.version = FSCRYPT_POLICY_V2;
		info.ci_pol.v2.contents_encryption_mode = FSCRYPT_MODE_AES_256_XTS;
		info.ci_cipher_mode = &fscrypt_modes[FSCRYPT_MODE_AES_256_XTS];
		if (fscrypt_prepare_cipher_key(&info.ci_key, raw_key, 64, false, &info))
			return;
		// Attached only once the key is prepared, so the inode never points at a half-built key
		// state.
		file.i_crypt_info = &info;
		ready = true;
	});
}

void BM_fscrypt_xts_64m(benchmark::State &state)
{
	boot_once();
	if (!ready) {
		state.SkipWithError("no cipher");
		return;
	}
	// One plaintext page stands in for the whole file. Only its index changes from block to block,
	// so the data stays the same while the IV differs.
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x5a, PAGE_SIZE);
	page->mapping = &mapping;
	__SetPageLocked(page);
	for (auto _ : state) {
		for (size_t b = 0; b < blocks; b++) {
			page->index = b;
			struct page *bounce = fscrypt_encrypt_pagecache_blocks(page, PAGE_SIZE, 0, GFP_NOFS);
			if (IS_ERR(bounce)) {
				state.SkipWithError("encryption failed");
				goto out;
			}
			// The ciphertext as a read brings it into the page cache, decrypted in place.
			bounce->mapping = &mapping;
			// The index must match the one used for encryption, since the block's IV comes from
			// it: block 5 decrypted as block 6 would yield garbage.
			bounce->index = b;
			__SetPageLocked(bounce);
			struct bio *bio = bio_alloc(GFP_NOFS, 1);
			__bio_add_page(bio, bounce, PAGE_SIZE, 0);
			fscrypt_decrypt_bio(bio);
			bio_put(bio);
			// Read before the bounce page is given back, after which its flags are no longer ours
			// to look at. The failure is acted on only after the page is released, so the error
			// path does not leak it.
			bool failed = PageError(bounce);
			__ClearPageLocked(bounce);
			bounce->mapping = nullptr;
			fscrypt_free_bounce_page(bounce);
			if (failed) {
				state.SkipWithError("decryption failed");
				goto out;
			}
		}
	}
out:
	__ClearPageLocked(page);
	page->mapping = nullptr;
	__free_page(page);
	// Each iteration encrypts and decrypts the 64 MiB, but the bytes are counted once, here and in
	// the peer.
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}
BENCHMARK(BM_fscrypt_xts_64m)->Unit(benchmark::kMillisecond);

void BM_openssl_xts_64m(benchmark::State &state)
{
	// Filled again because this benchmark does not call boot_once and may be the only one
	// selected.
	for (int i = 0; i < 64; i++)
		raw_key[i] = (u8)(i * 7 + 1 + (i >= 32 ? 3 : 0));
	static u8 plain[4096], cipher[4096], back[4096];
	memset(plain, 0x5a, sizeof(plain));
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	for (auto _ : state) {
		for (size_t b = 0; b < blocks; b++) {
			// The block number sits in the first 8 bytes and the rest is zero, so on a
			// little-endian host block 1 is a byte 01 followed by fifteen zeros.
			u64 iv[2] = {b, 0};
			int n = 0;
			// The last argument picks the direction, 1 to encrypt and 0 to decrypt. The key is
			// passed with every IV, so key setup runs twice per block inside the timed loop.
			EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, raw_key, (const u8 *)iv, 1);
			EVP_CipherUpdate(ctx, cipher, &n, plain, sizeof(plain));
			EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, raw_key, (const u8 *)iv, 0);
			if (EVP_CipherUpdate(ctx, back, &n, cipher, sizeof(cipher)) != 1) {
				state.SkipWithError("openssl failed");
				goto out;
			}
			benchmark::DoNotOptimize(back);
		}
	}
out:
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)total);
}
BENCHMARK(BM_openssl_xts_64m)->Unit(benchmark::kMillisecond);

// The last two strings must match the registered benchmark names, ours first and the peer second.
const std::vector<bench_table::row> rows = {
	{"64 MiB of 4 KiB blocks encrypted to bounce pages and decrypted by the read side, AES-256-XTS "
	 "(EVP AES-256-XTS)",
	 "BM_fscrypt_xts_64m", "BM_openssl_xts_64m"},
};

} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
