/* A test MSI domain on the first ITS of QEMU's virt machine, for its in-kernel suites: the
 * bus layer of devices known only by their DeviceID, with at least 32 vectors' worth of
 * LPIs each, as platform devices get. */
#ifndef DRIVERS_IRQCHIP_TESTS_ITS_TEST_DOMAIN_H
#define DRIVERS_IRQCHIP_TESTS_ITS_TEST_DOMAIN_H

#include <asm/io.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/ktest.h>
#include <ombri/log2.h>
#include <ombri/msi.h>

namespace its_test {

struct its_test_dev {
	struct device dev;
	u32 dev_id;
};

inline struct its_node *first_its(void)
{
	return list_empty(&its_nodes) ? nullptr : list_first_entry(&its_nodes, struct its_node, entry);
}

// The bus layer of a platform device: its DeviceID, and at least 32 vectors' worth of LPIs.
inline int test_msi_prepare(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	struct irq_domain *its_domain = domain->parent;
	struct msi_domain_info *its_info = msi_get_domain_info(its_domain);
	arg->scratch_id = container_of(dev, struct its_test_dev, dev)->dev_id;
	int n = (int)roundup_pow_of_two((unsigned long)nvec);
	return its_info->ops->msi_prepare(its_domain, dev, n > 32 ? n : 32, arg);
}

// Each device's vectors are numbered apart in this domain, as a bus layer numbers them.
inline void test_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	arg->hwirq = (unsigned long)container_of(desc->dev, struct its_test_dev, dev)->dev_id << 16;
}

inline void test_write_msg(struct irq_data *d, struct msi_msg *msg)
{
	// The device would latch the doorbell here; the test keeps it in the descriptor.
	d->common->msi_desc->msg = *msg;
}

inline struct irq_chip test_msi_chip = {
	.name = "ITS-test",
	.irq_mask = irq_chip_mask_parent,
	.irq_unmask = irq_chip_unmask_parent,
	.irq_eoi = irq_chip_eoi_parent,
	.irq_retrigger = irq_chip_retrigger_hierarchy,
	.irq_write_msi_msg = test_write_msg,
	.irq_set_vcpu_affinity = irq_chip_set_vcpu_affinity_parent,
};

inline struct msi_domain_ops test_msi_ops = {.msi_prepare = test_msi_prepare, .set_desc = test_set_desc};
inline struct msi_domain_info test_msi_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY,
	.ops = &test_msi_ops,
	.chip = &test_msi_chip,
};
inline struct irq_domain *test_domain;

inline struct irq_domain *domain(struct ktest *t)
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
inline int make_dev(struct ktest *t, struct its_test_dev *td, u32 dev_id, int nvec)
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

inline void drop_dev(struct its_test_dev *td)
{
	msi_domain_free_irqs(test_domain, &td->dev);
	struct msi_desc *desc = first_msi_entry(&td->dev);
	list_del(&desc->list);
	free_msi_entry(desc);
}

inline void translater_write(u32 event) { writel(event, (u8 *)first_its()->base + GITS_TRANSLATER); }

} // namespace its_test

#endif
