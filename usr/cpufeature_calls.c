/* ID registers read from EL0 with MRS, which the CPU traps and the kernel answers, 64-bit:
 * started by exec with the results area in x19. +0 ID_AA64ISAR0_EL1, +8 ID_AA64PFR0_EL1,
 * +16 ID_AA64MMFR0_EL1, +24 MPIDR_EL1, +32 MIDR_EL1, +40 an unallocated CRm 7 register,
 * +48 CTR_EL0; then exit(0). */
#include "lib/user.h"

#if USER_ABI_64
__asm__(".text\n"
	".balign 4\n"
	"id_reads:\n"
	"	mrs x0, S3_0_C0_C6_0\n"
	"	str x0, [x19]\n"
	"	mrs x0, S3_0_C0_C4_0\n"
	"	str x0, [x19, #8]\n"
	"	mrs x0, S3_0_C0_C7_0\n"
	"	str x0, [x19, #16]\n"
	"	mrs x0, S3_0_C0_C0_5\n"
	"	str x0, [x19, #24]\n"
	"	mrs x0, S3_0_C0_C0_0\n"
	"	str x0, [x19, #32]\n"
	"	mov x0, #0x5a\n"
	"	mrs x0, S3_0_C0_C7_7\n"
	"	str x0, [x19, #40]\n"
	"	mrs x0, ctr_el0\n"
	"	str x0, [x19, #48]\n"
	"	mov x0, #0\n"
	"	mov x8, #93\n"
	"	svc #0\n");

void id_reads(void);

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	(void)mode;
	user_run_asm(id_reads, results, 0);
}
#else
USER_MAIN_64_ONLY
#endif
