// Bio encryption contexts on memory disks: keys and their checks, data-unit numbers across
// words, merge rules, clones holding slots, the submission step with a test engine, and the
// software fallback, whose ciphertexts are held to OpenSSL's libcrypto (AES-256-XTS, and
// AES-128-CBC under the ESSIV of the unit's number).
//
// The cases run in file order: the first needs Adiantum never prepared in this process.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "../../crypto/tests/crypto_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "../blk-crypto-internal.h"
#include "crypto_engine.h"
#include "memdisk_fixture.h"

#include <ombri/backing-dev.h>
#include <ombri/crypto/algapi.h>
#include <ombri/crypto/skcipher.h>

using namespace crypto_engine_test;
using block_test::memdisk;
using block_test::memdisk_config;

namespace {

// Wraps a test body: the crypto side comes up first, then the body runs inside block_test::run.
// The static flag makes the bdi set-up happen once per process, however many cases call this. A
// failed ASSERT there returns from the lambda, so the body does not run.
void run(std::function<void()> fn)
{
	crypto_test::machine_up();
	block_test::run([fn = std::move(fn)] {
		// The disks' writeback contexts are devices of the "bdi" class.
		static bool up;
		if (!up) {
			up = true;
			if (!bdi_class)
				ASSERT_EQ(bdi_class_init(), 0);
			ASSERT_EQ(default_bdi_init(), 0);
		}
		fn();
	});
}

// Without the i / 4096 term every page would hold the same bytes, since i * 131 repeats every 256.
// With it, byte 0 of page 0 is seed and byte 0 of page 1 is seed + 1, so swapped pages show in a
// comparison.
bytes pattern(size_t n, unsigned int seed)
{
	bytes v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(i * 131 + seed + i / 4096);
	return v;
}

const u64 dun_top[4] = {~0ULL, 0, 0, 0}; // 2^64 - 1

// Lays the number out as 32 little-endian bytes, word 0 first, and keeps the first n. For n = 16,
// {~0, 0, 0, 0} gives eight 0xff bytes and eight zeros, and {0, 1, 0, 0} gives eight zeros, a 1
// and seven zeros.
bytes le_iv(const u64 dun[4], size_t n)
{
	bytes iv(32);
	for (int w = 0; w < 4; w++)
		for (int b = 0; b < 8; b++)
			iv[w * 8 + b] = (u8)(dun[w] >> (8 * b));
	iv.resize(n);
	return iv;
}

// Runs one whole message through an OpenSSL cipher. An empty iv is passed as null, which is what
// ECB needs. Input to the ECB and CBC ciphers must be a multiple of 16 bytes, because padding is
// off.
bytes evp(const EVP_CIPHER *c, const bytes &key, const bytes &iv, const bytes &in, bool enc)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	bytes out(in.size() + 32);
	int n = 0, m = 0;
	EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), enc ? 1 : 0), 1);
	// Padding is on by default and would add a 16-byte block to ECB and CBC output, which then
	// could not equal a data unit of unchanged length.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()), 1);
	EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n, &m), 1);
	out.resize((size_t)(n + m));
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

// What OpenSSL makes of one data unit under a mode, a key and the unit's number.
bytes openssl_unit(enum blk_crypto_mode_num mode, const bytes &key, const u64 dun[4], const bytes &plain)
{
	if (mode == BLK_ENCRYPTION_MODE_AES_256_XTS)
		return evp(EVP_aes_256_xts(), key, le_iv(dun, 16), plain, true);
	// ESSIV: the IV is the unit's number encrypted with AES-256 under SHA-256 of the key.
	u8 salt[32];
	// The 32-byte digest is exactly an AES-256 key, and the 16 bytes from le_iv are exactly one
	// block, so the ECB call below yields one 16-byte IV for the CBC pass.
	SHA256(key.data(), key.size(), salt);
	bytes essiv = evp(EVP_aes_256_ecb(), bytes(salt, salt + 32), {}, le_iv(dun, 16), true);
	return evp(EVP_aes_128_cbc(), key, essiv, plain, true);
}

// Fixed key bytes of the length the mode table asks for. Byte 0 is seed and byte 32 is seed + 167
// modulo 256 (32 * 29 + 7 = 935), so the two halves of a 64-byte XTS key differ.
bytes key_bytes(enum blk_crypto_mode_num mode, unsigned int seed)
{
	bytes k(blk_crypto_mode_table[mode].key_size);
	for (size_t i = 0; i < k.size(); i++)
		k[i] = (u8)(seed + i * 29 + (i >= 32 ? 7 : 0));
	return k;
}

// Makes a record for a key that is not wrapped. Contexts are matched by record and not by key
// bytes, so a caller keeps the returned object in one place and passes its address for as long as
// bios use it.
struct blk_crypto_key init_key(enum blk_crypto_mode_num mode, const bytes &raw, unsigned int dun_bytes,
			       unsigned int dus)
{
	struct blk_crypto_key key;
	EXPECT_EQ(blk_crypto_init_key(&key, raw.data(), (unsigned int)raw.size(), false, mode, dun_bytes, dus), 0);
	return key;
}

// A bio over fresh pages holding data, from sector on, with a context when key is set.
struct test_bio {
	struct bio *bio;
	std::vector<struct page *> pages;
	// Raised by the end_io callback after it has stored status, so a waiter that reads 1 here can
	// read status. Tests compare with exactly 1 so that a second completion shows too.
	std::atomic<int> ended{0};
	blk_status_t status = 0;
	// Shared by all the pages of the bio; the destructor must free them with the order they were
	// allocated with.
	unsigned int order = 0;

	test_bio(memdisk &d, unsigned int op, u64 sector, const bytes &data, const struct blk_crypto_key *key,
		 const u64 dun[4], unsigned int seg = PAGE_SIZE, unsigned int offset = 0)
	{
		// Rounds up, so a short tail gets a segment of its own. Empty data gives no segments,
		// which is how the discard in SubmissionChecks is built.
		unsigned int nsegs = (unsigned int)((data.size() + seg - 1) / seg);
		bio = bio_kmalloc(GFP_KERNEL, nsegs);
		bio->bi_disk = d.disk;
		bio_associate_blkg(bio);
		bio->bi_opf = op;
		bio->bi_iter.bi_sector = sector;
		// A segment past the end of its page gets two pages that follow each other.
		order = offset + seg > PAGE_SIZE ? 1 : 0;
		for (size_t done = 0; done < data.size(); done += seg) {
			struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, order);
			pages.push_back(pg);
			// Just the last segment can be shorter than seg.
			size_t n = std::min<size_t>(seg, data.size() - done);
			memcpy((u8 *)page_address(pg) + offset, data.data() + done, n);
			__bio_add_page(bio, pg, (unsigned int)n, offset);
		}
		if (key)
			bio_crypt_set_ctx(bio, key, dun, GFP_NOIO);
		// The callback finds this object through bi_private, so the object must stay at its
		// address until the bio has ended.
		bio->bi_private = this;
		bio->bi_end_io = [](struct bio *b) {
			auto *t = (test_bio *)b->bi_private;
			t->status = b->bi_status;
			t->ended++;
		};
	}
	// Must run only after the bio has ended: it drops the bio and frees the pages the I/O works
	// on.
	~test_bio()
	{
		bio_put(bio);
		for (auto *pg : pages)
			__free_pages(pg, order);
	}
	void submit() { submit_bio(bio); }
	// Copies from the pages the constructor recorded, whatever the I/O did to the bio's iterator.
	// Each page gives seg bytes, so a short last segment comes out at full length; read_through
	// cuts its result back to n.
	bytes data(unsigned int seg = PAGE_SIZE, unsigned int offset = 0) const
	{
		bytes out;
		size_t left = bio->bi_iter.bi_size;
		for (auto *pg : pages) {
			(void)left;
			const u8 *p = (const u8 *)page_address(pg) + offset;
			out.insert(out.end(), p, p + seg);
		}
		return out;
	}
};

// The disk's bytes from sector on.
bytes on_disk(memdisk &d, u64 sector, size_t n)
{
	// Walks byte by byte, so the range may start anywhere and cross pages. Sector 64 is byte
	// 32768, which with 4096-byte pages is offset 0 of page 8. A page the disk does not have reads
	// as zeros.
	bytes out(n);
	for (size_t i = 0; i < n; i++) {
		u64 pos = (sector << 9) + i;
		struct page *pg = d.pages[pos >> PAGE_SHIFT];
		out[i] = pg ? ((u8 *)page_address(pg))[pos & (PAGE_SIZE - 1)] : 0;
	}
	return out;
}

// Writes and reads through the whole road, waiting for each.
int write_through(memdisk &d, u64 sector, const bytes &data, const struct blk_crypto_key *key, const u64 dun[4])
{
	// The bio and its pages live in this frame, so the function must not return before completion,
	// which may come from another context than the submitter's.
	test_bio t(d, REQ_OP_WRITE, sector, data, key, dun);
	t.submit();
	EXPECT_TRUE(wait_until([&] { return t.ended.load() == 1; }));
	return blk_status_to_errno(t.status);
}

// Reads n bytes into a buffer filled with 0xee, so that bytes the read never reached stand out.
// The bio's error goes to err when the caller gives one; the data is returned either way.
bytes read_through(memdisk &d, u64 sector, size_t n, const struct blk_crypto_key *key, const u64 dun[4],
		   int *err = nullptr)
{
	test_bio t(d, REQ_OP_READ, sector, bytes(n, 0xee), key, dun);
	t.submit();
	EXPECT_TRUE(wait_until([&] { return t.ended.load() == 1; }));
	if (err)
		*err = blk_status_to_errno(t.status);
	bytes out = t.data();
	out.resize(n);
	return out;
}

TEST(BlkCrypto, MissingAlgorithmAndAModeNeverPrepared)
{
	run([] {
		memdisk d;
		bytes raw = key_bytes(BLK_ENCRYPTION_MODE_ADIANTUM, 1);
		struct blk_crypto_key key = init_key(BLK_ENCRYPTION_MODE_ADIANTUM, raw, 8, 4096);
		// Not prepared: every bio of the mode fails.
		test_bio w(d, REQ_OP_WRITE, 0, pattern(4096, 1), &key, dun_top);
		// The refusal comes back within submit_bio itself, so the count is checked with no wait,
		// and the empty log shows that nothing reached the disk.
		w.submit();
		EXPECT_EQ(w.ended.load(), 1);
		EXPECT_EQ(w.status, BLK_STS_IOERR);
		EXPECT_TRUE(d.log.empty());

		struct crypto_template *tmpl = crypto_lookup_template("adiantum");
		ASSERT_NE(tmpl, nullptr);
		// The lookup took a reference on the template's module. It is dropped here, while the
		// pointer is kept so that the same template can be registered again below.
		module_put(tmpl->module);
		crypto_unregister_template(tmpl);
		std::string log = block_test::captured([&] {
			// Both attempts must fail, yet the message is expected a single time: the warning is
			// given once, the error each time.
			for (int i = 0; i < 2; i++)
				EXPECT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_ADIANTUM, 8, 4096, false, d.queue),
					  -ENOPKG);
		});
		EXPECT_EQ(block_test::count_of(
				  log, "blk-crypto-fallback: Missing crypto API support for \"adiantum(xchacha12,aes)\""),
			  1u)
			<< log;
		ASSERT_EQ(crypto_register_template(tmpl), 0);
		// Every attempt tries again: with the algorithm back, the mode is ready.
		EXPECT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_ADIANTUM, 8, 4096, false, d.queue), 0);
		// The record that failed at the top of the test now works unchanged; being refused leaves
		// no mark on a key.
		EXPECT_EQ(write_through(d, 0, pattern(4096, 1), &key, dun_top), 0);
	});
}

// A fallback slot has one transform per mode. When a slot changes mode or is evicted, the
// transform it used before must be left with the blank key. The test reads this off by encrypting
// a zero block with the slot's XTS transform and comparing it with OpenSSL under the expected key.
TEST(BlkCrypto, ReprogrammingASlotToAnotherModeBlanksTheFirstTransform)
{
	run([] {
		memdisk d;
		// Both modes are prepared first, because the slot is programmed for one and then the
		// other.
		ASSERT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, d.queue), 0);
		ASSERT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV, 8, 4096, false, d.queue), 0);
		bytes xraw = key_bytes(BLK_ENCRYPTION_MODE_AES_256_XTS, 2);
		bytes eraw = key_bytes(BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV, 3);
		struct blk_crypto_key xkey = init_key(BLK_ENCRYPTION_MODE_AES_256_XTS, xraw, 8, 4096);
		struct blk_crypto_key ekey = init_key(BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV, eraw, 8, 4096);
		bytes blank(blk_crypto_fallback_blank_key, blk_crypto_fallback_blank_key + 64);
		// Its halves differ, or XTS would refuse it as a weak key.
		ASSERT_NE(bytes(blank.begin(), blank.begin() + 32), bytes(blank.begin() + 32, blank.end()));

		// What a slot's XTS transform makes of one block of zeros under IV 0.
		auto xts_of_slot = [](unsigned int slot) {
			bytes buf(16, 0), iv(16, 0);
			struct crypto_skcipher *tfm = blk_crypto_fallback_slots[slot].tfms[BLK_ENCRYPTION_MODE_AES_256_XTS];
			struct skcipher_request *req = skcipher_request_alloc(tfm, GFP_KERNEL);
			struct scatterlist sg;
			// Source and destination are the same buffer, so buf holds the ciphertext when the
			// request is done.
			sg_init_one(&sg, buf.data(), 16);
			DECLARE_CRYPTO_WAIT(wait);
			skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, crypto_req_done, &wait);
			skcipher_request_set_crypt(req, &sg, &sg, 16, iv.data());
			EXPECT_EQ(crypto_wait_req(crypto_skcipher_encrypt(req), &wait), 0);
			skcipher_request_free(req);
			return buf;
		};
		bytes zeros(16, 0), iv0(16, 0);

		// The manager's own order: the key goes to the slot idle longest; the ESSIV key is
		// then put into that very slot by evicting the first.
		struct keyslot_manager *ksm = blk_crypto_fallback_ksm;
		// Programs the key and holds the slot for the caller. Until the matching put below, the
		// slot counts as in use and its key could not be evicted.
		int slot = keyslot_manager_get_slot_for_key(ksm, &xkey);
		ASSERT_GE(slot, 0);
		EXPECT_EQ(blk_crypto_fallback_slots[slot].crypto_mode, BLK_ENCRYPTION_MODE_AES_256_XTS);
		EXPECT_EQ(xts_of_slot((unsigned int)slot), evp(EVP_aes_256_xts(), xraw, iv0, zeros, true));
		keyslot_manager_put_slot(ksm, (unsigned int)slot);
		// Calling the program hook directly goes past the manager, so the test takes the manager's
		// lock for writing itself, keeping other slot users out while the transform's key changes.
		down_write(&ksm->lock);
		EXPECT_EQ(ksm->ksm_ops.keyslot_program(ksm, &ekey, (unsigned int)slot), 0);
		up_write(&ksm->lock);
		EXPECT_EQ(blk_crypto_fallback_slots[slot].crypto_mode, BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV);
		EXPECT_EQ(xts_of_slot((unsigned int)slot), evp(EVP_aes_256_xts(), blank, iv0, zeros, true));
		// Back as it was for the manager, whose record still names the XTS key.
		down_write(&ksm->lock);
		EXPECT_EQ(ksm->ksm_ops.keyslot_program(ksm, &xkey, (unsigned int)slot), 0);
		up_write(&ksm->lock);
		// Eviction leaves the transform with the blank key too.
		EXPECT_EQ(blk_crypto_evict_key(d.queue, &xkey), 0);
		EXPECT_EQ(blk_crypto_fallback_slots[slot].crypto_mode, BLK_ENCRYPTION_MODE_INVALID);
		EXPECT_EQ(xts_of_slot((unsigned int)slot), evp(EVP_aes_256_xts(), blank, iv0, zeros, true));
		// The first eviction removed the key from its slot, so a second one finds no slot and
		// reports that.
		EXPECT_EQ(blk_crypto_evict_key(d.queue, &xkey), -ENOKEY);
	});
}

TEST(BlkCrypto, KeyChecks)
{
	run([] {
		// One byte more than the largest size accepted, 128 for a wrapped key, so that the refused
		// 129-byte case still points at real memory.
		u8 raw[129];
		for (int i = 0; i < 129; i++)
			raw[i] = (u8)(i * 3 + 1);
		// The mode is a plain number here so that the table can also hold values that are refused,
		// 0 and 4. Unwrapped keys must have exactly the mode's size: 64, 16 and 32 for modes 1, 2
		// and 3. Wrapped ones are tried at both edges of their range, 64 to 128.
		struct {
			unsigned int mode, size;
			bool wrapped;
			unsigned int dun_bytes, dus;
			int want;
		} cases[] = {
			{1, 64, false, 8, 4096, 0},
			{1, 32, false, 8, 4096, -EINVAL},
			{1, 65, false, 8, 4096, -EINVAL},
			{1, 64, false, 0, 4096, -EINVAL},
			{1, 64, false, 1, 4096, 0},
			{1, 64, false, 32, 4096, 0},
			{1, 64, false, 33, 4096, -EINVAL},
			{1, 64, false, 8, 3000, -EINVAL},
			{1, 64, false, 8, 0, -EINVAL},
			{1, 64, false, 8, 512, 0},
			{1, 63, true, 8, 4096, -EINVAL},
			{1, 64, true, 8, 4096, 0},
			{1, 128, true, 8, 4096, 0},
			{1, 129, true, 8, 4096, -EINVAL},
			{2, 16, false, 8, 4096, 0},
			{2, 32, false, 8, 4096, -EINVAL},
			{3, 32, false, 8, 4096, 0},
			{4, 64, false, 8, 4096, -EINVAL},
			// No key is of the empty mode: a slot holding one would read as empty.
			{0, 0, false, 8, 4096, -EINVAL},
		};
		for (auto &c : cases) {
			struct blk_crypto_key key;
			// Filled with a pattern first, so that the all-zero record expected after a refusal
			// must have been cleared by the call.
			memset(&key, 0xa5, sizeof(key));
			int got = blk_crypto_init_key(&key, raw, c.size, c.wrapped, (enum blk_crypto_mode_num)c.mode,
						      c.dun_bytes, c.dus);
			EXPECT_EQ(got, c.want) << c.mode << " " << c.size << " " << c.wrapped << " " << c.dun_bytes << " "
					       << c.dus;
			if (got) {
				struct blk_crypto_key zero;
				memset(&zero, 0, sizeof(zero));
				EXPECT_EQ(memcmp(&key, &zero, sizeof(key)), 0) << "record left filled";
				continue;
			}
			EXPECT_EQ(blk_crypto_key_dun_bytes(&key), c.dun_bytes);
			EXPECT_EQ(key.size, c.size);
			// The record stores the unit size as a shift as well: 4096 gives 12 and 512 gives 9.
			EXPECT_EQ(1u << key.data_unit_size_bits, c.dus);
			EXPECT_EQ(memcmp(key.raw, raw, c.size), 0);
		}
		// The same bytes hash alike; other bytes (almost always) not.
		struct blk_crypto_key a, b, c;
		ASSERT_EQ(blk_crypto_init_key(&a, raw, 64, false, BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096), 0);
		ASSERT_EQ(blk_crypto_init_key(&b, raw, 64, false, BLK_ENCRYPTION_MODE_AES_256_XTS, 16, 4096), 0);
		ASSERT_EQ(blk_crypto_init_key(&c, raw + 1, 64, false, BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096), 0);
		// Records a and b differ just in their number width, 8 bytes against 16. The hash of the
		// key ignores this, while the record's own hash field takes it in.
		EXPECT_EQ(blk_crypto_key_hash(&a), blk_crypto_key_hash(&b));
		EXPECT_NE(a.hash, b.hash);
		EXPECT_NE(blk_crypto_key_hash(&a), blk_crypto_key_hash(&c));
	});
}

TEST(BlkCrypto, DataUnitNumbersCarryAcrossWords)
{
	run([] {
		struct blk_crypto_key key = make_key(5, 16);
		memdisk d;
		// One more than dun_top: word 0 wraps to 0 and carries 1 into word 1. So b2 continues b1
		// after one 4096-byte unit. After 8192 bytes {1, 1, 0, 0} would be needed, and after 0
		// bytes dun_top itself, so both of those are refused.
		u64 next[4] = {0, 1, 0, 0};
		test_bio b1(d, REQ_OP_WRITE, 0, pattern(4096, 0), &key, dun_top);
		test_bio b2(d, REQ_OP_WRITE, 8, pattern(4096, 0), &key, next);
		EXPECT_TRUE(bio_crypt_ctx_mergeable(b1.bio, 4096, b2.bio));
		EXPECT_FALSE(bio_crypt_ctx_mergeable(b2.bio, 4096, b1.bio));
		EXPECT_FALSE(bio_crypt_ctx_mergeable(b1.bio, 8192, b2.bio));
		EXPECT_FALSE(bio_crypt_ctx_mergeable(b1.bio, 0, b2.bio));

		// Advancing by 8192 bytes of 4096-byte units adds 2, carrying into word 1.
		test_bio b3(d, REQ_OP_WRITE, 0, pattern(3 * 4096, 0), &key, dun_top);
		bio_advance(b3.bio, 8192);
		const u64 want[4] = {1, 1, 0, 0};
		EXPECT_EQ(memcmp(b3.bio->bi_crypt_context->bc_dun, want, sizeof(want)), 0);
		EXPECT_EQ(b3.bio->bi_iter.bi_sector, 16u);

		// The carry runs on through words that are all ones and stops at the first that is not. In
		// the third row 2^64 - 2 plus 3 leaves 1 and turns 7 into 8. In the fourth the carry
		// leaves the top word and the number wraps to 0.
		struct {
			u64 dun[4];
			u64 inc;
			u64 want[4];
		} cases[] = {
			{{5, 0, 0, 0}, 3, {8, 0, 0, 0}},
			{{~0ULL, ~0ULL, ~0ULL, 0}, 1, {0, 0, 0, 1}},
			{{~0ULL - 1, 7, 0, 0}, 3, {1, 8, 0, 0}},
			{{~0ULL, ~0ULL, ~0ULL, ~0ULL}, 1, {0, 0, 0, 0}},
			{{~0ULL, 0, 0, 0}, 0, {~0ULL, 0, 0, 0}},
		};
		for (auto &c : cases) {
			// Changes the row's own array, which is why the loop takes its cases by non-const
			// reference.
			bio_crypt_dun_increment(c.dun, c.inc);
			EXPECT_EQ(memcmp(c.dun, c.want, sizeof(c.want)), 0) << c.inc;
		}
	});
}

TEST(BlkCrypto, CompatibleContextsShareAKeyRecord)
{
	run([] {
		memdisk d;
		struct blk_crypto_key k1 = make_key(6), k2 = make_key(6);
		// Proves the two records equal in every byte, so the refusals below can come only from
		// their being two separate records.
		ASSERT_EQ(memcmp(&k1, &k2, sizeof(k1)), 0);
		const u64 zero[4] = {};
		test_bio a(d, REQ_OP_WRITE, 0, pattern(4096, 0), &k1, zero);
		test_bio a2(d, REQ_OP_WRITE, 8, pattern(4096, 0), &k1, dun_top);
		test_bio b(d, REQ_OP_WRITE, 8, pattern(4096, 0), &k2, zero);
		test_bio plain1(d, REQ_OP_WRITE, 0, pattern(4096, 0), nullptr, zero);
		test_bio plain2(d, REQ_OP_WRITE, 8, pattern(4096, 0), nullptr, zero);
		EXPECT_FALSE(bio_crypt_ctx_compatible(a.bio, b.bio));
		// With 0 bytes in between, equal numbers do continue each other, so the key record alone
		// decides this one.
		EXPECT_FALSE(bio_crypt_ctx_mergeable(a.bio, 0, b.bio));
		EXPECT_TRUE(bio_crypt_ctx_compatible(a.bio, a2.bio));
		EXPECT_TRUE(bio_crypt_ctx_compatible(plain1.bio, plain2.bio));
		EXPECT_TRUE(bio_crypt_ctx_mergeable(plain1.bio, 4096, plain2.bio));
		EXPECT_FALSE(bio_crypt_ctx_compatible(a.bio, plain1.bio));
		EXPECT_FALSE(bio_crypt_ctx_compatible(plain1.bio, a.bio));
		// Same key, but the numbers do not continue.
		EXPECT_FALSE(bio_crypt_ctx_mergeable(a.bio, 4096, a2.bio));
	});
}

// A slot has a count of users, and a clone is one more user. The key can be evicted only after
// both the bio and its clone have ended, whichever ends first.
TEST(BlkCrypto, AnEngineSlotHeldByABioAndItsClone)
{
	run([] {
		test_engine e(4);
		memdisk d;
		d.queue->ksm = e.ksm;
		struct blk_crypto_key other[3] = {make_key(7), make_key(8), make_key(9)}, key = make_key(10);
		for (auto &k : other) // slots 0-2 taken, so the bio gets slot 3
			ASSERT_GE(keyslot_manager_get_slot_for_key(e.ksm, &k), 0);
		std::vector<struct bio *> held;
		// The disk keeps the bio instead of completing it, so the test can look at its slot while
		// it is in flight and end it by hand.
		d.on_bio = [&](struct bio *bio) { held.push_back(bio); };
		test_bio t(d, REQ_OP_WRITE, 0, pattern(4096, 0), &key, dun_top);
		t.submit();
		ASSERT_EQ(held.size(), 1u);
		EXPECT_EQ(t.bio->bi_crypt_context->bc_keyslot, 3);
		EXPECT_EQ(t.bio->bi_crypt_context->bc_ksm, e.ksm);
		// The engine took the bio: it goes down as it is, in plain text.
		EXPECT_EQ(bytes((u8 *)page_address(t.pages[0]), (u8 *)page_address(t.pages[0]) + 4096), pattern(4096, 0));

		struct bio *clone = bio_clone_fast(t.bio, GFP_NOIO, nullptr);
		ASSERT_NE(clone, nullptr);
		EXPECT_EQ(clone->bi_crypt_context->bc_keyslot, 3);
		clone->bi_end_io = nullptr;
		bio_endio(t.bio);
		EXPECT_EQ(t.ended.load(), 1);
		// The original has ended, but the clone still holds slot 3, so the engine must not lose
		// the key yet.
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &key), -EBUSY);
		bio_endio(clone);
		bio_put(clone);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &key), 0);
		EXPECT_EQ(e.last_call(), "evict 3");
		// Gives back the three slots taken directly from the manager at the start; no bio
		// completion does this for them.
		for (unsigned int s : {0u, 1u, 2u})
			keyslot_manager_put_slot(e.ksm, s);
		d.queue->ksm = nullptr;
	});
}

TEST(BlkCrypto, SubmissionChecks)
{
	run([] {
		test_engine e(2);
		memdisk d;
		d.queue->ksm = e.ksm;
		struct blk_crypto_key k4096 = make_key(11), k512 = make_key(12, 8, BLK_ENCRYPTION_MODE_AES_256_XTS, 512);
		struct blk_crypto_key k8192 = make_key(13, 8, BLK_ENCRYPTION_MODE_AES_256_XTS, 8192);
		const u64 zero[4] = {};

		// A discard carries no data: passed on untouched, holding no slot.
		blk_queue_flag_set(QUEUE_FLAG_DISCARD, d.queue);
		{
			test_bio t(d, REQ_OP_DISCARD, 0, {}, &k4096, zero);
			// With no pages to add up, the length has to be set by hand.
			t.bio->bi_iter.bi_size = 8192;
			t.submit();
			EXPECT_EQ(t.status, BLK_STS_OK);
			ASSERT_EQ(d.log.size(), 1u);
			EXPECT_EQ(d.log[0].opf & REQ_OP_MASK, (unsigned)REQ_OP_DISCARD);
			EXPECT_TRUE(e.calls.empty());
		}
		d.log.clear();
		// Each segment must be a whole number of data units. At offset 512 the pieces of 3584 and
		// 512 bytes fail for 4096-byte units but fit 512-byte ones, as 7 units and 1. At offset 0
		// the single 4096-byte segment is half of an 8192-byte unit and is refused.
		struct {
			const struct blk_crypto_key *key;
			unsigned int offset;
			blk_status_t want;
		} cases[] = {
			{&k4096, 512, BLK_STS_IOERR}, {&k512, 512, BLK_STS_OK},
			{&k4096, 0, BLK_STS_OK},      {&k8192, 0, BLK_STS_IOERR},
		};
		// 4096 bytes at page offset 512 are two single-page segments of 3584 and 512 bytes.
		for (auto &c : cases) {
			test_bio t(d, REQ_OP_WRITE, 0, pattern(4096, 1), c.key, zero, 4096, c.offset);
			size_t seen = d.log.size();
			t.submit();
			EXPECT_EQ(t.ended.load(), 1);
			EXPECT_EQ(t.status, c.want) << c.key->data_unit_size << "@" << c.offset;
			// A refused bio must not show up at the disk at all, so the log grows by one only for
			// the accepted cases.
			EXPECT_EQ(d.log.size(), seen + (c.want == BLK_STS_OK ? 1 : 0));
		}
		// Completion gave back every slot the engine lent.
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &k512), 0);
		EXPECT_EQ(keyslot_manager_evict_key(e.ksm, &k4096), 0);
		d.queue->ksm = nullptr;
	});
}

TEST(BlkCrypto, AFailedEngineSlotFallsBackToSoftwareOnceTold)
{
	run([] {
		test_engine e(2);
		memdisk d({.name = "cryptfb"});
		d.queue->ksm = e.ksm;
		// Makes each attempt to program a slot fail; -EIO is the err=-5 in the expected message.
		e.fail_program = -EIO;
		ASSERT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, d.queue), 0);
		// The writes below end up in software although the queue has an engine, so the fallback is
		// prepared by a call of its own, whatever the call above did for this queue.
		ASSERT_EQ(blk_crypto_fallback_prepare_mode(BLK_ENCRYPTION_MODE_AES_256_XTS), 0);
		bytes raw = key_bytes(BLK_ENCRYPTION_MODE_AES_256_XTS, 14);
		struct blk_crypto_key key = init_key(BLK_ENCRYPTION_MODE_AES_256_XTS, raw, 8, 4096);
		const u64 zero[4] = {};
		std::string log = block_test::captured([&] {
			EXPECT_EQ(write_through(d, 0, pattern(4096, 2), &key, zero), 0);
			EXPECT_EQ(write_through(d, 8, pattern(4096, 3), &key, zero), 0);
		});
		EXPECT_EQ(block_test::count_of(log, "blk-crypto: Failed to acquire keyslot for cryptfb (err=-5).  Falling "
						    "back to crypto API."),
			  1u)
			<< log;
		// The fallback wrote the ciphertext, the engine was only asked.
		EXPECT_EQ(on_disk(d, 0, 4096), openssl_unit(BLK_ENCRYPTION_MODE_AES_256_XTS, raw, zero, pattern(4096, 2)));
		// The engine was asked again for the second write, and slot 0 was free again after the
		// first failure. Only the message is limited to one, not the attempts.
		EXPECT_EQ(e.calls, (std::vector<std::string>{"program 0", "program 0"}));
		EXPECT_EQ(blk_crypto_evict_key(d.queue, &key), -ENOKEY); // the engine never held it
		EXPECT_EQ(blk_crypto_fallback_evict(&key), 0);
		d.queue->ksm = nullptr;
	});
}

TEST(BlkCrypto, WrappedKeysWithoutAnEngineForThem)
{
	run([] {
		memdisk d;
		u8 raw[100];
		for (int i = 0; i < 100; i++)
			raw[i] = (u8)i;
		struct blk_crypto_key key;
		// A wrapped key of 100 bytes is fine for the record itself; it is the lack of an engine
		// for it that makes the calls below fail.
		ASSERT_EQ(blk_crypto_init_key(&key, raw, 100, true, BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096), 0);
		const u64 zero[4] = {};
		std::string log = block_test::captured([&] {
			for (int i = 0; i < 2; i++)
				EXPECT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, true, d.queue),
					  -EOPNOTSUPP);
		});
		EXPECT_EQ(block_test::count_of(log, "blk-crypto: hardware doesn't support wrapped keys"), 1u) << log;
		log = block_test::captured([&] {
			for (int i = 0; i < 2; i++) {
				test_bio t(d, REQ_OP_WRITE, 0, pattern(4096, 0), &key, zero);
				t.submit();
				EXPECT_EQ(t.ended.load(), 1);
				EXPECT_EQ(t.status, BLK_STS_NOTSUPP);
			}
		});
		EXPECT_EQ(block_test::count_of(log, "blk-crypto-fallback: HW wrapped key cannot be used with fallback."), 1u)
			<< log;
		EXPECT_TRUE(d.log.empty());
		// An engine that takes wrapped keys gets them.
		test_engine e(1, BLK_CRYPTO_FEATURE_WRAPPED_KEYS);
		d.queue->ksm = e.ksm;
		EXPECT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, true, d.queue), 0);
		EXPECT_EQ(write_through(d, 0, pattern(4096, 0), &key, zero), 0);
		// The engine gets the wrapped bytes as they are, all 100 of them, not a key of the mode's
		// usual 64 bytes.
		EXPECT_EQ(e.slots[0], bytes(raw, raw + 100));
		d.queue->ksm = nullptr;
	});
}

// The ciphertext of every mode against OpenSSL, two data units per page from DUN 2^64 - 1 on
// (so the second unit's number is 0 in word 0 and 1 in word 1), and the text read back.
TEST(BlkCrypto, FallbackCiphertextsMatchOpenssl)
{
	run([] {
		memdisk d;
		struct {
			enum blk_crypto_mode_num mode;
			unsigned int dus, dun_bytes;
		} cases[] = {
			{BLK_ENCRYPTION_MODE_AES_256_XTS, 4096, 16},
			{BLK_ENCRYPTION_MODE_AES_256_XTS, 512, 16},
			{BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV, 4096, 16},
			{BLK_ENCRYPTION_MODE_AES_128_CBC_ESSIV, 1024, 8},
			{BLK_ENCRYPTION_MODE_ADIANTUM, 4096, 32},
		};
		for (auto &c : cases) {
			SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.dus));
			ASSERT_EQ(blk_crypto_start_using_mode(c.mode, c.dun_bytes, c.dus, false, d.queue), 0);
			bytes raw = key_bytes(c.mode, 20 + c.mode);
			struct blk_crypto_key key = init_key(c.mode, raw, c.dun_bytes, c.dus);
			bytes plain = pattern(8192, c.mode);
			ASSERT_EQ(write_through(d, 64, plain, &key, dun_top), 0);
			bytes disk = on_disk(d, 64, plain.size());
			u64 dun[4] = {~0ULL, 0, 0, 0};
			// Holds the disk to OpenSSL unit by unit, each under its own number. With 512-byte
			// units the 8192 bytes make 16 units, with 4096-byte units 2.
			for (size_t off = 0; off < plain.size(); off += c.dus) {
				bytes unit(plain.begin() + (long)off, plain.begin() + (long)(off + c.dus));
				bytes got(disk.begin() + (long)off, disk.begin() + (long)(off + c.dus));
				// Adiantum has no OpenSSL result here to compare with, so the check is weaker: no
				// 16-byte block may equal its plain text, and the read below must restore the
				// whole.
				if (c.mode == BLK_ENCRYPTION_MODE_ADIANTUM) {
					for (size_t i = 0; i < unit.size(); i += 16)
						EXPECT_NE(bytes(got.begin() + (long)i, got.begin() + (long)i + 16),
							  bytes(unit.begin() + (long)i, unit.begin() + (long)i + 16))
							<< off + i;
				} else {
					EXPECT_EQ(got, openssl_unit(c.mode, raw, dun, unit)) << off;
				}
				bio_crypt_dun_increment(dun, 1);
			}
			// Starts at a value that is not success, so the check after the read shows that it was
			// really set.
			int err = 1;
			EXPECT_EQ(read_through(d, 64, plain.size(), &key, dun_top, &err), plain);
			EXPECT_EQ(err, 0);
			EXPECT_EQ(blk_crypto_evict_key(d.queue, &key), 0);
		}
	});
}

TEST(BlkCrypto, ALongWriteGoesDownInTwoEncryptedPieces)
{
	run([] {
		// 3200 sectors, enough for the write, which covers sectors 8 to 2407.
		memdisk d({.sectors = 8 * 400});
		ASSERT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, d.queue), 0);
		bytes raw = key_bytes(BLK_ENCRYPTION_MODE_AES_256_XTS, 30);
		struct blk_crypto_key key = init_key(BLK_ENCRYPTION_MODE_AES_256_XTS, raw, 8, 4096);
		const u64 start[4] = {1000, 0, 0, 0};
		bytes plain = pattern(300 * 4096, 9);
		test_bio t(d, REQ_OP_WRITE, 8, plain, &key, start);
		t.submit();
		ASSERT_TRUE(wait_until([&] { return t.ended.load() == 1; }));
		EXPECT_EQ(t.status, BLK_STS_OK);
		// The 300 pages go down as 256 and 44, the second piece starting at sector 8 + 256 * 8 =
		// 2056.
		ASSERT_EQ(d.log.size(), 2u);
		EXPECT_EQ(d.log[0].sector, 8u);
		EXPECT_EQ(d.log[0].size, 256u * 4096);
		EXPECT_EQ(d.log[1].sector, 8u + 256 * 8);
		EXPECT_EQ(d.log[1].size, 44u * 4096);
		// The submitter's pages stay plain text; the disk has every unit under its number.
		EXPECT_EQ(t.data(), plain);
		bytes disk = on_disk(d, 8, plain.size());
		// Counts on across the split: the first unit of the second piece must be encrypted under
		// 1000 + 256 = 1256, so a piece that started again at 1000 would fail at u = 256.
		u64 dun[4] = {1000, 0, 0, 0};
		for (size_t u = 0; u < 300; u++) {
			bytes unit(plain.begin() + (long)(u * 4096), plain.begin() + (long)((u + 1) * 4096));
			ASSERT_EQ(bytes(disk.begin() + (long)(u * 4096), disk.begin() + (long)((u + 1) * 4096)),
				  openssl_unit(BLK_ENCRYPTION_MODE_AES_256_XTS, raw, dun, unit))
				<< u;
			bio_crypt_dun_increment(dun, 1);
		}
		EXPECT_EQ(blk_crypto_evict_key(d.queue, &key), 0);
	});
}

TEST(BlkCrypto, FallbackReadsThatFailSplitOrWait)
{
	run([] {
		memdisk d;
		ASSERT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, d.queue), 0);
		bytes raw = key_bytes(BLK_ENCRYPTION_MODE_AES_256_XTS, 40);
		struct blk_crypto_key key = init_key(BLK_ENCRYPTION_MODE_AES_256_XTS, raw, 8, 4096);
		bytes plain = pattern(4 * 4096, 4);
		ASSERT_EQ(write_through(d, 0, plain, &key, dun_top), 0);

		// Failed at the device: its error, and the buffer as read (here: untouched).
		d.fail_sector = 9;
		d.fail_status = BLK_STS_MEDIUM;
		{
			test_bio t(d, REQ_OP_READ, 0, bytes(4 * 4096, 0xee), &key, dun_top);
			t.submit();
			ASSERT_TRUE(wait_until([&] { return t.ended.load() == 1; }));
			EXPECT_EQ(t.status, BLK_STS_MEDIUM);
			EXPECT_EQ(t.data(), bytes(4 * 4096, 0xee));
			// The fallback took the context off the bio on the way down, and a failed read does
			// not get it back.
			EXPECT_EQ(t.bio->bi_crypt_context, nullptr);
		}
		d.fail_sector = ~0ULL;

		// Split and served in two pieces by the driver, which consumes the iterator: the
		// whole is decrypted from where it started.
		d.on_bio = [&](struct bio *bio) {
			if (bio_sectors(bio) <= 8) {
				d.serve(bio);
				return;
			}
			// The 32-sector read becomes a front of 8 sectors and a rest of 24. Neither carries a
			// context, since the driver is handed a read of plain ciphertext and the fallback
			// keeps the key and number to itself.
			struct bio *front = bio_split(bio, 8, GFP_NOIO, &fs_bio_set);
			EXPECT_EQ(front->bi_crypt_context, nullptr);
			// Chaining makes the rest wait for the front, so the read ends, and can be decrypted,
			// only when both pieces are in.
			bio_chain(front, bio);
			d.serve(front);
			d.serve(bio);
		};
		int err = 1;
		EXPECT_EQ(read_through(d, 0, plain.size(), &key, dun_top, &err), plain);
		EXPECT_EQ(err, 0);

		// Held by the driver: the key cannot be evicted until the read has been decrypted.
		std::vector<struct bio *> held;
		d.on_bio = [&](struct bio *bio) { held.push_back(bio); };
		{
			test_bio t(d, REQ_OP_READ, 0, bytes(4 * 4096, 0), &key, dun_top);
			t.submit();
			ASSERT_EQ(held.size(), 1u);
			EXPECT_EQ(blk_crypto_evict_key(d.queue, &key), -EBUSY);
			// Fills the pages with ciphertext and ends the read at the driver. Decryption may
			// follow in another context, hence the wait before the data is compared.
			d.serve(held[0]);
			ASSERT_TRUE(wait_until([&] { return t.ended.load() == 1; }));
			EXPECT_EQ(t.status, BLK_STS_OK);
			EXPECT_EQ(t.data(), plain);
		}
		EXPECT_EQ(blk_crypto_evict_key(d.queue, &key), 0);
		// The hook refers to the local held, so it is taken off before that vector goes away.
		d.on_bio = nullptr;
	});
}

TEST(BlkCrypto, AKeyBeyondTheFallbacksSlotsWaits)
{
	run([] {
		memdisk d;
		ASSERT_EQ(blk_crypto_start_using_mode(BLK_ENCRYPTION_MODE_AES_256_XTS, 8, 4096, false, d.queue), 0);
		struct keyslot_manager *ksm = blk_crypto_fallback_ksm;
		ASSERT_EQ(ksm->num_slots, 100u);
		std::vector<struct blk_crypto_key> keys;
		// All 101 records are in place before the first slot is taken, so a growing vector cannot
		// move a record that is already in use.
		for (unsigned int i = 0; i < 101; i++)
			keys.push_back(init_key(BLK_ENCRYPTION_MODE_AES_256_XTS, key_bytes(BLK_ENCRYPTION_MODE_AES_256_XTS, 100 + i),
						8, 4096));
		std::vector<int> slots;
		for (unsigned int i = 0; i < 100; i++) {
			slots.push_back(keyslot_manager_get_slot_for_key(ksm, &keys[i]));
			ASSERT_GE(slots.back(), 0);
		}
		const u64 zero[4] = {};
		std::atomic<int> result{-100};
		sim_task writer;
		writer.start(2, [&] { result = write_through(d, 0, pattern(4096, 5), &keys[100], zero); });
		// Waits until the writer really sleeps on the manager's queue. Giving a slot back earlier
		// could let the write through without its ever having waited.
		ASSERT_TRUE(wait_until([&] { return writer.asleep() && queued_on(&ksm->idle_slots_wait_queue) == 1; }));
		EXPECT_TRUE(d.log.empty());
		// This is the only idle slot, so the writer must get this one, and key 100 replaces key 37
		// in it.
		keyslot_manager_put_slot(ksm, (unsigned int)slots[37]);
		ASSERT_TRUE(writer.finish());
		EXPECT_EQ(result.load(), 0);
		EXPECT_EQ(d.log.size(), 1u);
		EXPECT_EQ(blk_crypto_fallback_slots[slots[37]].crypto_mode, BLK_ENCRYPTION_MODE_AES_256_XTS);
		// Slot 37 was given back above; a second put would drop a hold the test no longer has.
		for (unsigned int i = 0; i < 100; i++)
			if (i != 37)
				keyslot_manager_put_slot(ksm, (unsigned int)slots[i]);
		// Leaves the shared fallback slots without these keys. The result is not checked, because
		// key 37 lost its slot to key 100 and is no longer there to evict.
		for (auto &k : keys)
			blk_crypto_fallback_evict(&k);
	});
}

} // namespace
