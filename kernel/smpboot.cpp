// The idle tasks of the CPUs that are not up yet, made once at boot so that bringing a CPU
// up later never has to fork under memory pressure.
#include <ombri/cpumask.h>
#include <ombri/err.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/task.h>

DEFINE_PER_CPU(struct task_struct *, idle_threads);

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);
	return tsk ? tsk : static_cast<struct task_struct *>(ERR_PTR(-ENOMEM));
}

void idle_threads_init(void)
{
	unsigned int boot_cpu = smp_processor_id();
	// The boot task is the boot CPU's idle task.
	per_cpu(idle_threads, boot_cpu) = idle_task((int)boot_cpu);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		if (cpu == boot_cpu || !cpu_possible(cpu) || per_cpu(idle_threads, cpu))
			continue;
		struct task_struct *tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}
