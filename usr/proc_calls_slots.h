/* The result slots of the proc program and the kernel suite that reads them. */
#ifndef USR_PROC_CALLS_SLOTS_H
#define USR_PROC_CALLS_SLOTS_H

enum {
	PR_DONE = 0,
	PR_MOUNT = 1,	      /* mount of "proc" on /proc (made by the program) */
	PR_SELF = 2,	      /* 1 when the /proc/self link names getpid() */
	PR_STATUS_PID = 3,    /* 1 when status has "Pid:\t<getpid()>" */
	PR_STATUS_PPID = 4,   /* 1 when status has "PPid:\t<getppid()>" */
	PR_STATUS_VM = 5,     /* 1 when status has the VmSize, VmRSS and VmStk lines */
	PR_MAPS_EXE = 6,      /* 1 when maps names the executable's path */
	PR_MAPS_STACK = 7,    /* 1 when maps has "[stack]" */
	PR_PID_MAX = 8,	      /* 1 when kernel/pid_max reads "32768\n" */
	PR_PID_MAX_300 = 9,   /* writing "300" to it */
	PR_SETUID = 10,	      /* dropping to uid and gid 1000 */
	PR_OPEN_SYSCTL = 11,  /* then opening pid_max for writing */
	PR_BOOST_OTHER = 12,  /* then writing "1" to the parent's sched_boost */
	PR_SYSCALL = 13,      /* 1 when self/syscall, read, names the read with its fd, buffer, count */
	PR_MOUNTS = 14,	      /* 1 when self/mounts lists "proc /proc proc rw" */
	PR_WCHAN = 15,	      /* 1 when self/wchan reads "0" (the reader runs) */
	PR_STACK = 16,	      /* 1 when self/stack starts with "[<0>] " */
	PR_STACK_UNPRIV = 17, /* reading self/stack after dropping to uid 1000 */
	PR_SLOTS
};

#endif
