/* The result slots of the block-device ioctl program and the kernel suite that reads them. */
#ifndef USR_BLKDEV_CALLS_SLOTS_H
#define USR_BLKDEV_CALLS_SLOTS_H

enum {
	BD_DONE = 0,
	BD_MKNOD = 1,	     /* mknodat of the disk's node */
	BD_OPEN = 2,	     /* open read-write */
	BD_SIZE64 = 3,	     /* BLKGETSIZE64: the bytes */
	BD_SIZE = 4,	     /* BLKGETSIZE: the 512-byte sectors, in an unsigned long */
	BD_SIZE_HIGH = 5,    /* the word after BLKGETSIZE's, left as the program put it */
	BD_SSZ = 6,	     /* BLKSSZGET */
	BD_PBSZ = 7,	     /* BLKPBSZGET */
	BD_IOMIN = 8,	     /* BLKIOMIN */
	BD_IOOPT = 9,	     /* BLKIOOPT */
	BD_ALIGNOFF = 10,    /* BLKALIGNOFF */
	BD_ROTATIONAL = 11,  /* BLKROTATIONAL, an unsigned short */
	BD_DZEROES = 12,     /* BLKDISCARDZEROES */
	BD_NRZONES = 13,     /* BLKGETNRZONES */
	BD_RASET = 14,	     /* BLKRASET 256 */
	BD_RAGET = 15,	     /* BLKRAGET afterwards */
	BD_RAGET_NULL = 16,  /* BLKRAGET with a null argument */
	BD_ZERO = 17,	     /* BLKZEROOUT of [1 MiB, 1 MiB + 64 KiB) */
	BD_ZERO_LEN0 = 18,   /* BLKZEROOUT of length 0 */
	BD_ZERO_LAST = 19,   /* BLKZEROOUT of the last 4 KiB */
	BD_ZERO_PAST = 20,   /* BLKZEROOUT one sector past the end */
	BD_OPEN_RO = 21,     /* a second open, read-only */
	BD_DISCARD_RO = 22,  /* BLKDISCARD on it */
	BD_DISCARD_BAD = 23, /* BLKDISCARD read-write, the range at address 1 (unreadable) */
	BD_1270 = 24,	     /* command 0x1270 (the driver has no ioctls) */
	BD_PR_ROOT = 25,     /* IOC_PR_RESERVE as root */
	BD_BSZGET = 26,	     /* BLKBSZGET in the ABI's own number */
	BD_SETUID = 27,	     /* setresuid(1000) */
	BD_ROSET_USER = 28,  /* BLKROSET without CAP_SYS_ADMIN */
	BD_RRPART_USER = 29, /* BLKRRPART without it */
	BD_PR_USER = 30,     /* IOC_PR_RESERVE without it */
	BD_RAGET_USER = 31,  /* the queries need no privilege */
	BD_PG_ADD = 32,	     /* BLKPG add of partition 1: 1 MiB at 4 MiB */
	BD_PG_PAST = 33,     /* BLKPG add of partition 2 running past the end */
	BD_PG_RESIZE = 34,   /* BLKPG resize of partition 1 to 2 MiB */
	BD_PG_DEL = 35,	     /* BLKPG delete of partition 1 */
	BD_PG_DEL2 = 36,     /* ...and once more */
	BD_GEO = 37,	     /* HDIO_GETGEO */
	BD_GEO_CHS = 38,     /* its heads | sectors << 8 | cylinders << 16 */
	BD_GEO_START = 39,   /* its start, in the ABI's width */
	BD_GEO_TAIL = 40,    /* the word after the ABI's record, left as it was */
	BD_NR = 41,
};

#endif
