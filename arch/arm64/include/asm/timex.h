/* A free-running cycle counter: the architected timer's virtual count. */
#ifndef ASM_ARM64_TIMEX_H
#define ASM_ARM64_TIMEX_H

typedef unsigned long cycles_t;

static inline cycles_t get_cycles(void)
{
	cycles_t cnt;
	__asm__ __volatile__("isb\n\tmrs %0, cntvct_el0" : "=r"(cnt) :: "memory");
	return cnt;
}

#endif
