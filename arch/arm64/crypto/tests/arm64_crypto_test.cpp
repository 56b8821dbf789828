// The arm64 AES and SHA drivers' glue on the host, over the host port's models of the
// instruction cores: which steps register what under which capability bits (and what they
// undo), the key expansion against the library's, the SHA buffering and its finalize flag,
// the MAC fill logic, and the library fallbacks where SIMD is off limits. OpenSSL is the
// peer; the fixed vectors are FIPS-197, FIPS 180-4, RFC 4493 and RFC 3566.
#include <gtest/gtest.h>
#include <map>
#include <openssl/evp.h>

#include "../../../../crypto/tests/peer_helpers.h"

#include "../aes_ce.h"
#include "../sha_ce.h"

#include <asm/cpufeature.h>
#include <ombri/crypto.h>
#include <ombri/crypto/hash.h>
#include <ombri/irqflags.h>

using namespace crypto_peer;

// Counters of the host port's core models.
extern "C" unsigned int host_ce_core_calls;
// The three call counters are compared as before-and-after differences, since they keep running
// across tests. host_neon_max_blocks is a maximum, so the one test that uses it sets it to zero
// first.
extern "C" unsigned int host_sha_ce_pads;
extern "C" unsigned int host_neon_calls;
extern "C" unsigned int host_neon_max_blocks;

namespace {

// The capability hook: the bits the registration steps read.
void set_hwcaps(std::initializer_list<int> bits, bool on)
{
	// Bits that are not listed keep their state. Calling this with ASIMD alone, on, after the
	// others were cleared therefore gives a machine with NEON but no AES or SHA instructions. The
	// shift is done on a 64-bit one, so bit numbers of 32 and above work too.
	for (unsigned int b : bits) {
		if (on)
			elf_hwcap_bits |= 1ULL << b;
		else
			elf_hwcap_bits &= ~(1ULL << b);
	}
}

// Type 0 and mask 0 put no condition on the algorithm's kind, but internal algorithms stay hidden
// from such a lookup. For those, CRYPTO_ALG_INTERNAL has to be passed in both type and mask.
bool has_driver(const char *driver)
{
	bool has = false;
	run_task([&] { has = crypto_has_alg(driver, 0, 0); });
	return has;
}

// Gives the driver name that a lookup by algorithm name settles on, which is how the tests see
// priorities at work. A failed lookup gives an empty string, so a comparison with the expected
// driver fails and prints both.
std::string resolved(const char *name, u32 type, u32 mask)
{
	std::string out;
	run_task([&] {
		struct crypto_alg *alg = crypto_alg_mod_lookup(name, type, mask);
		if (IS_ERR(alg))
			return;
		// The name is copied into the std::string while the lookup's reference is still held;
		// after the put the algorithm could go away.
		out = alg->cra_driver_name;
		crypto_mod_put(alg);
	});
	return out;
}

// Returns null when the lookup fails. The driver must be a shash, since container_of steps back
// from the embedded base without checking the type. The reference is dropped before returning, so
// the pointer is good just as long as the algorithm stays registered.
struct shash_alg *shash_alg_of(const char *driver)
{
	struct shash_alg *alg = nullptr;
	run_task([&] {
		struct crypto_alg *a = crypto_alg_mod_lookup(driver, 0, 0);
		if (IS_ERR(a))
			return;
		alg = container_of(a, struct shash_alg, base);
		crypto_mod_put(a);
	});
	return alg;
}

// What the steps answered, phase by phase; run once per process, since registrations stay.
struct step_results {
	// Fields ending in _off hold return codes from steps run with the four capability bits
	// cleared, and those ending in _on the codes with them set. sha256_blocked and sha256_neon
	// come from the phase in between, where ASIMD is the one bit set.
	int sha1_off, sha2_off, aes_off, glue_off, sha256_off, scalar_aes;
	bool neon_without_asimd, modes_without;
	int sha256_blocked;
	bool scalar_pair_after_rollback;
	int sha256_neon, sha1_on, sha2_on, aes_on, glue_on;
	std::string aes_without, sha256_without;
};

// Walks the registration steps through three machines: no capability bits, ASIMD alone, then the
// four bits together. What can be seen only between phases, such as which driver "aes" resolves to
// before the instructions arrive, is looked up there and stored, because later registrations would
// hide it. The last phase leaves the drivers in place for the other tests.
const step_results &registered()
{
	static step_results r;
	static bool done;
	if (done)
		return r;
	done = true;
	crypto_test::machine_up();
	const auto all = {KERNEL_HWCAP_ASIMD, KERNEL_HWCAP_AES, KERNEL_HWCAP_SHA1, KERNEL_HWCAP_SHA2};
	// Clearing the bits first makes the outcome independent of what the host port started with.
	set_hwcaps(all, false);
	run_task([&] {
		r.sha1_off = cpu_feature_match_SHA1_init();
		r.sha2_off = cpu_feature_match_SHA2_init();
		r.aes_off = cpu_feature_match_AES_init();
		r.glue_off = aesce_glue_init();
		r.sha256_off = sha256_arm64_mod_init();
		r.scalar_aes = aes_arm64_cipher_mod_init();
	});
	// These lookups have to run before the next phase, which registers the NEON pair under the
	// same names.
	r.neon_without_asimd = has_driver("sha256-arm64-neon") || has_driver("sha224-arm64-neon");
	r.modes_without = has_driver("cbc-aes-ce") || has_driver("ctr-aes-ce") || has_driver("cmac-aes-ce");
	// The modes' inner algorithms carry an extra "__" and are internal, so the plain lookups above
	// would miss them even if they had been registered.
	run_task([&] { r.modes_without |= crypto_has_alg("__cbc-aes-ce", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL); });
	r.aes_without = resolved("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);
	r.sha256_without = resolved("sha256", 0, 0);

	// With Advanced SIMD but the second NEON driver name taken as another algorithm's name,
	// the step gives the scalar pair up.
	struct shash_alg *scalar[2] = {shash_alg_of("sha256-arm64"), shash_alg_of("sha224-arm64")};
	// The registry links to the object itself rather than to a copy, so the blocker must outlive
	// this block of code.
	static struct shash_alg blocker;
	// Copying a working shash gives the blocker valid callbacks and sizes. Its base is then wiped,
	// because the copied one carries the list links and reference count of an algorithm that is
	// still registered.
	blocker = *shash_alg_of("sha224-arm64");
	memset(&blocker.base, 0, sizeof(blocker.base));
	// The clash is between the blocker's algorithm name and the NEON driver's driver name, which
	// registration refuses as well as two equal driver names. The lengths include the terminator:
	// 17 characters and one make 18.
	memcpy(blocker.base.cra_name, "sha224-arm64-neon", 18);
	memcpy(blocker.base.cra_driver_name, "sha224-arm64-neon-blocker", 26);
	blocker.base.cra_blocksize = 64;
	set_hwcaps({KERNEL_HWCAP_ASIMD}, true);
	// The scalar pair registered in the first phase has to go first. Otherwise the step would be
	// refused at its own scalar names and would not get as far as the NEON pair that this phase is
	// about.
	run_task([&] {
		for (auto *a : scalar)
			EXPECT_EQ(crypto_unregister_shash(a), 0);
		EXPECT_EQ(crypto_register_shash(&blocker), 0);
		r.sha256_blocked = sha256_arm64_mod_init();
	});
	r.scalar_pair_after_rollback = has_driver("sha256-arm64") || has_driver("sha224-arm64");
	run_task([&] {
		// With the blocker gone the name is free, so the same step now succeeds and leaves both
		// the scalar and the NEON pair registered. This retry also shows that the failed attempt
		// left nothing behind to collide with.
		EXPECT_EQ(crypto_unregister_shash(&blocker), 0);
		r.sha256_neon = sha256_arm64_mod_init();
	});

	// The SHA-256 step and the scalar AES step are not repeated here: their drivers are already
	// registered, and a second registration of the same driver names would be refused.
	set_hwcaps(all, true);
	run_task([&] {
		r.sha1_on = cpu_feature_match_SHA1_init();
		r.sha2_on = cpu_feature_match_SHA2_init();
		r.aes_on = cpu_feature_match_AES_init();
		r.glue_on = aesce_glue_init();
	});
	return r;
}

// Each test passes through registered(), so a test run alone through a filter finds the same
// drivers as a full run. After the first call SetUp costs nothing.
struct Arm64Crypto : testing::Test {
	void SetUp() override { registered(); }
};

TEST_F(Arm64Crypto, StepsFollowTheCapabilityBits)
{
	const step_results &r = registered();
	// Without the bits: nothing of the instructions, the scalar pair and the scalar AES.
	EXPECT_EQ(r.sha1_off, -ENODEV);
	EXPECT_EQ(r.sha2_off, -ENODEV);
	EXPECT_EQ(r.aes_off, -ENODEV);
	EXPECT_EQ(r.glue_off, -ENODEV);
	EXPECT_EQ(r.sha256_off, 0);
	EXPECT_EQ(r.scalar_aes, 0);
	EXPECT_FALSE(r.neon_without_asimd);
	EXPECT_FALSE(r.modes_without);
	// With the instructions missing, the scalar drivers are the best match for the plain names.
	// The same lookups after the last phase must give the "-ce" drivers instead.
	EXPECT_EQ(r.aes_without, "aes-arm64");
	EXPECT_EQ(r.sha256_without, "sha256-arm64");
	// A NEON registration that fails leaves neither pair behind.
	EXPECT_EQ(r.sha256_blocked, -EEXIST);
	EXPECT_FALSE(r.scalar_pair_after_rollback);
	EXPECT_EQ(r.sha256_neon, 0);
	EXPECT_EQ(r.sha1_on, 0);
	EXPECT_EQ(r.sha2_on, 0);
	EXPECT_EQ(r.aes_on, 0);
	EXPECT_EQ(r.glue_on, 0);

	// The priorities decide which driver a plain name gets. For SHA-256 the order is 200 for the
	// instructions, 150 for NEON and 125 for scalar code, so "sha256" resolves to sha256-ce once
	// the three are registered.
	struct {
		const char *driver;
		int priority;
	} rows[] = {
		{"aes-ce", 250}, {"aes-arm64", 200}, {"sha1-ce", 200}, {"sha224-ce", 200}, {"sha256-ce", 200},
		{"sha224-arm64-neon", 150}, {"sha256-arm64-neon", 150}, {"sha224-arm64", 125},
		{"sha256-arm64", 125}, {"cmac-aes-ce", 300}, {"xcbc-aes-ce", 300}, {"cbcmac-aes-ce", 300},
	};
	for (auto &row : rows) {
		// A driver that is not found leaves -1, which matches no row, so a missing registration
		// shows up as a wrong priority with the driver's name beside it.
		int prio = -1;
		run_task([&] {
			struct crypto_alg *a = crypto_alg_mod_lookup(row.driver, 0, 0);
			if (IS_ERR(a))
				return;
			prio = (int)a->cra_priority;
			crypto_mod_put(a);
		});
		EXPECT_EQ(prio, row.priority) << row.driver;
	}
	EXPECT_EQ(resolved("aes", CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK), "aes-ce");
	EXPECT_EQ(resolved("sha1", 0, 0), "sha1-ce");
	EXPECT_EQ(resolved("sha224", 0, 0), "sha224-ce");
	EXPECT_EQ(resolved("sha256", 0, 0), "sha256-ce");
	EXPECT_EQ(resolved("cmac(aes)", 0, 0), "cmac-aes-ce");
	EXPECT_EQ(resolved("xcbc(aes)", 0, 0), "xcbc-aes-ce");
	EXPECT_EQ(resolved("cbcmac(aes)", 0, 0), "cbcmac-aes-ce");

	// These sizes pin the layout of the descriptors and key contexts. The sha256-ce descriptor is
	// eight bytes larger than the scalar driver's 104, and the cmac and xcbc contexts are 32
	// bytes, or two AES blocks, larger than cbcmac's 488. A change to one of those structures must
	// be matched here.
	struct {
		const char *driver;
		unsigned int descsize, blocksize, ctxsize;
	} sizes[] = {
		{"sha1-ce", 104, 64, 0}, {"sha256-ce", 112, 64, 0}, {"sha256-arm64", 104, 64, 0},
		{"sha224-arm64-neon", 104, 64, 0}, {"cmac-aes-ce", 20, 16, 520}, {"xcbc-aes-ce", 20, 16, 520},
		{"cbcmac-aes-ce", 20, 1, 488},
	};
	for (auto &s : sizes) {
		struct shash_alg *a = shash_alg_of(s.driver);
		// The assertion stops the test before the null pointer of a missing driver is read.
		ASSERT_TRUE(a) << s.driver;
		EXPECT_EQ(a->descsize, s.descsize) << s.driver;
		EXPECT_EQ(a->base.cra_blocksize, s.blocksize) << s.driver;
		EXPECT_EQ(a->base.cra_ctxsize, s.ctxsize) << s.driver;
	}
}

// Runs fn in a task with interrupts masked, where SIMD is off limits.
void with_irqs_masked(std::function<void()> fn)
{
	// Masking and restoring happen in the same task around fn. A failing ASSERT inside fn returns
	// from fn alone, so the interrupts are still restored. Code in fn must not start a task of its
	// own or wait.
	run_task([&] {
		unsigned long flags;
		local_irq_save(flags);
		fn();
		local_irq_restore(flags);
	});
}

TEST_F(Arm64Crypto, KeyExpansionEqualsTheLibraryInEveryContext)
{
	std::mt19937 rng(114);
	for (unsigned int len : {16u, 24u, 32u}) {
		for (int round = 0; round < 20; round++) {
			bytes key = random_bytes(rng, len);
			struct crypto_aes_ctx lib, ce, masked;
			// The three contexts get the same fill so that memcmp can cover the whole structure. A
			// 16-byte key uses 44 of the 60 words in each schedule, and the unused 16 compare
			// equal only if they started equal and were left alone.
			memset(&lib, 0xa5, sizeof(lib));
			memset(&ce, 0xa5, sizeof(ce));
			memset(&masked, 0xa5, sizeof(masked));
			ASSERT_EQ(aes_expandkey(&lib, key.data(), len), 0);
			// The counter must rise in plain task context; without this check, an expansion that
			// took the library path here too would pass the comparison unnoticed.
			const unsigned int calls = host_ce_core_calls;
			ASSERT_EQ(ce_aes_expandkey(&ce, key.data(), len), 0);
			EXPECT_GT(host_ce_core_calls, calls);
			EXPECT_EQ(memcmp(&lib, &ce, sizeof(lib)), 0) << len;
			// Set-key with interrupts masked opens no section (that would stop the
			// kernel) and writes the same schedule.
			with_irqs_masked([&] { EXPECT_EQ(ce_aes_expandkey(&masked, key.data(), len), 0); });
			EXPECT_EQ(memcmp(&lib, &masked, sizeof(lib)), 0) << len;
		}
	}
	// A 24-byte key: 52 words and 13 decryption round keys, the rest untouched.
	bytes key = pattern(24, 3);
	struct crypto_aes_ctx ctx;
	memset(&ctx, 0xa5, sizeof(ctx));
	ASSERT_EQ(ce_aes_expandkey(&ctx, key.data(), 24), 0);
	EXPECT_EQ(ctx.key_length, 24u);
	// AES-192 has 12 rounds and so 13 round keys of four words, which makes word 51 the last one
	// written. It must have lost the fill, while words 52 to 59 below must keep it.
	EXPECT_EQ(ctx.key_enc[51] == 0xa5a5a5a5, false);
	for (int i = 52; i < 60; i++) {
		EXPECT_EQ(ctx.key_enc[i], 0xa5a5a5a5u) << i;
		EXPECT_EQ(ctx.key_dec[i], 0xa5a5a5a5u) << i;
	}
	// The decryption schedule is the encryption schedule in reverse order of rounds. Its first and
	// last round keys are plain copies and can be compared directly; the ones in between also go
	// through the inverse MixColumns step.
	EXPECT_EQ(memcmp(ctx.key_dec + 48, ctx.key_enc, 16), 0);
	EXPECT_EQ(memcmp(ctx.key_dec, ctx.key_enc + 48, 16), 0);
	// Lengths off the three: refused, nothing written.
	for (unsigned int bad : {0u, 8u, 15u, 17u, 20u, 33u, 40u}) {
		// The buffer is 40 bytes, as long as the longest refused length. An unchanged key_length
		// shows that the length is checked before the context is touched.
		struct crypto_aes_ctx c;
		memset(&c, 0x5a, sizeof(c));
		EXPECT_EQ(ce_aes_expandkey(&c, pattern(40, 1).data(), bad), -EINVAL) << bad;
		EXPECT_EQ(c.key_length, 0x5a5a5a5au);
	}
}

// Owns one cipher transform for the length of a scope. Allocation and freeing go through a task,
// while setkey() and one() run in the caller's own context, which is what lets the tests call them
// from within with_irqs_masked.
struct cipher_tfm {
	struct crypto_cipher *tfm = nullptr;
	explicit cipher_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_cipher(name, 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name;
	}
	~cipher_tfm()
	{
		run_task([&] { crypto_free_cipher(tfm); });
	}
	int setkey(const bytes &k) { return crypto_cipher_setkey(tfm, k.data(), (unsigned int)k.size()); }
	bytes one(bool enc, const bytes &in)
	{
		bytes out(16);
		if (enc)
			crypto_cipher_encrypt_one(tfm, out.data(), in.data());
		else
			crypto_cipher_decrypt_one(tfm, out.data(), in.data());
		return out;
	}
};

TEST_F(Arm64Crypto, Fips197VectorsOnEveryAesDriver)
{
	const bytes pt = hex("00112233445566778899aabbccddeeff");
	struct {
		const char *key, *ct;
	} cases[] = {
		{"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
		{"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
		{"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089"},
	};
	// The drivers are asked for by their own names, since "aes" would reach just the one with the
	// highest priority. One transform takes the three keys in turn, so a longer key must fully
	// replace a shorter one.
	for (const char *driver : {"aes-ce", "aes-arm64", "aes-generic"}) {
		cipher_tfm t(driver);
		for (auto &c : cases) {
			ASSERT_EQ(t.setkey(hex(c.key)), 0);
			EXPECT_EQ(t.one(true, pt), hex(c.ct)) << driver << " " << c.key;
			EXPECT_EQ(t.one(false, hex(c.ct)), pt) << driver << " " << c.key;
			// The results are carried out of the masked section and compared afterwards, so that a
			// failure is not reported with interrupts off.
			bytes enc, dec;
			with_irqs_masked([&] {
				enc = t.one(true, pt);
				dec = t.one(false, hex(c.ct));
			});
			EXPECT_EQ(enc, hex(c.ct)) << driver << " masked";
			EXPECT_EQ(dec, pt) << driver << " masked";
		}
	}
}

TEST_F(Arm64Crypto, BadKeyLengthsKeepTheOldKey)
{
	const bytes key = hex("000102030405060708090a0b0c0d0e0f");
	const bytes pt = hex("00112233445566778899aabbccddeeff");
	for (const char *driver : {"aes-ce", "aes-arm64"}) {
		cipher_tfm t(driver);
		ASSERT_EQ(t.setkey(key), 0);
		// The lengths cover nothing at all, too short, 20 bytes, which lies between the valid 16
		// and 24, and too long.
		for (size_t bad : {0, 8, 20, 40}) {
			// The result flags stay set on the transform, so they are cleared to make sure that
			// the bad-length flag seen below comes from this call.
			crypto_cipher_clear_flags(t.tfm, ~0u);
			EXPECT_EQ(t.setkey(pattern(bad, 9)), -EINVAL) << driver << " " << bad;
			EXPECT_TRUE(crypto_cipher_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << driver;
			// Encrypting the known block again proves that the old schedule is intact. The block
			// modes behave differently for a length such as 20: there the transform is left
			// without a key.
			EXPECT_EQ(t.one(true, pt), hex("69c4e0d86a7b0430d8cdb78070b4c55a")) << driver << " " << bad;
		}
	}
}

TEST_F(Arm64Crypto, SchedulesServeBothSetters)
{
	std::mt19937 rng(7);
	for (unsigned int len : {16u, 24u, 32u}) {
		bytes key = random_bytes(rng, len), block = random_bytes(rng, 16);
		u8 ct[16], back[16];
		// Set by the generic setter, decrypted through the instructions.
		cipher_tfm t("aes-ce");
		// The driver's context is itself a crypto_aes_ctx, so the library functions can work
		// directly on the schedule that a driver's setter has written. Both setters must therefore
		// agree on word order and on the form of the decryption keys, which the two crossings
		// below check.
		struct crypto_aes_ctx *ctx = (struct crypto_aes_ctx *)crypto_tfm_ctx(crypto_cipher_tfm(t.tfm));
		ASSERT_EQ(crypto_aes_set_key(crypto_cipher_tfm(t.tfm), key.data(), len), 0);
		aes_encrypt(ctx, ct, block.data());
		aes_ce_cipher_decrypt(crypto_cipher_tfm(t.tfm), back, ct);
		EXPECT_EQ(memcmp(back, block.data(), 16), 0) << len;
		// Set by the instructions, decrypted by the library.
		ASSERT_EQ(ce_aes_setkey(crypto_cipher_tfm(t.tfm), key.data(), len), 0);
		aes_ce_cipher_encrypt(crypto_cipher_tfm(t.tfm), ct, block.data());
		aes_decrypt(ctx, back, ct);
		EXPECT_EQ(memcmp(back, block.data(), 16), 0) << len;
	}
}

TEST_F(Arm64Crypto, ScalarAesEqualsOpenSsl)
{
	std::mt19937 rng(2001);
	const EVP_CIPHER *peers[] = {EVP_aes_128_ecb(), EVP_aes_192_ecb(), EVP_aes_256_ecb()};
	cipher_tfm t("aes-arm64");
	for (int round = 0; round < 90; round++) {
		// The key length cycles through 16, 24 and 32 bytes, giving 30 rounds to each. The peer
		// cipher is picked with the same index, so the order of the array matters.
		const int k = round % 3;
		bytes key = random_bytes(rng, 16 + 8 * (size_t)k), block = random_bytes(rng, 16);
		ASSERT_EQ(t.setkey(key), 0);
		// EVP_EncryptUpdate may in general write up to nearly a block more than it was given,
		// hence the spare room. Here one full block goes in and one comes out, and the resize
		// drops the rest.
		bytes peer(32);
		int n = 0;
		EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
		EVP_EncryptInit_ex(c, peers[k], nullptr, key.data(), nullptr);
		EVP_CIPHER_CTX_set_padding(c, 0);
		EVP_EncryptUpdate(c, peer.data(), &n, block.data(), 16);
		EVP_CIPHER_CTX_free(c);
		peer.resize(16);
		EXPECT_EQ(t.one(true, block), peer) << round;
		// Decryption starts from OpenSSL's ciphertext and not from the driver's own, so matching
		// errors in the two directions cannot cancel out.
		EXPECT_EQ(t.one(false, peer), block) << round;
	}
}

// Picks the reference hash from the start of the driver's name. Whatever begins with neither
// "sha1" nor "sha224" is taken for SHA-256, so a driver of another hash needs its own case here.
const EVP_MD *peer_md(const char *driver)
{
	if (!strncmp(driver, "sha1", 4))
		return EVP_sha1();
	return !strncmp(driver, "sha224", 6) ? EVP_sha224() : EVP_sha256();
}

bytes peer_digest(const EVP_MD *md, const bytes &data)
{
	bytes out(EVP_MD_size(md));
	unsigned int n = 0;
	EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
	return out;
}

// Exact driver names, because the NEON and scalar drivers have lower priorities and would not be
// reached through "sha224" or "sha256".
const char *const sha_drivers[] = {"sha1-ce", "sha224-ce", "sha256-ce", "sha224-arm64", "sha256-arm64",
				   "sha224-arm64-neon", "sha256-arm64-neon"};

TEST_F(Arm64Crypto, DigestsEqualOpenSslAtTheBlockEdges)
{
	std::mt19937 rng(180);
	const bytes big = random_bytes(rng, 1 << 20);
	for (const char *driver : sha_drivers) {
		shash_tfm t(driver);
		ASSERT_TRUE(t.tfm);
		// Padding needs one byte and an eight-byte length. 55 bytes plus 9 fill a block exactly,
		// while 56 spill into a second one; 119 and 120 are the same edge one block later. 63 to
		// 65 and 127 to 129 test the buffering around whole blocks.
		for (size_t len : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 1000}) {
			bytes data(big.begin(), big.begin() + (long)len);
			const bytes want = peer_digest(peer_md(driver), data);
			EXPECT_EQ(t.digest(data), want) << driver << " " << len;
			// The random cuts feed the same data through several updates, so partly filled buffers
			// have to give the one-shot digest.
			EXPECT_EQ(t.in_pieces(data, random_cuts(rng, len)), want) << driver << " " << len;
			bytes masked;
			with_irqs_masked([&] { masked = t.digest(data); });
			EXPECT_EQ(masked, want) << driver << " masked " << len;
		}
		EXPECT_EQ(t.digest(big), peer_digest(peer_md(driver), big)) << driver;
	}
	// FIPS 180-4's "abc".
	shash_tfm s1("sha1-ce"), s224("sha224-ce"), s256("sha256-ce");
	const bytes abc = {'a', 'b', 'c'};
	EXPECT_EQ(s1.digest(abc), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
	EXPECT_EQ(s224.digest(abc), hex("23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"));
	EXPECT_EQ(s256.digest(abc), hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

// finup leaves the padding to the core only on a fresh descriptor with a non-zero whole
// number of blocks.
TEST_F(Arm64Crypto, FinalizeFlagOnlyForWholeBlocksFromTheStart)
{
	// The last two rows are the subtle ones. After one buffered byte, 64 more make 65 in total, so
	// the end is not on a block edge. After a full block, 64 more do end on an edge, at 128 bytes,
	// but the descriptor is no longer fresh, so the core must still not pad.
	struct {
		size_t first, finup;
		bool core_pads;
	} cases[] = {
		{0, 64, true}, {0, 128, true}, {0, 0, false}, {0, 63, false},
		{0, 65, false}, {1, 64, false}, {64, 64, false},
	};
	for (const char *driver : {"sha1-ce", "sha256-ce", "sha224-ce"}) {
		shash_tfm t(driver);
		for (auto &c : cases) {
			bytes data = pattern(c.first + c.finup, 5);
			SHASH_DESC_ON_STACK(desc, t.tfm);
			desc->tfm = t.tfm;
			bytes out(crypto_shash_digestsize(t.tfm));
			ASSERT_EQ(crypto_shash_init(desc), 0);
			if (c.first)
				ASSERT_EQ(crypto_shash_update(desc, data.data(), (unsigned int)c.first), 0);
			// The count is taken after the first update, so the difference belongs to finup alone.
			// It must be exactly one when the core pads, however many blocks are passed.
			const unsigned int pads = host_sha_ce_pads;
			ASSERT_EQ(crypto_shash_finup(desc, data.data() + c.first, (unsigned int)c.finup, out.data()), 0);
			EXPECT_EQ(host_sha_ce_pads - pads, c.core_pads ? 1u : 0u) << driver << " " << c.first << "+" << c.finup;
			EXPECT_EQ(out, peer_digest(peer_md(driver), data)) << driver << " " << c.first << "+" << c.finup;
		}
	}
}

TEST_F(Arm64Crypto, Sha224NeverWritesPastItsDigest)
{
	for (const char *driver : {"sha224-ce", "sha224-arm64", "sha224-arm64-neon"}) {
		shash_tfm t(driver);
		bytes data = pattern(64, 2);
		for (int how = 0; how < 3; how++) {
			// SHA-224 keeps eight 32-bit state words but gives out seven. The buffer has room for
			// the eighth, so a driver that copies the whole state would overwrite the fill in
			// bytes 28 to 31.
			u8 out[32];
			memset(out, 0xee, sizeof(out));
			SHASH_DESC_ON_STACK(desc, t.tfm);
			desc->tfm = t.tfm;
			if (how == 0) {
				ASSERT_EQ(crypto_shash_digest(desc, data.data(), 64, out), 0);
			} else {
				ASSERT_EQ(crypto_shash_init(desc), 0);
				ASSERT_EQ(crypto_shash_update(desc, data.data(), 64), 0);
				// Two ways to finish the same update: a plain final, and a finup with no data,
				// where a null pointer with length zero has to be accepted.
				ASSERT_EQ(how == 1 ? crypto_shash_final(desc, out) : crypto_shash_finup(desc, nullptr, 0, out), 0);
			}
			for (int i = 28; i < 32; i++)
				EXPECT_EQ(out[i], 0xee) << driver << " " << how << " byte " << i;
			EXPECT_EQ(bytes(out, out + 28), peer_digest(EVP_sha224(), data)) << driver;
		}
	}
}

TEST_F(Arm64Crypto, WithoutSimdNoCoreRuns)
{
	bytes data = pattern(300, 8);
	for (const char *driver : {"sha1-ce", "sha256-ce", "sha256-arm64-neon", "cmac-aes-ce", "cbcmac-aes-ce"}) {
		shash_tfm t(driver);
		// The MAC drivers need a key before they can digest; the hashes take none.
		if (strstr(driver, "aes"))
			ASSERT_EQ(t.setkey(pattern(16, 1)), 0);
		const bytes direct = t.digest(data);
		bytes masked;
		unsigned int calls = 0, neon = 0;
		// The counters are read inside the masked section. The direct digest just before may well
		// have used the cores, and its calls must not be counted.
		with_irqs_masked([&] {
			calls = host_ce_core_calls;
			neon = host_neon_calls;
			masked = t.digest(data);
			calls = host_ce_core_calls - calls;
			neon = host_neon_calls - neon;
		});
		EXPECT_EQ(masked, direct) << driver;
		EXPECT_EQ(calls, 0u) << driver;
		EXPECT_EQ(neon, 0u) << driver;
	}
}

TEST_F(Arm64Crypto, NeonUpdateTakesOneBlockPerSection)
{
	std::mt19937 rng(1);
	const bytes data = random_bytes(rng, 1 << 20);
	shash_tfm t("sha256-arm64-neon");
	SHASH_DESC_ON_STACK(desc, t.tfm);
	desc->tfm = t.tfm;
	bytes out(32);
	ASSERT_EQ(crypto_shash_init(desc), 0);
	// Three bytes are left in the buffer, so the large update has to complete that block with 61
	// bytes of new data before it can go on with whole blocks straight from the input.
	ASSERT_EQ(crypto_shash_update(desc, data.data(), 3), 0);
	host_neon_max_blocks = 0;
	const unsigned int calls = host_neon_calls;
	ASSERT_EQ(crypto_shash_update(desc, data.data() + 3, (unsigned int)data.size() - 3), 0);
	// The three buffered bytes and the rest make 16384 whole blocks, one per call.
	EXPECT_EQ(host_neon_calls - calls, 16384u);
	EXPECT_EQ(host_neon_max_blocks, 1u);
	// The final call comes after the counts have been checked, because its padding block would add
	// to them.
	ASSERT_EQ(crypto_shash_final(desc, out.data()), 0);
	EXPECT_EQ(out, peer_digest(EVP_sha256(), data));
}

TEST_F(Arm64Crypto, MacsPassTheRfcVectors)
{
	const bytes k = hex("2b7e151628aed2a6abf7158809cf4f3c");
	const bytes m = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
			    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
	shash_tfm cmac("cmac-aes-ce");
	ASSERT_EQ(cmac.setkey(k), 0);
	// The lengths take both ways of ending a CMAC. 16 and 64 bytes end with a full block; 40 bytes
	// leave 8 over and the empty message has no block at all, so those two are padded and use the
	// other subkey. The messages are prefixes of the same 64 bytes.
	struct {
		size_t len;
		const char *mac;
	} rfc4493[] = {
		{0, "bb1d6929e95937287fa37d129b756746"},
		{16, "070a16b46b4d4144f79bdd9dd04a287c"},
		{40, "dfa66747de9ae63030ca32611497c827"},
		{64, "51f0bebf7e3b9d92fc49741779363cfe"},
	};
	for (auto &v : rfc4493)
		EXPECT_EQ(cmac.digest(bytes(m.begin(), m.begin() + (long)v.len)), hex(v.mac)) << v.len;

	shash_tfm xcbc("xcbc-aes-ce");
	ASSERT_EQ(xcbc.setkey(hex("000102030405060708090a0b0c0d0e0f")), 0);
	struct {
		size_t len;
		const char *mac;
	} rfc3566[] = {
		{0, "75f0251d528ac01c4573dfd584d79f29"}, {3, "5b376580ae2f19afe7219ceef172756f"},
		{16, "d2a246fa349b68a79998a4394ff7a263"}, {20, "47f51b4564966215b8985c63055ed308"},
		{32, "f54f0ec8d2b9f3d36807734bd5283fd4"}, {34, "becbb3bccdb518a30677d5481fb6b4d8"},
	};
	for (auto &v : rfc3566) {
		// The messages of these vectors are the bytes 0, 1, 2 and so on up to the length.
		bytes msg(v.len);
		for (size_t i = 0; i < v.len; i++)
			msg[i] = (u8)i;
		EXPECT_EQ(xcbc.digest(msg), hex(v.mac)) << v.len;
	}
	// The message here is 1000 zero bytes, since the vector is value-initialised. That makes 62
	// full blocks and 8 bytes over.
	EXPECT_EQ(xcbc.digest(bytes(1000)), hex("f0dafee895db30253761103b5d84528f"));

	// CBC-MAC: one block is AES(K, block); a 17th byte is zero-padded into a second.
	shash_tfm cbcmac("cbcmac-aes-ce");
	ASSERT_EQ(cbcmac.setkey(k), 0);
	EXPECT_EQ(cbcmac.digest(bytes(m.begin(), m.begin() + 16)), hex("3ad77bb40d7a3660a89ecaf32466ef97"));
	EXPECT_EQ(cbcmac.digest(bytes(m.begin(), m.begin() + 17)), hex("9d5195e7cc749aa32c4af31b8cde6566"));
}

// Every split of the input gives the one-update MAC, which is the generic template's, and
// so does the library path with interrupts masked.
TEST_F(Arm64Crypto, MacsEqualTheGenericTemplatesAtEverySplit)
{
	std::mt19937 rng(3566);
	struct {
		const char *ours, *generic;
	} pairs[] = {
		{"cmac-aes-ce", "cmac(aes-generic)"},
		{"xcbc-aes-ce", "xcbc(aes-generic)"},
		{"cbcmac-aes-ce", "cbcmac(aes-generic)"},
	};
	for (auto &p : pairs) {
		shash_tfm ours(p.ours), generic(p.generic);
		for (size_t klen : {16, 24, 32}) {
			bytes key = random_bytes(rng, klen);
			// XCBC is defined for 16-byte keys, so the two longer lengths do not apply to it.
			if (!strcmp(p.ours, "xcbc-aes-ce") && klen != 16)
				continue;
			ASSERT_EQ(ours.setkey(key), 0);
			ASSERT_EQ(generic.setkey(key), 0);
			// 70 bytes are four blocks and six bytes. The cuts run from 0 to 70 inclusive, so an
			// empty first or last piece is covered, as are cuts at 16, 32, 48 and 64, where the
			// first update ends on a block edge while more data is still to come.
			const bytes msg = random_bytes(rng, 70);
			const bytes want = generic.digest(msg);
			EXPECT_EQ(ours.digest(msg), want) << p.ours;
			for (size_t cut = 0; cut <= msg.size(); cut++)
				EXPECT_EQ(ours.in_pieces(msg, {cut, msg.size() - cut}), want) << p.ours << " cut " << cut;
			for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 48, 64, 65, 500}) {
				bytes data = random_bytes(rng, len);
				const bytes g = generic.digest(data);
				// A fresh message per length, cut at random, covers the endings around one, two
				// and four blocks and a longer run of 500 bytes. Lengths such as 16 and 32 matter
				// because CMAC and XCBC treat a full last block differently from a padded one.
				EXPECT_EQ(ours.in_pieces(data, random_cuts(rng, len)), g) << p.ours << " " << len;
				bytes masked;
				with_irqs_masked([&] { masked = ours.digest(data); });
				EXPECT_EQ(masked, g) << p.ours << " masked " << len;
			}
		}
	}
}

TEST_F(Arm64Crypto, MacKeysOfBadLengthsAreRefused)
{
	for (const char *driver : {"cmac-aes-ce", "xcbc-aes-ce", "cbcmac-aes-ce"}) {
		shash_tfm t(driver);
		// The three drivers share these lengths, since none of them is an AES key size.
		for (size_t bad : {0, 8, 20, 40}) {
			crypto_shash_clear_flags(t.tfm, ~0u);
			EXPECT_EQ(t.setkey(pattern(bad, 4)), -EINVAL) << driver << " " << bad;
			EXPECT_TRUE(crypto_shash_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << driver;
		}
	}
}

// --- The block modes ---

int priority_of(const char *driver, u32 type, u32 mask, bool *internal = nullptr, bool *async = nullptr)
{
	// -1 stands for a failed lookup. In that case internal and async are left as they were, so
	// callers preset them to the opposite of what they expect.
	int prio = -1;
	run_task([&] {
		struct crypto_alg *a = crypto_alg_mod_lookup(driver, type, mask);
		if (IS_ERR(a))
			return;
		prio = (int)a->cra_priority;
		if (internal)
			*internal = a->cra_flags & CRYPTO_ALG_INTERNAL;
		if (async)
			*async = a->cra_flags & CRYPTO_ALG_ASYNC;
		crypto_mod_put(a);
	});
	return prio;
}

TEST_F(Arm64Crypto, ModesRegisterInternalWithTheirWrappers)
{
	struct {
		const char *name, *driver;
		int priority;
	} modes[] = {
		{"ecb(aes)", "ecb-aes-ce", 300}, {"cbc(aes)", "cbc-aes-ce", 300}, {"ctr(aes)", "ctr-aes-ce", 300},
		{"xts(aes)", "xts-aes-ce", 300}, {"cts(cbc(aes))", "cts-cbc-aes-ce", 300},
		{"essiv(cbc(aes),sha256)", "essiv-cbc-aes-sha256-ce", 301},
	};
	for (auto &m : modes) {
		// The mode itself is registered under the "__" name and its user-facing wrapper without
		// it; both are expected to have the same priority.
		const std::string internal_driver = std::string("__") + m.driver;
		bool internal = false, async = true;
		EXPECT_EQ(priority_of(internal_driver.c_str(), CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL, &internal, &async),
			  m.priority)
			<< internal_driver;
		EXPECT_TRUE(internal) << internal_driver;
		EXPECT_FALSE(async) << internal_driver;
		// Users see only the wrapper, asynchronous and not internal.
		EXPECT_EQ(priority_of(internal_driver.c_str(), 0, 0), -1) << internal_driver;
		// The flags still hold true and false from the internal lookup, the opposite of what the
		// wrapper should give, so they need no reset.
		EXPECT_EQ(priority_of(m.driver, 0, 0, &internal, &async), m.priority) << m.driver;
		EXPECT_FALSE(internal) << m.driver;
		EXPECT_TRUE(async) << m.driver;
		EXPECT_EQ(resolved(m.name, 0, 0), m.driver) << m.name;
	}
	// The synchronous counter mode shares the wrapper's driver name one step below it.
	bool internal = true, async = true;
	// Type 0 with CRYPTO_ALG_ASYNC in the mask asks for an algorithm whose asynchronous bit is
	// clear. This skips the wrapper at 300 and finds the synchronous driver at 299, although the
	// two share a driver name.
	EXPECT_EQ(priority_of("ctr-aes-ce", 0, CRYPTO_ALG_ASYNC, &internal, &async), 299);
	EXPECT_FALSE(internal);
	EXPECT_FALSE(async);
	skcipher_tfm ctr("ctr-aes-ce"), xts("xts-aes-ce");
	// Counter mode takes lengths of any number of bytes, hence a block size of 1, but it still
	// consumes the keystream in 16-byte chunks. The XTS limits below are two AES keys: 2 x 16 to 2
	// x 32 bytes.
	EXPECT_EQ(crypto_skcipher_blocksize(ctr.tfm), 1u);
	EXPECT_EQ(crypto_skcipher_chunksize(ctr.tfm), 16u);
	EXPECT_EQ(crypto_skcipher_ivsize(ctr.tfm), 16u);
	EXPECT_EQ(crypto_skcipher_alg(xts.tfm)->min_keysize, 32u);
	EXPECT_EQ(crypto_skcipher_alg(xts.tfm)->max_keysize, 64u);
}

// Our driver and the generic template over the same key and input, on scattered buffers,
// in place and apart, and the decryption back.
void expect_mode_equals(skcipher_tfm &ours, skcipher_tfm &generic, std::mt19937 &rng, const bytes &key,
			const bytes &data, const std::string &what)
{
	// A failing ASSERT leaves this helper alone, not the test that called it, so the remaining
	// rounds still run. That is why each message carries the driver and the lengths.
	ASSERT_EQ(ours.setkey(key), 0) << what;
	ASSERT_EQ(generic.setkey(key), 0) << what;
	const size_t ivsize = crypto_skcipher_ivsize(ours.tfm);
	const bytes iv = random_bytes(rng, ivsize);
	// A request may advance the IV it is given, so the generic run and each of ours start from
	// their own copy of the same value.
	bytes giv = iv;
	const bytes want = generic.crypt(true, data, giv, rng, SEPARATE);
	for (layout how : {SEPARATE, IN_PLACE}) {
		bytes oiv = iv;
		EXPECT_EQ(ours.crypt(true, data, oiv, rng, how), want) << what;
		bytes div = iv;
		EXPECT_EQ(ours.crypt(false, want, div, rng, how), data) << what;
	}
}

TEST_F(Arm64Crypto, ModesEqualTheGenericTemplates)
{
	std::mt19937 rng(162);
	// min_len and block describe the lengths a mode accepts. ECB, CBC and ESSIV need multiples of
	// 16 and may be empty, counter mode takes any length, and XTS and CTS take any length from one
	// block up.
	struct {
		const char *ours, *generic;
		size_t min_len, block;
		bool double_key;
	} pairs[] = {
		{"ecb-aes-ce", "ecb(aes-generic)", 0, 16, false},
		{"cbc-aes-ce", "cbc(aes-generic)", 0, 16, false},
		{"ctr-aes-ce", "ctr(aes-generic)", 0, 1, false},
		{"xts-aes-ce", "xts(ecb(aes-generic))", 16, 1, true},
		{"cts-cbc-aes-ce", "cts(cbc(aes-generic))", 16, 1, false},
		{"essiv-cbc-aes-sha256-ce", "essiv(cbc(aes-generic),sha256-generic)", 0, 16, false},
	};
	for (auto &p : pairs) {
		skcipher_tfm ours(p.ours), generic(p.generic);
		ASSERT_TRUE(ours.tfm && generic.tfm) << p.ours;
		for (int round = 0; round < 40; round++) {
			const size_t klen = 16 + 8 * (size_t)(round % 3);
			size_t len = rng() % 4097;
			// The first 20 rounds stay below 80 bytes, where the block edges and partial tails are
			// dense; the others go up to 4096. A drawn length of 79 becomes 64 for the modes that
			// need whole blocks.
			if (round < 20)
				len = rng() % 80;
			len -= len % p.block;
			if (len < p.min_len)
				len = p.min_len;
			// XTS takes two keys of the chosen length in one string, so its keys are 32, 48 or 64
			// bytes long.
			const bytes key = random_bytes(rng, p.double_key ? 2 * klen : klen);
			expect_mode_equals(ours, generic, rng, key, random_bytes(rng, len),
					   std::string(p.ours) + " " + std::to_string(klen) + "/" + std::to_string(len));
		}
	}
}

TEST_F(Arm64Crypto, CtrCarriesThroughTheWholeCounter)
{
	std::mt19937 rng(1);
	skcipher_tfm generic("ctr(aes-generic)");
	for (const char *driver : {"ctr-aes-ce", "__ctr-aes-ce"}) {
		struct crypto_skcipher *t = nullptr;
		run_task([&] {
			// Two different registrations are tested here: the internal mode by its "__" name, and
			// the synchronous one, which the mask picks out from under the wrapper of the same
			// name.
			t = !strncmp(driver, "__", 2) ? crypto_alloc_skcipher(driver, CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL)
						      : crypto_alloc_skcipher(driver, 0, CRYPTO_ALG_ASYNC);
		});
		ASSERT_FALSE(IS_ERR(t)) << driver;
		// The helper's constructor takes nothing but a name, so it cannot ask for these types and
		// masks. A placeholder transform is allocated, freed and replaced by t, which the helper's
		// destructor then frees.
		skcipher_tfm ours("ecb-aes-ce");
		run_task([&] { crypto_free_skcipher(ours.tfm); });
		ours.tfm = t;
		const bytes key = random_bytes(rng, 16);
		ASSERT_EQ(ours.setkey(key), 0);
		ASSERT_EQ(generic.setkey(key), 0);
		// The starts sit two blocks before the overflow of the low 32 bits, the low 64 bits and
		// the full 128-bit counter. Eight blocks cross the edge in mid-run: from fffffffe the low
		// word ends at 6 with one carried into the word above, and the last start wraps through
		// zero to 6.
		for (const char *start : {"000000000000000000000000fffffffe", "0000000000000000fffffffffffffffe",
					  "fffffffffffffffffffffffffffffffe"}) {
			const bytes data = random_bytes(rng, 8 * 16);
			bytes iv = hex(start), giv = hex(start);
			EXPECT_EQ(ours.crypt(true, data, iv, rng, SEPARATE), generic.crypt(true, data, giv, rng, SEPARATE))
				<< driver << " " << start;
			// The IV left behind must match as well, since a caller continues the stream from it
			// in the next request.
			EXPECT_EQ(iv, giv) << driver << " " << start;
		}
		// 17 bytes: one block and a one-byte tail, the counter two further.
		bytes iv = hex("000102030405060708090a0b0c0d0eff"), giv = iv;
		const bytes data = random_bytes(rng, 17);
		EXPECT_EQ(ours.crypt(true, data, iv, rng, IN_PLACE), generic.crypt(true, data, giv, rng, IN_PLACE));
		// The partial block uses up a whole counter value: 0eff plus 2 is 0f01, with the carry
		// going into the second-last byte.
		EXPECT_EQ(iv, hex("000102030405060708090a0b0c0d0f01")) << driver;
	}
}

// The synchronous counter mode where SIMD is off limits: the library, no core call, the
// same stream.
TEST_F(Arm64Crypto, SyncCtrFallsBackToTheLibrary)
{
	std::mt19937 rng(299);
	struct crypto_skcipher *t = nullptr;
	// Masking the asynchronous bit selects the synchronous driver, the one that has to work in the
	// caller's context even when SIMD cannot be used. The placeholder is swapped for it in the
	// same way as in the previous test.
	run_task([&] { t = crypto_alloc_skcipher("ctr-aes-ce", 0, CRYPTO_ALG_ASYNC); });
	ASSERT_FALSE(IS_ERR(t));
	skcipher_tfm ours("ecb-aes-ce");
	run_task([&] { crypto_free_skcipher(ours.tfm); });
	ours.tfm = t;
	ASSERT_EQ(ours.setkey(random_bytes(rng, 32)), 0);
	for (size_t len : {1, 16, 17, 100, 4096}) {
		const bytes data = random_bytes(rng, len);
		// Both runs start from equal counters, and both final counters are compared, so the
		// fallback has to advance the IV just as the core does, including for partial blocks.
		bytes iv(16, 0xfe), miv(16, 0xfe);
		const bytes want = ours.crypt(true, data, iv, rng, SEPARATE);
		bytes masked;
		unsigned int calls = 0;
		with_irqs_masked([&] {
			calls = host_ce_core_calls;
			masked = ours.crypt(true, data, miv, rng, SEPARATE);
			calls = host_ce_core_calls - calls;
		});
		EXPECT_EQ(masked, want) << len;
		EXPECT_EQ(miv, iv) << len;
		EXPECT_EQ(calls, 0u) << len;
	}
}

// IEEE Std 1619's vector 4 (two AES-128 keys, a 512-byte unit) and its 17-byte stealing
// vector 15; lengths of one block and a partial one, and of 16 n + 5 over many small
// entries, against the generic template.
TEST_F(Arm64Crypto, XtsStealsTheLastBlock)
{
	std::mt19937 rng(1619);
	skcipher_tfm ours("xts-aes-ce"), generic("xts(ecb(aes-generic))");
	const bytes key = hex("fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0");
	ASSERT_EQ(ours.setkey(key), 0);
	bytes iv = hex("9a785634120000000000000000000000");
	const bytes pt = hex("000102030405060708090a0b0c0d0e0f10");
	EXPECT_EQ(ours.crypt(true, pt, iv, rng, SEPARATE), hex("6c1625db4671522d3d7599601de7ca09ed"));
	for (int round = 0; round < 40; round++) {
		// The first 15 rounds run through 17 to 31 bytes, which is one full block with each
		// possible tail. The others take 2 to 41 blocks and 5 bytes, that is 37 to 661 bytes.
		const size_t len = round < 15 ? 17 + (size_t)round : 16 * (2 + rng() % 40) + 5;
		const bytes k = random_bytes(rng, 32 + 16 * (size_t)(round % 3));
		expect_mode_equals(ours, generic, rng, k, random_bytes(rng, len), "xts " + std::to_string(len));
	}
	// Many small entries: the pair the core steals across is split between walk steps.
	ASSERT_EQ(ours.setkey(random_bytes(rng, 32)), 0);
	for (size_t blocks : {2, 3, 9}) {
		const size_t len = 16 * blocks + 5;
		std::vector<size_t> sizes;
		for (size_t left = len; left;) {
			// Entries of 1 to 11 bytes are shorter than an AES block, so no block lies whole
			// within one entry. The last entry is cut to what is left, so the sizes add up to len.
			size_t c = 1 + rng() % 11;
			if (c > left)
				c = left;
			sizes.push_back(c);
			left -= c;
		}
		const bytes data = random_bytes(rng, len);
		for (bool enc : {true, false}) {
			sg_buf buf(rng, sizes);
			buf.fill(data);
			request_mem<struct skcipher_request> m(crypto_skcipher_reqsize(ours.tfm));
			skcipher_request_set_tfm(m.req, ours.tfm);
			// No completion callback is set, so the request has to finish within the call. The
			// assertion below therefore demands 0, even though the driver is registered as
			// asynchronous.
			skcipher_request_set_callback(m.req, 0, nullptr, nullptr);
			bytes civ(16, 7);
			// Source and destination are the same list, so the stealing is done in place. The IV
			// is 16 bytes of 7, the same as in the comparison run.
			skcipher_request_set_crypt(m.req, buf.list(), buf.list(), (unsigned int)len, civ.data());
			ASSERT_EQ(enc ? crypto_skcipher_encrypt(m.req) : crypto_skcipher_decrypt(m.req), 0);
			bytes flat(16, 7);
			// The expected bytes come from our own driver on a different buffer layout, whose
			// results the loop above has already held against the generic template.
			EXPECT_EQ(buf.read(), ours.crypt(enc, data, flat, rng, SEPARATE)) << len;
			EXPECT_TRUE(buf.gaps_untouched());
		}
	}
}

TEST_F(Arm64Crypto, ModesRefuseBadInput)
{
	std::mt19937 rng(15);
	// Fewer than 16 bytes for XTS and CTS: refused with the data untouched.
	for (const char *driver : {"xts-aes-ce", "cts-cbc-aes-ce"}) {
		skcipher_tfm t(driver);
		// The minimum key size fits both drivers: 32 bytes for XTS and 16 for CTS.
		ASSERT_EQ(t.setkey(random_bytes(rng, crypto_skcipher_alg(t.tfm)->min_keysize)), 0);
		for (size_t len : {1, 15}) {
			const bytes data = random_bytes(rng, len);
			for (bool enc : {true, false}) {
				bytes iv(16, 1);
				int err = 0;
				EXPECT_EQ(t.crypt(enc, data, iv, rng, IN_PLACE, &err), data) << driver << " " << len;
				EXPECT_EQ(err, -EINVAL) << driver << " " << len;
			}
		}
	}
	// ECB and CBC of a length that is no multiple of the block: the walk refuses.
	for (const char *driver : {"ecb-aes-ce", "cbc-aes-ce", "essiv-cbc-aes-sha256-ce"}) {
		skcipher_tfm t(driver);
		ASSERT_EQ(t.setkey(random_bytes(rng, 16)), 0);
		for (size_t len : {1, 15, 17, 33}) {
			bytes iv(16, 1);
			int err = 0;
			// Just the error matters here; what the output holds after a refusal is not checked.
			t.crypt(true, random_bytes(rng, len), iv, rng, SEPARATE, &err);
			EXPECT_EQ(err, -EINVAL) << driver << " " << len;
		}
	}
	// Key lengths: flagged and refused. Outside the algorithm's range the old key stays in
	// force; a length inside it that the driver refuses leaves the transform without a key.
	const bytes pt = random_bytes(rng, 64);
	for (const char *driver : {"ecb-aes-ce", "cbc-aes-ce", "ctr-aes-ce", "cts-cbc-aes-ce", "essiv-cbc-aes-sha256-ce",
				   "xts-aes-ce"}) {
		skcipher_tfm t(driver);
		const bool xts = !strcmp(driver, "xts-aes-ce");
		ASSERT_EQ(t.setkey(pattern(xts ? 32 : 16, 1)), 0);
		bytes iv(16, 2);
		const bytes before = t.crypt(true, pt, iv, rng, SEPARATE);
		// XTS accepts 32 to 64 bytes in its declared range. 33 and 40 fall inside it but do not
		// split into two AES keys, and 66 is beyond it. For the other modes 20 is the length
		// inside the range, and 40 lies beyond it.
		for (size_t bad : xts ? std::vector<size_t>{0, 8, 20, 33, 40, 66} : std::vector<size_t>{0, 8, 20, 40}) {
			crypto_skcipher_clear_flags(t.tfm, ~0u);
			EXPECT_EQ(t.setkey(pattern(bad, 3)), -EINVAL) << driver << " " << bad;
			EXPECT_TRUE(crypto_skcipher_get_flags(t.tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << driver << " " << bad;
			bytes again(16, 2);
			const struct skcipher_alg *alg = crypto_skcipher_alg(t.tfm);
			if (bad < alg->min_keysize || bad > alg->max_keysize) {
				EXPECT_EQ(t.crypt(true, pt, again, rng, SEPARATE), before) << driver << " " << bad;
			} else {
				int err = 0;
				t.crypt(true, pt, again, rng, SEPARATE, &err);
				EXPECT_EQ(err, -ENOKEY) << driver << " " << bad;
				// The first key is put back so that later lengths in the list can again be checked
				// against the output recorded in before. In the list 0, 8, 20, 40 the 20 takes the
				// key away, and 40 then expects the old one in force.
				ASSERT_EQ(t.setkey(pattern(xts ? 32 : 16, 1)), 0);
			}
		}
	}
	// XTS: two AES-192 keys pass; equal halves only when weak keys are forbidden.
	skcipher_tfm xts("xts-aes-ce");
	EXPECT_EQ(xts.setkey(random_bytes(rng, 48)), 0);
	const bytes same = hex("000102030405060708090a0b0c0d0e0f000102030405060708090a0b0c0d0e0f");
	EXPECT_EQ(xts.setkey(same), 0);
	// The flag is set after the same key has been accepted once, so the refusal that follows can
	// come from nothing but the flag.
	crypto_skcipher_set_flags(xts.tfm, CRYPTO_TFM_REQ_FORBID_WEAK_KEYS);
	EXPECT_EQ(xts.setkey(same), -EINVAL);
	EXPECT_TRUE(crypto_skcipher_get_flags(xts.tfm) & CRYPTO_TFM_RES_WEAK_KEY);
}

// One block of ciphertext stealing is plain CBC.
TEST_F(Arm64Crypto, CtsOfOneBlockIsCbc)
{
	std::mt19937 rng(16);
	skcipher_tfm cts("cts-cbc-aes-ce"), cbc("cbc(aes-generic)");
	for (size_t klen : {16, 24, 32}) {
		// A single block leaves nothing to swap or steal from, so the generic CBC template can
		// serve as the reference.
		const bytes key = random_bytes(rng, klen), data = random_bytes(rng, 16);
		ASSERT_EQ(cts.setkey(key), 0);
		ASSERT_EQ(cbc.setkey(key), 0);
		bytes iv(16, 9), civ(16, 9);
		EXPECT_EQ(cts.crypt(true, data, iv, rng, SEPARATE), cbc.crypt(true, data, civ, rng, SEPARATE)) << klen;
	}
}

// /proc/crypto as users read it: the two "ctr-aes-ce" blocks, the internal modes, the
// ESSIV wrapper and the MACs, and a cryptd instance once a wrapper transform exists.
std::vector<std::vector<std::string>> proc_crypto_blocks()
{
	std::string text;
	// The mount lives inside the lambda, so the text is read and copied out before the mount
	// object is destroyed.
	proc_test::run_in_task([&] {
		proc_test::proc_mount m;
		ASSERT_EQ(m.error, 0);
		text = m.read("crypto");
	});
	// Parsing starts with one open block, and a blank line closes it and opens the next. The
	// listing ends each algorithm with a blank line, which leaves an empty block at the end for
	// pop_back to remove.
	std::vector<std::vector<std::string>> out(1);
	for (const std::string &line : proc_test::lines_of(text)) {
		if (line.empty())
			out.emplace_back();
		else
			out.back().push_back(line);
	}
	out.pop_back();
	return out;
}

// The blocks of one driver, each as a map of label to value.
std::vector<std::map<std::string, std::string>> blocks_of_driver(const std::string &driver)
{
	std::vector<std::map<std::string, std::string>> found;
	for (auto &b : proc_crypto_blocks()) {
		std::map<std::string, std::string> fields;
		// A line has its label padded to 13 columns, then a colon and a space, so the value starts
		// at column 15. The label is trimmed by searching back from column 12: "min keysize" ends
		// at index 10 and gives 11 characters. Lines with nothing past column 15 are skipped.
		for (auto &line : b)
			if (line.size() > 15)
				fields[line.substr(0, line.find_last_not_of(' ', 12) + 1)] = line.substr(15);
		if (fields["driver"] == driver)
			found.push_back(fields);
	}
	return found;
}

TEST_F(Arm64Crypto, ProcCryptoListsTheModes)
{
	auto ctr = blocks_of_driver("ctr-aes-ce");
	ASSERT_EQ(ctr.size(), 2u);
	// The order of the two blocks in the listing is not relied on, so the higher priority is moved
	// to the front. The values are strings, but with three digits each they compare as the numbers
	// would.
	if (ctr[0]["priority"] < ctr[1]["priority"])
		swap(ctr[0], ctr[1]);
	EXPECT_EQ(ctr[0]["priority"], "300");
	EXPECT_EQ(ctr[0]["async"], "yes");
	EXPECT_EQ(ctr[1]["priority"], "299");
	EXPECT_EQ(ctr[1]["async"], "no");
	for (auto &b : ctr) {
		EXPECT_EQ(b["name"], "ctr(aes)");
		EXPECT_EQ(b["blocksize"], "1");
		EXPECT_EQ(b["chunksize"], "16");
		EXPECT_EQ(b["internal"], "no");
	}
	auto cbc = blocks_of_driver("__cbc-aes-ce");
	ASSERT_EQ(cbc.size(), 1u);
	EXPECT_EQ(cbc[0]["internal"], "yes");
	EXPECT_EQ(cbc[0]["name"], "__cbc(aes)");
	auto essiv = blocks_of_driver("essiv-cbc-aes-sha256-ce");
	ASSERT_EQ(essiv.size(), 1u);
	EXPECT_EQ(essiv[0]["priority"], "301");
	for (const char *mac : {"cmac-aes-ce", "xcbc-aes-ce", "cbcmac-aes-ce"}) {
		auto b = blocks_of_driver(mac);
		ASSERT_EQ(b.size(), 1u) << mac;
		EXPECT_EQ(b[0]["priority"], "300") << mac;
	}
	auto aes = blocks_of_driver("aes-ce");
	ASSERT_EQ(aes.size(), 1u);
	EXPECT_EQ(aes[0]["type"], "cipher");
	EXPECT_EQ(aes[0]["min keysize"], "16");
	EXPECT_EQ(aes[0]["max keysize"], "32");
	// The first wrapper transform builds cryptd's instance of the inner mode.
	skcipher_tfm t("cbc-aes-ce");
	auto cryptd = blocks_of_driver("cryptd(__cbc-aes-ce)");
	ASSERT_EQ(cryptd.size(), 1u);
	// cryptd ranks its instance 50 above the algorithm it wraps, here 300. The instance keeps the
	// internal mark of the inner mode, so ordinary lookups do not come across it.
	EXPECT_EQ(cryptd[0]["priority"], "350");
	EXPECT_EQ(cryptd[0]["internal"], "yes");
	EXPECT_EQ(cryptd[0]["async"], "yes");
}

} // namespace
