// The legacy cipher kinds: the single-block cipher's aligned copies, the blkcipher type's
// stored IV and its walk, the ablkcipher walk's queued write-backs, skcipher users served by
// both kinds through the adapters, and the ready-made skcipher instance over a
// single-block cipher.
#include <gtest/gtest.h>

#include "crypto_fixture.h"

#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>

using namespace crypto_test;

namespace {

using bytes = std::vector<u8>;

struct Legacy : testing::Test {
	void SetUp() override { machine_up(); }
};

// A 16-byte block cipher of alignment mask 3 that adds its key byte to every byte and
// records whether it saw aligned addresses.
struct add_cipher {
	// Sticky: setkey and encrypt only ever set it, so a test clears it before the calls it wants
	// to judge.
	static inline bool unaligned_seen;
	static int setkey(struct crypto_tfm *tfm, const u8 *key, unsigned int keylen)
	{
		unaligned_seen |= (unsigned long)key & 3;
		*(u8 *)crypto_tfm_ctx(tfm) = key[0];
		return 0;
	}
	static void encrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
	{
		// OR joins the two addresses, so a low bit set in either one is enough to raise the flag.
		unaligned_seen |= ((unsigned long)dst | (unsigned long)src) & 3;
		u8 k = *(u8 *)crypto_tfm_ctx(tfm);
		for (int i = 0; i < 16; i++)
			dst[i] = (u8)(src[i] + k);
	}
	static void decrypt(struct crypto_tfm *tfm, u8 *dst, const u8 *src)
	{
		u8 k = *(u8 *)crypto_tfm_ctx(tfm);
		for (int i = 0; i < 16; i++)
			dst[i] = (u8)(src[i] - k);
	}
	std::unique_ptr<struct crypto_alg> alg;
	add_cipher()
	{
		alg = test_cipher("addc", "addc-generic", 100);
		alg->cra_blocksize = 16;
		alg->cra_alignmask = 3;
		alg->cra_ctxsize = 1;
		// Equal limits of 1 leave a single valid key length. The setkey callback above reads
		// key[0] unchecked and returns 0, so refusing other lengths is up to the cipher front end.
		alg->cra_cipher.cia_min_keysize = 1;
		alg->cra_cipher.cia_max_keysize = 1;
		alg->cra_cipher.cia_setkey = setkey;
		alg->cra_cipher.cia_encrypt = encrypt;
		alg->cra_cipher.cia_decrypt = decrypt;
		run_task([&] { EXPECT_EQ(crypto_register_alg(alg.get()), 0); });
	}
	~add_cipher()
	{
		// Expecting 0 here means a test has to free its transforms before the add_cipher object
		// goes out of scope.
		run_task([&] { EXPECT_EQ(crypto_unregister_alg(alg.get()), 0); });
	}
};

TEST_F(Legacy, ASingleBlockCipherSeesOnlyAlignedAddresses)
{
	add_cipher c;
	run_task([&] {
		struct crypto_cipher *tfm = crypto_alloc_cipher("addc", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// alignas covers all four arrays, so key + 1, in + 1 and out + 1 are each exactly one byte
		// off and would trip the recorder if passed on unchanged. The key byte at key + 1 is 5.
		alignas(8) u8 key[4] = {0, 5}, in[40], out[40] = {}, ref[16];
		for (int i = 0; i < 40; i++)
			in[i] = (u8)(i * 3);
		EXPECT_EQ(crypto_cipher_setkey(tfm, key, 2), -EINVAL);
		EXPECT_TRUE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
		add_cipher::unaligned_seen = false;
		EXPECT_EQ(crypto_cipher_setkey(tfm, key + 1, 1), 0);
		EXPECT_FALSE(crypto_cipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << "a good key clears it";
		crypto_cipher_encrypt_one(tfm, ref, in);
		crypto_cipher_encrypt_one(tfm, out + 1, in + 1);
		EXPECT_FALSE(add_cipher::unaligned_seen);
		for (int i = 0; i < 16; i++)
			ASSERT_EQ(out[1 + i], (u8)(in[1 + i] + 5));
		EXPECT_EQ(ref[0], (u8)(in[0] + 5));
		// out was zeroed and the block fills out[1] to out[16], so a nonzero out[17] would mean
		// that the copy back ran past the block.
		EXPECT_EQ(out[17], 0) << "one block only";
		crypto_cipher_decrypt_one(tfm, out + 1, out + 1);
		EXPECT_EQ(memcmp(out + 1, in + 1, 16), 0);
		crypto_free_cipher(tfm);
	});
}

// A blkcipher over scatterlists that XORs each block with the IV and then steps the IV.
struct xor_blkcipher {
	static inline int steps;
	static int setkey(struct crypto_tfm *, const u8 *, unsigned int) { return 0; }
	// Serves both directions, since XOR undoes itself. blkcipher_walk_virt maps the first step,
	// and each blkcipher_walk_done commits a step and maps the next; walk.nbytes reaching 0 ends
	// the loop, on success and on error alike. If the first step already fails, the loop is
	// skipped and that error is returned.
	static int crypt(struct blkcipher_desc *desc, struct scatterlist *dst, struct scatterlist *src,
			 unsigned int nbytes)
	{
		struct blkcipher_walk walk;
		blkcipher_walk_init(&walk, dst, src, nbytes);
		int err = blkcipher_walk_virt(desc, &walk);
		while (walk.nbytes) {
			steps++;
			unsigned int n = walk.nbytes - walk.nbytes % 16;
			// The IV bytes are read and not changed here, so each block is XORed with the same 16
			// bytes. The tests rely on this when they expect one constant across several blocks.
			for (unsigned int i = 0; i < n; i++)
				walk.dst.virt.addr[i] = walk.src.virt.addr[i] ^ walk.iv[i % 16];
			// The last argument is how many bytes of this step were left unprocessed. A step of 31
			// handles 16 and hands back 15, which the walk must then offer again or refuse.
			err = blkcipher_walk_done(desc, &walk, (int)(walk.nbytes - n));
		}
		return err;
	}
	struct crypto_alg alg = {};
	xor_blkcipher(const char *driver)
	{
		set_names(&alg, driver, driver);
		alg.cra_flags = CRYPTO_ALG_TYPE_BLKCIPHER;
		alg.cra_type = &crypto_blkcipher_type;
		alg.cra_blocksize = 16;
		// Together with the 16-byte IV this fixes the layout that the first test checks: the
		// transform's stored IV begins 8 bytes into the context.
		alg.cra_ctxsize = 8;
		alg.cra_priority = 100;
		alg.cra_blkcipher.setkey = setkey;
		alg.cra_blkcipher.encrypt = alg.cra_blkcipher.decrypt = crypt;
		alg.cra_blkcipher.min_keysize = 0;
		alg.cra_blkcipher.max_keysize = 16;
		alg.cra_blkcipher.ivsize = 16;
		run_task([&] { EXPECT_EQ(crypto_register_alg(&alg), 0); });
	}
	~xor_blkcipher()
	{
		run_task([&] { EXPECT_EQ(crypto_unregister_alg(&alg), 0); });
	}
};

TEST_F(Legacy, ABlkcipherWalkOfLessThanABlockIsRefused)
{
	xor_blkcipher x("txorblk");
	run_task([&] {
		struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("txorblk", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// Synchronous use stores the IV after the aligned context.
		EXPECT_EQ(crypto_blkcipher_crt(tfm)->iv, (u8 *)crypto_tfm_ctx(crypto_blkcipher_tfm(tfm)) + 8);
		u8 buf[32] = {};
		u8 iv[16] = {1};
		struct scatterlist sg;
		sg_init_one(&sg, buf, 15);
		// The _iv calls use the IV named in this descriptor instead of the one stored in the
		// transform. That is why the 16-byte run below turns buf[0] from 0 into 1.
		struct blkcipher_desc desc = {tfm, iv, 0};
		xor_blkcipher::steps = 0;
		EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, 15), -EINVAL);
		EXPECT_TRUE(desc.flags & CRYPTO_TFM_RES_BAD_BLOCK_LEN);
		EXPECT_EQ(xor_blkcipher::steps, 0);
		// 16 bytes pass; 31 give one block, then the same refusal.
		desc.flags = 0;
		sg_init_one(&sg, buf, 16);
		EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, 16), 0);
		EXPECT_EQ(buf[0], 1);
		sg_init_one(&sg, buf, 31);
		EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &sg, &sg, 31), -EINVAL);
		crypto_free_blkcipher(tfm);
	});
}

TEST_F(Legacy, ASplitBlkcipherBlockGoesThroughTheSlowBuffer)
{
	xor_blkcipher x("txorblk2");
	run_task([&] {
		struct crypto_blkcipher *tfm = crypto_alloc_blkcipher("txorblk2", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// The first block takes 10 bytes from a and 6 from b, so it is not contiguous in memory.
		// The input counts 0 to 31 across both buffers, which makes a byte lost or moved at the
		// seam visible: the first byte of b must come out as 10 ^ 0x80, that is 0x8a.
		u8 a[10], b[22], out[32];
		for (int i = 0; i < 10; i++)
			a[i] = (u8)i;
		for (int i = 0; i < 22; i++)
			b[i] = (u8)(10 + i);
		struct scatterlist src[2], dst;
		sg_init_table(src, 2);
		sg_set_buf(&src[0], a, 10);
		sg_set_buf(&src[1], b, 22);
		sg_init_one(&dst, out, 32);
		u8 iv[16];
		memset(iv, 0x80, 16);
		struct blkcipher_desc desc = {tfm, iv, 0};
		EXPECT_EQ(crypto_blkcipher_encrypt_iv(&desc, &dst, src, 32), 0);
		for (int i = 0; i < 32; i++)
			ASSERT_EQ(out[i], (u8)(i ^ 0x80)) << i;
		crypto_free_blkcipher(tfm);
	});
}

TEST_F(Legacy, SkciphersOverABlkcipherUseTheAdapters)
{
	xor_blkcipher x("txorblk3");
	run_task([&] {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher("txorblk3", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_EQ(crypto_skcipher_ivsize(tfm), 16u);
		EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_NEED_KEY);
		u8 key[32] = {};
		// One byte over the blkcipher's max_keysize of 16. The length error arises in the inner
		// transform, and the adapter has to copy its result flags out to the skcipher.
		EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 17), -EINVAL);
		EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN) << "the inner result comes out";
		EXPECT_EQ(crypto_skcipher_setkey(tfm, key, 16), 0);
		u8 buf[48];
		for (int i = 0; i < 48; i++)
			buf[i] = (u8)i;
		struct scatterlist sg;
		sg_init_one(&sg, buf, 48);
		u8 iv[16];
		memset(iv, 0x0f, 16);
		// The inner kind's request data follows the header, so its size is added. Zeroed memory
		// matters because no callback or flags are set on this request.
		auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm),
							       GFP_KERNEL);
		skcipher_request_set_tfm(req, tfm);
		skcipher_request_set_crypt(req, &sg, &sg, 48, iv);
		EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
		for (int i = 0; i < 48; i++)
			ASSERT_EQ(buf[i], (u8)(i ^ 0x0f));
		kfree(req);
		crypto_free_skcipher(tfm);
	});
}

// An ablkcipher whose requests walk physical steps and write back at the end.
struct phys_ablkcipher {
	static inline int queued;
	static int setkey(struct crypto_ablkcipher *, const u8 *, unsigned int) { return 0; }
	// The walk yields pages and offsets in place of mapped pointers, so each step is turned into
	// an address with page_address. Complementing is its own inverse, which lets one function
	// serve both directions.
	static int crypt(struct ablkcipher_request *req)
	{
		struct ablkcipher_walk walk;
		ablkcipher_walk_init(&walk, req->dst, req->src, req->nbytes);
		int err = ablkcipher_walk_phys(req, &walk);
		while (walk.nbytes) {
			u8 *s = (u8 *)page_address(walk.src.page) + walk.src.offset;
			u8 *d = (u8 *)page_address(walk.dst.page) + walk.dst.offset;
			unsigned int n = walk.nbytes - walk.nbytes % 16;
			for (unsigned int i = 0; i < n; i++)
				d[i] = (u8)~s[i];
			err = ablkcipher_walk_done(req, &walk, (int)(walk.nbytes - n));
		}
		// The queue has to be counted and the destination sampled before ablkcipher_walk_complete,
		// which copies the queued blocks to their places and releases them.
		queued = 0;
		struct list_head *pos;
		list_for_each(pos, &walk.buffers)
			queued++;
		// Reads 10 bytes through out_at, so a test must point it at a destination at least that
		// long before it starts a request.
		before_complete = bytes(out_at, out_at + 10);
		ablkcipher_walk_complete(&walk);
		return err;
	}
	static inline u8 *out_at;
	static inline bytes before_complete;
	struct crypto_alg alg = {};
	phys_ablkcipher()
	{
		set_names(&alg, "tphys", "tphys-generic");
		alg.cra_flags = CRYPTO_ALG_TYPE_ABLKCIPHER;
		alg.cra_type = &crypto_ablkcipher_type;
		alg.cra_blocksize = 16;
		alg.cra_ablkcipher.setkey = setkey;
		alg.cra_ablkcipher.encrypt = alg.cra_ablkcipher.decrypt = crypt;
		alg.cra_ablkcipher.max_keysize = 16;
		run_task([&] { EXPECT_EQ(crypto_register_alg(&alg), 0); });
	}
	~phys_ablkcipher()
	{
		run_task([&] { EXPECT_EQ(crypto_unregister_alg(&alg), 0); });
	}
};

TEST_F(Legacy, AnAblkcipherBlockAcrossEntriesIsWrittenBackAtCompletion)
{
	phys_ablkcipher p;
	run_task([&] {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher("tphys", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		EXPECT_EQ(crypto_skcipher_reqsize(tfm), 128u) << "the inner request's header";
		EXPECT_EQ(crypto_skcipher_setkey(tfm, (const u8 *)"k", 1), 0);
		u8 in[32], out_a[10] = {}, out_b[22] = {};
		for (int i = 0; i < 32; i++)
			in[i] = (u8)(i + 1);
		struct scatterlist src, dst[2];
		sg_init_one(&src, in, 32);
		sg_init_table(dst, 2);
		// The first 16-byte block puts 10 bytes into out_a and 6 into out_b, so it needs a bounce
		// buffer; the second lies wholly in out_b and can be written directly. That gives one
		// queued write-back for two blocks.
		sg_set_buf(&dst[0], out_a, 10);
		sg_set_buf(&dst[1], out_b, 22);
		phys_ablkcipher::out_at = out_a;
		auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request) + crypto_skcipher_reqsize(tfm),
							       GFP_KERNEL);
		skcipher_request_set_tfm(req, tfm);
		skcipher_request_set_crypt(req, &src, dst, 32, nullptr);
		EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
		EXPECT_EQ(phys_ablkcipher::queued, 1) << "one block straddles the two entries";
		EXPECT_EQ(phys_ablkcipher::before_complete, bytes(10, 0)) << "written back only at completion";
		for (int i = 0; i < 10; i++)
			ASSERT_EQ(out_a[i], (u8)~in[i]);
		for (int i = 0; i < 22; i++)
			ASSERT_EQ(out_b[i], (u8)~in[10 + i]);
		kfree(req);
		crypto_free_skcipher(tfm);
	});
}

// A template over a single-block cipher built with the ready-made instance.
int tecb_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	// The cast holds because the instance comes from skcipher_alloc_instance_simple, whose
	// transforms keep their single-block cipher in a skcipher_ctx_simple.
	struct crypto_cipher *cipher = ((struct skcipher_ctx_simple *)crypto_skcipher_ctx(tfm))->cipher;
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	while (walk.nbytes) {
		unsigned int n = walk.nbytes - walk.nbytes % 16;
		for (unsigned int i = 0; i < n; i += 16)
			crypto_cipher_encrypt_one(cipher, (u8 *)walk.dst.virt.addr + i, (u8 *)walk.src.virt.addr + i);
		err = skcipher_walk_done(&walk, (int)(walk.nbytes - n));
	}
	return err;
}

struct tecb_template {
	struct crypto_template tmpl = {};
	static int create(struct crypto_template *tmpl, struct rtattr **tb)
	{
		struct crypto_alg *cipher;
		// On success this also hands over a reference to the underlying cipher algorithm, which
		// create must drop. On error there is nothing to drop, so the early return is enough.
		struct skcipher_instance *inst = skcipher_alloc_instance_simple(tmpl, tb, &cipher);
		if (IS_ERR(inst))
			return (int)PTR_ERR(inst);
		inst->alg.ivsize = 0;
		inst->alg.encrypt = inst->alg.decrypt = tecb_crypt;
		int err = skcipher_register_instance(tmpl, inst);
		// An instance that failed to register still belongs to create and is freed here; once
		// registered, it must not be. The cipher reference is dropped on both paths.
		if (err)
			inst->free(inst);
		crypto_mod_put(cipher);
		return err;
	}
	tecb_template()
	{
		// Five bytes take in the terminating zero.
		memcpy(tmpl.name, "tecb", 5);
		tmpl.create = create;
		run_task([this] { EXPECT_EQ(crypto_register_template(&tmpl), 0); });
	}
	~tecb_template()
	{
		run_task([this] { crypto_unregister_template(&tmpl); });
	}
};

TEST_F(Legacy, TheReadyMadeInstanceOverASingleBlockCipher)
{
	// The cipher is declared first so that it is destroyed last: the template, and the instance
	// built over the cipher, must be gone before the cipher is unregistered.
	add_cipher c;
	tecb_template t;
	run_task([&] {
		struct crypto_skcipher *tfm = crypto_alloc_skcipher("tecb(addc)", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm)) << PTR_ERR(tfm);
		EXPECT_STREQ(crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)), "tecb(addc-generic)");
		// The mask of 3 and the block size of 16 are the cipher's own, passed on to the instance;
		// create sets neither.
		EXPECT_EQ(crypto_skcipher_alignmask(tfm), 3u);
		EXPECT_EQ(crypto_skcipher_blocksize(tfm), 16u);
		EXPECT_EQ(crypto_skcipher_setkey(tfm, (const u8 *)"ab", 2), -EINVAL);
		EXPECT_TRUE(crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_RES_BAD_KEY_LEN);
		EXPECT_EQ(crypto_skcipher_setkey(tfm, (const u8 *)"\x02", 1), 0);
		u8 buf[32];
		for (int i = 0; i < 32; i++)
			buf[i] = (u8)i;
		struct scatterlist sg;
		sg_init_one(&sg, buf, 32);
		// The header alone is enough, as tecb asks for no request context. The IV may be null
		// because create set ivsize to 0.
		auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request), GFP_KERNEL);
		skcipher_request_set_tfm(req, tfm);
		skcipher_request_set_crypt(req, &sg, &sg, 32, nullptr);
		EXPECT_EQ(crypto_skcipher_encrypt(req), 0);
		// The key byte is 2, so each byte grows by 2 whatever its block: buf[0] becomes 2 and
		// buf[31] becomes 33.
		for (int i = 0; i < 32; i++)
			ASSERT_EQ(buf[i], (u8)(i + 2));
		kfree(req);
		crypto_free_skcipher(tfm);
	});
}

} // namespace
