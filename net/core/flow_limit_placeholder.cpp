// PLACEHOLDER until the device core's per-CPU receive state lands: each CPU's flow-limit
// record hangs on a per-CPU pointer of its own here; the receive state takes the field over
// and this file goes.
#include <ombri/net_core.h>
#include <ombri/percpu.h>

static DEFINE_PER_CPU(struct sd_flow_limit *, sd_flow_limit_records);

struct sd_flow_limit **sd_flow_limit_slot(int cpu) { return &per_cpu(sd_flow_limit_records, cpu); }
