// /sys/kernel/irq on a real sysfs mount: lines allocated before the set-up get their
// directories from it, later ones as they are allocated, and freeing takes them away; the
// files show the line's chip, number, trigger, wake-up state, flow and actions.
#include <gtest/gtest.h>

#include <string>

#include "../../../fs/sysfs/tests/sysfs_mount.h"

#include "../internals.h"

using kernfs_test::run_in_task;

extern "C" int ksysfs_init(void);
extern "C" int irq_sysfs_setup(void);

namespace {

struct kernfs_node *irq_dir(unsigned int irq)
{
	struct kernfs_node *base = kernfs_find_and_get(kernel_kobj->sd, "irq");
	if (!base)
		return nullptr;
	struct kernfs_node *kn = kernfs_find_and_get(base, std::to_string(irq).c_str());
	kernfs_put(base);
	if (kn)
		kernfs_put(kn); // the tree keeps it
	return kn;
}

struct irq_chip named_chip = { .name = "GICv3" };
struct irq_chip unnamed_chip = {};

irqreturn_t nop_handler(int, void *) { return IRQ_HANDLED; }

TEST(IrqSysfs, DirectoriesAndFiles)
{
	run_in_task([] {
		if (!kernel_kobj)
			ASSERT_EQ(ksysfs_init(), 0);
		// One line before the set-up, one after it.
		int early = irq_alloc_desc_from(1, 0);
		ASSERT_GT(early, 0);
		EXPECT_FALSE(desc_istate(irq_to_desc((unsigned int)early)) & IRQS_KOBJ_ADDED);
		ASSERT_EQ(irq_sysfs_setup(), 0);
		int late = irq_alloc_desc_from(1, 0);
		ASSERT_GT(late, 0);
		sysfs_mount m;
		for (int irq : {early, late}) {
			struct irq_desc *desc = irq_to_desc((unsigned int)irq);
			EXPECT_TRUE(desc_istate(desc) & IRQS_KOBJ_ADDED) << irq;
			ASSERT_EQ(irq_dir((unsigned int)irq), desc->kobj.sd) << irq;
			ASSERT_NE(desc->kobj.sd, nullptr);
		}

		// A fresh line: no chip name, no domain, no flow name, no action.
		struct irq_desc *desc = irq_to_desc((unsigned int)late);
		struct kobject *k = &desc->kobj;
		std::string zeros;
		for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
			if (cpu_possible(cpu))
				zeros += zeros.empty() ? "0" : ",0";
		struct {
			const char *file, *text;
		} fresh[] = {
			{"per_cpu_count", ""}, {"chip_name", "none\n"}, {"hwirq", ""}, {"type", "edge\n"},
			{"wakeup", "disabled\n"}, {"name", ""}, {"actions", ""},
		};
		for (auto &f : fresh) {
			struct kernfs_node *kn = kernfs_find_and_get(k->sd, f.file);
			ASSERT_NE(kn, nullptr) << f.file;
			EXPECT_EQ(kn->mode & 0777, 0444) << f.file;
			kernfs_put(kn);
			std::string want = strcmp(f.file, "per_cpu_count") ? f.text : zeros + "\n";
			EXPECT_EQ(m.read(k, f.file), want) << f.file;
		}

		// Configured: a named chip, a level trigger, wake-up, a flow name and two actions.
		irq_set_chip(late, &named_chip);
		irqd_set(&desc->irq_data, IRQD_LEVEL | IRQD_WAKEUP_STATE);
		desc->name = "fasteoi";
		*per_cpu_ptr(desc->kstat_irqs, 0) = 7;
		ASSERT_EQ(request_irq((unsigned int)late, nop_handler, IRQF_SHARED, "first", &named_chip), 0);
		ASSERT_EQ(request_irq((unsigned int)late, nop_handler, IRQF_SHARED, "second", &unnamed_chip), 0);
		EXPECT_EQ(m.read(k, "chip_name"), "GICv3\n");
		EXPECT_EQ(m.read(k, "type"), "level\n");
		EXPECT_EQ(m.read(k, "wakeup"), "enabled\n");
		EXPECT_EQ(m.read(k, "name"), "fasteoi\n");
		EXPECT_EQ(m.read(k, "actions"), "first,second\n");
		EXPECT_EQ(m.read(k, "per_cpu_count").substr(0, 2), "7,");
		free_irq((unsigned int)late, &unnamed_chip);
		EXPECT_EQ(m.read(k, "actions"), "first\n");
		free_irq((unsigned int)late, &named_chip);
		irq_set_chip(late, &unnamed_chip);
		EXPECT_EQ(m.read(k, "chip_name"), "");

		// Freeing takes the directory away at once; the number's next line gets a new one.
		irq_free_desc((unsigned int)late);
		EXPECT_EQ(irq_dir((unsigned int)late), nullptr);
		EXPECT_EQ(irq_alloc_desc_at((unsigned int)late, 0), late);
		EXPECT_NE(irq_dir((unsigned int)late), nullptr);
		irq_free_desc((unsigned int)late);
		irq_free_desc((unsigned int)early);
		rcu_barrier();
	});
}

} // namespace
