// Services of the tracing and performance-event layers that program loading calls: the
// raw-tracepoint registry and the program behind a perf descriptor (kernel/trace/bpf_trace.cpp),
// and the load and unload records (prog_services_placeholder.cpp until those records land).
#ifndef KERNEL_BPF_BPF_PROG_SERVICES_H
#define KERNEL_BPF_BPF_PROG_SERVICES_H

#include <ombri/types.h>
#include <ombri/trace_events.h>
#include <uapi/ombri/perf_event.h>

struct bpf_prog;
struct bpf_raw_event_map;
struct perf_event;

__BEGIN_DECLS
void perf_event_bpf_event(struct bpf_prog *prog, enum perf_bpf_event_type type, u16 flags);
int bpf_get_perf_event_info(const struct perf_event *event, u32 *prog_id, u32 *fd_type, const char **buf,
			    u64 *probe_offset, u64 *probe_addr);
__END_DECLS

#endif
