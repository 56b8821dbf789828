/* The event attributes user space and the kernel describe a performance event with, and
 * the breakpoint kinds and lengths of a breakpoint event. */
#ifndef UAPI_OMBRI_PERF_EVENT_H
#define UAPI_OMBRI_PERF_EVENT_H

#include <ombri/types.h>

#define PERF_TYPE_BREAKPOINT 5
#define PERF_ATTR_SIZE_VER5 112

#define HW_BREAKPOINT_EMPTY 0
#define HW_BREAKPOINT_R 1
#define HW_BREAKPOINT_W 2
#define HW_BREAKPOINT_RW (HW_BREAKPOINT_R | HW_BREAKPOINT_W)
#define HW_BREAKPOINT_X 4
#define HW_BREAKPOINT_INVALID (HW_BREAKPOINT_RW | HW_BREAKPOINT_X)

#define HW_BREAKPOINT_LEN_1 1
#define HW_BREAKPOINT_LEN_2 2
#define HW_BREAKPOINT_LEN_3 3
#define HW_BREAKPOINT_LEN_4 4
#define HW_BREAKPOINT_LEN_5 5
#define HW_BREAKPOINT_LEN_6 6
#define HW_BREAKPOINT_LEN_7 7
#define HW_BREAKPOINT_LEN_8 8

#define PERF_SAMPLE_BRANCH_STACK (1U << 11)

struct perf_event_attr {
	u32 type;
	u32 size;
	u64 config;
	u64 sample_period;
	u64 sample_type;
	u64 read_format;
	u64 disabled : 1, inherit : 1, pinned : 1, exclusive : 1, exclude_user : 1, exclude_kernel : 1,
		exclude_hv : 1, exclude_idle : 1, __reserved_1 : 56;
	u32 wakeup_events;
	u32 bp_type;
	u64 bp_addr;
	u64 bp_len;
	u64 branch_sample_type;
	u64 sample_regs_user;
	u32 sample_stack_user;
	s32 clockid;
	u64 sample_regs_intr;
	u32 aux_watermark;
	u16 sample_max_stack;
	u16 __reserved_2;
};
static_assert(sizeof(struct perf_event_attr) == PERF_ATTR_SIZE_VER5, "perf_event_attr layout");
static_assert(__builtin_offsetof(struct perf_event_attr, bp_type) == 52 &&
		      __builtin_offsetof(struct perf_event_attr, bp_addr) == 56 &&
		      __builtin_offsetof(struct perf_event_attr, bp_len) == 64,
	      "the breakpoint fields");

#endif
