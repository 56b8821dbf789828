// The synchronous hash front end and the algorithms built in now: the CRC adaptors against
// their check values and against zlib's CRC-32, the library's crc32c through its
// transform, registration rules and aligned copies of keys and data; the null algorithms
// and the shared null skcipher; the synchronous skcipher's request-size limit.
#include <gtest/gtest.h>

#include <random>
#include <zlib.h>
// zlib's own CRC-32, named before the kernel's headers take the name.
static uLong zlib_crc32(uLong crc, const Bytef *buf, uInt len) { return crc32(crc, buf, len); }

#include "crypto_fixture.h"

#include <ombri/crc32.h>
#include <ombri/crypto/null.h>
#include <ombri/errno.h>

using namespace crypto_test;

namespace {

using bytes = std::vector<u8>;

struct Hash : testing::Test {
	void SetUp() override { machine_up(); }
};

// Owns one transform for a test's scope. Allocation and freeing go through run_task, while the
// digest helpers call the front end directly from the test body. An algorithm registered by a test
// has to outlive any shash_tfm made from it.
struct shash_tfm {
	struct crypto_shash *tfm = nullptr;
	explicit shash_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_shash(name, 0, 0); });
		// EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
		// cannot be used in a constructor.
		EXPECT_FALSE(IS_ERR(tfm)) << name;
	}
	~shash_tfm()
	{
		run_task([&] { crypto_free_shash(tfm); });
	}
	bytes digest(const bytes &data)
	{
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		bytes out(crypto_shash_digestsize(tfm));
		EXPECT_EQ(crypto_shash_digest(desc, data.data(), (unsigned int)data.size(), out.data()), 0);
		return out;
	}
	// The same over updates of the given sizes.
	bytes in_pieces(const bytes &data, const std::vector<size_t> &cuts)
	{
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		EXPECT_EQ(crypto_shash_init(desc), 0);
		size_t at = 0;
		// The cuts may add up to the data's size at most: the tail handed to finup is data.size()
		// - at, which would wrap around if they went past the end. With 10 bytes and cuts {3, 4},
		// finup gets the last 3; with no cuts it gets everything.
		for (size_t c : cuts) {
			EXPECT_EQ(crypto_shash_update(desc, data.data() + at, (unsigned int)c), 0);
			at += c;
		}
		bytes out(crypto_shash_digestsize(tfm));
		EXPECT_EQ(crypto_shash_finup(desc, data.data() + at, (unsigned int)(data.size() - at), out.data()), 0);
		return out;
	}
};

bytes text(const char *s) { return bytes(s, s + strlen(s)); }

TEST_F(Hash, CrcCheckValues)
{
	shash_tfm c("crc32c"), r("crc32");
	EXPECT_STREQ(crypto_shash_driver_name(c.tfm), "crc32c-generic");
	// Digests are the CRC in little-endian byte order, so 83 92 06 e3 is the value 0xe3069283 that
	// the library test below also expects.
	EXPECT_EQ(c.digest(text("123456789")), (bytes{0x83, 0x92, 0x06, 0xe3}));
	// The vectors of RFC 3720's appendix.
	EXPECT_EQ(c.digest(bytes(32, 0x00)), (bytes{0xaa, 0x36, 0x91, 0x8a}));
	EXPECT_EQ(c.digest(bytes(32, 0xff)), (bytes{0x43, 0xab, 0xa8, 0x62}));
	bytes inc(32), dec(32);
	for (int i = 0; i < 32; i++)
		inc[i] = (u8)i, dec[i] = (u8)(31 - i);
	EXPECT_EQ(c.digest(inc), (bytes{0x4e, 0x79, 0xdd, 0x46}));
	EXPECT_EQ(c.digest(dec), (bytes{0x5c, 0xdb, 0x3f, 0x11}));
	// Unkeyed "crc32" is the raw CRC: seed 0, no inversion.
	EXPECT_EQ(r.digest(text("123456789")), (bytes{0x88, 0x2d, 0xfd, 0x2d}));
	// An empty message gives zero for two different reasons: "crc32" returns its untouched seed 0,
	// while crc32c starts from all ones and inverts them at the end.
	EXPECT_EQ(r.digest(bytes()), (bytes{0, 0, 0, 0}));
	EXPECT_EQ(c.digest(bytes()), (bytes{0, 0, 0, 0}));
}

TEST_F(Hash, KeyedCrc32EqualsZlibInRandomSplits)
{
	shash_tfm r("crc32");
	// zlib inverts the CRC before and after the data and this transform does neither. Seeding with
	// all ones stands for the first inversion, and the ~ on the assembled digest for the second.
	const u8 seed[4] = {0xff, 0xff, 0xff, 0xff};
	ASSERT_EQ(crypto_shash_setkey(r.tfm, seed, 4), 0);
	std::mt19937 rng(99);
	for (int round = 0; round < 40; round++) {
		bytes data(rng() % 3000);
		for (auto &b : data)
			b = (u8)rng();
		std::vector<size_t> cuts;
		size_t left = data.size();
		// Another cut follows with a chance of two in three while data is left. A cut can be 0 or
		// take all that remains, so empty updates and an empty finup are exercised too, and the
		// sum stays within data.size() as in_pieces requires.
		while (left && rng() % 3) {
			size_t c = rng() % (left + 1);
			cuts.push_back(c);
			left -= c;
		}
		bytes out = r.in_pieces(data, cuts);
		u32 got = ~((u32)out[0] | (u32)out[1] << 8 | (u32)out[2] << 16 | (u32)out[3] << 24);
		ASSERT_EQ(got, (u32)zlib_crc32(0, data.data(), (uInt)data.size())) << data.size();
		ASSERT_EQ(r.digest(data), out) << "one digest equals the pieces";
	}
	// The check value of standard CRC-32.
	bytes out = r.digest(text("123456789"));
	EXPECT_EQ(~((u32)out[0] | (u32)out[1] << 8 | (u32)out[2] << 16 | (u32)out[3] << 24), 0xcbf43926u);
}

TEST_F(Hash, CrcKeysAreFourBytes)
{
	shash_tfm c("crc32c");
	const u8 key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
	for (unsigned int len : {0u, 3u, 5u}) {
		// The result flags are cleared on each pass, so that a bad-length flag left by the
		// previous length cannot satisfy the check for this one.
		crypto_shash_clear_flags(c.tfm, CRYPTO_TFM_RES_MASK);
		EXPECT_EQ(crypto_shash_setkey(c.tfm, key, len), -EINVAL) << len;
		EXPECT_TRUE(crypto_shash_get_flags(c.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << len;
		// An optional key: a refused one leaves the transform usable.
		EXPECT_FALSE(crypto_shash_get_flags(c.tfm) & CRYPTO_TFM_NEED_KEY);
	}
	// The key is the seed, little-endian: seed 0 and no inversion of crc32c's value.
	const u8 zero[4] = {};
	ASSERT_EQ(crypto_shash_setkey(c.tfm, zero, 4), 0);
	EXPECT_EQ(c.digest(text("123456789")), (bytes{0xdf, 0x05, 0x1c, 0xa7}));
	// Keys of the other CRC are its seed as well; no inversion there.
	shash_tfm r("crc32");
	const u8 ones[4] = {0xff, 0xff, 0xff, 0xff};
	ASSERT_EQ(crypto_shash_setkey(r.tfm, ones, 4), 0);
	// The same CRC as the zlib comparison without the closing inversion: standard CRC-32 gives
	// 0xcbf43926, its complement is 0x340bc6d9, and stored little-endian that reads d9 c6 0b 34.
	EXPECT_EQ(r.digest(text("123456789")), (bytes{0xd9, 0xc6, 0x0b, 0x34}));
}

TEST_F(Hash, TheLibrarysCrc32cHashesThroughTheTransform)
{
	EXPECT_STREQ(crc32c_impl(), "crc32c-generic");
	// The library function inverts nothing itself. The caller passes ~0 as the seed and
	// complements the result, and only at the very end: the chained call below feeds the inner
	// value on uninverted.
	EXPECT_EQ(~crc32c(~0u, "123456789", 9), 0xE3069283u);
	// A running value carries from call to call.
	EXPECT_EQ(~crc32c(crc32c(~0u, "1234", 4), "56789", 5), 0xE3069283u);
}

// A keyed test hash of alignment mask 3 that records the addresses it is given.
struct recorded {
	// Static because the algorithm's callbacks receive no pointer to the test. The key fields hold
	// the latest setkey call, fed restarts at each init, and data_align gathers bits until a test
	// zeroes it.
	static inline unsigned long key_align, data_align;
	static inline const u8 *key_at;
	static inline unsigned int key_len;
	static inline bytes fed;
};
int rec_init(struct shash_desc *) { return recorded::fed.clear(), 0; }
int rec_update(struct shash_desc *, const u8 *d, unsigned int len)
{
	// OR keeps the low address bits of every chunk, so one misaligned piece shows even when later
	// ones are aligned. Together with fed, this lets the test ignore how the front end splits an
	// update.
	recorded::data_align |= (unsigned long)d & 3;
	recorded::fed.insert(recorded::fed.end(), d, d + len);
	return 0;
}
int rec_final(struct shash_desc *, u8 *out)
{
	// Each of the 8 digest bytes is the number of bytes fed, cut to 8 bits; after 70 bytes the
	// digest is eight times 70.
	memset(out, (int)recorded::fed.size(), 8);
	return 0;
}
int rec_setkey(struct crypto_shash *, const u8 *key, unsigned int keylen)
{
	recorded::key_align = (unsigned long)key & 3;
	recorded::key_at = key;
	recorded::key_len = keylen;
	// Length 7 stands for a key the algorithm itself refuses. The call is recorded before it
	// fails, and any other length is accepted.
	return keylen == 7 ? -EINVAL : 0;
}

// A registrable algorithm around the recording callbacks. digestsize must match the 8 bytes
// rec_final writes. The callbacks leave the 16-byte descriptor context alone; it is there so that
// export and import have a state to carry. The object must stay alive while its algorithm is
// registered.
struct shash_record {
	struct shash_alg alg = {};
	shash_record(const char *driver)
	{
		alg.init = rec_init;
		alg.update = rec_update;
		alg.final = rec_final;
		alg.setkey = rec_setkey;
		alg.digestsize = 8;
		alg.descsize = 16;
		set_names(&alg.base, driver, driver);
		alg.base.cra_alignmask = 3;
		alg.base.cra_blocksize = 1;
	}
};

TEST_F(Hash, RegistrationNeedsExportAndImportTogether)
{
	shash_record a("rec-export-only"), b("rec-defaults"), big("rec-too-big");
	a.alg.export_ = [](struct shash_desc *, void *) { return 0; };
	big.alg.descsize = HASH_MAX_DESCSIZE + 1;
	run_task([&] {
		// One export without an import is refused, and so is a descriptor one byte over the limit.
		// The same structure registers once its size equals HASH_MAX_DESCSIZE, so the limit is
		// inclusive and a refusal does not spoil the structure for another try.
		EXPECT_EQ(crypto_register_shash(&a.alg), -EINVAL);
		EXPECT_EQ(crypto_register_shash(&big.alg), -EINVAL);
		big.alg.descsize = HASH_MAX_DESCSIZE;
		EXPECT_EQ(crypto_register_shash(&big.alg), 0);
		EXPECT_EQ(crypto_register_shash(&b.alg), 0);
	});
	EXPECT_EQ(b.alg.statesize, 16u) << "no export or import: the state is the descriptor";
	EXPECT_EQ(big.alg.statesize, (unsigned)HASH_MAX_DESCSIZE);
	// The default export and import copy the descriptor's state.
	shash_tfm t("rec-defaults");
	SHASH_DESC_ON_STACK(d1, t.tfm);
	SHASH_DESC_ON_STACK(d2, t.tfm);
	d1->tfm = d2->tfm = t.tfm;
	// The pattern is put straight into d1's context, with no init or update, so that finding it in
	// d2 can only come from the export and import.
	memset(shash_desc_ctx(d1), 0x3c, 16);
	u8 state[16];
	// state is still uninitialised here, so the key check has to refuse the import before the
	// buffer's content matters.
	EXPECT_EQ(crypto_shash_import(d2, state), -ENOKEY) << "import needs the key";
	ASSERT_EQ(crypto_shash_setkey(t.tfm, (const u8 *)"abcd", 4), 0);
	EXPECT_EQ(crypto_shash_export(d1, state), 0);
	EXPECT_EQ(crypto_shash_import(d2, state), 0);
	EXPECT_EQ(memcmp(shash_desc_ctx(d2), bytes(16, 0x3c).data(), 16), 0);
	run_task([&] {
		EXPECT_EQ(crypto_unregister_shash(&b.alg), 0);
		EXPECT_EQ(crypto_unregister_shash(&big.alg), 0);
	});
}

TEST_F(Hash, UnalignedKeysDataAndOutputReachTheAlgorithmAligned)
{
	shash_record r("rec-aligned");
	run_task([&] { EXPECT_EQ(crypto_register_shash(&r.alg), 0); });
	{
		// The inner block ends the transform's life before the algorithm is unregistered below.
		shash_tfm t("rec-aligned");
		EXPECT_TRUE(crypto_shash_get_flags(t.tfm) & CRYPTO_TFM_NEED_KEY) << "a keyed hash starts keyless";
		SHASH_DESC_ON_STACK(desc, t.tfm);
		desc->tfm = t.tfm;
		u8 out[16];
		EXPECT_EQ(crypto_shash_digest(desc, (const u8 *)"abc", 3, out), -ENOKEY);
		EXPECT_EQ(crypto_shash_init(desc), -ENOKEY);

		// The buffer is aligned to 8, so keybuf + 1 is certain to miss the alignment mask of 3,
		// and keybuf itself is certain to meet it.
		alignas(8) u8 keybuf[16] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
		EXPECT_EQ(crypto_shash_setkey(t.tfm, keybuf + 1, 6), 0);
		EXPECT_EQ(recorded::key_align, 0u);
		EXPECT_NE(recorded::key_at, keybuf + 1) << "through a copy";
		EXPECT_FALSE(crypto_shash_get_flags(t.tfm) & CRYPTO_TFM_NEED_KEY);
		// The 6-byte key set before this does not survive the refused one: the transform goes back
		// to needing a key, and the next setkey must succeed before hashing can go on.
		EXPECT_EQ(crypto_shash_setkey(t.tfm, keybuf + 1, 7), -EINVAL);
		EXPECT_TRUE(crypto_shash_get_flags(t.tfm) & CRYPTO_TFM_NEED_KEY) << "a failed key needs a new one";
		EXPECT_EQ(crypto_shash_setkey(t.tfm, keybuf, 6), 0);
		EXPECT_EQ(recorded::key_at, keybuf) << "aligned keys go straight through";

		alignas(8) u8 data[80];
		for (int i = 0; i < 80; i++)
			data[i] = (u8)i;
		// Cleared because the field only gathers bits, and earlier updates could have left some.
		recorded::data_align = 0;
		EXPECT_EQ(crypto_shash_init(desc), 0);
		EXPECT_EQ(crypto_shash_update(desc, data + 1, 70), 0);
		EXPECT_EQ(recorded::data_align, 0u);
		EXPECT_EQ(recorded::fed, bytes(data + 1, data + 71));
		EXPECT_EQ(crypto_shash_final(desc, out + 1), 0);
		EXPECT_EQ(bytes(out + 1, out + 9), bytes(8, 70));
	}
	run_task([&] { EXPECT_EQ(crypto_unregister_shash(&r.alg), 0); });
}

TEST_F(Hash, NullAlgorithms)
{
	int err = 0;
	run_task([&] {
		struct crypto_comp *comp = crypto_alloc_comp("compress_null", 0, 0);
		ASSERT_FALSE(IS_ERR(comp));
		u8 src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, dst[10] = {};
		// dlen carries the room in dst on the way in and the length produced on the way out. With
		// 9 for 10 source bytes the copy is refused, so it has to be set anew before the second
		// call.
		unsigned int dlen = 9;
		EXPECT_EQ(crypto_comp_compress(comp, src, 10, dst, &dlen), -EINVAL);
		EXPECT_EQ(dst[0], 0) << "nothing copied";
		dlen = 10;
		EXPECT_EQ(crypto_comp_decompress(comp, src, 10, dst, &dlen), 0);
		EXPECT_EQ(dlen, 10u);
		EXPECT_EQ(memcmp(src, dst, 10), 0);
		crypto_free_comp(comp);

		struct crypto_cipher *cipher = crypto_alloc_cipher("cipher_null", 0, 0);
		ASSERT_FALSE(IS_ERR(cipher));
		EXPECT_EQ(crypto_cipher_setkey(cipher, nullptr, 0), 0);
		u8 one = 0x5e, back = 0;
		crypto_cipher_encrypt_one(cipher, &back, &one);
		EXPECT_EQ(back, 0x5e);
		crypto_free_cipher(cipher);

		struct crypto_shash *digest = crypto_alloc_shash("digest_null", 0, 0);
		ASSERT_FALSE(IS_ERR(digest));
		EXPECT_EQ(crypto_shash_digestsize(digest), 0u);
		EXPECT_EQ(crypto_shash_setkey(digest, (const u8 *)"k", 1), 0);
		SHASH_DESC_ON_STACK(desc, digest);
		desc->tfm = digest;
		// The nines mark the buffer, so that a write by the zero-length digest would show.
		u8 out[4] = {9, 9, 9, 9};
		EXPECT_EQ(crypto_shash_digest(desc, src, 10, out), 0);
		EXPECT_EQ(out[0], 9) << "an empty digest writes nothing";
		crypto_free_shash(digest);
		err = 0;
	});
	EXPECT_EQ(err, 0);
}

TEST_F(Hash, NullSkcipherCopiesOutOfPlaceAndTouchesNothingInPlace)
{
	run_task([&] {
		struct crypto_sync_skcipher *tfm = crypto_get_default_null_skcipher();
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_EQ(crypto_sync_skcipher_setkey(tfm, nullptr, 0), 0);
		for (unsigned int len : {1u, 7u, 100u, 4096u, 5000u}) {
			u8 *src = (u8 *)kmalloc(len, GFP_KERNEL), *dst = (u8 *)kzalloc(len, GFP_KERNEL);
			for (unsigned int i = 0; i < len; i++)
				src[i] = (u8)(i * 13);
			struct scatterlist s, d;
			sg_init_one(&s, src, len);
			sg_init_one(&d, dst, len);
			SYNC_SKCIPHER_REQUEST_ON_STACK(req, tfm);
			skcipher_request_set_sync_tfm(req, tfm);
			skcipher_request_set_callback(req, 0, nullptr, nullptr);
			skcipher_request_set_crypt(req, &s, &d, len, nullptr);
			EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
			EXPECT_EQ(memcmp(src, dst, len), 0) << len;
			// The same scatterlist as source and destination makes the request in place, where the
			// null cipher must leave the data as it was.
			skcipher_request_set_crypt(req, &s, &s, len, nullptr);
			EXPECT_EQ(crypto_skcipher_decrypt(req), 0);
			for (unsigned int i = 0; i < len; i++)
				ASSERT_EQ(src[i], (u8)(i * 13));
			kfree(src);
			kfree(dst);
		}
		crypto_put_default_null_skcipher();
	});
}

TEST_F(Hash, TwoUsersShareOneNullSkcipher)
{
	run_task([&] {
		struct crypto_alg *alg = crypto_alg_mod_lookup("ecb(cipher_null)", 0, 0);
		ASSERT_FALSE(IS_ERR(alg));
		// Counts are compared with this starting value, so other holders of the algorithm do not
		// matter as long as they do not change. The lookup's own reference keeps alg readable
		// after the shared transform is freed, and is dropped last.
		unsigned int base = refcount_read(&alg->cra_refcnt);
		struct crypto_sync_skcipher *a = crypto_get_default_null_skcipher();
		struct crypto_sync_skcipher *b = crypto_get_default_null_skcipher();
		EXPECT_EQ(a, b);
		EXPECT_EQ(refcount_read(&alg->cra_refcnt), base + 1) << "one transform";
		crypto_put_default_null_skcipher();
		EXPECT_EQ(refcount_read(&alg->cra_refcnt), base + 1);
		crypto_put_default_null_skcipher();
		EXPECT_EQ(refcount_read(&alg->cra_refcnt), base) << "freed after the second put";
		crypto_mod_put(alg);
	});
}

// A synchronous skcipher whose request context is chosen by its constructor.
unsigned int wanted_reqsize;
// Runs when a transform is allocated, so wanted_reqsize must be set before each allocation; one
// registered algorithm then serves both sizes.
int sized_init(struct crypto_skcipher *tfm)
{
	tfm->reqsize = wanted_reqsize;
	return 0;
}
int sized_crypt(struct skcipher_request *) { return 0; }
int sized_setkey(struct crypto_skcipher *, const u8 *, unsigned int) { return 0; }

TEST_F(Hash, SyncSkciphersKeepTheirRequestsSmall)
{
	struct skcipher_alg alg = {};
	alg.setkey = sized_setkey;
	alg.encrypt = alg.decrypt = sized_crypt;
	alg.init = sized_init;
	set_names(&alg.base, "sized", "sized-generic");
	alg.base.cra_blocksize = 1;
	run_task([&] { EXPECT_EQ(crypto_register_skcipher(&alg), 0); });
	for (auto [size, want] : {std::pair{384u, 0}, std::pair{385u, -EINVAL}}) {
		wanted_reqsize = size;
		// 1 is neither expected outcome, so a task body that did not run would fail the
		// comparison.
		int err = 1;
		std::string log = vfs_test::captured([&] {
			run_task([&] {
				struct crypto_sync_skcipher *t = crypto_alloc_sync_skcipher("sized", 0, 0);
				err = err_of(t);
				if (!err)
					crypto_free_sync_skcipher(t);
			});
		});
		EXPECT_EQ(err, want) << size;
		// A refusal must also leave a warning in the log, and the accepted size must leave none:
		// 384 passes quietly, 385 gives -EINVAL and a warning.
		EXPECT_EQ(log.find("WARNING:") != std::string::npos, want != 0) << log;
	}
	run_task([&] { crypto_unregister_skcipher(&alg); });
}

} // namespace
