/* The result slots of the encryption program and the kernel suite that reads them. */
#ifndef USR_FSCRYPT_CALLS_SLOTS_H
#define USR_FSCRYPT_CALLS_SLOTS_H

enum {
	FC_DONE = 0,	     /* 0x600d at the end */
	FC_MOUNT = 1,	     /* mount of the disk on /ext4 */
	FC_ADD = 2,	     /* FS_IOC_ADD_ENCRYPTION_KEY of the 64-byte key */
	FC_POLICY = 3,	     /* FS_IOC_SET_ENCRYPTION_POLICY (v2, AES-256-XTS, AES-256-CTS, padding 32) */
	FC_MADE = 4,	     /* files, directories and links made, or the first error */
	FC_WRONG = 5,	     /* files and link targets read back other than written */
	FC_REMOVE = 6,	     /* FS_IOC_REMOVE_ENCRYPTION_KEY */
	FC_LISTED = 7,	     /* entries readdir shows without the key */
	FC_PLAIN_SHOWN = 8,  /* of them, plaintext names */
	FC_OPEN_NOKEY = 9,   /* an open of a file without the key */
	FC_CREATE_NOKEY = 10, /* a create without the key */
	FC_UNLINK_NOKEY = 11, /* an unlink by a no-key name */
	FC_READD = 12,	     /* the key added again */
	FC_WRONG_AFTER = 13, /* files and targets read back wrong once the key is back */
	FC_EXDEV = 14,	     /* a rename of an unencrypted file into the encrypted directory */
	FC_FOUR = 15,	     /* the four writers on four CPUs that failed, one bit each */
	FC_UMOUNT = 16,	     /* umount of /ext4 */
};

#endif
