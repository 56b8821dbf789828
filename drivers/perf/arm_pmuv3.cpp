// The ARMv8 PMUv3 back end of the ARM PMU layer: probing the counters of a CPU type, the
// event maps of the CPU models, counter allocation with chained 64-bit pairs, privilege
// filters, counter programming and the overflow interrupt.
#include <ombri/bitops.h>
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/irq_work.h>
#include <ombri/of.h>
#include <ombri/perf/arm_pmu.h>
#include <ombri/perf/arm_pmuv3.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/smp.h>
#include <ombri/spinlock.h>
#include <ombri/sysfs.h>
#include <asm/arm_pmuv3.h>
#include <asm/page.h>
#include <asm/irq.h>

// Drives the PMUv3 registers through the callbacks that armv8_pmu_init installs in an arm_pmu. A
// device-tree match selects a model's init, which probes one of the PMU's CPUs for its counters
// and implemented events and sets the model's event mapping. Counters are claimed in a CPU's
// used_mask, and a 64-bit event outside the cycle counter takes two neighbouring ones and is filed
// under the upper. Enabling, disabling and the global switch change registers under that CPU's
// pmu_lock; the interrupt handler stops the PMU, handles each overflowed event and starts it
// again.
#define C(_x) PERF_COUNT_HW_CACHE_##_x

namespace {

// Index 0 is the cycle counter; index i >= 1 is event counter i - 1.
constexpr int ARMV8_IDX_CYCLE_COUNTER = 0;
constexpr int ARMV8_IDX_COUNTER0 = 1;

// The enable, interrupt and overflow registers share this layout. Index 1 is bit 0 and index 3 is
// bit 2, while the cycle counter's index 0 wraps through the mask to bit 31.
u32 armv8pmu_counter_bit(int idx) { return 1U << ((u32)(idx - ARMV8_IDX_COUNTER0) & 31); }
// Number for the counter selector; meant for event counters, not for the cycle counter's index 0.
u32 armv8pmu_hw_counter(int idx) { return (u32)(idx - ARMV8_IDX_COUNTER0); }

bool armv8pmu_event_is_64bit(struct perf_event *event) { return event->hw.flags & ARMPMU_EVT_64BIT; }
// The cycle counter is 64 bits wide by itself, so a 64-bit event there needs no partner. The
// answer depends on hw.idx, which must be set before this is asked.
bool armv8pmu_event_is_chained(struct perf_event *event)
{
	return armv8pmu_event_is_64bit(event) && event->hw.idx != ARMV8_IDX_CYCLE_COUNTER;
}
// num_events counts the cycle counter too: with six event counters it is 7, and indexes 0 to 6 are
// valid.
bool armv8pmu_counter_valid(struct arm_pmu *cpu_pmu, int idx) { return idx >= 0 && idx < cpu_pmu->num_events; }

// ---------------------------------------------------------------------------------------
// Event maps.

struct event_entry {
	int id;
	unsigned int event;
};

// The struct lets a constexpr function return the array by value; callers pass the address of v.
struct generic_map {
	unsigned int v[PERF_COUNT_HW_MAX];
};

// Every slot is first marked unsupported, because a slot left at zero would read as event 0, which
// is a real event. For constexpr maps an id out of range fails to compile.
template <size_t N> constexpr generic_map make_generic_map(const event_entry (&entries)[N])
{
	generic_map m{};
	for (auto &x : m.v)
		x = HW_OP_UNSUPPORTED;
	for (const auto &e : entries)
		m.v[e.id] = e.event;
	return m;
}

struct cache_entry {
	int cache, op, result;
	unsigned int event;
};

struct cache_map {
	unsigned int v[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX];
};

// Same scheme as make_generic_map, over three indexes.
template <size_t N> constexpr cache_map make_cache_map(const cache_entry (&entries)[N])
{
	cache_map m{};
	for (auto &a : m.v)
		for (auto &b : a)
			for (auto &x : b)
				x = CACHE_OP_UNSUPPORTED;
	for (const auto &e : entries)
		m.v[e.cache][e.op][e.result] = e.event;
	return m;
}

// Shared by all models. armpmu_map_event only looks the number up; __armv8_pmuv3_map_event then
// checks that the CPU implements it.
constexpr generic_map armv8_pmuv3_perf_map = make_generic_map({
	{PERF_COUNT_HW_CPU_CYCLES, ARMV8_PMUV3_PERFCTR_CPU_CYCLES},
	{PERF_COUNT_HW_INSTRUCTIONS, ARMV8_PMUV3_PERFCTR_INST_RETIRED},
	{PERF_COUNT_HW_CACHE_REFERENCES, ARMV8_PMUV3_PERFCTR_L1D_CACHE},
	{PERF_COUNT_HW_CACHE_MISSES, ARMV8_PMUV3_PERFCTR_L1D_CACHE_REFILL},
	{PERF_COUNT_HW_BRANCH_INSTRUCTIONS, ARMV8_PMUV3_PERFCTR_PC_WRITE_RETIRED},
	{PERF_COUNT_HW_BRANCH_MISSES, ARMV8_PMUV3_PERFCTR_BR_MIS_PRED},
	{PERF_COUNT_HW_BUS_CYCLES, ARMV8_PMUV3_PERFCTR_BUS_CYCLES},
	{PERF_COUNT_HW_STALLED_CYCLES_FRONTEND, ARMV8_PMUV3_PERFCTR_STALL_FRONTEND},
	{PERF_COUNT_HW_STALLED_CYCLES_BACKEND, ARMV8_PMUV3_PERFCTR_STALL_BACKEND},
});

// A miss is counted as a refill: an L1D read access is 0x04, l1d_cache in the sysfs list below,
// and its miss is 0x03, l1d_cache_refill. Write and prefetch operations have no entry here.
constexpr cache_map armv8_pmuv3_perf_cache_map = make_cache_map({
	{C(L1D), C(OP_READ), C(RESULT_ACCESS), 0x04},
	{C(L1D), C(OP_READ), C(RESULT_MISS), 0x03},
	{C(L1I), C(OP_READ), C(RESULT_ACCESS), 0x14},
	{C(L1I), C(OP_READ), C(RESULT_MISS), 0x01},
	{C(DTLB), C(OP_READ), C(RESULT_ACCESS), 0x25},
	{C(DTLB), C(OP_READ), C(RESULT_MISS), 0x05},
	{C(ITLB), C(OP_READ), C(RESULT_ACCESS), 0x26},
	{C(ITLB), C(OP_READ), C(RESULT_MISS), 0x02},
	{C(BPU), C(OP_READ), C(RESULT_ACCESS), 0x12},
	{C(BPU), C(OP_READ), C(RESULT_MISS), 0x10},
});

// The model maps are consulted after the common one, and fill in what it lacks or what the CPU
// does not report as implemented.
constexpr cache_map armv8_a53_perf_cache_map = make_cache_map({
	{C(L1D), C(OP_PREFETCH), C(RESULT_MISS), 0xc2},
	{C(NODE), C(OP_READ), C(RESULT_ACCESS), 0x60},
	{C(NODE), C(OP_WRITE), C(RESULT_ACCESS), 0x61},
});

// An L1D write access has no common event and gives 0x41. A read access first resolves to the
// common 0x04, and 0x40 is used where the CPU does not report that one.
constexpr cache_map armv8_a57_perf_cache_map = make_cache_map({
	{C(L1D), C(OP_READ), C(RESULT_ACCESS), 0x40},
	{C(L1D), C(OP_READ), C(RESULT_MISS), 0x42},
	{C(L1D), C(OP_WRITE), C(RESULT_ACCESS), 0x41},
	{C(L1D), C(OP_WRITE), C(RESULT_MISS), 0x43},
	{C(DTLB), C(OP_READ), C(RESULT_MISS), 0x4c},
	{C(DTLB), C(OP_WRITE), C(RESULT_MISS), 0x4d},
	{C(NODE), C(OP_READ), C(RESULT_ACCESS), 0x60},
	{C(NODE), C(OP_WRITE), C(RESULT_ACCESS), 0x61},
});

// Has no misses: an L1D read miss can still come from the common map, while a write miss is
// -ENOENT.
constexpr cache_map armv8_a73_perf_cache_map = make_cache_map({
	{C(L1D), C(OP_READ), C(RESULT_ACCESS), 0x40},
	{C(L1D), C(OP_WRITE), C(RESULT_ACCESS), 0x41},
});

// Adds prefetch events for both L1 caches, an operation the common map does not cover.
constexpr cache_map armv8_thunder_perf_cache_map = make_cache_map({
	{C(L1D), C(OP_READ), C(RESULT_ACCESS), 0x40},
	{C(L1D), C(OP_READ), C(RESULT_MISS), 0x42},
	{C(L1D), C(OP_WRITE), C(RESULT_ACCESS), 0x41},
	{C(L1D), C(OP_WRITE), C(RESULT_MISS), 0xe9},
	{C(L1D), C(OP_PREFETCH), C(RESULT_ACCESS), 0xea},
	{C(L1D), C(OP_PREFETCH), C(RESULT_MISS), 0xeb},
	{C(L1I), C(OP_PREFETCH), C(RESULT_ACCESS), 0xec},
	{C(L1I), C(OP_PREFETCH), C(RESULT_MISS), 0xed},
	{C(DTLB), C(OP_READ), C(RESULT_ACCESS), 0x4e},
	{C(DTLB), C(OP_READ), C(RESULT_MISS), 0x4c},
	{C(DTLB), C(OP_WRITE), C(RESULT_ACCESS), 0x4f},
	{C(DTLB), C(OP_WRITE), C(RESULT_MISS), 0x4d},
});

constexpr cache_map armv8_vulcan_perf_cache_map = make_cache_map({
	{C(L1D), C(OP_READ), C(RESULT_ACCESS), 0x40},
	{C(L1D), C(OP_READ), C(RESULT_MISS), 0x42},
	{C(L1D), C(OP_WRITE), C(RESULT_ACCESS), 0x41},
	{C(L1D), C(OP_WRITE), C(RESULT_MISS), 0x43},
	{C(DTLB), C(OP_READ), C(RESULT_ACCESS), 0x4e},
	{C(DTLB), C(OP_READ), C(RESULT_MISS), 0x4c},
	{C(DTLB), C(OP_WRITE), C(RESULT_ACCESS), 0x4f},
	{C(DTLB), C(OP_WRITE), C(RESULT_MISS), 0x4d},
	{C(NODE), C(OP_READ), C(RESULT_ACCESS), 0x60},
	{C(NODE), C(OP_WRITE), C(RESULT_ACCESS), 0x61},
});

// ---------------------------------------------------------------------------------------
// sysfs: the events the PMU implements and the layout of config.

struct armv8_event_attr {
	struct device_attribute attr;
	// Event number, used for the text shown and for the visibility test.
	u64 id;
};

// The perf tool reads this text as a term to put in config; id 0x11 prints as event=0x0011.
ssize_t armv8pmu_events_sysfs_show(struct device *, struct device_attribute *attr, char *page)
{
	auto *pmu_attr = container_of(attr, struct armv8_event_attr, attr);
	return snprintf(page, PAGE_SIZE, "event=0x%04llx\n", (unsigned long long)pmu_attr->id);
}

#define ARMV8_EVENT_ATTR(name, config) \
	{ __ATTR(name, 0444, armv8pmu_events_sysfs_show, nullptr), config }

// An entry's position has no meaning, as lookups go by id. Entries may describe events a given CPU
// lacks; the visibility callback hides those.
struct armv8_event_attr armv8_event_attrs[] = {
	ARMV8_EVENT_ATTR(sw_incr, 0x00),
	ARMV8_EVENT_ATTR(l1i_cache_refill, 0x01),
	ARMV8_EVENT_ATTR(l1i_tlb_refill, 0x02),
	ARMV8_EVENT_ATTR(l1d_cache_refill, 0x03),
	ARMV8_EVENT_ATTR(l1d_cache, 0x04),
	ARMV8_EVENT_ATTR(l1d_tlb_refill, 0x05),
	ARMV8_EVENT_ATTR(ld_retired, 0x06),
	ARMV8_EVENT_ATTR(st_retired, 0x07),
	ARMV8_EVENT_ATTR(inst_retired, 0x08),
	ARMV8_EVENT_ATTR(exc_taken, 0x09),
	ARMV8_EVENT_ATTR(exc_return, 0x0a),
	ARMV8_EVENT_ATTR(cid_write_retired, 0x0b),
	ARMV8_EVENT_ATTR(pc_write_retired, 0x0c),
	ARMV8_EVENT_ATTR(br_immed_retired, 0x0d),
	ARMV8_EVENT_ATTR(br_return_retired, 0x0e),
	ARMV8_EVENT_ATTR(unaligned_ldst_retired, 0x0f),
	ARMV8_EVENT_ATTR(br_mis_pred, 0x10),
	ARMV8_EVENT_ATTR(cpu_cycles, 0x11),
	ARMV8_EVENT_ATTR(br_pred, 0x12),
	ARMV8_EVENT_ATTR(mem_access, 0x13),
	ARMV8_EVENT_ATTR(l1i_cache, 0x14),
	ARMV8_EVENT_ATTR(l1d_cache_wb, 0x15),
	ARMV8_EVENT_ATTR(l2d_cache, 0x16),
	ARMV8_EVENT_ATTR(l2d_cache_refill, 0x17),
	ARMV8_EVENT_ATTR(l2d_cache_wb, 0x18),
	ARMV8_EVENT_ATTR(bus_access, 0x19),
	ARMV8_EVENT_ATTR(memory_error, 0x1a),
	ARMV8_EVENT_ATTR(inst_spec, 0x1b),
	ARMV8_EVENT_ATTR(ttbr_write_retired, 0x1c),
	ARMV8_EVENT_ATTR(bus_cycles, 0x1d),
	ARMV8_EVENT_ATTR(l1d_cache_allocate, 0x1f),
	ARMV8_EVENT_ATTR(l2d_cache_allocate, 0x20),
	ARMV8_EVENT_ATTR(br_retired, 0x21),
	ARMV8_EVENT_ATTR(br_mis_pred_retired, 0x22),
	ARMV8_EVENT_ATTR(stall_frontend, 0x23),
	ARMV8_EVENT_ATTR(stall_backend, 0x24),
	ARMV8_EVENT_ATTR(l1d_tlb, 0x25),
	ARMV8_EVENT_ATTR(l1i_tlb, 0x26),
	ARMV8_EVENT_ATTR(l2i_cache, 0x27),
	ARMV8_EVENT_ATTR(l2i_cache_refill, 0x28),
	ARMV8_EVENT_ATTR(l3d_cache_allocate, 0x29),
	ARMV8_EVENT_ATTR(l3d_cache_refill, 0x2a),
	ARMV8_EVENT_ATTR(l3d_cache, 0x2b),
	ARMV8_EVENT_ATTR(l3d_cache_wb, 0x2c),
	ARMV8_EVENT_ATTR(l2d_tlb_refill, 0x2d),
	ARMV8_EVENT_ATTR(l2i_tlb_refill, 0x2e),
	ARMV8_EVENT_ATTR(l2d_tlb, 0x2f),
	ARMV8_EVENT_ATTR(l2i_tlb, 0x30),
	ARMV8_EVENT_ATTR(remote_access, 0x31),
	ARMV8_EVENT_ATTR(ll_cache, 0x32),
	ARMV8_EVENT_ATTR(ll_cache_miss, 0x33),
	ARMV8_EVENT_ATTR(dtlb_walk, 0x34),
	ARMV8_EVENT_ATTR(itlb_walk, 0x35),
	ARMV8_EVENT_ATTR(ll_cache_rd, 0x36),
	ARMV8_EVENT_ATTR(ll_cache_miss_rd, 0x37),
	ARMV8_EVENT_ATTR(remote_access_rd, 0x38),
	ARMV8_EVENT_ATTR(sample_pop, 0x4000),
	ARMV8_EVENT_ATTR(sample_feed, 0x4001),
	ARMV8_EVENT_ATTR(sample_filtrate, 0x4002),
	ARMV8_EVENT_ATTR(sample_collision, 0x4003),
};
constexpr int ARMV8_NR_EVENT_ATTRS = sizeof(armv8_event_attrs) / sizeof(armv8_event_attrs[0]);
// Adding or removing an event means changing this number as well.
static_assert(ARMV8_NR_EVENT_ATTRS == 60, "the PMUv3 common events and the profiling events");

// The extra slot stays null and ends the list; armv8_event_attrs_fill sets the others.
struct attribute *armv8_pmuv3_event_attrs[ARMV8_NR_EVENT_ATTRS + 1];

// A name shows only for an event the CPU says it implements.
umode_t armv8pmu_event_attr_is_visible(struct kobject *kobj, struct attribute *attr, int)
{
	struct device *dev = kobj_to_dev(kobj);
	struct arm_pmu *cpu_pmu = to_arm_pmu(static_cast<struct pmu *>(dev_get_drvdata(dev)));
	auto *pmu_attr = container_of(attr, struct armv8_event_attr, attr.attr);
	// The range check comes first so that a large id is never used as a shift count.
	if (pmu_attr->id < ARMV8_PMUV3_MAX_COMMON_EVENTS && (cpu_pmu->pmceid_bitmap >> pmu_attr->id) & 1)
		return attr->mode;
	// Extended events have a bitmap of their own, indexed from their base number.
	if (pmu_attr->id >= ARMV8_PMUV3_EXT_COMMON_EVENT_BASE) {
		u64 id = pmu_attr->id - ARMV8_PMUV3_EXT_COMMON_EVENT_BASE;
		if (id < ARMV8_PMUV3_MAX_COMMON_EVENTS && (cpu_pmu->pmceid_ext_bitmap >> id) & 1)
			return attr->mode;
	}
	return 0;
}

struct attribute_group armv8_pmuv3_events_attr_group = {
	.name = "events",
	.is_visible = armv8pmu_event_attr_is_visible,
	.attrs = armv8_pmuv3_event_attrs,
};

// Tells the perf tool where the event= term goes: bits 0 to 15 of config.
ssize_t format_event_show(struct device *, struct device_attribute *, char *page)
{
	return snprintf(page, PAGE_SIZE, "config:0-15\n");
}
// The long term sets bit 0 of config1, which __armv8_pmuv3_map_event turns into a 64-bit event.
ssize_t format_long_show(struct device *, struct device_attribute *, char *page)
{
	return snprintf(page, PAGE_SIZE, "config1:0\n");
}
struct device_attribute format_attr_event = __ATTR(event, 0444, format_event_show, nullptr);
struct device_attribute format_attr_long = __ATTR(long, 0444, format_long_show, nullptr);
struct attribute *armv8_pmuv3_format_attrs[] = {&format_attr_event.attr, &format_attr_long.attr, nullptr};
struct attribute_group armv8_pmuv3_format_attr_group = {
	.name = "format",
	.is_visible = nullptr,
	.attrs = armv8_pmuv3_format_attrs,
};

// ---------------------------------------------------------------------------------------
// Counters.

u32 armv8pmu_pmcr_read() { return read_pmcr(); }
// The barrier comes first so that counter settings written earlier have taken effect before the
// control register changes.
void armv8pmu_pmcr_write(u32 val)
{
	val &= ARMV8_PMU_PMCR_MASK;
	pmu_isb();
	write_pmcr(val);
}

// Event counters are reached through a selector register. The barrier makes the selection
// effective before the access that follows, which would otherwise hit the counter selected
// previously.
void armv8pmu_select_counter(int idx)
{
	write_pmselr(armv8pmu_hw_counter(idx));
	pmu_isb();
}

u32 armv8pmu_read_evcntr(int idx)
{
	armv8pmu_select_counter(idx);
	return read_pmxevcntr();
}

void armv8pmu_write_evcntr(int idx, u32 value)
{
	armv8pmu_select_counter(idx);
	write_pmxevcntr(value);
}

void armv8pmu_write_evtype(int idx, u32 val)
{
	armv8pmu_select_counter(idx);
	write_pmxevtyper(val & ARMV8_PMU_EVTYPE_MASK);
}

// Returns the raw value, which armpmu_event_update masks to the event's width. An invalid index,
// such as the -1 of an event without a counter, is logged and reads as 0.
u64 armv8pmu_read_counter(struct perf_event *event)
{
	struct arm_pmu *cpu_pmu = to_arm_pmu(event->pmu);
	int idx = event->hw.idx;
	if (!armv8pmu_counter_valid(cpu_pmu, idx)) {
		pr_err("CPU%u reading wrong counter %d\n", smp_processor_id(), idx);
		return 0;
	}
	if (idx == ARMV8_IDX_CYCLE_COUNTER)
		return read_pmccntr();
	// The event's own index holds the upper 32 bits: 1 there and 5 in the counter below give
	// 0x100000005.
	if (armv8pmu_event_is_chained(event))
		return ((u64)armv8pmu_read_evcntr(idx) << 32) | armv8pmu_read_evcntr(idx - 1);
	return armv8pmu_read_evcntr(idx);
}

void armv8pmu_write_counter(struct perf_event *event, u64 value)
{
	struct arm_pmu *cpu_pmu = to_arm_pmu(event->pmu);
	int idx = event->hw.idx;
	if (!armv8pmu_counter_valid(cpu_pmu, idx)) {
		pr_err("CPU%u writing wrong counter %d\n", smp_processor_id(), idx);
		return;
	}
	if (idx == ARMV8_IDX_CYCLE_COUNTER) {
		// A 32-bit cycles event wraps after 2^32 cycles, as an event counter would.
		if (!armv8pmu_event_is_64bit(event))
			value |= 0xffffffff00000000ULL;
		// For 1000 cycles to go, 0xFFFFFC18 has become 0xFFFFFFFFFFFFFC18, which overflows the
		// 64-bit counter after the same 1000 cycles.
		write_pmccntr(value);
	} else if (armv8pmu_event_is_chained(event)) {
		// The reverse of the split in armv8pmu_read_counter: upper half at idx, lower half just
		// below it.
		armv8pmu_write_evcntr(idx, (u32)(value >> 32));
		armv8pmu_write_evcntr(idx - 1, (u32)value);
	} else {
		armv8pmu_write_evcntr(idx, (u32)value);
	}
}

// Programs what the counter counts and at which privilege levels, both taken from config_base.
void armv8pmu_write_event_type(struct perf_event *event)
{
	struct hw_perf_event *hwc = &event->hw;
	int idx = hwc->idx;
	if (armv8pmu_event_is_chained(event)) {
		// The lower counter counts the real event with the user's filter, and the upper one counts
		// its overflows. The upper one carries no exclusion, because the lower has already
		// filtered and every carry must be counted.
		u32 chain_evt = ARMV8_PMUV3_PERFCTR_CHAIN | ARMV8_PMU_INCLUDE_EL2;
		armv8pmu_write_evtype(idx - 1, (u32)hwc->config_base);
		armv8pmu_write_evtype(idx, chain_evt);
	} else if (idx == ARMV8_IDX_CYCLE_COUNTER) {
		// The cycle counter has its own filter register and does not go through the selector.
		write_pmccfiltr((u32)hwc->config_base & ARMV8_PMU_EVTYPE_MASK);
	} else {
		armv8pmu_write_evtype(idx, (u32)hwc->config_base);
	}
}

// These registers act on the bits written as 1 and leave the rest alone, so one counter changes
// without reading the others' state.
void armv8pmu_enable_counter(int idx) { write_pmcntenset(armv8pmu_counter_bit(idx)); }
void armv8pmu_disable_counter(int idx) { write_pmcntenclr(armv8pmu_counter_bit(idx)); }
void armv8pmu_enable_intens(int idx) { write_pmintenset(armv8pmu_counter_bit(idx)); }
void armv8pmu_disable_intens(int idx)
{
	write_pmintenclr(armv8pmu_counter_bit(idx));
	// The interrupt must be off before its overflow flag is cleared.
	pmu_isb();
	// A stale overflow of the counter must not interrupt its next user.
	write_pmovsclr(armv8pmu_counter_bit(idx));
	pmu_isb();
}

void armv8pmu_enable_event_counter(struct perf_event *event)
{
	int idx = event->hw.idx;
	// The lower half of a chain counts first, so the upper one never misses its carry.
	if (armv8pmu_event_is_chained(event))
		armv8pmu_enable_counter(idx - 1);
	// The barrier makes the lower half's enable take effect before the upper half's write.
	pmu_isb();
	armv8pmu_enable_counter(idx);
}

// The reverse of the enable order: the upper half stops first, then the lower.
void armv8pmu_disable_event_counter(struct perf_event *event)
{
	int idx = event->hw.idx;
	armv8pmu_disable_counter(idx);
	if (armv8pmu_event_is_chained(event))
		armv8pmu_disable_counter(idx - 1);
}

// Expects the index to be assigned and the start value written, as armpmu_start does. The counter
// is off while its event type changes, so nothing is counted under a half-made setting, and it is
// turned on last.
void armv8pmu_enable_event(struct perf_event *event)
{
	struct arm_pmu *cpu_pmu = to_arm_pmu(event->pmu);
	struct pmu_hw_events *events = armpmu_hw_events_of(cpu_pmu, (int)smp_processor_id());
	unsigned long flags;
	raw_spin_lock_irqsave(&events->pmu_lock, flags);
	armv8pmu_disable_event_counter(event);
	armv8pmu_write_event_type(event);
	// For a pair only the upper counter interrupts; the lower one overflowing is an ordinary
	// carry.
	armv8pmu_enable_intens(event->hw.idx);
	armv8pmu_enable_event_counter(event);
	raw_spin_unlock_irqrestore(&events->pmu_lock, flags);
}

// Once the counter is off, the interrupt goes off too and a pending overflow flag is dropped,
// leaving the counter ready for another event.
void armv8pmu_disable_event(struct perf_event *event)
{
	struct arm_pmu *cpu_pmu = to_arm_pmu(event->pmu);
	struct pmu_hw_events *events = armpmu_hw_events_of(cpu_pmu, (int)smp_processor_id());
	unsigned long flags;
	raw_spin_lock_irqsave(&events->pmu_lock, flags);
	armv8pmu_disable_event_counter(event);
	armv8pmu_disable_intens(event->hw.idx);
	raw_spin_unlock_irqrestore(&events->pmu_lock, flags);
}

// Sets the global switch and leaves the counters' own enable bits as they are. The lock covers the
// read and write back of the control register.
void armv8pmu_start(struct arm_pmu *cpu_pmu)
{
	struct pmu_hw_events *events = armpmu_hw_events_of(cpu_pmu, (int)smp_processor_id());
	unsigned long flags;
	raw_spin_lock_irqsave(&events->pmu_lock, flags);
	armv8pmu_pmcr_write(armv8pmu_pmcr_read() | ARMV8_PMU_PMCR_E);
	raw_spin_unlock_irqrestore(&events->pmu_lock, flags);
}

// Freezes all counters at once without losing their values or their own enable bits.
void armv8pmu_stop(struct arm_pmu *cpu_pmu)
{
	struct pmu_hw_events *events = armpmu_hw_events_of(cpu_pmu, (int)smp_processor_id());
	unsigned long flags;
	raw_spin_lock_irqsave(&events->pmu_lock, flags);
	armv8pmu_pmcr_write(armv8pmu_pmcr_read() & ~ARMV8_PMU_PMCR_E);
	raw_spin_unlock_irqrestore(&events->pmu_lock, flags);
}

// Runs on the CPU whose counters overflowed. It takes and clears the overflow flags, then for each
// flagged event updates the count, reloads the period and, if a period has ended, hands a sample
// to the perf core. With no flag set the interrupt was not this PMU's.
irqreturn_t armv8pmu_handle_irq(struct arm_pmu *cpu_pmu)
{
	struct pmu_hw_events *cpuc = armpmu_hw_events_of(cpu_pmu, (int)smp_processor_id());
	u32 pmovsr = read_pmovsclr() & ARMV8_PMU_OVSR_MASK;
	// Clears exactly the flags just read, so a counter that overflows after the read keeps its
	// flag and interrupts again.
	write_pmovsclr(pmovsr);
	if (!pmovsr)
		return IRQ_NONE;
	struct pt_regs *regs = get_irq_regs();
	// One stop for all counters: their values stay put while each one is handled.
	armv8pmu_stop(cpu_pmu);
	for (int idx = 0; idx < cpu_pmu->num_events; idx++) {
		struct perf_event *event = cpuc->events[idx];
		// The lower half of a pair has no entry, so its flag is passed over here.
		if (!event)
			continue;
		if (!(pmovsr & armv8pmu_counter_bit(idx)))
			continue;
		struct hw_perf_event *hwc = &event->hw;
		// The order matters: this takes the elapsed events off period_left, and
		// armpmu_event_set_period below then judges whether the period is over.
		armpmu_event_update(event);
		struct perf_sample_data data;
		perf_sample_data_init(&data, 0, hwc->last_period);
		// A period longer than half the counter's range runs in pieces. For 3,000,000,000 on a
		// 32-bit event, the first overflow comes after 2,147,483,647 and leaves 852,516,353 to go,
		// so there is no sample yet.
		if (!armpmu_event_set_period(event))
			continue;
		// A nonzero result asks for the event to stop, for example when it is throttled.
		if (perf_event_overflow(event, &data, regs))
			cpu_pmu->disable(event);
	}
	armv8pmu_start(cpu_pmu);
	// Runs work that overflow handling may have queued, such as wakeups, now instead of later.
	irq_work_run();
	return IRQ_HANDLED;
}

// Claims the lowest free event counter. Testing and setting in one step makes the claim itself,
// and the mask may equally be the scratch one of validate_group.
int armv8pmu_get_single_idx(struct pmu_hw_events *cpuc, struct arm_pmu *cpu_pmu)
{
	for (int idx = ARMV8_IDX_COUNTER0; idx < cpu_pmu->num_events; idx++)
		if (!test_and_set_bit((unsigned long)idx, cpuc->used_mask))
			return idx;
	return -EAGAIN;
}

// With seven counters in all, tries indexes 2, 4 and 6, paired with 1, 3 and 5. Single events can
// split the pairs, so this may fail with -EAGAIN although two counters are free.
int armv8pmu_get_chain_idx(struct pmu_hw_events *cpuc, struct arm_pmu *cpu_pmu)
{
	// A pair is an even hardware counter and the odd one above it; the event sits in
	// the upper one.
	for (int idx = ARMV8_IDX_COUNTER0 + 1; idx < cpu_pmu->num_events; idx += 2) {
		if (!test_and_set_bit((unsigned long)idx, cpuc->used_mask)) {
			if (!test_and_set_bit((unsigned long)(idx - 1), cpuc->used_mask))
				return idx;
			// The lower half is taken, so the upper one is given back for a single event to use.
			clear_bit((unsigned long)idx, cpuc->used_mask);
		}
	}
	return -EAGAIN;
}

// Cycles go to the dedicated counter if it is free, sparing the event counters and, for a 64-bit
// event, a whole pair. A second cycles event falls through to the event counters. The event number
// is read from config_base, which must be complete by now.
int armv8pmu_get_event_idx(struct pmu_hw_events *cpuc, struct perf_event *event)
{
	struct arm_pmu *cpu_pmu = to_arm_pmu(event->pmu);
	unsigned long evtype = event->hw.config_base & ARMV8_PMU_EVTYPE_EVENT;
	if (evtype == ARMV8_PMUV3_PERFCTR_CPU_CYCLES)
		if (!test_and_set_bit(ARMV8_IDX_CYCLE_COUNTER, cpuc->used_mask))
			return ARMV8_IDX_CYCLE_COUNTER;
	if (armv8pmu_event_is_64bit(event))
		return armv8pmu_get_chain_idx(cpuc, cpu_pmu);
	return armv8pmu_get_single_idx(cpuc, cpu_pmu);
}

// Must run while hw.idx still names the counter: the index also tells whether a second bit is to
// be released.
void armv8pmu_clear_event_idx(struct pmu_hw_events *cpuc, struct perf_event *event)
{
	int idx = event->hw.idx;
	clear_bit((unsigned long)idx, cpuc->used_mask);
	if (armv8pmu_event_is_chained(event))
		clear_bit((unsigned long)(idx - 1), cpuc->used_mask);
}

// Translates the exclude flags into filter bits. The result replaces config_base, so the caller
// has to add the event number afterwards.
int armv8pmu_set_event_filter(struct hw_perf_event *event, struct perf_event_attr *attr)
{
	unsigned long config_base = 0;
	// The counters cannot tell the idle loop from other kernel code.
	if (attr->exclude_idle)
		return -EPERM;
	// Here the kernel itself runs at EL2, so counting it means including EL2, and EL1 is left to
	// guests. An event excluding the kernel therefore does not set the EL2 bit.
	if (pmu_kernel_in_hyp_mode()) {
		if (!attr->exclude_kernel && !attr->exclude_host)
			config_base |= ARMV8_PMU_INCLUDE_EL2;
		if (attr->exclude_guest)
			config_base |= ARMV8_PMU_EXCLUDE_EL1;
		if (attr->exclude_host)
			config_base |= ARMV8_PMU_EXCLUDE_EL0;
	} else {
		// Here the kernel runs at EL1, and EL2 belongs to the hypervisor.
		if (!attr->exclude_hv && !attr->exclude_host)
			config_base |= ARMV8_PMU_INCLUDE_EL2;
	}
	if (attr->exclude_kernel)
		config_base |= ARMV8_PMU_EXCLUDE_EL1;
	if (attr->exclude_user)
		config_base |= ARMV8_PMU_EXCLUDE_EL0;
	event->config_base = config_base;
	return 0;
}

// The chain event has meaning only in the upper half of a pair, so an event asking for it directly
// is never scheduled.
int armv8pmu_filter_match(struct perf_event *event)
{
	unsigned long evtype = event->hw.config_base & ARMV8_PMU_EVTYPE_EVENT;
	return evtype != ARMV8_PMUV3_PERFCTR_CHAIN;
}

// Affects the CPU it runs on, so the hot-plug and power-management hooks call it there. The
// control register is written without the enable bit, and the PMU stays stopped until
// armv8pmu_start.
void armv8pmu_reset(void *info)
{
	struct arm_pmu *cpu_pmu = static_cast<struct arm_pmu *>(info);
	for (int idx = ARMV8_IDX_CYCLE_COUNTER; idx < cpu_pmu->num_events; ++idx) {
		armv8pmu_disable_counter(idx);
		armv8pmu_disable_intens(idx);
	}
	// Counters from zero, and a cycle counter that overflows at 64 bits.
	armv8pmu_pmcr_write(ARMV8_PMU_PMCR_P | ARMV8_PMU_PMCR_C | ARMV8_PMU_PMCR_LC);
}

// Maps in two passes: first through the common tables, accepting a number the CPU reports as
// implemented, then through the model's own. Raw numbers come back unchanged from the second pass,
// so they are accepted even when the CPU does not report them.
int __armv8_pmuv3_map_event(struct perf_event *event, const unsigned int (*extra_event_map)[PERF_COUNT_HW_MAX],
			    const unsigned int (*extra_cache_map)[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
								 [PERF_COUNT_HW_CACHE_RESULT_MAX])
{
	struct arm_pmu *armpmu = to_arm_pmu(event->pmu);
	int hw_event_id = armpmu_map_event(event, &armv8_pmuv3_perf_map.v, &armv8_pmuv3_perf_cache_map.v,
					   ARMV8_PMU_EVTYPE_EVENT);
	// Set before either return, so it holds for events from both passes; __hw_perf_event_init has
	// cleared the flags before its call.
	if (event->attr.config1 & 0x1)
		event->hw.flags |= ARMPMU_EVT_64BIT;
	// A common event the CPU implements needs no model table.
	if (hw_event_id > 0 && hw_event_id < ARMV8_PMUV3_MAX_COMMON_EVENTS &&
	    ((armpmu->pmceid_bitmap >> hw_event_id) & 1))
		return hw_event_id;
	return armpmu_map_event(event, extra_event_map, extra_cache_map, ARMV8_PMU_EVTYPE_EVENT);
}

int armv8_pmuv3_map_event(struct perf_event *event) { return __armv8_pmuv3_map_event(event, nullptr, nullptr); }
int armv8_a53_map_event(struct perf_event *event)
{
	return __armv8_pmuv3_map_event(event, nullptr, &armv8_a53_perf_cache_map.v);
}
int armv8_a57_map_event(struct perf_event *event)
{
	return __armv8_pmuv3_map_event(event, nullptr, &armv8_a57_perf_cache_map.v);
}
int armv8_a73_map_event(struct perf_event *event)
{
	return __armv8_pmuv3_map_event(event, nullptr, &armv8_a73_perf_cache_map.v);
}
int armv8_thunder_map_event(struct perf_event *event)
{
	return __armv8_pmuv3_map_event(event, nullptr, &armv8_thunder_perf_cache_map.v);
}
int armv8_vulcan_map_event(struct perf_event *event)
{
	return __armv8_pmuv3_map_event(event, nullptr, &armv8_vulcan_perf_cache_map.v);
}

// ---------------------------------------------------------------------------------------
// Probe.

struct armv8pmu_probe_info {
	struct arm_pmu *pmu;
	// Stays false unless the probed CPU has a usable PMU, which the call's own return value does
	// not tell.
	bool present;
};

// Runs on one of the PMU's CPUs, because the registers it reads describe the CPU executing it.
void __armv8pmu_probe_pmu(void *info)
{
	auto *probe = static_cast<struct armv8pmu_probe_info *>(info);
	struct arm_pmu *cpu_pmu = probe->pmu;
	// PMUVer is signed: 0xF is an implementation-defined PMU, not these counters.
	int pmuver = (int)((read_pmuver_reg() >> ID_AA64DFR0_PMUVER_SHIFT) & 0xf);
	// Extends the sign of the four bits: 0xF becomes -1 and is refused below together with 0,
	// which means no PMU.
	if (pmuver >= 8)
		pmuver -= 16;
	if (pmuver < 1)
		return;
	probe->present = true;
	cpu_pmu->num_events = (int)((read_pmcr() >> ARMV8_PMU_PMCR_N_SHIFT) & ARMV8_PMU_PMCR_N_MASK);
	// One more for the cycle counter, which the register's number leaves out: 6 becomes 7.
	cpu_pmu->num_events += 1;
	u64 pmceid0 = read_pmceid0(), pmceid1 = read_pmceid1();
	// The low halves of the two registers form one map of events 0 to 63. Event 0x23, for example,
	// is bit 3 of the second register and bit 35 here.
	cpu_pmu->pmceid_bitmap = (pmceid0 & 0xffffffffULL) | ((pmceid1 & 0xffffffffULL) << 32);
	// The high halves describe the extended events in the same way.
	cpu_pmu->pmceid_ext_bitmap = (pmceid0 >> 32) | ((pmceid1 >> 32) << 32);
}

// The answer of one CPU stands for all in the mask. The final 1 waits for the call to finish, as
// probe lives on this stack.
int armv8pmu_probe_pmu(struct arm_pmu *cpu_pmu)
{
	struct armv8pmu_probe_info probe = {cpu_pmu, false};
	int ret = smp_call_function_any(&cpu_pmu->supported_cpus, __armv8pmu_probe_pmu, &probe, 1);
	if (ret)
		return ret;
	return probe.present ? 0 : -ENODEV;
}

// Runs for each PMU initialised and writes the same pointers every time.
void armv8_event_attrs_fill()
{
	for (int i = 0; i < ARMV8_NR_EVENT_ATTRS; i++)
		armv8_pmuv3_event_attrs[i] = &armv8_event_attrs[i].attr.attr;
}

// Probes first, so a CPU without the PMU leaves the callbacks unset. The attribute groups are
// shared by all PMUs, and visibility is decided from each PMU's own bitmaps.
int armv8_pmu_init(struct arm_pmu *cpu_pmu, const char *name, int (*map_event)(struct perf_event *))
{
	int ret = armv8pmu_probe_pmu(cpu_pmu);
	if (ret)
		return ret;
	cpu_pmu->handle_irq = armv8pmu_handle_irq;
	cpu_pmu->enable = armv8pmu_enable_event;
	cpu_pmu->disable = armv8pmu_disable_event;
	cpu_pmu->read_counter = armv8pmu_read_counter;
	cpu_pmu->write_counter = armv8pmu_write_counter;
	cpu_pmu->get_event_idx = armv8pmu_get_event_idx;
	cpu_pmu->clear_event_idx = armv8pmu_clear_event_idx;
	cpu_pmu->start = armv8pmu_start;
	cpu_pmu->stop = armv8pmu_stop;
	cpu_pmu->reset = armv8pmu_reset;
	cpu_pmu->set_event_filter = armv8pmu_set_event_filter;
	cpu_pmu->filter_match = armv8pmu_filter_match;
	cpu_pmu->name = name;
	cpu_pmu->map_event = map_event;
	armv8_event_attrs_fill();
	cpu_pmu->attr_groups[ARMPMU_ATTR_GROUP_EVENTS] = &armv8_pmuv3_events_attr_group;
	cpu_pmu->attr_groups[ARMPMU_ATTR_GROUP_FORMATS] = &armv8_pmuv3_format_attr_group;
	return 0;
}

// Each model's init differs only in the name it registers and the mapping function it installs.
#define ARMV8_PMU_MODEL(fn, name, map)                                              \
	int fn(struct arm_pmu *cpu_pmu) { return armv8_pmu_init(cpu_pmu, name, map); }

// Models without a cache map of their own use armv8_pmuv3_map_event. The A35 shares the A53's map
// and the A72 the A57's.
ARMV8_PMU_MODEL(armv8_pmuv3_init, "armv8_pmuv3", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_a34_pmu_init, "armv8_cortex_a34", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_a35_pmu_init, "armv8_cortex_a35", armv8_a53_map_event)
ARMV8_PMU_MODEL(armv8_a53_pmu_init, "armv8_cortex_a53", armv8_a53_map_event)
ARMV8_PMU_MODEL(armv8_a55_pmu_init, "armv8_cortex_a55", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_a57_pmu_init, "armv8_cortex_a57", armv8_a57_map_event)
ARMV8_PMU_MODEL(armv8_a65_pmu_init, "armv8_cortex_a65", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_a72_pmu_init, "armv8_cortex_a72", armv8_a57_map_event)
ARMV8_PMU_MODEL(armv8_a73_pmu_init, "armv8_cortex_a73", armv8_a73_map_event)
ARMV8_PMU_MODEL(armv8_a75_pmu_init, "armv8_cortex_a75", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_a76_pmu_init, "armv8_cortex_a76", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_a77_pmu_init, "armv8_cortex_a77", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_e1_pmu_init, "armv8_neoverse_e1", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_n1_pmu_init, "armv8_neoverse_n1", armv8_pmuv3_map_event)
ARMV8_PMU_MODEL(armv8_thunder_pmu_init, "armv8_cavium_thunder", armv8_thunder_map_event)
ARMV8_PMU_MODEL(armv8_vulcan_pmu_init, "armv8_brcm_vulcan", armv8_vulcan_map_event)

#define ARMV8_PMU_OF(compat, fn) {.compatible = compat, .data = (const void *)(armpmu_init_fn)fn}

} // namespace

// The data field holds the init function that arm_pmu_device_probe calls on a match, so each entry
// must have one. The empty entry ends the table.
const struct of_device_id armv8_pmu_of_device_ids[] = {
	ARMV8_PMU_OF("arm,armv8-pmuv3", armv8_pmuv3_init),
	ARMV8_PMU_OF("arm,cortex-a34-pmu", armv8_a34_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a35-pmu", armv8_a35_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a53-pmu", armv8_a53_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a55-pmu", armv8_a55_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a57-pmu", armv8_a57_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a65-pmu", armv8_a65_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a72-pmu", armv8_a72_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a73-pmu", armv8_a73_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a75-pmu", armv8_a75_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a76-pmu", armv8_a76_pmu_init),
	ARMV8_PMU_OF("arm,cortex-a77-pmu", armv8_a77_pmu_init),
	ARMV8_PMU_OF("arm,neoverse-e1-pmu", armv8_e1_pmu_init),
	ARMV8_PMU_OF("arm,neoverse-n1-pmu", armv8_n1_pmu_init),
	ARMV8_PMU_OF("cavium,thunder-pmu", armv8_thunder_pmu_init),
	ARMV8_PMU_OF("brcm,vulcan-pmu", armv8_vulcan_pmu_init),
	{},
};

namespace {
// Passes no ID table, so a device that matches no compatible string fails with -ENODEV.
int armv8_pmu_device_probe(struct platform_device *pdev)
{
	return arm_pmu_device_probe(pdev, armv8_pmu_of_device_ids, nullptr);
}

// There is no remove callback, and suppressing the bind attributes keeps user space from unbinding
// the driver through sysfs.
struct platform_driver armv8_pmu_driver = {
	.probe = armv8_pmu_device_probe,
	.driver =
		{
			.name = "armv8-pmu",
			.suppress_bind_attrs = true,
			.of_match_table = armv8_pmu_of_device_ids,
		},
};
} // namespace

int armv8_pmu_driver_init(void) { return platform_driver_register(&armv8_pmu_driver); }
device_initcall(armv8_pmu_driver_init);
