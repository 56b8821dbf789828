/* The result slots of usr/configfs_calls.c, shared with the suite that judges them. */
#ifndef USR_CONFIGFS_CALLS_SLOTS_H
#define USR_CONFIGFS_CALLS_SLOTS_H

enum {
	C_MOUNT_SYSFS = 0,
	C_MOUNT_CONFIGFS = 1,
	C_MKDIR_ITEM = 2,
	C_ITEM_MODE = 3,     /* statx of the item's directory */
	C_MODE_VALUE = 4,    /* and of its attribute files, in the type's order */
	C_MODE_RO = 5,
	C_MODE_PICKY = 6,
	C_MODE_BIG = 7,
	C_MODE_BLOB = 8,
	C_MODE_CAPPED = 9,
	C_WRITE_VALUE = 10,
	C_READ_VALUE = 11,   /* bytes read back; the text at C_TEXT_OFF */
	C_WRITE_REFUSED = 12,
	C_MKDIR_GROUP = 13,
	C_SYMLINK = 14,
	C_READLINK = 15,     /* bytes; the text at C_LINK_OFF */
	C_RMDIR_LINKED = 16,
	C_UNLINK = 17,
	C_RMDIR_ITEM = 18,
	C_COOKIE_LEN = 19,   /* lookup_dcookie with room for the name */
	C_COOKIE_SHORT = 20, /* one byte short */
	C_COOKIE_SWAPPED = 21, /* the two halves the wrong way round (32-bit), or a cookie
				  never given (64-bit) */
	C_UMOUNT = 22,
	C_DONE = 23,
};

#define C_TEXT_OFF 1024
#define C_LINK_OFF 2048
#define C_NAME_OFF 3072
#define C_TEXT_MAX 256

#endif
