/* Resource limits, usage and priorities as user space sees them. */
#ifndef UAPI_OMBRI_RESOURCE_H
#define UAPI_OMBRI_RESOURCE_H

#include <uapi/ombri/time_types.h>
#include <uapi/ombri/types.h>

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)
#define RUSAGE_THREAD 1

struct rusage {
	struct __kernel_old_timeval ru_utime;
	struct __kernel_old_timeval ru_stime;
	long ru_maxrss;
	long ru_ixrss;
	long ru_idrss;
	long ru_isrss;
	long ru_minflt;
	long ru_majflt;
	long ru_nswap;
	long ru_inblock;
	long ru_oublock;
	long ru_msgsnd;
	long ru_msgrcv;
	long ru_nsignals;
	long ru_nvcsw;
	long ru_nivcsw;
};

/* Follows the width of long, so a 32-bit program's infinity is 0xffffffff, while RLIM64_INFINITY
   has 64 one bits. Converting between the two records must map infinity explicitly; plain widening
   would turn it into a finite limit. */
struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

#define RLIM64_INFINITY (~0ULL)

struct rlimit64 {
	__u64 rlim_cur;
	__u64 rlim_max;
};

/* Nice values run from -20 to 19, so PRIO_MAX is one past the highest. */
#define PRIO_MIN (-20)
#define PRIO_MAX 20
#define PRIO_PROCESS 0
#define PRIO_PGRP 1
#define PRIO_USER 2

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
/* One past the last resource, so valid numbers are below it; raise it when adding a limit. */
#define RLIM_NLIMITS 16

#define RLIM_INFINITY (~0UL)

#endif
