// /sys/kernel/irq in the image: the timer's line, requested by the timer driver before the
// initcalls, has its directory, and its chip is the interrupt controller's.
#include "../../../fs/tests/kernel_mount.h"

#include <ombri/ktest.h>
#include <ombri/kernfs.h>
#include <ombri/kobject.h>
#include <ombri/irqdesc.h>
#include <ombri/interrupt.h>
#include <ombri/gfp.h>
#include <ombri/page_alloc.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

// The first line whose first action has this name; NULL when there is none.
struct irq_desc *line_of(const char *action)
{
	for (int irq = 1; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_to_desc((unsigned int)irq);
		if (desc && desc->action && desc->action->name && !strcmp(desc->action->name, action))
			return desc;
	}
	return NULL;
}

void timer_chip_name_is_the_controllers(struct ktest *t)
{
	struct irq_desc *desc = line_of("arch_timer");
	KTEST_EXPECT(t, desc != NULL);
	if (!desc)
		return;
	char path[48];
	snprintf(path, sizeof(path), "kernel/irq/%u/chip_name", desc->irq_data.irq);
	kernel_mount sys("sysfs");
	KTEST_EXPECT(t, sys.mnt != NULL);
	if (!sys.mnt)
		return;
	char buf[32];
	KTEST_EXPECT_EQ(t, sys.read(path, buf, sizeof(buf)), 6);
	KTEST_EXPECT(t, !strcmp(buf, "GICv3\n"));
}

const struct ktest_case irq_sysfs_cases[] = {
	KTEST_CASE(timer_chip_name_is_the_controllers),
	{},
};

} // namespace

KTEST_SUITE(irq_sysfs, irq_sysfs_cases);
