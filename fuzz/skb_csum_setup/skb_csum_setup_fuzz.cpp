// Packets from a peer, laid over a head, paged fragments and a frag list in a shape the
// first bytes choose, through the checksum set-up that finds their TCP or UDP header. The
// set-up may only accept or refuse with -EPROTO (or -ENOMEM); an accepted packet has its
// checksum field in the linear part, and no byte but that field has changed.
#include <cstring>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/gfp.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

bool booted;

std::vector<u8> flat(const struct sk_buff *skb)
{
	std::vector<u8> out(skb->len);
	FUZZ_CHECK(skb_copy_bits(skb, 0, out.data(), (int)skb->len) == 0);
	return out;
}

} // namespace

// Shape bytes: [0] protocol and recalculation, [1] linear bytes, [2] fragment count and
// offsets, [3..5] fragment sizes, [6] frag-list member size; the packet follows.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 7 || size > 7 + 8192)
		return -1;
	if (!booted) {
		fuzz::boot_slab();
		skb_init();
		fuzz::quiet_console();
		booted = true;
	}
	const u8 *pkt = data + 7;
	size_t left = size - 7;
	const bool ipv6 = data[0] & 1, other = data[0] & 2, recalculate = data[0] & 4;

	fuzz::heap_watch watch;
	{
		struct sk_buff *skb = alloc_skb(64 + 255, GFP_KERNEL);
		skb_reserve(skb, 64);
		size_t take = data[1] < left ? data[1] : left;
		skb_put_data(skb, pkt, (unsigned)take);
		pkt += take;
		left -= take;
		int nfrags = data[2] & 3;
		for (int i = 0; i < nfrags && left; i++) {
			unsigned int off = ((data[2] >> (2 + 2 * i)) & 3) * 1021 + 1;
			size_t n = (size_t)data[3 + i] * 3 + 1;
			if (n > left)
				n = left;
			struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
			FUZZ_CHECK(page);
			memcpy((u8 *)page_address(page) + off, pkt, n);
			skb_add_rx_frag(skb, i, page, (int)off, (int)n, 8192);
			pkt += n;
			left -= n;
		}
		struct sk_buff **link = &skb_shinfo(skb)->frag_list;
		unsigned int member = (unsigned)data[6] * 4 + 1;
		while (left) {
			size_t n = member < left ? member : left;
			struct sk_buff *m = alloc_skb((unsigned)n, GFP_KERNEL);
			skb_put_data(m, pkt, (unsigned)n);
			*link = m;
			link = &m->next;
			skb->len += (unsigned)n;
			skb->data_len += (unsigned)n;
			skb->truesize += m->truesize;
			pkt += n;
			left -= n;
		}
		skb->protocol = cpu_to_be16(other ? ETH_P_ARP : ipv6 ? ETH_P_IPV6 : ETH_P_IP);
		skb_reset_network_header(skb);
		std::vector<u8> before = flat(skb);

		int err = skb_checksum_setup(skb, recalculate);
		FUZZ_CHECK_MSG(err == 0 || err == -EPROTO || err == -ENOMEM, "err %d", err);
		std::vector<u8> after = flat(skb);
		FUZZ_CHECK(after.size() == before.size());
		size_t field = ~(size_t)0;
		if (err == 0) {
			FUZZ_CHECK(skb->ip_summed == CHECKSUM_PARTIAL);
			int start = skb_checksum_start_offset(skb);
			FUZZ_CHECK(start >= 0);
			field = (size_t)start + skb->csum_offset;
			FUZZ_CHECK_MSG(field + 2 <= skb_headlen(skb), "field %zu headlen %u", field, skb_headlen(skb));
		} else {
			FUZZ_CHECK(skb->ip_summed == CHECKSUM_NONE);
		}
		for (size_t i = 0; i < before.size(); i++)
			if (!(recalculate && (i == field || i == field + 1)))
				FUZZ_CHECK_MSG(before[i] == after[i], "byte %zu changed", i);
		kfree_skb(skb);
	}
	watch.check();
	return 0;
}
