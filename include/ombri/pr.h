/* A driver's persistent-reservation operations, reached through the reservation ioctls. */
#ifndef OMBRI_PR_H
#define OMBRI_PR_H

#include <ombri/types.h>
#include <uapi/ombri/pr.h>

/* A table of function pointers, all taking the block device and 64-bit keys, so that a caller can
   manage reservations without knowing which driver is behind the device. */
struct block_device;

struct pr_ops {
	int (*pr_register)(struct block_device *bdev, u64 old_key, u64 new_key, u32 flags);
	int (*pr_reserve)(struct block_device *bdev, u64 key, enum pr_type type, u32 flags);
	int (*pr_release)(struct block_device *bdev, u64 key, enum pr_type type);
	int (*pr_preempt)(struct block_device *bdev, u64 old_key, u64 new_key, enum pr_type type, bool abort);
	int (*pr_clear)(struct block_device *bdev, u64 key);
};

#endif
