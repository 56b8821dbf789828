// A process's address space from user space, both ABIs (usr/address_space.c): residency,
// copy-on-write after fork both ways, a root file system file mapped shared and privately,
// the faults that kill, brk, stack growth up to its limit, mremap, and system calls that
// fault never-touched pages. The soak forks a process that touched 16 MiB a thousand times
// and checks that memory, slab and page-table counts come back.
#include <asm/cpufeature.h>
#include <ombri/gfp.h>
#include <ombri/ktest.h>
#include <ombri/mmzone.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/swap.h>
#include <ombri/vmstat.h>

#include "../../fs/tests/exec_program.h"
#include "../../usr/address_space_slots.h"

KTEST_INCBIN(address_space_a64, OMBRI_USR_DIR "/address_space.a64.exec");
KTEST_INCBIN(address_space_a32, OMBRI_USR_DIR "/address_space.a32.exec");

namespace {

exec_program::results last;

s64 slot(unsigned i) { return last.slot(i); }

constexpr s64 kSigsegv = 11;   // a wait status: killed by SIGSEGV, no core
constexpr s64 kSigbus = 7;     // a wait status: killed by SIGBUS, no core

int run(const char *start, const char *end, bool aarch32, u64 mode)
{
	return exec_program::run_image(&last, aarch32 ? "/address_space.a32" : "/address_space.a64", start, end, mode);
}

unsigned long speculative_anon_faults()
{
	static unsigned long events[NR_VM_EVENT_ITEMS];
	all_vm_events(events);
	return events[SPECULATIVE_PGFAULT_ANON];
}

void judge_checks(struct ktest *t, const char *start, const char *end, bool aarch32)
{
	unsigned long speculative = speculative_anon_faults();
	int status = run(start, end, aarch32, A_MODE_CHECKS);
	speculative = speculative_anon_faults() - speculative;
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(A_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, slot(A_MINCORE_BEFORE), 0);
	KTEST_EXPECT_EQ(t, slot(A_MINCORE_AFTER), 1);
	// Each side keeps its own write after the fork.
	KTEST_EXPECT_EQ(t, slot(A_COW_CHILD_SAW), 'O');
	KTEST_EXPECT_EQ(t, slot(A_COW_PARENT_SEES), 'P');
	KTEST_EXPECT_EQ(t, slot(A_COW_CHILD_STATUS), 0);
	KTEST_EXPECT(t, slot(A_FILE_OPEN) >= 0);
	KTEST_EXPECT_EQ(t, slot(A_FILE_MAP_SEES), 'S');
	KTEST_EXPECT_EQ(t, slot(A_FILE_READ_SEES), 'S');
	KTEST_EXPECT_EQ(t, slot(A_PRIVATE_SEES), 'X');
	KTEST_EXPECT_EQ(t, slot(A_PRIVATE_READ), 0);
	KTEST_EXPECT_EQ(t, slot(A_PROT_NONE_STATUS), kSigsegv);
	KTEST_EXPECT_EQ(t, slot(A_UNMAPPED_STATUS), kSigsegv);
	KTEST_EXPECT_EQ(t, slot(A_BRK_GROW), 1);
	KTEST_EXPECT_EQ(t, slot(A_BRK_SHRINK), 1);
	KTEST_EXPECT_EQ(t, slot(A_BRK_GONE_STATUS), kSigsegv);
	// Under a 1 MiB limit: far past the 128 KiB stack exec made, and dead at the limit
	// (a level of recursion takes a little less than a page, so about 258 levels fit).
	KTEST_EXPECT_EQ(t, slot(A_STACK_SETRLIMIT), 0);
	KTEST_EXPECT_EQ(t, slot(A_STACK_STATUS), kSigsegv);
	KTEST_EXPECT(t, slot(A_STACK_PAGES) > 160);
	KTEST_EXPECT(t, slot(A_STACK_PAGES) < 264);
	KTEST_EXPECT_EQ(t, slot(A_MREMAP_MOVED), 1);
	KTEST_EXPECT_EQ(t, slot(A_MREMAP_KEPT), 1);
	KTEST_EXPECT_EQ(t, slot(A_SYSCALL_READ), 16);
	KTEST_EXPECT_EQ(t, slot(A_SYSCALL_BYTE), 'S');
	KTEST_EXPECT_EQ(t, slot(A_SYSCALL_WRITE), 8);
	// Touching a shared mapping of a file cut to nothing raises SIGBUS.
	KTEST_EXPECT_EQ(t, slot(A_TRUNCATED_STATUS), kSigbus);
	// Threads' first touches go the speculative way, also while a third thread holds
	// mmap_sem for mprotect.
	KTEST_EXPECT_EQ(t, slot(A_THREADS), 2);
	KTEST_EXPECT(t, speculative > 0);
	pr_info("address_space: %lu speculative anonymous faults beside %lld mprotect calls\n", speculative,
		(long long)slot(A_PROTECT_ROUNDS));
	pr_info("address_space: the stack grew to %lld pages\n", (long long)slot(A_STACK_PAGES));
}

void native_checks(struct ktest *t) { judge_checks(t, address_space_a64, address_space_a64_end, false); }

void compat_checks(struct ktest *t)
{
	if (!system_supports_32bit_el0()) {
		ktest_skip(t, "no AArch32 at EL0");
		return;
	}
	judge_checks(t, address_space_a32, address_space_a32_end, true);
}

struct memory_counts {
	long free, pagetables, slab;
};

// With every CPU's outstanding difference: the counters move by thresholds per CPU, and
// the page-table count is compared exactly.
long zone_count(enum zone_stat_item item)
{
	long x = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		x += (long)zone_page_state_snapshot(zone, item);
	return x;
}

// The node's count of item with every CPU's outstanding difference, as zone_count does.
long node_count(enum node_stat_item item)
{
	struct pglist_data *pgdat = NODE_DATA(0);
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		x += pgdat->per_cpu_nodestats[cpu].vm_node_stat_diff[item];
	return x;
}

memory_counts counts_now()
{
	// Pages queued on per-CPU lists and tables waiting for a grace period are not lost.
	lru_add_drain_all();
	rcu_barrier();
	drain_all_pages(nullptr);
	return {zone_count(NR_FREE_PAGES), zone_count(NR_PAGETABLE),
		node_count(NR_SLAB_UNRECLAIMABLE) + node_count(NR_SLAB_RECLAIMABLE)};
}

// The first thousand rounds warm what the rounds use (slabs on the CPUs' partial lists,
// the program's file in the page cache); the second thousand are measured. A page lost per
// round would then be a thousand pages, a 256-byte object lost per round sixty-four. The
// slack takes the few slabs (up to 8 pages each) that a CPU's partial list may still take
// on during the measured rounds: two of them were seen in one run out of seven.
constexpr long kSlack = 48;

void fork_exit_soak(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, run(address_space_a64, address_space_a64_end, false, A_MODE_SOAK), 0);
	memory_counts before = counts_now();
	int status = run(address_space_a64, address_space_a64_end, false, A_MODE_SOAK);
	memory_counts after = counts_now();
	KTEST_EXPECT_EQ(t, status, 0);
	KTEST_EXPECT_EQ(t, slot(A_DONE), 0x600d);
	KTEST_EXPECT_EQ(t, slot(A_SOAK_ROUNDS), 1000);
	KTEST_EXPECT_EQ(t, slot(A_SOAK_FAILED), 0);
	pr_info("address_space soak: free %ld -> %ld, page tables %ld -> %ld, slab %ld -> %ld\n", before.free,
		after.free, before.pagetables, after.pagetables, before.slab, after.slab);
	KTEST_EXPECT(t, before.free - after.free < kSlack);
	KTEST_EXPECT_EQ(t, after.pagetables, before.pagetables);
	KTEST_EXPECT(t, after.slab - before.slab < kSlack);
}

const struct ktest_case address_space_cases[] = {
	KTEST_CASE(native_checks),
	KTEST_CASE(compat_checks),
	{},
};

const struct ktest_case fork_soak_cases[] = {
	KTEST_CASE(fork_exit_soak),
	{},
};

} // namespace

KTEST_SUITE(address_space, address_space_cases);
KTEST_SUITE(fork_soak, fork_soak_cases);
