// Inline encryption through the software fallback on the host-file disk: the guest writes
// data units of each mode under fixed keys and reads them back; blk_crypto_peer_check.py
// holds the bytes in the file to python3-cryptography (AES-256-XTS) and to OpenSSL's
// command line (AES-128-CBC under ESSIV). Then four tasks write and read their own ranges
// under 100 keys at once, more keys than the fallback has slots, and every evicted slot is
// left holding no key.
#include "../../drivers/block/tests/hostdisk.h"
#include "../blk-crypto-internal.h"

#include <ombri/atomic.h>
#include <ombri/bio.h>
#include <ombri/blk-crypto.h>
#include <ombri/completion.h>
#include <ombri/crypto.h>
#include <ombri/crypto/skcipher.h>
#include <ombri/kthread.h>
#include <ombri/ktest.h>
#include <ombri/sched.h>
#include <ombri/scatterlist.h>

namespace {

// The host computes the same bytes (blk_crypto_peer_check.py).
u8 plain_byte(unsigned int i, unsigned int seed) { return (u8)(i * 131 + seed + i / 4096); }
u8 key_byte(unsigned int i, unsigned int seed) { return (u8)(seed + i * 29 + (i >= 32 ? 7 : 0)); }

struct gendisk *disk0() { return hostdisk::disks[0] ? hostdisk::disks[0]->disk : nullptr; }

void end_io(struct bio *bio) { complete((struct completion *)bio->bi_private); }

// One bio of npages whole pages at sector under key and DUN; 0 or the bio's error.
int crypt_io(struct gendisk *disk, unsigned int op, sector_t sector, struct page **pages, unsigned int npages,
	     const struct blk_crypto_key *key, const u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE])
{
	DECLARE_COMPLETION_ONSTACK(done);
	struct bio *bio = bio_alloc(GFP_NOIO, npages);
	bio->bi_disk = disk;
	bio_associate_blkg(bio);
	bio->bi_opf = op;
	bio->bi_iter.bi_sector = sector;
	for (unsigned int i = 0; i < npages; i++)
		bio_add_page(bio, pages[i], PAGE_SIZE, 0);
	bio_crypt_set_ctx(bio, key, dun, GFP_NOIO);
	bio->bi_private = &done;
	bio->bi_end_io = end_io;
	submit_bio(bio);
	wait_for_completion(&done);
	int err = blk_status_to_errno(bio->bi_status);
	bio_put(bio);
	return err;
}

struct peer_case {
	const char *name;
	enum blk_crypto_mode_num mode;
	unsigned int dun_bytes;
	sector_t sector;
	unsigned int seed;
};

const peer_case peer_cases[] = {
	{"xts", BLK_ENCRYPTION_MODE_AES_256_XTS, 16, 0, 1},
	{"essiv", BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV, 16, 64, 2},
	{"adiantum", BLK_ENCRYPTION_MODE_ADIANTUM, 32, 128, 3},
};

// Two 4096-byte data units each, the first numbered 2^64 - 1.
void units_of_every_mode(struct ktest *t)
{
	struct gendisk *disk = disk0();
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	const u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE] = {~0ULL, 0, 0, 0};
	for (const peer_case &c : peer_cases) {
		unsigned int key_size = blk_crypto_mode_table[c.mode].key_size;
		u8 raw[BLK_CRYPTO_MAX_KEY_SIZE];
		for (unsigned int i = 0; i < key_size; i++)
			raw[i] = key_byte(i, c.seed);
		struct blk_crypto_key key;
		KTEST_EXPECT_EQ(t, blk_crypto_init_key(&key, raw, key_size, false, c.mode, c.dun_bytes, 4096), 0);
		KTEST_EXPECT_EQ(t, blk_crypto_start_using_mode(c.mode, c.dun_bytes, 4096, false, disk->queue), 0);
		for (unsigned int p = 0; p < 2; p++)
			for (unsigned int i = 0; i < PAGE_SIZE; i++)
				((u8 *)page_address(pages[p]))[i] = plain_byte(p * PAGE_SIZE + i, c.seed);
		KTEST_EXPECT_EQ(t, crypt_io(disk, REQ_OP_WRITE, c.sector, pages, 2, &key, dun), 0);
		// The submitter's pages keep the plain text; what comes back is decrypted.
		KTEST_EXPECT_EQ(t, ((u8 *)page_address(pages[1]))[5], plain_byte(PAGE_SIZE + 5, c.seed));
		for (auto *pg : pages)
			memset(page_address(pg), 0, PAGE_SIZE);
		KTEST_EXPECT_EQ(t, crypt_io(disk, REQ_OP_READ, c.sector, pages, 2, &key, dun), 0);
		unsigned int bad = 0;
		for (unsigned int p = 0; p < 2; p++)
			for (unsigned int i = 0; i < PAGE_SIZE; i++)
				bad += ((u8 *)page_address(pages[p]))[i] != plain_byte(p * PAGE_SIZE + i, c.seed);
		if (bad)
			ktest_fail(t, __FILE__, __LINE__, "%s: %u bytes read back wrong", c.name, bad);
		KTEST_EXPECT_EQ(t, blk_crypto_evict_key(disk->queue, &key), 0);
		printk("blk-crypto-peer: %s written\n", c.name);
	}
	for (auto *pg : pages)
		__free_page(pg);
}

constexpr unsigned int kTasks = 4, kKeys = 100, kRounds = 3;
constexpr sector_t kStressStart = 2048; // past the units above

struct stress {
	struct blk_crypto_key keys[kKeys];
	atomic_t errors;
	atomic_t done;
	struct completion all_done;
};

// Task n owns keys n, n + 4, ...; each key its own 8 KiB, written and read back each round
// with a number of its own, so that a key used with another's slot shows.
int stress_task(void *arg)
{
	auto *s = (struct stress *)((void **)arg)[0];
	unsigned int n = (unsigned int)(unsigned long)((void **)arg)[1];
	struct gendisk *disk = disk0();
	struct page *pages[2] = {alloc_page(GFP_KERNEL), alloc_page(GFP_KERNEL)};
	for (unsigned int round = 0; round < kRounds; round++) {
		for (unsigned int k = n; k < kKeys; k += kTasks) {
			const u64 dun[BLK_CRYPTO_DUN_ARRAY_SIZE] = {k * 1000 + round, 0, 0, 0};
			sector_t sector = kStressStart + (sector_t)k * 16;
			unsigned int seed = k * 7 + round;
			for (unsigned int p = 0; p < 2; p++)
				for (unsigned int i = 0; i < PAGE_SIZE; i++)
					((u8 *)page_address(pages[p]))[i] = plain_byte(p * PAGE_SIZE + i, seed);
			if (crypt_io(disk, REQ_OP_WRITE, sector, pages, 2, &s->keys[k], dun))
				atomic_inc(&s->errors);
			for (auto *pg : pages)
				memset(page_address(pg), 0, PAGE_SIZE);
			if (crypt_io(disk, REQ_OP_READ, sector, pages, 2, &s->keys[k], dun))
				atomic_inc(&s->errors);
			for (unsigned int p = 0; p < 2; p++)
				for (unsigned int i = 0; i < PAGE_SIZE; i++)
					if (((u8 *)page_address(pages[p]))[i] != plain_byte(p * PAGE_SIZE + i, seed)) {
						atomic_inc(&s->errors);
						p = 2;
						break;
					}
		}
	}
	for (auto *pg : pages)
		__free_page(pg);
	if (atomic_inc_return(&s->done) == (int)kTasks)
		complete(&s->all_done);
	return 0;
}

// What a transform makes of one zero block under a zero IV; an error when it has no key.
int encrypt_zero_block(struct crypto_skcipher *tfm, u8 out[16])
{
	u8 iv[16] = {};
	memset(out, 0, 16);
	struct scatterlist sg;
	sg_init_one(&sg, out, 16);
	DECLARE_CRYPTO_WAIT(wait);
	struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
	skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
	skcipher_request_set_crypt(req, &sg, &sg, 16, iv);
	int err = crypto_wait_req(crypto_skcipher_encrypt(req), &wait);
	skcipher_request_free(req);
	return err;
}

void four_tasks_with_more_keys_than_slots(struct ktest *t)
{
	struct gendisk *disk = disk0();
	KTEST_EXPECT(t, disk);
	if (!disk)
		return;
	KTEST_EXPECT_EQ(t, blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, disk->queue), 0);
	auto *s = (struct stress *)kzalloc(sizeof(struct stress), GFP_KERNEL);
	init_completion(&s->all_done);
	for (unsigned int k = 0; k < kKeys; k++) {
		u8 raw[64];
		for (unsigned int i = 0; i < 64; i++)
			raw[i] = key_byte(i, 50 + k);
		KTEST_EXPECT_EQ(t, blk_crypto_init_key(&s->keys[k], raw, 64, false, BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096),
				0);
	}
	void *args[kTasks][2];
	for (unsigned int n = 0; n < kTasks; n++) {
		args[n][0] = s;
		args[n][1] = (void *)(unsigned long)n;
		struct task_struct *task = kthread_create(stress_task, args[n], "crypt-stress/%u", n);
		KTEST_EXPECT(t, !IS_ERR(task));
		if (!IS_ERR(task))
			wake_up_process(task);
		else if (atomic_inc_return(&s->done) == (int)kTasks)
			complete(&s->all_done); // a task that never ran counts as done
	}
	wait_for_completion(&s->all_done);
	KTEST_EXPECT_EQ(t, atomic_read(&s->errors), 0);

	for (unsigned int k = 0; k < kKeys; k++) {
		int err = blk_crypto_evict_key(disk->queue, &s->keys[k]);
		// Keys of the last reads sit in a slot; the others were replaced already.
		KTEST_EXPECT(t, err == 0 || err == -ENOKEY);
	}
	// Every slot is empty, and its XTS transform holds the blank key, not one of ours.
	struct crypto_skcipher *blank = crypto_alloc_skcipher("xts(aes)", 0, 0);
	KTEST_EXPECT(t, !IS_ERR(blank));
	if (IS_ERR(blank))
		return;
	KTEST_EXPECT_EQ(t, crypto_skcipher_setkey(blank, blk_crypto_fallback_blank_key, 64), 0);
	u8 want[16], got[16];
	KTEST_EXPECT_EQ(t, encrypt_zero_block(blank, want), 0);
	unsigned int holding = 0;
	for (unsigned int slot = 0; slot < blk_crypto_fallback_ksm->num_slots; slot++) {
		KTEST_EXPECT_EQ(t, blk_crypto_fallback_slots[slot].crypto_mode, BLK_ENCRYPTION_MODE_INVALID);
		struct crypto_skcipher *tfm = blk_crypto_fallback_slots[slot].tfms[BLK_ENCRYPTION_MODE_AES_256_XTS];
		// A transform never keyed holds nothing either.
		holding += !encrypt_zero_block(tfm, got) && memcmp(got, want, 16) != 0;
	}
	KTEST_EXPECT_EQ(t, holding, 0u);
	printk("blk-crypto-peer: %u tasks, %u keys, %u slots: all read back\n", kTasks, kKeys,
	       blk_crypto_fallback_ksm->num_slots);
	crypto_free_skcipher(blank);
	kfree(s);
}

const struct ktest_case blk_crypto_peer_cases[] = {
	KTEST_CASE(units_of_every_mode),
	KTEST_CASE(four_tasks_with_more_keys_than_slots),
	{},
};

} // namespace

KTEST_SUITE(blk_crypto_peer, blk_crypto_peer_cases);
