/* Statistics records inside a TCA_STATS nest (and the older flat tc_stats), and the
 * parameters of a rate estimator. Host byte order. */
#ifndef UAPI_OMBRI_GEN_STATS_H
#define UAPI_OMBRI_GEN_STATS_H

#include <uapi/ombri/types.h>

enum {
	TCA_STATS_UNSPEC,
	TCA_STATS_BASIC,
	TCA_STATS_RATE_EST,
	TCA_STATS_QUEUE,
	TCA_STATS_APP,
	TCA_STATS_RATE_EST64,
	TCA_STATS_PAD,
	TCA_STATS_BASIC_HW,
	__TCA_STATS_MAX,
};
#define TCA_STATS_MAX (__TCA_STATS_MAX - 1)

struct gnet_stats_basic {
	__u64 bytes;
	__u32 packets;
};

struct gnet_stats_rate_est {
	__u32 bps;
	__u32 pps;
};

struct gnet_stats_rate_est64 {
	__u64 bps;
	__u64 pps;
};

struct gnet_stats_queue {
	__u32 qlen;
	__u32 backlog;
	__u32 drops;
	__u32 requeues;
	__u32 overlimits;
};

struct gnet_estimator {
	signed char interval;
	unsigned char ewma_log;
};

/* The flat form old programs read. */
struct tc_stats {
	__u64 bytes;
	__u32 packets;
	__u32 drops;
	__u32 overlimits;
	__u32 bps;
	__u32 pps;
	__u32 qlen;
	__u32 backlog;
};

#ifdef __cplusplus
static_assert(sizeof(struct gnet_stats_basic) == 16, "basic counters");
static_assert(sizeof(struct gnet_stats_rate_est) == 8, "rate");
static_assert(sizeof(struct gnet_stats_rate_est64) == 16, "64-bit rate");
static_assert(sizeof(struct gnet_stats_queue) == 20, "queue counters");
static_assert(sizeof(struct gnet_estimator) == 2, "estimator parameters");
static_assert(sizeof(struct tc_stats) == 40, "flat statistics");
#endif

#endif
