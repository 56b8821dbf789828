/* Housekeeping CPUs: the CPUs that keep doing the kernel's own work (unbound timers,
 * workqueues, kernel threads, scheduler domains) when the boot options "isolcpus=" and
 * "nohz_full=" set others aside. With no restriction every answer covers every CPU. */
#ifndef OMBRI_SCHED_ISOLATION_H
#define OMBRI_SCHED_ISOLATION_H

#include <ombri/cpumask.h>
#include <ombri/types.h>

#define HK_FLAG_TIMER 0x1
#define HK_FLAG_RCU 0x2
#define HK_FLAG_MISC 0x4
#define HK_FLAG_SCHED 0x8
#define HK_FLAG_TICK 0x10
#define HK_FLAG_DOMAIN 0x20
#define HK_FLAG_WQ 0x40

struct task_struct;

__BEGIN_DECLS
bool housekeeping_enabled(unsigned int type);
int housekeeping_any_cpu(unsigned int type);
const struct cpumask *housekeeping_cpumask(unsigned int type);
void housekeeping_affine(struct task_struct *t, unsigned int type);
bool housekeeping_test_cpu(int cpu, unsigned int type);
/* Early boot, after the options were read: the restrictions take effect. */
void housekeeping_init(void);
/* The option handlers: 1 when the option was taken. */
int housekeeping_nohz_full_setup(char *str);
int housekeeping_isolcpus_setup(char *str);
__END_DECLS

#endif
