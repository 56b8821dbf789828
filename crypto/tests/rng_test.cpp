// The random-number generators: the front end and the shared default generator, the HMAC
// DRBG against OpenSSL's HMAC-DRBG over its TEST-RAND parent, the X9.31 generator against
// the A.2.4 steps computed with OpenSSL's AES-128, and the jitter collector with a fake
// cycle counter against a model of the collector.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <functional>

#include "../../lib/tests/console_text.h"
#include "peer_helpers.h"

#include "../../drivers/char/random_internal.h"
#include "../jitterentropy.h"

#include <ombri/arm_arch_timer.h>
#include <ombri/crypto/drbg.h>
#include <ombri/crypto/rng.h>
#include <ombri/errno.h>
#include <ombri/random.h>

using namespace crypto_peer;

namespace {

template <typename F> std::string logged(F fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

// A generator transform held for a test.
struct rng_tfm {
	struct crypto_rng *tfm = nullptr;
	explicit rng_tfm(const char *name)
	{
		run_task([&] {
			struct crypto_rng *t = crypto_alloc_rng(name, 0, 0);
			tfm = IS_ERR(t) ? nullptr : t;
		});
	}
	~rng_tfm()
	{
		if (tfm)
			run_task([&] { crypto_free_rng(tfm); });
	}
	int reset(const bytes *seed)
	{
		int err = 0;
		// Without a seed, the generator's own seed size comes from the pool.
		run_task([&] {
			err = crypto_rng_reset(tfm, seed ? seed->data() : nullptr,
					       seed ? (unsigned)seed->size() : crypto_rng_seedsize(tfm));
		});
		return err;
	}
	int generate(bytes &out, const bytes &addtl = {})
	{
		int err = 0;
		run_task([&] {
			err = crypto_rng_generate(tfm, addtl.empty() ? nullptr : addtl.data(), (unsigned)addtl.size(),
						  out.data(), (unsigned)out.size());
		});
		return err;
	}
	bytes get(size_t n, int *err = nullptr)
	{
		bytes out(n);
		int e = generate(out);
		if (err)
			*err = e;
		else
			EXPECT_EQ(e, 0);
		return out;
	}
	struct drbg_state *drbg() { return drbg_of(tfm); }
};

struct Rng : testing::Test {
	void SetUp() override { crypto_test::machine_up(); }
};

// ---- The front end and the default generator ----

TEST_F(Rng, StdrngIsTheSha256DrbgWithoutPredictionResistance)
{
	rng_tfm t("stdrng");
	ASSERT_TRUE(t.tfm);
	EXPECT_STREQ(crypto_rng_driver_name(t.tfm), "drbg_nopr_hmac_sha256");
	EXPECT_EQ(crypto_rng_tfm(t.tfm)->__crt_alg->cra_priority, 207);
	EXPECT_EQ(crypto_rng_seedsize(t.tfm), 0u);
	rng_tfm a("ansi_cprng");
	ASSERT_TRUE(a.tfm);
	EXPECT_EQ(crypto_rng_seedsize(a.tfm), 48u);
	EXPECT_EQ(crypto_rng_tfm(a.tfm)->__crt_alg->cra_priority, 100);
}

TEST_F(Rng, DefaultGeneratorLivesUntilDeletedWithoutUsers)
{
	run_task([] {
		ASSERT_EQ(crypto_get_default_rng(), 0);
		struct crypto_rng *first = crypto_default_rng;
		ASSERT_TRUE(first);
		EXPECT_STREQ(crypto_rng_driver_name(first), "drbg_nopr_hmac_sha256");
		ASSERT_EQ(crypto_get_default_rng(), 0);
		EXPECT_EQ(crypto_default_rng, first);
		u8 old_out[32], new_out[32];
		EXPECT_EQ(crypto_rng_get_bytes(first, old_out, sizeof(old_out)), 0);
		crypto_put_default_rng();
		// One user left.
		EXPECT_EQ(crypto_del_default_rng(), -EBUSY);
		EXPECT_EQ(crypto_default_rng, first);
		crypto_put_default_rng();
		EXPECT_EQ(crypto_del_default_rng(), 0);
		EXPECT_EQ(crypto_default_rng, nullptr);
		// A fresh one, freshly seeded: one request since its seed.
		ASSERT_EQ(crypto_get_default_rng(), 0);
		ASSERT_TRUE(crypto_default_rng);
		struct drbg_state *drbg = drbg_of(crypto_default_rng);
		EXPECT_NE(drbg->seeded, DRBG_SEED_STATE_UNSEEDED);
		EXPECT_EQ(drbg->reseed_ctr, 1u);
		EXPECT_EQ(crypto_rng_get_bytes(crypto_default_rng, new_out, sizeof(new_out)), 0);
		EXPECT_NE(memcmp(old_out, new_out, sizeof(old_out)), 0);
		crypto_put_default_rng();
		EXPECT_EQ(crypto_del_default_rng(), 0);
	});
}

// A generator of the test's own that keeps the seeds it was given.
struct recording_rng {
	static inline bytes last_seed;
	static inline int seeds;
	static int generate(struct crypto_rng *, const u8 *, unsigned int, u8 *dst, unsigned int dlen)
	{
		memset(dst, 0x5a, dlen);
		return 0;
	}
	static int seed(struct crypto_rng *, const u8 *s, unsigned int slen)
	{
		last_seed.assign(s, s + slen);
		seeds++;
		return 0;
	}
	struct rng_alg alg = {};
	recording_rng(const char *driver, unsigned int seedsize)
	{
		alg.generate = generate;
		alg.seed = seed;
		alg.seedsize = seedsize;
		crypto_copy_name(alg.base.cra_name, "test-rng");
		crypto_copy_name(alg.base.cra_driver_name, driver);
		alg.base.cra_priority = 100;
	}
};

TEST_F(Rng, SeedSizesUpToAPageEighth)
{
	recording_rng big("test-rng-513", 513), fits("test-rng-512", 512);
	run_task([&] {
		EXPECT_EQ(crypto_register_rng(&big.alg), -EINVAL);
		EXPECT_EQ(crypto_register_rng(&fits.alg), 0);
		crypto_unregister_rng(&fits.alg);
	});
	// An array stops at its first refusal and takes back the ones before it.
	struct rng_alg algs[2] = {recording_rng("test-rng-a", 16).alg, recording_rng("test-rng-b", 513).alg};
	run_task([&] {
		EXPECT_EQ(crypto_register_rngs(algs, 2), -EINVAL);
		EXPECT_EQ(crypto_has_alg("test-rng-a", 0, 0), 0);
	});
}

TEST_F(Rng, AnExplicitSeedNeverReadsThePool)
{
	recording_rng r("test-rng-16", 16);
	run_task([&] { ASSERT_EQ(crypto_register_rng(&r.alg), 0); });
	rng_tfm t("test-rng-16");
	ASSERT_TRUE(t.tfm);
	unsigned int level = crng_init_level;
	// The pool from a known state: an early key of zeros, which every read replaces in
	// turn (a ready pool would reseed itself on a timer). What the pool gives after the
	// reset and one kernel task is then the same each time, unless some other kernel
	// thread happened to read it meanwhile: such a read only ever adds to the step's, so
	// a step that reads nothing gives the undisturbed answer in one of a few tries, and a
	// step that reads never does. Each task's start reads the pool too, so every step runs
	// in one task.
	bytes seed = pattern(16, 7);
	auto pool_after = [&](std::function<void()> step) {
		random_test_reset();
		crng_init_level = 1;
		bytes b(16);
		run_task([&] {
			step();
			get_random_bytes(b.data(), 16);
		});
		return b;
	};
	std::map<bytes, int> seen;
	for (int i = 0; i < 5; i++)
		seen[pool_after([] {})]++;
	bytes untouched;
	int most = 0;
	for (auto &[b, n] : seen)
		if (n > most) {
			most = n;
			untouched = b;
		}
	auto reads_nothing = [&](std::function<void()> step) {
		for (int i = 0; i < 5; i++)
			if (pool_after(step) == untouched)
				return true;
		return false;
	};
	ASSERT_TRUE(reads_nothing([] {}));
	// The method sees a read.
	ASSERT_FALSE(reads_nothing([] {
		u8 one;
		get_random_bytes(&one, 1);
	}));
	int err = -1;
	EXPECT_TRUE(reads_nothing([&] { err = crypto_rng_reset(t.tfm, seed.data(), 16); })) << "the pool was read";
	EXPECT_EQ(err, 0);
	EXPECT_EQ(recording_rng::last_seed, seed);
	// Without a seed, one of the generator's seed size comes from the (ready) pool.
	crng_init_level = 2;
	ASSERT_EQ(t.reset(nullptr), 0);
	EXPECT_EQ(recording_rng::last_seed.size(), 16u);
	EXPECT_NE(recording_rng::last_seed, seed);
	crng_init_level = level;
	run_task([&] { crypto_unregister_rng(&r.alg); });
}

// ---- HMAC DRBG ----

struct openssl_drbg {
	EVP_RAND_CTX *parent = nullptr, *drbg = nullptr;
	unsigned int strength;
	openssl_drbg(const char *digest, unsigned int strength_bits, const bytes &entropy, const bytes &nonce,
		     const bytes &pers)
		: strength(strength_bits)
	{
		EVP_RAND *tr = EVP_RAND_fetch(nullptr, "TEST-RAND", nullptr);
		parent = EVP_RAND_CTX_new(tr, nullptr);
		EVP_RAND_free(tr);
		unsigned int ps = 256;
		OSSL_PARAM p1[] = {OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &ps), OSSL_PARAM_END};
		EXPECT_EQ(EVP_RAND_CTX_set_params(parent, p1), 1);
		OSSL_PARAM p2[] = {OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, (void *)entropy.data(),
								     entropy.size()),
				   OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_NONCE, (void *)nonce.data(),
								     nonce.size()),
				   OSSL_PARAM_END};
		EXPECT_EQ(EVP_RAND_CTX_set_params(parent, p2), 1);
		EXPECT_EQ(EVP_RAND_instantiate(parent, ps, 0, nullptr, 0, nullptr), 1);
		EVP_RAND *hr = EVP_RAND_fetch(nullptr, "HMAC-DRBG", nullptr);
		drbg = EVP_RAND_CTX_new(hr, parent);
		EVP_RAND_free(hr);
		OSSL_PARAM p3[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_MAC, (char *)"HMAC", 0),
				   OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_DIGEST, (char *)digest, 0),
				   OSSL_PARAM_END};
		EXPECT_EQ(EVP_RAND_CTX_set_params(drbg, p3), 1);
		EXPECT_EQ(EVP_RAND_instantiate(drbg, strength, 0, pers.data(), pers.size(), nullptr), 1);
	}
	~openssl_drbg()
	{
		EVP_RAND_CTX_free(drbg);
		EVP_RAND_CTX_free(parent);
	}
	bytes generate(size_t n, const bytes &addtl = {})
	{
		bytes out(n);
		EXPECT_EQ(EVP_RAND_generate(drbg, out.data(), n, strength, 0, addtl.data(), addtl.size()), 1);
		return out;
	}
};

struct drbg_case {
	const char *driver, *digest;
	unsigned int strength_bits, entropy_len, nonce_len;
};
const drbg_case nopr_cores[] = {
	{"drbg_nopr_hmac_sha1", "SHA1", 128, 16, 8},
	{"drbg_nopr_hmac_sha384", "SHA384", 256, 32, 16},
	{"drbg_nopr_hmac_sha512", "SHA512", 256, 32, 16},
	{"drbg_nopr_hmac_sha256", "SHA256", 256, 32, 16},
};

bytes cat(const bytes &a, const bytes &b)
{
	bytes r = a;
	r.insert(r.end(), b.begin(), b.end());
	return r;
}

TEST_F(Rng, DrbgEqualsOpenSslHmacDrbg)
{
	std::mt19937 gen(101);
	for (const drbg_case &c : nopr_cores) {
		// OpenSSL puts a personalisation string of its own in place of none, so every
		// case gives one.
		for (size_t pers_len : {1ul, 37ul, 200ul}) {
			bytes entropy = random_bytes(gen, c.entropy_len), nonce = random_bytes(gen, c.nonce_len);
			bytes pers = random_bytes(gen, pers_len), addtl1 = random_bytes(gen, 32),
			      addtl2 = random_bytes(gen, pers_len == 37 ? 0 : 77);
			openssl_drbg peer(c.digest, c.strength_bits, entropy, nonce, pers);
			bytes want1 = peer.generate(100, addtl1), want2 = peer.generate(65, addtl2);

			rng_tfm t(c.driver);
			ASSERT_TRUE(t.tfm) << c.driver;
			bytes test_entropy = cat(entropy, nonce);
			run_task([&] { crypto_rng_set_entropy(t.tfm, test_entropy.data(), (unsigned)test_entropy.size()); });
			ASSERT_EQ(t.reset(&pers), 0) << c.driver;
			EXPECT_EQ(t.drbg()->seeded, DRBG_SEED_STATE_FULL);
			EXPECT_EQ(t.drbg()->jent, nullptr) << "test entropy leaves the Jitter RNG out";
			bytes got1(100), got2(65);
			ASSERT_EQ(t.generate(got1, addtl1), 0);
			ASSERT_EQ(t.generate(got2, addtl2), 0);
			EXPECT_EQ(got1, want1) << c.driver << " personalisation " << pers_len;
			EXPECT_EQ(got2, want2) << c.driver << " personalisation " << pers_len;
		}
	}
}

TEST_F(Rng, LargeRequestsComeIn64KiBSlices)
{
	std::mt19937 gen(102);
	bytes entropy = random_bytes(gen, 32), nonce = random_bytes(gen, 16), pers = random_bytes(gen, 8);
	openssl_drbg peer("SHA256", 256, entropy, nonce, pers);
	bytes want;
	for (size_t n : {65536ul, 65536ul, 65536ul, 3392ul})
		want = cat(want, peer.generate(n));

	rng_tfm t("drbg_nopr_hmac_sha256");
	ASSERT_TRUE(t.tfm);
	bytes test_entropy = cat(entropy, nonce);
	run_task([&] { crypto_rng_set_entropy(t.tfm, test_entropy.data(), (unsigned)test_entropy.size()); });
	ASSERT_EQ(t.reset(&pers), 0);
	size_t before = t.drbg()->reseed_ctr;
	bytes got = t.get(200000);
	EXPECT_EQ(t.drbg()->reseed_ctr, before + 4);
	EXPECT_TRUE(got == want);
}

TEST_F(Rng, BadRequestsAreRefused)
{
	rng_tfm t("drbg_nopr_hmac_sha256");
	ASSERT_TRUE(t.tfm);
	bytes out(16);
	// Not yet instantiated.
	EXPECT_EQ(t.generate(out), -EINVAL);
	ASSERT_EQ(t.reset(nullptr), 0);
	run_task([&] {
		EXPECT_EQ(crypto_rng_generate(t.tfm, nullptr, 0, out.data(), 0), -EINVAL);
		EXPECT_EQ(crypto_rng_generate(t.tfm, nullptr, 0, nullptr, 16), -EINVAL);
		EXPECT_EQ(crypto_rng_generate(t.tfm, nullptr, 5, out.data(), 16), -EINVAL);
		EXPECT_EQ(crypto_rng_generate(t.tfm, nullptr, 0, out.data(), 16), 0);
	});
}

TEST_F(Rng, PartialSeedReseedsAfterFiftyRequestsOrWhenThePoolIsReady)
{
	unsigned int level = crng_init_level;
	crng_init_level = 1;
	rng_tfm t("drbg_nopr_hmac_sha256");
	ASSERT_TRUE(t.tfm);
	ASSERT_EQ(t.reset(nullptr), 0);
	EXPECT_EQ(t.drbg()->seeded, DRBG_SEED_STATE_PARTIAL);
	EXPECT_EQ(t.drbg()->reseed_threshold, 50u);
	for (int i = 0; i < 50; i++)
		t.get(16);
	// Fifty requests on the partial seed...
	EXPECT_EQ(t.drbg()->reseed_ctr, 51u);
	// ...and the next one reseeds first, partially again while the pool is not ready.
	t.get(16);
	EXPECT_EQ(t.drbg()->reseed_ctr, 2u);
	EXPECT_EQ(t.drbg()->seeded, DRBG_SEED_STATE_PARTIAL);
	t.get(16);
	EXPECT_EQ(t.drbg()->reseed_ctr, 3u);
	// The first request after the pool is ready reseeds from it alone.
	crng_init_level = 2;
	t.get(16);
	EXPECT_EQ(t.drbg()->seeded, DRBG_SEED_STATE_FULL);
	EXPECT_EQ(t.drbg()->reseed_ctr, 2u);
	EXPECT_EQ(t.drbg()->reseed_threshold, 1u << 20);
	t.get(16);
	EXPECT_EQ(t.drbg()->reseed_ctr, 3u);
	crng_init_level = level;
}

TEST_F(Rng, PredictionResistanceReseedsBeforeEveryRequest)
{
	std::mt19937 gen(103);
	bytes test_entropy = random_bytes(gen, 48), addtl = random_bytes(gen, 20);
	rng_tfm pr("drbg_pr_hmac_sha256"), nopr("drbg_nopr_hmac_sha256");
	ASSERT_TRUE(pr.tfm && nopr.tfm);
	for (rng_tfm *t : {&pr, &nopr}) {
		run_task([&] { crypto_rng_set_entropy(t->tfm, test_entropy.data(), (unsigned)test_entropy.size()); });
		ASSERT_EQ(t->reset(nullptr), 0);
	}
	EXPECT_TRUE(pr.drbg()->pr);
	EXPECT_FALSE(nopr.drbg()->pr);
	for (int i = 0; i < 3; i++) {
		bytes a(32), b(32);
		ASSERT_EQ(pr.generate(a, addtl), 0);
		ASSERT_EQ(nopr.generate(b, addtl), 0);
		EXPECT_EQ(pr.drbg()->reseed_ctr, 2u) << i;
		EXPECT_EQ(nopr.drbg()->reseed_ctr, 2u + i) << i;
		EXPECT_NE(a, b);
	}
	// The additional input of a prediction-resistant request feeds its reseed, which is
	// the update a plain request with it would start with: the state after one request
	// with input A equals that of a fresh instance seeded with the same entropy followed
	// by A as its personalisation.
	rng_tfm p1("drbg_pr_hmac_sha256"), p2("drbg_nopr_hmac_sha256");
	for (rng_tfm *t : {&p1, &p2})
		run_task([&] { crypto_rng_set_entropy(t->tfm, test_entropy.data(), (unsigned)test_entropy.size()); });
	ASSERT_EQ(p1.reset(nullptr), 0);
	ASSERT_EQ(p2.reset(nullptr), 0);
	bytes a(40), b(40);
	ASSERT_EQ(p1.generate(a, addtl), 0);
	// Reseeding p2 by hand with A as personalisation, then a request without input.
	ASSERT_EQ(p2.reset(&addtl), 0);
	ASSERT_EQ(p2.generate(b), 0);
	EXPECT_EQ(a, b);
}

TEST_F(Rng, WithoutJitterTheDrbgSeedsFromThePoolAlone)
{
	run_task([] { ASSERT_EQ(crypto_has_alg("jitterentropy_rng", 0, 0), 0); });
	rng_tfm t("drbg_nopr_hmac_sha512");
	ASSERT_TRUE(t.tfm);
	std::string log = logged([&] { ASSERT_EQ(t.reset(nullptr), 0); });
	EXPECT_NE(log.find("DRBG: Continuing without Jitter RNG\n"), std::string::npos) << log;
	EXPECT_EQ(t.drbg()->jent, nullptr);
	EXPECT_EQ(t.drbg()->seeded, rng_is_initialized() ? DRBG_SEED_STATE_FULL : DRBG_SEED_STATE_PARTIAL);
	bytes a = t.get(64), b = t.get(64);
	EXPECT_NE(a, b);
	// A reseed keeps the instance: nothing is allocated again, nothing printed.
	log = logged([&] { ASSERT_EQ(t.reset(nullptr), 0); });
	EXPECT_EQ(log.find("Jitter"), std::string::npos) << log;
}

// ---- X9.31 ----

bytes aes128(const bytes &key, const bytes &in)
{
	EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
	EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	bytes out(16);
	int n = 0;
	EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16), 1);
	EVP_CIPHER_CTX_free(ctx);
	return out;
}

bytes xor16(const bytes &a, const bytes &b)
{
	bytes r(16);
	for (int i = 0; i < 16; i++)
		r[i] = a[i] ^ b[i];
	return r;
}

// The A.2.4 blocks for the given successive DT values: I = E(DT), R = E(I ^ V),
// V = E(R ^ I).
bytes x931_stream(const bytes &key, bytes v, const std::vector<bytes> &dts)
{
	bytes out;
	for (const bytes &dt : dts) {
		bytes i = aes128(key, dt);
		bytes r = aes128(key, xor16(i, v));
		v = aes128(key, xor16(r, i));
		out = cat(out, r);
	}
	return out;
}

TEST_F(Rng, AnsiGeneratorRefusesUntilSeeded)
{
	rng_tfm t("ansi_cprng");
	ASSERT_TRUE(t.tfm);
	int err = 0;
	bytes out = t.get(16, &err);
	EXPECT_EQ(err, -EINVAL);
	bytes v = hex("000102030405060708090a0b0c0d0e0f"), key = hex("2b7e151628aed2a6abf7158809cf4f3c");
	bytes short_seed = cat(v, bytes(key.begin(), key.end() - 1));
	EXPECT_EQ(t.reset(&short_seed), -EINVAL);
	t.get(16, &err);
	EXPECT_EQ(err, -EINVAL);
	// 32 bytes: V and key, DT zero.
	bytes seed = cat(v, key);
	ASSERT_EQ(t.reset(&seed), 0);
	EXPECT_EQ(t.get(32), x931_stream(key, v, {bytes(16, 0), hex("00000000000000000000000000000001")}));
	// 48 bytes: DT too.
	bytes dt = hex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
	bytes full = cat(seed, dt);
	ASSERT_EQ(t.reset(&full), 0);
	EXPECT_EQ(t.get(32), x931_stream(key, v, {dt, hex("f0e1d2c3b4a5968778695a4b3c2d1e10")}));
}

TEST_F(Rng, AnsiGeneratorUsesUpPartialBlocksAndCarriesDt)
{
	rng_tfm t("ansi_cprng");
	ASSERT_TRUE(t.tfm);
	bytes v = hex("80000000000000000000000000000000"), key = hex("000102030405060708090a0b0c0d0e0f");
	bytes dt = hex("00ffffffffffffffffffffffffffffff");
	bytes seed = cat(cat(v, key), dt);
	ASSERT_EQ(t.reset(&seed), 0);
	bytes want = x931_stream(key, v,
				 {dt, hex("01000000000000000000000000000000"), hex("01000000000000000000000000000001"),
				  hex("01000000000000000000000000000002"), hex("01000000000000000000000000000003"),
				  hex("01000000000000000000000000000004"), hex("01000000000000000000000000000005")});
	bytes got;
	for (size_t n : {1ul, 15ul, 16ul, 17ul, 33ul})
		got = cat(got, t.get(n));
	ASSERT_EQ(got.size(), 82u);
	EXPECT_EQ(got, bytes(want.begin(), want.begin() + 82));
	// The rest of the sixth block, then the seventh.
	EXPECT_EQ(t.get(14), bytes(want.begin() + 82, want.begin() + 96));
	EXPECT_EQ(t.get(16), bytes(want.begin() + 96, want.end()));
}

// ---- Jitter entropy ----

// A cycle counter the test drives: a function of the read's index.
struct fake_counter {
	static inline std::function<u64(u64)> fn;
	static inline u64 reads;
	static u64 read(void) { return fn(reads++); }
	u64 (*saved)(void);
	explicit fake_counter(std::function<u64(u64)> f)
	{
		fn = std::move(f);
		reads = 0;
		saved = arch_timer_read_counter;
		arch_timer_read_counter = read;
	}
	~fake_counter() { arch_timer_read_counter = saved; }
};

// Time that moves by an irregular amount on every read.
u64 irregular(u64 n)
{
	u64 t = 0x100000;
	static std::vector<u64> stamps;
	while (stamps.size() <= n) {
		u64 prev = stamps.empty() ? t : stamps.back();
		u64 x = stamps.size() * 0x9e3779b97f4a7c15ull;
		x ^= x >> 29;
		x *= 0xbf58476d1ce4e5b9ull;
		x ^= x >> 32;
		stamps.push_back(prev + 40 + x % 977);
	}
	return stamps[n];
}

// A health-test round reads the counter three times: its first stamp, the fold's shuffle
// and its second stamp. Rounds start 100000 apart, and the round's delta is chosen.
std::function<u64(u64)> rounds_with(std::function<u64(u64 round)> delta)
{
	return [delta](u64 n) {
		u64 t1 = 1000000 + (n / 3) * 100000;
		return n % 3 == 0 ? t1 : n % 3 == 1 ? t1 + 1 : t1 + delta(n / 3);
	};
}

u64 mix(u64 x)
{
	x *= 0x9e3779b97f4a7c15ull;
	x ^= x >> 31;
	return x;
}

// Irregular deltas, a multiple of 100 in the first `coarse` counted rounds only.
std::function<u64(u64)> coarse_rounds(unsigned int coarse)
{
	return rounds_with([coarse](u64 r) {
		u64 d = 100 * (1 + mix(r) % 500);
		return r >= 100 && r - 100 < coarse ? d : d + 1 + mix(r + 7777) % 99;
	});
}

TEST_F(Rng, JitterHealthTestVerdicts)
{
	struct {
		const char *what;
		std::function<u64(u64)> timer;
		int code;
		u64 reads;
	} cases[] = {
		// Every read the same: the first round sees no time pass (three reads: the two
		// stamps and the fold's shuffle).
		{"constant", [](u64) { return 0x5555ull; }, 2, 3},
		// Exact multiples of 100 in all 300 counted rounds (the fold's read lies between).
		{"steps of 100", [](u64 n) { return 1000 + 100 * n; }, 2, 1200},
		// A constant delta is stuck in every round, but no multiple of 100.
		{"steps of 7", [](u64 n) { return 1000 + 7 * n; }, 8, 1200},
		{"irregular", irregular, 0, 1200},
		// Three backward steps among the counted rounds pass, a fourth fails.
		{"three backward", [](u64 n) { return (n % 3 == 2 && n / 3 >= 200 && n / 3 < 203) ? 5 : irregular(n); }, 0, 1200},
		{"four backward", [](u64 n) { return (n % 3 == 2 && n / 3 >= 200 && n / 3 < 204) ? 5 : irregular(n); }, 3, 1200},
		// Up to 270 of the 300 counted deltas may be multiples of 100.
		{"270 coarse", coarse_rounds(270), 0, 1200},
		{"271 coarse", coarse_rounds(271), 2, 1200},
		// Deltas in arithmetic progression: the second difference is constant, so the
		// third is zero and every round is stuck.
		{"arithmetic deltas", rounds_with([](u64 r) { return 1001 + 3 * r; }), 8, 1200},
		// Backward steps in the priming rounds do not count.
		{"backward while priming", [](u64 n) { return (n % 3 == 2 && n / 3 < 50) ? 5 : irregular(n); }, 0, 1200},
	};
	for (auto &c : cases) {
		fake_counter counter(c.timer);
		EXPECT_EQ(jent_entropy_init(), c.code) << c.what;
		EXPECT_EQ(fake_counter::reads, c.reads) << c.what;
	}
}

TEST_F(Rng, JitterFailingTheHealthTestRegistersNothing)
{
	fake_counter counter([](u64 n) { return 1000 + 100 * n; });
	int err = 0;
	std::string log = logged([&] { run_task([&] { err = jent_mod_init(); }); });
	EXPECT_EQ(err, -EFAULT);
	EXPECT_NE(log.find("jitterentropy: Initialization failed with host not compliant with requirements: 2\n"),
		  std::string::npos)
		<< log;
	run_task([] {
		struct crypto_rng *t = crypto_alloc_rng("jitterentropy_rng", 0, 0);
		EXPECT_EQ(crypto_test::err_of(t), -ENOENT);
	});
}

TEST_F(Rng, JitterPassingTheHealthTestFeedsTheDrbg)
{
	fake_counter counter(irregular);
	int err = 0;
	run_task([&] { err = jent_mod_init(); });
	ASSERT_EQ(err, 0);
	{
		rng_tfm j("jitterentropy_rng");
		ASSERT_TRUE(j.tfm);
		EXPECT_EQ(crypto_rng_tfm(j.tfm)->__crt_alg->cra_priority, 100);
		bytes any = pattern(9, 1);
		EXPECT_EQ(j.reset(&any), 0);
		rng_tfm d("drbg_nopr_hmac_sha256");
		ASSERT_TRUE(d.tfm);
		std::string log = logged([&] { ASSERT_EQ(d.reset(nullptr), 0); });
		EXPECT_EQ(log.find("Jitter"), std::string::npos) << log;
		EXPECT_NE(d.drbg()->jent, nullptr);
		d.get(100);
	}
	run_task([] { jent_mod_exit(); });
}

// The collector as described: what the test expects its pool and its memory area to be.
struct jent_model {
	u64 pool = 0, last = 0, delta1 = 0;
	s64 delta2 = 0;
	bytes mem = bytes(2048);
	u32 index = 0;
	u64 accesses = 0, generations = 0;

	u64 shuffle(unsigned int bits)
	{
		u64 t = fake_counter::fn(model_reads++) ^ pool, s = 0;
		for (unsigned int g = 0; g < 64; g += bits)
			s ^= (t >> g) & ((1ull << bits) - 1);
		return s + 1;
	}
	void fold(u64 t)
	{
		u64 n = shuffle(4), v = 0;
		static const int taps[] = {63, 60, 55, 30, 27, 22};
		for (u64 j = 0; j < n; j++) {
			v = pool;
			for (int i = 0; i < 64; i++) {
				u64 b = (t >> i) & 1;
				for (int tap : taps)
					b ^= (v >> tap) & 1;
				v = (v << 1) ^ b;
			}
		}
		pool = v;
	}
	bool measure()
	{
		u64 n = 128 + shuffle(7);
		for (u64 k = 0; k < n; k++, accesses++) {
			mem[index]++;
			index = (index + 31) % 2048;
		}
		u64 t = fake_counter::fn(model_reads++), d = t - last;
		last = t;
		fold(d);
		s64 d2 = (s64)(delta1 - d), d3 = d2 - delta2;
		delta1 = d;
		delta2 = d2;
		return !d || !d2 || !d3;
	}
	void generate()
	{
		measure();
		for (int good = 0; good < 64;)
			good += !measure();
		generations++;
	}
	u64 model_reads = 0;
};

TEST_F(Rng, JitterOutputAndNoiseAreaMatchTheModel)
{
	// Called from the test's own thread: a kernel task's start and end read the counter too.
	fake_counter counter(irregular);
	struct jent_collector *ec = jent_collector_alloc(0, 0);
	ASSERT_TRUE(ec);
	EXPECT_EQ(ec->oversampling, 1u);
	EXPECT_EQ(ec->mem_blocks * ec->mem_block_size, 2048u);
	u64 alloc_reads = fake_counter::reads;
	bytes out(13);
	EXPECT_EQ(jent_read_entropy(ec, out.data(), 13), 0);

	jent_model m;
	m.generate(); // the collector's priming generation
	EXPECT_EQ(m.model_reads, alloc_reads);
	m.generate();
	bytes want(8);
	for (int i = 0; i < 8; i++)
		want[i] = (u8)(m.pool >> (8 * i));
	m.generate();
	for (int i = 0; i < 5; i++)
		want.push_back((u8)(m.pool >> (8 * i)));
	// 13 bytes: two generations, 8 + 5 bytes of the pool.
	EXPECT_EQ(out, want);
	EXPECT_EQ(fake_counter::reads, m.model_reads);
	EXPECT_EQ(ec->pool, m.pool);
	// The memory area holds exactly the accesses the shuffles chose (no byte wrapped).
	EXPECT_EQ(bytes(ec->noise_mem, ec->noise_mem + 2048), m.mem);
	u64 sum = 0;
	for (int i = 0; i < 2048; i++)
		sum += ec->noise_mem[i];
	EXPECT_EQ(sum, m.accesses);
	EXPECT_GE(m.accesses, 3u * 65 * 129);
	EXPECT_EQ(ec->mem_index, m.index);
	jent_collector_free(ec);

	// Without the memory area only the fold's and the stamp's reads remain.
	fake_counter again(irregular);
	ec = jent_collector_alloc(1, JENT_DISABLE_MEMORY_ACCESS);
	ASSERT_TRUE(ec);
	EXPECT_EQ(ec->noise_mem, nullptr);
	EXPECT_LT(fake_counter::reads, alloc_reads);
	EXPECT_EQ(jent_read_entropy(nullptr, out.data(), 1), -1);
	jent_collector_free(ec);
}

} // namespace
