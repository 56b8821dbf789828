/* A holder of the CPU wake-up latency limit, run by the python3 peer: it opens
 * /dev/cpu_dma_latency, reads the limit (4 bytes), sets 1000 us by writing "3e8" (hexadecimal
 * text), reads it back from offset 0, and writes the two 4-byte answers to its standard output unchanged,
 * for the peer to decode. The limit goes with the open file, when the program exits. Exit
 * status 0, or the step that failed (1 open, 2 first read, 3 write, 4 second read). */
#define USER_OWN_START
#include "lib/user.h"

#if USER_ABI_64
#define NR_WRITE 64
#define NR_PREAD64 67
#else
#define NR_WRITE 4
#define NR_PREAD64 180
#endif
#define AT_FDCWD (-100)
#define O_RDWR 2

static int run(void)
{
	char out[8];
	long fd = user_syscall6(USER_NR_OPENAT, AT_FDCWD, (long)"/dev/cpu_dma_latency", O_RDWR, 0, 0, 0);
	if (fd < 0)
		return 1;
	if (user_syscall(USER_NR_READ, fd, (long)out, 4) != 4)
		return 2;
	if (user_syscall(NR_WRITE, fd, (long)"3e8", 3) != 3)
		return 3;
	/* The first read moved the file position past the value: read it again from 0. */
	if (user_syscall6(NR_PREAD64, fd, (long)(out + 4), 4, 0, 0, 0) != 4)
		return 4;
	user_syscall(NR_WRITE, 1, (long)out, 8);
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	return 0;
}

__attribute__((used, noreturn)) void cpu_dma_latency_start(unsigned long *sp)
{
	(void)sp;
	int status = run();
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("mov x0, sp\n"
			     "bl cpu_dma_latency_start\n");
#else
	__asm__ __volatile__("mov r0, sp\n"
			     "bl cpu_dma_latency_start\n");
#endif
}
