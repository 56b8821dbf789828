// Each logical CPU's hardware id, which the device-tree core matches CPU nodes against.
#include <ombri/cpu_logical_map.h>

constinit u64 __cpu_logical_map[NR_CPUS] = {
#define X4 CPU_HWID_INVALID, CPU_HWID_INVALID, CPU_HWID_INVALID, CPU_HWID_INVALID
	X4, X4, X4, X4, X4, X4, X4, X4
#undef X4
};
static_assert(NR_CPUS == 32, "the table above is spelled out for 32 CPUs");

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return false;
	return __cpu_logical_map[cpu] != CPU_HWID_INVALID && __cpu_logical_map[cpu] == phys_id;
}
