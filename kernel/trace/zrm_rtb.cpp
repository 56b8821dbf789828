// The register trace buffer: each CPU writes 40-byte records into its own interleaved slots of
// one uncached array, with no lock, so that the last register accesses, interrupts and
// context switches before a hang or crash survive in the dump.
#include "zrm_rtb_internal.h"

#include <asm/barrier.h>
#include <ombri/arm_arch_timer.h>
#include <ombri/atomic.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/dma-mapping.h>
#include <ombri/errno.h>
#include <ombri/export.h>
#include <ombri/init.h>
#include <ombri/ioport.h>
#include <ombri/log2.h>
#include <ombri/moduleparam.h>
#include <ombri/notifier.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/platform_device.h>
#include <ombri/printk.h>
#include <ombri/sched_clock.h>
#include <ombri/string.h>
#include <ombri/zrm_minidump.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "zrm_rtb."

// Logging is on by default and lets only log-buffer records through.
struct rtb_state zrm_rtb = {
	.rtb = nullptr,
	.phys = 0,
	.entry_count = 0,
	.size = 0,
	.enabled = 1,
	.initialized = 0,
	.filter = 1u << LOGK_LOGBUF,
	.step = 1,
};

module_param_named(enable, zrm_rtb.enabled, int, 0644);
module_param_named(filter, zrm_rtb.filter, uint, 0644);

namespace {

constexpr int RTB_MAX_SIZE = 1 << 20;

DEFINE_PER_CPU(atomic_t, rtb_cpu_index);

bool rtb_event_logged(enum logk_event_type log_type)
{
	return __atomic_load_n(&zrm_rtb.initialized, __ATOMIC_ACQUIRE) &&
	       __atomic_load_n(&zrm_rtb.enabled, __ATOMIC_RELAXED) &&
	       (__atomic_load_n(&zrm_rtb.filter, __ATOMIC_RELAXED) & (1u << ((unsigned int)log_type & 31)));
}

u64 rtb_counter(void) { return arch_timer_read_counter ? arch_timer_read_counter() : 0; }

void rtb_write(u32 idx, unsigned int log_type, u64 caller, u64 data)
{
	// The slot is plain (uncached) memory that only this CPU's sequence reaches.
	struct rtb_record *r = &zrm_rtb.rtb[idx & (u32)(zrm_rtb.entry_count - 1)];
	r->sentinel[0] = 0xff;
	r->sentinel[1] = 0xaa;
	r->sentinel[2] = 0xff;
	r->log_type = (u8)log_type;
	r->caller = caller;
	r->idx = idx;
	r->data = data;
	r->timestamp = sched_clock();
	r->cycle_count = rtb_counter();
	dsb(sy);
}

u32 rtb_take_index(atomic_t *index)
{
	int step = zrm_rtb.step;
	return (u32)(atomic_fetch_add(step, index));
}

u32 rtb_next_index(void)
{
	atomic_t *index = this_cpu_ptr(&rtb_cpu_index);
	u32 i = rtb_take_index(index);
	int mask = zrm_rtb.entry_count - 1;
	// This CPU's sequence came round to the start of the array: its first slot of the new
	// round says when, so a reader can tell old records from new.
	if ((int)(i & (u32)mask) - (int)((i - (u32)zrm_rtb.step) & (u32)mask) < 0) {
		u64 now = sched_clock();
		rtb_write(i, LOGK_TIMESTAMP | LOGTYPE_NOPC, (u32)now, now >> 32);
		i = rtb_take_index(index);
	}
	return i;
}

int rtb_panic(struct notifier_block *, unsigned long, void *)
{
	__atomic_store_n(&zrm_rtb.enabled, 0, __ATOMIC_RELAXED);
	return NOTIFY_DONE;
}

struct notifier_block rtb_panic_blk = {
	.notifier_call = rtb_panic,
	.priority = 0x7fffffff,
};

int rtb_region_size(struct platform_device *pdev, u32 *size)
{
	struct device_node *np = pdev->dev.of_node;
	if (!np) {
		auto *pdata = static_cast<struct zrm_rtb_platform_data *>(dev_get_platdata(&pdev->dev));
		if (!pdata)
			return -EINVAL;
		*size = pdata->size;
		return 0;
	}
	struct device_node *pnode = of_parse_phandle(np, "ombri,contiguous-region", 0);
	if (!pnode)
		return of_property_read_u32(np, "bnqe,rtb-size", size);
	struct resource r;
	int ret = of_address_to_resource(pnode, 0, &r);
	of_node_put(pnode);
	if (ret)
		return -EINVAL;
	u64 bytes = r.end - r.start + 1;
	*size = bytes > 0xffffffffULL ? 0xffffffffu : (u32)bytes;
	return 0;
}

} // namespace

int uncached_logk_pc(enum logk_event_type log_type, void *caller, void *data)
{
	if (!rtb_event_logged(log_type))
		return 0;
	u32 i = rtb_next_index();
	rtb_write(i, (unsigned int)log_type, (u64)(unsigned long)caller, (u64)(unsigned long)data);
	return 1;
}
EXPORT_SYMBOL(uncached_logk_pc);

int uncached_logk(enum logk_event_type log_type, void *data)
{
	return uncached_logk_pc(log_type, __builtin_return_address(0), data);
}
EXPORT_SYMBOL(uncached_logk);

int zrm_rtb_probe(struct platform_device *pdev)
{
	// One buffer a system: a second device would take over the state and register the
	// panic notifier twice.
	if (__atomic_load_n(&zrm_rtb.initialized, __ATOMIC_ACQUIRE))
		return -EBUSY;
	u32 size;
	int ret = rtb_region_size(pdev, &size);
	if (ret)
		return ret;
	if (size < 1 || size > RTB_MAX_SIZE)
		return -EINVAL;
	// CPU c owns the slots congruent to c modulo the step, which takes a step that divides
	// the (power-of-two) entry count: the CPU count rounded up to a power of two. A region
	// with fewer entries than that would give two CPUs the same slot.
	int step = (int)roundup_pow_of_two(num_possible_cpus());
	int entries = (int)(size / sizeof(struct rtb_record));
	if (entries < step) {
		dev_err(&pdev->dev, "%d entries cannot keep %d CPUs apart\n", entries, step);
		return -EINVAL;
	}
	entries = (int)rounddown_pow_of_two((unsigned long)entries);

	dma_addr_t phys;
	void *region = dma_alloc_coherent(&pdev->dev, size, &phys, GFP_KERNEL);
	if (!region)
		return -ENOMEM;
	memset(region, 0, size);
	zrm_rtb.rtb = static_cast<struct rtb_record *>(region);
	zrm_rtb.phys = phys;
	zrm_rtb.size = (int)size;
	zrm_rtb.entry_count = entries;

	struct md_region md = {};
	memcpy(md.name, "KRTB_BUF", sizeof("KRTB_BUF"));
	md.virt_addr = (u64)(unsigned long)region;
	md.phys_addr = phys;
	md.size = size;
	if (zrm_minidump_add_region(&md) < 0)
		pr_info("Failed to add RTB in Minidump\n");

	int cpu;
	for_each_possible_cpu(cpu)
		atomic_set(per_cpu_ptr(&rtb_cpu_index, cpu), cpu);
	zrm_rtb.step = step;
	atomic_notifier_chain_register(&panic_notifier_list, &rtb_panic_blk);
	__atomic_store_n(&zrm_rtb.initialized, 1, __ATOMIC_RELEASE);
	return 0;
}

int zrm_rtb_remove(struct platform_device *pdev)
{
	__atomic_store_n(&zrm_rtb.initialized, 0, __ATOMIC_RELEASE);
	atomic_notifier_chain_unregister(&panic_notifier_list, &rtb_panic_blk);
	dma_free_coherent(&pdev->dev, (size_t)zrm_rtb.size, zrm_rtb.rtb, zrm_rtb.phys);
	zrm_rtb.rtb = nullptr;
	return 0;
}

namespace {

const struct of_device_id zrm_rtb_match_table[] = {
	{.compatible = "bnqe,zrm-rtb"},
	{},
};

struct platform_driver zrm_rtb_driver = {
	.probe = zrm_rtb_probe,
	.remove = zrm_rtb_remove,
	.driver =
		{
			.name = "zrm_rtb",
			.of_match_table = zrm_rtb_match_table,
		},
};

int __init zrm_rtb_init(void) { return platform_driver_register(&zrm_rtb_driver); }
device_initcall(zrm_rtb_init);

} // namespace
