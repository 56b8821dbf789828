// "cryptd" and the SIMD wrappers over it, with test skciphers that XOR their data and can
// hold the worker inside a request: the per-CPU queue's limit and backlog, freeing a handle
// while its requests wait, the name limits, a wrapper table's undoing, and which path a
// wrapper request takes where SIMD may or may not be used. The hash and AEAD families run
// over the generic SHA-256, HMAC and GCM, queued behind a held skcipher request.
#include <gtest/gtest.h>

#include "peer_helpers.h"

#include <ombri/completion.h>
#include <ombri/sched.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/cryptd.h>
#include <ombri/crypto/hash.h>
#include <ombri/crypto/internal/simd.h>
#include <ombri/irqflags.h>
#include <ombri/preempt.h>
#include <ombri/scatterlist.h>

using namespace crypto_peer;

namespace {

// The test skciphers: XOR with the key byte; the "held" ones wait for the gate first while
// it is closed.
struct xor_skcipher {
	static inline std::atomic<int> exits{0};
	static inline std::atomic<bool> gate_closed{false};
	static inline struct completion gate, entered;

	static int setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int len)
	{
		if (len != 1) {
			crypto_skcipher_set_flags(tfm, CRYPTO_TFM_RES_BAD_KEY_LEN);
			return -EINVAL;
		}
		*(u8 *)crypto_skcipher_ctx(tfm) = key[0];
		return 0;
	}
	static int crypt(struct skcipher_request *req)
	{
		if (gate_closed) {
			complete(&entered);
			wait_for_completion(&gate);
		}
		const u8 k = *(u8 *)crypto_skcipher_ctx(crypto_skcipher_reqtfm(req));
		u8 buf[64];
		scatterwalk_map_and_copy(buf, req->src, 0, req->cryptlen, 0);
		for (unsigned int i = 0; i < req->cryptlen; i++)
			buf[i] ^= k;
		scatterwalk_map_and_copy(buf, req->dst, 0, req->cryptlen, 1);
		return 0;
	}
	static void exit(struct crypto_skcipher *) { exits++; }
	static void fill(struct skcipher_alg *alg, const char *name, const char *driver, bool internal)
	{
		*alg = {};
		crypto_test::set_names(&alg->base, name, driver);
		alg->base.cra_priority = 300;
		alg->base.cra_blocksize = 1;
		alg->base.cra_ctxsize = 1;
		alg->base.cra_flags = internal ? CRYPTO_ALG_INTERNAL : 0;
		alg->min_keysize = alg->max_keysize = 1;
		alg->ivsize = 16;
		alg->setkey = setkey;
		alg->encrypt = alg->decrypt = crypt;
		alg->exit = exit;
	}
};

// Requests of one transform, each with its own buffer; their completions are recorded.
struct request_set {
	struct crypto_skcipher *tfm;
	std::vector<struct skcipher_request *> reqs;
	std::vector<std::vector<int>> seen;
	std::vector<u8> bufs;
	std::vector<struct scatterlist> sgs;
	std::atomic<int> finals{0};
	u8 iv[16] = {};

	request_set(struct crypto_skcipher *t, size_t n) : tfm(t), seen(n), bufs(16 * n), sgs(n)
	{
		for (size_t i = 0; i < n; i++) {
			slots.push_back({this, i});
			auto *r = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request) +
								     crypto_skcipher_reqsize(tfm), GFP_KERNEL);
			skcipher_request_set_tfm(r, tfm);
			sg_init_one(&sgs[i], &bufs[16 * i], 16);
			skcipher_request_set_crypt(r, &sgs[i], &sgs[i], 16, iv);
			reqs.push_back(r);
		}
	}
	~request_set()
	{
		for (auto *r : reqs)
			kfree(r);
	}
	// Identified by the callback's data: a wrapper reports through the copy of the request
	// it handed on, not through the caller's own record.
	struct slot {
		request_set *set;
		size_t i;
	};
	std::vector<slot> slots;
	static void done(struct crypto_async_request *base, int err)
	{
		auto *s = (slot *)base->data;
		s->set->seen[s->i].push_back(err);
		if (err != -EINPROGRESS)
			s->set->finals++;
	}
	int submit(size_t i, u32 flags)
	{
		skcipher_request_set_callback(reqs[i], flags, done, &slots[i]);
		return crypto_skcipher_encrypt(reqs[i]);
	}
	void wait_finals(int n)
	{
		for (int i = 0; i < 10000000 && finals < n; i++)
			yield();
	}
};

struct Cryptd : testing::Test {
	static inline struct skcipher_alg held, plain;
	static void SetUpTestSuite()
	{
		crypto_test::machine_up();
		init_completion(&xor_skcipher::gate);
		init_completion(&xor_skcipher::entered);
		xor_skcipher::fill(&held, "__xor(held)", "__xor-held", true);
		run_task([] { EXPECT_EQ(crypto_register_skcipher(&held), 0); });
	}
};

TEST_F(Cryptd, QueueLimitBacklogAndLateFree)
{
	EXPECT_EQ(cryptd_max_cpu_qlen, 1000u);
	run_task([] {
		struct cryptd_skcipher *c = cryptd_alloc_skcipher("__xor-held", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
		ASSERT_FALSE(IS_ERR(c));
		EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(&c->base)), "cryptd(__xor-held)");
		EXPECT_EQ(crypto_skcipher_tfm(&c->base)->__crt_alg->cra_priority, 350u);
		const u8 key = 0x5a;
		ASSERT_EQ(crypto_skcipher_setkey(&c->base, &key, 1), 0);
		EXPECT_FALSE(cryptd_skcipher_queued(c));
		request_set set(&c->base, 1003);
		// The first request holds the worker; a thousand more fill this CPU's queue.
		reinit_completion(&xor_skcipher::gate);
		reinit_completion(&xor_skcipher::entered);
		xor_skcipher::gate_closed = true;
		EXPECT_EQ(set.submit(0, 0), -EINPROGRESS);
		wait_for_completion(&xor_skcipher::entered);
		for (size_t i = 1; i <= 1000; i++)
			ASSERT_EQ(set.submit(i, 0), -EINPROGRESS) << i;
		EXPECT_EQ(set.submit(1001, 0), -ENOSPC);
		EXPECT_EQ(set.submit(1002, CRYPTO_TFM_REQ_MAY_BACKLOG), -EBUSY);
		EXPECT_TRUE(cryptd_skcipher_queued(c));
		const int exits = xor_skcipher::exits;
		// Freed while they wait: the transform stays until the last one is done.
		cryptd_free_skcipher(c);
		EXPECT_EQ(xor_skcipher::exits, exits);
		xor_skcipher::gate_closed = false;
		complete_all(&xor_skcipher::gate);
		set.wait_finals(1002);
		EXPECT_EQ(set.finals, 1002);
		EXPECT_TRUE(set.seen[1001].empty());
		EXPECT_EQ(set.seen[1002], (std::vector<int>{-EINPROGRESS, 0}));
		for (size_t i = 0; i <= 1000; i++)
			EXPECT_EQ(set.seen[i], std::vector<int>{0}) << i;
		EXPECT_EQ(set.bufs[0], 0x5a);
		for (int i = 0; i < 10000000 && xor_skcipher::exits == exits; i++)
			yield();
		EXPECT_EQ(xor_skcipher::exits, exits + 1);
	});
}

TEST_F(Cryptd, NamesAtTheLimit)
{
	// "cryptd(" + name + ")" fits in 127 characters with a 119-character name, not 120.
	static struct skcipher_alg fits, too_long;
	const std::string n119 = "__" + std::string(117, 'a'), n120 = "__" + std::string(118, 'b');
	xor_skcipher::fill(&fits, "__n119", n119.c_str(), true);
	xor_skcipher::fill(&too_long, "__n120", n120.c_str(), true);
	run_task([&] {
		ASSERT_EQ(crypto_register_skcipher(&fits), 0);
		ASSERT_EQ(crypto_register_skcipher(&too_long), 0);
		struct cryptd_skcipher *c = cryptd_alloc_skcipher(n119.c_str(), CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
		EXPECT_FALSE(IS_ERR(c)) << PTR_ERR(c);
		if (!IS_ERR(c))
			cryptd_free_skcipher(c);
		c = cryptd_alloc_skcipher(n120.c_str(), CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
		EXPECT_EQ(PTR_ERR(c), -EINVAL);
	});
	// The template itself: a name that fits the request but not the instance's driver name.
	static struct skcipher_alg short_name;
	xor_skcipher::fill(&short_name, "__s", std::string(121, 'c').c_str(), true);
	run_task([&] { ASSERT_EQ(crypto_register_skcipher(&short_name), 0); });
	EXPECT_EQ(create_as_manager("cryptd(__s)", CRYPTO_ALG_TYPE_SKCIPHER | CRYPTO_ALG_INTERNAL,
				    CRYPTO_ALG_TYPE_BLKCIPHER_MASK | CRYPTO_ALG_INTERNAL),
		  -ENAMETOOLONG);
	run_task([&] {
		crypto_unregister_skcipher(&fits);
		crypto_unregister_skcipher(&too_long);
		crypto_unregister_skcipher(&short_name);
	});
}

bool has(const char *driver)
{
	bool r = false;
	run_task([&] { r = crypto_has_alg(driver, 0, 0); });
	return r;
}

TEST_F(Cryptd, WrapperNamesOf128CharactersAreRefused)
{
	const std::string n127(127, 'n'), n128(128, 'n');
	struct simd_skcipher_alg *w = nullptr;
	run_task([&] { w = simd_skcipher_create_compat(n128.c_str(), "xor-wrap128", "__xor-held"); });
	EXPECT_EQ(PTR_ERR(w), -ENAMETOOLONG);
	EXPECT_FALSE(has("xor-wrap128"));
	run_task([&] { w = simd_skcipher_create_compat("xor(wrap)", n128.c_str(), "__xor-held"); });
	EXPECT_EQ(PTR_ERR(w), -ENAMETOOLONG);
	run_task([&] { w = simd_skcipher_create_compat(n127.c_str(), "xor-wrap127", "__xor-held"); });
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_TRUE(has("xor-wrap127"));
	run_task([&] { simd_skcipher_free(w); });
	EXPECT_FALSE(has("xor-wrap127"));
	run_task([&] { w = simd_skcipher_create("xor(simd)", "__xor-held"); });
	ASSERT_FALSE(IS_ERR(w));
	EXPECT_TRUE(has("simd-__xor-held"));
	run_task([&] { simd_skcipher_free(w); });
}

TEST_F(Cryptd, ThirdOfFiveWrappersFailingUndoesTheTable)
{
	static struct skcipher_alg five[5], blocker;
	static std::string names[5], drivers[5];
	for (int i = 0; i < 5; i++) {
		names[i] = "__five" + std::to_string(i);
		drivers[i] = "__five" + std::to_string(i) + "-drv";
		xor_skcipher::fill(&five[i], names[i].c_str(), drivers[i].c_str(), true);
	}
	// An algorithm named as the third wrapper's driver: that registration is refused.
	xor_skcipher::fill(&blocker, "five2-drv", "five2-blocker", false);
	struct simd_skcipher_alg *wrappers[5] = {};
	int err = 0;
	run_task([&] {
		ASSERT_EQ(crypto_register_skcipher(&blocker), 0);
		err = simd_register_skciphers_compat(five, 5, wrappers);
	});
	EXPECT_EQ(err, -EEXIST);
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(wrappers[i], nullptr) << i;
		EXPECT_FALSE(has(drivers[i].c_str())) << i;
		if (i != 2)
			EXPECT_FALSE(has(drivers[i].c_str() + 2)) << i;
	}
	run_task([&] { crypto_unregister_skcipher(&blocker); });
}

// A wrapper over the held cipher: its requests in process context run at once; where SIMD
// is off limits, and from an atomic caller while cryptd holds requests of the transform,
// they go through cryptd.
TEST_F(Cryptd, WrapperChoosesItsPath)
{
	struct simd_skcipher_alg *w = nullptr;
	run_task([&] { w = simd_skcipher_create_compat("xor(path)", "xor-path", "__xor-held"); });
	ASSERT_FALSE(IS_ERR(w));
	run_task([] {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher("xor(path)", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "xor-path");
		EXPECT_TRUE(crypto_tfm_alg_type(crypto_skcipher_tfm(tfm)) == CRYPTO_ALG_TYPE_SKCIPHER);
		const u8 key = 0x33;
		ASSERT_EQ(crypto_skcipher_setkey(tfm, &key, 1), 0);
		const u8 bad[2] = {};
		crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_RES_MASK);
		EXPECT_EQ(crypto_skcipher_setkey(tfm, bad, 2), -EINVAL);
		EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
		ASSERT_EQ(crypto_skcipher_setkey(tfm, &key, 1), 0);
		request_set set(tfm, 4);
		EXPECT_EQ(set.submit(0, 0), 0);
		EXPECT_EQ(set.bufs[0], 0x33);
		EXPECT_TRUE(set.seen[0].empty());

		// Interrupts masked: through cryptd, held at the gate.
		reinit_completion(&xor_skcipher::gate);
		reinit_completion(&xor_skcipher::entered);
		xor_skcipher::gate_closed = true;
		unsigned long flags;
		local_irq_save(flags);
		int masked = set.submit(1, 0);
		local_irq_restore(flags);
		EXPECT_EQ(masked, -EINPROGRESS);
		wait_for_completion(&xor_skcipher::entered);
		// Atomic, with cryptd holding one of the transform's: queued behind it.
		local_irq_save(flags);
		EXPECT_EQ(set.submit(2, 0), -EINPROGRESS);
		local_irq_restore(flags);
		preempt_disable();
		int atomic_queued = set.submit(3, 0);
		preempt_enable();
		EXPECT_EQ(atomic_queued, -EINPROGRESS);
		xor_skcipher::gate_closed = false;
		complete_all(&xor_skcipher::gate);
		set.wait_finals(3);
		for (int i = 1; i < 4; i++) {
			EXPECT_EQ(set.seen[i], std::vector<int>{0}) << i;
			EXPECT_EQ(set.bufs[16 * i], 0x33) << i;
		}
		// Nothing queued any more: an atomic caller runs at once.
		for (int i = 0; i < 10000000 && cryptd_skcipher_queued(((struct cryptd_skcipher **)crypto_skcipher_ctx(tfm))[0]); i++)
			yield();
		preempt_disable();
		int atomic_direct = set.submit(0, 0);
		preempt_enable();
		EXPECT_EQ(atomic_direct, 0);
		crypto_free_skcipher(tfm);
	});
	run_task([&] { simd_skcipher_free(w); });
}

// Holds this CPU's cryptd worker inside a request of the held cipher until release().
struct held_worker {
	struct cryptd_skcipher *c = nullptr;
	request_set *set = nullptr;
	void hold()
	{
		c = cryptd_alloc_skcipher("__xor-held", CRYPTO_ALG_INTERNAL, CRYPTO_ALG_INTERNAL);
		ASSERT_FALSE(IS_ERR(c));
		const u8 key = 1;
		ASSERT_EQ(crypto_skcipher_setkey(&c->base, &key, 1), 0);
		set = new request_set(&c->base, 1);
		reinit_completion(&xor_skcipher::gate);
		reinit_completion(&xor_skcipher::entered);
		xor_skcipher::gate_closed = true;
		EXPECT_EQ(set->submit(0, 0), -EINPROGRESS);
		wait_for_completion(&xor_skcipher::entered);
	}
	void release()
	{
		xor_skcipher::gate_closed = false;
		complete_all(&xor_skcipher::gate);
		set->wait_finals(1);
		delete set;
		cryptd_free_skcipher(c);
	}
};

// The completions of one asynchronous request.
struct async_result {
	std::vector<int> seen;
	std::atomic<int> finals{0};
	static void done(struct crypto_async_request *base, int err)
	{
		auto *r = (async_result *)base->data;
		r->seen.push_back(err);
		if (err != -EINPROGRESS)
			r->finals++;
	}
	// The submission's result, or the completion's once it came.
	int wait(int submitted)
	{
		if (submitted != -EINPROGRESS && submitted != -EBUSY)
			return submitted;
		for (int i = 0; i < 10000000 && !finals; i++)
			yield();
		return seen.empty() ? -ETIMEDOUT : seen.back();
	}
};

struct hash_req {
	struct ahash_request *req;
	struct scatterlist sg;
	async_result res;
	explicit hash_req(struct crypto_ahash *tfm)
	{
		req = (struct ahash_request *)kzalloc(sizeof(*req) + crypto_ahash_reqsize(tfm), GFP_KERNEL);
		ahash_request_set_tfm(req, tfm);
		ahash_request_set_callback(req, 0, async_result::done, &res);
	}
	~hash_req() { kfree(req); }
	void data(const bytes &d, u8 *out)
	{
		sg_init_one(&sg, d.data(), (unsigned int)d.size());
		ahash_request_set_crypt(req, &sg, out, (unsigned int)d.size());
	}
	int run(int (*op)(struct ahash_request *))
	{
		res.seen.clear();
		res.finals = 0;
		return res.wait(op(req));
	}
};

bytes sha256_of(const bytes &d)
{
	bytes out(32);
	run_task([&] {
		struct crypto_shash *s = crypto_alloc_shash("sha256-generic", 0, 0);
		SHASH_DESC_ON_STACK(desc, s);
		desc->tfm = s;
		crypto_shash_digest(desc, d.data(), (unsigned int)d.size(), out.data());
		crypto_free_shash(s);
	});
	return out;
}

TEST_F(Cryptd, HashesRunOnTheWorkerAsTheirChild)
{
	std::mt19937 rng(204);
	const bytes data = random_bytes(rng, 3000), want = sha256_of(data);
	run_task([&] {
		struct cryptd_ahash *c = cryptd_alloc_ahash("sha256-generic", 0, 0);
		ASSERT_FALSE(IS_ERR(c));
		struct crypto_tfm *base = crypto_ahash_tfm(&c->base);
		EXPECT_STREQ(crypto_tfm_alg_driver_name(base), "cryptd(sha256-generic)");
		EXPECT_EQ(base->__crt_alg->cra_priority, 150u);
		EXPECT_TRUE(base->__crt_alg->cra_flags & CRYPTO_ALG_ASYNC);
		EXPECT_STREQ(crypto_shash_driver_name(cryptd_ahash_child(c)), "sha256-generic");
		bytes out(32), half(data.begin(), data.begin() + 1000), rest(data.begin() + 1000, data.end());
		hash_req r(&c->base);
		r.data(data, out.data());
		EXPECT_EQ(r.run(crypto_ahash_digest), 0);
		EXPECT_EQ(out, want);
		// In steps, with the state carried out and back in between.
		std::fill(out.begin(), out.end(), 0);
		EXPECT_EQ(r.run(crypto_ahash_init), 0);
		r.data(half, out.data());
		EXPECT_EQ(r.run(crypto_ahash_update), 0);
		std::vector<u8> state(crypto_hash_alg_common(&c->base)->statesize);
		EXPECT_EQ(crypto_ahash_export(r.req, state.data()), 0);
		EXPECT_EQ(crypto_shash_descsize(cryptd_ahash_child(c)) > 0, true);
		memset(cryptd_shash_desc(r.req)->__ctx, 0, crypto_shash_descsize(cryptd_ahash_child(c)));
		EXPECT_EQ(crypto_ahash_import(r.req, state.data()), 0);
		r.data(rest, out.data());
		EXPECT_EQ(r.run(crypto_ahash_finup), 0);
		EXPECT_EQ(out, want);
		// Queued behind a held request: reported queued, freed only after its completion.
		held_worker w;
		w.hold();
		r.data(data, out.data());
		std::fill(out.begin(), out.end(), 0);
		r.res.seen.clear();
		r.res.finals = 0;
		EXPECT_EQ(crypto_ahash_digest(r.req), -EINPROGRESS);
		EXPECT_TRUE(cryptd_ahash_queued(c));
		cryptd_free_ahash(c);
		w.release();
		EXPECT_EQ(r.res.wait(-EINPROGRESS), 0);
		EXPECT_EQ(out, want);
	});
}

TEST_F(Cryptd, KeyedHashWithoutAKeyRefusesInit)
{
	run_task([&] {
		struct cryptd_ahash *c = cryptd_alloc_ahash("hmac(sha256-generic)", 0, 0);
		ASSERT_FALSE(IS_ERR(c));
		hash_req r(&c->base);
		EXPECT_EQ(r.run(crypto_ahash_init), -ENOKEY);
		// With a key the HMAC of RFC 4231's second case.
		ASSERT_EQ(crypto_ahash_setkey(&c->base, (const u8 *)"Jefe", 4), 0);
		const std::string msg = "what do ya want for nothing?";
		bytes out(32), d(msg.begin(), msg.end());
		r.data(d, out.data());
		EXPECT_EQ(r.run(crypto_ahash_digest), 0);
		EXPECT_EQ(out, hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
		cryptd_free_ahash(c);
		// A name whose cryptd form would not fit.
		EXPECT_EQ(PTR_ERR(cryptd_alloc_ahash(std::string(121, 'h').c_str(), 0, 0)), -EINVAL);
		EXPECT_EQ(PTR_ERR(cryptd_alloc_aead(std::string(121, 'a').c_str(), 0, 0)), -EINVAL);
	});
}

struct aead_req {
	struct aead_request *req;
	struct scatterlist sg;
	async_result res;
	u8 iv[12] = {};
	explicit aead_req(struct crypto_aead *tfm)
	{
		req = (struct aead_request *)kzalloc(sizeof(*req) + crypto_aead_reqsize(tfm), GFP_KERNEL);
		aead_request_set_tfm(req, tfm);
		aead_request_set_callback(req, 0, async_result::done, &res);
	}
	~aead_req() { kfree(req); }
	int run(bool enc, bytes &buf, unsigned int assoclen, unsigned int cryptlen)
	{
		sg_init_one(&sg, buf.data(), (unsigned int)buf.size());
		aead_request_set_crypt(req, &sg, &sg, cryptlen, iv);
		aead_request_set_ad(req, assoclen);
		res.seen.clear();
		res.finals = 0;
		return res.wait(enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req));
	}
	int submit(bool enc, bytes &buf, unsigned int assoclen, unsigned int cryptlen)
	{
		sg_init_one(&sg, buf.data(), (unsigned int)buf.size());
		aead_request_set_crypt(req, &sg, &sg, cryptlen, iv);
		aead_request_set_ad(req, assoclen);
		res.seen.clear();
		res.finals = 0;
		return enc ? crypto_aead_encrypt(req) : crypto_aead_decrypt(req);
	}
};

// The generic GCM's driver name, its instance built first by the user's name.
const char *gcm_driver()
{
	struct crypto_aead *g = crypto_alloc_aead("gcm(aes)", 0, CRYPTO_ALG_ASYNC);
	EXPECT_FALSE(IS_ERR(g));
	if (!IS_ERR(g))
		crypto_free_aead(g);
	return "gcm_base(ctr(aes-generic),ghash-generic)";
}

// gcm(aes) through cryptd gives the synchronous GCM's bytes: the empty-text vector of the
// GCM specification (test case 2: a zero key, a zero block), a tag check on decryption, and
// a tag size set through the wrapper.
TEST_F(Cryptd, AeadsRunTheirChildOnTheCallersRequest)
{
	run_task([&] {
		struct cryptd_aead *c = cryptd_alloc_aead(gcm_driver(), 0, 0);
		ASSERT_FALSE(IS_ERR(c)) << PTR_ERR(c);
		struct crypto_tfm *base = crypto_aead_tfm(&c->base);
		EXPECT_STREQ(crypto_tfm_alg_driver_name(base), "cryptd(gcm_base(ctr(aes-generic),ghash-generic))");
		EXPECT_EQ(crypto_aead_ivsize(&c->base), 12u);
		EXPECT_EQ(crypto_aead_maxauthsize(&c->base), 16u);
		const bytes key(16, 0);
		ASSERT_EQ(crypto_aead_setkey(&c->base, key.data(), 16), 0);
		aead_req r(&c->base);
		bytes buf(32, 0);
		EXPECT_EQ(r.run(true, buf, 0, 16), 0);
		EXPECT_EQ(buf, hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
		bytes bad = buf;
		bad[31] ^= 1;
		EXPECT_EQ(r.run(false, bad, 0, 32), -EBADMSG);
		EXPECT_EQ(r.run(false, buf, 0, 32), 0);
		EXPECT_EQ(bytes(buf.begin(), buf.begin() + 16), bytes(16, 0));
		EXPECT_EQ(crypto_aead_setauthsize(&c->base, 8), 0);
		EXPECT_EQ(crypto_aead_authsize(cryptd_aead_child(c)), 8u);
		EXPECT_EQ(crypto_aead_setauthsize(&c->base, 17), -EINVAL);
		ASSERT_EQ(crypto_aead_setauthsize(&c->base, 16), 0);
		// Queued behind a held request, freed before it runs.
		held_worker w;
		w.hold();
		bytes again(32, 0);
		EXPECT_EQ(r.submit(true, again, 0, 16), -EINPROGRESS);
		EXPECT_TRUE(cryptd_aead_queued(c));
		cryptd_free_aead(c);
		w.release();
		EXPECT_EQ(r.res.wait(-EINPROGRESS), 0);
		EXPECT_EQ(again, hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
	});
}

// A test AEAD made internal ("__gcm-held", the generic GCM's operations under another name)
// behind an AEAD wrapper: direct from a task, through cryptd with interrupts masked.
TEST_F(Cryptd, AeadWrapperChoosesItsPath)
{
	static struct aead_alg inner;
	static struct simd_aead_alg *wrappers[1];
	run_task([&] { gcm_driver(); });
	// Each transform does its work on a transform of the generic GCM it holds.
	inner = {};
	inner.ivsize = 12;
	inner.maxauthsize = 16;
	inner.setkey = [](struct crypto_aead *tfm, const u8 *key, unsigned int len) {
		return crypto_aead_setkey(*(struct crypto_aead **)crypto_aead_ctx(tfm), key, len);
	};
	inner.setauthsize = [](struct crypto_aead *tfm, unsigned int n) {
		return crypto_aead_setauthsize(*(struct crypto_aead **)crypto_aead_ctx(tfm), n);
	};
	inner.encrypt = [](struct aead_request *req) {
		struct crypto_aead *tfm = crypto_aead_reqtfm(req), *real = *(struct crypto_aead **)crypto_aead_ctx(tfm);
		aead_request_set_tfm(req, real);
		int err = crypto_aead_encrypt(req);
		aead_request_set_tfm(req, tfm);
		return err;
	};
	inner.decrypt = [](struct aead_request *req) {
		struct crypto_aead *tfm = crypto_aead_reqtfm(req), *real = *(struct crypto_aead **)crypto_aead_ctx(tfm);
		aead_request_set_tfm(req, real);
		int err = crypto_aead_decrypt(req);
		aead_request_set_tfm(req, tfm);
		return err;
	};
	inner.init = [](struct crypto_aead *tfm) {
		struct crypto_aead *real = crypto_alloc_aead("gcm_base(ctr(aes-generic),ghash-generic)", 0, CRYPTO_ALG_ASYNC);
		if (IS_ERR(real))
			return (int)PTR_ERR(real);
		*(struct crypto_aead **)crypto_aead_ctx(tfm) = real;
		crypto_aead_set_reqsize(tfm, crypto_aead_reqsize(real));
		return 0;
	};
	inner.exit = [](struct crypto_aead *tfm) { crypto_free_aead(*(struct crypto_aead **)crypto_aead_ctx(tfm)); };
	crypto_test::set_names(&inner.base, "__gcm(held)", "__gcm-held");
	inner.base.cra_priority = 300;
	inner.base.cra_blocksize = 1;
	inner.base.cra_ctxsize = sizeof(void *);
	inner.base.cra_flags = CRYPTO_ALG_INTERNAL;
	int err = 0;
	run_task([&] { err = simd_register_aeads_compat(&inner, 1, wrappers); });
	ASSERT_EQ(err, 0);
	EXPECT_TRUE(has("gcm-held"));
	run_task([&] {
		struct crypto_aead *tfm = crypto_alloc_aead("gcm(held)", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		struct crypto_tfm *base = crypto_aead_tfm(tfm);
		EXPECT_STREQ(crypto_tfm_alg_driver_name(base), "gcm-held");
		EXPECT_EQ(base->__crt_alg->cra_flags & (CRYPTO_ALG_ASYNC | CRYPTO_ALG_INTERNAL), (u32)CRYPTO_ALG_ASYNC);
		EXPECT_EQ(crypto_aead_maxauthsize(tfm), 16u);
		const bytes key(16, 0);
		ASSERT_EQ(crypto_aead_setkey(tfm, key.data(), 16), 0);
		aead_req r(tfm);
		bytes buf(32, 0);
		EXPECT_EQ(r.submit(true, buf, 0, 16), 0);
		EXPECT_TRUE(r.res.seen.empty());
		EXPECT_EQ(buf, hex("0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"));
		bytes masked_buf(32, 0);
		unsigned long flags;
		local_irq_save(flags);
		const int masked = r.submit(true, masked_buf, 0, 16);
		local_irq_restore(flags);
		EXPECT_EQ(masked, -EINPROGRESS);
		EXPECT_EQ(r.res.wait(masked), 0);
		EXPECT_EQ(masked_buf, buf);
		crypto_free_aead(tfm);
	});
	run_task([&] { simd_unregister_aeads(&inner, 1, wrappers); });
	EXPECT_EQ(wrappers[0], nullptr);
	EXPECT_FALSE(has("gcm-held"));
	// A wrapper name of 128 characters registers nothing.
	struct simd_aead_alg *w = nullptr;
	inner.base.cra_flags = CRYPTO_ALG_INTERNAL;
	run_task([&] {
		ASSERT_EQ(crypto_register_aead(&inner), 0);
		w = simd_aead_create_compat(std::string(128, 'g').c_str(), "gcm-held128", "__gcm-held");
	});
	EXPECT_EQ(PTR_ERR(w), -ENAMETOOLONG);
	EXPECT_FALSE(has("gcm-held128"));
	run_task([&] { crypto_unregister_aead(&inner); });
}

} // namespace
