/* CPUs coming and going: hotplug exclusion, bring-up and take-down, and the hooks the
 * architecture's idle and start-up paths call. */
#ifndef OMBRI_CPU_H
#define OMBRI_CPU_H

#include <ombri/types.h>
#include <ombri/cpuhotplug.h>
struct percpu_rw_semaphore;

struct notifier_block;
struct task_struct;

/* Idle notifier events. */
#define IDLE_START 1
#define IDLE_END 2

__BEGIN_DECLS
/* Held for writing by every hotplug walk: its readers see a stable set of online CPUs. */
extern struct percpu_rw_semaphore cpuhp_rwsem;
void cpus_read_lock(void);
int cpus_read_trylock(void);
void cpus_read_unlock(void);
void cpus_write_lock(void);
void cpus_write_unlock(void);
void lockdep_assert_cpus_held(void);

/* Serialises hotplug requests (the CPU-maps mutex). */
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
extern int cpuhp_tasks_frozen;

int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);
int cpu_take_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target);
int __freeze_secondary_cpus(int primary, bool suspend);
void enable_nonboot_cpus(void);
static inline int freeze_secondary_cpus(int primary) { return __freeze_secondary_cpus(primary, true); }
static inline int disable_nonboot_cpus(void) { return __freeze_secondary_cpus(-1, false); }
/* The architecture's hooks around bringing frozen CPUs back. */
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);

/* Called on the CPU that comes up, early in its start, with interrupts off: 0, or the
 * error of the starting step that refused the CPU, which must then not go online. */
int notify_cpu_starting(unsigned int cpu);
/* Called by a CPU's idle entry; ignored unless state is CPUHP_AP_ONLINE_IDLE. */
void cpuhp_online_idle(enum cpuhp_state state);
/* Called by the idle task of a CPU that went offline, just before it dies. */
void cpuhp_report_idle_dead(void);
void clear_tasks_mm_cpumask(int cpu);
/* The CPU's current hotplug state. */
int cpuhp_cpu_state(unsigned int cpu);
/* Makes the next walk's callback at state fail once with -EAGAIN (-EINVAL when the state
 * cannot be failed); the value the sysfs "fail" file stores. */
int cpuhp_set_fail(unsigned int cpu, int fail);
/* The sysfs files' handlers: "states" lists every named state as "%3d: %s" lines into
 * buf; "target" walks the CPU to 0 (offline) or 211 (online), -EINVAL for anything else. */
ssize_t cpuhp_states_show(char *buf, size_t size);
int cpuhp_target_store(unsigned int cpu, int target);
/* The same files as text, as sysfs hands them over: shows write "%d\n" into buf; writes
 * parse a decimal int (its error comes back) and answer count, or the walk's error. The
 * "smt" group: "control" reads "notimplemented" and refuses writes with -ENODEV; "active"
 * says whether an online CPU has an online thread sibling. */
ssize_t cpuhp_state_show(unsigned int cpu, char *buf, size_t size);
ssize_t cpuhp_target_show(unsigned int cpu, char *buf, size_t size);
ssize_t cpuhp_target_write(unsigned int cpu, const char *buf, size_t count);
ssize_t cpuhp_fail_show(unsigned int cpu, char *buf, size_t size);
ssize_t cpuhp_fail_write(unsigned int cpu, const char *buf, size_t count);
ssize_t cpuhp_smt_control_show(char *buf, size_t size);
ssize_t cpuhp_smt_control_write(const char *buf, size_t count);
ssize_t cpuhp_smt_active_show(char *buf, size_t size);
/* The PM notifier that holds hotplug off from a suspend's preparation to its end, and the
 * start-up step that registers it. */
int cpu_hotplug_pm_callback(struct notifier_block *nb, unsigned long action, void *data);
int cpu_hotplug_pm_sync_init(void);
/* The per-CPU hotplug threads ("cpuhp/%u"), made once at boot. */
void cpuhp_threads_init(void);
/* The boot CPU's part of the hotplug set-up. */
void boot_cpu_init(void);
void boot_cpu_hotplug_init(void);
void smp_init(void);
void idle_threads_init(void);
struct task_struct *idle_thread_get(unsigned int cpu);

bool cpu_mitigations_off(void);
bool cpu_mitigations_auto_nosmt(void);
void arch_smt_update(void);

void idle_notifier_register(struct notifier_block *n);
void idle_notifier_unregister(struct notifier_block *n);
void idle_notifier_call_chain(unsigned long val);

/* The architecture's hooks in the scheduler's idle loop; arch_cpu_idle returns with
 * interrupts enabled. */
void arch_cpu_idle(void);
void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
__noreturn void arch_cpu_idle_dead(void);
void cpu_do_idle(void);
__END_DECLS

#endif
