// security_compute_av for src_t and dst_t, 8 attributes each, in a 20,000-rule policy (81
// rule-table probes and the mapping to kernel bits: the access vector cache's miss path)
// against the cache's hit for the same question.
#include "bench_table.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/slab.h>

#include "../security/seombri/avc.h"
#include "../security/seombri/ss/services.h"
#include "seombri_bench_policy.h"

namespace {

// Times one access question answered two ways: from the access vector cache, and by a full
// computation over the loaded policy. Both benchmarks use one module state and one pair of SIDs,
// which whichever runs first sets up through this flag.
std::once_flag booted;
struct seombri_module_state state;
u32 src, dst;
constexpr u16 K_FILE = 7;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		(void)seombri_ss_setup(&state);
		avc_init();
		seombri_avc_init(&state.avc);
		state.enforcing = true;
		std::vector<char> img(seombri_policy_bench, seombri_policy_bench + sizeof(seombri_policy_bench));
		// The policy has to be in place before the two contexts below are turned into SIDs. A
		// failure in either step traps, so no figure is printed for a setup that did not load.
		if (security_install_policy(&state, img.data(), img.size()))
			__builtin_trap();
		const char *s = "system_u:system_r:src_t", *d = "system_u:system_r:dst_t";
		if (security_parse_context(&state, s, (u32)strlen(s), &src, GFP_KERNEL) ||
		    security_parse_context(&state, d, (u32)strlen(d), &dst, GFP_KERNEL))
			__builtin_trap();
	});
}

void BM_avc_hit(benchmark::State &st)
{
	boot_once();
	struct seombri_av_decision avd;
	// This untimed call asks the loop's exact question first, so that the entry is cached before
	// timing starts.
	avc_check_access_noaudit(&state, src, dst, K_FILE, 1u << 1, 0, &avd);
	for (auto _ : st)
		benchmark::DoNotOptimize(avc_check_access_noaudit(&state, src, dst, K_FILE, 1u << 1, 0, &avd));
}
BENCHMARK(BM_avc_hit);

void BM_security_compute_av(benchmark::State &st)
{
	boot_once();
	struct seombri_av_decision avd;
	struct seombri_extended_perms xp;
	for (auto _ : st) {
		security_compute_av(&state, src, dst, K_FILE, &avd, &xp);
		benchmark::DoNotOptimize(avd.allowed);
	}
	// Checked once after the loop, on the last decision: an empty one would mean that the timed
	// walk matched no allow rule.
	if (avd.allowed == 0)
		st.SkipWithError("the attribute rules allowed nothing");
}
BENCHMARK(BM_security_compute_av);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, {{"seombri/avc hit vs security_compute_av miss", "BM_avc_hit", "BM_security_compute_av"}});
}
