// The asymmetric, key-agreement and compression front ends: the defaults an akcipher gets
// for what it leaves out; acomp over a synchronous compressor with its per-CPU scratch, its
// input limit, and output lists it allocates; and the report records of every type.
#include <gtest/gtest.h>

#include "crypto_fixture.h"

#include <ombri/crypto/acompress.h>
#include <ombri/crypto/aead.h>
#include <ombri/crypto/akcipher.h>
#include <ombri/crypto/kpp.h>
#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/skbuff.h>
#include <ombri/vmalloc.h>
#include <uapi/ombri/cryptouser.h>
#include <uapi/ombri/netlink.h>

using namespace crypto_test;

namespace {

using bytes = std::vector<u8>;

// Runs stub algorithms through their front ends as a caller would: an algorithm is registered, a
// transform is allocated by name, and results are compared with fixed values. Registration,
// allocation and requests go through run_task, after SetUp has brought the machine up.
// scomp_fixture and acomp_tfm are scope guards that nest, the algorithm outside and its transform
// inside, because unregistering is expected to return 0. report_of turns a type's report callback
// into an attribute number and raw bytes, so the record layouts are checked by offset.
struct Types : testing::Test {
	void SetUp() override
	{
		machine_up();
		// The packet caches, as the network core's start-up makes them.
		static bool skb_up;
		// SetUp runs before each case, but the caches are made once per process, hence the static
		// flag.
		if (!skb_up) {
			skb_up = true;
			skb_init();
		}
	}
};

// 7 is neither success nor a negative error, so seeing it returned shows that the call reached
// this stub.
int ak_op(struct akcipher_request *) { return 7; }
int ak_set_pub(struct crypto_akcipher *, const void *, unsigned int) { return 0; }
unsigned int ak_max(struct crypto_akcipher *) { return 256; }

TEST_F(Types, AnAkcipherAnswersWhatItLeavesOutWithNosys)
{
	struct akcipher_alg alg = {};
	// sign, verify and set_priv_key stay null from the empty initialiser; those three are the ones
	// expected to answer -ENOSYS below.
	alg.encrypt = alg.decrypt = ak_op;
	alg.set_pub_key = ak_set_pub;
	alg.max_size = ak_max;
	set_names(&alg.base, "tak", "tak-generic");
	run_task([&] {
		ASSERT_EQ(crypto_register_akcipher(&alg), 0);
		struct crypto_akcipher *tfm = crypto_alloc_akcipher("tak", 0, 0);
		ASSERT_FALSE(IS_ERR(tfm));
		// The request has no context area behind it, which is enough here because ak_op does not
		// touch its request.
		struct akcipher_request req = {};
		akcipher_request_set_tfm(&req, tfm);
		EXPECT_EQ(crypto_akcipher_sign(&req), -ENOSYS);
		EXPECT_EQ(crypto_akcipher_verify(&req), -ENOSYS);
		EXPECT_EQ(crypto_akcipher_encrypt(&req), 7);
		EXPECT_EQ(crypto_akcipher_decrypt(&req), 7);
		EXPECT_EQ(crypto_akcipher_set_priv_key(tfm, "k", 1), -ENOSYS);
		EXPECT_EQ(crypto_akcipher_set_pub_key(tfm, "k", 1), 0);
		EXPECT_EQ(crypto_akcipher_maxsize(tfm), 256u);
		crypto_free_akcipher(tfm);
		crypto_unregister_akcipher(&alg);
	});
}

// A synchronous test compressor that copies its input and records its size.
int tscomp_copy(struct crypto_scomp *, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen, void *ctx)
{
	// *dlen works both ways: the room in dst on entry, the bytes written on return.
	if (*dlen < slen)
		return -ENOSPC;
	memcpy(dst, src, slen);
	*dlen = slen;
	// The context has to be the pointer that tscomp_alloc_ctx returned; any other turns a finished
	// copy into -EFAULT.
	return ctx == (void *)0x5c ? 0 : -EFAULT;
}
// A marker that is compared but not dereferenced, so the matching free has nothing to release.
void *tscomp_alloc_ctx(struct crypto_scomp *) { return (void *)0x5c; }
void tscomp_free_ctx(struct crypto_scomp *, void *) {}

struct scomp_fixture {
	struct scomp_alg alg = {};
	scomp_fixture()
	{
		alg.alloc_ctx = tscomp_alloc_ctx;
		alg.free_ctx = tscomp_free_ctx;
		alg.compress = alg.decompress = tscomp_copy;
		set_names(&alg.base, "tscomp", "tscomp-generic");
		run_task([&] { EXPECT_EQ(crypto_register_scomp(&alg), 0); });
	}
	~scomp_fixture()
	{
		run_task([&] { EXPECT_EQ(crypto_unregister_scomp(&alg), 0); });
	}
};

struct acomp_tfm {
	struct crypto_acomp *tfm = nullptr;
	acomp_tfm()
	{
		run_task([&] { tfm = crypto_alloc_acomp("tscomp", 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm));
	}
	~acomp_tfm()
	{
		run_task([&] { crypto_free_acomp(tfm); });
	}
};

TEST_F(Types, TheScratchLivesWhileScompTransformsDo)
{
	scomp_fixture s;
	// Read after registration, so that pages taken by registering the algorithm do not count in
	// the differences.
	unsigned long before = vmalloc_nr_pages();
	EXPECT_EQ(scomp_scratch_count, 0);
	{
		acomp_tfm a;
		// Two 128 KiB buffers for each of the four possible CPUs.
		EXPECT_EQ(vmalloc_nr_pages() - before, 4u * 2 * 32);
		{
			acomp_tfm b;
			// 128 KiB is 32 pages of 4 KiB, so 4 CPUs times 2 buffers times 32 gives 256 pages.
			// The second transform raises the count to 2 but adds no pages.
			EXPECT_EQ(vmalloc_nr_pages() - before, 4u * 2 * 32) << "shared";
			EXPECT_EQ(scomp_scratch_count, 2);
		}
		// One transform is still alive, so the buffers must survive the free of the other.
		EXPECT_EQ(vmalloc_nr_pages() - before, 4u * 2 * 32);
	}
	EXPECT_EQ(vmalloc_nr_pages(), before) << "the last free releases them";
	EXPECT_EQ(scomp_scratch_count, 0);
}

TEST_F(Types, AcompOverScompLimitsInputAndAllocatesOutput)
{
	scomp_fixture s;
	acomp_tfm a;
	// One byte over the limit, so the same buffer serves both the refused length and the largest
	// accepted one.
	u8 *big = (u8 *)vmalloc(SCOMP_SCRATCH_BYTES + 1);
	// As 7 is odd, the bytes run through all 256 values before repeating, and a copy shifted by a
	// few bytes would not compare equal.
	for (unsigned int i = 0; i < SCOMP_SCRATCH_BYTES + 1; i++)
		big[i] = (u8)(i * 7);
	struct scatterlist src;
	sg_init_one(&src, big, SCOMP_SCRATCH_BYTES + 1);
	run_task([&] {
		struct acomp_req *req = acomp_request_alloc(a.tfm);
		ASSERT_NE(req, nullptr);
		// Passing no destination list is what makes the request ask for allocated output, as the
		// flag check shows.
		acomp_request_set_params(req, &src, nullptr, SCOMP_SCRATCH_BYTES + 1, 0);
		EXPECT_TRUE(req->flags & CRYPTO_ACOMP_ALLOC_OUTPUT);
		EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);
		// A refused request must leave no list behind.
		EXPECT_EQ(req->dst, nullptr);
		// The largest input there is room for, into a list the compressor allocates.
		req->slen = SCOMP_SCRATCH_BYTES;
		EXPECT_EQ(crypto_acomp_compress(req), 0);
		ASSERT_NE(req->dst, nullptr);
		EXPECT_EQ(req->dlen, SCOMP_SCRATCH_BYTES);
		u8 *back = (u8 *)vmalloc(SCOMP_SCRATCH_BYTES);
		// The last argument 0 copies from the list to the buffer. Flattening it keeps the
		// comparison independent of how the output was divided into entries.
		scatterwalk_map_and_copy(back, req->dst, 0, SCOMP_SCRATCH_BYTES, 0);
		EXPECT_EQ(memcmp(back, big, SCOMP_SCRATCH_BYTES), 0);
		vfree(back);
		acomp_request_free(req);

		// A given output list needs room.
		req = acomp_request_alloc(a.tfm);
		u8 out[16];
		struct scatterlist dst;
		sg_init_one(&dst, out, 16);
		// src still describes the whole big buffer; slen picks its first 10 bytes. With dlen 0 the
		// given list counts as having no room, while 16 is enough for 10.
		acomp_request_set_params(req, &src, &dst, 10, 0);
		EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);
		req->dlen = 16;
		EXPECT_EQ(crypto_acomp_decompress(req), 0);
		EXPECT_EQ(req->dlen, 10u);
		EXPECT_EQ(memcmp(out, big, 10), 0);
		// Empty input is refused even with a usable output list.
		req->slen = 0;
		EXPECT_EQ(crypto_acomp_compress(req), -EINVAL);
		acomp_request_free(req);
	});
	vfree(big);
}

// Each type's report record, as one attribute on a socket buffer.
struct report {
	int type;
	bytes payload;
};
report report_of(struct crypto_alg *alg)
{
	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	EXPECT_EQ(alg->cra_type->report(skb, alg), 0);
	auto *nla = (struct nlattr *)skb->data;
	// nla_len counts the header and the payload but not the trailing padding, while skb->len
	// includes the padding. A 72-byte payload after the 4-byte header gives nla_len 76.
	report r{nla->nla_type, bytes(skb->data + NLA_HDRLEN, skb->data + nla->nla_len)};
	EXPECT_EQ(skb->len, NLA_ALIGN(nla->nla_len));
	kfree_skb(skb);
	return r;
}

std::string str_at(const bytes &b, size_t off) { return std::string((const char *)b.data() + off); }
// Copied bytewise, since an offset into a byte vector promises no alignment for a u32.
u32 u32_at(const bytes &b, size_t off)
{
	u32 v;
	memcpy(&v, b.data() + off, 4);
	return v;
}

TEST_F(Types, ReportRecords)
{
	run_task([&] {
		struct crypto_alg *crc = crypto_alg_mod_lookup("crc32c", 0, 0);
		struct crypto_alg *ecb = crypto_alg_mod_lookup("ecb(cipher_null)", 0, 0);
		ASSERT_FALSE(IS_ERR(crc));
		ASSERT_FALSE(IS_ERR(ecb));
		report h = report_of(crc);
		EXPECT_EQ(h.type, CRYPTOCFGA_REPORT_HASH);
		ASSERT_EQ(h.payload.size(), 72u);
		EXPECT_EQ(str_at(h.payload, 0), "shash");
		// A 64-byte type name is followed by two 32-bit numbers, 64 + 4 + 4 = 72 bytes: the block
		// size and the 4-byte digest size of crc32c.
		EXPECT_EQ(u32_at(h.payload, 64), 1u);
		EXPECT_EQ(u32_at(h.payload, 68), 4u);
		report s = report_of(ecb);
		EXPECT_EQ(s.type, CRYPTOCFGA_REPORT_BLKCIPHER);
		ASSERT_EQ(s.payload.size(), 144u);
		// "skcipher" fills bytes 0 to 7 and its terminator byte 8, so the padding check below
		// starts at 9.
		EXPECT_EQ(str_at(s.payload, 0), "skcipher");
		EXPECT_EQ(str_at(s.payload, 64), "<none>");
		EXPECT_EQ(u32_at(s.payload, 128), 1u);
		EXPECT_EQ(u32_at(s.payload, 140), 0u);
		// The padding of the strings is zeroed.
		for (size_t i = 9; i < 64; i++)
			ASSERT_EQ(s.payload[i], 0) << i;
		crypto_mod_put(ecb);
		crypto_mod_put(crc);
	});
	// Not registered: the report needs no more than the type and the fields it reads.
	struct aead_alg aead = {};
	aead.ivsize = 12;
	aead.maxauthsize = 16;
	aead.base.cra_blocksize = 1;
	aead.base.cra_type = &crypto_aead_front;
	report a = report_of(&aead.base);
	EXPECT_EQ(a.type, CRYPTOCFGA_REPORT_AEAD);
	ASSERT_EQ(a.payload.size(), 140u);
	EXPECT_EQ(str_at(a.payload, 0), "aead");
	EXPECT_EQ(str_at(a.payload, 64), "<none>");
	EXPECT_EQ(u32_at(a.payload, 132), 16u);
	EXPECT_EQ(u32_at(a.payload, 136), 12u);
	struct {
		const struct crypto_type *type;
		int attr;
		const char *name;
	} simple[] = {{&crypto_akcipher_front, CRYPTOCFGA_REPORT_AKCIPHER, "akcipher"},
		      {&crypto_kpp_front, CRYPTOCFGA_REPORT_KPP, "kpp"},
		      {&crypto_acomp_front, CRYPTOCFGA_REPORT_ACOMP, "acomp"},
		      {&crypto_scomp_front, CRYPTOCFGA_REPORT_COMPRESS, "scomp"},
		      {&crypto_ahash_type, CRYPTOCFGA_REPORT_HASH, "ahash"}};
	for (auto &c : simple) {
		// The same zeroed ahash_alg carries each type in turn; only the attribute number and the
		// type name are checked.
		struct ahash_alg alg = {};
		alg.halg.base.cra_type = c.type;
		report r = report_of(&alg.halg.base);
		EXPECT_EQ(r.type, c.attr) << c.name;
		EXPECT_EQ(str_at(r.payload, 0), c.name);
	}
	// A full message refuses the record.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	// 64 bytes cannot hold the 140-byte payload seen above.
	EXPECT_EQ(crypto_aead_front.report(skb, &aead.base), -EMSGSIZE);
	kfree_skb(skb);
}

} // namespace
