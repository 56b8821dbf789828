// Scatterlist walks and byte operations: the counter increment, XOR and the constant-time
// inequality; the request queue and its backlog; copies across entries and pages; and the
// skcipher walk's fast, bounce-page and slow-buffer steps over pages of the page allocator.
#include <gtest/gtest.h>

#include "crypto_fixture.h"

#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>

using namespace crypto_test;

namespace {

using bytes = std::vector<u8>;

// Exercises the byte helpers, the request queue and the scatterlist walk on buffers whose place in
// memory is chosen by hand, so that split blocks, page ends and odd addresses occur on purpose. In
// the skcipher cases test_skcipher registers an algorithm and runs a request, the walk hands
// recording_crypt one step at a time, and each step is kept in the global steps. encrypt clears
// that list first, so a case sees its latest request alone. The expected output is the inverted
// input. The last case puts async_crypt in place instead, which reports through globals of its
// own.
TEST(Bytes, IncrementCarriesThroughTheWholeCounter)
{
	// The counters are big-endian, so the last byte moves first. In the six-byte case the low four
	// bytes wrap, then byte 1 wraps too, and byte 0 goes from 1 to 2. A counter of all 0xff wraps
	// to zero.
	struct {
		bytes in, out;
	} cases[] = {
		{{0x00, 0xff, 0xff}, {0x01, 0x00, 0x00}},
		{{0xff, 0xff}, {0x00, 0x00}},
		{{0x12}, {0x13}},
		{{0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfe}, {0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff}},
		{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff},
		 {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x00, 0x00, 0x00, 0x00}},
		// Every word wraps: the leading bytes carry one at a time.
		{{0x01, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
		{{0xff, 0xff, 0xff, 0xff, 0xff}, {0x00, 0x00, 0x00, 0x00, 0x00}},
	};
	for (auto &c : cases) {
		// At an odd address too: counters need no alignment.
		bytes buf(c.in.size() + 1);
		memcpy(buf.data() + 1, c.in.data(), c.in.size());
		crypto_inc(buf.data() + 1, (unsigned int)c.in.size());
		EXPECT_EQ(bytes(buf.begin() + 1, buf.end()), c.out);
	}
}

TEST(Bytes, XorOfEveryLengthAndOffset)
{
	// Lengths 0 to 19 take in the empty case, whole machine words and leftovers on either side of
	// them, each at three offsets.
	for (unsigned int len = 0; len <= 19; len++)
		for (unsigned int off = 0; off < 3; off++) {
			bytes a(32), b(32), d(32, 0xee);
			for (unsigned int i = 0; i < 32; i++)
				a[i] = (u8)(i * 7 + 1), b[i] = (u8)(0xa5 ^ i);
			__crypto_xor(d.data() + off, a.data() + off, b.data() + off, len);
			for (unsigned int i = 0; i < 32; i++) {
				// All three pointers move by the same offset, so position i of d depends on
				// position i of a and b. With off 2 and len 3 only bytes 2 to 4 may change; the
				// 0xee fill shows a write outside them.
				u8 want = (i >= off && i < off + len) ? (u8)(a[i] ^ b[i]) : 0xee;
				ASSERT_EQ(d[i], want) << len << "/" << off << " at " << i;
			}
		}
}

TEST(Bytes, MemneqSeesADifferenceAnywhere)
{
	// The sizes lie below, at and above 16, and the inner loop puts the difference at each
	// position, so a tail byte left out of the comparison would show.
	for (unsigned int size : {1u, 8u, 15u, 16u, 17u, 33u})
		for (unsigned int at = 0; at < size; at++) {
			bytes a(size, 0x5a), b(size, 0x5a);
			EXPECT_EQ(__crypto_memneq(a.data(), b.data(), size), 0UL);
			EXPECT_EQ(crypto_memneq(a.data(), b.data(), size), 0);
			b[at] ^= 0x80;
			// The raw function is held only to a non-zero result, the wrapper to exactly 1.
			EXPECT_NE(__crypto_memneq(a.data(), b.data(), size), 0UL) << size << "@" << at;
			EXPECT_EQ(crypto_memneq(a.data(), b.data(), size), 1);
		}
}

TEST(Queue, AFullQueueRefusesOrBacklogs)
{
	struct crypto_queue q;
	struct crypto_async_request r[5] = {};
	crypto_init_queue(&q, 2);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[0]), -EINPROGRESS);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[1]), -EINPROGRESS);
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	// Two requests fill the queue, and one without the backlog flag is turned away: the length
	// stays 2.
	EXPECT_EQ(crypto_enqueue_request(&q, &r[2]), -ENOSPC);
	EXPECT_EQ(crypto_queue_len(&q), 2u);
	r[3].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	r[4].flags = CRYPTO_TFM_REQ_MAY_BACKLOG;
	// -EBUSY differs from -ENOSPC in that the request has been taken: the length grows to 4, past
	// the limit of 2.
	EXPECT_EQ(crypto_enqueue_request(&q, &r[3]), -EBUSY);
	EXPECT_EQ(crypto_enqueue_request(&q, &r[4]), -EBUSY);
	EXPECT_EQ(crypto_queue_len(&q), 4u);
	EXPECT_EQ(crypto_get_backlog(&q), &r[3]) << "the first one backlogged";
	// Served in order; the backlog mark moves along as requests leave.
	EXPECT_EQ(crypto_dequeue_request(&q), &r[0]);
	// Three requests are left for two regular places, so r[3] now counts as regular and r[4] alone
	// is backlogged. After the next removal nobody is, and the mark is null.
	EXPECT_EQ(crypto_get_backlog(&q), &r[4]);
	EXPECT_EQ(crypto_dequeue_request(&q), &r[1]);
	EXPECT_EQ(crypto_get_backlog(&q), nullptr);
	EXPECT_EQ(crypto_dequeue_request(&q), &r[3]);
	EXPECT_EQ(crypto_dequeue_request(&q), &r[4]);
	EXPECT_EQ(crypto_dequeue_request(&q), nullptr);
	EXPECT_EQ(crypto_queue_len(&q), 0u);
}

// Pages of the page allocator, freed at the end.
struct pages {
	std::vector<struct page *> list;
	u8 *get()
	{
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		list.push_back(p);
		// Cleared because cases compare bytes that nothing has written yet with zero.
		memset(page_address(p), 0, PAGE_SIZE);
		return (u8 *)page_address(p);
	}
	~pages()
	{
		for (auto *p : list)
			__free_page(p);
	}
};

struct Walk : testing::Test {
	void SetUp() override { machine_up(); }
};

TEST_F(Walk, CopiesCrossEntriesAndPagesByteExact)
{
	pages pg;
	u8 *a = pg.get(), *b = pg.get();
	struct scatterlist sg[2];
	sg_init_table(sg, 2);
	// 100 bytes ending at a's page end, then 50 at the start of another.
	sg_set_buf(&sg[0], a + PAGE_SIZE - 100, 100);
	sg_set_buf(&sg[1], b, 50);
	bytes in(150);
	// Values 1 to 150 contain no zero, so a byte the copy missed stands out in a cleared page.
	for (unsigned int i = 0; i < 150; i++)
		in[i] = (u8)(i + 1);
	scatterwalk_map_and_copy(in.data(), sg, 0, 150, 1);
	EXPECT_EQ(bytes(a + PAGE_SIZE - 100, a + PAGE_SIZE), bytes(in.begin(), in.begin() + 100));
	EXPECT_EQ(bytes(b, b + 50), bytes(in.begin() + 100, in.end()));
	bytes out(40);
	// Bytes 80 to 119 take 20 from the end of the first entry and 20 from the start of the second.
	scatterwalk_map_and_copy(out.data(), sg, 80, 40, 0);
	EXPECT_EQ(out, bytes(in.begin() + 80, in.begin() + 120));
	// Nothing to copy touches nothing.
	scatterwalk_map_and_copy(nullptr, nullptr, 0, 0, 1);

	struct scatterlist tmp[2];
	EXPECT_EQ(scatterwalk_ffwd(tmp, sg, 100), &sg[1]) << "a whole first entry: the second itself";
	// Thirty bytes into the first entry there is no existing entry to return, so tmp[0] describes
	// the remaining 70 and leads on to sg[1]. tmp must therefore live as long as the result is
	// used.
	struct scatterlist *at = scatterwalk_ffwd(tmp, sg, 30);
	EXPECT_EQ(at, tmp);
	EXPECT_EQ(tmp[0].length, 70u);
	EXPECT_EQ(sg_next(tmp), &sg[1]);

	// One entry crossing a page boundary.
	u8 *two = (u8 *)page_address(alloc_pages(GFP_KERNEL, 1));
	struct scatterlist one;
	// 3 bytes lie in the first page and 7 in the second.
	sg_init_one(&one, two + PAGE_SIZE - 3, 10);
	scatterwalk_map_and_copy(in.data(), &one, 0, 10, 1);
	EXPECT_EQ(bytes(two + PAGE_SIZE - 3, two + PAGE_SIZE + 7), bytes(in.begin(), in.begin() + 10));
	free_pages((unsigned long)two, 1);
}

// A test skcipher whose steps are recorded: it inverts whole blocks and leaves a partial
// one to the walk.
struct step {
	unsigned int nbytes;
	// The address bits under the algorithm's alignment mask; 0 means aligned.
	unsigned long src_align, dst_align, iv_align;
	bytes seen;
};
std::vector<step> steps;

int recording_crypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);
	unsigned int bs = crypto_skcipher_blocksize(tfm), mask = crypto_skcipher_alignmask(tfm);
	struct skcipher_walk walk;
	int err = skcipher_walk_virt(&walk, req, false);
	// The loop counts on nbytes being 0 once the walk has ended or failed, so err is not tested
	// separately.
	while (walk.nbytes) {
		u8 *src = (u8 *)walk.src.virt.addr, *dst = (u8 *)walk.dst.virt.addr;
		// Recorded before the inversion, which overwrites the source when a request runs in place.
		steps.push_back({walk.nbytes, (unsigned long)src & mask, (unsigned long)dst & mask,
				 (unsigned long)walk.iv & mask, bytes(src, src + walk.nbytes)});
		// Whole blocks only: of 20 bytes with a block size of 16, 16 are inverted and 4 are handed
		// back to skcipher_walk_done.
		unsigned int n = walk.nbytes - walk.nbytes % bs;
		for (unsigned int i = 0; i < n; i++)
			dst[i] = (u8)~src[i];
		// Once per step, not per block, so the final IV tells how many steps there were.
		if (walk.ivsize)
			crypto_inc((u8 *)walk.iv, walk.ivsize);
		err = skcipher_walk_done(&walk, (int)(walk.nbytes - n));
	}
	return err;
}

int setkey_none(struct crypto_skcipher *, const u8 *, unsigned int) { return 0; }

struct test_skcipher {
	struct skcipher_alg alg = {};
	struct crypto_skcipher *tfm = nullptr;
	test_skcipher(const char *driver, unsigned int blocksize, unsigned int alignmask, unsigned int ivsize)
	{
		alg.setkey = setkey_none;
		alg.encrypt = recording_crypt;
		alg.decrypt = recording_crypt;
		alg.ivsize = ivsize;
		// The driver string serves as both names. Each case passes its own, so the lookup by name
		// finds the algorithm registered here.
		set_names(&alg.base, driver, driver);
		alg.base.cra_blocksize = blocksize;
		alg.base.cra_alignmask = alignmask;
		alg.base.cra_priority = 100;
		run_task([&] {
			EXPECT_EQ(crypto_register_skcipher(&alg), 0);
			tfm = crypto_alloc_skcipher(driver, 0, 0);
		});
		EXPECT_FALSE(IS_ERR(tfm));
	}
	~test_skcipher()
	{
		// The transform is released before the algorithm it was made from.
		run_task([&] {
			crypto_free_skcipher(tfm);
			crypto_unregister_skcipher(&alg);
		});
	}
	int encrypt(struct scatterlist *src, struct scatterlist *dst, unsigned int len, u8 *iv)
	{
		steps.clear();
		// Starts as a value that is neither success nor an error code, so a task that did not run
		// cannot pass for a good result.
		int err = 1;
		run_task([&] {
			auto *req = (struct skcipher_request *)kzalloc(sizeof(struct skcipher_request) + 64, GFP_KERNEL);
			skcipher_request_set_tfm(req, tfm);
			// There is no completion callback, so the result has to be final when
			// crypto_skcipher_encrypt returns.
			skcipher_request_set_callback(req, CRYPTO_TFM_REQ_MAY_SLEEP, nullptr, nullptr);
			skcipher_request_set_crypt(req, src, dst, len, iv);
			err = crypto_skcipher_encrypt(req);
			kfree(req);
		});
		return err;
	}
};

bytes pattern(unsigned int n, u8 seed)
{
	bytes b(n);
	for (unsigned int i = 0; i < n; i++)
		b[i] = (u8)(seed + i * 3);
	return b;
}

bytes inverted(const bytes &b)
{
	bytes o(b);
	for (auto &x : o)
		x = (u8)~x;
	return o;
}

TEST_F(Walk, ARequestOfNoWholeBlocksEndsInInvalid)
{
	test_skcipher c("walk-blocks", 16, 0, 0);
	pages pg;
	u8 *buf = pg.get();
	bytes in = pattern(20, 1);
	memcpy(buf, in.data(), 20);
	struct scatterlist sg;
	sg_init_one(&sg, buf, 20);
	EXPECT_EQ(c.encrypt(&sg, &sg, 20, nullptr), -EINVAL);
	// All 20 bytes come as one step. The 4 handed back cannot form another block, so the walk ends
	// with -EINVAL and no second step.
	ASSERT_EQ(steps.size(), 1u);
	EXPECT_EQ(steps[0].nbytes, 20u);
	// The whole block was processed in place, the rest left alone.
	EXPECT_EQ(bytes(buf, buf + 16), inverted(bytes(in.begin(), in.begin() + 16)));
	EXPECT_EQ(bytes(buf + 16, buf + 20), bytes(in.begin() + 16, in.end()));
	// Of zero bytes there is nothing to do.
	EXPECT_EQ(c.encrypt(&sg, &sg, 0, nullptr), 0);
	EXPECT_TRUE(steps.empty());
}

TEST_F(Walk, ABlockSplitAcrossEntriesArrivesWholeAndLandsSplit)
{
	test_skcipher c("walk-split", 16, 0, 0);
	pages pg;
	u8 *s1 = pg.get(), *s2 = pg.get(), *d1 = pg.get(), *d2 = pg.get();
	bytes in = pattern(32, 7);
	// 10 + 22 bytes in, 16 + 6 + 10 out: the first block splits 10/6 on the way in, the
	// second 6/10 on the way out.
	memcpy(s1 + 100, in.data(), 10);
	memcpy(s2 + 200, in.data() + 10, 22);
	struct scatterlist src[2], dst[2];
	sg_init_table(src, 2);
	sg_set_buf(&src[0], s1 + 100, 10);
	sg_set_buf(&src[1], s2 + 200, 22);
	sg_init_table(dst, 2);
	sg_set_buf(&dst[0], d1 + 300, 22);
	sg_set_buf(&dst[1], d2 + 40, 10);
	EXPECT_EQ(c.encrypt(src, dst, 32, nullptr), 0);
	// A lower bound, because how the walk cuts the bytes after the split block is left open.
	ASSERT_GE(steps.size(), 2u);
	EXPECT_EQ(steps[0].nbytes, 16u);
	EXPECT_EQ(steps[0].seen, bytes(in.begin(), in.begin() + 16)) << "the split block, whole";
	bytes out(d1 + 300, d1 + 322);
	out.insert(out.end(), d2 + 40, d2 + 50);
	EXPECT_EQ(out, inverted(in));
}

TEST_F(Walk, AnUnalignedDestinationGoesThroughTheBouncePage)
{
	test_skcipher c("walk-bounce", 16, 15, 0);
	pages pg;
	u8 *s = pg.get(), *d = pg.get();
	bytes in = pattern(64, 3);
	memcpy(s, in.data(), 64);
	// Sentinels on both sides of the destination, which covers d[5] to d[68].
	d[4] = 0x77, d[4 + 64 + 1] = 0x77;
	struct scatterlist src, dst;
	sg_init_one(&src, s, 64);
	sg_init_one(&dst, d + 5, 64);
	EXPECT_EQ(c.encrypt(&src, &dst, 64, nullptr), 0);
	ASSERT_FALSE(steps.empty());
	// d is page-aligned, so d + 5 handed over directly would be recorded as 5.
	for (auto &st : steps) {
		EXPECT_EQ(st.src_align, 0u);
		EXPECT_EQ(st.dst_align, 0u);
	}
	EXPECT_EQ(bytes(d + 5, d + 69), inverted(in));
	EXPECT_EQ(d[4], 0x77);
	EXPECT_EQ(d[69], 0x77) << "nothing past the end";
}

TEST_F(Walk, AnUnalignedIvIsSeenAlignedAndCopiedBack)
{
	test_skcipher c("walk-iv", 16, 15, 16);
	pages pg;
	u8 *s = pg.get();
	memcpy(s, pattern(48, 9).data(), 48);
	struct scatterlist sg;
	sg_init_one(&sg, s, 48);
	u8 ivbuf[40] = {};
	u8 *iv = ivbuf + 3;
	// The stack buffer has no fixed alignment, so ivbuf + 3 might happen to be a multiple of 16;
	// one byte further is then certain not to be. Either way 16 bytes fit in the 40.
	if (((unsigned long)iv & 15) == 0)
		iv++;
	iv[15] = 0xfe;
	EXPECT_EQ(c.encrypt(&sg, &sg, 48, iv), 0);
	ASSERT_EQ(steps.size(), 1u);
	EXPECT_EQ(steps[0].iv_align, 0u);
	// One step incremented it once; the caller holds the final value.
	EXPECT_EQ(iv[15], 0xff);
	// 0xfe plus one is 0xff with no carry. One increment for each of the three blocks would have
	// left 0x01 in iv[15] and carried into this byte.
	EXPECT_EQ(iv[14], 0x00);
}

TEST_F(Walk, AStepSpanningAPageBoundaryIsCutThere)
{
	test_skcipher c("walk-pages", 16, 0, 0);
	u8 *two = (u8 *)page_address(alloc_pages(GFP_KERNEL, 1));
	bytes in = pattern(64, 5);
	memcpy(two + PAGE_SIZE - 32, in.data(), 64);
	struct scatterlist sg;
	sg_init_one(&sg, two + PAGE_SIZE - 32, 64);
	EXPECT_EQ(c.encrypt(&sg, &sg, 64, nullptr), 0);
	// One entry over two adjacent pages still gives two steps, because a step stays within a page:
	// 32 bytes before the boundary and 32 after it.
	ASSERT_EQ(steps.size(), 2u);
	EXPECT_EQ(steps[0].nbytes, 32u);
	EXPECT_EQ(steps[1].nbytes, 32u);
	EXPECT_EQ(bytes(two + PAGE_SIZE - 32, two + PAGE_SIZE + 32), inverted(in));
	free_pages((unsigned long)two, 1);
}

// An asynchronous walk: steps as pages and offsets, write-backs only at completion.
bytes before_complete;
// Set by the case before it calls encrypt; async_crypt copies this range just before completing.
u8 *watch_at;
unsigned int watch_len;
int queued_writebacks;
int async_crypt(struct skcipher_request *req)
{
	struct skcipher_walk walk;
	int err = skcipher_walk_async(&walk, req);
	while (walk.nbytes) {
		// An asynchronous walk describes a step by page and offset, so the address is put together
		// here.
		u8 *src = (u8 *)page_address(walk.src.phys.page) + walk.src.phys.offset;
		u8 *dst = (u8 *)page_address(walk.dst.phys.page) + walk.dst.phys.offset;
		// The OR of both offsets has clear low bits only if both are multiples of 16.
		EXPECT_EQ((walk.src.phys.offset | walk.dst.phys.offset) & 15, 0u);
		unsigned int n = walk.nbytes - walk.nbytes % 16;
		for (unsigned int i = 0; i < n; i++)
			dst[i] = (u8)~src[i];
		err = skcipher_walk_done(&walk, (int)(walk.nbytes - n));
	}
	queued_writebacks = 0;
	// The list and the watched range must be read before skcipher_walk_complete, which is what
	// brings the results to the destination.
	struct list_head *pos;
	list_for_each(pos, &walk.buffers)
		queued_writebacks++;
	before_complete = bytes(watch_at, watch_at + watch_len);
	skcipher_walk_complete(&walk, err);
	return err;
}

TEST_F(Walk, AnAsynchronousWalkWritesBackAtCompletion)
{
	test_skcipher c("walk-async", 16, 15, 0);
	c.alg.encrypt = async_crypt;
	pages pg;
	u8 *s1 = pg.get(), *s2 = pg.get(), *d = pg.get();
	bytes in = pattern(48, 11);
	// 10 + 38 bytes in (a split block), out at an odd address (bounced steps).
	memcpy(s1, in.data(), 10);
	memcpy(s2, in.data() + 10, 38);
	struct scatterlist src[2], dst;
	sg_init_table(src, 2);
	sg_set_buf(&src[0], s1, 10);
	sg_set_buf(&src[1], s2, 38);
	sg_init_one(&dst, d + 3, 48);
	watch_at = d + 3;
	watch_len = 48;
	// The transform took its operations when it was made.
	c.tfm->encrypt = async_crypt;
	EXPECT_EQ(c.encrypt(src, &dst, 48, nullptr), 0);
	EXPECT_GE(queued_writebacks, 2) << "the split block and the bounced rest";
	EXPECT_EQ(before_complete, bytes(48, 0)) << "nothing lands before completion";
	EXPECT_EQ(bytes(d + 3, d + 51), inverted(in));

	// A bounced step that fills the bounce page hands the page to its write-back.
	u8 *big_src = (u8 *)page_address(alloc_pages(GFP_KERNEL, 1));
	u8 *big_dst = (u8 *)page_address(alloc_pages(GFP_KERNEL, 1));
	bytes big = pattern(4096, 1);
	memcpy(big_src, big.data(), 4096);
	// These pages do not come from pages::get, so they are cleared here. Two are needed because
	// 4096 bytes from offset 3 run to offset 4098.
	memset(big_dst, 0, 2 * PAGE_SIZE);
	struct scatterlist bs, bd;
	sg_init_one(&bs, big_src, 4096);
	sg_init_one(&bd, big_dst + 3, 4096);
	watch_at = big_dst + 3;
	watch_len = 4096;
	EXPECT_EQ(c.encrypt(&bs, &bd, 4096, nullptr), 0);
	EXPECT_EQ(before_complete, bytes(4096, 0));
	EXPECT_EQ(bytes(big_dst + 3, big_dst + 4099), inverted(big));
	free_pages((unsigned long)big_src, 1);
	free_pages((unsigned long)big_dst, 1);
}

} // namespace
