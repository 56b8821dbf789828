// A 100-byte packet through a sock's receive queue (sock_queue_rcv_skb, skb_recv_datagram,
// skb_free_datagram), on a protocol without memory accounting and on one with a pool,
// against the bare queue operations on the same packets (skb_queue_tail, skb_dequeue,
// kfree_skb): the ratio is the price of the socket's accounting, ownership and wake-up
// check. Run: build/host/bench_sock_queue.
#include "bench_table.h"
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/fs.h>
#include <ombri/proc_fs.h>
#include <ombri/slab.h>
#include <ombri/sock.h>
#include <ombri/utsname.h>
#include <ombri/workqueue.h>
#include "../net/core/net_startup.h"
#include "../net/core/tests/test_family.h"

namespace {

std::once_flag booted;
struct sock *socks[2];

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		vfs_caches_init();
		uts_ns_init();
		proc_root_init();
		for (auto level : {NET_STARTUP_PURE, NET_STARTUP_CORE, NET_STARTUP_SUBSYS, NET_STARTUP_FS,
				   NET_STARTUP_DEVICE})
			net_startup_run(level);
		test_family::up();
		struct proto *protos[2] = {&test_family::plain_proto, &test_family::accounted_proto};
		for (int i = 0; i < 2; i++) {
			// Kernel socks without a socket: no file, no sleepers to wake.
			socks[i] = sk_alloc(&init_net, test_family::FAMILY, GFP_KERNEL, protos[i], 1);
			sock_init_data(nullptr, socks[i]);
		}
	});
}

void through_sock(benchmark::State &state, struct sock *sk)
{
	host_play_cpu(0);
	int err;
	for (auto _ : state) {
		struct sk_buff *skb = alloc_skb(100, GFP_ATOMIC);
		skb_put(skb, 100);
		if (sock_queue_rcv_skb(sk, skb)) {
			state.SkipWithError("queueing failed");
			break;
		}
		struct sk_buff *got = skb_recv_datagram(sk, 0, 1, &err);
		benchmark::DoNotOptimize(got);
		skb_free_datagram(sk, got);
	}
	state.SetItemsProcessed(state.iterations());
}

void BM_sock_queue_plain(benchmark::State &state)
{
	boot_once();
	through_sock(state, socks[0]);
}
BENCHMARK(BM_sock_queue_plain);

void BM_sock_queue_accounted(benchmark::State &state)
{
	boot_once();
	through_sock(state, socks[1]);
}
BENCHMARK(BM_sock_queue_accounted);

void BM_bare_queue(benchmark::State &state)
{
	boot_once();
	host_play_cpu(0);
	static struct sk_buff_head q;
	skb_queue_head_init(&q);
	for (auto _ : state) {
		struct sk_buff *skb = alloc_skb(100, GFP_ATOMIC);
		skb_put(skb, 100);
		skb_queue_tail(&q, skb);
		struct sk_buff *got = skb_dequeue(&q);
		benchmark::DoNotOptimize(got);
		kfree_skb(got);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_queue);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"100 B packet through a sock's receive queue, no pool (bare queue)", "BM_sock_queue_plain", "BM_bare_queue"},
	{"100 B packet through a sock's receive queue, pooled (bare queue)", "BM_sock_queue_accounted", "BM_bare_queue"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
