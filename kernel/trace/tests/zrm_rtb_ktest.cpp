// The register trace buffer on the machine: bound to the "bnqe,zrm-rtb" node the runner adds,
// with the filter of its command line, it fills with the GIC's register accesses, interrupts
// and context-switch ids of every CPU. The suite checks the kinds it finds and prints every
// record as a hexadecimal line for kernel/trace/tests/rtb_decode.py, which decodes them with
// Python's struct from the dump tools' layout.
#include <ombri/delay.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqdesc.h>
#include <ombri/ktest.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>

#include "../zrm_rtb_internal.h"

namespace {

void records_of_every_kind(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, zrm_rtb.initialized, 1);
	KTEST_EXPECT_EQ(t, zrm_rtb.size, 65536);
	KTEST_EXPECT_EQ(t, zrm_rtb.entry_count, 1024);
	KTEST_EXPECT_EQ(t, zrm_rtb.step, 4);
	KTEST_EXPECT_EQ(t, (int)zrm_rtb.filter, 0x226);
	if (!zrm_rtb.initialized)
		return;
	// Distributor writes and reads: an interrupt of a device masked and unmasked.
	for (int irq = 1; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		if (!desc || !desc->action || (desc->status_use_accessors & (IRQ_PER_CPU | IRQ_PER_CPU_DEVID)))
			continue;
		disable_irq((unsigned int)irq);
		enable_irq((unsigned int)irq);
		break;
	}
	// Ticks and switches on every CPU.
	msleep(50);
	__atomic_store_n(&zrm_rtb.enabled, 0, __ATOMIC_RELAXED);
	synchronize_rcu();
	size_t bytes = (size_t)zrm_rtb.entry_count * sizeof(struct rtb_record);
	auto *copy = static_cast<struct rtb_record *>(kmalloc(bytes, GFP_KERNEL));
	KTEST_EXPECT(t, copy != nullptr);
	if (!copy) {
		__atomic_store_n(&zrm_rtb.enabled, 1, __ATOMIC_RELAXED);
		return;
	}
	memcpy(copy, zrm_rtb.rtb, bytes);
	__atomic_store_n(&zrm_rtb.enabled, 1, __ATOMIC_RELAXED);

	int kinds[16] = {};
	int written = 0;
	for (int i = 0; i < zrm_rtb.entry_count; i++) {
		const struct rtb_record &r = copy[i];
		if (r.sentinel[0] != 0xff)
			continue;
		written++;
		kinds[r.log_type & 0xf]++;
	}
	KTEST_EXPECT(t, kinds[LOGK_READL] > 0);
	KTEST_EXPECT(t, kinds[LOGK_WRITEL] > 0);
	KTEST_EXPECT(t, kinds[LOGK_IRQ] > 0);
	KTEST_EXPECT(t, kinds[LOGK_CTXID] > 0);
	KTEST_EXPECT_EQ(t, kinds[LOGK_LOGBUF], 0);
	printk("rtb-records %d of %d\n", written, zrm_rtb.entry_count);
	for (int i = 0; i < zrm_rtb.entry_count; i++) {
		const u8 *p = reinterpret_cast<const u8 *>(&copy[i]);
		if (p[0] != 0xff)
			continue;
		char line[2 * sizeof(struct rtb_record) + 1];
		for (size_t b = 0; b < sizeof(struct rtb_record); b++) {
			line[2 * b] = "0123456789abcdef"[p[b] >> 4];
			line[2 * b + 1] = "0123456789abcdef"[p[b] & 15];
		}
		line[sizeof(line) - 1] = 0;
		printk("rtb-record %s\n", line);
		// The console keeps up with a pause now and then.
		if (i % 64 == 63)
			msleep(1);
	}
	kfree(copy);
}

const struct ktest_case zrm_rtb_cases[] = {
	KTEST_CASE(records_of_every_kind),
	{},
};

} // namespace

KTEST_SUITE(zrm_rtb, zrm_rtb_cases);
