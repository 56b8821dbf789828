// PLACEHOLDER for the program load and unload records of performance events (until those
// side-band records land): no listener wants them yet.
#include "bpf_prog_services.h"

void perf_event_bpf_event(struct bpf_prog *, enum perf_bpf_event_type, u16) {}
