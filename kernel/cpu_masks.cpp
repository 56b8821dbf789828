// The CPU masks: possible, present, online, active and isolated, filled by discovery and
// kept by CPU hotplug. Bits change with atomic operations, since CPUs going up and down
// update them at the same time.
#include <ombri/cpumask.h>
#include <ombri/bitops.h>

unsigned int nr_cpu_ids = 1;
// The boot CPU is CPU 0 until discovery says which others exist.
struct cpumask __cpu_online_mask = { { 1UL } };
struct cpumask __cpu_possible_mask = { { 1UL } };
struct cpumask __cpu_present_mask = { { 1UL } };
struct cpumask __cpu_active_mask = { { 1UL } };
struct cpumask __cpu_isolated_mask;

static_assert(BITS_TO_LONGS(NR_CPUS) == 1);
#define CPU_BIT(n) { 1UL << (n) }
const unsigned long cpu_bit_bitmap[NR_CPUS][BITS_TO_LONGS(NR_CPUS)] = {
	CPU_BIT(0), CPU_BIT(1), CPU_BIT(2), CPU_BIT(3), CPU_BIT(4), CPU_BIT(5), CPU_BIT(6), CPU_BIT(7),
	CPU_BIT(8), CPU_BIT(9), CPU_BIT(10), CPU_BIT(11), CPU_BIT(12), CPU_BIT(13), CPU_BIT(14), CPU_BIT(15),
	CPU_BIT(16), CPU_BIT(17), CPU_BIT(18), CPU_BIT(19), CPU_BIT(20), CPU_BIT(21), CPU_BIT(22), CPU_BIT(23),
	CPU_BIT(24), CPU_BIT(25), CPU_BIT(26), CPU_BIT(27), CPU_BIT(28), CPU_BIT(29), CPU_BIT(30), CPU_BIT(31),
};
#undef CPU_BIT

namespace {
void mask_update(struct cpumask *mask, unsigned int cpu, bool set)
{
	if (set)
		set_bit(cpu, cpumask_bits(mask));
	else
		clear_bit(cpu, cpumask_bits(mask));
}
} // namespace


void set_cpu_online(unsigned int cpu, bool online) { mask_update(&__cpu_online_mask, cpu, online); }
void set_cpu_possible(unsigned int cpu, bool possible) { mask_update(&__cpu_possible_mask, cpu, possible); }
void set_cpu_present(unsigned int cpu, bool present) { mask_update(&__cpu_present_mask, cpu, present); }
void set_cpu_active(unsigned int cpu, bool active) { mask_update(&__cpu_active_mask, cpu, active); }
void set_cpu_isolated(unsigned int cpu, bool isolated) { mask_update(&__cpu_isolated_mask, cpu, isolated); }
void init_cpu_present(const struct cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_possible(const struct cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }
void init_cpu_online(const struct cpumask *src) { cpumask_copy(&__cpu_online_mask, src); }
void init_cpu_isolated(const struct cpumask *src) { cpumask_copy(&__cpu_isolated_mask, src); }

