// skb_segment of a 64 KiB GSO packet (headers in the head, the payload in sixteen page
// fragments) at mss 1448 on a device that gathers and checksums, against skb_copy of the
// same packet: the ratio says what cutting 46 segments that share the pages costs next to
// one flat copy of the bytes. Run: build/host/bench_skb_segment.
#include "bench_table.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/err.h>
#include <ombri/netdevice.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>


namespace {

std::once_flag booted;
struct sk_buff *gso;
constexpr unsigned int kHdr = 54, kMss = 1448;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		skb_init();
		struct sk_buff *skb = alloc_skb(128 + kHdr, GFP_KERNEL);
		skb_reserve(skb, 128);
		u8 *h = (u8 *)skb_put_zero(skb, kHdr);
		h[12] = 0x08; // IPv4 after the Ethernet header
		h[14] = 0x45;
		h[14 + 20 + 12] = 5 << 4;
		skb_reset_mac_header(skb);
		skb->mac_len = 14;
		skb_set_network_header(skb, 14);
		skb_set_transport_header(skb, 34);
		skb->protocol = cpu_to_be16(ETH_P_IP);
		for (int i = 0; i < 16; i++) {
			struct page *pg = alloc_page(GFP_KERNEL);
			memset(page_address(pg), i, PAGE_SIZE);
			skb_add_rx_frag(skb, i, pg, 0, i < 15 ? (int)PAGE_SIZE : (int)(PAGE_SIZE - kHdr), PAGE_SIZE);
		}
		SKB_GSO_CB(skb)->mac_offset = skb->mac_header;
		skb_shinfo(skb)->gso_size = kMss;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		__skb_pull(skb, kHdr);
		gso = skb;
	});
}

void BM_skb_segment(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct sk_buff *segs = skb_segment(gso, NETIF_F_SG | NETIF_F_HW_CSUM);
		if (IS_ERR(segs)) {
			state.SkipWithError("segmentation failed");
			return;
		}
		__skb_pull(gso, kHdr); // the head is left at its link-layer header
		kfree_skb_list(segs);
	}
}
BENCHMARK(BM_skb_segment);

void BM_skb_copy(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		struct sk_buff *c = skb_copy(gso, GFP_ATOMIC);
		benchmark::DoNotOptimize(c);
		kfree_skb(c);
	}
}
BENCHMARK(BM_skb_copy);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"skb_segment of 64 KiB at mss 1448 against skb_copy", "BM_skb_segment", "BM_skb_copy"}});
}
