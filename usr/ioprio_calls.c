/* The I/O priority calls as a program of either ABI makes them: the classes and levels
 * they accept, a process group of three tasks, a user's tasks, and what a user without
 * privileges may change, also on a task that shares its I/O context. Every answer goes
 * into a result slot. */
#include "lib/user.h"
#include "ioprio_calls_slots.h"

#if USER_ABI_64
#define NR_IOPRIO_SET 30
#define NR_IOPRIO_GET 31
#define NR_SCHED_YIELD 124
#define NR_SETRESUID 147
#define NR_SETPGID 154
#define NR_CLONE 220
#define NR_WAIT4 260
#else
#define NR_SETPGID 57
#define NR_WAIT4 114
#define NR_CLONE 120
#define NR_SCHED_YIELD 158
#define NR_SETRESUID 208 /* setresuid32 */
#define NR_IOPRIO_SET 314
#define NR_IOPRIO_GET 315
#endif

#define SIGCHLD 17
#define CLONE_IO 0x80000000UL
#define WHO_PROCESS 1
#define WHO_PGRP 2
#define WHO_USER 3
#define PRIO(class, level) (((class) << 13) | (level))
#define CLASS_NONE 0
#define CLASS_RT 1
#define CLASS_BE 2
#define CLASS_IDLE 3

static long sys(long nr, long a, long b, long c) { return user_syscall(nr, a, b, c); }

/* A child that spins until the parent releases it. */
static long spinning_child(volatile s64 *results, unsigned long flags)
{
	long pid = user_syscall6(NR_CLONE, (long)(flags | SIGCHLD), 0, 0, 0, 0, 0);
	if (pid == 0) {
		while (!results[IP_RELEASE])
			sys(NR_SCHED_YIELD, 0, 0, 0);
		for (;;)
			sys(USER_NR_EXIT, 0, 0, 0);
	}
	if (pid < 0 && !results[IP_FORKS])
		results[IP_FORKS] = pid;
	return pid;
}

int user_main(s64 *results, const unsigned long *start_sp, unsigned long mode)
{
	volatile s64 *r = results;
	(void)start_sp;
	(void)mode;
	r[IP_SETPGID] = sys(NR_SETPGID, 0, 0, 0);
	/* A member that never sets a priority. */
	long unset = spinning_child(r, 0);

	r[IP_GET_NEVER] = sys(NR_IOPRIO_GET, WHO_PROCESS, 0, 0);
	r[IP_BE8] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_BE, 8));
	r[IP_BE7] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_BE, 7));
	r[IP_NONE1] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_NONE, 1));
	r[IP_NEGATIVE] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, -1);
	r[IP_WHICH0] = sys(NR_IOPRIO_SET, 0, 0, PRIO(CLASS_BE, 2));
	r[IP_WHICH4] = sys(NR_IOPRIO_SET, 4, 0, PRIO(CLASS_BE, 2));
	r[IP_NO_PID] = sys(NR_IOPRIO_SET, WHO_PROCESS, 4000000, PRIO(CLASS_BE, 2));
	r[IP_GET_NO_PID] = sys(NR_IOPRIO_GET, WHO_PROCESS, 4000000, 0);
	r[IP_GET_WHICH0] = sys(NR_IOPRIO_GET, 0, 0, 0);
	r[IP_RT8_ROOT] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_RT, 8));
	r[IP_RT7_ROOT] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_RT, 7));
	r[IP_IDLE5] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_IDLE, 5));
	r[IP_GET_IDLE] = sys(NR_IOPRIO_GET, WHO_PROCESS, 0, 0);

	/* A member that inherits IDLE 5 and is then given BE 2, then BE 6. */
	long member = spinning_child(r, 0);
	r[IP_SET_CHILD] = sys(NR_IOPRIO_SET, WHO_PROCESS, member, PRIO(CLASS_BE, 2));
	r[IP_GET_PGRP] = sys(NR_IOPRIO_GET, WHO_PGRP, 0, 0);
	r[IP_SET_CHILD6] = sys(NR_IOPRIO_SET, WHO_PROCESS, member, PRIO(CLASS_BE, 6));
	r[IP_GET_PGRP2] = sys(NR_IOPRIO_GET, WHO_PGRP, 0, 0);
	r[IP_GET_PGRP_NONE] = sys(NR_IOPRIO_GET, WHO_PGRP, 4000000, 0);

	/* A root task that shares our context, then we give up root. */
	long shared = spinning_child(r, CLONE_IO);
	r[IP_SETUID] = sys(NR_SETRESUID, 1000, 1000, 1000);
	r[IP_USER_RT] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_RT, 0));
	r[IP_USER_OWN] = sys(NR_IOPRIO_SET, WHO_PROCESS, 0, PRIO(CLASS_BE, 1));
	r[IP_USER_SHARED] = sys(NR_IOPRIO_SET, WHO_PROCESS, shared, PRIO(CLASS_BE, 0));
	r[IP_GET_SHARED] = sys(NR_IOPRIO_GET, WHO_PROCESS, shared, 0);

	/* Our own user's tasks: this one and a child of user 1000. */
	long mine = spinning_child(r, 0);
	r[IP_SET_USER0] = sys(NR_IOPRIO_SET, WHO_USER, 0, PRIO(CLASS_BE, 3));
	r[IP_GET_CHILD] = sys(NR_IOPRIO_GET, WHO_PROCESS, mine, 0);
	r[IP_GET_SELF] = sys(NR_IOPRIO_GET, WHO_PROCESS, 0, 0);
	r[IP_GET_ROOT_MEMBER] = sys(NR_IOPRIO_GET, WHO_PROCESS, member, 0);
	r[IP_SET_NO_USER] = sys(NR_IOPRIO_SET, WHO_USER, 4242, PRIO(CLASS_BE, 3));
	r[IP_GET_NO_USER] = sys(NR_IOPRIO_GET, WHO_USER, 4242, 0);

	r[IP_RELEASE] = 1;
	long statuses = 0;
	long pids[4] = {unset, member, shared, mine};
	for (int i = 0; i < 4; i++) {
		int status = -1;
		if (pids[i] > 0 && user_syscall6(NR_WAIT4, pids[i], (long)&status, 0, 0, 0, 0) == pids[i])
			statuses |= status;
		else
			statuses |= 0x100;
	}
	r[IP_CHILDREN] = statuses;
	r[IP_DONE] = 0x600d;
	return 0;
}
