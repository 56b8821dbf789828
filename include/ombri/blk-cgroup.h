/* PLACEHOLDER for block-I/O control groups, until they land (that work replaces this header
 * and keeps the names). Without them no task is charged for I/O, so none is ever held back
 * on its way to user space. */
#ifndef OMBRI_BLK_CGROUP_H
#define OMBRI_BLK_CGROUP_H

static inline void blkcg_maybe_throttle_current(void) {}

#endif
