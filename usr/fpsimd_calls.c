/* User FP/SIMD and SVE registers as bare code keeps them, 64-bit, for the fpsimd suite:
 * routines in assembly started by exec with the results area in x19 and the suite's argument
 * in x20; the mode's low byte picks the routine. Each sets +0x100 + 8 x argument to 1 just
 * before it exits, so that the suite can tell when it is done. */
#include "lib/user.h"
#include "fpsimd_calls_modes.h"

#if USER_ABI_64
__asm__(".text\n"
	".arch_extension fp\n"
	".arch_extension simd\n"
	".arch_extension sve\n"
	".balign 4\n"
	/* Argument m (1 or 2): byte m x 32 + n in every lane of Vn, FPCR rounding mode m; then 1000
	 * sched_yield calls, each followed by a check of all 32 registers and FPCR. A mismatch
	 * stores n + 1 (33 for FPCR) at +8 x m and the calls left at +8 x m + 4, and exits 1. */
	"prog_fp_keep:\n"
	"	lsl w9, w20, #5\n"
	"	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
	"	add w10, w9, #\\n\n"
	"	dup v\\n\\().16b, w10\n"
	"	.endr\n"
	"	lsl x11, x20, #22\n"
	"	msr fpcr, x11\n"
	"	orr x13, xzr, #0x0101010101010101\n"
	"	mov x21, #1000\n"
	"1:	mov x8, #124\n"
	"	svc #0\n"
	"	.irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31\n"
	"	mov w5, #\\n + 1\n"
	"	add w10, w9, #\\n\n"
	"	mul x12, x10, x13\n"
	"	umov x3, v\\n\\().d[0]\n"
	"	umov x4, v\\n\\().d[1]\n"
	"	cmp x3, x12\n"
	"	b.ne 2f\n"
	"	cmp x4, x12\n"
	"	b.ne 2f\n"
	"	.endr\n"
	"	mov w5, #33\n"
	"	mrs x3, fpcr\n"
	"	cmp x3, x11\n"
	"	b.ne 2f\n"
	"	subs x21, x21, #1\n"
	"	b.ne 1b\n"
	"	mov x0, #0\n"
	"	b 3f\n"
	"2:	add x6, x19, x20, lsl #3\n"
	"	str w5, [x6]\n"
	"	str w21, [x6, #4]\n"
	"	mov x0, #1\n"
	"3:	add x6, x19, #0x100\n"
	"	add x6, x6, x20, lsl #3\n"
	"	mov x7, #1\n"
	"	str x7, [x6]\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_fp_keep_end:\n"
	/* prctl(PR_SVE_GET_VL) into +0, prctl(PR_SVE_SET_VL, 32) into +8, then RDVL (the first
	 * SVE instruction) into +16; exits 0. */
	"prog_sve_probe:\n"
	"	mov x1, xzr\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x0, #51\n"
	"	mov x8, #167\n"
	"	svc #0\n"
	"	str x0, [x19]\n"
	"	mov x0, #50\n"
	"	mov x1, #32\n"
	"	mov x8, #167\n"
	"	svc #0\n"
	"	str x0, [x19, #8]\n"
	"	rdvl x1, #1\n"
	"	str x1, [x19, #16]\n"
	"	mov x0, #0\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_sve_probe_end:\n"
	/* Z0 = 0x5a and Z31 = 0xa5 in every byte, P2 all true, then a long loop without calls
	 * (the timer preempts it); exits 0 when all three are whole and the length is still
	 * what RDVL gave first (stored at +0), else 1. Marks +0x108 last. */
	"prog_sve_keep:\n"
	"	rdvl x1, #1\n"
	"	str x1, [x19]\n"
	"	ptrue p2.b\n"
	"	dup z0.b, #0x5a\n"
	"	dup z31.b, #-91\n"
	"	movz x21, #0x200, lsl #16\n"
	"1:	subs x21, x21, #1\n"
	"	b.ne 1b\n"
	"	mov x0, #1\n"
	"	ptrue p3.b\n"
	"	dup z3.b, #0x5a\n"
	"	cmpne p1.b, p3/z, z0.b, z3.b\n"
	"	b.ne 2f\n"
	"	dup z3.b, #-91\n"
	"	cmpne p1.b, p3/z, z31.b, z3.b\n"
	"	b.ne 2f\n"
	"	nots p1.b, p3/z, p2.b\n"
	"	b.ne 2f\n"
	"	rdvl x2, #1\n"
	"	cmp x1, x2\n"
	"	b.ne 2f\n"
	"	mov x0, #0\n"
	"2:	mov x7, #1\n"
	"	str x7, [x19, #0x108]\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"prog_sve_keep_end:\n");

void prog_fp_keep(void), prog_sve_probe(void), prog_sve_keep(void);

static void (*const routines[])(void) = {
	[FP_KEEP] = prog_fp_keep,
	[FP_SVE_PROBE] = prog_sve_probe,
	[FP_SVE_KEEP] = prog_sve_keep,
};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	return user_run_routine(routines, sizeof(routines) / sizeof(routines[0]), results, mode);
}
#else
USER_MAIN_64_ONLY
#endif
