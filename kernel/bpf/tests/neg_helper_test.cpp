// Classic negative packet offsets on real packets: from the network header and from the
// link-layer header, each up to the buffer's tail and not one byte past it.
#include <gtest/gtest.h>

#include "../../../net/core/tests/skb_fixture.h"
#include <ombri/filter.h>

namespace {

class NegHelper : public skb_test::skb_fixture {};

TEST_F(NegHelper, OffsetsResolveInsideThePacketOnly)
{
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_reserve(skb, 32);
	skb_put(skb, 100);
	skb->mac_header = (u16)~0U;
	// Without a link-layer header only the network offsets resolve.
	skb_set_network_header(skb, 14);
	EXPECT_EQ(bpf_internal_load_pointer_neg_helper(skb, SKF_LL_OFF, 1), nullptr);
	skb_reset_mac_header(skb);
	const u8 *net = skb_network_header(skb), *mac = skb_mac_header(skb);
	const struct {
		int k;
		unsigned size;
		const u8 *want;
	} rows[] = {
		{SKF_NET_OFF, 4, net},
		{SKF_NET_OFF + 82, 4, net + 82}, // the last 4 bytes of the 86 after it
		{SKF_NET_OFF + 83, 4, nullptr},
		{-1, 1, nullptr}, // far past the tail
		{SKF_LL_OFF, 2, mac},
		{SKF_LL_OFF + 99, 1, mac + 99},
		{SKF_LL_OFF + 100, 1, nullptr},
		{SKF_NET_OFF - 1, 1, nullptr}, // the link-layer range's far end
		{SKF_LL_OFF - 1, 1, nullptr},
	};
	for (const auto &r : rows)
		EXPECT_EQ(bpf_internal_load_pointer_neg_helper(skb, r.k, r.size), r.want) << r.k;
	kfree_skb(skb);
}

} // namespace
