/* The result slots of usr/security_calls.c, shared with the suite that judges them. */
#ifndef USR_SECURITY_CALLS_SLOTS_H
#define USR_SECURITY_CALLS_SLOTS_H

enum {
	S_MOUNT_SYSFS = 0,      /* 0, or -EBUSY when the other ABI's run mounted it */
	S_MOUNT_SECURITYFS = 1, /* on /sys/kernel/security: 0 or -EBUSY likewise */
	S_OPEN_LSM = 2,
	S_READ_LSM = 3,         /* the bytes at S_TEXT_OFF */
	S_READ_LSM_END = 4,     /* the next read: the end */
	S_OPEN_INTEGRITY = 5,   /* the integrity directory, opened as one */
	S_MOUNT_PROC = 6,
	S_OPEN_ATTR = 7,        /* /proc/self/attr/current, read and write */
	S_READ_ATTR = 8,
	S_WRITE_ATTR = 9,
	S_CAPGET = 10,
	S_CAP_PERMITTED = 11,   /* the low word of the permitted set */
	S_DONE = 12,
};

#define S_TEXT_OFF 1024
#define S_TEXT_SIZE 64

#endif
