#include "skb_fixture.h"

#include <string>

#include <ombri/printk.h>

namespace {

using skb_test::layout;
using skb_test::skb_fixture;

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct SkbData : skb_fixture {};
using SkbDataDeathTest = SkbData;

// 100 linear bytes, fragments at odd page offsets (one across a page boundary of a
// compound page) and two frag-list members: 100 + 9 + 4097 + 31 + 50 + 77 bytes.
const layout kMixed = { 64, 100, { { 1, 9 }, { 4000, 4097 }, { 4093, 31 } }, { 50, 77 } };

// Pointers print hashed; the lengths and offsets as they are.
TEST_F(SkbDataDeathTest, OverrunsOfTheLinearAreaStopTheSystem)
{
	// The child starts the test afresh: a forked one would lack the host's worker threads.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
			skb_put(skb, 129);
		},
		"skbuff: skb_over_panic: text:.* len:129 put:129 head:.* data:.* tail:0x81 end:0x80 dev:<NULL>");
	EXPECT_DEATH(
		{
			struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
			skb_reserve(skb, 16);
			skb_push(skb, 17);
		},
		"skbuff: skb_under_panic: text:.* len:17 put:17 head:.* data:.* tail:0x10 end:0x80 dev:<NULL>");
}

TEST_F(SkbData, PutPushPullAtTheirLimits)
{
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	skb_put(skb, 128); // exactly to the end
	EXPECT_EQ(skb_tailroom(skb), 0);
	skb_pull(skb, 28);
	skb_push(skb, 28); // exactly back to the head
	EXPECT_EQ(skb_headroom(skb), 0u);
	EXPECT_EQ(skb_pull(skb, 129), nullptr);
	EXPECT_EQ(skb->len, 128u);
	EXPECT_EQ(skb_pull(skb, 128), (void *)skb_tail_pointer(skb));
	EXPECT_EQ(skb->len, 0u);
	skb_trim(skb, 5); // longer than the packet: nothing changes
	EXPECT_EQ(skb->len, 0u);
	kfree_skb(skb);
}

TEST_F(SkbData, CopyAndStoreAgreeWithAFlatCopyEverywhere)
{
	std::vector<u8> bytes = pattern(100 + 9 + 4097 + 31 + 50 + 77);
	struct sk_buff *skb = build(kMixed, bytes);
	int len = (int)skb->len;
	ASSERT_EQ(len, (int)bytes.size());
	std::vector<u8> out(bytes.size() + 1);
	// Every start with the lengths that cross each boundary, and every length from 0.
	for (int start = 0; start <= len; start++) {
		for (int n : { 0, 1, 2, 7, 64, 300, len - start }) {
			if (n < 0 || start + n > len)
				continue;
			ASSERT_EQ(skb_copy_bits(skb, start, out.data(), n), 0) << start << "+" << n;
			ASSERT_EQ(memcmp(out.data(), bytes.data() + start, (size_t)n), 0) << start << "+" << n;
		}
	}
	for (int n = 0; n <= len; n++) {
		ASSERT_EQ(skb_copy_bits(skb, 0, out.data(), n), 0);
		ASSERT_EQ(memcmp(out.data(), bytes.data(), (size_t)n), 0) << n;
	}
	EXPECT_EQ(skb_copy_bits(skb, len, out.data(), 0), 0);
	EXPECT_EQ(skb_copy_bits(skb, len - 3, out.data(), 4), -EFAULT);
	EXPECT_EQ(skb_copy_bits(skb, 1, out.data(), len), -EFAULT);

	std::vector<u8> mine = bytes;
	for (int start = 0; start < len; start += 13) {
		int n = (start * 7) % 500 + 1;
		if (start + n > len)
			n = len - start;
		std::vector<u8> fill = pattern((size_t)n, (unsigned)start + 99);
		ASSERT_EQ(skb_store_bits(skb, start, fill.data(), n), 0);
		memcpy(mine.data() + start, fill.data(), (size_t)n);
	}
	EXPECT_EQ(flat(skb), mine);
	EXPECT_EQ(skb_store_bits(skb, len - 1, out.data(), 2), -EFAULT);
	kfree_skb(skb);
}

TEST_F(SkbData, TrimIntoTheLinearPartDropsEveryFragment)
{
	std::vector<u8> bytes = pattern(100 + 9 + 4097 + 31 + 50 + 77);
	// Once to grow the slabs the headers come from; the count is taken after.
	kfree_skb(build(kMixed, bytes));
	unsigned long pages = free_pages();
	struct sk_buff *skb = build(kMixed, bytes);
	ASSERT_EQ(pskb_trim(skb, 60), 0);
	EXPECT_EQ(skb->len, 60u);
	EXPECT_EQ(skb->data_len, 0u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
	EXPECT_EQ(flat(skb), std::vector<u8>(bytes.begin(), bytes.begin() + 60));
	kfree_skb(skb);

	// Into the middle fragment: it is shortened, the rest go.
	skb = build(kMixed, bytes);
	ASSERT_EQ(pskb_trim(skb, 100 + 9 + 1000), 0);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[1]), 1000u);
	EXPECT_EQ(skb_shinfo(skb)->frag_list, nullptr);
	EXPECT_EQ(flat(skb), std::vector<u8>(bytes.begin(), bytes.begin() + 1109));
	kfree_skb(skb);

	// Into the second member: the first stays whole, the second is cut.
	skb = build(kMixed, bytes);
	unsigned int cut = 100 + 9 + 4097 + 31 + 50 + 10;
	ASSERT_EQ(pskb_trim(skb, cut), 0);
	EXPECT_EQ(flat(skb), std::vector<u8>(bytes.begin(), bytes.begin() + cut));
	EXPECT_EQ(skb_shinfo(skb)->frag_list->next->len, 10u);
	kfree_skb(skb);
	EXPECT_EQ(free_pages(), pages);
}

TEST_F(SkbData, PullTailMovesFragmentsDown)
{
	std::vector<u8> bytes = pattern(100 + 9 + 4097 + 31 + 50 + 77);
	struct sk_buff *skb = build(kMixed, bytes);
	struct page *second = skb_frag_page(&skb_shinfo(skb)->frags[1]);
	// Exactly the first fragment: the others shift down one slot.
	ASSERT_NE(__pskb_pull_tail(skb, 9), nullptr);
	EXPECT_EQ(skb_headlen(skb), 109u);
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 2);
	EXPECT_EQ(skb_frag_page(&skb_shinfo(skb)->frags[0]), second);
	EXPECT_EQ(flat(skb), bytes);
	// Into the frag list: the consumed member goes, the straddled one stays first.
	ASSERT_TRUE(pskb_may_pull(skb, 100 + 9 + 4097 + 31 + 60));
	EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0);
	EXPECT_EQ(skb_shinfo(skb)->frag_list->len, 67u);
	EXPECT_EQ(flat(skb), bytes);
	EXPECT_FALSE(pskb_may_pull(skb, skb->len + 1));
	kfree_skb(skb);
}

TEST_F(SkbData, CloneExpandAndCopiesKeepTheBytes)
{
	std::vector<u8> bytes = pattern(100 + 9 + 4097 + 31 + 50 + 77);
	struct sk_buff *skb = build(kMixed, bytes);
	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	EXPECT_TRUE(skb_cloned(skb));
	ASSERT_EQ(pskb_expand_head(clone, 32, 16, GFP_ATOMIC), 0);
	EXPECT_EQ(atomic_read(&skb_shinfo(clone)->dataref), 1);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
	EXPECT_EQ(skb_headroom(clone), 64u + 32u);
	clone->data[0] ^= 0xff;
	EXPECT_EQ(flat(skb), bytes) << "the other clone's data stays";
	clone->data[0] ^= 0xff;
	EXPECT_EQ(flat(clone), bytes);

	struct sk_buff *copy = skb_copy(skb, GFP_ATOMIC);
	EXPECT_EQ(copy->data_len, 0u);
	EXPECT_EQ(skb_headroom(copy), 64u);
	EXPECT_EQ(flat(copy), bytes);
	struct sk_buff *pcopy = pskb_copy(skb, GFP_ATOMIC);
	EXPECT_EQ(flat(pcopy), bytes);
	// The builder's, the expanded clone's and the paged copy's references.
	EXPECT_EQ(page_count(skb_frag_page(&skb_shinfo(skb)->frags[0])), 3);
	struct sk_buff *wide = skb_copy_expand(skb, 200, 10, GFP_ATOMIC);
	EXPECT_EQ(skb_headroom(wide), 200u);
	EXPECT_EQ(flat(wide), bytes);
	// Headroom already there: a private copy of the linear part, not a clone.
	struct sk_buff *re = skb_realloc_headroom(skb, 10);
	EXPECT_FALSE(re->cloned);
	EXPECT_NE(re->head, skb->head);
	EXPECT_EQ(flat(re), bytes);
	for (struct sk_buff *b : { clone, copy, pcopy, wide, re, skb })
		kfree_skb(b);
}

TEST_F(SkbData, MessageHeaderCarriesItsFirstBufferAsFragList)
{
	std::vector<u8> bytes = pattern(300);
	struct sk_buff *first = alloc_skb(300, GFP_KERNEL);
	skb_put_data(first, bytes.data(), 300);
	first->protocol = cpu_to_be16(ETH_P_IP);
	first->mark = 7;
	first->destructor = [](struct sk_buff *) {};
	struct sk_buff *msg = alloc_skb_for_msg(first);
	ASSERT_NE(msg, nullptr);
	EXPECT_EQ(msg->len, 300u);
	EXPECT_EQ(msg->data_len, 300u);
	EXPECT_EQ(msg->truesize, first->truesize);
	EXPECT_EQ(skb_shinfo(msg)->frag_list, first);
	EXPECT_EQ(msg->mark, 7u);
	EXPECT_EQ(be16_to_cpu(msg->protocol), ETH_P_IP);
	EXPECT_EQ(msg->destructor, nullptr);
	EXPECT_EQ(flat(msg), bytes);
	first->destructor = nullptr;
	kfree_skb(msg);
}

TEST_F(SkbData, CoalesceCountsFragmentSlots)
{
	auto with_frags = [&](int n) {
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		for (int i = 0; i < n; i++)
			skb_add_rx_frag(skb, i, alloc_page(GFP_KERNEL), 3, 500, 4096);
		return skb;
	};
	struct {
		int to, from;
		bool ok;
	} cases[] = { { 10, 7, true }, { 10, 8, false } };
	for (auto &c : cases) {
		struct sk_buff *to = with_frags(c.to), *from = with_frags(c.from);
		bool stolen;
		int delta = -1;
		EXPECT_EQ(skb_try_coalesce(to, from, &stolen, &delta), c.ok) << c.to << "+" << c.from;
		if (c.ok) {
			EXPECT_FALSE(stolen);
			EXPECT_EQ(skb_shinfo(to)->nr_frags, 17);
			EXPECT_EQ(skb_shinfo(from)->nr_frags, 0);
			EXPECT_EQ(to->len, 17u * 500);
			EXPECT_EQ(delta, (int)(c.from * 4096));
		}
		kfree_skb(to);
		kfree_skb(from);
	}
}

// A shift moves the first bytes of a paged buffer to the end of another's fragments: whole
// fragments move, a split one is shared, one that continues the target's last is merged,
// and a refusal leaves both buffers as they were.
TEST_F(SkbData, ShiftMovesLeadingFragmentsToTheTarget)
{
	struct frag_spec {
		int n;
		unsigned int len;
	};
	auto paged = [&](frag_spec s, struct page **last = nullptr) {
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		for (int i = 0; i < s.n; i++) {
			struct page *page = alloc_page(GFP_KERNEL);
			memcpy(page_address(page), pattern(4096, (unsigned int)(i + 1) * (s.len + 3)).data(), 4096);
			skb_add_rx_frag(skb, i, page, 0, (int)s.len, 4096);
			if (last)
				*last = page;
		}
		return skb;
	};
	// Every descriptor that names a page holds one reference on it (the pages are the
	// test's own, so nobody else holds any).
	auto each_holder_has_a_reference = [&](struct sk_buff *a, struct sk_buff *b) {
		std::vector<std::pair<struct page *, int>> holders;
		for (struct sk_buff *s : {a, b})
			for (int i = 0; i < skb_shinfo(s)->nr_frags; i++) {
				struct page *p = skb_frag_page(&skb_shinfo(s)->frags[i]);
				bool found = false;
				for (auto &h : holders)
					if (h.first == p) {
						h.second++;
						found = true;
					}
				if (!found)
					holders.push_back({p, 1});
			}
		for (auto &h : holders)
			EXPECT_EQ(page_count(h.first), h.second);
	};
	struct {
		frag_spec tgt, skb;
		int shiftlen;
		int result, tgt_frags, skb_frags;
	} cases[] = {
		{{2, 500}, {3, 500}, 1500, 1500, 5, 0},  // all of it
		{{2, 500}, {3, 500}, 1000, 1000, 4, 1},  // two whole fragments
		{{2, 500}, {3, 500}, 700, 700, 4, 2},    // one whole, one split
		{{16, 100}, {2, 500}, 1000, 0, 16, 2},   // all of it cannot fit: refused at once
		{{16, 100}, {3, 500}, 1000, 0, 16, 3},   // runs out of slots half-way: refused
		{{16, 100}, {3, 500}, 300, 300, 17, 3},  // a split one fills the last slot
	};
	for (auto &c : cases) {
		struct sk_buff *tgt = paged(c.tgt), *skb = paged(c.skb);
		std::vector<u8> tgt_bytes = flat(tgt), skb_bytes = flat(skb);
		unsigned int tgt_truesize = tgt->truesize, skb_truesize = skb->truesize;
		int moved = c.result;
		EXPECT_EQ(skb_shift(tgt, skb, c.shiftlen), c.result) << c.tgt.n << "+" << c.skb.n << " " << c.shiftlen;
		EXPECT_EQ(skb_shinfo(tgt)->nr_frags, c.tgt_frags);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, c.skb_frags);
		std::vector<u8> want_tgt = tgt_bytes;
		want_tgt.insert(want_tgt.end(), skb_bytes.begin(), skb_bytes.begin() + moved);
		EXPECT_EQ(flat(tgt), want_tgt);
		EXPECT_EQ(flat(skb), std::vector<u8>(skb_bytes.begin() + moved, skb_bytes.end()));
		EXPECT_EQ(tgt->truesize, tgt_truesize + (unsigned int)moved);
		EXPECT_EQ(skb->truesize, skb_truesize - (unsigned int)moved);
		EXPECT_EQ(tgt->ip_summed == CHECKSUM_PARTIAL, moved != 0);
		each_holder_has_a_reference(tgt, skb);
		kfree_skb(tgt);
		kfree_skb(skb);
	}

	// A first fragment that continues the target's last one on the same page is merged
	// into it: in part, or whole (its page reference then goes).
	for (int shiftlen : {100, 500, 900}) {
		struct page *page;
		struct sk_buff *tgt = paged({2, 500}, &page);
		struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
		get_page(page);
		skb_add_rx_frag(skb, 0, page, 500, 500, 4096);
		skb_add_rx_frag(skb, 1, alloc_page(GFP_KERNEL), 0, 500, 4096);
		std::vector<u8> tgt_bytes = flat(tgt), skb_bytes = flat(skb);
		int refs = page_count(page);
		EXPECT_EQ(skb_shift(tgt, skb, shiftlen), shiftlen);
		EXPECT_EQ(skb_shinfo(tgt)->nr_frags, shiftlen > 500 ? 3 : 2) << shiftlen;
		EXPECT_EQ(skb_frag_size(&skb_shinfo(tgt)->frags[1]), 500u + (unsigned int)(shiftlen < 500 ? shiftlen : 500));
		EXPECT_EQ(page_count(page), shiftlen < 500 ? refs : refs - 1) << shiftlen;
		std::vector<u8> want_tgt = tgt_bytes;
		want_tgt.insert(want_tgt.end(), skb_bytes.begin(), skb_bytes.begin() + shiftlen);
		EXPECT_EQ(flat(tgt), want_tgt);
		EXPECT_EQ(flat(skb), std::vector<u8>(skb_bytes.begin() + shiftlen, skb_bytes.end()));
		each_holder_has_a_reference(tgt, skb);
		kfree_skb(tgt);
		kfree_skb(skb);
	}

	// A buffer with linear bytes is not shifted.
	struct sk_buff *tgt = paged({1, 500}), *skb = build({0, 10, {{0, 500}}, {}}, pattern(510));
	EXPECT_EQ(skb_shift(tgt, skb, 100), 0);
	EXPECT_EQ(skb->len, 510u);
	EXPECT_EQ(tgt->len, 500u);
	kfree_skb(tgt);
	kfree_skb(skb);
}

TEST_F(SkbData, ExtractPastTheEndLeavesEverythingAsItWas)
{
	std::vector<u8> bytes = pattern(100 + 9 + 4097 + 31 + 50 + 77);
	struct sk_buff *skb = build(kMixed, bytes);
	struct sk_buff *m1 = skb_shinfo(skb)->frag_list, *m2 = m1->next;
	struct page *p0 = skb_frag_page(&skb_shinfo(skb)->frags[0]);
	// A good carve first: from inside the first member.
	struct sk_buff *part = pskb_extract(skb, 100 + 9 + 4097 + 31 + 20, 40, GFP_ATOMIC);
	ASSERT_NE(part, nullptr);
	EXPECT_EQ(part->len, 40u);
	EXPECT_EQ(flat(part), std::vector<u8>(bytes.begin() + 4257, bytes.begin() + 4297));
	kfree_skb(part);
	part = pskb_extract(skb, 50, 100, GFP_ATOMIC);
	ASSERT_NE(part, nullptr);
	EXPECT_EQ(flat(part), std::vector<u8>(bytes.begin() + 50, bytes.begin() + 150));
	kfree_skb(part);

	// Past the end of the frag list: logged, and every reference taken is given back.
	int p0_refs = page_count(p0);
	unsigned long pages = free_pages();
	CaptureStderr();
	struct sk_buff *bad = pskb_extract(skb, (int)skb->len + 10, 5, GFP_ATOMIC);
	std::string log = GetCapturedStderr();
	EXPECT_EQ(bad, nullptr);
	EXPECT_NE(log.find("skbuff: Not enough bytes to eat. Want 10"), std::string::npos) << log;
	EXPECT_EQ(refcount_read(&m1->users), 1u);
	EXPECT_EQ(refcount_read(&m2->users), 1u);
	EXPECT_EQ(page_count(p0), p0_refs);
	EXPECT_EQ(free_pages(), pages);
	EXPECT_EQ(atomic_read(&skb_shinfo(skb)->dataref), 1);
	EXPECT_EQ(flat(skb), bytes);
	kfree_skb(skb);
}

TEST_F(SkbData, DumpIsFullFiveTimesThenLimited)
{
	std::vector<u8> bytes(600, 0xab);
	struct sk_buff *skb = alloc_skb(600, GFP_KERNEL);
	skb_put_data(skb, bytes.data(), 600);
	auto rows = [](const std::string &s, const char *tag) {
		size_t n = 0, at = 0;
		while ((at = s.find(tag, at)) != std::string::npos) {
			n++;
			at++;
		}
		return n;
	};
	for (int call = 1; call <= 6; call++) {
		CaptureStderr();
		skb_dump(KERN_ERR, skb, true);
		std::string log = GetCapturedStderr();
		EXPECT_NE(log.find("skb len=600 headroom=0 headlen=600 tailroom=" + std::to_string(skb_tailroom(skb))),
			  std::string::npos)
			<< log;
		EXPECT_NE(log.find("mac=(-1,-1) net=(0,-1) trans=-1"), std::string::npos) << log;
		// 600 bytes are 38 rows of 16; 272 bytes are 17.
		EXPECT_EQ(rows(log, "skb linear:"), call <= 5 ? 38u : 17u) << call;
		EXPECT_EQ(rows(log, "skb tailroom:"), call <= 5 ? 3u : 0u) << call; // 40 bytes
	}
	kfree_skb(skb);
}

TEST_F(SkbData, ExtensionsCopyOnWrite)
{
	static int destroyed;
	destroyed = 0;
	struct xfrm_state x = { REFCOUNT_INIT(1), [](struct xfrm_state *) { destroyed++; } };
	struct sk_buff *skb = alloc_skb(0, GFP_KERNEL);
	struct sec_path *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);
	ASSERT_NE(sp, nullptr);
	EXPECT_EQ((char *)sp - (char *)skb->extensions, 8);
	EXPECT_EQ(skb->extensions->chunks, 11);
	xfrm_state_hold(&x);
	sp->xvec[0] = &x;
	sp->len = 1;
	sp->olen = 77;

	struct sk_buff *clone = skb_clone(skb, GFP_ATOMIC);
	EXPECT_EQ(clone->extensions, skb->extensions);
	EXPECT_EQ(refcount_read(&skb->extensions->refcnt), 2u);
	struct sec_path *mine = (struct sec_path *)skb_ext_add(clone, SKB_EXT_SEC_PATH);
	EXPECT_NE(clone->extensions, skb->extensions) << "a shared area is copied";
	EXPECT_EQ(memcmp(mine, sp, sizeof(*sp)), 0);
	EXPECT_EQ(refcount_read(&x.refcnt), 3u);
	EXPECT_EQ(refcount_read(&skb->extensions->refcnt), 1u);
	kfree_skb(clone);
	skb_scrub_packet(skb, false);
	EXPECT_EQ(skb->active_extensions, 0);
	EXPECT_EQ(refcount_read(&x.refcnt), 1u);
	EXPECT_EQ(destroyed, 0);
	kfree_skb(skb);
}

} // namespace
