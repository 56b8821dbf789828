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
#include <uapi/ombri/unistd.h>

#include "../fs/tests/exec_bench.h"
#include "../usr/call_loops_modes.h"

KTEST_INCBIN(entry_call_loops, OMBRI_USR_DIR "/call_loops.a64.exec");
extern "C" char bare_svc_vectors[];

__asm__(".text\n"
	".balign 4\n"
	// Every slot enters the kernel's own, but a 64-bit SVC other than exit returns at once
	// (the program keeps nothing in x30, which the test uses). Its start-up's mapping of the
	// results area returns unmade too: the loop never touches it.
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

// Per call of getppid: runs of 2n and n calls, so that the exec, the start and the reaping
// drop out.
u64 per_call(unsigned int loop = L_GETPPID)
{
	const char *path = "/call_loops.a64";
	exec_bench::run_counted(path, entry_call_loops, entry_call_loops_end, loop, 1);
	return exec_bench::per_op(path, entry_call_loops, entry_call_loops_end, loop, 20000);
}

u64 per_call_with(const void *table, unsigned int loop = L_GETPPID)
{
	on_each_cpu(set_vbar, const_cast<void *>(table), 1);
	return per_call(loop);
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
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 in_force = 0;
	on_each_cpu(record_vbar, &in_force, 1);
	bool loop = in_force == (u64)__bp_harden_el1_vectors + EL1_VECTOR_BHB_LOOP * BP_HARDEN_VECTOR_SIZE;

	u64 current_cost = per_call();
	u64 empty = per_call(L_EMPTY);
	u64 unpatched = 0;
	if (loop) {
		set_loop_count(32);
		unpatched = per_call();
		set_loop_count(max_bhb_k);
	}
	// The empty call without the branch-history mitigation, to tell the two costs apart.
	u64 empty_plain = loop ? per_call_with(vectors, L_EMPTY) : empty;
	u64 plain = per_call_with(vectors), bare = per_call_with(bare_svc_vectors);
	on_each_cpu(set_vbar, (void *)in_force, 1);
	printk("# system call 173: %llu instructions through the vectors in force (%s), %llu with the loop "
	       "count as built, %llu through the plain vectors, %llu for a bare SVC/ERET\n",
	       (unsigned long long)current_cost, loop ? "branch-history loop" : "plain",
	       (unsigned long long)unpatched, (unsigned long long)plain, (unsigned long long)bare);
	printk("# system call %u (no such call): %llu instructions through the vectors in force, %llu through "
	       "the plain vectors\n",
	       (unsigned int)__NR_syscalls, (unsigned long long)empty, (unsigned long long)empty_plain);
	// The row `make bench` gathers: the floor's share of what the empty call costs.
	printk("bench-row\tempty system call %u (bare SVC/ERET)\t%llu insns\t%llu insns\t%llu.%02llu\n",
	       (unsigned int)__NR_syscalls, (unsigned long long)empty, (unsigned long long)bare,
	       (unsigned long long)(bare / empty), (unsigned long long)(bare * 100 / empty % 100));
	KTEST_EXPECT(t, bare > 0 && bare < plain);
	KTEST_EXPECT(t, empty > 0);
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
