/* File-based encryption as user space sees it: the policies of both versions, the
 * extended get-policy record, key specifiers and the records of the key commands, with
 * their flags, modes and status values. The command numbers are in <uapi/ombri/ext4.h>,
 * whose dispatcher forwards them here, and are checked against these records below. */
#ifndef _UAPI_OMBRI_FSCRYPT_H
#define _UAPI_OMBRI_FSCRYPT_H

#include <uapi/ombri/ext4.h>
#include <uapi/ombri/ioctl.h>
#include <uapi/ombri/types.h>

/* Fixes the binary form of encryption policies and key commands. A policy names its master key by
   an 8-byte descriptor in version 1 or a 16-byte identifier in version 2, and the key commands
   name the same key through a struct fscrypt_key_specifier. The assertions tie each record's size
   to the size held in its ioctl number, so changing a record breaks the build rather than the
   interface. */
#define FSCRYPT_POLICY_FLAGS_PAD_4 0x00
#define FSCRYPT_POLICY_FLAGS_PAD_8 0x01
#define FSCRYPT_POLICY_FLAGS_PAD_16 0x02
#define FSCRYPT_POLICY_FLAGS_PAD_32 0x03
/* The padding choice is a two-bit number, not two flags: mask first, then compare. With flags 0x07
   the mask gives 0x03, padding to 32, and 0x04 is left as the direct-key flag. */
#define FSCRYPT_POLICY_FLAGS_PAD_MASK 0x03
#define FSCRYPT_POLICY_FLAG_DIRECT_KEY 0x04
#define FSCRYPT_POLICY_FLAG_IV_INO_LBLK_64 0x08
#define FSCRYPT_POLICY_FLAG_IV_INO_LBLK_32 0x10

/* The mode numbers have gaps, so a range check from 1 to 9 would also accept values that name no
   mode here, such as 2. */
#define FSCRYPT_MODE_AES_256_XTS 1
#define FSCRYPT_MODE_AES_256_CTS 4
#define FSCRYPT_MODE_AES_128_CBC 5
#define FSCRYPT_MODE_AES_128_CTS 6
#define FSCRYPT_MODE_ADIANTUM 9

#define FSCRYPT_POLICY_V1 0
#define FSCRYPT_KEY_DESCRIPTOR_SIZE 8
struct fscrypt_policy_v1 {
	__u8 version;
	__u8 contents_encryption_mode;
	__u8 filenames_encryption_mode;
	__u8 flags;
	__u8 master_key_descriptor[FSCRYPT_KEY_DESCRIPTOR_SIZE];
};
static_assert(sizeof(struct fscrypt_policy_v1) == 12, "v1 policy layout");

/* The version byte is not a running count: version 1 is stored as 0 and version 2 as 2, so a byte
   of 1 matches neither record. */
#define FSCRYPT_POLICY_V2 2
#define FSCRYPT_KEY_IDENTIFIER_SIZE 16
struct fscrypt_policy_v2 {
	__u8 version;
	__u8 contents_encryption_mode;
	__u8 filenames_encryption_mode;
	__u8 flags;
	__u8 __reserved[4];
	__u8 master_key_identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
};
static_assert(sizeof(struct fscrypt_policy_v2) == 24, "v2 policy layout");

struct fscrypt_get_policy_ex_arg {
	/* Counts the bytes of the policy alone, without this field: 12 for a version 1 policy and 24
	   for version 2. */
	__u64 policy_size;
	union {
		/* Overlays the first byte of both policies, so it can be read to tell which member applies
		   before either is used. */
		__u8 version;
		struct fscrypt_policy_v1 v1;
		struct fscrypt_policy_v2 v2;
	} policy;
};
static_assert(sizeof(struct fscrypt_get_policy_ex_arg) == 32, "policy_ex layout");

#define FSCRYPT_KEY_SPEC_TYPE_DESCRIPTOR 1
#define FSCRYPT_KEY_SPEC_TYPE_IDENTIFIER 2
struct fscrypt_key_specifier {
	__u32 type;
	__u32 __reserved;
	union {
		/* Holds the union at 32 bytes although the longest name in use takes 16, so the specifier
		   stays at 4 + 4 + 32 = 40 bytes and the records that embed it keep their offsets. */
		__u8 __reserved[32];
		__u8 descriptor[FSCRYPT_KEY_DESCRIPTOR_SIZE];
		__u8 identifier[FSCRYPT_KEY_IDENTIFIER_SIZE];
	} u;
};
static_assert(sizeof(struct fscrypt_key_specifier) == 40, "key specifier layout");

struct fscrypt_provisioning_key_payload {
	__u32 type;
	__u32 __reserved;
	__u8 raw[];
};

#define __FSCRYPT_ADD_KEY_FLAG_HW_WRAPPED 0x00000001
struct fscrypt_add_key_arg {
	struct fscrypt_key_specifier key_spec;
	__u32 raw_size;
	__u32 key_id;
	__u32 __reserved[7];
	__u32 __flags;
	/* The key bytes follow the 80-byte record and are not part of its sizeof; raw_size gives their
	   number. */
	__u8 raw[];
};
static_assert(sizeof(struct fscrypt_add_key_arg) == 80, "add key layout");

/* These are separate bits and may be set together, giving 0x3. */
#define FSCRYPT_KEY_REMOVAL_STATUS_FLAG_FILES_BUSY 0x00000001
#define FSCRYPT_KEY_REMOVAL_STATUS_FLAG_OTHER_USERS 0x00000002
struct fscrypt_remove_key_arg {
	struct fscrypt_key_specifier key_spec;
	__u32 removal_status_flags;
	__u32 __reserved[5];
};
static_assert(sizeof(struct fscrypt_remove_key_arg) == 64, "remove key layout");

/* These are exclusive values to compare for equality, not bits: 3 does not mean absent and present
   at once. */
#define FSCRYPT_KEY_STATUS_ABSENT 1
#define FSCRYPT_KEY_STATUS_PRESENT 2
#define FSCRYPT_KEY_STATUS_INCOMPLETELY_REMOVED 3
#define FSCRYPT_KEY_STATUS_FLAG_ADDED_BY_SELF 0x00000001
struct fscrypt_get_key_status_arg {
	struct fscrypt_key_specifier key_spec;
	__u32 __reserved[6];
	__u32 status;
	__u32 status_flags;
	__u32 user_count;
	__u32 __out_reserved[13];
};
static_assert(sizeof(struct fscrypt_get_key_status_arg) == 128, "key status layout");

/* The legacy key payload of a "logon" key in a process keyring. */
#define FSCRYPT_MAX_KEY_SIZE 64
#define FSCRYPT_KEY_DESC_PREFIX "fscrypt:"
/* Counts the characters without the terminating NUL; sizeof on the string would give 9. */
#define FSCRYPT_KEY_DESC_PREFIX_SIZE 8
struct fscrypt_key {
	__u32 mode;
	__u8 raw[FSCRYPT_MAX_KEY_SIZE];
	/* Says how much of raw is in use, as the array takes its full 64 bytes whatever the key
	   length. A value above 64 would reach past the array, so check it before use. */
	__u32 size;
};
static_assert(sizeof(struct fscrypt_key) == 72, "legacy key layout");

/* ext4's dispatcher names the commands; each is the encoding of its record. */
static_assert(FS_IOC_SET_ENCRYPTION_POLICY == _IOR('f', 19, struct fscrypt_policy_v1), "fscrypt ioctl number");
static_assert(FS_IOC_GET_ENCRYPTION_POLICY == _IOW('f', 21, struct fscrypt_policy_v1), "fscrypt ioctl number");
/* Encodes 9 bytes, the 8-byte policy_size and the version byte, not the full 32-byte record,
   because the policy's length varies with its version. */
static_assert(FS_IOC_GET_ENCRYPTION_POLICY_EX == _IOWR('f', 22, __u8[9]), "fscrypt ioctl number");
static_assert(FS_IOC_ADD_ENCRYPTION_KEY == _IOWR('f', 23, struct fscrypt_add_key_arg), "fscrypt ioctl number");
static_assert(FS_IOC_REMOVE_ENCRYPTION_KEY == _IOWR('f', 24, struct fscrypt_remove_key_arg), "fscrypt ioctl number");
static_assert(FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS == _IOWR('f', 25, struct fscrypt_remove_key_arg),
	      "fscrypt ioctl number");
static_assert(FS_IOC_GET_ENCRYPTION_KEY_STATUS == _IOWR('f', 26, struct fscrypt_get_key_status_arg),
	      "fscrypt ioctl number");
static_assert(FS_IOC_GET_ENCRYPTION_NONCE == _IOR('f', 27, __u8[16]), "fscrypt ioctl number");

#endif
