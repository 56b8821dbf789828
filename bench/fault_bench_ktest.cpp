// What user memory costs the kernel, in guest instructions under icount, one run: a first
// touch of anonymous memory and a copy-on-write fault on a page shared with a stopped
// child, each against getpid (runs of 2n and n in the same mapping, so that the program's
// start, its area and its exit drop out of the difference); and pinning 512 present pages
// by the lockless walk against the slow path under mmap_sem; process_vm_readv of 1 MiB
// against the program's own copy loop.
#include <asm/cpufeature.h>
#include <ombri/ktest.h>
#include <ombri/mman.h>
#include <ombri/mm.h>
#include <ombri/mm_struct.h>
#include <ombri/page_alloc.h>
#include <ombri/printk.h>
#include <ombri/rwsem.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>

#include "../arch/arm64/kernel/tests/pmu_count.h"
#include "../fs/tests/exec_program.h"
#include "../mm/tests/own_address_space.h"
#include "../usr/address_space_slots.h"

KTEST_INCBIN(fault_bench_a64, OMBRI_USR_DIR "/address_space.a64.exec");

namespace {

exec_program::results last;

u64 run(unsigned kind, u64 n)
{
	// A fixed layout, so that two runs take the same page tables.
	int saved = randomize_va_space;
	randomize_va_space = 0;
	u64 before = pmu_instructions();
	exec_program::run_image(&last, "/fault_bench", fault_bench_a64, fault_bench_a64_end, (n << 4) | kind);
	u64 used = pmu_instructions() - before;
	randomize_va_space = saved;
	return used;
}

u64 per_unit(unsigned kind, u64 n = 1024)
{
	// The first run pays for the file and the caches once.
	run(kind, 1);
	u64 once = run(kind, n), twice = run(kind, 2 * n);
	return twice > once ? (twice - once) / n : 0;
}

unsigned long long hundredths(u64 a, u64 b) { return b ? a * 100 / b : 0; }

void faults_against_the_call(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 call = per_unit(A_MODE_BENCH_CALL), touch = per_unit(A_MODE_BENCH_TOUCH), cow = per_unit(A_MODE_BENCH_COW);
	unsigned long long rt = hundredths(touch, call), rc = hundredths(cow, call);
	printk("# faults: getpid %llu instructions, first touch %llu (%llu.%02llu calls), copy-on-write %llu (%llu.%02llu calls)\n",
	       (unsigned long long)call, (unsigned long long)touch, rt / 100, rt % 100, (unsigned long long)cow,
	       rc / 100, rc % 100);
	KTEST_EXPECT(t, call > 0 && touch > call && cow > touch);
}

void cross_process_read_against_memcpy(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	u64 readv = per_unit(A_MODE_BENCH_VM_READ, 8), copy = per_unit(A_MODE_BENCH_MEMCPY, 8);
	unsigned long long r = hundredths(readv, copy);
	printk("# 1 MiB: process_vm_readv %llu instructions, copy loop %llu, ratio %llu.%02llu\n",
	       (unsigned long long)readv, (unsigned long long)copy, r / 100, r % 100);
	KTEST_EXPECT(t, readv > 0 && copy > 0);
}

constexpr int kPinPages = 512;
constexpr unsigned long kPinAddr = 0x10000000UL;

u64 pin_cost(bool fast, struct page **pages)
{
	u64 before = pmu_instructions();
	long got;
	if (fast) {
		got = get_user_pages_fast(kPinAddr, kPinPages, FOLL_WRITE, pages);
	} else {
		down_read(&current->mm->mmap_sem);
		got = get_user_pages(kPinAddr, kPinPages, FOLL_WRITE, pages, nullptr);
		up_read(&current->mm->mmap_sem);
	}
	u64 used = pmu_instructions() - before;
	for (long i = 0; i < got; i++)
		put_page(pages[i]);
	return got == kPinPages ? used : 0;
}

void pinning_fast_against_slow(struct ktest *t)
{
	if (!pmu_present()) {
		ktest_skip(t, "no PMU");
		return;
	}
	pmu_cpu_pin pin;
	pmu_count_instructions();
	static struct page *pages[kPinPages];
	own_address_space as;
	long addr = own_address_space::map_anon(kPinAddr, kPinPages * PAGE_SIZE);
	KTEST_EXPECT_EQ(t, addr, (long)kPinAddr);
	for (int i = 0; i < kPinPages; i++)
		KTEST_EXPECT_EQ(t, put_user((char)1, (char __user *)(kPinAddr + i * PAGE_SIZE)), 0);
	// Once each first, so that both see warm caches.
	pin_cost(true, pages);
	pin_cost(false, pages);
	u64 fast = pin_cost(true, pages), slow = pin_cost(false, pages);
	unsigned long long r = hundredths(fast, slow);
	printk("# pinning 512 present pages: fast %llu instructions, slow %llu, ratio %llu.%02llu\n",
	       (unsigned long long)fast, (unsigned long long)slow, r / 100, r % 100);
	KTEST_EXPECT(t, fast > 0 && fast < slow);
}

const struct ktest_case fault_bench_cases[] = {
	KTEST_CASE(faults_against_the_call),
	KTEST_CASE(pinning_fast_against_slow),
	KTEST_CASE(cross_process_read_against_memcpy),
	{},
};

} // namespace

KTEST_SUITE(fault_bench, fault_bench_cases);
