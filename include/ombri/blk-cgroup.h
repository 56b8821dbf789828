/* PLACEHOLDER for block-I/O control groups, until they land (that work replaces this header
 * and keeps the names). Without them no task is charged for I/O, so none is ever held back
 * on its way to user space (no group is congested, so swapping groups are not throttled
 * either), no bio is bound to a group, and the submission check that
 * charges a bio's group has no group to charge. */
#ifndef OMBRI_BLK_CGROUP_H
#define OMBRI_BLK_CGROUP_H

struct bio;
struct blkcg_gq;
struct request_queue;

static inline void blkcg_maybe_throttle_current(void) {}
/* Whether the current task's group is held back on some device: never without groups. */
static inline bool blk_cgroup_congested(void) { return false; }
/* Whether the current task is marked to be held back already. */
static inline bool blkcg_throttle_pending(void) { return false; }
/* Marks the current task to be held back against q on its way to user space; nothing is
 * asked of it while no group is ever congested. */
static inline void blkcg_schedule_throttle(struct request_queue *, bool) {}
/* The group a bio is bound to: none without control groups. */
static inline struct blkcg_gq *blkg_for_bio(struct bio *) { return nullptr; }
static inline void blkg_put(struct blkcg_gq *) {}
/* Charges a bio being submitted to its group; true lets it go on. */
static inline bool blkcg_bio_issue_check(struct request_queue *, struct bio *) { return true; }
/* The path that submits a REQ_CGROUP_PUNT bio from its group's worker; false: the caller
 * submits it itself. */
static inline bool blkcg_punt_bio_submit(struct bio *) { return false; }

#endif
