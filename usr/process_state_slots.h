/* The modes and result slots of usr/process_state.c and the kernel suite that reads them. */
#ifndef USR_PROCESS_STATE_SLOTS_H
#define USR_PROCESS_STATE_SLOTS_H

enum {
	PS_MODE_UMASK = 0,     /* umask and the modes of new files (both ABIs) */
	PS_MODE_UNSHARE_FS,    /* a thread's chdir and umask before and after unshare(CLONE_FS) */
	PS_MODE_FORK_SIGNALS,  /* group signals sent while the process forks (64-bit) */
};

enum {
	PS_DONE = 0,
	/* umask */
	PS_UMASK_FIRST = 1,    /* umask(022): the mask the program started with */
	PS_UMASK_077 = 2,      /* umask(077) after it: 022 */
	PS_UMASK_MASKED = 3,   /* umask(01777) after that: 077 */
	PS_UMASK_BACK = 4,     /* umask(022): 0777, the sticky bit dropped */
	PS_FILE_MODE = 5,      /* permission bits of a file made with 0666 under 022: 0644 */
	PS_DIR_MODE = 6,       /* of a directory made with 0777 under 022: 0755 */
	PS_FILE_MODE_077 = 7,  /* of a file made with 0666 under 077: 0600 */
	/* unshare(CLONE_FS) */
	PS_MKDIR = 10,          /* making the directory the threads move into */
	PS_SHARED_CHDIR = 11,   /* a thread sharing the fs context moves into it: 0 */
	PS_SHARED_SEEN = 12,    /* 1 when the main thread's cwd moved with it */
	PS_SHARED_UMASK = 13,   /* the main thread's umask after the sharing thread set 077 */
	PS_UNSHARE = 14,        /* the second thread's unshare(CLONE_FS): 0 */
	PS_UNSHARED_CHDIR = 15, /* its chdir afterwards: 0 */
	PS_UNSHARED_CWD = 16,   /* 1 when its own cwd is the directory */
	PS_MAIN_CWD_ROOT = 17,  /* 1 when the main thread's cwd is still "/" */
	PS_MAIN_UMASK = 18,     /* the main thread's umask after the unshared thread set 077 */
	/* group signals during fork */
	PS_FORKS = 20,          /* forks made */
	PS_HITS = 21,           /* forks whose return carried a group signal */
	PS_MISSES = 22,         /* of those, children that never got it */
	PS_RESTARTS = 23,       /* forks restarted for a signal pending when they began */
	PS_SENDS = 24,          /* signals the sender sent */
	PS_FORK_ERROR = 25,     /* a fork that failed, or 0 */
	PS_CHILD_STATUS = 26,   /* a child's wait status other than 0, or 0 */
	/* shared between the processes of the fork mode */
	PS_PARENT = 40,
	PS_IN_FORK = 41,
	PS_HIT_PID = 42,
	PS_CHILD_GOT = 43,
	PS_RELEASE = 44,
	PS_STOP = 45,
	PS_SEND_START = 46,
	PS_SEND_DONE = 47,
	PS_SLOTS = 64
};

#endif
