// The power events' tracepoints, records and descriptors. Power management fires them; the
// tracepoints that modules fire are exported.
#define TRACE_EVENT_CREATE
#include <trace/events/power.h>

#include <ombri/export.h>

EXPORT_SYMBOL_GPL(__tracepoint_bw_hwmon_debug);
EXPORT_SYMBOL_GPL(__tracepoint_bw_hwmon_meas);
EXPORT_SYMBOL_GPL(__tracepoint_bw_hwmon_update);
EXPORT_SYMBOL_GPL(__tracepoint_cache_hwmon_meas);
EXPORT_SYMBOL_GPL(__tracepoint_cache_hwmon_update);
EXPORT_SYMBOL_GPL(__tracepoint_memlat_dev_meas);
EXPORT_SYMBOL_GPL(__tracepoint_memlat_dev_update);
EXPORT_SYMBOL_GPL(__tracepoint_cpu_frequency);
EXPORT_SYMBOL_GPL(__tracepoint_cpu_idle);
EXPORT_SYMBOL_GPL(__tracepoint_device_pm_callback_end);
EXPORT_SYMBOL_GPL(__tracepoint_device_pm_callback_start);
EXPORT_SYMBOL_GPL(__tracepoint_powernv_throttle);
EXPORT_SYMBOL_GPL(__tracepoint_suspend_resume);

// User space reads these records by the offsets their format files give.
static_assert(offsetof(struct trace_event_raw_cpu, state) == 8);
static_assert(offsetof(struct trace_event_raw_cpu, cpu_id) == 12);
static_assert(offsetof(struct trace_event_raw_cache_hwmon_meas, total_mrps) == 40);
