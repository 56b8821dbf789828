/* A program that dies of SIGSEGV with known state, built for both ABIs, so that the suite
 * that runs it can read its core file back: a page of anonymous memory holds a pattern,
 * some general registers (and on 64-bit one vector register) hold known values when the
 * store to address 0x10 faults. Mode 1 first starts a second thread that waits with a known
 * register of its own, so the core carries two threads. */
#include "lib/user.h"
#include "core_crash_slots.h"

#define CLONE_THREAD_FLAGS 0x10f00 /* VM, FS, FILES, SIGHAND, THREAD */
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_PRIVATE 2
#define MAP_FIXED 0x10
#define MAP_ANONYMOUS 0x20

static void spin_thread(long flag_addr)
{
#if USER_ABI_64
	register unsigned long x19 __asm__("x19") = CORE_THREAD_X19;
	register unsigned long x0 __asm__("x0") = (unsigned long)flag_addr;
	__asm__ __volatile__("str x19, [x0]\n"
			     "1: wfe\n"
			     "b 1b\n"
			     :
			     : "r"(x0), "r"(x19)
			     : "memory");
#else
	register unsigned long r4 __asm__("r4") = CORE_THREAD_R4;
	register unsigned long r0 __asm__("r0") = (unsigned long)flag_addr;
	__asm__ __volatile__("str r4, [r0]\n"
			     "1: b 1b\n"
			     :
			     : "r"(r0), "r"(r4)
			     : "memory");
#endif
	for (;;)
		;
}

__attribute__((noreturn)) static void crash(void)
{
#if USER_ABI_64
	register unsigned long x19 __asm__("x19") = CORE_X19;
	register unsigned long x20 __asm__("x20") = CORE_X20;
	register unsigned long x21 __asm__("x21") = CORE_FAULT_ADDR;
	__asm__ __volatile__(".arch_extension fp\n"
			     ".arch_extension simd\n"
			     "fmov d8, x20\n"
			     "str x19, [x21]\n"
			     :
			     : "r"(x19), "r"(x20), "r"(x21)
			     : "memory");
#else
	register unsigned long r4 __asm__("r4") = CORE_R4;
	register unsigned long r5 __asm__("r5") = CORE_R5;
	register unsigned long r6 __asm__("r6") = CORE_FAULT_ADDR;
	__asm__ __volatile__("str r4, [r6]\n" : : "r"(r4), "r"(r5), "r"(r6) : "memory");
#endif
	for (;;)
		;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	(void)start_sp;
	long r = user_syscall6(USER_NR_MMAP, CORE_AREA, CORE_AREA_SIZE, PROT_READ | PROT_WRITE,
			       MAP_PRIVATE | MAP_FIXED | MAP_ANONYMOUS, -1, 0);
	results[R_MMAP] = r;
	if (r != (long)CORE_AREA)
		return 1;
	unsigned char *p = (unsigned char *)CORE_AREA;
	for (unsigned i = 0; i < 4096; i++)
		p[i] = (unsigned char)(i * 7 + 3);
	volatile unsigned long *flag = (volatile unsigned long *)(CORE_AREA + CORE_FLAG_OFFSET);
	*flag = 0;
	if (mode == 1) {
		long tid = user_spawn(CLONE_THREAD_FLAGS, CORE_AREA + CORE_THREAD_STACK_TOP, spin_thread,
				      (long)flag);
		results[R_THREAD] = tid;
		if (tid <= 0)
			return 2;
		while (*flag == 0)
			;
	}
	results[R_DONE] = 0x600d;
	crash();
}
