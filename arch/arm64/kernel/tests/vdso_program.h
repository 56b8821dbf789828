/* usr/vdso_calls.c for the vDSO suite and its benchmark (both in the test image). */
#ifndef ARM64_KERNEL_TESTS_VDSO_PROGRAM_H
#define ARM64_KERNEL_TESTS_VDSO_PROGRAM_H

#include <ombri/types.h>
#include <ombri/vdso_datapage.h>

/* Runs the program through exec in one ABI, in a mode of vdso_calls_slots.h, and reaps it:
 * its wait status, or -1 when it could not be run. */
int run_vdso_calls(bool aarch32, u64 mode);
/* Registers (on) or removes a clock source as good as the counter but with the given clock
 * mode (VDSO_CLOCKMODE_NONE: every vDSO read is a system call; ..._NOCOMPAT: the 32-bit
 * image's are), and waits for the data page to show the change. */
void vdso_ktest_use_kernel_only_clock(bool on, int mode);

#endif
