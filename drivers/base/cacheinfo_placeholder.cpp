// PLACEHOLDER for the generic cache descriptions, until the cache devices land (the
// "base/cacheinfo:online" state with its cache/indexM directories and shared-CPU maps; that
// work deletes this file). It keeps only what the architecture's hooks and cache_line_size()
// use now: each CPU's record, with no leaves until that work fills them, and the largest
// coherency line size, which stays 0 because nothing describes a cache yet.
#include <ombri/cacheinfo.h>
#include <ombri/percpu.h>

static DEFINE_PER_CPU(struct cpu_cacheinfo, ci_cpu_cacheinfo);
unsigned int coherency_max_size;

struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu)
{
	return &per_cpu(ci_cpu_cacheinfo, cpu);
}
