// PLACEHOLDER: see cpu_hwid_placeholder.h. Every entry starts unrecorded.
#include "cpu_hwid_placeholder.h"

// Stores one hardware id per logical CPU and compares a given id with it; CPU numbers out of range
// match nothing.
constinit u64 cpu_hwid_map[NR_CPUS] = {
#define X4 CPU_HWID_INVALID, CPU_HWID_INVALID, CPU_HWID_INVALID, CPU_HWID_INVALID
	X4, X4, X4, X4, X4, X4, X4, X4
#undef X4
};
static_assert(NR_CPUS == 32, "the table above is spelled out for 32 CPUs");

bool arch_match_cpu_phys_id(int cpu, u64 phys_id)
{
	if (cpu < 0 || cpu >= NR_CPUS)
		return false;
	// Without the first test an all-ones phys_id would match an unrecorded slot.
	return cpu_hwid_map[cpu] != CPU_HWID_INVALID && cpu_hwid_map[cpu] == phys_id;
}
