/* The result slots of usr/exe_file_calls.c and the kernel suite that reads them. */
#ifndef USR_EXE_FILE_CALLS_SLOTS_H
#define USR_EXE_FILE_CALLS_SLOTS_H

enum {
	X_DONE = 0,
	X_MOUNT = 1,	    /* proc on /proc (-EBUSY from an earlier run counts as mounted) */
	X_SELF_READS = 2,   /* of X_ROUNDS reads of /proc/self/exe, those that named the program */
	X_CHILD_STATUS = 3, /* X_CHILDREN slots: each forked child's wait status */
	X_AFTER_READS = 3 + 4, /* the reads again once the children are gone */
	X_SLOTS
};

#define X_ROUNDS 16
#define X_CHILDREN 4
/* A child's exit status: its own /proc/self/exe named the program, named another, failed. */
#define X_CHILD_SAME 0
#define X_CHILD_OTHER 1
#define X_CHILD_NONE 2

#endif
