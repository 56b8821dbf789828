// The architecture's part of the cache descriptions: CLIDR_EL1 counts and types the levels
// the CPU itself reports (3 bits a level, at most 7 of them), and the device tree may name
// outer levels, such as a system cache, that CLIDR does not show.
#include <asm/cpufeature.h>
#include <ombri/cacheinfo.h>
#include <ombri/errno.h>
#include <ombri/of.h>

namespace {

constexpr unsigned int max_cache_level = 7;

// The type CLIDR_EL1 gives a level; levels past what it can encode have no cache.
enum cache_type clidr_cache_type(u64 clidr, unsigned int level)
{
	if (level < 1 || level > max_cache_level)
		return CACHE_TYPE_NOCACHE;
	return (enum cache_type)((clidr >> (3 * (level - 1))) & 7);
}

} // namespace

int init_cache_level(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	u64 clidr = read_cpu_id_reg(SYS_CLIDR_EL1);
	unsigned int level, leaves = 0;

	for (level = 1; level <= max_cache_level; level++) {
		enum cache_type type = clidr_cache_type(clidr, level);
		if (type == CACHE_TYPE_NOCACHE)
			break;
		leaves += type == CACHE_TYPE_SEPARATE ? 2 : 1;
	}
	unsigned int levels = level - 1;

	int fw_level = of_find_last_cache_level(cpu);
	if (fw_level < 0)
		return fw_level;
	// Each outer level only the firmware knows is one unified cache.
	if ((unsigned int)fw_level > levels) {
		leaves += (unsigned int)fw_level - levels;
		levels = (unsigned int)fw_level;
	}

	this_cpu_ci->num_levels = levels;
	this_cpu_ci->num_leaves = leaves;
	return 0;
}

int populate_cache_leaves(unsigned int cpu)
{
	struct cpu_cacheinfo *this_cpu_ci = get_cpu_cacheinfo(cpu);
	struct cacheinfo *leaf = this_cpu_ci->info_list;
	if (!leaf && this_cpu_ci->num_leaves)
		return -EINVAL;
	struct cacheinfo *end = leaf + this_cpu_ci->num_leaves;
	u64 clidr = read_cpu_id_reg(SYS_CLIDR_EL1);

	// The leaf bound as well as the level bound: a list counted under another CLIDR (or none
	// at all) is never written past its end.
	for (unsigned int level = 1; level <= this_cpu_ci->num_levels && level - 1 < this_cpu_ci->num_leaves &&
				     leaf < end;
	     level++) {
		enum cache_type type = clidr_cache_type(clidr, level);
		if (type == CACHE_TYPE_SEPARATE) {
			leaf->level = level;
			leaf++->type = CACHE_TYPE_DATA;
			if (leaf == end)
				break;
			leaf->level = level;
			leaf++->type = CACHE_TYPE_INST;
		} else {
			leaf->level = level;
			leaf++->type = type;
		}
	}
	return 0;
}
