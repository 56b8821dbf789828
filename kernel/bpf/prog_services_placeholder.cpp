// PLACEHOLDER for the raw-tracepoint registry (until programs attach to trace events) and
// for the program records and program queries of performance events (until those events
// carry programs); each of those works deletes its part of this file. Until then no raw
// tracepoint is registered, no listener wants load or unload records, and no perf event
// has a program behind it.
#include <ombri/errno.h>

#include "bpf_prog_services.h"

struct bpf_raw_event_map *bpf_get_raw_tracepoint(const char *) { return nullptr; }

// Never reached: the lookup above hands out nothing.
void bpf_put_raw_tracepoint(struct bpf_raw_event_map *) {}

void perf_event_bpf_event(struct bpf_prog *, enum perf_bpf_event_type, u16) {}

int bpf_get_perf_event_info(const struct perf_event *, u32 *, u32 *, const char **, u64 *, u64 *)
{
	return -ENOTSUPP;
}
