// Software nodes: unnamed children are named by their number, numbers come back, double and
// orphan registrations are refused, and properties read as the firmware-node calls read them;
// children, references, owned nodes and the links to their devices.
#include "devmodel_fixture.h"

#include <ombri/property.h>

#include "../../../fs/sysfs/sysfs.h"

#include <string>

namespace {

using namespace devmodel_test;

// The "software_nodes" set, made once per process as its initcall makes it.
void kset_once()
{
	static bool made;
	if (!made)
		ASSERT_EQ(swnode_kset_init(), 0);
	made = true;
}

TEST(SoftwareNodes, NamesRefusalsAndProperties)
{
	run([] {
		kset_once();
		static const u32 cells[] = {1, 2, 3};
		static const struct property_entry props[] = {
			{.name = "cells", .length = sizeof(cells), .is_array = true, .type = DEV_PROP_U32, .pointer = cells},
			{.name = "label", .length = sizeof(char *), .type = DEV_PROP_STRING, .value = {.str = "board"}},
			{},
		};
		static const struct software_node parent = {.name = "parent", .properties = props};
		static const struct software_node a = {.parent = &parent}, b = {.parent = &parent}, c = {.parent = &parent};
		static const struct software_node orphan_parent = {.name = "never"};
		static const struct software_node orphan = {.parent = &orphan_parent};

		EXPECT_EQ(software_node_register(&orphan), -EINVAL);
		ASSERT_EQ(software_node_register(&parent), 0);
		EXPECT_EQ(software_node_register(&parent), -EEXIST);
		ASSERT_EQ(software_node_register(&a), 0);
		ASSERT_EQ(software_node_register(&b), 0);
		struct fwnode_handle *fa = software_node_fwnode(&a), *fb = software_node_fwnode(&b);
		ASSERT_NE(fa, nullptr);
		ASSERT_NE(fb, nullptr);
		EXPECT_EQ(to_software_node(fa), &a);
		EXPECT_TRUE(is_software_node(fb));

		struct fwnode_handle *fp = software_node_fwnode(&parent);
		u32 got[3] = {};
		EXPECT_EQ(fp->ops->property_read_int_array(fp, "cells", 4, nullptr, 0), 3);
		EXPECT_EQ(fp->ops->property_read_int_array(fp, "cells", 4, got, 3), 0);
		EXPECT_EQ(got[2], 3u);
		EXPECT_EQ(fp->ops->property_read_int_array(fp, "cells", 4, got, 4), -EOVERFLOW);
		EXPECT_EQ(fp->ops->property_read_int_array(fp, "cells", 3, got, 1), -ENXIO);
		EXPECT_EQ(fp->ops->property_read_int_array(fp, "none", 4, got, 1), -EINVAL);
		const char *label = nullptr;
		EXPECT_EQ(fp->ops->property_read_string_array(fp, "label", &label, 1), 1);
		EXPECT_STREQ(label, "board");
		EXPECT_TRUE(fp->ops->property_present(fp, "label"));
		struct fwnode_handle *up = fp->ops->get_parent(fa);
		EXPECT_EQ(up, fp);
		fp->ops->put(up);

		// Unnamed children are node0 and node1; node0 is free again after its removal.
		struct kernfs_node *set = kernfs_find_and_get(kernel_kobj ? kernel_kobj->sd : sysfs_root_kn, "software_nodes");
		ASSERT_NE(set, nullptr);
		struct kernfs_node *pdir = kernfs_find_and_get(set, "parent");
		ASSERT_NE(pdir, nullptr);
		auto has = [&](const char *name) {
			struct kernfs_node *kn = kernfs_find_and_get(pdir, name);
			kernfs_put(kn);
			return kn != nullptr;
		};
		EXPECT_TRUE(has("node0"));
		EXPECT_TRUE(has("node1"));
		fwnode_remove_software_node(fa);
		EXPECT_FALSE(has("node0"));
		ASSERT_EQ(software_node_register(&c), 0);
		EXPECT_TRUE(has("node0"));
		fwnode_remove_software_node(software_node_fwnode(&c));
		kernfs_put(pdir);
		kernfs_put(set);
		fwnode_remove_software_node(fb);
		fwnode_remove_software_node(fp);
	});
}

// Children in registration order, found by sysfs name; references with fixed and counted
// arguments; lookups by name; array registration; owned nodes made from copied entries; and
// the links a device with a software node gets while it is added.
TEST(SoftwareNodes, ChildrenReferencesOwnedNodesAndDeviceLinks)
{
	run([] {
		kset_once();
		static const struct software_node group[] = {
			{.name = "board"},
			{.name = "gpio", .parent = &group[0]},
			{},
			{.name = "after-the-end"},
		};
		static const struct software_node unnamed_child = {.parent = &group[0]};
		ASSERT_EQ(software_node_register_nodes(group), 0);
		EXPECT_EQ(software_node_fwnode(&group[3]), nullptr) << "registration stops at the unnamed end";
		ASSERT_EQ(software_node_register(&unnamed_child), 0);
		struct fwnode_handle *board = software_node_fwnode(&group[0]);
		struct fwnode_handle *gpio = software_node_fwnode(&group[1]);
		struct fwnode_handle *unnamed = software_node_fwnode(&unnamed_child);

		struct fwnode_handle *c = fwnode_get_next_child_node(board, nullptr);
		EXPECT_EQ(c, gpio);
		c = fwnode_get_next_child_node(board, c);
		EXPECT_EQ(c, unnamed);
		EXPECT_EQ(fwnode_get_next_child_node(board, c), nullptr);
		// Every child takes a number, so the unnamed one after gpio is node1.
		struct fwnode_handle *named = fwnode_get_named_child_node(board, "node1");
		EXPECT_EQ(named, unnamed) << "an unnamed child answers to its sysfs name";
		fwnode_handle_put(named);
		EXPECT_EQ(fwnode_get_named_child_node(board, "gpioo"), nullptr);
		EXPECT_FALSE(fwnode_device_is_available(gpio)) << "software nodes never say they are available";

		const struct software_node *found = software_node_find_by_name(&group[0], "gpio");
		EXPECT_EQ(found, &group[1]);
		fwnode_handle_put(software_node_fwnode(found));
		EXPECT_EQ(software_node_find_by_name(nullptr, "gpio"), nullptr) << "the parent must match";

		// A consumer referring to the gpio node, with two arguments given by a count
		// property, and too many for a second reference.
		static const struct software_node_ref_args refs[] = {
			{.node = &group[1], .nargs = 2, .args = {5, 6}},
			{.node = &group[1], .nargs = 9, .args = {}},
		};
		static const struct software_node_reference references[] = {{"gpios", 2, refs}, {}};
		static const struct property_entry consumer_props[] = {PROPERTY_ENTRY_U32("#gpio-cells", 2),
								       PROPERTY_ENTRY_U32("#too-many", 9), {}};
		static const struct software_node consumer = {
			.name = "consumer", .properties = consumer_props, .references = references};
		ASSERT_EQ(software_node_register(&consumer), 0);
		struct fwnode_handle *cn = software_node_fwnode(&consumer);
		struct fwnode_reference_args args = {};
		EXPECT_EQ(fwnode_property_get_reference_args(cn, "gpios", "#gpio-cells", 0, 0, &args), 0);
		EXPECT_EQ(args.fwnode, gpio);
		EXPECT_EQ(args.nargs, 2u);
		EXPECT_EQ(args.args[1], 6u);
		fwnode_handle_put(args.fwnode);
		EXPECT_EQ(fwnode_property_get_reference_args(cn, "gpios", "#too-many", 0, 0, &args), -EINVAL);
		EXPECT_EQ(fwnode_property_get_reference_args(cn, "gpios", "#missing", 0, 0, &args), -EINVAL);
		EXPECT_EQ(fwnode_property_get_reference_args(cn, "gpios", nullptr, 0, 2, &args), -ENOENT);
		EXPECT_EQ(fwnode_property_get_reference_args(cn, "resets", nullptr, 0, 0, &args), -ENOENT);
		struct fwnode_handle *ref = fwnode_find_reference(cn, "gpios", 1);
		EXPECT_EQ(ref, gpio) << "found without arguments";
		fwnode_handle_put(ref);

		// Owned nodes: their entries are copies, freed with the node (ASan checks both).
		char name[] = "model";
		char text[] = "ombri-phone";
		const char *list[] = {"a", nullptr, "c"};
		const struct property_entry entries[] = {
			{.name = name, .length = sizeof(char *), .type = DEV_PROP_STRING, .value = {.str = text}},
			PROPERTY_ENTRY_STRING_ARRAY("list", list),
			PROPERTY_ENTRY_BOOL("flag"),
			{},
		};
		struct fwnode_handle *owned = fwnode_create_software_node(entries, board);
		ASSERT_FALSE(IS_ERR(owned));
		name[0] = text[0] = 'X';
		const char *got = nullptr;
		EXPECT_EQ(fwnode_property_read_string(owned, "model", &got), 0);
		EXPECT_STREQ(got, "ombri-phone");
		const char *strs[3] = {};
		EXPECT_EQ(fwnode_property_read_string_array(owned, "list", strs, 3), 3);
		EXPECT_STREQ(strs[2], "c");
		EXPECT_EQ(strs[1], nullptr);
		EXPECT_TRUE(fwnode_property_present(owned, "flag"));
		EXPECT_EQ(fwnode_get_parent(owned), board);
		fwnode_handle_put(board);
		EXPECT_EQ(PTR_ERR(fwnode_create_software_node(entries, (struct fwnode_handle *)ERR_PTR(-EIO))), -EIO);
		static const struct property_entry empty_array[] = {{.name = "e", .length = 0, .is_array = true,
								     .type = DEV_PROP_U32, .pointer = nullptr}, {}};
		EXPECT_EQ(PTR_ERR(fwnode_create_software_node(empty_array, nullptr)), -ENODATA);

		// A device whose secondary node is a software node is linked to it both ways while
		// it is added, holding a reference.
		test_bus bus("swbus");
		struct device *dev = new_device(&bus.bus, "widget", nullptr);
		static const struct property_entry widget_props[] = {PROPERTY_ENTRY_U32("speed", 3), {}};
		ASSERT_EQ(device_add_properties(dev, widget_props), 0);
		ASSERT_EQ(device_add(dev), 0);
		struct kernfs_node *dlink = kernfs_find_and_get(dev->kobj.sd, "software_node");
		EXPECT_NE(dlink, nullptr);
		kernfs_put(dlink);
		struct kernfs_node *set =
			kernfs_find_and_get(kernel_kobj ? kernel_kobj->sd : sysfs_root_kn, "software_nodes");
		ASSERT_NE(set, nullptr);
		// The widget's node is unparented and unnamed: some root number.
		auto linked_back = [&] {
			bool found = false;
			for (int i = 0; i < 8 && !found; i++) {
				std::string n = "node" + std::to_string(i);
				struct kernfs_node *nd = kernfs_find_and_get(set, n.c_str());
				if (!nd)
					continue;
				struct kernfs_node *back = kernfs_find_and_get(nd, "widget");
				found = back != nullptr;
				kernfs_put(back);
				kernfs_put(nd);
			}
			return found;
		};
		EXPECT_TRUE(linked_back());
		device_del(dev);
		EXPECT_FALSE(linked_back()) << "removal takes the links down";
		kernfs_put(set);
		device_remove_properties(dev);
		put_device(dev);

		fwnode_remove_software_node(owned);
		fwnode_remove_software_node(cn);
		fwnode_remove_software_node(unnamed);
		software_node_unregister_nodes(group);
		EXPECT_EQ(software_node_fwnode(&group[0]), nullptr);
	});
}

} // namespace
