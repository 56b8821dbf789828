/* What a program finds when exec starts it, built for both ABIs: the registers at entry,
 * the stack pointer, the argument and environment strings, the auxiliary vector and what
 * its pointers point at. Modes add the descriptors it inherited and an exec from a thread
 * that is not the group leader. Slots are in exec_probe_slots.h; the test judges them. */
#include "lib/user.h"
#include "exec_probe_slots.h"

#if USER_ABI_64
#define NR_LSEEK 62
#define NR_GETPID 172
#define NR_GETTID 178
#define NR_SCHED_YIELD 124
#define NR_CLONE 220
#define NR_EXECVE 221
#define NR_PTRACE 117
#define NR_SETRESUID 147
#else
#define NR_LSEEK 19
#define NR_GETPID 20
#define NR_GETTID 224
#define NR_SCHED_YIELD 158
#define NR_CLONE 120
#define NR_EXECVE 11
#define NR_PTRACE 26
#define NR_SETRESUID 208 /* setresuid32 */
#endif
#define PTRACE_TRACEME 0
#define PTRACE_CONT 7

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_THREAD 0x10000
#define SEEK_CUR 1

/* Copies count strings one after another (each with its NUL) into the results area. */
static void copy_strings(s64 *results, unsigned long byte_off, const char *const *v, unsigned long count)
{
	char *out = (char *)results + byte_off;
	char *end = (char *)results + byte_off + EXEC_PROBE_STRINGS_BYTES;
	for (unsigned long i = 0; i < count; i++) {
		const char *s = v[i];
		do {
			if (out == end)
				return;
			*out++ = *s;
		} while (*s++);
	}
}

/* A thread of this process, made on its own stack, that runs the program again in mode
 * EXEC_PROBE_MODE_FROM_THREAD; the leader waits in a loop for the exec to end it. */
static long exec_from_thread(const char *path, char *stack_top)
{
	static const char mode[] = "3";
	const char *argv[3] = {path, mode, 0};
	const char *const *args = argv;
	const char *const *envp = 0;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
	long ret;
#if USER_ABI_64
	register long x0 __asm__("x0") = (long)flags;
	register long x1 __asm__("x1") = (long)stack_top;
	register long x19 __asm__("x19") = (long)path;
	register long x20 __asm__("x20") = (long)args;
	register long x21 __asm__("x21") = (long)envp;
	__asm__ __volatile__("mov x2, #0\n"
			     "mov x3, #0\n"
			     "mov x4, #0\n"
			     "mov x8, #" "220" "\n"
			     "svc #0\n"
			     "cbnz x0, 1f\n"
			     "mov x0, x19\n"
			     "mov x1, x20\n"
			     "mov x2, x21\n"
			     "mov x8, #" "221" "\n"
			     "svc #0\n"
			     "mov x8, #93\n"
			     "svc #0\n"
			     "1:\n"
			     : "+r"(x0)
			     : "r"(x1), "r"(x19), "r"(x20), "r"(x21)
			     : "x2", "x3", "x4", "x8", "memory");
	ret = x0;
#else
	register long r0 __asm__("r0") = (long)flags;
	register long r1 __asm__("r1") = (long)stack_top;
	register long r4 __asm__("r4") = (long)path;
	register long r5 __asm__("r5") = (long)args;
	register long r6 __asm__("r6") = (long)envp;
	__asm__ __volatile__("mov r2, #0\n"
			     "mov r3, #0\n"
			     "mov r7, #120\n"
			     "svc #0\n"
			     "cmp r0, #0\n"
			     "bne 1f\n"
			     "mov r0, r4\n"
			     "mov r1, r5\n"
			     "mov r2, r6\n"
			     "mov r7, #11\n"
			     "svc #0\n"
			     "mov r7, #1\n"
			     "svc #0\n"
			     "1:\n"
			     : "+r"(r0)
			     : "r"(r1), "r"(r4), "r"(r5), "r"(r6)
			     : "r2", "r3", "r7", "memory");
	ret = r0;
#endif
	return ret;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	const unsigned long *regs = USER_ENTRY_REGS(start_sp);
	unsigned long argc = start_sp[0];
	const char *const *argv = (const char *const *)(start_sp + 1);
	const char *const *envp = argv + argc + 1;
	unsigned long envc = 0;
	while (envp[envc])
		envc++;
	const unsigned long *auxv = (const unsigned long *)(envp + envc + 1);

	unsigned long mask = 0;
	for (int i = 0; i < USER_ENTRY_REG_COUNT; i++)
		if (regs[i])
			mask |= 1UL << i;
	results[EXEC_PROBE_ARGC] = (s64)argc;
	results[EXEC_PROBE_ENVC] = (s64)envc;
	results[EXEC_PROBE_REG_MASK] = (s64)mask;
	results[EXEC_PROBE_SP] = (s64)(unsigned long)start_sp;
	results[EXEC_PROBE_MODE] = (s64)mode;
	copy_strings(results, EXEC_PROBE_ARGV_OFF, argv, argc);
	copy_strings(results, EXEC_PROBE_ENVP_OFF, envp, envc);

	unsigned long pairs = 0;
	for (; auxv[2 * pairs] && pairs < EXEC_PROBE_MAX_PAIRS; pairs++) {
		results[EXEC_PROBE_AUXV + 2 * pairs] = (s64)auxv[2 * pairs];
		results[EXEC_PROBE_AUXV + 2 * pairs + 1] = (s64)auxv[2 * pairs + 1];
	}
	results[EXEC_PROBE_PAIRS] = (s64)pairs;
	results[EXEC_PROBE_NULL_VALUE] = (s64)auxv[2 * pairs + 1];

	const unsigned char *vdso = (const unsigned char *)user_getauxval(start_sp, 33);
	if (vdso) {
		results[EXEC_PROBE_VDSO_MAGIC] = vdso[0] == 0x7f && vdso[1] == 'E' && vdso[2] == 'L' && vdso[3] == 'F';
		/* The data page below the code: a fault here kills the program. */
		results[EXEC_PROBE_VVAR_READ] = 1 + 0 * *(volatile const unsigned char *)(vdso - 4096);
	}
	const char *execfn = (const char *)user_getauxval(start_sp, 31);
	if (execfn)
		copy_strings(results, EXEC_PROBE_EXECFN_OFF, &execfn, 1);
	const char *platform = (const char *)user_getauxval(start_sp, 15);
	if (platform)
		copy_strings(results, EXEC_PROBE_PLATFORM_OFF, &platform, 1);
	const unsigned char *random = (const unsigned char *)user_getauxval(start_sp, 25);
	if (random) {
		unsigned long nonzero = 0;
		for (int i = 0; i < 16; i++)
			nonzero |= random[i];
		results[EXEC_PROBE_RANDOM_SET] = nonzero != 0;
	}
	results[EXEC_PROBE_PID] = user_syscall(NR_GETPID, 0, 0, 0);
	results[EXEC_PROBE_TID] = user_syscall(NR_GETTID, 0, 0, 0);

	if (mode == EXEC_PROBE_MODE_DESCRIPTORS) {
		for (int fd = 0; fd < EXEC_PROBE_FDS; fd++)
			results[EXEC_PROBE_FD_SEEK + fd] = user_syscall(NR_LSEEK, fd, 0, SEEK_CUR);
	} else if (mode == EXEC_PROBE_MODE_THREAD_EXEC) {
		/* The thread's stack: the upper half of the string area, which it no longer needs. */
		char *stack_top = (char *)results + 4096 - 64;
		results[EXEC_PROBE_CLONE] = exec_from_thread(execfn, stack_top);
		for (;;)
			user_syscall(NR_SCHED_YIELD, 0, 0, 0);
	} else if ((mode == EXEC_PROBE_MODE_SETID_TRACED || mode == EXEC_PROBE_MODE_SETID_UNTRACED) && argc > 2) {
		/* The parent gives up root first: as a tracer it then cannot claim the set-id
		 * program's privilege. */
		results[EXEC_PROBE_SETID_SETRESUID] = user_syscall(NR_SETRESUID, 1000, 1000, 1000);
		long pid = user_fork();
		if (pid == 0) {
			if (mode == EXEC_PROBE_MODE_SETID_TRACED)
				user_syscall(NR_PTRACE, PTRACE_TRACEME, 0, 0);
			static const char plain[] = "0";
			const char *args[3] = {argv[2], plain, 0};
			user_syscall(NR_EXECVE, (long)argv[2], (long)args, (long)envp);
			user_exit_group(127);
		}
		if (mode == EXEC_PROBE_MODE_SETID_TRACED) {
			int stop = -1;
			user_syscall6(USER_NR_WAIT4, pid, (long)&stop, 0, 0, 0, 0);
			user_syscall6(NR_PTRACE, PTRACE_CONT, pid, 0, 0, 0, 0);
			results[EXEC_PROBE_SETID_STOP] = stop;
		}
		results[EXEC_PROBE_SETID_STATUS] = user_reap(pid);
		return 0;
	}
	/* The status tells the test the program ran to its end with the argument count it saw. */
	return 40 + (int)argc;
}
