// The inline-encryption fallback's AES-256-XTS against OpenSSL's EVP AES-256-XTS, on 4096-byte
// data units with the same keys and buffers. Run: build/host/bench_blk_crypto.
//  - BM_fallback_encrypt / BM_openssl_xts_encrypt: a 4 KiB write bio with an encryption
//    context submitted to a RAM disk, which the fallback encrypts into a bounce page (slot
//    look-up, cipher request, the copy's bio) before the disk stores it, against one
//    EVP_EncryptUpdate of the unit.
//  - BM_fallback_decrypt / BM_openssl_xts_decrypt: the decryption step the fallback's worker
//    runs on a completed read, one unit in place through the transform of the key's slot
//    (the benchmark has no worker threads to run the read's completion), against one
//    EVP_DecryptUpdate.
#include "bench_table.h"
#include <mutex>
#include <openssl/evp.h>

#include "../block/blk-crypto-internal.h"
#include "../drivers/block/brd_internal.h"
#include "crypto_instance.h"
#include "../crypto/internal.h"

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/blkdev.h>
#include <ombri/cpumask.h>
#include <ombri/crypto.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/genhd.h>
#include <ombri/page_alloc.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/timekeeping.h>

namespace {

std::once_flag booted;
struct brd_device *brd;
struct blk_crypto_key key;
u8 raw_key[64];

int instantiate(const char *name)
{
	return bench_crypto::instantiate(name, CRYPTO_ALG_TYPE_SKCIPHER, CRYPTO_ALG_TYPE_BLKCIPHER_MASK);
}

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
		blk_dev_init();
		rd_size = 1024;
		brd = brd_alloc(0);
		brd->brd_disk->queue = brd->brd_queue;
		for (int i = 0; i < 64; i++)
			raw_key[i] = (u8)(i * 7 + 1 + (i >= 32 ? 3 : 0));
		if (blk_crypto_init_key(&key, raw_key, 64, false, BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096) ||
		    blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, brd->brd_queue)) {
			brd = nullptr;
			return;
		}
	});
}

void end_nothing(struct bio *) {}

void BM_fallback_encrypt(benchmark::State &state)
{
	boot_once();
	if (!brd) {
		state.SkipWithError("no fallback");
		return;
	}
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x5a, PAGE_SIZE);
	u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE] = {};
	for (auto _ : state) {
		struct bio *bio = bio_alloc(GFP_KERNEL, 1);
		bio->bi_disk = brd->brd_disk;
		bio_associate_blkg(bio);
		bio->bi_opf = REQ_OP_WRITE;
		bio->bi_iter.bi_sector = (dun[0] & 127) * 8;
		bio_add_page(bio, page, PAGE_SIZE, 0);
		bio_crypt_set_ctx(bio, &key, dun, GFP_NOIO);
		bio->bi_end_io = end_nothing;
		bio_get(bio);
		submit_bio(bio);
		if (bio->bi_status) {
			state.SkipWithError("write failed");
			bio_put(bio);
			break;
		}
		bio_put(bio);
		dun[0]++;
	}
	__free_page(page);
	state.SetBytesProcessed((int64_t)state.iterations() * PAGE_SIZE);
}
BENCHMARK(BM_fallback_encrypt);

void BM_fallback_decrypt(benchmark::State &state)
{
	boot_once();
	if (!brd) {
		state.SkipWithError("no fallback");
		return;
	}
	int slot = keyslot_manager_get_slot_for_key(blk_crypto_fallback_ksm, &key);
	if (slot < 0) {
		state.SkipWithError("no slot");
		return;
	}
	struct crypto_skcipher *tfm = blk_crypto_fallback_slots[slot].tfms[BLK_ENCRYPTION_MODE_AES_256_XTS];
	struct page *page = alloc_page(GFP_KERNEL);
	memset(page_address(page), 0x5a, PAGE_SIZE);
	struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_NOIO);
	DECLARE_CRYPTO_WAIT(wait);
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_BACKLOG | CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	u64 iv[4] = {};
	struct scatterlist sg;
	sg_init_table(&sg, 1);
	skcipher_request_set_crypt(req, &sg, &sg, PAGE_SIZE, iv);
	for (auto _ : state) {
		sg_set_page(&sg, page, PAGE_SIZE, 0);
		if (crypto_wait_req(crypto_skcipher_decrypt(req), &wait)) {
			state.SkipWithError("decrypt failed");
			break;
		}
		iv[0]++;
	}
	skcipher_request_free(req);
	__free_page(page);
	keyslot_manager_put_slot(blk_crypto_fallback_ksm, (unsigned int)slot);
	state.SetBytesProcessed((int64_t)state.iterations() * PAGE_SIZE);
}
BENCHMARK(BM_fallback_decrypt);

void openssl_xts(benchmark::State &state, bool enc)
{
	for (int i = 0; i < 64; i++)
		raw_key[i] = (u8)(i * 7 + 1 + (i >= 32 ? 3 : 0));
	static u8 buf[4096], out[4096];
	memset(buf, 0x5a, sizeof(buf));
	u64 iv[2] = {};
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	for (auto _ : state) {
		int n = 0;
		EVP_CipherInit_ex(ctx, EVP_aes_256_xts(), nullptr, raw_key, (const u8 *)iv, enc ? 1 : 0);
		if (EVP_CipherUpdate(ctx, out, &n, buf, sizeof(buf)) != 1) {
			state.SkipWithError("openssl failed");
			break;
		}
		benchmark::DoNotOptimize(out);
		iv[0]++;
	}
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed((int64_t)state.iterations() * 4096);
}
void BM_openssl_xts_encrypt(benchmark::State &state) { openssl_xts(state, true); }
void BM_openssl_xts_decrypt(benchmark::State &state) { openssl_xts(state, false); }
BENCHMARK(BM_openssl_xts_encrypt);
BENCHMARK(BM_openssl_xts_decrypt);

const std::vector<bench_table::row> rows = {
	{"AES-256-XTS 4 KiB write through the fallback (EVP AES-256-XTS)", "BM_fallback_encrypt",
	 "BM_openssl_xts_encrypt"},
	{"AES-256-XTS 4 KiB unit decrypted by the fallback (EVP AES-256-XTS)", "BM_fallback_decrypt",
	 "BM_openssl_xts_decrypt"},
};

} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
