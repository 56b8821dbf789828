// /sys/kernel/irq in the image: the timer's line, requested by the timer driver before the
// initcalls, has its directory, and its chip is the interrupt controller's.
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
	struct kernfs_node *base = kernfs_find_and_get(kernel_kobj->sd, "irq");
	KTEST_EXPECT(t, base != NULL);
	char name[16];
	snprintf(name, sizeof(name), "%u", desc->irq_data.irq);
	struct kernfs_node *dir = base ? kernfs_find_and_get(base, name) : NULL;
	KTEST_EXPECT(t, dir != NULL && dir == desc->kobj.sd);
	struct kernfs_node *file = dir ? kernfs_find_and_get(dir, "chip_name") : NULL;
	KTEST_EXPECT(t, file != NULL);
	char *page = (char *)__get_free_page(GFP_KERNEL);
	KTEST_EXPECT(t, page != NULL);
	if (file && page) {
		ssize_t n = desc->kobj.ktype->sysfs_ops->show(&desc->kobj, (struct attribute *)file->priv, page);
		KTEST_EXPECT_EQ(t, n, 6);
		KTEST_EXPECT(t, n == 6 && !memcmp(page, "GICv3\n", 6));
	}
	free_page((unsigned long)page);
	kernfs_put(file);
	kernfs_put(dir);
	kernfs_put(base);
}

const struct ktest_case irq_sysfs_cases[] = {
	KTEST_CASE(timer_chip_name_is_the_controllers),
	{},
};

} // namespace

KTEST_SUITE(irq_sysfs, irq_sysfs_cases);
