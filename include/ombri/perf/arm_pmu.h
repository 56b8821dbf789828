/* The ARM CPU PMU layer: one arm_pmu per CPU type, whose register-level callbacks a CPU
 * driver (drivers/perf/arm_pmuv3.cpp) fills and whose perf operations, counter arithmetic,
 * interrupts, hot-plug and probe live in drivers/perf/arm_pmu*.cpp. */
#ifndef OMBRI_PERF_ARM_PMU_H
#define OMBRI_PERF_ARM_PMU_H

#include <ombri/cpumask.h>
#include <ombri/interrupt.h>
#include <ombri/list.h>
#include <ombri/notifier.h>
#include <ombri/perf_event.h>
#include <ombri/spinlock_types.h>
#include <ombri/sysfs.h>
#include <ombri/types.h>

struct platform_device;
struct of_device_id;

#define ARMPMU_MAX_HWEVENTS 32

/* hw.flags: the event is counted on a 64-bit counter (or a chained pair). */
#define ARMPMU_EVT_64BIT 1

#define HW_OP_UNSUPPORTED 0xFFFF
#define CACHE_OP_UNSUPPORTED 0xFFFF

/* One CPU's counters: which events sit in them and which are taken. */
struct pmu_hw_events {
	struct perf_event *events[ARMPMU_MAX_HWEVENTS];
	unsigned long used_mask[1];
	raw_spinlock_t pmu_lock;
	struct arm_pmu *percpu_pmu;
	int irq;
};

enum armpmu_attr_groups {
	ARMPMU_ATTR_GROUP_COMMON,
	ARMPMU_ATTR_GROUP_EVENTS,
	ARMPMU_ATTR_GROUP_FORMATS,
	ARMPMU_NR_ATTR_GROUPS
};

struct arm_pmu {
	struct pmu pmu;
	struct cpumask supported_cpus;
	const char *name;
	irqreturn_t (*handle_irq)(struct arm_pmu *pmu);
	void (*enable)(struct perf_event *event);
	void (*disable)(struct perf_event *event);
	int (*get_event_idx)(struct pmu_hw_events *hw_events, struct perf_event *event);
	void (*clear_event_idx)(struct pmu_hw_events *hw_events, struct perf_event *event);
	int (*set_event_filter)(struct hw_perf_event *evt, struct perf_event_attr *attr);
	u64 (*read_counter)(struct perf_event *event);
	void (*write_counter)(struct perf_event *event, u64 val);
	void (*start)(struct arm_pmu *pmu);
	void (*stop)(struct arm_pmu *pmu);
	void (*reset)(void *pmu);
	int (*map_event)(struct perf_event *event);
	int (*filter_match)(struct perf_event *event);
	int num_events;
	bool secure_access;
	u64 pmceid_bitmap;
	u64 pmceid_ext_bitmap;
	struct platform_device *plat_device;
	struct pmu_hw_events *hw_events;
	struct hlist_node node;
	struct notifier_block cpu_pm_nb;
	const struct attribute_group *attr_groups[ARMPMU_NR_ATTR_GROUPS + 1];
	unsigned long acpi_cpuid;
};

#define to_arm_pmu(p) (container_of(p, struct arm_pmu, pmu))

typedef int (*armpmu_init_fn)(struct arm_pmu *);

struct pmu_probe_info {
	unsigned int cpuid;
	unsigned int mask;
	armpmu_init_fn init;
};

__BEGIN_DECLS
struct arm_pmu *armpmu_alloc(void);
struct arm_pmu *armpmu_alloc_atomic(void);
void armpmu_free(struct arm_pmu *pmu);
int armpmu_register(struct arm_pmu *pmu);
int armpmu_request_irq(int irq, int cpu);
void armpmu_free_irq(int irq, int cpu);
int armpmu_map_event(struct perf_event *event, const unsigned int (*event_map)[PERF_COUNT_HW_MAX],
		     const unsigned int (*cache_map)[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
						    [PERF_COUNT_HW_CACHE_RESULT_MAX],
		     u32 raw_event_mask);
int armpmu_event_set_period(struct perf_event *event);
u64 armpmu_event_update(struct perf_event *event);
int arm_pmu_device_probe(struct platform_device *pdev, const struct of_device_id *of_table,
			 const struct pmu_probe_info *probe_table);
int armpmu_hotplug_setup(void);
const char *perf_pmu_name(void);
int perf_num_counters(void);
/* The ARMv8 driver's platform driver, registered at the device level, and the CPU models
 * it binds (compatible string to initialiser). */
int armv8_pmu_driver_init(void);
extern const struct of_device_id armv8_pmu_of_device_ids[];
__END_DECLS

/* The per-CPU slots of this CPU. */
static inline struct pmu_hw_events *armpmu_hw_events_of(struct arm_pmu *pmu, int cpu) { return &pmu->hw_events[cpu]; }

#endif
