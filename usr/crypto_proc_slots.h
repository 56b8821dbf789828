/* The result slots of usr/crypto_proc.c and the kernel suite that reads them. */
#ifndef USR_CRYPTO_PROC_SLOTS_H
#define USR_CRYPTO_PROC_SLOTS_H

enum {
	CP_DONE = 0,
	CP_READ = 1,        /* bytes read from /proc/crypto */
	CP_BLOCKS = 2,      /* blocks, each ended by an empty line */
	CP_BAD_LINES = 3,   /* lines of a block whose label does not end in ": " at column 14 */
	CP_ENDS_EMPTY = 4,  /* 1 when the file ends with an empty line */
	CP_CRC32C = 5,      /* bit i: line i of the expected "crc32c" block is in it */
	CP_ECB_NULL = 6,    /* the same for "ecb(cipher_null)" */
	CP_CRC32C_LINES = 7, /* lines of the "crc32c" block */
	CP_XTS = 8,         /* bit i: line i of the expected "xts(aes)" block is in it */
	CP_INSTANCES = 9,   /* bit i: a block named the i-th expected template instance */
	CP_STDRNG = 10,     /* blocks named "stdrng" */
	CP_STDRNG_PRIOS = 11, /* of them, bit 0: priority 100, bit 1 + i: priority 200 + i */
	CP_ANSI = 12,       /* bit i: line i of the expected "ansi_cprng" block is in it */
	CP_DRBG_SEED0 = 13, /* "drbg_" blocks with "type : rng" and "seedsize : 0" */
	CP_JITTER = 14,     /* bit i: line i of the expected "jitterentropy_rng" block is in it */
	CP_SLOTS = 15,
};

#endif
