// The MPIDR hash: keep only the affinity bits in which the possible CPUs differ, and pack
// those of the four levels next to each other.
#include "mpidr_hash.h"

#include <ombri/cpu_logical_map.h>
#include <ombri/bitops.h>
#include <ombri/cpumask.h>
#include <ombri/printk.h>

struct mpidr_hash mpidr_hash;

namespace {

constexpr unsigned level_shift[4] = {0, 8, 16, 32};

u32 level_bits(u64 mask, unsigned level) { return (u32)((mask >> level_shift[level]) & 0xff); }

} // namespace

void arm64_build_mpidr_hash(void)
{
	// A CPU whose id is not known yet cannot widen the mask.
	u64 mask = 0;
	for (unsigned cpu = 0; cpu < nr_cpu_ids && __cpu_logical_map[0] != CPU_HWID_INVALID; cpu++)
		if (__cpu_logical_map[cpu] != CPU_HWID_INVALID)
			mask |= __cpu_logical_map[cpu] ^ __cpu_logical_map[0];

	u32 fs[4], bits[4];
	for (unsigned i = 0; i < 4; i++) {
		u32 m = level_bits(mask, i);
		fs[i] = m ? (u32)__ffs(m) : 0;
		bits[i] = m ? (u32)fls(m) - fs[i] : 0;
	}
	mpidr_hash.mask = mask;
	mpidr_hash.shift_aff[0] = fs[0];
	mpidr_hash.shift_aff[1] = 8 + fs[1] - bits[0];
	mpidr_hash.shift_aff[2] = 16 + fs[2] - (bits[0] + bits[1]);
	mpidr_hash.shift_aff[3] = 32 + fs[3] - (bits[0] + bits[1] + bits[2]);
	mpidr_hash.bits = bits[0] + bits[1] + bits[2] + bits[3];
	// The save areas are sized by the hash: a sparse MPIDR space wastes most of them.
	if ((1ULL << mpidr_hash.bits) > 4ULL * nr_cpu_ids)
		pr_warn("Large number of MPIDR hash buckets detected\n");
}
