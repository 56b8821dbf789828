// Lookups, "compatible" scoring, availability, paths and aliases, the phandle cache, CPU
// and cache nodes and run-time property changes, over a dtc-built tree.
#include "of_fixture.h"
#include <ombri/cpu_logical_map.h>

using namespace of_test;

namespace {

// Checks the core tree lookups on one small tree, mostly by comparing node pointers, so a finder
// must return the very node that path() gives and not just one like it. Expected counts, IDs and
// orders mirror the tree's source, so adding a node there can change several tests at once. Some
// tests also alter state: the phandle cache, a node's detached flag, the logical CPU map and a
// node's property lists. Where a later check or another test could see the change, the order of
// the steps matters. A second fixture at the end prints nodes from the same tree.
class OfBase : public live_tree {
protected:
	OfBase() : live_tree("base") {}
};

TEST_F(OfBase, CompatibleScoreFollowsListPosition)
{
	struct device_node *serial = path("/soc/serial@a84000");
	ASSERT_NE(serial, nullptr);
	// The first string in the node's list scores INT_MAX / 2 = 1073741823 and the second scores 4
	// less, so an earlier, more specific string wins.
	EXPECT_EQ(of_device_is_compatible(serial, "a,y"), 1073741823);
	EXPECT_EQ(of_device_is_compatible(serial, "a,x"), 1073741819);
	EXPECT_EQ(of_device_is_compatible(serial, "a,z"), 0);
	// Case does not matter.
	EXPECT_GT(of_device_is_compatible(path("/soc/uart@1000"), "a,x"), 0);

	static const char *const list[] = {"a,x", "a,y", nullptr};
	// The best score in the list counts, not the first hit: "a,x" is asked first but "a,y" scores
	// higher.
	EXPECT_EQ(of_device_compatible_match(serial, list), 1073741823);
	EXPECT_EQ(of_device_compatible_match(serial, nullptr), 0);
	EXPECT_GT(of_machine_is_compatible("ombri,soc"), 0);
}

TEST_F(OfBase, MatchTablePicksStrictlyBestEntry)
{
	struct device_node *serial = path("/soc/serial@a84000");
	struct device_node *uart = path("/soc/uart@1000");
	static const struct of_device_id by_compat[] = {
		{.compatible = "a,x"}, {.compatible = "a,y"}, {}};
	// Table order does not decide here: the second entry wins because "a,y" comes first in the
	// node's own list.
	EXPECT_EQ(of_match_node(by_compat, serial), &by_compat[1]);

	// Type and name only: 2 + 1. A name given with its unit address never matches.
	static const struct of_device_id by_type_name[] = {
		{.name = "uart@1000", .type = "serial"}, {.name = "uart", .type = "serial"}, {}};
	EXPECT_EQ(of_match_node(by_type_name, uart), &by_type_name[1]);

	static const struct of_device_id equal[] = {
		{.type = "serial"}, {.type = "serial"}, {}};
	// On equal scores the earlier entry stays, as a later one must score strictly more to replace
	// it.
	EXPECT_EQ(of_match_node(equal, uart), &equal[0]);

	static const struct of_device_id none[] = {{.compatible = "b,q"}, {}};
	EXPECT_EQ(of_match_node(none, uart), nullptr);

	// Starts out non-null, and every search below overwrites it; the last one, which finds
	// nothing, must set it to null.
	const struct of_device_id *m = &none[0];
	EXPECT_EQ(of_find_matching_node_and_match(nullptr, by_compat, &m), serial);
	EXPECT_EQ(m, &by_compat[1]);
	// The search resumes after the node passed in, so serial itself is not returned again.
	EXPECT_EQ(of_find_matching_node_and_match(serial, by_compat, &m), uart);
	EXPECT_EQ(m, &by_compat[0]);
	EXPECT_EQ(of_find_matching_node_and_match(uart, none, &m), nullptr);
	EXPECT_EQ(m, nullptr);
}

TEST_F(OfBase, PathsOptionsAndAliases)
{
	const char *opts = "unset";
	struct device_node *serial = of_find_node_opts_by_path("/soc/serial@a84000:115200n8", &opts);
	ASSERT_NE(serial, nullptr);
	EXPECT_STREQ(serial->full_name, "serial@a84000");
	EXPECT_STREQ(opts, "115200n8");

	// A path component must include the unit address; the bare name is not enough.
	EXPECT_EQ(of_find_node_by_path("/soc/serial"), nullptr);
	EXPECT_EQ(of_find_node_by_path("/"), of_root);
	EXPECT_EQ(of_find_node_by_path("//soc"), nullptr);

	// A path without a leading slash starts with an alias, which may carry options after a colon
	// too.
	EXPECT_EQ(of_find_node_opts_by_path("serial0:115200", &opts), serial);
	EXPECT_STREQ(opts, "115200");
	// opts still holds "115200" from the call above, so the null below shows that a path without
	// options clears it.
	EXPECT_EQ(of_find_node_opts_by_path("/soc", &opts), path("/soc"));
	EXPECT_EQ(opts, nullptr);
	EXPECT_EQ(of_find_node_by_path("i2c0"), path("/soc/i2c@2000"));
	// The alias itself resolves, but the rest of the path must also name an existing child.
	EXPECT_EQ(of_find_node_by_path("serial0/nothing"), nullptr);
	EXPECT_EQ(of_find_node_by_path("nowhere1"), nullptr);
	EXPECT_EQ(of_find_node_by_path("unknown"), nullptr);
	// An alias naming itself resolves to nothing instead of recursing for ever.
	EXPECT_EQ(of_find_node_by_path("self3"), nullptr);

	EXPECT_EQ(of_stdout, serial);
	EXPECT_STREQ(of_stdout_opts, "115200n8");
	EXPECT_EQ(of_chosen, path("/chosen"));
	EXPECT_EQ(of_aliases, path("/aliases"));
}

TEST_F(OfBase, AliasIds)
{
	struct device_node *i2c0 = path("/soc/i2c@2000");
	struct device_node *i2c12 = path("/soc/i2c@3000");
	EXPECT_EQ(of_alias_get_id(i2c0, "i2c"), 0);
	EXPECT_EQ(of_alias_get_id(i2c12, "i2c"), 12);
	EXPECT_EQ(of_alias_get_id(i2c0, "serial"), -ENODEV);
	// The highest ID in use, not the number of aliases, which would be 2 for the IDs 0 and 12.
	EXPECT_EQ(of_alias_get_highest_id("i2c"), 12);
	EXPECT_EQ(of_alias_get_highest_id("display"), -ENODEV);
	EXPECT_EQ(of_alias_get_highest_id("nowhere"), -ENODEV);

	static const struct of_device_id i2c_match[] = {{.compatible = "vendor,i2c"}, {}};
	// All bits start set, so that the checks can tell cleared words from untouched ones.
	unsigned long bitmap[2] = {~0UL, ~0UL};
	log_capture log;
	// ID 12 does not fit in 8 bits and causes the error, but ID 0 is still recorded, so the bitmap
	// is usable after -EOVERFLOW.
	EXPECT_EQ(of_alias_get_alias_list(i2c_match, "i2c", bitmap, 8), -EOVERFLOW);
	EXPECT_EQ(bitmap[0], 1UL);
	EXPECT_EQ(bitmap[1], ~0UL) << "only whole longs of the asked bits are cleared";
	EXPECT_NE(log.text().find("OF: of_alias_get_alias_list: ID 12 >= than bitmap field 8\n"), std::string::npos);

	EXPECT_EQ(of_alias_get_alias_list(i2c_match, "i2c", bitmap, 64), 0);
	EXPECT_EQ(bitmap[0], 1UL | (1UL << 12));
}

TEST_F(OfBase, Availability)
{
	struct {
		const char *path;
		bool available;
	} cases[] = {
		{"/soc/i2c@2000", true},	   {"/soc/i2c@3000", true},	       {"/soc/serial@a84000", true},
		{"/soc/display@1000", false},	   {"/soc/failed@4000", false},       {"/soc/empty-status@5000", false},
		{"/soc/zero-status@6000", false},
	};
	for (auto &c : cases) {
		struct device_node *np = path(c.path);
		ASSERT_NE(np, nullptr) << c.path;
		EXPECT_EQ(of_device_is_available(np), c.available) << c.path;
	}
	// A null node counts as unavailable, so callers may pass a failed lookup straight in.
	EXPECT_FALSE(of_device_is_available(nullptr));

	// Unavailable children are skipped by the available-child walk only.
	struct device_node *soc = path("/soc"), *child;
	// The table above has four unavailable children of /soc, hence 12 - 4 = 8 below.
	int all = 0, available = 0;
	for_each_child_of_node(soc, child)
		all++;
	for_each_available_child_of_node(soc, child)
		available++;
	EXPECT_EQ(all, 12);
	EXPECT_EQ(available, 8);
}

TEST_F(OfBase, UnflattenedNodesKeepBlobOrderNamesAndPhandles)
{
	struct device_node *soc = path("/soc");
	const char *expect[] = {"serial@a84000", "uart@1000", "i2c@2000", "i2c@3000", "display@1000",
				"failed@4000", "empty-status@5000", "zero-status@6000", "ethernet@7000",
				"custom@8000", "handles", "ibm-handles"};
	struct device_node *child = soc->child;
	// Follows the child and sibling links by hand, so this checks the order itself, on which
	// finders that return the first match depend. The null check after the loop proves that no
	// extra child follows.
	for (const char *name : expect) {
		ASSERT_NE(child, nullptr);
		EXPECT_STREQ(child->full_name, name);
		EXPECT_EQ(child->parent, soc);
		child = child->sibling;
	}
	EXPECT_EQ(child, nullptr);

	EXPECT_STREQ(of_root->name, "");
	EXPECT_STREQ(of_root->full_name, "");
	EXPECT_STREQ(path("/soc/ethernet@7000")->name, "ethernet");
	EXPECT_STREQ(path("/cpus")->name, "cpus");
	EXPECT_STREQ(path("/soc/custom@8000")->name, "custom");
	// The synthesised "name" comes last.
	struct property *pp = path("/soc/ethernet@7000")->properties;
	while (pp->next)
		pp = pp->next;
	EXPECT_STREQ(pp->name, "name");
	// Eight letters of "ethernet" plus the terminating NUL.
	EXPECT_EQ(pp->length, 9);

	EXPECT_EQ(path("/soc/handles")->phandle, 5u);
	EXPECT_EQ(path("/soc/ibm-handles")->phandle, 9u);
	EXPECT_EQ(path("/soc/handles")->fwnode.ops, &of_fwnode_ops);
	// The fwnode is embedded in the node, and to_of_node must lead from it back to the same node.
	EXPECT_EQ(to_of_node(&path("/soc/handles")->fwnode), path("/soc/handles"));
}

TEST_F(OfBase, FindersStartAfterFrom)
{
	struct device_node *np = of_find_node_by_type(nullptr, "serial");
	EXPECT_EQ(np, path("/soc/serial@a84000"));
	// Passing the last result back in continues the walk behind it; after the second serial node
	// there is none left.
	np = of_find_node_by_type(np, "serial");
	EXPECT_EQ(np, path("/soc/uart@1000"));
	EXPECT_EQ(of_find_node_by_type(np, "serial"), nullptr);

	int n = 0;
	for_each_compatible_node(np, nullptr, "vendor,i2c")
		n++;
	EXPECT_EQ(n, 2);
	// The name is compared without its unit address, so "i2c" finds the first of the two
	// controllers. The prefix check below works on the full name instead.
	EXPECT_EQ(of_find_node_by_name(nullptr, "i2c"), path("/soc/i2c@2000"));
	EXPECT_EQ(of_find_node_with_property(nullptr, "cache-level"), path("/cpus/l2-cache"));
	EXPECT_EQ(of_get_child_by_name(path("/soc"), "i2c"), path("/soc/i2c@2000"));
	EXPECT_EQ(of_get_compatible_child(path("/soc"), "a,x"), path("/soc/serial@a84000"));
	EXPECT_TRUE(of_node_name_prefix(path("/soc/i2c@3000"), "i2c@3"));

	char modalias[8];
	// The vendor prefix is dropped: "vendor,i2c" gives "i2c". A node that has no "compatible" has
	// no modalias and gives -ENODEV.
	EXPECT_EQ(of_modalias_node(path("/soc/i2c@2000"), modalias, sizeof(modalias)), 0);
	EXPECT_STREQ(modalias, "i2c");
	EXPECT_EQ(of_modalias_node(path("/soc/ethernet@7000"), modalias, sizeof(modalias)), -ENODEV);
	// Four bytes hold three letters and the NUL. Cutting the name short is not an error, so the
	// return value is still 0.
	EXPECT_EQ(of_modalias_node(path("/"), modalias, 4), 0);
	EXPECT_STREQ(modalias, "tes");

	// The cell counts for a node's own "reg" come from above it, here from /cpus.
	EXPECT_EQ(of_n_addr_cells(path("/cpus/core@1")), 1);
	EXPECT_EQ(of_n_size_cells(path("/cpus/core@1")), 0);
}

TEST_F(OfBase, PhandleCacheSlotsAndLookup)
{
	// Phandles 1, 2, 5 and 9: four slots; 1, 5 and 9 share slot 1, the last in tree order
	// keeps it.
	of_phandle_cache_build();
	ASSERT_NE(of_phandle_cache, nullptr);
	EXPECT_EQ(of_phandle_cache_mask, 3u);
	EXPECT_EQ(of_phandle_cache[1], path("/soc/ibm-handles"));
	EXPECT_EQ(of_phandle_cache[2], path("/cpus/l3-cache"));

	// Slot 1 holds the node with phandle 9 at this point, so the lookup must notice the mismatch
	// and search the tree instead of returning the cached node.
	EXPECT_EQ(of_find_node_by_phandle(1), path("/cpus/l2-cache"));
	EXPECT_EQ(of_phandle_cache[1], path("/cpus/l2-cache")) << "a found node takes its slot";
	EXPECT_EQ(of_find_node_by_phandle(5), path("/soc/handles"));
	EXPECT_EQ(of_find_node_by_phandle(0), nullptr);
	EXPECT_EQ(of_find_node_by_phandle(77), nullptr);

	// A detached node is ignored even when the cache holds it.
	struct device_node *handles = path("/soc/handles");
	// The lookup of phandle 5 above left this node in slot 1, so the next lookup meets it in the
	// cache. It must return null and also empty the slot.
	of_node_set_flag(handles, OF_DETACHED);
	log_capture log;
	EXPECT_EQ(of_find_node_by_phandle(5), nullptr);
	EXPECT_EQ(of_phandle_cache[1], nullptr);
	// Cleared before the last check, which expects to find the node again by walking the tree
	// without a cache.
	of_node_clear_flag(handles, OF_DETACHED);
	EXPECT_EQ(of_phandle_cache_free(), 0);
	EXPECT_EQ(of_phandle_cache, nullptr);
	EXPECT_EQ(of_find_node_by_phandle(5), handles);
}

TEST_F(OfBase, CpuNodesAndCacheLevels)
{
	int n = 0;
	struct device_node *cpu;
	for_each_of_cpu_node(cpu) {
		EXPECT_STRNE(cpu->full_name, "cpu@100");
		n++;
	}
	EXPECT_EQ(n, 2);

	// of_get_cpu_node turns a logical CPU number into a hardware ID through this map and looks for
	// the node with that ID, so the map must be filled first.
	__cpu_logical_map[0] = 0x0;
	__cpu_logical_map[1] = 0x1;
	// Preset to a value that cannot be right, so the 0 below proves that the call wrote it.
	unsigned int thread = 99;
	EXPECT_EQ(of_get_cpu_node(1, &thread), path("/cpus/core@1"));
	EXPECT_EQ(thread, 0u);
	EXPECT_EQ(of_cpu_node_to_id(path("/cpus/core@1")), 1);
	EXPECT_EQ(of_cpu_node_to_id(path("/cpus/cpu@100")), -ENODEV);
	EXPECT_EQ(of_find_next_cache_node(path("/cpus/cpu@0")), path("/cpus/l2-cache"));
	// CPU 0 leads to l2-cache and on to a last level of 3; CPU 1 names no further cache, which
	// gives 0.
	EXPECT_EQ(of_find_last_cache_level(0), 3);
	EXPECT_EQ(of_find_last_cache_level(1), 0);
	// The map is global, so the entries are made invalid again before other tests run. The check
	// below shows that CPU 0 can then no longer be found.
	__cpu_logical_map[0] = __cpu_logical_map[1] = CPU_HWID_INVALID;
	EXPECT_EQ(of_get_cpu_node(0, nullptr), nullptr);
}

TEST_F(OfBase, PropertyChangesKeepOldValuesOnDeadList)
{
	struct device_node *np = path("/soc/ethernet@7000");
	static char v1[] = "one", v2[] = "two";
	struct property a = {.name = const_cast<char *>("label"), .length = 4, .value = v1};
	struct property b = {.name = const_cast<char *>("label"), .length = 4, .value = v2};
	struct property nameless = {};

	EXPECT_EQ(of_add_property(np, &a), 0);
	EXPECT_EQ(of_add_property(np, &b), -EEXIST);
	// Compares pointers, not text: the property's value is handed out in place, without a copy.
	EXPECT_EQ(of_get_property(np, "label", nullptr), v1);
	// Replaces by name. The old property moves to the dead list instead of being freed, so a
	// reader that still holds its value can go on using it.
	EXPECT_EQ(of_update_property(np, &b), 0);
	EXPECT_EQ(of_get_property(np, "label", nullptr), v2);
	EXPECT_EQ(np->deadprops, &a);
	EXPECT_EQ(of_update_property(np, &nameless), -EINVAL);
	EXPECT_EQ(of_remove_property(np, &b), 0);
	EXPECT_EQ(of_get_property(np, "label", nullptr), nullptr);
	// The property that died last is at the head of the list.
	EXPECT_EQ(np->deadprops, &b);
	// Removal looks for this very property on the live list, and it has already left that list.
	EXPECT_EQ(of_remove_property(np, &b), -ENODEV);
	EXPECT_EQ(of_remove_property(np, nullptr), -ENODEV);
}

} // namespace

namespace {

// Prints nodes through the "%pOF" formats, where the letters after it choose the parts to show.
class OfFormat : public live_tree {
protected:
	OfFormat() : live_tree("base") {}
	// The format is only known at run time, and snprintf here must understand "%pO"; a plain C
	// library one would print the pointer's value.
	std::string fmt(const char *f, const void *p)
	{
		char buf[256];
		snprintf(buf, sizeof(buf), f, p);
		return buf;
	}
};

TEST_F(OfFormat, NodesPrintTheirPartsInOrder)
{
	struct device_node *np = path("/soc/serial@a84000");
	ASSERT_NE(np, nullptr);
	// No letter means the full path, and so does an unknown one such as "x". Several letters are
	// joined with a colon, "F" prints four flag places with a dash for each unset flag, and a
	// width pads on the left: 18 spaces and "serial" make 24.
	struct {
		const char *format;
		const char *want;
	} cases[] = {
		{"%pOF", "/soc/serial@a84000"},
		{"%pOFf", "/soc/serial@a84000"},
		{"%pOFn", "serial"},
		{"%pOFP", "serial@a84000"},
		{"%pOFc", "a,y"},
		{"%pOFC", "\"a,y\",\"a,x\""},
		{"%pOFnc", "serial:a,y"},
		{"%pOFF", "----"},
		{"%pOFx", "/soc/serial@a84000"},
		{"%24pOFn", "                  serial"},
		{"%pO", "(%pO?)"},
	};
	for (auto &c : cases)
		EXPECT_EQ(fmt(c.format, np), c.want) << c.format;
	// The root's full name is an empty string, so the slash has to be supplied by the formatter.
	EXPECT_EQ(fmt("%pOF", of_root), "/");
	EXPECT_EQ(fmt("%pOFP", of_root), "/");
	EXPECT_EQ(fmt("%pOF", nullptr), "(null)");
}

} // namespace
