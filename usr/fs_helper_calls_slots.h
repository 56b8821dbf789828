/* The result slots of usr/fs_helper_calls.c, shared with the suite that judges them. */
#ifndef USR_FS_HELPER_CALLS_SLOTS_H
#define USR_FS_HELPER_CALLS_SLOTS_H

enum {
	H_MKDIR = 0,
	H_MOUNT_TMPFS = 1,    /* tmpfs with "size=8k,mode=0700" */
	H_OPEN_FILE = 2,
	H_WRITE_1 = 3,        /* three 4 KiB writes into it: the third has no room */
	H_WRITE_2 = 4,
	H_WRITE_3 = 5,
	H_PIPE = 6,
	H_PIPE_WRITE = 7,     /* 100 bytes */
	H_FIONREAD = 8,       /* ioctl's answer */
	H_FIONREAD_VALUE = 9, /* the count it stored */
	H_UNKNOWN_IOCTL = 10,
	H_MOUNT_DEVPTS = 11,
	H_OPEN_PTMX = 12,
	H_UNLOCK = 13,
	H_OPEN_SLAVE = 14,
	H_TCGETS = 15,        /* the record at H_TEXT_OFF, H_TERMIOS_SIZE bytes */
	H_MOUNT_PROC = 16,    /* 0, or -EBUSY when the other ABI's run mounted it */
	H_OPEN_DROP = 17,
	H_DROP_0 = 18,        /* writes of "0", "5", "1", "4", "1" to vm/drop_caches */
	H_DROP_5 = 19,
	H_DROP_1 = 20,
	H_DROP_4 = 21,
	H_DROP_1_QUIET = 22,
	H_DONE = 23,
};

#define H_TEXT_OFF 1024
#define H_TERMIOS_SIZE 36

#endif
