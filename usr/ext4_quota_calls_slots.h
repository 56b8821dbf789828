/* The result slots of usr/ext4_quota_calls.c and the kernel suite that judges them. */
#ifndef USR_EXT4_QUOTA_CALLS_SLOTS_H
#define USR_EXT4_QUOTA_CALLS_SLOTS_H

enum {
	QC_DONE = 0,
	QC_MOUNT = 1,	     /* the quota volume mounted with "usrquota" */
	QC_MKDIR = 2,	     /* the ABI's own directory */
	QC_GET_ROOT = 3,     /* Q_GETQUOTA of uid 0 */
	QC_OFF = 4,	     /* Q_QUOTAOFF of user quota */
	QC_OFF_WRITE = 5,    /* user 0 writes 64 KiB past its limit with limits off */
	QC_ON = 6,	     /* Q_QUOTAON again, format vfsv1 */
	QC_ON_WRITE = 7,     /* user 0 writes 4 KiB more: refused again */
	QC_ON_USAGE = 8,     /* user 0's usage then */
	QC_OWN_GET = 9,	     /* user 0 asks for its own usage */
	QC_OTHER_GET = 10,   /* user 0 asks for user 1's */
	QC_OTHER_SET = 11,   /* user 0 sets user 1's limits */
	QC_UMOUNT = 12,	     /* the unmount */
	QC_WORKERS = 13,     /* the four workers' wait statuses, 16 bits each */
	QC_SETQ = 16,	     /* 4 slots: Q_SETQUOTA of user w */
	QC_WRITTEN = 20,     /* 4 slots: the bytes worker w got written */
	QC_ERR = 24,	     /* 4 slots: the write that stopped it */
	QC_USAGE = 28,	     /* 4 slots: the user's usage afterwards, Q_GETQUOTA */
	QC_LIMIT = 32,	     /* 4 slots: its block hard limit read back, in KiB */
	QC_SETUP = 36,	     /* 4 slots: worker w's bind, setsid and setresuid */
	QC_READY = 40,	     /* workers that have opened the terminal */
};

/* Each user's block hard limit in KiB, and what each one tries to write. */
#define QC_LIMIT_KIB 1024
#define QC_WRITE_BYTES (2 << 20)
#define QC_PIECE (64 << 10)

/* Mode bits beside the device number. */
#define QC_CUT 0x80000000u
#define QC_RECOVER 0x40000000u

#endif
