// What a system-call round trip costs in guest instructions under icount, one run:
// getppid (call 173) from a 64-bit program through the vectors in force (on cortex-a76 and
// cortex-a57 the branch-history loop, with its count as patched and as built), through
// the plain vectors, and a bare SVC that the vector answers with ERET at once.
//   python3 tools/qemu-run --image build/image/Image-test --ktest syscall_entry_bench
//     --cpu cortex-a76 --smp 1 --icount --timeout 600 --log F
#include <asm/insn.h>
#include <asm/spectre.h>
#include <asm/sysreg.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/smp.h>

#include "../arch/arm64/kernel/tests/el0_program.h"

using namespace el0_program;

extern "C" char prog_svc_loop[], prog_svc_loop_end[], bare_svc_vectors[];

__asm__(".text\n"
	".balign 4\n"
	// x20 calls of getppid, then exit(0).
	"prog_svc_loop:\n"
	"1:	mov x8, #173\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	mov x0, #0\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_svc_loop_end:\n"
	// Every slot enters the kernel's own, but a 64-bit SVC other than exit returns at once
	// (the program keeps nothing in x30, which the test uses).
	".balign 2048\n"
	"bare_svc_vectors:\n"
	".irp slot, 0, 1, 2, 3, 4, 5, 6, 7\n"
	".balign 128\n"
	"	b vectors + \\slot * 0x80\n"
	".endr\n"
	".balign 128\n"
	"	mrs x30, esr_el1\n"
	"	lsr x30, x30, #26\n"
	"	cmp x30, #0x15\n"
	"	b.ne 2f\n"
	"	cmp x8, #93\n"
	"	b.eq 2f\n"
	"	eret\n"
	"2:	b vectors + 8 * 0x80\n"
	".irp slot, 9, 10, 11, 12, 13, 14, 15\n"
	".balign 128\n"
	"	b vectors + \\slot * 0x80\n"
	".endr\n");

namespace {

void set_vbar(void *table)
{
	write_sysreg((u64)table, vbar_el1);
	isb();
}

void record_vbar(void *info)
{
	if (smp_processor_id() == 0)
		*(u64 *)info = read_sysreg(vbar_el1);
}

u64 run_loops(u64 n)
{
	u64 before = pmu_instructions();
	pid_t pid = start_el0(prog_svc_loop, prog_svc_loop_end - prog_svc_loop, false, n);
	int status = -1;
	wait4_status(pid, &status);
	return pmu_instructions() - before;
}

// Per call: runs of 2n and n calls, so that the start and the reaping drop out.
u64 per_call()
{
	constexpr u64 n = 20000;
	run_loops(1);
	u64 once = run_loops(n), twice = run_loops(2 * n);
	return twice > once ? (twice - once) / n : 0;
}

u64 per_call_with(const void *table)
{
	on_each_cpu(set_vbar, const_cast<void *>(table), 1);
	return per_call();
}

// The loop counts of the loop table's EL0 slots: 4 bytes into a 64-bit slot, first in a
// 32-bit one.
void set_loop_count(u32 count)
{
	const char *table = __bp_harden_el1_vectors + EL1_VECTOR_BHB_LOOP * BP_HARDEN_VECTOR_SIZE;
	for (unsigned slot = 8; slot < 16; slot++) {
		void *site = const_cast<char *>(table + slot * 0x80 + (slot < 12 ? 4 : 0));
		aarch64_insn_patch_text_nosync(site, 0xd280001e | count << 5); // movz x30, #count
	}
}

void system_call_round_trip(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_count_instructions();
	u64 in_force = 0;
	on_each_cpu(record_vbar, &in_force, 1);
	bool loop = in_force == (u64)__bp_harden_el1_vectors + EL1_VECTOR_BHB_LOOP * BP_HARDEN_VECTOR_SIZE;

	u64 current_cost = per_call();
	u64 unpatched = 0;
	if (loop) {
		set_loop_count(32);
		unpatched = per_call();
		set_loop_count(max_bhb_k);
	}
	u64 plain = per_call_with(vectors), bare = per_call_with(bare_svc_vectors);
	on_each_cpu(set_vbar, (void *)in_force, 1);
	printk("# system call 173: %llu instructions through the vectors in force (%s), %llu with the loop "
	       "count as built, %llu through the plain vectors, %llu for a bare SVC/ERET\n",
	       (unsigned long long)current_cost, loop ? "branch-history loop" : "plain",
	       (unsigned long long)unpatched, (unsigned long long)plain, (unsigned long long)bare);
	KTEST_EXPECT(t, bare > 0 && bare < plain);
	if (loop) {
		// Each pass of the loop is three instructions; a tick in one run and not the other
		// moves a figure by some tens, so only the order is held.
		KTEST_EXPECT(t, current_cost > plain);
		KTEST_EXPECT(t, max_bhb_k >= 32 || unpatched > current_cost);
	}
}

const struct ktest_case syscall_entry_bench_cases[] = {KTEST_CASE(system_call_round_trip), {}};

} // namespace

KTEST_SUITE(syscall_entry_bench, syscall_entry_bench_cases);
