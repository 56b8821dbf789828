// Housekeeping CPUs. "isolcpus=" keeps the listed CPUs out of the scheduler's domains;
// "nohz_full=" and the "nohz," flag would stop their ticks, which this kernel cannot do
// (it keeps a tick on every busy CPU), so they are refused with a message.
#include <ombri/sched_isolation.h>

#include <ombri/bitmap.h>
#include <ombri/bug.h>
#include <ombri/cpu.h>
#include <ombri/init.h>
#include <ombri/jump_label.h>
#include <ombri/printk.h>
#include <ombri/sched.h>
#include <ombri/smp.h>
#include <ombri/string.h>

// Boot parameters are turned into one CPU mask and a set of flags saying which kinds of work must
// stay on that mask. The setup handlers parse and record both, then housekeeping_init switches on
// the static key. Until then, the queries that go through restricted() act as if no CPU were
// isolated. One mask serves every flag, so a later parameter must yield the same mask as the
// first.
DEFINE_STATIC_KEY_FALSE(housekeeping_overridden);
struct cpumask housekeeping_mask;
unsigned int housekeeping_flags;

namespace {

inline bool restricted(unsigned int type)
{
	return static_branch_unlikely(&housekeeping_overridden) && (housekeeping_flags & type);
}

} // namespace

// Reads the flags without the static key, so it can be true before housekeeping_init has run.
bool housekeeping_enabled(unsigned int type) { return housekeeping_flags & type; }

int housekeeping_any_cpu(unsigned int type)
{
	if (restricted(type)) {
		// The search starts at CPU 0; if no housekeeping CPU is online, the current CPU is
		// returned instead.
		unsigned int cpu = cpumask_next_and(-1, &housekeeping_mask, cpu_online_mask);
		if (cpu < nr_cpu_ids)
			return (int)cpu;
	}
	return (int)smp_processor_id();
}

const struct cpumask *housekeeping_cpumask(unsigned int type)
{
	return restricted(type) ? &housekeeping_mask : cpu_possible_mask;
}

void housekeeping_affine(struct task_struct *t, unsigned int type)
{
	if (restricted(type))
		set_cpus_allowed_ptr(t, &housekeeping_mask);
}

bool housekeeping_test_cpu(int cpu, unsigned int type)
{
	return !restricted(type) || cpumask_test_cpu((unsigned int)cpu, &housekeeping_mask);
}

void housekeeping_init(void)
{
	if (!housekeeping_flags)
		return;
	cpus_read_lock();
	// The _cpuslocked variant expects the caller to hold the CPU hotplug lock already.
	static_branch_enable_cpuslocked(&housekeeping_overridden);
	cpus_read_unlock();
	WARN_ON_ONCE(cpumask_empty(&housekeeping_mask));
}

namespace {

int housekeeping_setup(const char *str, unsigned int flags)
{
	struct cpumask isolated, kept;
	cpumask_clear(&isolated);
	// Parsed into the full width, so that a CPU past the possible ones shows.
	if (!str || bitmap_parselist(str, cpumask_bits(&isolated), NR_CPUS) < 0 ||
	    find_next_bit(cpumask_bits(&isolated), NR_CPUS, nr_cpu_ids) < NR_CPUS) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}
	// With CPUs 0-7 possible, a list of 2-3 keeps 0-1 and 4-7.
	bitmap_andnot(cpumask_bits(&kept), cpumask_bits(cpu_possible_mask), cpumask_bits(&isolated), NR_CPUS);
	bool none_present = !cpumask_intersects(&kept, cpu_present_mask);
	unsigned int self = smp_processor_id();
	if (!housekeeping_flags) {
		cpumask_copy(&housekeeping_mask, &kept);
		if (none_present) {
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", self);
			cpumask_set_cpu(self, &housekeeping_mask);
			cpumask_clear_cpu(self, &isolated);
		}
	} else {
		// Repeats the first call's boot CPU exception, so that the same all-isolating list given
		// twice still compares equal.
		if (none_present)
			cpumask_clear_cpu(self, &isolated);
		bitmap_andnot(cpumask_bits(&kept), cpumask_bits(cpu_possible_mask), cpumask_bits(&isolated), NR_CPUS);
		if (!cpumask_equal(&kept, &housekeeping_mask)) {
			pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
			return 0;
		}
	}
	// Flags gain bits only below, so a tick request stops here. The mask may already be written,
	// but with the flags still zero it stays unused and the next parameter overwrites it.
	if ((flags & HK_FLAG_TICK) && !(housekeeping_flags & HK_FLAG_TICK)) {
		pr_warn("Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n");
		return 0;
	}
	housekeeping_flags |= flags;
	return 1;
}

inline bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

int housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_setup(str, HK_FLAG_TICK | HK_FLAG_WQ | HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC);
}
__setup("nohz_full=", housekeeping_nohz_full_setup);

int housekeeping_isolcpus_setup(char *str)
{
	unsigned int flags = 0;
	if (!str)
		return 0;
	// Flags start with a letter and the CPU list with a digit: "domain,2-3" sets HK_FLAG_DOMAIN
	// and leaves "2-3". A flag without its comma is refused.
	while (is_letter(*str)) {
		if (!strncmp(str, "nohz,", 5)) {
			str += 5;
			flags |= HK_FLAG_TICK;
			continue;
		}
		if (!strncmp(str, "domain,", 7)) {
			str += 7;
			flags |= HK_FLAG_DOMAIN;
			continue;
		}
		pr_warn("isolcpus: Error, unknown flag\n");
		return 0;
	}
	// A bare list isolates from the domains.
	if (!flags)
		flags |= HK_FLAG_DOMAIN;
	return housekeeping_setup(str, flags);
}
__setup("isolcpus=", housekeeping_isolcpus_setup);
