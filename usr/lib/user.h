/* What a test program needs without a C library: system calls for both ABIs, the entry
 * point, and the two memory routines the compiler may call on its own. */
#ifndef USR_LIB_USER_H
#define USR_LIB_USER_H

#include "routine_mode.h"

typedef long long s64;
typedef unsigned long long u64;
typedef int s32;
typedef unsigned int u32;

#if defined(__aarch64__)
#define USER_ABI_64 1
static inline long user_syscall(long nr, long a, long b, long c)
{
	register long x8 __asm__("x8") = nr;
	register long x0 __asm__("x0") = a;
	register long x1 __asm__("x1") = b;
	register long x2 __asm__("x2") = c;
	__asm__ __volatile__("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory");
	return x0;
}
/* A call with up to six arguments. */
static inline long user_syscall6(long nr, long a, long b, long c, long d, long e, long f)
{
	register long x8 __asm__("x8") = nr;
	register long x0 __asm__("x0") = a;
	register long x1 __asm__("x1") = b;
	register long x2 __asm__("x2") = c;
	register long x3 __asm__("x3") = d;
	register long x4 __asm__("x4") = e;
	register long x5 __asm__("x5") = f;
	__asm__ __volatile__("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
	return x0;
}
#define USER_NR_EXIT 93
#elif defined(__arm__)
#define USER_ABI_64 0
static inline long user_syscall(long nr, long a, long b, long c)
{
	register long r7 __asm__("r7") = nr;
	register long r0 __asm__("r0") = a;
	register long r1 __asm__("r1") = b;
	register long r2 __asm__("r2") = c;
	__asm__ __volatile__("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2) : "memory");
	return r0;
}
static inline long user_syscall6(long nr, long a, long b, long c, long d, long e, long f)
{
	register long r7 __asm__("r7") = nr;
	register long r0 __asm__("r0") = a;
	register long r1 __asm__("r1") = b;
	register long r2 __asm__("r2") = c;
	register long r3 __asm__("r3") = d;
	register long r4 __asm__("r4") = e;
	register long r5 __asm__("r5") = f;
	__asm__ __volatile__("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r5) : "memory");
	return r0;
}
#define USER_NR_EXIT 1
#else
#error "a 64-bit or 32-bit Arm program"
#endif

/* The file calls most programs share. */
#if USER_ABI_64
#define USER_NR_OPENAT 56
#define USER_NR_CLOSE 57
#define USER_NR_READ 63
#define USER_NR_WRITE 64
#else
#define USER_NR_OPENAT 322
#define USER_NR_CLOSE 6
#define USER_NR_READ 3
#define USER_NR_WRITE 4
#endif

/* The whole of a small file into text (at most size - 1 bytes), zero-terminated; its
 * length or an error. */
static inline long user_read_file(char *text, long size, const char *path)
{
	long fd = user_syscall(USER_NR_OPENAT, -100 /* AT_FDCWD */, (long)path, 0 /* O_RDONLY */);
	if (fd < 0)
		return fd;
	long total = 0, n;
	while ((n = user_syscall(USER_NR_READ, fd, (long)(text + total), size - 1 - total)) > 0)
		total += n;
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	text[total] = 0;
	return n < 0 ? n : total;
}

static inline long user_text_length(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

/* Writes text into a file in one call, as an echo into a control file does: the byte count
 * or an error. */
static inline long user_write_file(const char *path, const char *text)
{
	long fd = user_syscall(USER_NR_OPENAT, -100 /* AT_FDCWD */, (long)path, 1 /* O_WRONLY */);
	if (fd < 0)
		return fd;
	long n = user_syscall(USER_NR_WRITE, fd, (long)text, user_text_length(text));
	user_syscall(USER_NR_CLOSE, fd, 0, 0);
	return n;
}

/* 1 when a small file reads exactly want, 0 when it reads something else, or the error. */
static inline long user_file_is(const char *path, const char *want)
{
	char text[512];
	long n = user_read_file(text, sizeof(text), path);
	if (n < 0)
		return n;
	if (n != user_text_length(want))
		return 0;
	for (long i = 0; i < n; i++)
		if (text[i] != want[i])
			return 0;
	return 1;
}

/* The program: called with its results area, the stack as exec left it (argc, the
 * argument and environment lists, the auxiliary vector) and the test's mode; returns its
 * exit status. */
int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode);

/* Writes v (not negative) in decimal at out, with its terminating zero; returns the end. */
static inline char *user_decimal(char *out, long v)
{
	char digits[24];
	int n = 0;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*out++ = digits[--n];
	*out = 0;
	return out;
}

#if defined(USER_OWN_START)
/* The program brings its own entry (the first program, which has no results area). */
#else
/* Started by exec: the stack holds argc, the arguments, the environment and the auxiliary
 * vector; argv[1], when given, is the mode in hexadecimal. The results area is the shared
 * page of descriptor 3, which the test that runs the program reads after reaping it (also
 * when a signal killed it). It is mapped at 0x404000, above the program's four pages of
 * code, so programs may name it by its address. */
#define USER_RESULTS_FD 3
#define USER_RESULTS_ADDR 0x404000
#if USER_ABI_64
#define USER_NR_MMAP 222
#define USER_MMAP_OFFSET_UNIT 1
#else
#define USER_NR_MMAP 192 /* mmap2: the offset counts pages */
#define USER_MMAP_OFFSET_UNIT 4096
#endif

static unsigned long user_parse_hex(const char *s)
{
	unsigned long v = 0;
	for (; *s; s++) {
		char c = *s;
		unsigned d = c >= '0' && c <= '9' ? (unsigned)(c - '0')
			   : c >= 'a' && c <= 'f' ? (unsigned)(c - 'a' + 10)
			   : c >= 'A' && c <= 'F' ? (unsigned)(c - 'A' + 10) : 16;
		if (d > 15)
			break;
		v = v * 16 + d;
	}
	return v;
}

__attribute__((used, noreturn)) void user_exec_start(const unsigned long *start_sp)
{
	unsigned long argc = start_sp[0];
	const char *const *argv = (const char *const *)(start_sp + 1);
	unsigned long mode = argc > 1 ? user_parse_hex(argv[1]) : 0;
	long r = user_syscall6(USER_NR_MMAP, USER_RESULTS_ADDR, 4096, 3 /* read, write */, 0x11 /* shared, fixed */,
			       USER_RESULTS_FD, 0 / USER_MMAP_OFFSET_UNIT);
	int status = 126; /* no results area */
	if ((unsigned long)r < (unsigned long)-4095)
		status = user_main((s64 *)r, start_sp, mode);
	for (;;)
		user_syscall(USER_NR_EXIT, status, 0, 0);
}

/* The registers the program was entered with are saved just below the initial stack
 * pointer: x0..x30 in the 256 bytes below it (64-bit), r0..r12 and lr in the 64 below it
 * (32-bit). */
#if USER_ABI_64
#define USER_ENTRY_REGS(start_sp) ((const unsigned long *)(start_sp) - 32)
#define USER_ENTRY_REG_COUNT 31
#else
#define USER_ENTRY_REGS(start_sp) ((const unsigned long *)(start_sp) - 16)
#define USER_ENTRY_REG_COUNT 14
#endif

__attribute__((naked, used, section(".text.start"))) void _start(void)
{
#if USER_ABI_64
	__asm__ __volatile__("sub sp, sp, #256\n"
			     "stp x0, x1, [sp, #0]\n"
			     "stp x2, x3, [sp, #16]\n"
			     "stp x4, x5, [sp, #32]\n"
			     "stp x6, x7, [sp, #48]\n"
			     "stp x8, x9, [sp, #64]\n"
			     "stp x10, x11, [sp, #80]\n"
			     "stp x12, x13, [sp, #96]\n"
			     "stp x14, x15, [sp, #112]\n"
			     "stp x16, x17, [sp, #128]\n"
			     "stp x18, x19, [sp, #144]\n"
			     "stp x20, x21, [sp, #160]\n"
			     "stp x22, x23, [sp, #176]\n"
			     "stp x24, x25, [sp, #192]\n"
			     "stp x26, x27, [sp, #208]\n"
			     "stp x28, x29, [sp, #224]\n"
			     "str x30, [sp, #240]\n"
			     "add x0, sp, #256\n"
			     "bl user_exec_start\n");
#else
	__asm__ __volatile__("sub sp, sp, #64\n"
			     "stmia sp, {r0-r12, lr}\n"
			     "add r0, sp, #64\n"
			     "bl user_exec_start\n");
#endif
}
#endif

/* A child made by clone with flags (CLONE_VM and the like, plus the exit signal) that runs
 * fn(arg) on the stack at stack_top and exits when fn returns, never coming back here; the
 * parent gets the child's id. */
static inline long user_spawn(unsigned long flags, unsigned long stack_top, void (*fn)(long), long arg)
{
#if USER_ABI_64
	register long x8 __asm__("x8") = 220; /* clone */
	register long x0 __asm__("x0") = (long)flags;
	register long x1 __asm__("x1") = (long)stack_top;
	register long x2 __asm__("x2") = 0;
	register long x3 __asm__("x3") = 0;
	register long x4 __asm__("x4") = 0;
	register long x9 __asm__("x9") = (long)fn;
	register long x10 __asm__("x10") = arg;
	__asm__ __volatile__("svc #0\n"
			     "cbnz x0, 1f\n"
			     "mov x0, x10\n"
			     "blr x9\n"
			     "mov x0, #0\n"
			     "mov x8, #93\n" /* exit: this task only */
			     "svc #0\n"
			     "1:\n"
			     : "+r"(x0)
			     : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x9), "r"(x10)
			     : "memory", "x30");
	return x0;
#else
	register long r7 __asm__("r7") = 120; /* clone */
	register long r0 __asm__("r0") = (long)flags;
	register long r1 __asm__("r1") = (long)stack_top;
	register long r2 __asm__("r2") = 0;
	register long r3 __asm__("r3") = 0;
	register long r4 __asm__("r4") = 0;
	register long r8 __asm__("r8") = (long)fn;
	register long r9 __asm__("r9") = arg;
	__asm__ __volatile__("svc #0\n"
			     "cmp r0, #0\n"
			     "bne 1f\n"
			     "mov r0, r9\n"
			     "blx r8\n"
			     "mov r0, #0\n"
			     "mov r7, #1\n" /* exit: this task only */
			     "svc #0\n"
			     "1:\n"
			     : "+r"(r0)
			     : "r"(r7), "r"(r1), "r"(r2), "r"(r3), "r"(r4), "r"(r8), "r"(r9)
			     : "memory", "lr");
	return r0;
#endif
}

/* Processes: a fork (clone with SIGCHLD and no new stack), the group's exit, and a reap
 * that gives the wait status (or the fork's error). */
#if USER_ABI_64
#define USER_NR_CLONE 220
#define USER_NR_EXIT_GROUP 94
#define USER_NR_WAIT4 260
#else
#define USER_NR_CLONE 120
#define USER_NR_EXIT_GROUP 248
#define USER_NR_WAIT4 114
#endif

static inline long user_fork(void) { return user_syscall6(USER_NR_CLONE, 17 /* SIGCHLD */, 0, 0, 0, 0, 0); }

static inline __attribute__((noreturn)) void user_exit_group(long status)
{
	for (;;)
		user_syscall(USER_NR_EXIT_GROUP, status, 0, 0);
}

static inline long user_reap(long pid)
{
	int status = -1;
	if (pid < 0)
		return pid;
	user_syscall6(USER_NR_WAIT4, pid, (long)&status, 0, 0, 0, 0); /* no rusage */
	return status;
}

/* The wait status of a child that writes a byte at addr (and may die of it). */
static inline long user_touch_in_child(volatile char *addr)
{
	long pid = user_fork();
	if (pid == 0) {
		*addr = 1;
		user_exit_group(0);
	}
	return user_reap(pid);
}

/* Bare-assembly routines (the register and entry tests, the benchmark loops) start with
 * the results area in x19 (r4) and an argument in x20 (r5), and end with their own exit. */
static inline __attribute__((noreturn)) void user_run_asm(void (*routine)(void), s64 *results, unsigned long arg)
{
#if USER_ABI_64
	register unsigned long x19 __asm__("x19") = (unsigned long)results;
	register unsigned long x20 __asm__("x20") = arg;
	__asm__ __volatile__("br %0" : : "r"(routine), "r"(x19), "r"(x20) : "memory");
#else
	register unsigned long r4 __asm__("r4") = (unsigned long)results;
	register unsigned long r5 __asm__("r5") = arg;
	__asm__ __volatile__("bx %0" : : "r"(routine), "r"(r4), "r"(r5) : "memory");
#endif
	__builtin_unreachable();
}

/* Runs the routine the mode's low byte picks from a table of count entries, with the rest
 * of the mode as its argument; a routine the table lacks ends the program with 125. */
static inline int user_run_routine(void (*const *routines)(void), unsigned long count, s64 *results,
				   unsigned long mode)
{
	unsigned long which = USER_ROUTINE(mode);
	if (which >= count || !routines[which])
		return 125;
	user_run_asm(routines[which], results, USER_ROUTINE_ARG(mode));
}

/* A program of bare 64-bit code only: its 32-bit build ends at once with 125. */
#define USER_MAIN_64_ONLY                                                                   \
	int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)      \
	{                                                                                   \
		(void)results;                                                              \
		(void)start_sp;                                                             \
		(void)mode;                                                                 \
		return 125;                                                                 \
	}

/* A value of the auxiliary vector, 0 when absent. */
static inline unsigned long user_getauxval(const unsigned long *start_sp, unsigned long type)
{
	const unsigned long *p = start_sp + 1 + start_sp[0] + 1; // past argc and the arguments
	while (*p++)
		; // the environment
	for (; p[0]; p += 2)
		if (p[0] == type)
			return p[1];
	return 0;
}

void *memset(void *s, int c, unsigned long n)
{
	unsigned char *p = (unsigned char *)s;
	while (n--)
		*p++ = (unsigned char)c;
	return s;
}

void *memcpy(void *d, const void *s, unsigned long n)
{
	unsigned char *o = (unsigned char *)d;
	const unsigned char *i = (const unsigned char *)s;
	while (n--)
		*o++ = *i++;
	return d;
}

#endif
