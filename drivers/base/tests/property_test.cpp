// Device properties over a dtc-made tree: built-in properties as a secondary node answering
// only what the primary lacks, reads that stop at a primary that cannot read, string
// matching, the PHY-mode and MAC-address lookups, and the graph walks by endpoint id.
#include "fwnode_fixture.h"

namespace {

using namespace devmodel_test;
using namespace fwnode_test;

TEST(DeviceProperties, SecondaryAnswersOnlyWhatThePrimaryLacks)
{
	run([] {
		tree();
		described_device nic("/nic");
		static const struct property_entry builtin[] = {
			PROPERTY_ENTRY_U32("foo", 7),
			PROPERTY_ENTRY_U32("four", 9),
			PROPERTY_ENTRY_STRING("label", "board"),
			{},
		};
		ASSERT_EQ(device_add_properties(&nic.dev, builtin), 0);
		u32 v = 0;
		EXPECT_EQ(device_property_read_u32(&nic.dev, "foo", &v), 0);
		EXPECT_EQ(v, 7u) << "from the secondary";
		EXPECT_EQ(device_property_read_u32(&nic.dev, "four", &v), 0);
		EXPECT_EQ(v, 1u) << "the primary has it, so the secondary is not asked";
		EXPECT_EQ(device_property_count_u32(&nic.dev, "four"), 4);
		u32 five[5];
		EXPECT_EQ(device_property_read_u32_array(&nic.dev, "four", five, 5), -EOVERFLOW);
		EXPECT_TRUE(device_property_present(&nic.dev, "label"));
		const char *label = nullptr;
		EXPECT_EQ(device_property_read_string(&nic.dev, "label", &label), 0);
		EXPECT_STREQ(label, "board");
		EXPECT_EQ(device_property_read_string_array(&nic.dev, "label", &label, 4), 1);
		EXPECT_EQ(device_property_read_u32(&nic.dev, "none", &v), -EINVAL);

		device_remove_properties(&nic.dev);
		EXPECT_EQ(device_property_read_u32(&nic.dev, "foo", &v), -EINVAL);
		EXPECT_EQ(nic.dev.of_node->fwnode.secondary, nullptr);

		// A primary without a reader ends the read there: the secondary is not consulted.
		static const struct fwnode_operations no_reads = {};
		struct fwnode_handle bare = {.secondary = nullptr, .ops = &no_reads, .dev = nullptr};
		struct device plain = {};
		device_initialize(&plain);
		plain.release = [](struct device *) {};
		plain.fwnode = &bare;
		ASSERT_EQ(device_add_properties(&plain, builtin), 0);
		EXPECT_EQ(device_property_read_u32(&plain, "foo", &v), -ENXIO);
		EXPECT_EQ(device_property_read_string(&plain, "label", &label), -ENXIO);
		EXPECT_TRUE(device_property_present(&plain, "foo")) << "presence does fall back";
		device_remove_properties(&plain);
		put_device(&plain);

		// Built-in properties on a device with no node at all stand alone.
		struct device alone = {};
		device_initialize(&alone);
		alone.release = [](struct device *) {};
		ASSERT_EQ(device_add_properties(&alone, builtin), 0);
		EXPECT_EQ(device_property_read_u32(&alone, "foo", &v), 0);
		device_remove_properties(&alone);
		EXPECT_EQ(alone.fwnode, nullptr);
		put_device(&alone);
	});
}

TEST(DeviceProperties, MatchStringPhyModeAndMacAddress)
{
	run([] {
		tree();
		described_device nic("/nic");
		const struct {
			const char *s;
			int want;
		} matches[] = {{"x", 0}, {"y", 1}, {"z", 2}, {"w", -ENODATA}, {"X", -ENODATA}};
		for (auto &m : matches)
			EXPECT_EQ(device_property_match_string(&nic.dev, "names", m.s), m.want) << m.s;
		EXPECT_EQ(device_property_match_string(&nic.dev, "missing", "x"), -EINVAL);

		const struct {
			const char *path;
			int mode;
		} modes[] = {{"/nic", 9}, {"/by-connection", 4}, {"/no-mode", 0}, {"/bad-mode", -ENODEV}, {"/camera", -EINVAL}};
		for (auto &m : modes) {
			described_device d(m.path);
			EXPECT_EQ(device_get_phy_mode(&d.dev), m.mode) << m.path;
		}

		// An all-zero "mac-address" gives way to "local-mac-address"; a group address and a
		// length other than 6 give nothing.
		char mac[6] = {};
		EXPECT_EQ(device_get_mac_address(&nic.dev, mac, 6), mac);
		EXPECT_EQ((unsigned char)mac[0], 0x02);
		EXPECT_EQ((unsigned char)mac[5], 0x55);
		EXPECT_EQ(device_get_mac_address(&nic.dev, mac, 5), nullptr);
		described_device multicast("/by-connection");
		EXPECT_EQ(device_get_mac_address(&multicast.dev, mac, 6), nullptr);
	});
}

TEST(DeviceProperties, GraphEndpointsById)
{
	run([] {
		tree();
		struct fwnode_handle *camera = of_fwnode_handle(node("/camera"));
		struct fwnode_handle *ep3 = of_fwnode_handle(node("/camera/port/endpoint@3"));
		struct fwnode_handle *ep5 = of_fwnode_handle(node("/camera/port/endpoint@5"));
		const unsigned long any = FWNODE_GRAPH_ENDPOINT_NEXT | FWNODE_GRAPH_DEVICE_DISABLED;
		const struct {
			u32 id;
			unsigned long flags;
			struct fwnode_handle *want;
		} cases[] = {
			{1, any, ep3},
			{3, any, ep3},
			{4, any, ep5},
			{6, any, nullptr},
			{1, FWNODE_GRAPH_DEVICE_DISABLED, nullptr}, // no exact match, no next asked for
			{5, FWNODE_GRAPH_DEVICE_DISABLED, ep5},
			{5, FWNODE_GRAPH_ENDPOINT_NEXT, nullptr},   // its far side is switched off
			{4, FWNODE_GRAPH_ENDPOINT_NEXT, nullptr},
		};
		for (auto &c : cases) {
			struct fwnode_handle *got = fwnode_graph_get_endpoint_by_id(camera, 0, c.id, c.flags);
			EXPECT_EQ(got, c.want) << c.id << " flags " << c.flags;
			fwnode_handle_put(got);
		}
		EXPECT_EQ(fwnode_graph_get_endpoint_by_id(camera, 1, 0, any), nullptr) << "no port 1";

		// The remote node: the far device of a matching endpoint, if it is available.
		struct fwnode_handle *sink = of_fwnode_handle(node("/sink"));
		EXPECT_EQ(fwnode_graph_get_remote_node(camera, 0, 3), sink);
		EXPECT_EQ(fwnode_graph_get_remote_node(camera, 0, 5), nullptr);
		EXPECT_EQ(fwnode_graph_get_remote_node(camera, 0, 7), nullptr);
		EXPECT_EQ(fwnode_graph_get_port_parent(ep3), camera);
		EXPECT_EQ(fwnode_graph_get_remote_port(ep3), of_fwnode_handle(node("/sink/ports/port@0")));

		struct fwnode_endpoint parsed;
		EXPECT_EQ(fwnode_graph_parse_endpoint(ep5, &parsed), 0);
		EXPECT_EQ(parsed.id, 5u);
		EXPECT_EQ(parsed.local_fwnode, ep5);
		EXPECT_EQ(fwnode_graph_parse_endpoint(nullptr, &parsed), -EINVAL);
	});
}

} // namespace
