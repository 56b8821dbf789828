// What an array map's element costs through the bpf call, in guest instructions under
// icount, one run: an update and a lookup of one 8-byte value against pwrite64 and pread64 of
// 8 bytes on a tmpfs file, in the same loop of a user program. Each figure is the difference
// of runs of 2n and n loops per loop, so the program's start and set-up drop out.
//   tools/qemu-run --image build/image/Image-test --ktest bpf_map_bench --icount --smp 1
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

extern "C" char bpf_bench_a64[], bpf_bench_a64_end[];
__asm__(".section .rodata\n"
	".balign 16\n"
	"bpf_bench_a64:\n"
	".incbin \"" OMBRI_USR_DIR "/bpf_bench.a64.exec\"\n"
	"bpf_bench_a64_end:\n"
	".previous\n");

namespace {

constexpr unsigned KIND_MAP = 1, KIND_FILE = 2;

void array_map_against_tmpfs(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	int saved = randomize_va_space;
	randomize_va_space = 0;
	static const program_loops::program bench = {"/bpf_bench", bpf_bench_a64, bpf_bench_a64_end};
	u64 map = program_loops::per_loop(t, bench, KIND_MAP, 200);
	u64 file = program_loops::per_loop(t, bench, KIND_FILE, 200);
	randomize_va_space = saved;
	unsigned long long r = map ? file * 100 / map : 0;
	printk("bench-row\tupdate+lookup of an 8-byte array value through bpf (ours) against pwrite+pread of 8 bytes "
	       "on tmpfs (peer)\t%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned long long)map, (unsigned long long)file, r / 100, r % 100);
	KTEST_EXPECT(t, map > 0 && file > 0);
}

struct ktest_case bpf_map_bench_cases[] = {
	KTEST_CASE(array_map_against_tmpfs),
	{},
};

} // namespace

KTEST_SUITE(bpf_map_bench, bpf_map_bench_cases);
