/* The result slots of the file-calls program and the kernel suite that reads them. */
#ifndef USR_VFS_CALLS_SLOTS_H
#define USR_VFS_CALLS_SLOTS_H

enum {
	V_DONE = 0,
	V_FSOPEN = 1,	     /* a tmpfs context, created, mounted detached, moved onto the directory */
	V_CREATE = 2,
	V_FSMOUNT = 3,
	V_FSMOUNT_AGAIN = 4, /* the spent context: -EBUSY */
	V_MKDIR = 5,
	V_MOVE = 6,
	V_OPEN_EXCL = 7,     /* O_CREAT | O_EXCL of a new file, then the same again */
	V_OPEN_EXCL_AGAIN = 8,
	V_WRITE = 9,	     /* 5000 bytes */
	V_PREAD = 10,	     /* read back from offset 0 */
	V_PREAD_SAME = 11,   /* 1 when every byte came back */
	V_FSTAT = 12,
	V_FSTAT_SIZE = 13,
	V_RENAME_NOREPLACE = 14, /* onto an existing name */
	V_SYMLINK = 15,
	V_READLINK = 16,	 /* the length, then 1 when the text is the target */
	V_READLINK_SAME = 17,
	V_UNLINK = 18,
	V_READLINK_GONE = 19,
	V_FTRUNCATE = 20,	 /* to 3 GiB */
	V_STAT = 21,		 /* the plain stat of that file: -EOVERFLOW in 32 bits */
	V_STAT64 = 22,		 /* the 32-bit large-file stat, or the 64-bit stat */
	V_STAT64_SIZE = 23,
	V_OPEN_TREE = 24,	 /* a detached copy of the mount, closed again */
	V_SETXATTR = 25,	 /* "trusted.k" on the tmpfs file, read back and listed */
	V_GETXATTR = 26,
	V_GETXATTR_SAME = 27,
	V_LISTXATTR = 28,
	V_SETXATTR_USER = 29,	 /* a name space tmpfs does not keep */
	V_STATFS = 30,		 /* statfs of the tmpfs (32 bits: statfs64 with a size of 88) */
	V_STATFS_TYPE = 31,	 /* the type it reported */
	V_FSTATFS = 32,		 /* fstatfs of the file (32 bits: fstatfs64, size 88) */
	V_STATFS_84 = 33,	 /* 32 bits: statfs64 with the record's own size, then wrong ones */
	V_STATFS_85 = 34,
	V_STATFS_87 = 35,
	V_STATFS_89 = 36,	 /* fstatfs64 */
	V_SLOTS
};

#endif
