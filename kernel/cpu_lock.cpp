// The CPU hotplug lock: every hotplug walk holds cpuhp_rwsem for writing, so that its
// readers see a stable set of online CPUs. Readers take only a per-CPU count while no walk
// runs.
#include <ombri/cpu.h>
#include <ombri/percpu.h>
#include <ombri/percpu-rwsem.h>

namespace {
DEFINE_PER_CPU(unsigned int, cpuhp_rwsem_counts);
}
struct percpu_rw_semaphore cpuhp_rwsem = {
	__RCU_SYNC_INITIALIZER(cpuhp_rwsem.rss),
	&cpuhp_rwsem_counts,
	__RWSEM_INITIALIZER(cpuhp_rwsem.rw_sem),
	__RCUWAIT_INITIALIZER(cpuhp_rwsem.writer),
	0,
};

void cpus_read_lock(void) { percpu_down_read(&cpuhp_rwsem); }
int cpus_read_trylock(void) { return percpu_down_read_trylock(&cpuhp_rwsem); }
void cpus_read_unlock(void) { percpu_up_read(&cpuhp_rwsem); }
void cpus_write_lock(void) { percpu_down_write(&cpuhp_rwsem); }
void cpus_write_unlock(void) { percpu_up_write(&cpuhp_rwsem); }
void lockdep_assert_cpus_held(void) {}

