/* Trace events of power management, system "power": CPU idle and frequency, device PM
 * callbacks, suspend and resume, wakeup sources, clocks, power domains, PM QoS, the
 * bandwidth, cache and memory-latency monitors and the schedutil governor.
 * kernel/trace/power_traces.cpp defines them. */
#ifndef TRACE_EVENTS_POWER_H
#define TRACE_EVENTS_POWER_H

#include <ombri/cpufreq.h>
#include <ombri/device.h>
#include <ombri/pm_qos.h>
#include <ombri/string.h>

/* The state of an idle exit. */
#define PWR_EVENT_EXIT 4294967295U

#undef TRACE_SYSTEM
/* The #undef just above lets this header follow another event header that left TRACE_SYSTEM set to
   its own name; without it the macro would be redefined with a different value. */
#define TRACE_SYSTEM power
#include <ombri/trace_event_define.h>

/* Both events keep a number in state, and the event's name says how to read it. The fields are 32
   bits wide and are cast to unsigned long to suit %lu. */
DECLARE_EVENT_CLASS(cpu,
	TP_PROTO(unsigned int state, unsigned int cpu_id),
	TP_ARGS(state, cpu_id),
	TP_STRUCT__entry(
		__field(u32, state)
		__field(u32, cpu_id)
	),
	TP_fast_assign(
		__entry->state = state;
		__entry->cpu_id = cpu_id;
	),
	TP_printk("state=%lu cpu_id=%lu", (unsigned long)__entry->state, (unsigned long)__entry->cpu_id));

/* state is the idle state being entered, or PWR_EVENT_EXIT on leaving idle, which shows in the
   trace as state=4294967295. A tool that reads the trace must treat that number as an end mark,
   not as a state. */
DEFINE_EVENT(cpu, cpu_idle, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id));
/* Here state carries the frequency, as the shared record has no field of that name. */
DEFINE_EVENT(cpu, cpu_frequency, TP_PROTO(unsigned int state, unsigned int cpu_id), TP_ARGS(state, cpu_id));

/* The reason text is copied into the record, so the caller's string need not outlive the call. It
   is printed last, after pmax, although it comes before it in the record. */
TRACE_EVENT(powernv_throttle,
	TP_PROTO(int chip_id, const char *reason, int pmax),
	TP_ARGS(chip_id, reason, pmax),
	TP_STRUCT__entry(
		__field(int, chip_id)
		__string(reason, reason)
		__field(int, pmax)
	),
	TP_fast_assign(
		__entry->chip_id = chip_id;
		__assign_str(reason, reason);
		__entry->pmax = pmax;
	),
	TP_printk("Chip %d Pmax %d %s", __entry->chip_id, __entry->pmax, __get_str(reason)));

/* Stores the sample exactly as handed in; nothing is computed here. The counters are 64 bits wide
   and the other values 32, hence the two kinds of cast in the print. */
TRACE_EVENT(pstate_sample,
	TP_PROTO(u32 core_busy, u32 scaled_busy, u32 from, u32 to, u64 mperf, u64 aperf, u64 tsc, u32 freq,
		 u32 io_boost),
	TP_ARGS(core_busy, scaled_busy, from, to, mperf, aperf, tsc, freq, io_boost),
	TP_STRUCT__entry(
		__field(u32, core_busy)
		__field(u32, scaled_busy)
		__field(u32, from)
		__field(u32, to)
		__field(u64, mperf)
		__field(u64, aperf)
		__field(u64, tsc)
		__field(u32, freq)
		__field(u32, io_boost)
	),
	TP_fast_assign(
		__entry->core_busy = core_busy;
		__entry->scaled_busy = scaled_busy;
		__entry->from = from;
		__entry->to = to;
		__entry->mperf = mperf;
		__entry->aperf = aperf;
		__entry->tsc = tsc;
		__entry->freq = freq;
		__entry->io_boost = io_boost;
	),
	TP_printk("core_busy=%lu scaled=%lu from=%lu to=%lu mperf=%llu aperf=%llu tsc=%llu freq=%lu io_boost=%lu",
		  (unsigned long)__entry->core_busy, (unsigned long)__entry->scaled_busy,
		  (unsigned long)__entry->from, (unsigned long)__entry->to, (unsigned long long)__entry->mperf,
		  (unsigned long long)__entry->aperf, (unsigned long long)__entry->tsc,
		  (unsigned long)__entry->freq, (unsigned long)__entry->io_boost));

/* Reads the limits from the policy when the event fires, so the caller must have set the new min
   and max beforehand. A policy can cover several CPUs; the record names just the one in
   policy->cpu. */
TRACE_EVENT(cpu_frequency_limits,
	TP_PROTO(struct cpufreq_policy *policy),
	TP_ARGS(policy),
	TP_STRUCT__entry(
		__field(u32, min_freq)
		__field(u32, max_freq)
		__field(u32, cpu_id)
	),
	TP_fast_assign(
		__entry->min_freq = policy->min;
		__entry->max_freq = policy->max;
		__entry->cpu_id = policy->cpu;
	),
	TP_printk("min=%lu max=%lu cpu_id=%lu", (unsigned long)__entry->min_freq, (unsigned long)__entry->max_freq,
		  (unsigned long)__entry->cpu_id));

/* Logs both frequencies before the change, since the matching end event carries neither. */
TRACE_EVENT(cpu_frequency_switch_start,
	TP_PROTO(unsigned int start_freq, unsigned int end_freq, unsigned int cpu_id),
	TP_ARGS(start_freq, end_freq, cpu_id),
	TP_STRUCT__entry(
		__field(u32, start_freq)
		__field(u32, end_freq)
		__field(u32, cpu_id)
	),
	TP_fast_assign(
		__entry->start_freq = start_freq;
		__entry->end_freq = end_freq;
		__entry->cpu_id = cpu_id;
	),
	TP_printk("start=%lu end=%lu cpu_id=%lu", (unsigned long)__entry->start_freq,
		  (unsigned long)__entry->end_freq, (unsigned long)__entry->cpu_id));

/* Holds the CPU alone: pair it with the latest cpu_frequency_switch_start of the same cpu_id to
   learn the frequencies, and subtract the two records' timestamps to get the length of the switch. */
TRACE_EVENT(cpu_frequency_switch_end,
	TP_PROTO(unsigned int cpu_id),
	TP_ARGS(cpu_id),
	TP_STRUCT__entry(__field(u32, cpu_id)),
	TP_fast_assign(__entry->cpu_id = cpu_id;),
	TP_printk("cpu_id=%lu", (unsigned long)__entry->cpu_id));

/* A device without a parent prints "none", and a null pm_ops prints "none " with a trailing space,
   so the text reads "none [suspend]" for event 0x0002. The event must equal one of the listed
   codes to get a name; a combination of them prints as a number. The names are copied, so the
   record does not depend on the device staying registered. */
TRACE_EVENT(device_pm_callback_start,
	TP_PROTO(struct device *dev, const char *pm_ops, int event),
	TP_ARGS(dev, pm_ops, event),
	TP_STRUCT__entry(
		__string(device, dev_name(dev))
		__string(driver, dev_driver_string(dev))
		__string(parent, dev->parent ? dev_name(dev->parent) : "none")
		__string(pm_ops, pm_ops ? pm_ops : "none ")
		__field(int, event)
	),
	TP_fast_assign(
		__assign_str(device, dev_name(dev));
		__assign_str(driver, dev_driver_string(dev));
		__assign_str(parent, dev->parent ? dev_name(dev->parent) : "none");
		__assign_str(pm_ops, pm_ops ? pm_ops : "none ");
		__entry->event = event;
	),
	TP_printk("%s %s, parent: %s, %s[%s]", __get_str(driver), __get_str(device), __get_str(parent),
		  __get_str(pm_ops),
		  __print_symbolic(__entry->event, { 0x0002, "suspend" }, { 0x0010, "resume" }, { 0x0001, "freeze" },
				   { 0x0008, "quiesce" }, { 0x0004, "hibernate" }, { 0x0020, "thaw" },
				   { 0x0040, "restore" }, { 0x0080, "recover" })));

/* Has no pm_ops or event field; match it with the preceding device_pm_callback_start of the same
   driver and device to see which callback returned this error. */
TRACE_EVENT(device_pm_callback_end,
	TP_PROTO(struct device *dev, int error),
	TP_ARGS(dev, error),
	TP_STRUCT__entry(
		__string(device, dev_name(dev))
		__string(driver, dev_driver_string(dev))
		__field(int, error)
	),
	TP_fast_assign(
		__assign_str(device, dev_name(dev));
		__assign_str(driver, dev_driver_string(dev));
		__entry->error = error;
	),
	TP_printk("%s %s, err=%d", __get_str(driver), __get_str(device), __entry->error));

/* Unlike the other text in this header, action is stored as a pointer and followed only when the
   record is printed. Callers must pass a string that lives as long as the trace can be read, such
   as a literal; a buffer on the stack would be gone by then. val is printed unsigned, so -1 shows
   as 4294967295. */
TRACE_EVENT(suspend_resume,
	TP_PROTO(const char *action, int val, bool start),
	TP_ARGS(action, val, start),
	TP_STRUCT__entry(
		__field(const char *, action)
		__field(int, val)
		__field(bool, start)
	),
	TP_fast_assign(
		__entry->action = action;
		__entry->val = val;
		__entry->start = start;
	),
	TP_printk("%s[%u] %s", __entry->action, (unsigned int)__entry->val, (__entry->start) ? "begin" : "end"));

/* state arrives as unsigned int, is kept as u64 and is printed in hexadecimal, unlike the decimal
   state of the clock and power domain events. */
DECLARE_EVENT_CLASS(wakeup_source,
	TP_PROTO(const char *name, unsigned int state),
	TP_ARGS(name, state),
	TP_STRUCT__entry(
		__string(name, name)
		__field(u64, state)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->state = state;
	),
	TP_printk("%s state=0x%lx", __get_str(name), (unsigned long)__entry->state));

/* Uses the same record as the deactivation, so the event name is what tells the direction of the
   change. */
DEFINE_EVENT(wakeup_source, wakeup_source_activate, TP_PROTO(const char *name, unsigned int state),
	TP_ARGS(name, state));
/* Pairs with wakeup_source_activate by name, as the record holds no other identity of the source. */
DEFINE_EVENT(wakeup_source, wakeup_source_deactivate, TP_PROTO(const char *name, unsigned int state),
	TP_ARGS(name, state));

/* One record serves switching a clock and setting its rate, so state has no fixed meaning within
   the class. The u64 fields are filled from unsigned int arguments. */
DECLARE_EVENT_CLASS(clock,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id),
	TP_STRUCT__entry(
		__string(name, name)
		__field(u64, state)
		__field(u64, cpu_id)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->state = state;
		__entry->cpu_id = cpu_id;
	),
	TP_printk("%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)__entry->state,
		  (unsigned long)__entry->cpu_id));

/* Prints the same text as clock_disable apart from the event name, so a reader must not judge by
   state alone. */
DEFINE_EVENT(clock, clock_enable, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));
DEFINE_EVENT(clock, clock_disable, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));
/* The rate travels in state, whose unsigned int parameter limits it to 4294967295 although the
   record's field is wider. */
DEFINE_EVENT(clock, clock_set_rate, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));

/* Same layout and text as the clock class, but a class of its own, so that either can change
   without touching the other. */
DECLARE_EVENT_CLASS(power_domain,
	TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id),
	TP_STRUCT__entry(
		__string(name, name)
		__field(u64, state)
		__field(u64, cpu_id)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->state = state;
		__entry->cpu_id = cpu_id;
	),
	TP_printk("%s state=%lu cpu_id=%lu", __get_str(name), (unsigned long)__entry->state,
		  (unsigned long)__entry->cpu_id));

/* state is the state asked for; the record does not tell whether the domain reached it. */
DEFINE_EVENT(power_domain, power_domain_target, TP_PROTO(const char *name, unsigned int state, unsigned int cpu_id),
	TP_ARGS(name, state, cpu_id));

/* Class 1 alone has a name, and any other number prints as it is. value is signed, so a request of
   -1 shows as -1 and not as a large number. */
DECLARE_EVENT_CLASS(pm_qos_request,
	TP_PROTO(int pm_qos_class, s32 value),
	TP_ARGS(pm_qos_class, value),
	TP_STRUCT__entry(
		__field(int, pm_qos_class)
		__field(s32, value)
	),
	TP_fast_assign(
		__entry->pm_qos_class = pm_qos_class;
		__entry->value = value;
	),
	TP_printk("pm_qos_class=%s value=%d", __print_symbolic(__entry->pm_qos_class, { 1, "CPU_DMA_LATENCY" }),
		  __entry->value));

/* The add, update and remove events share arguments and text; only the event name shows which
   operation took place. */
DEFINE_EVENT(pm_qos_request, pm_qos_add_request, TP_PROTO(int pm_qos_class, s32 value), TP_ARGS(pm_qos_class, value));
DEFINE_EVENT(pm_qos_request, pm_qos_update_request, TP_PROTO(int pm_qos_class, s32 value),
	TP_ARGS(pm_qos_class, value));
/* Keeps the class's value argument although the request is going away, so that the three events
   can share one record. */
DEFINE_EVENT(pm_qos_request, pm_qos_remove_request, TP_PROTO(int pm_qos_class, s32 value),
	TP_ARGS(pm_qos_class, value));

/* Stands outside the pm_qos_request class because its record has a third field, the timeout. It is
   stored unsigned but printed as a signed long. */
TRACE_EVENT(pm_qos_update_request_timeout,
	TP_PROTO(int pm_qos_class, s32 value, unsigned long timeout_us),
	TP_ARGS(pm_qos_class, value, timeout_us),
	TP_STRUCT__entry(
		__field(int, pm_qos_class)
		__field(s32, value)
		__field(unsigned long, timeout_us)
	),
	TP_fast_assign(
		__entry->pm_qos_class = pm_qos_class;
		__entry->value = value;
		__entry->timeout_us = timeout_us;
	),
	TP_printk("pm_qos_class=%s value=%d, timeout_us=%ld",
		  __print_symbolic(__entry->pm_qos_class, { 1, "CPU_DMA_LATENCY" }), __entry->value,
		  (long)__entry->timeout_us));

/* The names are tied to the literal values 0, 1 and 2 of enum pm_qos_req_action, so reordering
   that enum would mislabel the trace without a compile error. Equal prev_value and curr_value mean
   that the request did not change the result, for example when a stricter request is still in
   force. */
DECLARE_EVENT_CLASS(pm_qos_update,
	TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value),
	TP_ARGS(action, prev_value, curr_value),
	TP_STRUCT__entry(
		__field(enum pm_qos_req_action, action)
		__field(int, prev_value)
		__field(int, curr_value)
	),
	TP_fast_assign(
		__entry->action = action;
		__entry->prev_value = prev_value;
		__entry->curr_value = curr_value;
	),
	TP_printk("action=%s prev_value=%d curr_value=%d",
		  __print_symbolic(__entry->action, { 0, "ADD_REQ" }, { 1, "UPDATE_REQ" }, { 2, "REMOVE_REQ" }),
		  __entry->prev_value, __entry->curr_value));

/* Takes over the class's decimal format, as latency and similar targets are plain signed numbers;
   pm_qos_update_flags replaces it. */
DEFINE_EVENT(pm_qos_update, pm_qos_update_target,
	TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value), TP_ARGS(action, prev_value, curr_value));

/* Flags are shown in hexadecimal. */
DEFINE_EVENT_PRINT(pm_qos_update, pm_qos_update_flags,
	TP_PROTO(enum pm_qos_req_action action, int prev_value, int curr_value), TP_ARGS(action, prev_value, curr_value),
	TP_printk("action=%s prev_value=0x%x curr_value=0x%x",
		  __print_symbolic(__entry->action, { 0, "ADD_REQ" }, { 1, "UPDATE_REQ" }, { 2, "REMOVE_REQ" }),
		  __entry->prev_value, __entry->curr_value));

/* Names only types 1 and 5; other values of the enum print as numbers. The literals have to follow
   enum dev_pm_qos_req_type if its order changes. */
DECLARE_EVENT_CLASS(dev_pm_qos_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value),
	TP_ARGS(name, type, new_value),
	TP_STRUCT__entry(
		__string(name, name)
		__field(enum dev_pm_qos_req_type, type)
		__field(s32, new_value)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->type = type;
		__entry->new_value = new_value;
	),
	TP_printk("device=%s type=%s new_value=%d", __get_str(name),
		  __print_symbolic(__entry->type, { 1, "DEV_PM_QOS_RESUME_LATENCY" }, { 5, "DEV_PM_QOS_FLAGS" }),
		  __entry->new_value));

/* The device is given by name rather than by pointer, and the name is copied into the record. */
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_add_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value), TP_ARGS(name, type, new_value));
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_update_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value), TP_ARGS(name, type, new_value));
/* new_value is stored here as in the add and update events, because the class has no way to leave
   a field out. */
DEFINE_EVENT(dev_pm_qos_request, dev_pm_qos_remove_request,
	TP_PROTO(const char *name, enum dev_pm_qos_req_type type, s32 new_value), TP_ARGS(name, type, new_value));

/* One measurement of a bandwidth monitor: the rate together with the length of time it covers, so
   samples over different intervals can be compared. wake is printed as the integer it is given. */
TRACE_EVENT(bw_hwmon_meas,
	TP_PROTO(const char *name, unsigned long mbps, unsigned long us, int wake),
	TP_ARGS(name, mbps, us, wake),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned long, mbps)
		__field(unsigned long, us)
		__field(int, wake)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->mbps = mbps;
		__entry->us = us;
		__entry->wake = wake;
	),
	TP_printk("dev: %s, mbps = %lu, us = %lu, wake = %d", __get_str(name), __entry->mbps, __entry->us,
		  __entry->wake));

/* Shows the chosen frequency beside the bandwidth and both thresholds, so a reader can see why the
   monitor will next react. */
TRACE_EVENT(bw_hwmon_update,
	TP_PROTO(const char *name, unsigned long mbps, unsigned long freq, unsigned long up_thres,
		 unsigned long down_thres),
	TP_ARGS(name, mbps, freq, up_thres, down_thres),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned long, mbps)
		__field(unsigned long, freq)
		__field(unsigned long, up_thres)
		__field(unsigned long, down_thres)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->mbps = mbps;
		__entry->freq = freq;
		__entry->up_thres = up_thres;
		__entry->down_thres = down_thres;
	),
	TP_printk("dev: %s, mbps = %lu, freq = %lu, up = %lu, down = %lu", __get_str(name), __entry->mbps,
		  __entry->freq, __entry->up_thres, __entry->down_thres));

/* Exposes the monitor's history and hysteresis values, which bw_hwmon_meas and bw_hwmon_update
   leave out; join the records by device name. */
TRACE_EVENT(bw_hwmon_debug,
	TP_PROTO(const char *name, unsigned long mbps, unsigned long zone, unsigned long hist_max,
		 unsigned long hist_mem, unsigned long hyst_mbps, unsigned long hyst_len),
	TP_ARGS(name, mbps, zone, hist_max, hist_mem, hyst_mbps, hyst_len),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned long, mbps)
		__field(unsigned long, zone)
		__field(unsigned long, hist_max)
		__field(unsigned long, hist_mem)
		__field(unsigned long, hyst_mbps)
		__field(unsigned long, hyst_len)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->mbps = mbps;
		__entry->zone = zone;
		__entry->hist_max = hist_max;
		__entry->hist_mem = hist_mem;
		__entry->hyst_mbps = hyst_mbps;
		__entry->hyst_len = hyst_len;
	),
	TP_printk("dev=%s mbps=%lu zone=%lu hist_max=%lu hist_mem=%lu hyst_mbps=%lu hyst_len=%lu", __get_str(name),
		  __entry->mbps, __entry->zone, __entry->hist_max, __entry->hist_mem, __entry->hyst_mbps,
		  __entry->hyst_len));

/* total_mrps is not an argument but is summed while recording: high 300, medium 200 and low 100
   give T=600. It is stored in the record, so filters can use it as a field. us is printed under
   the label period. */
TRACE_EVENT(cache_hwmon_meas,
	TP_PROTO(const char *name, unsigned long high_mrps, unsigned long med_mrps, unsigned long low_mrps,
		 unsigned int busy_percent, unsigned int us),
	TP_ARGS(name, high_mrps, med_mrps, low_mrps, busy_percent, us),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned long, high_mrps)
		__field(unsigned long, med_mrps)
		__field(unsigned long, low_mrps)
		__field(unsigned long, total_mrps)
		__field(unsigned int, busy_percent)
		__field(unsigned int, us)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->high_mrps = high_mrps;
		__entry->med_mrps = med_mrps;
		__entry->low_mrps = low_mrps;
		__entry->total_mrps = high_mrps + med_mrps + low_mrps;
		__entry->busy_percent = busy_percent;
		__entry->us = us;
	),
	TP_printk("dev=%s H=%lu M=%lu L=%lu T=%lu busy_pct=%u period=%u", __get_str(name), __entry->high_mrps,
		  __entry->med_mrps, __entry->low_mrps, __entry->total_mrps, __entry->busy_percent, __entry->us));

/* The argument is in MHz, but neither the field nor the printed text says so; a reader of freq=
   has to know the unit. */
TRACE_EVENT(cache_hwmon_update,
	TP_PROTO(const char *name, unsigned long freq_mhz),
	TP_ARGS(name, freq_mhz),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned long, freq)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->freq = freq_mhz;
	),
	TP_printk("dev=%s freq=%lu", __get_str(name), __entry->freq));

/* Records the raw counts inst and mem next to the values ratio, stall and wb given by the caller;
   ratio is not recomputed from them here. */
TRACE_EVENT(memlat_dev_meas,
	TP_PROTO(const char *name, unsigned int dev_id, unsigned long inst, unsigned long mem, unsigned long freq,
		 unsigned int stall, unsigned int wb, unsigned int ratio),
	TP_ARGS(name, dev_id, inst, mem, freq, stall, wb, ratio),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned int, dev_id)
		__field(unsigned long, inst)
		__field(unsigned long, mem)
		__field(unsigned long, freq)
		__field(unsigned int, stall)
		__field(unsigned int, wb)
		__field(unsigned int, ratio)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->dev_id = dev_id;
		__entry->inst = inst;
		__entry->mem = mem;
		__entry->freq = freq;
		__entry->stall = stall;
		__entry->wb = wb;
		__entry->ratio = ratio;
	),
	TP_printk("dev: %s, id=%u, inst=%lu, mem=%lu, freq=%lu, stall=%u, wb=%u, ratio=%u", __get_str(name),
		  __entry->dev_id, __entry->inst, __entry->mem, __entry->freq, __entry->stall, __entry->wb,
		  __entry->ratio));

/* Adds vote, the outcome, to the counts and frequency that led to it, and leaves out stall, wb and
   ratio; memlat_dev_meas has those under the same dev_id. */
TRACE_EVENT(memlat_dev_update,
	TP_PROTO(const char *name, unsigned int dev_id, unsigned long inst, unsigned long mem, unsigned long freq,
		 unsigned long vote),
	TP_ARGS(name, dev_id, inst, mem, freq, vote),
	TP_STRUCT__entry(
		__string(name, name)
		__field(unsigned int, dev_id)
		__field(unsigned long, inst)
		__field(unsigned long, mem)
		__field(unsigned long, freq)
		__field(unsigned long, vote)
	),
	TP_fast_assign(
		__assign_str(name, name);
		__entry->dev_id = dev_id;
		__entry->inst = inst;
		__entry->mem = mem;
		__entry->freq = freq;
		__entry->vote = vote;
	),
	TP_printk("dev: %s, id=%u, inst=%lu, mem=%lu, freq=%lu, vote=%lu", __get_str(name), __entry->dev_id,
		  __entry->inst, __entry->mem, __entry->freq, __entry->vote));

/* Logs the inputs of the governor for one CPU as they are passed in. flags is a bit set and so is
   printed in hexadecimal, while the other values are decimal. */
TRACE_EVENT(sugov_util_update,
	TP_PROTO(int cpu, unsigned long util, unsigned long avg_cap, unsigned long max_cap, unsigned long nl,
		 unsigned long pl, unsigned int rtgb, unsigned int flags),
	TP_ARGS(cpu, util, avg_cap, max_cap, nl, pl, rtgb, flags),
	TP_STRUCT__entry(
		__field(int, cpu)
		__field(unsigned long, util)
		__field(unsigned long, avg_cap)
		__field(unsigned long, max_cap)
		__field(unsigned long, nl)
		__field(unsigned long, pl)
		__field(unsigned int, rtgb)
		__field(unsigned int, flags)
	),
	TP_fast_assign(
		__entry->cpu = cpu;
		__entry->util = util;
		__entry->avg_cap = avg_cap;
		__entry->max_cap = max_cap;
		__entry->nl = nl;
		__entry->pl = pl;
		__entry->rtgb = rtgb;
		__entry->flags = flags;
	),
	TP_printk("cpu=%d util=%lu avg_cap=%lu max_cap=%lu nl=%lu pl=%lu rtgb=%u flags=0x%x", __entry->cpu,
		  __entry->util, __entry->avg_cap, __entry->max_cap, __entry->nl, __entry->pl, __entry->rtgb,
		  __entry->flags));

/* Logs the governor's result with the util and max behind it. util has meaning only against max:
   512 with a max of 1024 is half of the capacity. Read it with sugov_util_update to follow a
   decision from its inputs to the frequency. */
TRACE_EVENT(sugov_next_freq,
	TP_PROTO(unsigned int cpu, unsigned long util, unsigned long max, unsigned int freq),
	TP_ARGS(cpu, util, max, freq),
	TP_STRUCT__entry(
		__field(unsigned int, cpu)
		__field(unsigned long, util)
		__field(unsigned long, max)
		__field(unsigned int, freq)
	),
	TP_fast_assign(
		__entry->cpu = cpu;
		__entry->util = util;
		__entry->max = max;
		__entry->freq = freq;
	),
	TP_printk("cpu=%u util=%lu max=%lu freq=%u", __entry->cpu, __entry->util, __entry->max, __entry->freq));

#endif
