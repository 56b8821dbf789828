/* The result slots of the fs-verity program and the kernel suite that reads them. */
#ifndef USR_EXT4_VERITY_SLOTS_H
#define USR_EXT4_VERITY_SLOTS_H

enum {
	EV_DONE = 0,	    /* 0x600d at the end */
	EV_MOUNT = 1,	    /* mount of the disk on /ext4 */
	EV_OPEN = 2,	    /* read-only open of the ABI's file: the descriptor or the error */
	EV_ENABLE = 3,	    /* FS_IOC_ENABLE_VERITY (sealing boot only) */
	EV_FOUR = 4,	    /* the four readers on four CPUs that saw wrong bytes, one bit each */
	EV_MEASURE = 5,	    /* FS_IOC_MEASURE_VERITY */
	EV_ALG = 6,	    /* its digest_algorithm */
	EV_SIZE = 7,	    /* its digest_size */
	EV_DIGEST = 8,	    /* the 32 bytes of the digest in slots 8 to 11 */
	EV_WRITE_OPEN = 12, /* an open for reading and writing */
	EV_BAD_PAGES = 13,  /* pages whose read failed with -EIO (checking boots) */
	EV_FIRST_BAD = 14,  /* the first of them, or -1 */
	EV_WRONG = 15,	    /* pages read with bytes other than the pattern's */
	EV_UMOUNT = 16,	    /* umount of /ext4 */
};

/* The file's size and what the mode's bits above the device number mean. */
#define EV_FILE_SIZE (16L << 20)
#define EV_PHASE_SEAL 0
#define EV_PHASE_CHECK 1
/* Enabling on a volume that commits only when asked, the machine cut while the tree is built. */
#define EV_PHASE_CUT 2
/* The phase sits above the device number, within 32 bits for either ABI. */
#define EV_PHASE_SHIFT 28

#endif
