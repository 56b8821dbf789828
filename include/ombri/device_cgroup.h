/* PLACEHOLDER for the device control group, until a device controller lands (that work
 * replaces this header): with no controller there is no rule that could refuse a device, so
 * every access is allowed. */
#ifndef OMBRI_DEVICE_CGROUP_H
#define OMBRI_DEVICE_CGROUP_H

#include <ombri/types.h>

/* 0 when the current task may open the block device dev for access (MAY_READ/MAY_WRITE),
 * -EPERM when its control group forbids it. */
static inline int devcgroup_inode_permission_blk(dev_t dev, int access) { return 0; }

#endif
