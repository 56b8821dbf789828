/* Where this CPU's per-CPU copy is: TPIDR_EL1 holds its offset from the per-CPU section
 * (0 until the areas are set up, as the boot path leaves it). */
#ifndef ASM_ARM64_PERCPU_H
#define ASM_ARM64_PERCPU_H

#define PER_CPU_ATTRIBUTES __attribute__((section(".data..percpu")))

static inline unsigned long __my_cpu_offset(void)
{
	unsigned long off;
	// Volatile: a task may move to another CPU between two reads.
	__asm__ __volatile__("mrs %0, tpidr_el1" : "=r"(off));
	return off;
}

static inline void set_my_cpu_offset(unsigned long off)
{
	__asm__ __volatile__("msr tpidr_el1, %0" ::"r"(off) : "memory");
}

#endif
