/* The result slots of the ext4 file program and the kernel suite that reads them. */
#ifndef USR_EXT4_CALLS_SLOTS_H
#define USR_EXT4_CALLS_SLOTS_H

enum {
	EC_DONE = 0,
	EC_MOUNT = 1,	      /* mount of the disk on /ext4 */
	EC_MKDIR = 2,	      /* the ABI's own directory */
	EC_WRITE = 3,	      /* bytes written to "data" in three calls */
	EC_FSYNC = 4,	      /* fsync of "data" */
	EC_READ = 5,	      /* 64 bytes read back at 4000: 0, or 1 + the first wrong byte */
	EC_MAP = 6,	      /* mmap of "map", three pages, shared */
	EC_MSYNC = 7,	      /* msync(MS_SYNC) after two stores */
	EC_NOREPLACE = 8,     /* renameat2 "x" onto "y" with RENAME_NOREPLACE */
	EC_EXCHANGE = 9,      /* renameat2 with RENAME_EXCHANGE */
	EC_EXCHANGED = 10,    /* "x" then holds y's bytes: 0 */
	EC_UNLINK = 11,	      /* unlink of the open "u" */
	EC_UNLINKED_READ = 12, /* its bytes read through the open file: 0 */
	EC_UNLINKED_OPEN = 13, /* opening it by name again */
	EC_SEEK_DATA = 14,    /* SEEK_DATA from 0 in "s" (4 KiB at 1 MiB) */
	EC_SEEK_HOLE = 15,    /* SEEK_HOLE from 1 MiB */
	EC_DIRECT = 16,	      /* an O_DIRECT read of 4 KiB of "data": the bytes */
	EC_DIRECT_SAME = 17,  /* and whether they are the file's: 0 */
	EC_CREATED = 18,      /* files made in "big" */
	EC_LISTED = 19,	      /* entries getdents64 gave of it, "." and ".." aside */
	EC_MAX_COOKIE = 20,   /* the largest cookie of an entry before the last */
	EC_END_COOKIE = 21,   /* the last entry's cookie: the end of the directory */
	EC_DIRSYNC = 22,      /* fsync of the ABI's directory */
	EC_UMOUNT = 23,	      /* umount of /ext4 */
	EC_FOUR = 24,	      /* the four processes that failed, one bit each */
	EC_AIO_SETUP = 25,    /* io_setup of a one-event context */
	EC_AIO_SUBMIT = 26,   /* io_submit of an O_DIRECT read of 4 KiB of "data" at 8 KiB */
	EC_AIO_RES = 27,      /* its event's result */
	EC_AIO_SAME = 28,     /* and whether the bytes are the file's: 0 */
	EC_HASHED = 29,	      /* names n0 to n99 whose position in "big" was seen */
	EC_HASH0 = 32,	      /* from here, the position of n<k> in "big", k below EC_HASH_NAMES */
};

/* Names of "big" whose listing positions the host compares with debugfs's hashes. */
#define EC_HASH_NAMES 100

/* Files made in "big" by each ABI. */
#define EC_BIG_FILES 10000
/* Files each of the four processes makes in "four". */
#define EC_FOUR_FILES 1000

#endif
