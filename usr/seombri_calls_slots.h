/* The result slots of usr/seombri_calls.c, shared with the suite that judges them. */
#ifndef USR_SEOMBRI_CALLS_SLOTS_H
#define USR_SEOMBRI_CALLS_SLOTS_H

enum {
	Q_MOUNT_SYSFS = 0,    /* 0, or -EBUSY when the other ABI's run mounted it */
	Q_MOUNT_FS = 1,       /* seombrifs on /sys/fs/seombri: 0 or -EBUSY likewise */
	Q_ENFORCE_BEFORE = 2, /* the first byte "enforce" reads */
	Q_POLICYVERS = 3,     /* the bytes "policyvers" reads, at Q_TEXT_OFF */
	Q_IMAGE_LEN = 4,      /* the policy the suite put at /seombri.bin */
	Q_LOAD = 5,           /* its write to "load" */
	Q_ENFORCE_ON = 6,     /* writing "1" */
	Q_ENFORCE_AFTER = 7,  /* the first byte read back */
	Q_ENFORCE_AGAIN = 8,  /* "1\n" once more: no change */
	Q_ENFORCE_BIG = 9,    /* a page of digits */
	Q_ENFORCE_OFF = 10,   /* "0", back to permissive */
	Q_DONE = 11,
};

#define Q_TEXT_OFF 1024
#define Q_TEXT_SIZE 64

#endif
