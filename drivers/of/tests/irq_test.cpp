// Interrupts read from a dtc-built tree: parents, extended lists, nexus maps, counts and
// the parent-before-child start-up of controllers.
#include "of_fixture.h"

#include <ombri/of_irq.h>

using namespace of_test;

namespace {

class OfIrq : public live_tree {
protected:
	OfIrq() : live_tree("irq") {}
};

TEST_F(OfIrq, ParentsAndExtendedLists)
{
	struct of_phandle_args args;
	EXPECT_EQ(of_irq_find_parent(path("/bus/three")), path("/intc-a")) << "inherited from the root";
	EXPECT_EQ(of_irq_count(path("/bus/three")), 3);
	EXPECT_EQ(of_irq_count(path("/bus")), 0);
	// Index 2 is the third interrupt, counted from 0. The parent's specifiers are two cells long,
	// so it is read from the fifth and sixth cells of the list.
	ASSERT_EQ(of_irq_parse_one(path("/bus/three"), 2, &args), 0);
	EXPECT_EQ(args.np, path("/intc-a"));
	ASSERT_EQ(args.args_count, 2);
	EXPECT_EQ(args.args[0], 3u);
	EXPECT_EQ(args.args[1], 8u);

	ASSERT_EQ(of_irq_parse_one(path("/bus/both"), 0, &args), 0);
	EXPECT_EQ(args.np, path("/intc-a"));
	EXPECT_EQ(args.args[0], 7u);
	// Entries differ in length, two cells for intc-a and one for intc-b, so entry 1 is found only
	// by stepping over entry 0 with that entry's own controller's cell count.
	ASSERT_EQ(of_irq_parse_one(path("/bus/both"), 1, &args), 0);
	EXPECT_EQ(args.np, path("/intc-b"));
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 9u);
	EXPECT_EQ(of_irq_count(path("/bus/both")), 2) << "\"interrupts\" is ignored";
}

TEST_F(OfIrq, NexusMapSkipsUnavailableParents)
{
	struct of_phandle_args args;
	ASSERT_EQ(of_irq_parse_one(path("/nexus/slot1"), 0, &args), 0);
	EXPECT_EQ(args.np, path("/intc-a"));
	ASSERT_EQ(args.args_count, 2);
	EXPECT_EQ(args.args[0], 11u);
	EXPECT_EQ(args.args[1], 4u);
}

TEST_F(OfIrq, NoDomainDefersOrGivesZero)
{
	// No irq domain is registered for the controller, so the caller is told to try again later;
	// the mapping call has no error to give and returns 0, no interrupt.
	EXPECT_EQ(of_irq_get(path("/bus/three"), 0), -EPROBE_DEFER);
	EXPECT_EQ(irq_of_parse_and_map(path("/bus/three"), 0), 0u);
	EXPECT_EQ(of_irq_get(path("/bus/three"), 5), -EOVERFLOW) << "the cell reader's error";
}

std::string init_order;
int fail_b;
int init_a(struct device_node *, struct device_node *parent)
{
	init_order += parent ? "A?" : "A";
	return 0;
}
int init_b(struct device_node *np, struct device_node *parent)
{
	init_order += std::string("B(") + (parent ? parent->full_name : "-") + ")";
	(void)np;
	return fail_b;
}
int init_c(struct device_node *, struct device_node *parent)
{
	init_order += std::string("C(") + (parent ? parent->full_name : "-") + ")";
	return 0;
}

TEST_F(OfIrq, ControllersStartParentsFirst)
{
	// Listed children first, so the expected order can only come from the parent links in the
	// tree, not from the table.
	static const struct of_device_id table[] = {
		{.compatible = "test,intc-c", .data = (const void *)(of_irq_init_cb_t)init_c},
		{.compatible = "test,intc-b", .data = (const void *)(of_irq_init_cb_t)init_b},
		{.compatible = "test,intc-a", .data = (const void *)(of_irq_init_cb_t)init_a},
		{},
	};
	init_order.clear();
	fail_b = 0;
	of_irq_init(table);
	EXPECT_EQ(init_order, "AB(intc-a)C(intc-b)");
	EXPECT_TRUE(of_node_check_flag(path("/intc-c"), OF_POPULATED));

	init_order.clear();
	// B still runs, but its failure leaves C without a started parent, so C is not called. A and B
	// are called again although the first run already started them.
	fail_b = -ENODEV;
	testing::internal::CaptureStderr();
	of_irq_init(table);
	std::string out = testing::internal::GetCapturedStderr();
	EXPECT_EQ(init_order, "AB(intc-a)");
	EXPECT_NE(out.find("OF: of_irq_init: children remain, but no parents\n"), std::string::npos) << out;
	EXPECT_FALSE(of_node_check_flag(path("/intc-b"), OF_POPULATED));
}

} // namespace
