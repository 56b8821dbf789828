// Software nodes: unnamed children are named by their number, numbers come back, double and
// orphan registrations are refused, and properties read as the firmware-node calls read them.
#include "devmodel_fixture.h"

#include <ombri/property.h>

#include "../../../fs/sysfs/sysfs.h"

namespace {

using namespace devmodel_test;

TEST(SoftwareNodes, NamesRefusalsAndProperties)
{
	run([] {
		ASSERT_EQ(swnode_kset_init(), 0);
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

} // namespace
