// Packet bytes read where they lie: the sequential read over head, fragments and frag list
// for any window, the text search with a match past its end, and scatterlists with their
// entries, end mark and nesting limit.
#include <gtest/gtest.h>

#include "skb_fixture.h"

#include <vector>

#include <ombri/preempt.h>
#include <ombri/scatterlist.h>
#include <ombri/skbuff_walk.h>
#include <ombri/textsearch.h>

namespace {

struct builtins : testing::Environment {
	void SetUp() override { ASSERT_EQ(init_kmp(), 0); }
};
testing::Environment *const builtins_env = testing::AddGlobalTestEnvironment(new builtins);

class SkbWalk : public skb_test::skb_fixture {};

// Head 100 bytes, fragments of 300 (at offset 50) and 200 (at 4000, crossing a page of an
// order-1 allocation), frag-list members of 150 and 50.
const skb_test::layout mixed = {16, 100, {{50, 300}, {4000, 200}}, {150, 50}};

TEST_F(SkbWalk, SequentialReadsReturnEveryByteInBlocks)
{
	std::vector<u8> bytes = pattern(800);
	struct sk_buff *skb = build(mixed, bytes);
	struct {
		unsigned int from, to;
		std::vector<unsigned int> blocks;
	} cases[] = {
		{0, 800, {100, 300, 200, 150, 50}},
		{99, 101, {1, 1}},
		{100, 400, {300}},
		{450, 760, {150, 150, 10}},
		{799, 800, {1}},
		{800, 800, {}},
		// Past the packet: the read ends where the bytes do.
		{790, 900, {10}},
	};
	for (auto &c : cases) {
		struct skb_seq_state st;
		skb_prepare_seq_read(skb, c.from, c.to, &st);
		std::vector<unsigned int> blocks;
		std::vector<u8> got;
		unsigned int consumed = 0, n;
		const u8 *data;
		while ((n = skb_seq_read(consumed, &data, &st)) != 0) {
			// A block never reaches past the window.
			unsigned int left = c.to - c.from - consumed, take = n < left ? n : left;
			blocks.push_back(take);
			got.insert(got.end(), data, data + take);
			consumed += take;
		}
		EXPECT_EQ(blocks, c.blocks) << c.from << ".." << c.to;
		unsigned int end = c.to < 800u ? c.to : 800u;
		EXPECT_EQ(got, std::vector<u8>(bytes.begin() + c.from, bytes.begin() + end)) << c.from;
		// The last call released any fragment it held.
		EXPECT_EQ(preempt_count() & PREEMPT_MASK, 0u) << c.from;
	}
	// Stopping inside a fragment holds its page until the read is abandoned.
	struct skb_seq_state st;
	skb_prepare_seq_read(skb, 150, 800, &st);
	const u8 *data;
	EXPECT_EQ(skb_seq_read(0, &data, &st), 250u);
	EXPECT_EQ(preempt_count() & PREEMPT_MASK, 1u);
	skb_abort_seq_read(&st);
	EXPECT_EQ(preempt_count() & PREEMPT_MASK, 0u);
	kfree_skb(skb);
}

TEST_F(SkbWalk, TextSearchFindsAcrossPiecesAndNotPastTheEnd)
{
	std::vector<u8> bytes(800, 'x');
	// "needle" straddles the head and the first fragment, lies inside that fragment, and
	// straddles the two frag-list members.
	memcpy(bytes.data() + 97, "needle", 6);
	memcpy(bytes.data() + 200, "needle", 6);
	memcpy(bytes.data() + 748, "needle", 6);
	struct sk_buff *skb = build(mixed, bytes);
	struct ts_config *conf = textsearch_prepare("kmp", "needle", 6, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(conf));
	struct {
		unsigned int from, to, want;
	} cases[] = {
		{0, 800, 97},
		{90, 800, 7},
		{98, 800, 102},
		{210, 800, 538},
		{210, 753, 538},
		// The second member is read only from inside the window.
		{210, 750, UINT_MAX},
		// The fragment's block reaches past the window: a match found there counts when
		// it starts at most at the window's end.
		{100, 200, 100},
		{100, 199, UINT_MAX},
	};
	for (auto &c : cases)
		EXPECT_EQ(skb_find_text(skb, c.from, c.to, conf), c.want) << c.from << ".." << c.to;
	EXPECT_EQ(preempt_count() & PREEMPT_MASK, 0u);
	textsearch_destroy(conf);
	kfree_skb(skb);
}

TEST_F(SkbWalk, ScatterlistsHaveOneEntryPerPieceAndAnEndMark)
{
	std::vector<u8> bytes = pattern(800);
	struct sk_buff *skb = build(mixed, bytes);
	struct {
		int offset, len, entries;
	} cases[] = {{0, 800, 5}, {100, 300, 1}, {99, 2, 2}, {350, 400, 3}, {350, 450, 4}};
	for (auto &c : cases) {
		struct scatterlist sg[8];
		sg_init_table(sg, 8);
		EXPECT_EQ(skb_to_sgvec(skb, sg, c.offset, c.len), c.entries) << c.offset;
		unsigned int total = 0;
		for (int i = 0; i < c.entries; i++) {
			total += sg[i].length;
			EXPECT_EQ(sg_is_last(&sg[i]), i == c.entries - 1) << c.offset << " entry " << i;
		}
		EXPECT_EQ(total, (unsigned)c.len);
		sg_init_table(sg, 8);
		EXPECT_EQ(skb_to_sgvec_nomark(skb, sg, c.offset, c.len), c.entries);
		EXPECT_FALSE(sg_is_last(&sg[c.entries - 1]) && c.entries < 8);
	}
	kfree_skb(skb);
}

TEST_F(SkbWalk, FragListsNestedTooDeepAreRefused)
{
	// A chain whose member holds the next level in its own frag list.
	struct {
		int depth;
		int want;
	} cases[] = {{23, 24}, {24, -EMSGSIZE}};
	for (auto &c : cases) {
		std::vector<struct sk_buff *> level(c.depth + 1);
		for (int i = 0; i <= c.depth; i++) {
			level[i] = alloc_skb(8, GFP_KERNEL);
			memset(skb_put(level[i], 1), 'a' + i % 26, 1);
		}
		// From the deepest up, each level's frag list is the next one down.
		for (int i = c.depth - 1; i >= 0; i--) {
			skb_shinfo(level[i])->frag_list = level[i + 1];
			level[i]->len += level[i + 1]->len;
			level[i]->data_len += level[i + 1]->len;
		}
		std::vector<struct scatterlist> sg(c.depth + 2);
		sg_init_table(sg.data(), (unsigned)sg.size());
		EXPECT_EQ(skb_to_sgvec(level[0], sg.data(), 0, (int)level[0]->len), c.want) << c.depth;
		kfree_skb(level[0]);
	}
}

TEST_F(SkbWalk, CowDataMakesEveryBytePrivateWithTailRoom)
{
	struct {
		skb_test::layout lay;
		int tailbits;
		int buffers;
	} cases[] = {
		{{16, 100, {}, {}}, 16, 1},
		{{16, 100, {{50, 300}}, {}}, 16, 1},
		{{16, 100, {}, {150, 50}}, 0, 3},
		{{16, 100, {{0, 64}}, {150, 50}}, 300, 3},
	};
	for (auto &c : cases) {
		size_t n = c.lay.linear;
		for (auto &p : c.lay.frags)
			n += p.len;
		for (unsigned int m : c.lay.members)
			n += m;
		std::vector<u8> bytes = pattern(n);
		struct sk_buff *skb = build(c.lay, bytes);
		struct sk_buff *trailer = nullptr;
		EXPECT_EQ(skb_cow_data(skb, c.tailbits, &trailer), c.buffers) << n;
		ASSERT_NE(trailer, nullptr);
		EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0) << n;
		EXPECT_FALSE(skb_cloned(skb));
		EXPECT_GE(skb_tailroom(trailer), c.tailbits) << n;
		EXPECT_EQ(skb_shinfo(trailer)->nr_frags, 0);
		EXPECT_EQ(flat(skb), bytes) << n;
		kfree_skb(skb);
	}
	// A clone's shared data is unshared first.
	std::vector<u8> bytes = pattern(100);
	struct sk_buff *skb = build({16, 100, {}, {}}, bytes);
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	struct sk_buff *trailer;
	EXPECT_EQ(skb_cow_data(clone, 8, &trailer), 1);
	EXPECT_FALSE(skb_cloned(clone));
	EXPECT_NE(clone->head, skb->head);
	EXPECT_EQ(flat(clone), bytes);
	kfree_skb(clone);
	kfree_skb(skb);
}

} // namespace
