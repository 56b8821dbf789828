/* Partition editing through BLKPG: add, delete or resize one partition of a whole disk. */
#ifndef _UAPI_OMBRI_BLKPG_H
#define _UAPI_OMBRI_BLKPG_H

#include <uapi/ombri/types.h>

#define BLKPG_ADD_PARTITION 1
#define BLKPG_DEL_PARTITION 2
#define BLKPG_RESIZE_PARTITION 3

#define BLKPG_DEVNAMELTH 64
#define BLKPG_VOLNAMELTH 64

struct blkpg_ioctl_arg {
	int op;
	int flags;
	int datalen;
	void *data;
};

/* Byte offsets and lengths, signed. */
struct blkpg_partition {
	long long start;
	long long length;
	int pno;
	char devname[BLKPG_DEVNAMELTH];
	char volname[BLKPG_VOLNAMELTH];
};

#ifdef __cplusplus
#if __SIZEOF_POINTER__ == 8
static_assert(sizeof(struct blkpg_ioctl_arg) == 24 && __builtin_offsetof(struct blkpg_ioctl_arg, data) == 16,
	      "blkpg_ioctl_arg layout");
#endif
static_assert(sizeof(struct blkpg_partition) == 152 && __builtin_offsetof(struct blkpg_partition, volname) == 84,
	      "blkpg_partition layout");
#endif

#endif
