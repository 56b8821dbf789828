/* System calls in bare loops for the benchmarks, 64-bit: each routine makes its call as many
 * times as its argument says (x20) and exits with 0; the suites count the instructions of
 * runs of two lengths. The results area is in x19. */
#include "lib/user.h"
#include "call_loops_modes.h"

#if USER_ABI_64
__asm__(".text\n"
	".balign 4\n"
	"loop_empty:\n"
	"1:	mov x8, #0xffff\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	b loop_exit\n"
	"loop_getpid:\n"
	"1:	mov x8, #172\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	b loop_exit\n"
	"loop_getppid:\n"
	"1:	mov x8, #173\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	b loop_exit\n"
	"loop_gettime:\n"
	"1:	mov x0, #1\n"
	"	mov x1, x19\n"
	"	mov x8, #113\n"
	"	svc #0\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"	b loop_exit\n"
	/* mkdirat and mount may fail once /proc is there; the open and the reads may not: the
	 * loop stops at the first read that fails. */
	"loop_proc_stat:\n"
	"	mov x0, #-100\n"
	"	adr x1, 9f\n"
	"	mov x2, #0x16d\n"
	"	mov x8, #34\n" /* mkdirat */
	"	svc #0\n"
	"	adr x0, 8f\n"
	"	adr x1, 9f\n"
	"	mov x2, x0\n"
	"	mov x3, xzr\n"
	"	mov x4, xzr\n"
	"	mov x8, #40\n" /* mount */
	"	svc #0\n"
	"	mov x0, #-100\n"
	"	adr x1, 7f\n"
	"	mov x2, xzr\n"
	"	mov x3, xzr\n"
	"	mov x8, #56\n" /* openat */
	"	svc #0\n"
	"	mov x21, x0\n"
	"	sub x22, sp, #1024\n"
	"1:	mov x0, x21\n"
	"	mov x1, x22\n"
	"	mov x2, #512\n"
	"	mov x3, xzr\n"
	"	mov x8, #67\n" /* pread64 */
	"	svc #0\n"
	"	cmp x0, #0\n"
	"	b.le loop_exit\n"
	"	subs x20, x20, #1\n"
	"	b.ne 1b\n"
	"loop_exit:\n"
	"	mov x0, xzr\n"
	"	mov x8, #93\n"
	"	svc #0\n"
	"7:	.asciz \"/proc/self/stat\"\n"
	"8:	.asciz \"proc\"\n"
	"9:	.asciz \"/proc\"\n"
	".balign 4\n");

void loop_empty(void), loop_getpid(void), loop_getppid(void), loop_gettime(void), loop_proc_stat(void);

static void (*const routines[])(void) = {
	[L_EMPTY] = loop_empty,
	[L_GETPID] = loop_getpid,
	[L_GETPPID] = loop_getppid,
	[L_GETTIME] = loop_gettime,
	[L_PROC_STAT] = loop_proc_stat,
};

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	if (!USER_ROUTINE_ARG(mode))
		return 125;
	return user_run_routine(routines, sizeof(routines) / sizeof(routines[0]), results, mode);
}
#else
USER_MAIN_64_ONLY
#endif
