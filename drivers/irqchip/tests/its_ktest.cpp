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

namespace {

struct its_test_dev {
	struct device dev;
	u32 dev_id;
};

struct its_node *first_its(void)
{
	return list_empty(&its_nodes) ? nullptr : list_first_entry(&its_nodes, struct its_node, entry);
}

// The bus layer of a platform device: its DeviceID, and at least 32 vectors' worth of LPIs.
int test_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	struct irq_domain *its_domain = domain->parent;
	struct msi_domain_info *its_info = msi_get_domain_info(its_domain);
	arg->scratch_id = container_of(dev, struct its_test_dev, dev)->dev_id;
	int n = (int)roundup_pow_of_two((unsigned long)nvec);
	return its_info->ops->msi_prepare(its_domain, dev, n > 32 ? n : 32, arg);
}

// Each device's vectors are numbered apart in this domain, as a bus layer numbers them.
void test_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = (unsigned long)container_of(desc->dev, struct its_test_dev, dev)->dev_id << 16;
}

void test_write_msg(struct irq_data *d, struct msi_msg *msg)
{
	// The device would latch the doorbell here; the test keeps it in the descriptor.
	d->common->msi_desc->msg = *msg;
}

struct irq_chip test_msi_chip = {
	.name = "ITS-test",
	.irq_mask = irq_chip_mask_parent,
	.irq_unmask = irq_chip_unmask_parent,
	.irq_eoi = irq_chip_eoi_parent,
	.irq_write_msi_msg = test_write_msg,
};

struct msi_domain_ops test_msi_ops = {.msi_prepare = test_msi_prepare, .set_desc = test_set_desc};
struct msi_domain_info test_msi_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY,
	.ops = &test_msi_ops,
	.chip = &test_msi_chip,
};
struct irq_domain *test_domain;

struct irq_domain *domain(struct ktest *t)
{
	struct its_node *its = first_its();
	KTEST_EXPECT(t, its != nullptr);
	if (!its)
		return nullptr;
	if (!test_domain)
		test_domain = msi_create_irq_domain(nullptr, &test_msi_info, its->domain);
	KTEST_EXPECT(t, test_domain != nullptr);
	return test_domain;
}

// Makes a device with one block of nvec vectors in the test domain; its first interrupt.
int make_dev(struct ktest *t, struct its_test_dev *td, u32 dev_id, int nvec)
{
	struct irq_domain *d = domain(t);
	if (!d)
		return -1;
	*td = {};
	td->dev_id = dev_id;
	INIT_LIST_HEAD(&td->dev.msi_list);
	struct msi_desc *desc = alloc_msi_entry(&td->dev, nvec, nullptr);
	KTEST_EXPECT(t, desc != nullptr);
	if (!desc)
		return -1;
	list_add_tail(&desc->list, &td->dev.msi_list);
	int ret = msi_domain_alloc_irqs(d, &td->dev, nvec);
	KTEST_EXPECT_EQ(t, ret, 0);
	return ret ? -1 : (int)desc->irq;
}

void drop_dev(struct its_test_dev *td)
{
	msi_domain_free_irqs(test_domain, &td->dev);
	struct msi_desc *desc = first_msi_entry(&td->dev);
	list_del(&desc->list);
	free_msi_entry(desc);
}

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

// Waits up to 200 ms for the handler count to reach want; the count reached.
unsigned int wait_hits(unsigned int want, unsigned int ms = 200)
{
	for (unsigned int i = 0; i < ms * 10 && hits < want; i++)
		udelay(100);
	return hits;
}

void translater_write(u32 event) { writel(event, (u8 *)first_its()->base + GITS_TRANSLATER); }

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

void lpi_follows_its_collection_and_moves(struct ktest *t)
{
	struct its_test_dev td;
	int irq = make_dev(t, &td, 0, 1);
	if (irq < 0)
		return;
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, count_hit, 0, "its-test", &td), 0);
	unsigned int base = hits;
	translater_write(0);
	KTEST_EXPECT_EQ(t, wait_hits(base + 1), base + 1);
	KTEST_EXPECT_EQ(t, hit_cpu, cpumask_first(cpu_online_mask));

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
	free_irq((unsigned int)irq, &td);
	drop_dev(&td);
}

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
	KTEST_CASE(masked_lpi_waits_for_unmask),
	KTEST_CASE(freed_ranges_merge_with_their_neighbours),
	{},
};

} // namespace

KTEST_SUITE(its, its_cases);
