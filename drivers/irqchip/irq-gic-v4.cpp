// GICv4 for a hypervisor: a virtual machine's vPEs become the interrupts of a domain of
// their own (their doorbells), and every request on a vPE or a forwarded event travels as a
// vCPU-affinity request to the ITS chips that carry it out.
#include <ombri/errno.h>
#include <ombri/interrupt.h>
#include <ombri/irq.h>
#include <ombri/irqchip/arm-gic-v4.h>
#include <ombri/irqdomain.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <asm/irqflags.h>

namespace {
struct irq_domain *gic_domain;
const struct irq_domain_ops *vpe_domain_ops;
} // namespace

int its_alloc_vcpu_irqs(struct its_vm *vm)
{
	vm->fwnode = __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, task_pid_nr(current), "GICv4-vpe", NULL);
	if (!vm->fwnode)
		goto err;
	vm->domain = irq_domain_create_hierarchy(gic_domain, 0, (unsigned int)vm->nr_vpes, vm->fwnode, vpe_domain_ops, vm);
	if (!vm->domain)
		goto err;
	for (int i = 0; i < vm->nr_vpes; i++) {
		vm->vpes[i]->its_vm = vm;
		vm->vpes[i]->idai = true;
	}
	{
		int vpe_base_irq = __irq_domain_alloc_irqs(vm->domain, -1, (unsigned int)vm->nr_vpes, -1, vm, false, NULL);
		if (vpe_base_irq <= 0)
			goto err;
		for (int i = 0; i < vm->nr_vpes; i++)
			vm->vpes[i]->irq = vpe_base_irq + i;
	}
	return 0;
err:
	if (vm->domain)
		irq_domain_remove(vm->domain);
	if (vm->fwnode)
		irq_domain_free_fwnode(vm->fwnode);
	vm->domain = NULL;
	vm->fwnode = NULL;
	return -ENOMEM;
}

void its_free_vcpu_irqs(struct its_vm *vm)
{
	irq_domain_free_irqs((unsigned int)vm->vpes[0]->irq, (unsigned int)vm->nr_vpes);
	irq_domain_remove(vm->domain);
	irq_domain_free_fwnode(vm->fwnode);
}

namespace {
int its_send_vpe_cmd(struct its_vpe *vpe, struct its_cmd_info *info)
{
	return irq_set_vcpu_affinity((unsigned int)vpe->irq, info);
}
} // namespace

int its_schedule_vpe(struct its_vpe *vpe, bool on)
{
	// The redistributor programmed is this CPU's: the caller must stay on it.
	WARN_ON(preempt_count() == 0 && !irqs_disabled());
	struct its_cmd_info info = {};
	info.cmd_type = on ? SCHEDULE_VPE : DESCHEDULE_VPE;
	return its_send_vpe_cmd(vpe, &info);
}

int its_invall_vpe(struct its_vpe *vpe)
{
	struct its_cmd_info info = {};
	info.cmd_type = INVALL_VPE;
	return its_send_vpe_cmd(vpe, &info);
}

int its_map_vlpi(int irq, struct its_vlpi_map *map)
{
	struct its_cmd_info info = {};
	info.cmd_type = MAP_VLPI;
	info.map = map;
	// Disabling a forwarded interrupt must mask it at once: the host never sees it fire.
	irq_set_status_flags((unsigned int)irq, IRQ_DISABLE_UNLAZY);
	int ret = irq_set_vcpu_affinity((unsigned int)irq, &info);
	if (ret)
		irq_clear_status_flags((unsigned int)irq, IRQ_DISABLE_UNLAZY);
	return ret;
}

int its_get_vlpi(int irq, struct its_vlpi_map *map)
{
	struct its_cmd_info info = {};
	info.cmd_type = GET_VLPI;
	info.map = map;
	return irq_set_vcpu_affinity((unsigned int)irq, &info);
}

int its_unmap_vlpi(int irq)
{
	irq_clear_status_flags((unsigned int)irq, IRQ_DISABLE_UNLAZY);
	return irq_set_vcpu_affinity((unsigned int)irq, NULL);
}

int its_prop_update_vlpi(int irq, u8 config, bool inv)
{
	struct its_cmd_info info = {};
	info.cmd_type = inv ? PROP_UPDATE_AND_INV_VLPI : PROP_UPDATE_VLPI;
	info.config = config;
	return irq_set_vcpu_affinity((unsigned int)irq, &info);
}

int its_init_v4(struct irq_domain *domain, const struct irq_domain_ops *ops)
{
	if (domain) {
		pr_info("ITS: Enabling GICv4 support\n");
		gic_domain = domain;
		vpe_domain_ops = ops;
		return 0;
	}
	pr_err("ITS: No GICv4 VPE domain allocated\n");
	return -ENODEV;
}
