// ip_route_output_key for 1,024 destinations, each behind one of 10,000 routes over a
// gateway on t0 and each with its route kept in the next hop, on the rule walk (once a
// rule was added and deleted, the namespace's three default rules decide) against the fast
// path that reads main and default directly. Run: build/host/bench_ipv4_route.
#include "bench_table.h"
#include <mutex>
#include <vector>

#include "../net/ipv4/tests/ipv4_fixture.h"

#include <ombri/fib_rules.h>
#include <ombri/prandom.h>
#include <ombri/route.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/sockios.h>

namespace {

constexpr unsigned kRoutes = 10000, kDsts = 1024;

std::once_flag booted;
std::vector<__be32> dsts;

void set_ifaddr(unsigned int cmd, const char *addr)
{
	struct ifreq ifr = {};
	strcpy(ifr.ifr_name, "t0");
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	sin->sin_family = AF_INET;
	sin->sin_addr.s_addr = ipv4_test::ip(addr);
	(void)devinet_ioctl(&init_net, cmd, &ifr);
}

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		net_test::machine_up();
		vfs_test::run_in_task([] {
			struct net_device *t0 = ipv4_test::make_dev("t0", ipv4_test::t_setup);
			set_ifaddr(SIOCSIFADDR, "10.0.0.1");
			set_ifaddr(SIOCSIFNETMASK, "255.0.0.0");
			struct rnd_state rs;
			prandom_seed_state(&rs, 10000);
			rtnl_lock();
			struct fib_table *main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
			for (unsigned i = 0; i < kRoutes; i++) {
				// Prefixes of 16 to 28 bits in 11.0.0.0/8 and beyond, one in ten kept
				// for the probes.
				struct fib_config cfg = {};
				u8 len = (u8)(16 + prandom_u32_state(&rs) % 13);
				u32 a = (0x0b000000U + (prandom_u32_state(&rs) & 0x00ffffffU) + (i % 64) * 0x01000000U) &
					~(~0U >> len);
				cfg.fc_dst = cpu_to_be32(a);
				cfg.fc_dst_len = len;
				cfg.fc_table = RT_TABLE_MAIN;
				cfg.fc_protocol = RTPROT_BOOT;
				cfg.fc_type = RTN_UNICAST;
				cfg.fc_gw_family = AF_INET;
				cfg.fc_gw4 = ipv4_test::ip("10.0.0.254");
				cfg.fc_oif = t0->ifindex;
				cfg.fc_nlflags = NLM_F_CREATE | NLM_F_APPEND;
				cfg.fc_nlinfo.nl_net = &init_net;
				if (fib_table_insert(&init_net, main_tb, &cfg, nullptr) == 0 && dsts.size() < kDsts && i % 9 == 0)
					dsts.push_back(cpu_to_be32(a | 1));
			}
			rtnl_unlock();
		});
	});
}

bool lookups()
{
	for (__be32 d : dsts) {
		struct flowi4 fl4 = {};
		fl4.daddr = d;
		struct rtable *rt = ip_route_output_key(&init_net, &fl4);
		if (IS_ERR(rt))
			return false;
		ip_rt_put(rt);
	}
	return true;
}

void BM_output_fast_path(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (!lookups()) {
			state.SkipWithError("a lookup failed");
			break;
		}
}
BENCHMARK(BM_output_fast_path);

void BM_output_rule_path(benchmark::State &state)
{
	boot_once();
	static std::once_flag ruled;
	std::call_once(ruled, [] {
		vfs_test::run_in_task([] {
			// What adding and deleting a rule leaves: local split from main, the walk on.
			rtnl_lock();
			struct fib_rules_ops *ops = init_net.ipv4.rules_ops;
			(void)fib_unmerge(&init_net);
			(void)fib_default_rule_add(ops, 1000, 100, 0);
			struct fib_rule *r, *n;
			list_for_each_entry_safe(r, n, &ops->rules_list, list)
				if (r->pref == 1000) {
					list_del_rcu(&r->list);
					fib_rule_put(r);
				}
			init_net.ipv4.fib_has_custom_rules = true;
			rt_cache_flush(&init_net);
			rtnl_unlock();
			synchronize_rcu();
		});
	});
	for (auto _ : state)
		if (!lookups()) {
			state.SkipWithError("a lookup failed");
			break;
		}
}
BENCHMARK(BM_output_rule_path);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"ip_route_output_key x1024, rule walk (fast path)", "BM_output_rule_path", "BM_output_fast_path"},
};
} // namespace

int main(int argc, char **argv) { return bench_table::run(argc, argv, rows); }
