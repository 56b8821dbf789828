// The per-CPU areas on the real processor: TPIDR_EL1 holds this CPU's offset, every
// possible CPU has a copy of its own, and a dynamic area lives in every copy.
#include <asm/memory.h>
#include <asm/sysreg.h>
#include <ombri/cpumask.h>
#include <ombri/ktest.h>
#include <ombri/percpu.h>
#include <ombri/sched.h>
#include <ombri/string.h>

DEFINE_PER_CPU(unsigned long, percpu_ktest_word);

namespace {

// The boot CPU's own view: the test task stays there for the look (the balancer may
// otherwise have moved it).
struct on_boot_cpu {
	on_boot_cpu() { set_cpus_allowed_ptr(current, cpumask_of(0)); }
	~on_boot_cpu() { set_cpus_allowed_ptr(current, cpu_possible_mask); }
};

void offset_register_holds_the_boot_offset(struct ktest *t)
{
	on_boot_cpu here;
	KTEST_EXPECT_EQ(t, read_sysreg(tpidr_el1), per_cpu_offset(0));
	KTEST_EXPECT(t, per_cpu_offset(0) != 0);
	KTEST_EXPECT_EQ(t, (unsigned long)this_cpu_ptr(&percpu_ktest_word),
			(unsigned long)&per_cpu(percpu_ktest_word, 0));
}

void every_possible_cpu_has_its_own_copy(struct ktest *t)
{
	on_boot_cpu here;
	KTEST_EXPECT_EQ(t, num_possible_cpus(), 4u);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu(percpu_ktest_word, cpu) = 0x1000 + cpu;
	for_each_possible_cpu(cpu) {
		KTEST_EXPECT_EQ(t, per_cpu(percpu_ktest_word, cpu), 0x1000UL + cpu);
		KTEST_EXPECT(t, is_kernel_percpu_address((unsigned long)&per_cpu(percpu_ktest_word, cpu)));
	}
	KTEST_EXPECT_EQ(t, __this_cpu_read(percpu_ktest_word), 0x1000UL);
}

void dynamic_areas_are_zeroed_in_every_unit(struct ktest *t)
{
	char *p = (char *)__alloc_percpu(256, 64);
	KTEST_EXPECT(t, p != nullptr);
	if (!p)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		char *q = per_cpu_ptr(p, cpu);
		KTEST_EXPECT_EQ(t, (unsigned long)q % 64, 0UL);
		bool zero = true;
		for (int i = 0; i < 256; i++)
			zero &= q[i] == 0;
		KTEST_EXPECT(t, zero);
		memset(q, 0xa5, 256);
		KTEST_EXPECT_EQ(t, per_cpu_ptr_to_phys(q), __pa(q));
	}
	free_percpu(p);
}

// More than the first chunk holds: a chunk is built in the vmalloc space, its pages mapped
// for every CPU through the kernel's tables, and they read back what was written.
void new_chunks_are_mapped_for_every_cpu(struct ktest *t)
{
	constexpr int n = 12;
	char *areas[n];
	unsigned int cpu;
	for (int i = 0; i < n; i++) {
		areas[i] = (char *)__alloc_percpu(4096, 4096);
		KTEST_EXPECT(t, areas[i] != nullptr);
		if (!areas[i])
			return;
		for_each_possible_cpu(cpu)
			memset(per_cpu_ptr(areas[i], cpu), 0x10 * i + cpu, 4096);
	}
	char *last = per_cpu_ptr(areas[n - 1], 3);
	KTEST_EXPECT(t, (unsigned long)last >= VMALLOC_START && (unsigned long)last < VMALLOC_END);
	KTEST_EXPECT(t, per_cpu_ptr_to_phys(last) != 0);
	for (int i = 0; i < n; i++) {
		for_each_possible_cpu(cpu) {
			char *q = per_cpu_ptr(areas[i], cpu);
			KTEST_EXPECT_EQ(t, q[0], (char)(0x10 * i + cpu));
			KTEST_EXPECT_EQ(t, q[4095], (char)(0x10 * i + cpu));
		}
		free_percpu(areas[i]);
	}
}

const struct ktest_case percpu_cases[] = {
	KTEST_CASE(offset_register_holds_the_boot_offset),
	KTEST_CASE(every_possible_cpu_has_its_own_copy),
	KTEST_CASE(dynamic_areas_are_zeroed_in_every_unit),
	KTEST_CASE(new_chunks_are_mapped_for_every_cpu),
	{},
};

} // namespace

KTEST_SUITE(percpu, percpu_cases);
