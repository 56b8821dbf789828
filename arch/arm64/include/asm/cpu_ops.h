/* How each CPU is powered on and off: its enable method's operations. */
#ifndef ASM_ARM64_CPU_OPS_H
#define ASM_ARM64_CPU_OPS_H

#include <ombri/smp.h>
#include <ombri/types.h>

/* Each enable method is one constant table of function pointers, and cpu_ops has a slot per CPU
   number pointing at such a table, so CPUs may share a method or differ. */
struct cpu_operations {
	const char *name;
	int (*cpu_init)(unsigned int cpu);
	int (*cpu_prepare)(unsigned int cpu);
	int (*cpu_boot)(unsigned int cpu);
	/* Gets no CPU number, so an implementation that needs one must find it from the CPU it runs
	   on. */
	void (*cpu_postboot)(void);
	bool (*cpu_can_disable)(unsigned int cpu);
	int (*cpu_disable)(unsigned int cpu);
	void (*cpu_die)(unsigned int cpu);
	int (*cpu_kill)(unsigned int cpu);
	int (*cpu_init_idle)(unsigned int cpu);
	int (*cpu_suspend)(unsigned long arg);
};

__BEGIN_DECLS
extern const struct cpu_operations *cpu_ops[NR_CPUS];
extern const struct cpu_operations smp_spin_table_ops;
/* The firmware method (arch/arm64/kernel/psci.cpp). */
extern const struct cpu_operations cpu_psci_ops;
int cpu_read_ops(int cpu);
int cpu_read_bootcpu_ops(void);
void smp_init_cpus(void);
__END_DECLS

#endif
