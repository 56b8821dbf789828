// ASIDs come in pairs (the kernel's even one and the user's odd one under page-table
// isolation) and in generations. A switch to an address space of the current generation
// costs one compare-and-exchange; running out of pairs starts a new generation that keeps
// what each CPU is running and makes every CPU flush its TLB once before its next switch.
#include "context.h"

#include <asm/asid.h>
#include <asm/cpufeature.h>
#include <asm/spectre.h>
#include <asm/uaccess_ttbr0.h>
#include <ombri/init.h>
#include <ombri/bitmap.h>
#include <ombri/bitops.h>
#include <ombri/bug.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>

#define ARM64_HAS_PAN 4
#define ARM64_HAS_CNP 15

u32 asid_bit_count;
atomic64_t asid_gen_counter;
struct cpumask asid_tlb_flush_mask;

namespace {

unsigned long *asid_bitmap;
u32 asid_next_idx = 1;
DEFINE_PER_CPU(atomic64_t, asid_active);
DEFINE_PER_CPU(u64, asid_reserved);
DEFINE_RAW_SPINLOCK(asid_lock);

unsigned long asid_pairs() { return (1UL << asid_bit_count) / 2; }
u64 asid_mask() { return (1ULL << asid_bit_count) - 1; }
unsigned long asid2idx(u64 asid) { return (unsigned long)((asid & asid_mask()) >> 1); }
u64 idx2asid(unsigned long idx) { return ((u64)idx << 1) & asid_mask(); }
bool of_generation(u64 id, u64 generation) { return ((id ^ generation) >> asid_bit_count) == 0; }

u32 asid_cpu_width(unsigned int cpu)
{
	unsigned fld = (unsigned)(asid_cpu_mmfr0() >> 4) & 0xf;
	switch (fld) {
	case 0:
		return 8;
	case 2:
		return 16;
	default:
		pr_warn("CPU%d: Unknown ASID size (%d); assuming 8-bit\n", (int)cpu, (int)fld);
		return 8;
	}
}

void asid_rollover(void)
{
	bitmap_zero(asid_bitmap, (unsigned)asid_pairs());
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
		u64 asid = (u64)atomic64_xchg(&per_cpu(asid_active, cpu), 0);
		// A CPU that has not switched since the last rollover still runs its
		// reserved ASID.
		if (asid == 0)
			asid = per_cpu(asid_reserved, cpu);
		__set_bit(asid2idx(asid), asid_bitmap);
		per_cpu(asid_reserved, cpu) = asid;
	}
	bitmap_fill(cpumask_bits(&asid_tlb_flush_mask), nr_cpumask_bits);
}

bool asid_check_reserved(u64 old, u64 new_)
{
	bool hit = false;
	for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (per_cpu(asid_reserved, cpu) == old) {
			hit = true;
			per_cpu(asid_reserved, cpu) = new_;
		}
	return hit;
}

u64 asid_new_context(struct mm_struct *mm)
{
	u64 old = (u64)atomic64_read(&mm->context.id);
	u64 generation = (u64)atomic64_read(&asid_gen_counter);

	if (old) {
		u64 new_ = generation | (old & asid_mask());
		if (asid_check_reserved(old, new_))
			return new_;
		unsigned long idx = asid2idx(old);
		if (!test_bit(idx, asid_bitmap)) {
			__set_bit(idx, asid_bitmap);
			return new_;
		}
	}

	unsigned long n = asid_pairs();
	unsigned long idx = find_next_zero_bit(asid_bitmap, n, asid_next_idx);
	if (idx == n) {
		generation = (u64)atomic64_add_return_relaxed((s64)(1ULL << asid_bit_count), &asid_gen_counter);
		asid_rollover();
		idx = find_next_zero_bit(asid_bitmap, n, 1);
		// Only more CPUs than pairs can fill the bitmap with reserved ASIDs; the start-up
		// check warned about that configuration.
		BUG_ON(idx == n);
	}
	__set_bit(idx, asid_bitmap);
	asid_next_idx = (u32)idx;
	return generation | idx2asid(idx);
}

} // namespace

void verify_cpu_asid_bits(void)
{
	unsigned int cpu = smp_processor_id();
	u32 bits = asid_cpu_width(cpu);
	if (bits < asid_bit_count) {
		pr_crit("CPU%d: smaller ASID size(%u) than boot CPU (%u)\n", (int)cpu, bits, asid_bit_count);
		asid_cpu_park();
	}
}

int asid_allocator_init(void)
{
	asid_bit_count = asid_cpu_width(smp_processor_id());
	unsigned long n = asid_pairs();
	// A rollover could then find every pair reserved by a running CPU.
	WARN_ON(n - 1 <= nr_cpu_ids);
	atomic64_set(&asid_gen_counter, (s64)(1ULL << asid_bit_count));
	for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
		atomic64_set(&per_cpu(asid_active, cpu), 0);
		per_cpu(asid_reserved, cpu) = 0;
	}
	cpumask_clear(&asid_tlb_flush_mask);
	asid_next_idx = 1;
	kfree(asid_bitmap);
	asid_bitmap = (unsigned long *)kzalloc(BITS_TO_LONGS(n) * sizeof(unsigned long), GFP_KERNEL);
	if (!asid_bitmap)
		panic("Failed to allocate bitmap for %lu ASIDs\n", n);
	pr_info("ASID allocator initialised with %lu entries\n", n);
	return 0;
}
// Before the first user process: every address space gets an ASID of its own, so that one
// process never runs on another's TLB entries.
early_initcall(asid_allocator_init);

void check_and_switch_context(struct mm_struct *mm, unsigned int cpu)
{
	// No CPU sharing this TLB may walk the old tables tagged with the new ASID.
	if (cpus_have_const_cap(ARM64_HAS_CNP))
		cpu_set_reserved_ttbr0();

	u64 asid = (u64)atomic64_read(&mm->context.id);
	s64 old_active = atomic64_read(&per_cpu(asid_active, cpu));
	// A rollover zeroes asid_active, which makes this exchange fail and sends the CPU
	// to the locked path.
	if (!old_active || !of_generation(asid, (u64)atomic64_read(&asid_gen_counter)) ||
	    atomic64_cmpxchg_relaxed(&per_cpu(asid_active, cpu), old_active, (s64)asid) != old_active) {
		unsigned long flags;
		raw_spin_lock_irqsave(&asid_lock, flags);
		asid = (u64)atomic64_read(&mm->context.id);
		if (!of_generation(asid, (u64)atomic64_read(&asid_gen_counter))) {
			asid = asid_new_context(mm);
			atomic64_set(&mm->context.id, (s64)asid);
		}
		if (cpumask_test_cpu(cpu, &asid_tlb_flush_mask)) {
			cpumask_clear_cpu(cpu, &asid_tlb_flush_mask);
			asid_local_tlb_flush();
		}
		atomic64_set(&per_cpu(asid_active, cpu), (s64)asid);
		raw_spin_unlock_irqrestore(&asid_lock, flags);
	}

	// With TTBR0 switching for user access, TTBR0 is installed on the way back to user space.
	if (!system_uses_ttbr0_pan())
		cpu_switch_mm(mm);
	// What the previous address space taught the branch predictor must not steer this one.
	arm64_apply_bp_hardening();
}
