// The ITS of QEMU's virt machine, through an MSI domain of the test's own stacked on it.
// A CPU write of an EventID to GITS_TRANSLATER reaches the ITS as DeviceID 0, so device 0
// of this domain is a real MSI source; other DeviceIDs are mapped but never written.
#include <asm/io.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/irqdesc.h>
#include <ombri/ktest.h>
#include <ombri/log2.h>
#include <ombri/msi.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/sched.h>
#include "its_test_domain.h"

namespace {

using namespace its_test;

volatile unsigned int hits;
volatile int hit_cpu = -1;

irqreturn_t count_hit(int irq, void *dev_id)
{
	(void)irq;
	(void)dev_id;
	hit_cpu = (int)smp_processor_id();
	hits = hits + 1;
	return IRQ_HANDLED;
}

// Waits up to ms for the handler count to reach want; the count reached. The default is
// long: on a loaded host the target CPU's thread may not run for a second or more.
unsigned int wait_hits(unsigned int want, unsigned int ms = 20000)
{
	for (unsigned int i = 0; i < ms * 10 && hits < want; i++)
		udelay(100);
	return hits;
}

void doorbell_message_names_the_translater(struct ktest *t)
{
	struct its_test_dev td;
	int irq = make_dev(t, &td, 0, 1);
	if (irq < 0)
		return;
	struct msi_desc *desc = first_msi_entry(&td.dev);
	KTEST_EXPECT_EQ(t, desc->msg.address_lo, 0x08090040);
	KTEST_EXPECT_EQ(t, desc->msg.address_hi, 0);
	KTEST_EXPECT_EQ(t, desc->msg.data, 0);
	drop_dev(&td);
}

// Sends the event to CPU 0's collection, moves it to CPU 2's, and checks it arrives there,
// from a task on `pin` (or anywhere, for -1): the sender may be the target CPU itself.
void lpi_moves_to_cpu2(struct ktest *t, int pin)
{
	if (pin >= 0 && !cpu_online((unsigned int)pin))
		return;
	if (pin >= 0)
		set_cpus_allowed_ptr(current, cpumask_of((unsigned int)pin));
	struct its_test_dev td;
	int irq = make_dev(t, &td, 0, 1);
	if (irq < 0)
		goto out;
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, count_hit, 0, "its-test", &td), 0);
	// Each round moves the event away from CPU 0 just after its handler counted there,
	// often while that handler is still returning: the event must not be lost.
	for (int round = 0; round < 16; round++) {
		KTEST_EXPECT(t, irq_set_affinity((unsigned int)irq, cpumask_of(0)) >= 0);
		unsigned int base = hits;
		translater_write(0);
		KTEST_EXPECT_EQ(t, wait_hits(base + 1), base + 1);
		KTEST_EXPECT_EQ(t, hit_cpu, 0);

		KTEST_EXPECT(t, irq_set_affinity((unsigned int)irq, cpumask_of(2)) >= 0);
		struct irq_data *d = irq_get_irq_data((unsigned int)irq);
		struct cpumask *eff = irq_data_get_effective_affinity_mask(d);
		KTEST_EXPECT_EQ(t, cpumask_weight(eff), 1);
		KTEST_EXPECT(t, cpumask_test_cpu(2, eff));
		translater_write(0);
		KTEST_EXPECT_EQ(t, wait_hits(base + 2), base + 2);
		KTEST_EXPECT_EQ(t, hit_cpu, 2);

		// Pending state set by the ITS itself (INT), delivered to the new collection too.
		KTEST_EXPECT_EQ(t, irq_set_irqchip_state((unsigned int)irq, IRQCHIP_STATE_PENDING, true), 0);
		KTEST_EXPECT_EQ(t, wait_hits(base + 3), base + 3);
		KTEST_EXPECT_EQ(t, hit_cpu, 2);
	}
	free_irq((unsigned int)irq, &td);
	drop_dev(&td);
out:
	if (pin >= 0)
		set_cpus_allowed_ptr(current, cpu_possible_mask);
}

void lpi_follows_its_collection_and_moves(struct ktest *t) { lpi_moves_to_cpu2(t, -1); }
void lpi_moves_to_the_sending_cpu(struct ktest *t) { lpi_moves_to_cpu2(t, 2); }
void lpi_moves_away_from_a_third_cpu(struct ktest *t) { lpi_moves_to_cpu2(t, 1); }

void masked_lpi_waits_for_unmask(struct ktest *t)
{
	struct its_test_dev td;
	int irq = make_dev(t, &td, 0, 1);
	if (irq < 0)
		return;
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, count_hit, 0, "its-test", &td), 0);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	unsigned int base = hits;
	d->chip->irq_mask(d);
	translater_write(0);
	KTEST_EXPECT_EQ(t, wait_hits(base + 1, 50), base);
	d->chip->irq_unmask(d);
	KTEST_EXPECT_EQ(t, wait_hits(base + 1), base + 1);
	free_irq((unsigned int)irq, &td);
	drop_dev(&td);
}

void freed_ranges_merge_with_their_neighbours(struct ktest *t)
{
	struct its_test_dev a, b;
	int ia = make_dev(t, &a, 0, 1);
	int ib = make_dev(t, &b, 1, 5);
	if (ia < 0 || ib < 0)
		return;
	// Both devices get 32 LPIs, one after the other, from the bottom of the LPI space.
	struct irq_data *da = irq_get_irq_data((unsigned int)ia)->parent_data;
	struct irq_data *db = irq_get_irq_data((unsigned int)ib)->parent_data;
	KTEST_EXPECT_EQ(t, da->hwirq, 8192);
	KTEST_EXPECT_EQ(t, db->hwirq, 8224);
	drop_dev(&a);
	drop_dev(&b);
	// With both back, the space is one range again: all of it is granted at once.
	u32 total = (1U << lpi_id_bits) - 8192, base = 0;
	int nr = 0;
	unsigned long *map = its_lpi_alloc((int)total, &base, &nr);
	KTEST_EXPECT(t, map != nullptr);
	KTEST_EXPECT_EQ(t, base, 8192);
	KTEST_EXPECT_EQ(t, (u32)nr, total);
	if (map)
		its_lpi_free(map, base, (u32)nr);
}

const struct ktest_case its_cases[] = {
	KTEST_CASE(doorbell_message_names_the_translater),
	KTEST_CASE(lpi_follows_its_collection_and_moves),
	KTEST_CASE(lpi_moves_to_the_sending_cpu),
	KTEST_CASE(lpi_moves_away_from_a_third_cpu),
	KTEST_CASE(masked_lpi_waits_for_unmask),
	KTEST_CASE(freed_ranges_merge_with_their_neighbours),
	{},
};

} // namespace

KTEST_SUITE(its, its_cases);
