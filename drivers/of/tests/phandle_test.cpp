// Phandle lists with argument cells, nexus maps and request-id maps.
#include "of_fixture.h"

using namespace of_test;

namespace {

class OfPhandle : public live_tree {
protected:
	OfPhandle() : live_tree("phandle") {}
	struct device_node *consumer() { return path("/consumer"); }
};

TEST_F(OfPhandle, EntriesWithArgumentCells)
{
	struct of_phandle_args args;
	ASSERT_EQ(of_parse_phandle_with_args(consumer(), "clocks", "#clock-cells", 0, &args), 0);
	EXPECT_EQ(args.np, path("/provider-one"));
	EXPECT_EQ(args.args_count, 1);
	EXPECT_EQ(args.args[0], 5u);
	// Phandle 0 is an empty entry of one cell.
	EXPECT_EQ(of_parse_phandle_with_args(consumer(), "clocks", "#clock-cells", 1, &args), -ENOENT);
	ASSERT_EQ(of_parse_phandle_with_args(consumer(), "clocks", "#clock-cells", 2, &args), 0);
	EXPECT_EQ(args.np, path("/provider-two"));
	EXPECT_EQ(args.args_count, 2);
	EXPECT_EQ(args.args[1], 2u);
	EXPECT_EQ(of_parse_phandle_with_args(consumer(), "clocks", "#clock-cells", 3, &args), -ENOENT);
	EXPECT_EQ(of_parse_phandle_with_args(consumer(), "clocks", "#clock-cells", -1, &args), -EINVAL);
	EXPECT_EQ(of_parse_phandle_with_args(consumer(), "missing", "#clock-cells", 0, &args), -ENOENT);
	EXPECT_EQ(of_count_phandle_with_args(consumer(), "clocks", "#clock-cells"), 3);
	EXPECT_EQ(of_count_phandle_with_args(consumer(), "twelve", nullptr), 3);
	EXPECT_EQ(of_count_phandle_with_args(consumer(), "missing", nullptr), -ENOENT);

	EXPECT_EQ(of_parse_phandle(consumer(), "fallback", 0), path("/provider-bare"));
	EXPECT_EQ(of_parse_phandle(consumer(), "fallback", -1), nullptr);
	ASSERT_EQ(of_parse_phandle_with_fixed_args(consumer(), "fallback", 1, 0, &args), 0);
	EXPECT_EQ(args.args[0], 7u);
}

TEST_F(OfPhandle, MalformedListsAreRejectedWithTheirMessage)
{
	struct of_phandle_args args;
	struct {
		const char *list;
		const char *cells;
		int fallback;
		int result;
		const char *message;
	} cases[] = {
		{"short", "#clock-cells", -1, -EINVAL, "OF: /consumer: #clock-cells = 2 found 1\n"},
		{"fallback", "#clock-cells", -1, -EINVAL,
		 "OF: /consumer: could not get #clock-cells for /provider-bare\n"},
		{"fallback", "#clock-cells", 1, 0, nullptr},
		{"dangling", "#clock-cells", -1, -EINVAL, "OF: /consumer: could not find phandle\n"},
		{"short", nullptr, 3, -EINVAL, "OF: /consumer: phandle provider-two needs 3, found 1\n"},
	};
	for (auto &c : cases) {
		struct of_phandle_iterator it;
		log_capture log;
		int rc = of_phandle_iterator_init(&it, consumer(), c.list, c.cells, c.fallback);
		ASSERT_EQ(rc, 0) << c.list;
		rc = of_phandle_iterator_next(&it);
		EXPECT_EQ(rc, c.result) << c.list;
		if (c.message)
			EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
		if (c.result == 0)
			EXPECT_EQ(of_phandle_iterator_args(&it, args.args, MAX_PHANDLE_ARGS), 1);
	}
	struct of_phandle_iterator it;
	EXPECT_EQ(of_phandle_iterator_init(&it, consumer(), "clocks", nullptr, -1), -EINVAL);
}

TEST_F(OfPhandle, NexusMapReachesTheRealController)
{
	struct device_node *user = path("/gpio-user");
	struct of_phandle_args args;
	// Specifier <1 1> through the connector: record <1 0> names gpio <4 0>, and bit 0 of
	// the second cell passes through from the start.
	ASSERT_EQ(of_parse_phandle_with_args_map(user, "reset-gpios", "gpio", 0, &args), 0);
	EXPECT_EQ(args.np, path("/gpio-controller"));
	EXPECT_EQ(args.args_count, 2);
	EXPECT_EQ(args.args[0], 4u);
	EXPECT_EQ(args.args[1], 1u);

	// No record matches <9 0>: the answer stays at the connector.
	ASSERT_EQ(of_parse_phandle_with_args_map(user, "reset-gpios", "gpio", 1, &args), 0);
	EXPECT_EQ(args.np, path("/connector"));
	EXPECT_EQ(args.args[0], 9u);

	// A provider without a map is the end at once.
	ASSERT_EQ(of_parse_phandle_with_args_map(user, "reset-gpios", "gpio", 2, &args), 0);
	EXPECT_EQ(args.np, path("/gpio-controller"));
	EXPECT_EQ(args.args[0], 8u);

	// The only matching record names a disabled controller: no match.
	ASSERT_EQ(of_parse_phandle_with_args_map(user, "reset-gpios", "gpio", 3, &args), 0);
	EXPECT_EQ(args.np, path("/connector"));
	EXPECT_EQ(of_parse_phandle_with_args_map(user, "reset-gpios", "gpio", -1, &args), -EINVAL);
}

TEST_F(OfPhandle, RequestIdMaps)
{
	struct device_node *pcie = path("/pcie");
	struct device_node *target = nullptr;
	u32 id = 0;

	ASSERT_EQ(of_map_rid(pcie, 0x1234, "msi-map", "msi-map-mask", &target, &id), 0);
	EXPECT_EQ(target, path("/msi-controller"));
	EXPECT_EQ(id, 0x10034u) << "masked to 0x34, then offset";

	target = nullptr;
	ASSERT_EQ(of_map_rid(pcie, 0x180, "iommu-map", nullptr, &target, &id), 0);
	EXPECT_EQ(target, path("/iommu@2"));
	EXPECT_EQ(id, 0x1080u);

	// With a target already chosen, records of other nodes are skipped.
	target = path("/iommu@1");
	log_capture log;
	ASSERT_EQ(of_map_rid(pcie, 0x180, "iommu-map", nullptr, &target, &id), 0);
	EXPECT_EQ(id, 0x180u) << "no translation: the id maps to itself";
	EXPECT_NE(log.text().find("OF: /pcie: no iommu-map translation for rid 0x180 on /iommu@1\n"), std::string::npos);

	log_capture log2;
	EXPECT_EQ(of_map_rid(pcie, 0x1, "bad-map", nullptr, nullptr, &id), -EINVAL);
	EXPECT_NE(log2.text().find("OF: /pcie: Error: Bad bad-map length: 20\n"), std::string::npos);

	log_capture log3;
	EXPECT_EQ(of_map_rid(pcie, 0x1, "wide-map", "wide-map-mask", nullptr, &id), -EFAULT);
	EXPECT_NE(log3.text().find("OF: /pcie: Invalid wide-map translation - wide-map-mask (0xff) ignores rid-base (0x100)\n"),
		  std::string::npos);

	EXPECT_EQ(of_map_rid(pcie, 0x5, "no-map", nullptr, nullptr, &id), 0);
	EXPECT_EQ(id, 0x5u);
	EXPECT_EQ(of_map_rid(pcie, 0x5, "no-map", nullptr, &target, &id), -ENODEV);
	EXPECT_EQ(of_map_rid(pcie, 0x5, "msi-map", nullptr, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(of_map_rid(nullptr, 0x5, "msi-map", nullptr, nullptr, &id), -EINVAL);
	// Asked for the target only, an untranslated id leaves nothing written.
	target = path("/iommu@1");
	EXPECT_EQ(of_map_rid(pcie, 0x180, "iommu-map", nullptr, &target, nullptr), 0);
}

} // namespace
