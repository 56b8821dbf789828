/* The result slots of the ext4 ioctl program and the kernel suite that reads them. */
#ifndef USR_EXT4_IOCTLS_SLOTS_H
#define USR_EXT4_IOCTLS_SLOTS_H

enum {
	EI_DONE = 0,	      /* 0x600d at the end */
	EI_MOUNT = 1,	      /* mount of the disk on /ext4 */
	EI_GETFLAGS = 2,      /* FS_IOC_GETFLAGS (the ABI's own form): the flags, or the error */
	EI_SETFLAGS = 3,      /* FS_IOC_SETFLAGS adding FS_NOATIME_FL */
	EI_FLAGS_AFTER = 4,   /* FS_IOC_GETFLAGS after it */
	EI_XATTR = 5,	      /* FS_IOC_FSGETXATTR */
	EI_XFLAGS = 6,	      /* its fsx_xflags */
	EI_WRITES = 7,	      /* the interleaved writes that failed */
	EI_FALLOCATE = 8,     /* the donor's preallocation */
	EI_MOVE = 9,	      /* EXT4_IOC_MOVE_EXTENTS */
	EI_MOVED = 10,	      /* its blocks_moved */
	EI_FRAG_WRONG = 11,   /* pages of the defragmented file read back wrong */
	EI_SWAP1 = 12,	      /* the first EXT4_IOC_SWAP_BOOT_INODE */
	EI_SIZE_SWAPPED = 13, /* the file's size after it */
	EI_SWAP2 = 14,	      /* the second one */
	EI_BOOT_WRONG = 15,   /* pages of the restored file read back wrong, -1 for a short file */
	EI_UMOUNT = 16,	      /* umount of /ext4 */
	EI_TRIM = 17,	      /* FITRIM of the whole volume, after a sync */
	EI_TRIMMED = 18,      /* the bytes it reports discarded */
};

/* The fragmented file: EI_PAGES pages, page p of it every byte EI_BYTE(abi32, p); the file
 * written in turn with it gets other bytes. The boot-loader file has EI_BOOT_PAGES. */
#define EI_PAGES 64
#define EI_BOOT_PAGES 3
#define EI_BYTE(abi32, page) ((unsigned char)((page) * 13 + (abi32) * 77 + 1))

#endif
