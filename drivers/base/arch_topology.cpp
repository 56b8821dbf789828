// The machine's CPU topology from the device tree's "cpu-map", and each CPU's capacity from
// its "capacity-dmips-mhz": the facts the scheduler places tasks by on a big-little CPU.
// Frequency scaling of the capacities waits for the frequency driver; the raw values stay
// for it.
#include <ombri/cpumask.h>
#include <ombri/errno.h>
#include <ombri/kernel.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/sprintf.h>
#include <ombri/topology.h>

// Before any CPU is described each CPU is its own core and cluster.
#define SELF_TOPOLOGY(n) {-1, -1, -1, -1, {{1UL << (n)}}, {{1UL << (n)}}, {{1UL << (n)}}}
#define SELF_TOPOLOGY4(n) SELF_TOPOLOGY(n), SELF_TOPOLOGY(n + 1), SELF_TOPOLOGY(n + 2), SELF_TOPOLOGY(n + 3)
// Keeps the table of package, core and thread numbers and sibling masks for each CPU, along with
// per-CPU scale factors for capacity and frequency. init_cpu_topology resets everything and parses
// the device tree; after that store_cpu_topology links a CPU with its online siblings, and
// remove_cpu_topology unlinks it. Capacities are collected during the same tree walk and
// normalised once it has succeeded. The parsing state is shared through unlocked file-level
// variables, so parses must not overlap.
constinit struct cpu_topology cpu_topology[NR_CPUS] = {
	SELF_TOPOLOGY4(0),  SELF_TOPOLOGY4(4),	SELF_TOPOLOGY4(8),  SELF_TOPOLOGY4(12),
	SELF_TOPOLOGY4(16), SELF_TOPOLOGY4(20), SELF_TOPOLOGY4(24), SELF_TOPOLOGY4(28),
};
static_assert(NR_CPUS == 32, "the table above is spelled out for 32 CPUs");
#undef SELF_TOPOLOGY4
#undef SELF_TOPOLOGY

// Capacity relative to the strongest CPU, which gets the full scale; the full-scale default stands
// when the tree gives no usable values.
DEFINE_PER_CPU(unsigned long, cpu_scale) = SCHED_CAPACITY_SCALE;
// Current frequency as a share of the maximum, set by arch_set_freq_scale.
DEFINE_PER_CPU(unsigned long, freq_scale) = SCHED_CAPACITY_SCALE;
// The policy's frequency ceiling as a share of the maximum, set by arch_set_max_freq_scale.
DEFINE_PER_CPU(unsigned long, max_freq_scale) = SCHED_CAPACITY_SCALE;
// Zero until arch_set_freq_scale records a maximum; arch_set_max_freq_scale does nothing before
// that.
DEFINE_PER_CPU(unsigned long, scale_max_freq);

namespace {

// One raw value per CPU id, allocated when the first capacity is found. Null means there is
// nothing to normalise.
u32 *capacity_raw;
u32 capacity_max;
// Once set, further capacities are ignored until init_cpu_topology clears it.
bool capacity_parse_failed;
bool topology_changing;
// Package number for the next leaf cluster; it runs on across the recursion of parse_cluster.
int package_counter;

// The CPU a cpu-map node's "cpu" phandle names, parsing its capacity on the way.
int get_cpu_for_node(struct device_node *node)
{
	struct device_node *cpu_node = of_parse_phandle(node, "cpu", 0);
	if (!cpu_node)
		return -1;
	// A negative result here is passed on and differs from the plain -1 for a missing phandle: the
	// callers tolerate -ENODEV but treat -1 as an error where a CPU is required.
	int cpu = of_cpu_node_to_id(cpu_node);
	if (cpu >= 0)
		topology_parse_cpu_capacity(cpu_node, cpu);
	else
		pr_info("CPU node for %pOF exist but the possible cpu range is :%*pbl\n", cpu_node,
			cpumask_pr_args(cpu_possible_mask));
	of_node_put(cpu_node);
	return cpu;
}

// A core either names its CPU directly or has thread0, thread1 and so on, not both. Numbering must
// have no gaps, because the search stops at the first missing name.
int parse_core(struct device_node *core, int package_id, int core_id)
{
	char name[20];
	bool leaf = true;
	for (int i = 0;; i++) {
		snprintf(name, sizeof(name), "thread%d", i);
		struct device_node *t = of_get_child_by_name(core, name);
		if (!t)
			break;
		leaf = false;
		int cpu = get_cpu_for_node(t);
		if (cpu >= 0) {
			cpu_topology[cpu].package_id = package_id;
			cpu_topology[cpu].core_id = core_id;
			cpu_topology[cpu].thread_id = i;
		} else if (cpu != -ENODEV) {
			pr_err("%pOF: Can't get CPU for thread\n", t);
			of_node_put(t);
			return -EINVAL;
		}
		of_node_put(t);
	}
	// For a core with threads this lookup is expected to fail; finding a CPU here is the error.
	int cpu = get_cpu_for_node(core);
	if (cpu >= 0) {
		if (!leaf) {
			pr_err("%pOF: Core has both threads and CPU\n", core);
			return -EINVAL;
		}
		cpu_topology[cpu].package_id = package_id;
		cpu_topology[cpu].core_id = core_id;
	} else if (leaf && cpu != -ENODEV) {
		pr_err("%pOF: Can't get CPU for leaf core\n", core);
		return -EINVAL;
	}
	return 0;
}

// Child clusters are parsed before cores, and a cluster may hold only one of the two kinds. Two
// leaf clusters with core0 to core3 each become packages 0 and 1, both with core ids 0 to 3, so a
// core id means something only together with its package id.
int parse_cluster(struct device_node *cluster, int depth)
{
	char name[20];
	bool leaf = true, has_cores = false;
	// Nested clusters are flattened: every leaf cluster is one package.
	for (int i = 0;; i++) {
		snprintf(name, sizeof(name), "cluster%d", i);
		struct device_node *c = of_get_child_by_name(cluster, name);
		if (!c)
			break;
		leaf = false;
		int ret = parse_cluster(c, depth + 1);
		of_node_put(c);
		if (ret)
			return ret;
	}
	for (int i = 0;; i++) {
		snprintf(name, sizeof(name), "core%d", i);
		struct device_node *c = of_get_child_by_name(cluster, name);
		if (!c)
			break;
		has_cores = true;
		// Depth 0 is the cpu-map node itself, which may not hold cores directly.
		if (depth == 0) {
			pr_err("%pOF: cpu-map children should be clusters\n", c);
			of_node_put(c);
			return -EINVAL;
		}
		if (!leaf) {
			pr_err("%pOF: Non-leaf cluster with core %s\n", cluster, name);
			of_node_put(c);
			return -EINVAL;
		}
		int ret = parse_core(c, package_counter, i);
		of_node_put(c);
		if (ret)
			return ret;
	}
	if (leaf && !has_cores)
		pr_warn("%pOF: empty cluster\n", cluster);
	if (leaf)
		package_counter++;
	return 0;
}

// A missing /cpus or cpu-map node returns 0, which leaves the reset topology in place. An error
// makes the caller drop all parsed ids.
int parse_dt_topology(void)
{
	struct device_node *cn = of_find_node_by_path("/cpus");
	if (!cn) {
		pr_err("No CPU information found in DT\n");
		return 0;
	}
	int ret = 0;
	struct device_node *map = of_get_child_by_name(cn, "cpu-map");
	if (!map)
		goto out;
	ret = parse_cluster(map, 0);
	if (ret)
		goto out_map;
	topology_normalize_cpu_scale();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		// One possible CPU left out of the map is enough to reject the whole description.
		if (cpu_topology[cpu].package_id == -1) {
			ret = -EINVAL;
			break;
		}
	}
out_map:
	of_node_put(map);
out:
	of_node_put(cn);
	return ret;
}

// Each mask goes back to holding just the CPU itself; the ids are left alone.
void clear_cpu_topology(unsigned int cpu)
{
	struct cpu_topology *t = &cpu_topology[cpu];
	cpumask_clear(&t->llc_sibling);
	cpumask_set_cpu(cpu, &t->llc_sibling);
	cpumask_clear(&t->core_sibling);
	cpumask_set_cpu(cpu, &t->core_sibling);
	cpumask_clear(&t->thread_sibling);
	cpumask_set_cpu(cpu, &t->thread_sibling);
}

} // namespace

void topology_set_cpu_scale(unsigned int cpu, unsigned long capacity) { per_cpu(cpu_scale, cpu) = capacity; }

// In 64 bits: a raw capacity scaled by a frequency in MHz passes 2^32 / 1024 on any CPU
// above about 4 GHz, and the product would wrap.
void topology_normalize_cpu_scale(void)
{
	if (!capacity_raw)
		return;
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		// Raw values 400 and 800 become 400 * 1024 / 800 = 512 and 1024. The zero check avoids a
		// division by zero when each raw value is 0.
		u64 capacity = capacity_max ? ((u64)capacity_raw[cpu] << SCHED_CAPACITY_SHIFT) / capacity_max : 0;
		topology_set_cpu_scale(cpu, (unsigned long)capacity);
	}
}

// Capacities count only if each CPU parsed has one. The first missing value discards those already
// collected, and cpu_scale then keeps its default.
bool topology_parse_cpu_capacity(struct device_node *cpu_node, int cpu)
{
	if (capacity_parse_failed)
		return false;
	u32 capacity;
	if (!of_property_read_u32(cpu_node, "capacity-dmips-mhz", &capacity)) {
		if (!capacity_raw) {
			capacity_raw = (u32 *)kcalloc(nr_cpu_ids,
						      sizeof(*capacity_raw), GFP_KERNEL);
			if (!capacity_raw) {
				capacity_parse_failed = true;
				return false;
			}
		}
		capacity_max = max(capacity_max, capacity);
		capacity_raw[cpu] = capacity;
		return true;
	}
	if (capacity_raw) {
		pr_err("cpu_capacity: missing %pOF raw capacity\n", cpu_node);
		pr_err("cpu_capacity: partial information: fallback to 1024 for all CPUs\n");
	}
	capacity_parse_failed = true;
	kfree(capacity_raw);
	// The null pointer makes topology_normalize_cpu_scale return early and keeps a later kfree
	// from freeing the array twice.
	capacity_raw = nullptr;
	return false;
}

int topology_update_cpu_topology(void) { return topology_changing; }

void reset_cpu_topology(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		struct cpu_topology *t = &cpu_topology[cpu];
		t->thread_id = -1;
		t->core_id = -1;
		t->package_id = -1;
		t->llc_id = -1;
		clear_cpu_topology(cpu);
	}
}

void init_cpu_topology(void)
{
	reset_cpu_topology();
	// The parse starts from nothing, also when it runs again (as the tests run it).
	package_counter = 0;
	kfree(capacity_raw);
	capacity_raw = nullptr;
	capacity_max = 0;
	capacity_parse_failed = false;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		topology_set_cpu_scale(cpu, SCHED_CAPACITY_SCALE);
	// A tree that describes the topology wrongly is ignored as a whole: each CPU then
	// counts as its own core.
	if (of_root && parse_dt_topology())
		reset_cpu_topology();
}

// Sets each link in both directions, so masks stay symmetric. CPUs of one package share
// core_sibling; only those that also have the same core id share thread_sibling. A last-level
// cache id of -1 means unknown and links nothing.
void update_siblings_masks(unsigned int cpuid)
{
	struct cpu_topology *me = &cpu_topology[cpuid];
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct cpu_topology *t = &cpu_topology[cpu];
		if (me->llc_id != -1 && me->llc_id == t->llc_id) {
			set_bit(cpu, cpumask_bits(&me->llc_sibling));
			set_bit(cpuid, cpumask_bits(&t->llc_sibling));
		}
		if (me->package_id != t->package_id)
			continue;
		set_bit(cpuid, cpumask_bits(&t->core_sibling));
		set_bit(cpu, cpumask_bits(&me->core_sibling));
		if (me->core_id != t->core_id)
			continue;
		set_bit(cpuid, cpumask_bits(&t->thread_sibling));
		set_bit(cpu, cpumask_bits(&me->thread_sibling));
	}
}

void store_cpu_topology(unsigned int cpuid)
{
	struct cpu_topology *t = &cpu_topology[cpuid];
	// A CPU the tree did not describe becomes its own core in package 0, so all such CPUs end up
	// as core siblings of each other.
	if (t->package_id == -1) {
		t->thread_id = -1;
		t->core_id = (int)cpuid;
		t->package_id = 0;
	}
	update_siblings_masks(cpuid);
}

// The CPU's own masks tell which siblings to visit, so they are reset last. Its ids survive, and
// store_cpu_topology can link it again when it returns.
void remove_cpu_topology(unsigned int cpu)
{
	unsigned int sibling;
	for_each_cpu(sibling, topology_core_cpumask(cpu))
		clear_bit(cpu, cpumask_bits(&cpu_topology[sibling].core_sibling));
	for_each_cpu(sibling, topology_sibling_cpumask(cpu))
		clear_bit(cpu, cpumask_bits(&cpu_topology[sibling].thread_sibling));
	for_each_cpu(sibling, &cpu_topology[cpu].llc_sibling)
		clear_bit(cpu, cpumask_bits(&cpu_topology[sibling].llc_sibling));
	clear_cpu_topology(cpu);
}

// Starts from all online CPUs and narrows to the package, then to the shared cache if known, each
// time only if the smaller mask lies within the current one. The result points at a live mask, not
// a copy.
const struct cpumask *cpu_coregroup_mask(int cpu)
{
	const struct cpumask *core_mask = cpu_online_mask;
	if (cpumask_subset(&cpu_topology[cpu].core_sibling, core_mask))
		core_mask = &cpu_topology[cpu].core_sibling;
	if (cpu_topology[cpu].llc_id != -1 && cpumask_subset(&cpu_topology[cpu].llc_sibling, core_mask))
		core_mask = &cpu_topology[cpu].llc_sibling;
	return core_mask;
}

void arch_set_freq_scale(const struct cpumask *cpus, unsigned long cur_freq, unsigned long max_freq)
{
	// At 1200000 of 2400000 the scale is 512. A maximum of 0 gives 0 instead of dividing by it.
	unsigned long scale = max_freq ? (unsigned long)(((u64)cur_freq << SCHED_CAPACITY_SHIFT) / max_freq) : 0;
	unsigned int cpu;
	for_each_cpu(cpu, cpus) {
		WRITE_ONCE(per_cpu(freq_scale, cpu), scale);
		WRITE_ONCE(per_cpu(scale_max_freq, cpu), max_freq);
	}
}

// Uses the first CPU's recorded maximum for the whole mask, so the CPUs given should share one. A
// ceiling of 1800000 with a maximum of 2400000 gives 768.
void arch_set_max_freq_scale(const struct cpumask *cpus, unsigned long policy_max_freq)
{
	unsigned int first = cpumask_first(cpus);
	// An empty mask yields an index past the last CPU, which must not reach per_cpu.
	if (first >= nr_cpu_ids)
		return;
	unsigned long max_freq = READ_ONCE(per_cpu(scale_max_freq, first));
	if (!max_freq)
		return;
	unsigned long scale = (unsigned long)(((u64)policy_max_freq << SCHED_CAPACITY_SHIFT) / max_freq);
	unsigned int cpu;
	for_each_cpu(cpu, cpus)
		WRITE_ONCE(per_cpu(max_freq_scale, cpu), scale);
}
