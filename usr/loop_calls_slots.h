/* The result slots of the loop-device program and the kernel suite that reads them. The
 * program's mode is the first of the eight loop devices it may use. */
#ifndef USR_LOOP_CALLS_SLOTS_H
#define USR_LOOP_CALLS_SLOTS_H

enum {
	LC_DONE = 0,
	LC_SETUP = 1,		/* the tmpfs, sysfs, nodes and files made (0) or the first failure */
	LC_GET_FREE = 2,	/* LOOP_CTL_GET_FREE */
	LC_CONF_1024 = 3,	/* LOOP_CONFIGURE with block_size 1024 */
	LC_SSZ_1024 = 4,	/* BLKSSZGET afterwards */
	LC_SYSFS = 5,		/* bit n: the loop directory's file n read exactly as expected */
	LC_STATUS64 = 6,	/* LOOP_GET_STATUS64 */
	LC_STATUS64_NUM = 7,	/* its lo_number */
	LC_STATUS64_TAIL = 8,	/* the 8 bytes after its 232-byte record, left as they were */
	LC_STATUS_OLD = 9,	/* LOOP_GET_STATUS */
	LC_STATUS_OLD_TAIL = 10, /* the 8 bytes after the ABI's own record (160 or 140 bytes) */
	LC_STATUS_OLD_LAST = 11, /* the record's last 4 bytes (its reserved field), zeroed */
	LC_SET_FLAGS = 12,	/* LOOP_SET_STATUS64 asking for all four flags */
	LC_FLAGS_SET = 13,	/* lo_flags afterwards */
	LC_CLEAR_FLAGS = 14,	/* LOOP_SET_STATUS64 asking for none */
	LC_FLAGS_CLEARED = 15,	/* lo_flags afterwards */
	LC_CLR_SHARED = 16,	/* LOOP_CLR_FD with a second opener */
	LC_BOUND_AFTER_CLR = 17, /* LOOP_GET_STATUS64 through the second opener */
	LC_UNBOUND_AT_CLOSE = 18, /* LOOP_GET_STATUS64 after both closed */
	LC_SYSFS_GONE = 19,	/* opening loop/backing_file then */
	LC_CONF_1536 = 20,	/* LOOP_CONFIGURE with block_size 1536 */
	LC_CONF_8192 = 21,	/* ...8192 */
	LC_CONF_FLAGS2 = 22,	/* ...with lo_flags 2 */
	LC_CONF_4096 = 23,	/* ...4096 (the largest), then BLKSSZGET */
	LC_SIZE_1000 = 24,	/* BLKGETSIZE64 over a 1000-byte file */
	LC_SIZE_OFFSET = 25,	/* ...with the offset past its end */
	LC_SIZE_LIMIT = 26,	/* ...a 64 KiB file with a size limit of 4096 */
	LC_SELF = 27,		/* binding a device to itself */
	LC_UNBOUND_LOOP = 28,	/* binding through an unbound loop device */
	LC_CHAIN = 29,		/* LOOP_CHANGE_FD onto a loop bound to this device */
	LC_CHANGE_RW = 30,	/* LOOP_CHANGE_FD on a writable device */
	LC_CHANGE_SIZE = 31,	/* LOOP_CHANGE_FD with a file of another size */
	LC_CHANGE_SAME = 32,	/* LOOP_CHANGE_FD with a file of the same size */
	LC_CTL_FREE_OLD = 33,	/* LOOP_CTL_GET_FREE while the first device is bound: an existing one */
	LC_CTL_REMOVE_OPEN = 34, /* LOOP_CTL_REMOVE of an open unbound device */
	LC_CTL_REMOVE_MISSING = 35, /* ...of one that does not exist */
	LC_CTL_ADD = 36,	/* LOOP_CTL_ADD of 100 + mode */
	LC_CTL_ADD_AGAIN = 37,	/* ...again */
	LC_CTL_REMOVE = 38,	/* LOOP_CTL_REMOVE of it */
	LC_XOR2 = 39,		/* binding with XOR and a 2-byte key */
	LC_XOR2_FILE = 40,	/* 1 when the file holds the even bytes ^ key[0], the odd ^ key[1] */
	LC_XOR2_READ = 41,	/* 1 when reading the device back gives the zeros written */
	LC_XOR3_FILE = 42,	/* with a 3-byte key: file bytes 510, 511, 512 | 513 << 8... packed */
	LC_XOR_BAD_TYPE = 43,	/* LOOP_SET_STATUS64 naming transfer 7 */
	LC_XOR_STILL = 44,	/* 1 when a later write still lands transformed */
	LC_XOR_TYPE_AFTER = 45, /* lo_encrypt_type afterwards */
	LC_KEY33 = 46,		/* LOOP_SET_STATUS64 with a key size of 33 */
	LC_CUT_READ = 47,	/* read of 8 KiB across the cut of a halved file */
	LC_CUT_BEFORE = 48,	/* 1 when the bytes before the cut are the file's */
	LC_CUT_AFTER = 49,	/* 1 when the bytes after it are zeros */
	LC_CUT_WRITE = 50,	/* write of 4 KiB past the cut */
	LC_CUT_FILE_SIZE = 51,	/* the file's size then */
	LC_CAPACITY = 52,	/* LOOP_SET_CAPACITY after halving again */
	LC_CAPACITY_SIZE = 53,	/* BLKGETSIZE64 then */
	LC_OFFSET_HUGE = 54,	/* LOOP_SET_STATUS64 with an offset of 2^63 */
	LC_OFFSET_GET = 55,	/* LOOP_GET_STATUS64 then */
	LC_OTHER_GET = 56,	/* LOOP_GET_STATUS64 of another bound device afterwards */
	LC_OFFSET_BACK = 57,	/* LOOP_SET_STATUS64 with offset 0 and then a LOOP_GET_STATUS64 */
	LC_CLR_ALL = 58,	/* 0 when every device the program bound is unbound again */
	LC_NR = 59,
};

#endif
