// fib_table_lookup of 4,096 random destinations in a table of 100,000 random routes (prefix
// lengths 8 to 32, each over t0), against the same look-ups by a per-length search of the
// same routes: a hash table per prefix length, tried from /32 down to /8, as the trie's test
// oracle searches. Run: build/host/bench_fib_trie.
#include "bench_table.h"
#include <mutex>
#include <unordered_map>
#include <vector>

#include "../net/ipv4/tests/ipv4_fixture.h"

#include <ombri/prandom.h>

namespace {

constexpr unsigned kRoutes = 100000, kDsts = 4096;

std::once_flag booted;
struct fib_table *table;
std::vector<u32> dsts;
// The oracle: per prefix length, the routes' keys.
std::unordered_map<u32, u8> by_length[33];

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		// A hundred thousand routes want more than the default window.
		vfs_test::machine_up(512UL << 20);
		net_test::machine_up();
		vfs_test::run_in_task([] {
			struct net_device *t0 = ipv4_test::make_dev("t0", ipv4_test::t_setup);
			struct rnd_state rs;
			prandom_seed_state(&rs, 166);
			table = fib_trie_table(RT_TABLE_MAIN, nullptr);
			unsigned inserted = 0;
			while (inserted < kRoutes) {
				u8 len = (u8)(8 + prandom_u32_state(&rs) % 25);
				u32 key = prandom_u32_state(&rs) & (len == 32 ? ~0U : ~(~0U >> len));
				struct fib_config cfg = {};
				cfg.fc_dst = cpu_to_be32(key);
				cfg.fc_dst_len = len;
				cfg.fc_table = RT_TABLE_MAIN;
				cfg.fc_protocol = RTPROT_BOOT;
				cfg.fc_type = RTN_UNICAST;
				cfg.fc_scope = RT_SCOPE_LINK;
				cfg.fc_oif = t0->ifindex;
				cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
				cfg.fc_nlinfo.nl_net = &init_net;
				rtnl_lock();
				int err = fib_table_insert(&init_net, table, &cfg, nullptr);
				rtnl_unlock();
				if (err)
					continue;
				by_length[len][key] = RTN_UNICAST;
				inserted++;
			}
			for (unsigned i = 0; i < kDsts; i++)
				dsts.push_back(prandom_u32_state(&rs));
		});
	});
}

void BM_fib_table_lookup(benchmark::State &state)
{
	boot_once();
	unsigned found = 0;
	for (auto _ : state) {
		rcu_read_lock();
		for (u32 d : dsts) {
			struct flowi4 fl = {};
			fl.daddr = cpu_to_be32(d);
			struct fib_result res = {};
			if (!fib_table_lookup(table, &fl, &res, FIB_LOOKUP_NOREF))
				found += res.prefixlen;
		}
		rcu_read_unlock();
	}
	benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_fib_table_lookup);

void BM_per_length_search(benchmark::State &state)
{
	boot_once();
	unsigned found = 0;
	for (auto _ : state)
		for (u32 d : dsts)
			for (int len = 32; len >= 8; len--) {
				u32 key = d & (len == 32 ? ~0U : ~(~0U >> len));
				if (by_length[len].count(key)) {
					found += (unsigned)len;
					break;
				}
			}
	benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_per_length_search);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"fib_table_lookup x4096, 100,000 routes (per-length search)", "BM_fib_table_lookup", "BM_per_length_search"},
};
} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
