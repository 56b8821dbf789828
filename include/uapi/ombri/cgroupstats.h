/* The task counts of one control group by state, as the task statistics interface reports
 * them for a legacy group's directory. */
#ifndef UAPI_OMBRI_CGROUPSTATS_H
#define UAPI_OMBRI_CGROUPSTATS_H

#include <uapi/ombri/types.h>

struct cgroupstats {
	__u64 nr_sleeping;        /* interruptible sleep */
	__u64 nr_running;         /* running or runnable */
	__u64 nr_stopped;         /* stopped */
	__u64 nr_uninterruptible; /* uninterruptible sleep */
	__u64 nr_io_wait;         /* waiting for block I/O */
};

#endif
