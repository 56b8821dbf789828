// What a filtered system call costs in guest instructions under icount, one run: getppid
// under a libseccomp-made allow list of twenty calls whose last rule allows it, against
// getppid unfiltered, from a 64-bit program.
//   python3 tools/qemu-run --image build/image/Image-test --ktest seccomp_bench
//     --cpu cortex-a76 --smp 1 --icount --timeout 600
#include <ombri/ktest.h>
#include <ombri/printk.h>

#include "../fs/tests/exec_bench.h"

KTEST_INCBIN(bench_seccomp_prog, OMBRI_USR_DIR "/seccomp_bench.a64.exec");
KTEST_INCBIN(bench_seccomp_filter, OMBRI_SECCOMP_PEER_DIR "/bench_aarch64.bpf");

namespace {

void filtered_getppid(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	KTEST_EXPECT_EQ(t, exec_program::install("/seccomp_bench.bpf", bench_seccomp_filter,
						 (size_t)(bench_seccomp_filter_end - bench_seccomp_filter), 0644),
			0);
	pmu_cpu_pin pin;
	pmu_count_instructions();
	const char *path = "/seccomp_bench.a64";
	// A first run of each, so that the page cache and the allocators are warm.
	exec_bench::run_counted(path, bench_seccomp_prog, bench_seccomp_prog_end, 0, 1);
	exec_bench::run_counted(path, bench_seccomp_prog, bench_seccomp_prog_end, 1, 1);
	u64 plain = exec_bench::per_op(path, bench_seccomp_prog, bench_seccomp_prog_end, 0, 20000);
	u64 filtered = exec_bench::per_op(path, bench_seccomp_prog, bench_seccomp_prog_end, 1, 20000);
	printk("# getppid: %llu instructions unfiltered, %llu under the 20-call allow list\n",
	       (unsigned long long)plain, (unsigned long long)filtered);
	printk("bench-row\tgetppid under a 20-call libseccomp allow list vs unfiltered\t%llu insns\t%llu insns\t"
	       "%llu.%02llu\n",
	       (unsigned long long)filtered, (unsigned long long)plain,
	       (unsigned long long)(filtered ? plain / filtered : 0),
	       (unsigned long long)(filtered ? plain * 100 / filtered % 100 : 0));
	KTEST_EXPECT(t, plain > 0 && filtered > plain);
}

const struct ktest_case seccomp_bench_cases[] = {KTEST_CASE(filtered_getppid), {}};

} // namespace

KTEST_SUITE(seccomp_bench, seccomp_bench_cases);
