// __skb_get_hash of an IPv4 TCP packet (dissection of the Ethernet, IPv4 and TCP headers, then
// SipHash over the 40 key bytes) against SipHash over those 40 bytes alone: the ratio is the
// price of dissection. Run: build/host/bench_flow_hash.
#include "bench_table.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/flow_dissector.h>
#include <ombri/siphash.h>
#include <ombri/skbuff.h>
#include <ombri/slab.h>

namespace {

std::once_flag booted;
struct sk_buff *pkt;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		skb_init();
		flow_dissectors_setup();
		struct sk_buff *skb = alloc_skb(128 + 54 + 64, GFP_KERNEL);
		skb_reserve(skb, 128);
		u8 *h = (u8 *)skb_put_zero(skb, 54 + 64);
		h[12] = 0x08;
		u8 *ip = h + 14;
		ip[0] = 0x45, ip[8] = 64, ip[9] = 6;
		const u8 addrs[8] = { 192, 0, 2, 1, 198, 51, 100, 2 };
		memcpy(ip + 12, addrs, 8);
		u8 *tcp = ip + 20;
		tcp[0] = 1000 >> 8, tcp[1] = 1000 & 0xff, tcp[3] = 80, tcp[12] = 5 << 4, tcp[13] = 0x10;
		skb_reset_mac_header(skb);
		skb->protocol = cpu_to_be16(0x0800);
		__skb_pull(skb, 14);
		skb_reset_network_header(skb);
		pkt = skb;
	});
}

void BM_skb_get_hash(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		__skb_get_hash(pkt);
		benchmark::DoNotOptimize(pkt->hash);
	}
}
BENCHMARK(BM_skb_get_hash);

void BM_siphash_40(benchmark::State &state)
{
	boot_once();
	const siphash_key_t key = { { 0x0123456789abcdefull, 0xfedcba9876543210ull } };
	alignas(8) u8 bytes[40] = { 0x08, 0x00, 6, 0 };
	for (auto _ : state) {
		benchmark::DoNotOptimize(bytes);
		benchmark::DoNotOptimize(siphash(bytes, sizeof(bytes), &key));
	}
}
BENCHMARK(BM_siphash_40);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{{"__skb_get_hash of IPv4 TCP against siphash of its 40 key bytes", "BM_skb_get_hash",
				  "BM_siphash_40"}});
}
