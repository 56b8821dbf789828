/* Host tests of socket buffers: memory and the slab allocator booted per test with the
 * packet caches made as start-up makes them, and packets laid out over pages of the page
 * allocator with chosen offsets in head, fragments and frag list. */
#ifndef NET_CORE_TESTS_SKB_FIXTURE_H
#define NET_CORE_TESTS_SKB_FIXTURE_H

#include "../../../mm/tests/page_alloc_fixture.h"
#include "../skbuff_internal.h"

#include <string>
#include <vector>

#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/gfp.h>
#include <ombri/vmstat.h>

namespace skb_test {

// The bytes of a fixture line's hex field.
inline std::vector<u8> from_hex(const std::string &hex)
{
	std::vector<u8> out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back((u8)std::stoul(hex.substr(i, 2), nullptr, 16));
	return out;
}

// Where one piece of a packet lies: `len` bytes at `offset` of a fresh buffer.
struct piece {
	unsigned int offset;
	unsigned int len;
};

// A packet's layout: linear bytes after some headroom, paged fragments, and frag-list
// members each with their own linear part.
struct layout {
	unsigned int headroom;
	unsigned int linear;
	std::vector<piece> frags;
	std::vector<unsigned int> members;
};

class skb_fixture : public page_alloc_test::slab_boot {
protected:
	void SetUp() override
	{
		slab_boot::SetUp();
		skb_init();
	}

	static unsigned long free_pages() { return global_zone_page_state(NR_FREE_PAGES); }

	// Lays `bytes` over a packet shaped as `lay`: the packet's len equals bytes.size().
	static struct sk_buff *build(const layout &lay, const std::vector<u8> &bytes)
	{
		struct sk_buff *skb = alloc_skb(lay.headroom + lay.linear, GFP_KERNEL);
		skb_reserve(skb, (int)lay.headroom);
		size_t at = 0;
		memcpy(skb_put(skb, lay.linear), bytes.data(), lay.linear);
		at += lay.linear;
		int i = 0;
		for (const piece &p : lay.frags) {
			unsigned int order = 0;
			while ((PAGE_SIZE << order) < p.offset + p.len)
				order++;
			struct page *page = alloc_pages(GFP_KERNEL | (order ? __GFP_COMP : 0), order);
			memcpy((u8 *)page_address(page) + p.offset, bytes.data() + at, p.len);
			skb_add_rx_frag(skb, i++, page, (int)p.offset, (int)p.len, PAGE_SIZE << order);
			at += p.len;
		}
		struct sk_buff **link = &skb_shinfo(skb)->frag_list;
		for (unsigned int m : lay.members) {
			struct sk_buff *member = alloc_skb(m, GFP_KERNEL);
			memcpy(skb_put(member, m), bytes.data() + at, m);
			at += m;
			*link = member;
			link = &member->next;
			skb->len += m;
			skb->data_len += m;
			skb->truesize += member->truesize;
		}
		EXPECT_EQ(at, bytes.size());
		return skb;
	}

	static std::vector<u8> flat(const struct sk_buff *skb)
	{
		std::vector<u8> out(skb->len);
		EXPECT_EQ(skb_copy_bits(skb, 0, out.data(), (int)skb->len), 0);
		return out;
	}

	static std::vector<u8> pattern(size_t n, unsigned int seed = 1)
	{
		std::vector<u8> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = (u8)(i * 131 + seed * 7 + (i >> 8));
		return v;
	}
};

} // namespace skb_test

#endif
