// PLACEHOLDER for the memory-cgroup code, until it lands (see include/ombri/memcontrol.h):
// no cgroup exists, so nothing is charged, no bitmap needs growing and the hierarchy below
// the root is empty.
#include <ombri/memcontrol.h>

struct mem_cgroup *root_mem_cgroup;
int memcg_nr_cache_ids;
DECLARE_RWSEM(memcg_cache_ids_sem);
bool memcg_kmem_online;

int memcg_expand_shrinker_maps(int new_id) { return 0; }

struct mem_cgroup *mem_cgroup_from_kmem(void *ptr) { return NULL; }

struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev) { return NULL; }
