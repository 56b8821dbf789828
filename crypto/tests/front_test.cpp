// The AEAD and ahash front ends: key and tag-size rules, the checks before an algorithm
// runs, aligned key copies, the IV-generator base; ahash registration rules, the hash walk's
// page steps, the adapter over a shash, and the redirect of an unaligned result through an
// asynchronous algorithm that completes later.
#include <gtest/gtest.h>
#include <sanitizer/asan_interface.h>

#include "async_template.h"
#include "crypto_fixture.h"

#include <ombri/crypto/aead.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>

using namespace crypto_test;

namespace {

using bytes = std::vector<u8>;

struct Front : testing::Test {
	void SetUp() override { machine_up(); }
};

// Static, because the algorithm's operations get no pointer to the test. The values stay from one
// use to the next, so the counters are cleared before they are relied on. key_at keeps an address
// whose buffer is already freed when the test looks at it.
struct aead_log {
	static inline int encrypts, decrypts;
	static inline unsigned long key_align;
	static inline const u8 *key_at;
};
int taead_setkey(struct crypto_aead *, const u8 *key, unsigned int keylen)
{
	aead_log::key_align = (unsigned long)key & 3;
	aead_log::key_at = key;
	return 0;
}
int taead_encrypt(struct aead_request *) { return aead_log::encrypts++, 0; }
int taead_decrypt(struct aead_request *) { return aead_log::decrypts++, 0; }

struct test_aead {
	struct aead_alg alg = {};
	test_aead(const char *driver, unsigned int ivsize, unsigned int maxauthsize)
	{
		alg.setkey = taead_setkey;
		alg.encrypt = taead_encrypt;
		alg.decrypt = taead_decrypt;
		alg.ivsize = ivsize;
		alg.maxauthsize = maxauthsize;
		set_names(&alg.base, driver, driver);
		alg.base.cra_blocksize = 1;
		alg.base.cra_alignmask = 3;
		alg.base.cra_priority = 100;
	}
};

struct aead_tfm {
	struct crypto_aead *tfm = nullptr;
	explicit aead_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_aead(name, 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
	}
	~aead_tfm()
	{
		if (!IS_ERR(tfm))
			run_task([&] { crypto_free_aead(tfm); });
	}
	// The algorithm's request context follows the struct, so the size depends on the transform.
	// Data and IV may be null because the test algorithm touches neither. The caller releases the
	// request with kfree.
	struct aead_request *request(unsigned int cryptlen)
	{
		auto *req = (struct aead_request *)kzalloc(sizeof(struct aead_request) + crypto_aead_reqsize(tfm),
							   GFP_KERNEL);
		aead_request_set_tfm(req, tfm);
		aead_request_set_crypt(req, nullptr, nullptr, cryptlen, nullptr);
		return req;
	}
};

TEST_F(Front, AeadKeysAndTags)
{
	test_aead a("taead16", 12, 16), z("taead0", 12, 0);
	run_task([&] {
		EXPECT_EQ(crypto_register_aead(&a.alg), 0);
		EXPECT_EQ(crypto_register_aead(&z.alg), 0);
	});
	{
		// The inner block frees the transform before the algorithm is unregistered at the end of
		// the test.
		aead_tfm t("taead16");
		EXPECT_EQ(crypto_aead_authsize(t.tfm), 16u) << "starts with the largest tag";
		struct aead_request *req = t.request(32);
		aead_log::encrypts = aead_log::decrypts = 0;
		EXPECT_EQ(crypto_aead_encrypt(req), -ENOKEY);
		EXPECT_EQ(crypto_aead_decrypt(req), -ENOKEY);

		alignas(8) u8 key[24];
		for (int i = 0; i < 24; i++)
			key[i] = (u8)(0xa0 + i);
		// key is aligned to 8 bytes, so key + 1 is sure to break the algorithm's alignment mask of
		// 3 and force a copy.
		EXPECT_EQ(crypto_aead_setkey(t.tfm, key + 1, 16), 0);
		EXPECT_EQ(aead_log::key_align, 0u) << "an odd key reaches setkey aligned";
		EXPECT_NE(aead_log::key_at, key + 1);
		// The copy was wiped before it was freed: none of the key's last bytes are left in it.
		// (The allocator poisons freed objects; the look is the test's only.)
		int left = 0;
		__asan_unpoison_memory_region(aead_log::key_at, 16);
		// The copy starts at key + 1, so its byte 8 is compared with key[9], 0xa9, and its byte 15
		// with key[16], 0xb0. Nothing that allocates should come between setkey and this look, or
		// the memory could hold another object.
		for (int i = 8; i < 16; i++)
			left += aead_log::key_at[i] == key[1 + i];
		__asan_poison_memory_region(aead_log::key_at, 16);
		EXPECT_EQ(left, 0);
		EXPECT_EQ(crypto_aead_encrypt(req), 0);

		// Where the maximum isn't zero, a tag of zero bytes is refused just like one above the
		// maximum, and a refused size leaves the old one in force.
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 0), -EINVAL);
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 17), -EINVAL);
		EXPECT_EQ(crypto_aead_authsize(t.tfm), 16u);
		// Shorter than the tag: refused before the algorithm runs.
		req->cryptlen = 15;
		EXPECT_EQ(crypto_aead_decrypt(req), -EINVAL);
		EXPECT_EQ(aead_log::decrypts, 0);
		// For decryption cryptlen counts the tag too, so 16 bytes are an empty message with its
		// tag. Once the tag is cut to 8 bytes below, a cryptlen of 8 passes by the same rule.
		req->cryptlen = 16;
		EXPECT_EQ(crypto_aead_decrypt(req), 0);
		EXPECT_EQ(aead_log::decrypts, 1);
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 8), 0);
		req->cryptlen = 8;
		EXPECT_EQ(crypto_aead_decrypt(req), 0);
		kfree(req);
	}
	{
		aead_tfm t("taead0");
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 0), 0) << "no tag where the maximum is none";
	}
	run_task([&] {
		crypto_unregister_aead(&z.alg);
		crypto_unregister_aead(&a.alg);
	});
}

TEST_F(Front, AeadSizesAreLimited)
{
	// IV, tag and chunk sizes may each be 512 at most: the rows take each to its limit and one
	// past it.
	struct {
		unsigned int iv, tag, chunk;
		int want;
	} cases[] = {{512, 16, 0, 0}, {513, 16, 0, -EINVAL}, {12, 513, 0, -EINVAL}, {12, 16, 513, -EINVAL},
		     {12, 512, 512, 0}};
	for (auto &c : cases) {
		// A fresh algorithm for each case, since registration writes to it: a chunksize of 0 comes
		// back as 1.
		test_aead a("taead-size", c.iv, c.tag);
		a.alg.chunksize = c.chunk;
		run_task([&] {
			EXPECT_EQ(crypto_register_aead(&a.alg), c.want) << c.iv << "/" << c.tag << "/" << c.chunk;
			if (!c.want) {
				EXPECT_EQ(a.alg.chunksize, c.chunk ? c.chunk : 1u);
				crypto_unregister_aead(&a.alg);
			}
		});
	}
}

// The IV-generator base under a test template that only passes requests on.
int geniv_encrypt(struct aead_request *) { return 0; }
struct geniv_template {
	struct crypto_template tmpl = {};
	static int create(struct crypto_template *tmpl, struct rtattr **tb)
	{
		// The instance is create's to free until aead_register_instance succeeds. After that it is
		// released through inst->free, which therefore has to be set before registering.
		struct aead_instance *inst = aead_geniv_alloc(tmpl, tb, 0, 0);
		if (IS_ERR(inst))
			return (int)PTR_ERR(inst);
		inst->alg.encrypt = geniv_encrypt;
		inst->alg.decrypt = geniv_encrypt;
		inst->alg.init = aead_init_geniv;
		inst->alg.exit = aead_exit_geniv;
		inst->alg.base.cra_ctxsize += inst->alg.ivsize;
		inst->free = aead_geniv_free;
		int err = aead_register_instance(tmpl, inst);
		if (err)
			aead_geniv_free(inst);
		return err;
	}
	geniv_template()
	{
		memcpy(tmpl.name, "tgeniv", 7);
		tmpl.create = create;
		run_task([this] { EXPECT_EQ(crypto_register_template(&tmpl), 0); });
	}
	~geniv_template()
	{
		run_task([this] { crypto_unregister_template(&tmpl); });
	}
	// What the base gives for name, called as the manager calls the template.
	int alloc_for(const char *name)
	{
		// Builds the attributes by hand: the name is parsed into p, and the type attribute, which
		// asks for an AEAD, goes into tb[0]. p has to stay until the instance is freed, as p->tb
		// is handed to aead_geniv_alloc.
		auto *p = (struct cryptomgr_build_request *)kzalloc(sizeof(struct cryptomgr_build_request), GFP_KERNEL);
		EXPECT_EQ(cryptomgr_parse_name(name, p), 0);
		p->type_attr.attr.rta_len = sizeof(p->type_attr);
		p->type_attr.attr.rta_type = CRYPTOA_TYPE;
		p->type_attr.data.type = CRYPTO_ALG_TYPE_AEAD;
		p->type_attr.data.mask = CRYPTO_ALG_TYPE_MASK;
		p->tb[0] = &p->type_attr.attr;
		// Starts at a value that is neither success nor an error code, so a body that never ran
		// can't pass as either.
		int err = 1;
		run_task([&] {
			struct aead_instance *inst = aead_geniv_alloc(&tmpl, p->tb, 0, 0);
			err = err_of(inst);
			if (!err)
				aead_geniv_free(inst);
		});
		kfree(p);
		return err;
	}
};

TEST_F(Front, IvGeneratorsNeedRoomForASequenceNumber)
{
	test_aead iv12("taead-iv12", 12, 16), iv4("taead-iv4", 4, 16);
	run_task([&] {
		EXPECT_EQ(crypto_register_aead(&iv12.alg), 0);
		EXPECT_EQ(crypto_register_aead(&iv4.alg), 0);
	});
	{
		// Declared before t and so destroyed after it: the template is unregistered only once the
		// transform built from it is gone.
		geniv_template g;
		EXPECT_EQ(g.alloc_for("tgeniv(taead-iv12)"), 0);
		EXPECT_EQ(g.alloc_for("tgeniv(taead-iv4)"), -EINVAL);
		aead_tfm t("tgeniv(taead-iv12)");
		EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_aead_tfm(t.tfm)), "tgeniv(taead-iv12)");
		auto *ctx = (struct aead_geniv_ctx *)crypto_aead_ctx(t.tfm);
		EXPECT_EQ(crypto_aead_reqsize(t.tfm), crypto_aead_reqsize(ctx->child) + 128u);
		EXPECT_NE(ctx->sknull, nullptr);
		// Keys and tag sizes pass through to the child.
		EXPECT_EQ(crypto_aead_setkey(t.tfm, (const u8 *)"0123456789abcdef", 16), 0);
		// The flag on the child is cleared by a successful setkey of the child itself, which shows
		// that the key got through.
		EXPECT_FALSE(crypto_aead_get_flags(ctx->child) & CRYPTO_TFM_NEED_KEY);
		EXPECT_EQ(crypto_aead_setauthsize(t.tfm, 8), 0);
		EXPECT_EQ(crypto_aead_authsize(ctx->child), 8u);
	}
	run_task([&] {
		crypto_unregister_aead(&iv4.alg);
		crypto_unregister_aead(&iv12.alg);
	});
}

int ah_op(struct ahash_request *) { return 0; }
int ah_export(struct ahash_request *, void *) { return 0; }
int ah_import(struct ahash_request *, const void *) { return 0; }

TEST_F(Front, AhashStateSizeIsRequired)
{
	// Pairs of state size and expected result: 1 and 512 are the ends of the accepted range, 0 and
	// 513 lie just outside.
	for (auto c : {std::pair{0u, -EINVAL}, std::pair{1u, 0}, std::pair{512u, 0}, std::pair{513u, -EINVAL}}) {
		unsigned int state = c.first;
		int want = c.second;
		struct ahash_alg alg = {};
		alg.init = alg.update = alg.final = alg.digest = ah_op;
		alg.export_ = ah_export;
		alg.import = ah_import;
		alg.halg.digestsize = 16;
		alg.halg.statesize = state;
		set_names(&alg.halg.base, "tahash", "tahash-generic");
		alg.halg.base.cra_blocksize = 1;
		run_task([&] {
			EXPECT_EQ(crypto_register_ahash(&alg), want) << state;
			if (!want)
				EXPECT_EQ(crypto_unregister_ahash(&alg), 0);
		});
	}
}

struct ahash_tfm {
	struct crypto_ahash *tfm = nullptr;
	explicit ahash_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_ahash(name, 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name << " " << PTR_ERR(tfm);
	}
	~ahash_tfm()
	{
		run_task([&] { crypto_free_ahash(tfm); });
	}
	struct ahash_request *request()
	{
		auto *req = (struct ahash_request *)kzalloc(sizeof(struct ahash_request) + crypto_ahash_reqsize(tfm),
							    GFP_KERNEL);
		ahash_request_set_tfm(req, tfm);
		return req;
	}
};

// The steps of a hash walk over one entry.
std::vector<int> walk_steps(struct crypto_ahash *tfm, u8 *start, unsigned int len)
{
	struct scatterlist sg;
	sg_init_one(&sg, start, len);
	struct ahash_request req = {};
	ahash_request_set_tfm(&req, tfm);
	ahash_request_set_crypt(&req, &sg, nullptr, len);
	std::vector<int> steps;
	struct crypto_hash_walk walk;
	// Each call gives the length of the next step, 0 at the end or a negative error. An error ends
	// the loop too and shows as missing steps in the caller's comparison.
	for (int n = crypto_hash_walk_first(&req, &walk); n > 0; n = crypto_hash_walk_done(&walk, 0)) {
		// The expected address is the start plus all earlier steps: after 3 and 4092 the third
		// step must begin at start + 4095.
		EXPECT_EQ(walk.data, (char *)start + [&] {
			int sum = 0;
			for (int s : steps)
				sum += s;
			return sum;
		}()) << "steps follow each other";
		steps.push_back(n);
	}
	return steps;
}

TEST_F(Front, AHashWalkStepsAPageAtATime)
{
	// Declared before the transforms so that it is destroyed after them.
	async_template at;
	ahash_tfm plain("crc32c"), aligned("tasync(crc32c)");
	ASSERT_EQ(crypto_ahash_alignmask(aligned.tfm), 3u);
	// Order 2 gives four contiguous pages, so the three that are walked fit in one scatterlist
	// entry.
	u8 *pages = (u8 *)page_address(alloc_pages(GFP_KERNEL, 2));
	EXPECT_EQ(walk_steps(plain.tfm, pages, 3 * PAGE_SIZE), (std::vector<int>{4096, 4096, 4096}));
	// An unaligned start gets a first step up to the next aligned byte.
	EXPECT_EQ(walk_steps(aligned.tfm, pages + 1, 3 * PAGE_SIZE - 1), (std::vector<int>{3, 4092, 4096, 4096}));
	// Without the alignment rule the first step runs straight to the page's end, 4096 - 1 = 4095
	// bytes, which the aligned walk splits into 3 + 4092.
	EXPECT_EQ(walk_steps(plain.tfm, pages + 1, 3 * PAGE_SIZE - 1), (std::vector<int>{4095, 4096, 4096}));
	free_pages((unsigned long)pages, 2);
}

TEST_F(Front, TheShashAdapterHashesScatterlists)
{
	ahash_tfm t("crc32c");
	EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_ahash_tfm(t.tfm)), "crc32c-generic");
	struct ahash_request *req = t.request();
	u8 *two = (u8 *)page_address(alloc_pages(GFP_KERNEL, 1));
	// The text starts 4 bytes before the page boundary: the first entry holds "1234" on one page
	// and "56" on the next, the second entry "789". The hash thus has to cross both a page inside
	// an entry and the gap between entries.
	memcpy(two + PAGE_SIZE - 4, "123456789", 9);
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	sg_set_buf(&sg[0], two + PAGE_SIZE - 4, 6);
	sg_set_buf(&sg[1], two + PAGE_SIZE + 2, 3);
	u8 out[4] = {};
	for (auto *op : {crypto_ahash_digest, crypto_ahash_finup}) {
		memset(out, 0, 4);
		ahash_request_set_crypt(req, sg, out, 9);
		// digest starts the hash itself, while finup continues one and needs init first.
		if (op == crypto_ahash_finup)
			ASSERT_EQ(crypto_ahash_init(req), 0);
		EXPECT_EQ(op(req), 0);
		// The CRC-32C of "123456789" is 0xe3069283, stored low byte first.
		EXPECT_EQ(bytes(out, out + 4), (bytes{0x83, 0x92, 0x06, 0xe3}));
	}
	// The adapter's finup over nothing gives the digest of the empty message.
	ASSERT_EQ(crypto_ahash_init(req), 0);
	ahash_request_set_crypt(req, sg, out, 0);
	EXPECT_EQ(crypto_ahash_finup(req), 0);
	EXPECT_EQ(bytes(out, out + 4), (bytes{0, 0, 0, 0}));
	kfree(req);
	free_pages((unsigned long)two, 1);
}

struct completion_log {
	static inline std::atomic<int> err{1};
	static inline std::atomic<int> calls{0};
	static inline std::atomic<int> inprogress{0};
	static inline std::atomic<void *> data{nullptr};
	static void done(struct crypto_async_request *req, int e)
	{
		data = req->data;
		// -EINPROGRESS only says that a backlogged request has started. The final result is still
		// to come, so this must not count as a completion.
		if (e == -EINPROGRESS) {
			inprogress++;
			return;
		}
		// Stored before calls goes up, because the tests wait on calls and then read err; the
		// other way round they could still see the initial 1.
		err = e;
		calls++;
	}
	static void reset() { err = 1, calls = 0, inprogress = 0, data = nullptr; }
};

TEST_F(Front, AnUnalignedResultOfAnAsyncHashLandsAtTheCallersAddress)
{
	async_template at;
	ahash_tfm t("tasync(crc32c)");
	struct ahash_request *req = t.request();
	u8 *page = (u8 *)page_address(alloc_page(GFP_KERNEL));
	memcpy(page, "123456789", 9);
	struct scatterlist sg;
	sg_init_one(&sg, page, 9);
	// The digest goes to out[1] to out[4], an address that breaks the alignment mask of 3. The
	// 0xee on either side shows whether more than four bytes are written back.
	alignas(8) u8 out[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
	completion_log::reset();
	int cookie;
	ahash_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, completion_log::done, &cookie);
	ahash_request_set_crypt(req, &sg, out + 1, 9);
	// Holding the request keeps it in flight while priv and result are looked at. Otherwise it
	// could complete first and have both restored already.
	async_template::hold(true);
	EXPECT_EQ(crypto_ahash_digest(req), -EINPROGRESS);
	EXPECT_NE(req->priv, nullptr) << "redirected while in flight";
	EXPECT_NE(req->result, out + 1);
	async_template::hold(false);
	ASSERT_TRUE(wait_until([] { return completion_log::calls.load() == 1; }));
	EXPECT_EQ(completion_log::err.load(), 0);
	EXPECT_EQ(completion_log::data.load(), &cookie) << "the caller's own data";
	EXPECT_EQ(req->priv, nullptr);
	EXPECT_EQ(req->result, out + 1);
	EXPECT_EQ(bytes(out, out + 6), (bytes{0xee, 0x83, 0x92, 0x06, 0xe3, 0xee}));
	kfree(req);
	free_page((unsigned long)page);
}

TEST_F(Front, ABackloggedAsyncRequestIsToldWhenItStarts)
{
	// With a limit of 1, a takes the only place. b may backlog, so it is kept and answered with
	// -EBUSY instead of being refused; the order of the two digest calls matters.
	async_template at(1);
	ahash_tfm t("tasync(crc32c)");
	struct ahash_request *a = t.request(), *b = t.request();
	u8 *page = (u8 *)page_address(alloc_page(GFP_KERNEL));
	memcpy(page, "123456789", 9);
	struct scatterlist sg;
	sg_init_one(&sg, page, 9);
	// Both results are aligned, so no redirect takes part here.
	alignas(8) u8 out_a[4], out_b[4];
	completion_log::reset();
	ahash_request_set_callback(a, 0, completion_log::done, nullptr);
	ahash_request_set_callback(b, CRYPTO_TFM_REQ_MAY_BACKLOG, completion_log::done, nullptr);
	ahash_request_set_crypt(a, &sg, out_a, 9);
	ahash_request_set_crypt(b, &sg, out_b, 9);
	async_template::hold(true);
	EXPECT_EQ(crypto_ahash_digest(a), -EINPROGRESS);
	EXPECT_EQ(crypto_ahash_digest(b), -EBUSY);
	async_template::hold(false);
	// One final completion for each request. b alone was backlogged, which accounts for the single
	// -EINPROGRESS, and the requests may be freed only after this wait.
	ASSERT_TRUE(wait_until([] { return completion_log::calls.load() == 2; }));
	EXPECT_EQ(completion_log::inprogress.load(), 1);
	EXPECT_EQ(bytes(out_b, out_b + 4), (bytes{0x83, 0x92, 0x06, 0xe3}));
	kfree(a);
	kfree(b);
	free_page((unsigned long)page);
}

} // namespace
