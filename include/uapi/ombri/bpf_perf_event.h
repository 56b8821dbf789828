/* The context of a perf-event BPF program: the interrupted registers as user space lays
 * them out, then the period and address of the sample. */
#ifndef UAPI_OMBRI_BPF_PERF_EVENT_H
#define UAPI_OMBRI_BPF_PERF_EVENT_H

#include <uapi/ombri/types.h>

typedef struct {
	__u64 regs[31];
	__u64 sp;
	__u64 pc;
	__u64 pstate;
} bpf_user_pt_regs_t;

struct bpf_perf_event_data {
	bpf_user_pt_regs_t regs;
	__u64 sample_period;
	__u64 addr;
};

#ifdef __cplusplus
static_assert(sizeof(bpf_user_pt_regs_t) == 272, "bpf_user_pt_regs_t layout");
static_assert(sizeof(struct bpf_perf_event_data) == 288, "bpf_perf_event_data layout");
static_assert(__builtin_offsetof(struct bpf_perf_event_data, sample_period) == 272, "bpf_perf_event_data layout");
static_assert(__builtin_offsetof(struct bpf_perf_event_data, addr) == 280, "bpf_perf_event_data layout");
#endif

#endif
