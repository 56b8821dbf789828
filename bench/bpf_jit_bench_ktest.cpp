// Guest instructions under icount, one run: FNV-1a over a 1 KiB buffer as a compiled BPF
// program against the same program on the test interpreter, 10,000 runs each.
//   python3 tools/qemu-run --image build/image/Image-test --ktest bpf_jit_bench --smp 1 --icount
#include <ombri/bpf.h>
#include <ombri/irqflags.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/slab.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../kernel/bpf/tests/bpf_interp.h"

namespace {

// Both sides run the same bpf_prog over the same buffer: select_runtime prepares the program once,
// then count() wraps bpf_prog_run_checked and the interpreter's run in identical loops. The CPU
// pin and pmu_count_instructions come before either count, since count() only subtracts two
// counter readings. The last hash of each side must agree, or the two figures would describe
// different work.
constexpr u64 kRuns = 10000;
// Also the loop bound in the program, whose test sits at the bottom, so it must be at least 1. The
// jump of -7 at instruction 8 lands on 2 (8 + 1 - 7), which reloads R3 from R1 before the index is
// added.
constexpr s32 kBytes = 1024;

// R1: the buffer. FNV-1a, 32-bit, byte by byte.
const struct bpf_insn fnv1a[] = {
	BPF_MOV32_IMM(BPF_REG_0, (s32)2166136261u), BPF_MOV64_IMM(BPF_REG_2, 0), BPF_MOV64_REG(BPF_REG_3, BPF_REG_1),
	BPF_ALU64_REG(BPF_ADD, BPF_REG_3, BPF_REG_2), BPF_LDX_MEM(BPF_B, BPF_REG_4, BPF_REG_3, 0),
	BPF_ALU32_REG(BPF_XOR, BPF_REG_0, BPF_REG_4), BPF_ALU32_IMM(BPF_MUL, BPF_REG_0, 16777619),
	BPF_ALU64_IMM(BPF_ADD, BPF_REG_2, 1), BPF_JMP_IMM(BPF_JLT, BPF_REG_2, kBytes, -7), BPF_EXIT_INSN(),
};

template <typename F> u64 count(F fn)
{
	unsigned long flags;
	// Keeps interrupt handlers' instructions out of the difference.
	local_irq_save(flags);
	u64 before = pmu_instructions();
	for (u64 i = 0; i < kRuns; i++)
		fn();
	u64 after = pmu_instructions();
	local_irq_restore(flags);
	return after - before;
}

void compiled_against_interpreted(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	struct bpf_prog *p = bpf_prog_alloc(bpf_prog_size(ARRAY_SIZE(fnv1a)), 0);
	u8 *buf = (u8 *)kmalloc(kBytes, GFP_KERNEL);
	auto *vm = (bpf_test::interp *)kzalloc(sizeof(bpf_test::interp), GFP_KERNEL);
	KTEST_EXPECT(t, p && buf && vm);
	if (!p || !buf || !vm)
		return;
	for (int i = 0; i < kBytes; i++)
		buf[i] = (u8)(i * 7 + 3);
	memcpy(p->insnsi, fnv1a, sizeof(fnv1a));
	p->len = ARRAY_SIZE(fnv1a);
	p->type = BPF_PROG_TYPE_SOCKET_FILTER;
	int err;
	p = bpf_prog_select_runtime(p, &err);
	KTEST_EXPECT_EQ(t, err, 0);
	if (err)
		return;
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u32 jit_result = 0, interp_result = 0;
	u64 ours = count([&] { jit_result = bpf_prog_run_checked(p, buf); });
	u64 peer = count([&] { interp_result = (u32)vm->run(p, buf); });
	KTEST_EXPECT_EQ(t, jit_result, interp_result);
	ours /= kRuns;
	peer /= kRuns;
	// The ratio is printed in integers: 5000 against 61700 gives 12, then 6170000 / 5000 % 100 =
	// 34, so 12.34.
	printk("bench-row\tBPF FNV-1a over 1 KiB, compiled vs test interpreter\t%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned long long)ours, (unsigned long long)peer, (unsigned long long)(ours ? peer / ours : 0),
	       (unsigned long long)(ours ? peer * 100 / ours % 100 : 0));
	bpf_jit_free(p);
	kfree(buf);
	kfree(vm);
}

const struct ktest_case bpf_jit_bench_cases[] = {
	KTEST_CASE(compiled_against_interpreted),
	{},
};

} // namespace

KTEST_SUITE(bpf_jit_bench, bpf_jit_bench_cases);
