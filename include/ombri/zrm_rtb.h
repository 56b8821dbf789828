/* The register trace buffer: an always-on log of register accesses and other low-level
 * events of every CPU, kept in uncached memory so that a crash dump finds it intact. */
#ifndef OMBRI_ZRM_RTB_H
#define OMBRI_ZRM_RTB_H

#include <ombri/types.h>

enum logk_event_type : unsigned int {
	LOGK_NONE = 0,
	LOGK_READL = 1,
	LOGK_WRITEL = 2,
	LOGK_LOGBUF = 3,
	LOGK_HOTPLUG = 4,
	LOGK_CTXID = 5,
	LOGK_TIMESTAMP = 6,
	LOGK_L2CPREAD = 7,
	LOGK_L2CPWRITE = 8,
	LOGK_IRQ = 9,
};

/* ORed into a type (the enum holds any 8-bit value): the record's caller field holds data,
 * not an address. */
#define LOGTYPE_NOPC 0x80

/* One record of the buffer, as the dump tools read it. */
struct rtb_record {
	u8 sentinel[3];
	u8 log_type;
	u32 idx;
	u64 caller;
	u64 data;
	u64 timestamp;
	u64 cycle_count;
} __attribute__((packed));

static_assert(sizeof(struct rtb_record) == 40);
static_assert(__builtin_offsetof(struct rtb_record, log_type) == 3);
static_assert(__builtin_offsetof(struct rtb_record, idx) == 4);
static_assert(__builtin_offsetof(struct rtb_record, caller) == 8);
static_assert(__builtin_offsetof(struct rtb_record, data) == 16);
static_assert(__builtin_offsetof(struct rtb_record, timestamp) == 24);
static_assert(__builtin_offsetof(struct rtb_record, cycle_count) == 32);

/* A device without a device-tree node gives its region's size here. */
struct zrm_rtb_platform_data {
	unsigned int size;
};

__BEGIN_DECLS
/* 1 when a record was written, 0 when the type is filtered out (or there is no buffer). */
int uncached_logk_pc(enum logk_event_type log_type, void *caller, void *data);
int uncached_logk(enum logk_event_type log_type, void *data);
__END_DECLS

#endif
