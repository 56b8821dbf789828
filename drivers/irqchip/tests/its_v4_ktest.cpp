// GICv4 on QEMU's virt machine (gic-version=4, entered at EL2): a virtual machine of three
// vPEs with their doorbells, an event of the test MSI domain forwarded to a virtual LPI and
// given back, and a vPE scheduled and descheduled on this CPU's redistributor.
#include <asm/io.h>
#include <ombri/cpumask.h>
#include <ombri/delay.h>
#include <ombri/interrupt.h>
#include <ombri/irqchip/arm-gic-v3-its.h>
#include <ombri/irqchip/arm-gic-v4.h>
#include <ombri/irqdesc.h>
#include <ombri/ktest.h>
#include <ombri/preempt.h>
#include <ombri/smp.h>
#include <ombri/irqchip/arm-gic-common.h>
#include "its_test_domain.h"

namespace {

using namespace its_test;

struct test_vm {
	struct its_vm vm;
	struct its_vpe vpe[3];
	struct its_vpe *vpes[3];
};

bool make_vm(struct ktest *t, test_vm *tv)
{
	*tv = {};
	for (int i = 0; i < 3; i++)
		tv->vpes[i] = &tv->vpe[i];
	tv->vm.vpes = tv->vpes;
	tv->vm.nr_vpes = 3;
	int ret = its_alloc_vcpu_irqs(&tv->vm);
	KTEST_EXPECT_EQ(t, ret, 0);
	return ret == 0;
}

bool gicv4(struct ktest *t)
{
	if (!gicv3_data.rdists.has_vlpis) {
		ktest_skip(t, "needs a GICv4");
		return false;
	}
	return true;
}

void vm_of_three_vpes_takes_four_doorbells(struct ktest *t)
{
	if (!gicv4(t))
		return;
	test_vm tv;
	if (!make_vm(t, &tv))
		return;
	// Three doorbells asked, a power of two reserved, the first three in use.
	KTEST_EXPECT_EQ(t, tv.vm.nr_db_lpis, 4);
	KTEST_EXPECT_EQ(t, tv.vm.db_bitmap[0], 0x7);
	for (int i = 0; i < 3; i++) {
		KTEST_EXPECT_EQ(t, tv.vpe[i].vpe_db_lpi, tv.vm.db_lpi_base + i);
		KTEST_EXPECT_EQ(t, tv.vpe[i].irq, tv.vpe[0].irq + i);
		KTEST_EXPECT_EQ(t, tv.vpe[i].vpe_proxy_event, -1);
	}
	// The doorbell's own property byte: priority 0xa0, Group 1, enabled once requested.
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)tv.vpe[1].irq, [](int, void *) { return IRQ_HANDLED; }, 0,
				       "vpe-db", &tv), 0);
	u8 *prop = (u8 *)gicv3_data.rdists.prop_table_va;
	KTEST_EXPECT_EQ(t, prop[tv.vpe[1].vpe_db_lpi - 8192], 0xa3);
	free_irq((unsigned int)tv.vpe[1].irq, &tv);
	KTEST_EXPECT_EQ(t, prop[tv.vpe[1].vpe_db_lpi - 8192], 0xa2);
	its_free_vcpu_irqs(&tv.vm);
	KTEST_EXPECT(t, tv.vm.db_bitmap == nullptr);
}

volatile unsigned int host_hits;

void forwarded_event_comes_back_enabled(struct ktest *t)
{
	if (!gicv4(t))
		return;
	test_vm tv;
	if (!make_vm(t, &tv))
		return;
	struct its_test_dev td;
	int irq = make_dev(t, &td, 0, 1);
	if (irq < 0)
		return;
	KTEST_EXPECT_EQ(t, request_irq((unsigned int)irq, [](int, void *) {
		host_hits = host_hits + 1;
		return IRQ_HANDLED;
	}, 0, "its-v4", &td), 0);
	struct irq_data *d = irq_get_irq_data((unsigned int)irq);
	struct its_vlpi_map map = {&tv.vm, &tv.vpe[0], 8192 + 5, 0xa1, true};
	KTEST_EXPECT_EQ(t, its_map_vlpi(irq, &map), 0);
	KTEST_EXPECT(t, irqd_has(d, IRQD_FORWARDED_TO_VCPU));
	KTEST_EXPECT_EQ(t, ((u8 *)tv.vm.vprop_page)[5], 0xa3);
	struct its_vlpi_map back = {};
	KTEST_EXPECT_EQ(t, its_get_vlpi(irq, &back), 0);
	KTEST_EXPECT(t, back.vpe == &tv.vpe[0]);
	KTEST_EXPECT_EQ(t, back.vintid, 8192 + 5);
	// While forwarded the host cannot move it.
	KTEST_EXPECT_EQ(t, irq_set_affinity((unsigned int)irq, cpumask_of(1)), -EINVAL);
	// A second virtual machine cannot take an event of the same device.
	test_vm other;
	if (make_vm(t, &other)) {
		struct its_vlpi_map foreign = {&other.vm, &other.vpe[0], 8192 + 6, 0xa1, true};
		KTEST_EXPECT_EQ(t, its_map_vlpi(irq, &foreign), -EINVAL);
		its_free_vcpu_irqs(&other.vm);
	}

	KTEST_EXPECT_EQ(t, its_unmap_vlpi(irq), 0);
	KTEST_EXPECT(t, !irqd_has(d, IRQD_FORWARDED_TO_VCPU));
	u8 *prop = (u8 *)gicv3_data.rdists.prop_table_va;
	KTEST_EXPECT_EQ(t, prop[d->parent_data->hwirq - 8192], 0xa3);
	KTEST_EXPECT_EQ(t, its_unmap_vlpi(irq), -EINVAL);
	KTEST_EXPECT_EQ(t, its_get_vlpi(irq, &back), -EINVAL);
	// And the host takes it again.
	unsigned int before = host_hits;
	translater_write(0);
	for (int i = 0; i < 2000 && host_hits == before; i++)
		udelay(100);
	KTEST_EXPECT_EQ(t, host_hits, before + 1);
	free_irq((unsigned int)irq, &td);
	drop_dev(&td);
	its_free_vcpu_irqs(&tv.vm);
}

void descheduled_vpe_leaves_its_table_clean(struct ktest *t)
{
	if (!gicv4(t))
		return;
	test_vm tv;
	if (!make_vm(t, &tv))
		return;
	preempt_disable();
	void *vlpi = (u8 *)gicv3_data.rdists.rdist[smp_processor_id()].rd_base + GICR_VLPI_OFFSET;
	KTEST_EXPECT_EQ(t, its_schedule_vpe(&tv.vpe[2], true), 0);
	u64 vpend = readl((u8 *)vlpi + GICR_VPENDBASER) | ((u64)readl((u8 *)vlpi + GICR_VPENDBASER + 4) << 32);
	KTEST_EXPECT(t, vpend & GICR_VPENDBASER_Valid);
	KTEST_EXPECT_EQ(t, its_schedule_vpe(&tv.vpe[2], false), 0);
	vpend = readl((u8 *)vlpi + GICR_VPENDBASER) | ((u64)readl((u8 *)vlpi + GICR_VPENDBASER + 4) << 32);
	preempt_enable();
	KTEST_EXPECT(t, !(vpend & GICR_VPENDBASER_Valid));
	KTEST_EXPECT(t, !(vpend & GICR_VPENDBASER_Dirty));
	KTEST_EXPECT_EQ(t, its_invall_vpe(&tv.vpe[2]), 0);
	its_free_vcpu_irqs(&tv.vm);
}

// At EL2 the controller publishes what a hypervisor would need, GICv4 included.
void gic_publishes_its_virtualisation_info(struct ktest *t)
{
	if (!gicv4(t))
		return;
	const struct gic_kvm_info *info = gic_get_kvm_info();
	KTEST_EXPECT(t, info != nullptr);
	if (!info)
		return;
	KTEST_EXPECT_EQ(t, info->type, GIC_V3);
	KTEST_EXPECT(t, info->maint_irq != 0);
	KTEST_EXPECT(t, info->has_v4);
	pr_info("# gic kvm info: maintenance irq %u, vcpu %pR\n", info->maint_irq, &info->vcpu);
}

const struct ktest_case its_v4_cases[] = {
	KTEST_CASE(gic_publishes_its_virtualisation_info),
	KTEST_CASE(vm_of_three_vpes_takes_four_doorbells),
	KTEST_CASE(forwarded_event_comes_back_enabled),
	KTEST_CASE(descheduled_vpe_leaves_its_table_clean),
	{},
};

} // namespace

KTEST_SUITE(its_v4, its_v4_cases);
