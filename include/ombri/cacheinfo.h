/* Cache descriptions: each CPU's list of cache leaves (one per cache as that CPU sees it),
 * which the architecture counts and types and the device tree completes. */
#ifndef OMBRI_CACHEINFO_H
#define OMBRI_CACHEINFO_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

/* The values are CLIDR_EL1's own encoding of a level, so the architecture stores them as read.
 * A separate level is never stored in a leaf: it becomes a data leaf and an instruction leaf. */
enum cache_type {
	CACHE_TYPE_NOCACHE = 0,
	CACHE_TYPE_INST = 1,
	CACHE_TYPE_DATA = 2,
	CACHE_TYPE_SEPARATE = 3,
	CACHE_TYPE_UNIFIED = 4,
};

#define CACHE_WRITE_THROUGH 0x01
#define CACHE_WRITE_BACK 0x02
#define CACHE_READ_ALLOCATE 0x04
#define CACHE_WRITE_ALLOCATE 0x08
#define CACHE_ID 0x10

struct cacheinfo {
	unsigned int id; /* meaningful only with CACHE_ID in attributes */
	enum cache_type type;
	unsigned int level; /* 1 nearest the core */
	unsigned int coherency_line_size;
	unsigned int number_of_sets;
	unsigned int ways_of_associativity; /* 0: fully associative */
	unsigned int physical_line_partition;
	unsigned int size;
	cpumask_t shared_cpu_map;
	unsigned int attributes;
	void *fw_token; /* the firmware node describing it: equal tokens are one shared cache */
	bool disable_sysfs;
	void *priv;
};

struct cpu_cacheinfo {
	struct cacheinfo *info_list; /* num_leaves leaves, or none */
	unsigned int num_levels;
	unsigned int num_leaves;
	bool cpu_map_populated; /* the architecture filled the shared maps itself */
};

__BEGIN_DECLS
/* The largest line size of any cache described so far; it only grows. */
extern unsigned int coherency_max_size;

/* That CPU's description (always present; its list may be empty). */
struct cpu_cacheinfo *get_cpu_cacheinfo(unsigned int cpu);

/* The architecture's part, run on the CPU described: count its levels and leaves, then
 * type and number the leaves of the zeroed list. Both return 0 or a negative error. */
int init_cache_level(unsigned int cpu);
int populate_cache_leaves(unsigned int cpu);
__END_DECLS

#endif
