/* The result slots of the register-pair program and the kernel suite that reads them. */
#ifndef USR_PAIR_CALLS_SLOTS_H
#define USR_PAIR_CALLS_SLOTS_H

enum {
	P_DONE = 0,
	P_SETUP = 1,	      /* 0 when the memory file, the tmpfs and its file are there */
	P_FTRUNC = 2,	      /* ftruncate64 past 4 GiB, then the size fstat64 sees */
	P_FTRUNC_SIZE = 3,
	P_FTRUNC_NEG = 4,     /* a negative length */
	P_FTRUNC_BADF = 5,
	P_TRUNC = 6,	      /* truncate64 of the path past 4 GiB, then the size stat64 sees */
	P_TRUNC_SIZE = 7,
	P_TRUNC_NEG = 8,
	P_FALLOC = 9,	      /* fallocate above 4 GiB growing the file */
	P_FALLOC_SIZE = 10,
	P_FALLOC_KEEP = 11,   /* with FALLOC_FL_KEEP_SIZE further out */
	P_FALLOC_KEEP_SIZE = 12,
	P_FALLOC_NEG = 13,    /* a negative offset */
	P_RA = 14,	      /* readahead of the tmpfs file */
	P_RA_BADF = 15,
	P_ADV = 16,	      /* arm_fadvise64_64 with good advice, bad advice, a negative length */
	P_ADV_BAD = 17,
	P_ADV_NEG = 18,
	P_ADV_BADF = 19,
	P_SFR = 20,	      /* sync_file_range2 with every flag, an unknown flag, a negative offset */
	P_SFR_BAD = 21,
	P_SFR_NEG = 22,
	P_SFR_BADF = 23,
	P_FCHOWN = 24,	      /* fchown(fd, 0xffff, 7): the owner kept, the group set */
	P_FCHOWN_UID = 25,
	P_FCHOWN_GID = 26,
	P_CHOWN = 27,	      /* chown(path, 0x1234, 0x4321) */
	P_CHOWN_UID = 28,
	P_CHOWN_GID = 29,
	P_LCHOWN = 30,	      /* lchown(path, 5, 0xffff): the group kept */
	P_LCHOWN_UID = 31,
	P_LCHOWN_GID = 32,
	P_FCHOWN_BADF = 33,
	P_USTAT = 34,	      /* ustat of the tmpfs's device, then of a device nobody has */
	P_USTAT_NODEV = 35,
	P_SLOTS
};

#endif
