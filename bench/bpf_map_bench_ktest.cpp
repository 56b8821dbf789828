// What an array map's element costs through the bpf call, in guest instructions under
// icount, one run: an update and a lookup of one 8-byte value against pwrite64 and pread64 of
// 8 bytes on a tmpfs file, in the same loop of a user program. Each figure is the difference
// of runs of 2n and n loops per loop, so the program's start and set-up drop out.
//   tools/qemu-run --image build/image/Image-test --ktest bpf_map_bench --icount --smp 1
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/printk.h>

#include "program_loops.h"

KTEST_INCBIN(bpf_bench_a64, OMBRI_USR_DIR "/bpf_bench.a64.exec");

namespace {

constexpr unsigned KIND_MAP = 1, KIND_FILE = 2;

void array_map_against_tmpfs(struct ktest *t)
{
	static const program_loops::program bench = {"/bpf_bench", bpf_bench_a64, bpf_bench_a64_end};
	program_loops::compare(t, bench,
			       "update+lookup of an 8-byte array value through bpf (ours) against pwrite+pread of 8 "
			       "bytes on tmpfs (peer)",
			       KIND_MAP, KIND_FILE, 200);
}

struct ktest_case bpf_map_bench_cases[] = {
	KTEST_CASE(array_map_against_tmpfs),
	{},
};

} // namespace

KTEST_SUITE(bpf_map_bench, bpf_map_bench_cases);
