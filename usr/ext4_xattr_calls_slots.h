/* The result slots of usr/ext4_xattr_calls.c and the kernel suite that judges them. */
#ifndef USR_EXT4_XATTR_CALLS_SLOTS_H
#define USR_EXT4_XATTR_CALLS_SLOTS_H

enum {
	XC_DONE = 0,
	XC_MOUNT = 1,	     /* the volume mounted with "acl" */
	XC_MKDIR = 2,	     /* the ABI's own directory */
	XC_CREATE = 3,	     /* its file "f" */
	XC_SET_USER = 4,     /* user.colour = "blue" */
	XC_SET_TRUSTED = 5,  /* trusted.big, 100 bytes */
	XC_REPLACE = 6,	     /* user.colour = "green", XATTR_REPLACE */
	XC_CREATE_AGAIN = 7, /* user.colour again with XATTR_CREATE */
	XC_GET_SIZE = 8,     /* getxattr with size 0: the length */
	XC_GET = 9,	     /* getxattr into the buffer */
	XC_GET_SMALL = 10,   /* a buffer one byte short */
	XC_GET_MATCH = 11,   /* 1 when the bytes read are "green" */
	XC_LIST_SIZE = 12,   /* listxattr's length */
	XC_LIST_MATCH = 13,  /* 1 when both names are in the list */
	XC_REMOVE = 14,	     /* removexattr user.colour */
	XC_GET_GONE = 15,    /* getxattr of it afterwards */
	XC_REMOVE_GONE = 16, /* removexattr of it again */
	XC_SYMLINK = 17,     /* symlink "l" to "f" */
	XC_LSET = 18,	     /* lsetxattr trusted.link on the link */
	XC_LGET = 19,	     /* lgetxattr of it: the length */
	XC_GET_THROUGH = 20, /* getxattr of it through the link: the target has none */
	XC_LSET_USER = 21,   /* user. names on a link are refused */
	XC_ACL_CREATE = 22,  /* file "acl", mode 0600 */
	XC_ACL_SET = 23,     /* the raw access ACL, 44 bytes */
	XC_ACL_GET = 24,     /* read back: the length */
	XC_ACL_MATCH = 25,   /* 1 when the bytes read back are the bytes set */
	XC_ACL_NAMED_READ = 26,	 /* uid 1001 (named, r--) opens it for reading */
	XC_ACL_NAMED_WRITE = 27, /* and for writing */
	XC_ACL_OTHER_READ = 28,	 /* uid 1002 (other, ---) for reading */
	XC_WORKERS = 29,     /* the four workers' wait statuses, 16 bits each */
	XC_UMOUNT = 30,	     /* the unmount */
	XC_WORKER_ERR = 31,  /* 4 slots: each worker's first failure, or 0 */
};

/* Each worker w makes XC_FILES files "w<w>_<j>" of 1 to 200 bytes, in pieces of XC_PIECE. */
#define XC_FILES 50
#define XC_PIECE 7
#define XC_SIZE(w, j) (((j) * 4 + (w)) % 200 + 1)
#define XC_BYTE(w, j, off) ((unsigned char)((w) * 31 + (j) * 7 + (off) + 1))

#endif
