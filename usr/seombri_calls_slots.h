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
	Q_NL_SOCKET = 12,     /* a socket of protocol 7 */
	Q_NL_BIND = 13,       /* bound to group 1 */
	Q_NL_LOAD_LEN = 14,   /* the notice after the load: its length */
	Q_NL_LOAD_TYPE = 15,  /* its type */
	Q_NL_LOAD_SEQ = 16,   /* its sequence number */
	Q_NL_LOAD_MORE = 17,  /* a second receive: nothing more */
	Q_NL_ENF_LEN = 18,    /* the notice after switching to enforcing */
	Q_NL_ENF_TYPE = 19,
	Q_NL_ENF_VAL = 20,
	Q_NL_AGAIN = 21,      /* after writing the current value again: nothing */
	Q_DONE = 11,
};

#define Q_TEXT_OFF 1024
#define Q_TEXT_SIZE 64

#endif
