/* fs-verity's user interface: the enable and measure ioctls and their records. */
#ifndef UAPI_OMBRI_FSVERITY_H
#define UAPI_OMBRI_FSVERITY_H

#include <uapi/ombri/ioctl.h>
#include <uapi/ombri/types.h>

#define FS_VERITY_HASH_ALG_SHA256 1
#define FS_VERITY_HASH_ALG_SHA512 2

struct fsverity_enable_arg {
	__u32 version;
	__u32 hash_algorithm;
	__u32 block_size;
	__u32 salt_size;
	__u64 salt_ptr;
	__u32 sig_size;
	__u32 __reserved1;
	__u64 sig_ptr;
	__u64 __reserved2[11];
};

struct fsverity_digest {
	__u16 digest_algorithm;
	__u16 digest_size; /* in: room in digest[]; out: the digest's size */
	__u8 digest[];
};

/* ext4's header names the same two numbers among its own commands. */
#ifndef FS_IOC_ENABLE_VERITY
#define FS_IOC_ENABLE_VERITY 0x40806685
#define FS_IOC_MEASURE_VERITY 0xc0046686
#endif

#ifdef __cplusplus
static_assert(sizeof(struct fsverity_enable_arg) == 128, "fsverity_enable_arg");
static_assert(__builtin_offsetof(struct fsverity_enable_arg, sig_ptr) == 32, "fsverity_enable_arg.sig_ptr");
static_assert(sizeof(struct fsverity_digest) == 4, "fsverity_digest");
static_assert(FS_IOC_ENABLE_VERITY == _IOW('f', 133, struct fsverity_enable_arg) &&
	      FS_IOC_MEASURE_VERITY == _IOWR('f', 134, struct fsverity_digest), "fs-verity ioctl numbers");
#endif

#endif
