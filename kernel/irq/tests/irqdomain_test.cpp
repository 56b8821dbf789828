// Interrupt domains, flat and stacked, driven through small test controllers.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"

#include <asm/host.h>
#include "../irqdomain_internal.h"
#include <ombri/memblock.h>

namespace {

using console_text::without_prefixes;

// Domains keep part of their reverse map in radix trees, so the tree code has to be ready before
// the first fixture creates a domain. A global environment runs ahead of all tests.
struct RadixTreeSetUp : testing::Environment {
	void SetUp() override { radix_tree_init(); }
};
testing::Environment *const radix_env = testing::AddGlobalTestEnvironment(new RadixTreeSetUp);

struct irq_chip flat_chip = {.name = "flat"};
int map_result;

// A test sets map_result to make mapping fail. The error is returned before the line is given a
// chip or handler; SetUp() resets it to 0 so a failure does not carry over to the next test.
int flat_map(struct irq_domain *, unsigned int virq, unsigned long)
{
	if (map_result)
		return map_result;
	irq_set_chip_and_handler(virq, &flat_chip, handle_simple_irq);
	return 0;
}

const struct irq_domain_ops flat_ops = {
	.map = flat_map,
	.xlate = irq_domain_xlate_twocell,
};

struct FlatDomain : testing::Test {
	struct irq_domain *d = nullptr;
	void SetUp() override
	{
		map_result = 0;
		// Eight linear slots, numbers up to 1000.
		d = __irq_domain_add(nullptr, 8, 1000, 0, &flat_ops, nullptr);
		ASSERT_NE(d, nullptr);
	}
	void TearDown() override
	{
		// These are the hwirqs the fixture's tests may leave mapped. A test that maps another one
		// must add it here or dispose of it itself, because the domain is removed straight after.
		// A lookup result of 0 means there is no mapping.
		for (unsigned long hw : {0UL, 3UL, 7UL, 8UL, 100UL}) {
			unsigned int v = irq_find_mapping(d, hw);
			if (v)
				irq_dispose_mapping(v);
		}
		irq_domain_remove(d);
	}
};

TEST_F(FlatDomain, LinearSlotsBelowTheSizeTreeAbove)
{
	// Filled in the order of the loop, so virqs[2] belongs to hwirq 8, the first one past the
	// linear slots.
	std::vector<unsigned int> virqs;
	for (unsigned long hw : {0UL, 7UL, 8UL, 100UL}) {
		unsigned int v = irq_create_mapping(d, hw);
		ASSERT_NE(v, 0u) << hw;
		EXPECT_EQ(irq_create_mapping(d, hw), v) << "a second mapping reuses the first";
		EXPECT_EQ(irq_get_irq_data(v)->hwirq, hw);
		EXPECT_FALSE(irq_to_desc(v)->status_use_accessors & IRQ_NOREQUEST);
		virqs.push_back(v);
	}
	// A linear slot holds the interrupt number itself, while the tree holds a pointer to the
	// irq_data. With eight slots, 7 is the last hwirq in the array and 8 the first in the tree.
	EXPECT_EQ(d->linear_revmap[0], virqs[0]);
	EXPECT_EQ(d->linear_revmap[7], virqs[1]);
	EXPECT_NE(radix_tree_lookup(&d->revmap_tree, 8), nullptr);
	EXPECT_NE(radix_tree_lookup(&d->revmap_tree, 100), nullptr);
	// Eight create calls, but the repeated ones reuse a mapping and are not counted.
	EXPECT_EQ(d->mapcount, 4u);
	// "unknown-" is 8 characters long, so name[8] is the first character of the counter. The
	// comparison allows exactly one character there, so it holds while the counter has a single
	// digit.
	EXPECT_EQ(d->name, std::string("unknown-") + d->name[8]) << "an unnamed domain is counted";

	irq_dispose_mapping(virqs[2]);
	EXPECT_EQ(irq_find_mapping(d, 8), 0u);
	EXPECT_EQ(radix_tree_lookup(&d->revmap_tree, 8), nullptr);
	EXPECT_EQ(irq_to_desc(virqs[2]), nullptr);
	EXPECT_EQ(d->mapcount, 3u);
	testing::internal::CaptureStderr();
	// The bound is exclusive: with a limit of 1000, hwirq 999 is the highest that can be
	// associated.
	EXPECT_EQ(irq_domain_associate(d, virqs[0], 1000), -EINVAL) << "hwirq beyond the bound";
	// Hwirq 9 is free and within the bound; the refusal is due to the interrupt number, which
	// already belongs to hwirq 0.
	EXPECT_EQ(irq_domain_associate(d, virqs[0], 9), -EINVAL) << "already associated";
	testing::internal::GetCapturedStderr();
}

TEST_F(FlatDomain, MapRefusals)
{
	map_result = -EPERM;
	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_create_mapping(d, 3), 0u);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "") << "firmware-reserved: silent";
	EXPECT_EQ(d->mapcount, 0u);

	// Any other error also yields 0 but is reported, with the code in the text: -EIO appears as
	// rc=-5. The slot for hwirq 3 must still be empty afterwards.
	map_result = -EIO;
	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_create_mapping(d, 3), 0u);
	std::string out = without_prefixes(testing::internal::GetCapturedStderr());
	EXPECT_NE(out.find("irq: " + std::string(d->name) + " didn't like hwirq-0x3 to VIRQ"), std::string::npos)
		<< out;
	EXPECT_NE(out.find("mapping (rc=-5)\n"), std::string::npos) << out;
	EXPECT_EQ(d->linear_revmap[3], 0u);
}

TEST_F(FlatDomain, SpecifierTriggerTypes)
{
	// The specifier below carries no firmware node, so it can be resolved only through the default
	// domain.
	irq_set_default_host(d);
	struct irq_fwspec spec = {};
	spec.param_count = 2;
	spec.param[0] = 3;
	spec.param[1] = IRQ_TYPE_NONE;
	unsigned int v = irq_create_fwspec_mapping(&spec);
	ASSERT_NE(v, 0u);
	struct irq_data *data = irq_get_irq_data(v);
	EXPECT_EQ(irqd_get_trigger_type(data), (unsigned)IRQ_TYPE_NONE);

	spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
	EXPECT_EQ(irq_create_fwspec_mapping(&spec), v) << "a line without a type adopts one";
	EXPECT_EQ(irqd_get_trigger_type(data), (unsigned)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_TRUE(irqd_has(data, IRQD_DEFAULT_TRIGGER_SET));
	EXPECT_EQ(irq_create_fwspec_mapping(&spec), v);

	// The line now has a type, so a different one is refused with 0 instead of replacing it.
	// Asking again for the same type, as above, returns the existing line.
	spec.param[1] = IRQ_TYPE_EDGE_RISING;
	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()),
		  "irq: type mismatch, failed to map hwirq-3 for <no-node>!\n");
	// The default must not outlive the domain, which TearDown() removes. Without it the same
	// specifier finds no domain at all, which the last check uses.
	irq_set_default_host(nullptr);

	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_create_fwspec_mapping(&spec), 0u);
	EXPECT_EQ(without_prefixes(testing::internal::GetCapturedStderr()), "irq: no irq domain found for <no-node> !\n");
}

TEST(IrqDomainXlate, CellCountsAndTypes)
{
	const u32 cells[] = {5, 0x14};
	unsigned long hw = 0;
	// Starts at a value that none of the calls should return, so the first check proves the output
	// was written. The one-cell form ignores the second cell and reports type 0.
	unsigned int type = 99;
	EXPECT_EQ(irq_domain_xlate_onecell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	EXPECT_EQ(hw, 5u);
	EXPECT_EQ(type, 0u);
	// 0x14 is 16 + 4; keeping the low four bits leaves 4, the level-high type.
	EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 2, &hw, &type), 0);
	EXPECT_EQ(type, 4u) << "only the sense bits";
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 1, &hw, &type), 0);
	EXPECT_EQ(type, 0u);
	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_domain_xlate_twocell(nullptr, nullptr, cells, 1, &hw, &type), -EINVAL);
	EXPECT_EQ(irq_domain_xlate_onecell(nullptr, nullptr, cells, 0, &hw, &type), -EINVAL);
	testing::internal::GetCapturedStderr();
}

TEST(IrqDomainNames, FromNodesAndTokens)
{
	struct device_node root = {}, soc = {}, intc = {};
	root.full_name = "";
	soc.full_name = "soc";
	soc.parent = &root;
	intc.full_name = "interrupt-controller@8000000";
	intc.parent = &soc;
	// The ops pointer is how a firmware handle is recognised as a device-tree node. The nodes are
	// built by hand, so it has to be set before a domain is created from one, or the name would
	// not come from the node's path.
	for (auto *np : {&root, &soc, &intc})
		np->fwnode.ops = &of_fwnode_ops;

	struct irq_domain *d = irq_domain_add_linear(&intc, 4, &flat_ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->name, ":soc:interrupt-controller@8000000");
	// A domain without a bus token answers a search for any bus but not one for a specific bus.
	// Once the token is set, irq_find_host() must still find it.
	EXPECT_EQ(irq_find_matching_host(&intc, DOMAIN_BUS_ANY), d);
	EXPECT_EQ(irq_find_matching_host(&intc, DOMAIN_BUS_WIRED), nullptr);
	irq_domain_update_bus_token(d, DOMAIN_BUS_WIRED);
	EXPECT_EQ(irq_find_host(&intc), d);
	irq_domain_remove(d);

	struct fwnode_handle *fw = irq_domain_alloc_named_id_fwnode("GICv2m", 7);
	ASSERT_TRUE(is_fwnode_irqchip(fw));
	d = irq_domain_create_tree(fw, &flat_ops, nullptr);
	ASSERT_NE(d, nullptr);
	EXPECT_STREQ(d->name, "GICv2m-7");
	irq_domain_update_bus_token(d, DOMAIN_BUS_PCI_MSI);
	// The 7 is the id given to the firmware node; the 3 is the number of the bus token, appended
	// when the token is set.
	EXPECT_STREQ(d->name, "GICv2m-7-3");
	EXPECT_EQ(d->bus_token, DOMAIN_BUS_PCI_MSI);
	irq_domain_remove(d);
	// The handle belongs to the test, not to the domain, and is freed once the domain using it is
	// gone.
	irq_domain_free_fwnode(fw);
}

// A three-level stack: each level takes hwirq = its child's hwirq + 100, the root's
// allocation can be made to fail, and activation is recorded level by level.
std::string act_log;
int root_alloc_result;
int outer_activate_result;
struct irq_chip level_chip = {.name = "level"};

// arg points to this level's first hwirq. The level fills its own records, then passes its parent
// a pointer to base + 100: a request for 1 at the outer level becomes 101 at mid and 201 at the
// root. If the parent fails, the level undoes its own part and returns the error, so its child
// does the same. A forced root failure returns before anything is filled in.
int level_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	unsigned long base = *static_cast<unsigned long *>(arg);
	if (!d->parent && root_alloc_result)
		return root_alloc_result;
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, base + i, &level_chip, d);
	if (!d->parent)
		return 0;
	unsigned long next = base + 100;
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, &next);
	if (ret)
		irq_domain_free_irqs_common(d, virq, nr);
	return ret;
}

void level_free(struct irq_domain *d, unsigned int virq, unsigned int nr) { irq_domain_free_irqs_common(d, virq, nr); }

// Logs before returning, so a failing level still leaves its "+" entry. Only the outer domain is
// created with host_data, so it alone can be made to fail.
int level_activate(struct irq_domain *d, struct irq_data *data, bool)
{
	act_log += std::string("+") + d->name;
	return d->host_data ? outer_activate_result : 0;
}
void level_deactivate(struct irq_domain *d, struct irq_data *) { act_log += std::string("-") + d->name; }

// A level pushed onto an existing line fills only its own record.
int pushed_alloc(struct irq_domain *d, unsigned int virq, unsigned int, void *arg)
{
	return irq_domain_set_hwirq_and_chip(d, virq, *static_cast<unsigned long *>(arg), &level_chip, d);
}
const struct irq_domain_ops pushed_ops = {
	.alloc = pushed_alloc,
	.free = level_free,
};

const struct irq_domain_ops level_ops = {
	.alloc = level_alloc,
	.free = level_free,
	.activate = level_activate,
	.deactivate = level_deactivate,
};

// The root is the parent of mid, and mid the parent of outer. Mid has four linear slots, for
// hwirqs 0 to 3; root and outer have none and keep their mappings in the tree.
struct Hierarchy : testing::Test {
	struct fwnode_handle *fw[3] = {};
	struct irq_domain *root = nullptr, *mid = nullptr, *outer = nullptr;
	void SetUp() override
	{
		act_log.clear();
		root_alloc_result = 0;
		outer_activate_result = 0;
		const char *names[] = {"root", "mid", "outer"};
		for (int i = 0; i < 3; i++)
			fw[i] = irq_domain_alloc_named_fwnode(names[i]);
		root = irq_domain_create_hierarchy(nullptr, 0, 0, fw[0], &level_ops, nullptr);
		mid = irq_domain_create_hierarchy(root, 0, 4, fw[1], &level_ops, nullptr);
		// Only the address is used: a non-null host_data marks the outer level for
		// level_activate(). It is static so that it outlasts SetUp().
		static int outer_marker;
		outer = irq_domain_create_hierarchy(mid, 0, 0, fw[2], &level_ops, &outer_marker);
		ASSERT_TRUE(root && mid && outer);
	}
	void TearDown() override
	{
		// Children are removed before their parents, and the firmware handles are freed after the
		// domains that use them.
		for (auto *d : {outer, mid, root})
			irq_domain_remove(d);
		for (auto *f : fw)
			irq_domain_free_fwnode(f);
	}
	// Counts the records above the one embedded in the descriptor, so a line passing through all
	// three domains gives 2 and one allocated in mid gives 1.
	static int levels(unsigned int virq)
	{
		int n = 0;
		for (struct irq_data *d = irq_get_irq_data(virq)->parent_data; d; d = d->parent_data)
			n++;
		return n;
	}
};

TEST_F(Hierarchy, FourInterruptsThreeLevels)
{
	unsigned long hw = 1;
	int virq = irq_domain_alloc_irqs(outer, 4, NUMA_NO_NODE, &hw);
	ASSERT_GT(virq, 0);
	int records = 0;
	for (unsigned int i = 0; i < 4; i++) {
		records += levels((unsigned int)virq + i);
		EXPECT_EQ(irq_find_mapping(outer, 1 + i), (unsigned)virq + i);
		EXPECT_EQ(irq_find_mapping(mid, 101 + i), (unsigned)virq + i);
		EXPECT_EQ(irq_find_mapping(root, 201 + i), (unsigned)virq + i);
		EXPECT_EQ(irq_domain_get_irq_data(root, (unsigned)virq + i)->hwirq, 201 + i);
	}
	// Four lines with two parent records each; the outermost record is part of the descriptor and
	// is not counted.
	EXPECT_EQ(records, 8);
	EXPECT_EQ(root->mapcount, 4u);

	struct irq_data *top = irq_get_irq_data((unsigned)virq);
	EXPECT_EQ(irq_domain_activate_irq(top, false), 0);
	// Activation runs from the root outwards, so a parent is ready before its child uses it.
	// Deactivation runs the other way.
	EXPECT_EQ(act_log, "+root+mid+outer");
	act_log.clear();
	EXPECT_EQ(irq_domain_activate_irq(top, false), 0);
	EXPECT_EQ(act_log, "") << "an activated chain is left alone";
	irq_domain_deactivate_irq(top);
	EXPECT_EQ(act_log, "-outer-mid-root");
	EXPECT_FALSE(irqd_is_activated(top));

	act_log.clear();
	outer_activate_result = -ENOSPC;
	EXPECT_EQ(irq_domain_activate_irq(top, false), -ENOSPC);
	// The outer level logs its attempt and fails. The two levels already activated are then
	// undone, mid before root, and the outer one gets no deactivate call because it never became
	// active.
	EXPECT_EQ(act_log, "+root+mid+outer-mid-root");
	EXPECT_FALSE(irqd_is_activated(top));

	irq_domain_free_irqs((unsigned)virq, 4);
	EXPECT_EQ(irq_to_desc((unsigned)virq), nullptr);
	EXPECT_EQ(root->mapcount + mid->mapcount + outer->mapcount, 0u);
	EXPECT_TRUE(radix_tree_empty(&root->revmap_tree));
}

TEST_F(Hierarchy, FailingRootLeavesNothing)
{
	root_alloc_result = -ENOSPC;
	unsigned long hw = 1;
	// Taking and releasing a descriptor shows where the next allocation will start, so the loop
	// below can check that none of the four numbers is still in use.
	int first_free = irq_alloc_desc_from(1, NUMA_NO_NODE);
	ASSERT_GT(first_free, 0);
	irq_free_desc((unsigned)first_free);
	EXPECT_EQ(irq_domain_alloc_irqs(outer, 4, NUMA_NO_NODE, &hw), -ENOSPC);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(irq_to_desc((unsigned)(first_free + i)), nullptr);
	EXPECT_EQ(mid->linear_revmap[1], 0u);
	EXPECT_TRUE(radix_tree_empty(&outer->revmap_tree));
	EXPECT_TRUE(radix_tree_empty(&root->revmap_tree));
	EXPECT_EQ(root->mapcount + mid->mapcount + outer->mapcount, 0u);
	// Records are freed: the leak checker of the sanitised build sees the rest.
}

TEST_F(Hierarchy, RecordAllocationFailureRollsBack)
{
	unsigned long hw = 1;
	// Static so that the lambda can count without capturing anything; reset by hand because a
	// static keeps its value if the test is repeated.
	static int calls;
	calls = 0;
	// Fails the fifth allocation the size of an irq_data. Four lines need eight parent records, so
	// the failure comes midway and the records already made have to be released. The hook is
	// cleared straight after the call so that later allocations are not affected.
	host_heap_fail = [](size_t size) { return size == sizeof(struct irq_data) && ++calls == 5; };
	EXPECT_EQ(irq_domain_alloc_irqs(outer, 4, NUMA_NO_NODE, &hw), -ENOMEM);
	host_heap_fail = nullptr;
	EXPECT_EQ(root->mapcount, 0u);
}

TEST_F(Hierarchy, PushAndPop)
{
	// Mid's linear slots end at hwirq 3, so 5 is kept in its tree. That lets the test check which
	// record the tree entry points to after the push and after the pop.
	unsigned long hw = 5;
	int virq = irq_domain_alloc_irqs(mid, 1, NUMA_NO_NODE, &hw);
	ASSERT_GT(virq, 0);
	EXPECT_EQ(levels((unsigned)virq), 1);
	unsigned long outer_hw = 40;
	EXPECT_EQ(irq_domain_push_irq(root, virq, &outer_hw), -EINVAL) << "root is not mid's child";
	// level_alloc() would call into mid and root again, although the line already has its records
	// there. The replacement fills the outer record alone.
	outer->ops = &pushed_ops;
	ASSERT_EQ(irq_domain_push_irq(outer, virq, &outer_hw), 0);
	EXPECT_EQ(levels((unsigned)virq), 2);
	EXPECT_EQ(irq_get_irq_data((unsigned)virq)->domain, outer);
	EXPECT_EQ(irq_find_mapping(outer, 40), (unsigned)virq);
	EXPECT_EQ(irq_domain_get_irq_data(mid, (unsigned)virq)->hwirq, 5u);
	// The record embedded in the descriptor now describes the outer level, so mid's data has moved
	// to a separate record. The tree entry has to point to that one, or a lookup of hwirq 5 would
	// return the outer level's data.
	EXPECT_EQ(radix_tree_lookup(&mid->revmap_tree, 5), irq_domain_get_irq_data(mid, (unsigned)virq));

	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_domain_pop_irq(mid, virq), -EINVAL) << "mid is not the top";
	testing::internal::GetCapturedStderr();
	ASSERT_EQ(irq_domain_pop_irq(outer, virq), 0);
	struct irq_data *top = irq_get_irq_data((unsigned)virq);
	EXPECT_EQ(top->domain, mid);
	EXPECT_EQ(top->hwirq, 5u);
	EXPECT_EQ(irq_find_mapping(outer, 40), 0u);
	EXPECT_EQ(irq_find_mapping(mid, 5), (unsigned)virq);
	EXPECT_EQ(radix_tree_lookup(&mid->revmap_tree, 5), top) << "the tree entry follows the record back";

	// A non-null action marks the line as in use, and a line in use must not change its stack of
	// domains. The action is planted by hand without a request, so it is taken out again before
	// the line is freed.
	irq_to_desc((unsigned)virq)->action = &irq_chained_action;
	testing::internal::CaptureStderr();
	EXPECT_EQ(irq_domain_push_irq(outer, virq, &outer_hw), -EBUSY);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING"), std::string::npos);
	irq_to_desc((unsigned)virq)->action = nullptr;
	irq_domain_free_irqs((unsigned)virq, 1);
}

} // namespace
