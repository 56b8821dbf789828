/* usr/vdso_calls.c for the vDSO suite and its benchmark (both in the test image). */
#ifndef ARM64_KERNEL_TESTS_VDSO_PROGRAM_H
#define ARM64_KERNEL_TESTS_VDSO_PROGRAM_H

#include <ombri/types.h>

/* Starts the program through the EL0 starter in one ABI, in a mode of vdso_calls_slots.h. */
pid_t start_vdso_calls(bool aarch32, u64 mode);
/* Registers (on) or removes a clock source as good as the counter but with clock mode 0,
 * and waits for the data page to show it: meanwhile every vDSO read is a system call. */
void vdso_ktest_use_kernel_only_clock(bool on);

#endif
