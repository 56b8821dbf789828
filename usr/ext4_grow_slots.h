/* The result slots of the online-growth program and the kernel suite that reads them. */
#ifndef USR_EXT4_GROW_SLOTS_H
#define USR_EXT4_GROW_SLOTS_H

enum {
	EG_DONE = 0,	   /* 0x600d at the end */
	EG_MOUNT = 1,	   /* mount of the disk on /ext4 */
	EG_DISK = 2,	   /* BLKGETSIZE64 of the disk: the call's result */
	EG_TARGET = 3,	   /* the block count asked for */
	EG_RESIZE = 4,	   /* EXT4_IOC_RESIZE while the writers run */
	EG_WRITERS = 5,	   /* the writers on four CPUs that failed, one bit each */
	EG_BLOCKS = 6,	   /* statfs's block count after the growth */
	EG_UMOUNT = 7,	   /* umount of /ext4 */
};

/* Each writer's file: 8 MiB in calls of a page, every byte of page p the value below. */
#define EG_FILE_PAGES 2048
#define EG_CALL 4096
#define EG_BYTE(abi32, writer, page) ((unsigned char)((page) * 7 + (writer) * 31 + (abi32) * 101))
/* Above the device number: 1 grows to half the disk, 0 to the whole of it. */
#define EG_HALF_SHIFT 28

#endif
