/* A call to the debugger or emulator that hosts this machine: HLT #0xF000 with the
 * operation in w0 and its parameter block in x1, the answer in x0. Only test images make
 * such calls, and only when the runner enabled them; without a host to answer, the
 * instruction is undefined. */
#ifndef OMBRI_ASM_SEMIHOST_H
#define OMBRI_ASM_SEMIHOST_H

static inline long semihost_call(unsigned long op, unsigned long *block)
{
	register unsigned long x0 asm("x0") = op;
	register unsigned long x1 asm("x1") = (unsigned long)block;
	asm volatile("hlt #0xf000" : "+r"(x0) : "r"(x1) : "memory");
	return (long)x0;
}

#endif
