// Typed property readers, the firmware-node face of a node, and the graph binding.
#include "of_fixture.h"

using namespace of_test;

namespace {

class OfProperty : public live_tree {
protected:
	OfProperty() : live_tree("property") {}
	struct device_node *values() { return path("/values"); }
};

TEST_F(OfProperty, IntegerReaders)
{
	u32 v[4] = {};
	EXPECT_EQ(of_property_read_u32_array(values(), "four", v, 3), 0);
	EXPECT_EQ(v[2], 3u);
	EXPECT_EQ(of_property_read_u32_array(values(), "two", v, 3), -EOVERFLOW);
	EXPECT_EQ(of_property_read_u32_array(values(), "missing", v, 1), -EINVAL);
	EXPECT_EQ(of_property_read_u32_array(values(), "empty", v, 1), -EOVERFLOW);
	EXPECT_EQ(of_property_read_variable_u32_array(values(), "three", v, 1, 2), -EOVERFLOW);
	EXPECT_EQ(of_property_read_variable_u32_array(values(), "three", v, 1, 0), 1);
	EXPECT_EQ(of_property_read_variable_u32_array(values(), "three", v, 1, 4), 3);

	u32 one;
	EXPECT_EQ(of_property_read_u32_index(values(), "four", 3, &one), 0);
	EXPECT_EQ(one, 4u);
	EXPECT_EQ(of_property_read_u32_index(values(), "four", 4, &one), -EOVERFLOW);
	EXPECT_EQ(of_property_read_u32_index(values(), "four", 0xffffffffu, &one), -EOVERFLOW);

	u64 w;
	EXPECT_EQ(of_property_read_u64(values(), "wide", &w), 0);
	EXPECT_EQ(w, 0x1122334455667788ull);
	EXPECT_EQ(of_property_read_u64_index(values(), "wide", 1, &w), 0);
	EXPECT_EQ(w, 0x99u);
	u8 b[3];
	EXPECT_EQ(of_property_read_u8_array(values(), "bytes", b, 3), 0);
	EXPECT_EQ(b[2], 3);
	u16 h[2];
	EXPECT_EQ(of_property_read_u16_array(values(), "halves", h, 2), 0);
	EXPECT_EQ(h[1], 0x304);

	log_capture log;
	EXPECT_EQ(of_property_count_elems_of_size(values(), "six", 4), -EINVAL);
	EXPECT_NE(log.text().find("OF: size of six in node /values is not a multiple of 4\n"), std::string::npos);
	EXPECT_EQ(of_property_count_u32_elems(values(), "four"), 4);
	EXPECT_TRUE(of_property_read_bool(values(), "empty"));
	EXPECT_FALSE(of_property_read_bool(values(), "missing"));
}

TEST_F(OfProperty, StringReaders)
{
	const char *s;
	const char *out[3];
	EXPECT_EQ(of_property_read_string(values(), "strings", &s), 0);
	EXPECT_STREQ(s, "a");
	EXPECT_EQ(of_property_read_string(values(), "unterminated", &s), -EILSEQ);
	EXPECT_EQ(of_property_read_string(values(), "missing", &s), -EINVAL);

	EXPECT_EQ(of_property_read_string_helper(values(), "strings", nullptr, 0, 1), 2);
	EXPECT_EQ(of_property_read_string_helper(values(), "strings", nullptr, 0, 3), -ENODATA);
	EXPECT_EQ(of_property_read_string_array(values(), "strings", out, 3), 3);
	EXPECT_STREQ(out[2], "c");
	EXPECT_EQ(of_property_read_string_index(values(), "strings", 1, &s), 0);
	EXPECT_STREQ(s, "b");
	EXPECT_EQ(of_property_count_strings(values(), "strings"), 3);
	EXPECT_EQ(of_property_count_strings(values(), "unterminated"), -EILSEQ);

	EXPECT_EQ(of_property_match_string(values(), "strings", "c"), 2);
	EXPECT_EQ(of_property_match_string(values(), "strings", "C"), -ENODATA);
	EXPECT_EQ(of_property_match_string(values(), "missing", "a"), -ENODATA);
	EXPECT_EQ(of_property_match_string(values(), "unterminated", "a"), -EILSEQ);
}

TEST_F(OfProperty, CellAndStringSteppersStayInsideTheValue)
{
	struct property *pp = of_find_property(values(), "half-cell", nullptr);
	u32 v = 0;
	const __be32 *cur = of_prop_next_u32(pp, nullptr, &v);
	ASSERT_NE(cur, nullptr);
	EXPECT_EQ(v, 1u);
	EXPECT_EQ(of_prop_next_u32(pp, cur, &v), nullptr) << "the last two bytes are no cell";
	EXPECT_EQ(of_prop_next_u32(of_find_property(values(), "empty", nullptr), nullptr, &v), nullptr);

	pp = of_find_property(values(), "strings", nullptr);
	const char *str = nullptr;
	int n = 0;
	while ((str = of_prop_next_string(pp, str)))
		n++;
	EXPECT_EQ(n, 3);
	EXPECT_EQ(of_prop_next_string(of_find_property(values(), "unterminated", nullptr), nullptr), nullptr);
	EXPECT_EQ(of_fdt_get_ddrtype(), 7);
}

TEST_F(OfProperty, FirmwareNodeOperations)
{
	struct fwnode_handle *fw = of_fwnode_handle(values());
	const struct fwnode_operations *ops = fw->ops;
	ASSERT_EQ(ops, &of_fwnode_ops);
	EXPECT_TRUE(ops->property_present(fw, "empty"));
	u32 v[2];
	EXPECT_EQ(ops->property_read_int_array(fw, "two", 4, v, 2), 0);
	EXPECT_EQ(v[1], 2u);
	EXPECT_EQ(ops->property_read_int_array(fw, "four", 4, nullptr, 0), 4);
	EXPECT_EQ(ops->property_read_int_array(fw, "four", 3, v, 1), -ENXIO);
	EXPECT_EQ(ops->property_read_string_array(fw, "strings", nullptr, 0), 3);
	EXPECT_EQ(ops->get_parent(fw), of_fwnode_handle(of_root));
	EXPECT_EQ(ops->get_named_child_node(of_fwnode_handle(of_root), "device"), of_fwnode_handle(path("/device")));

	struct fwnode_reference_args ref;
	struct fwnode_handle *ep = of_fwnode_handle(path("/device/ports/port@0/endpoint@0"));
	ASSERT_EQ(ops->get_reference_args(ep, "remote-endpoint", nullptr, 0, 0, &ref), 0);
	EXPECT_EQ(ref.fwnode, of_fwnode_handle(path("/remote-device/port/endpoint")));
	EXPECT_EQ(ref.nargs, 0u);
	EXPECT_EQ(ops->graph_get_port_parent(of_fwnode_handle(path("/device/ports/port@0"))),
		  of_fwnode_handle(path("/device")));
	// A handle of another kind is no node.
	struct fwnode_handle foreign = {};
	EXPECT_EQ(to_of_node(&foreign), nullptr);
	EXPECT_FALSE(ops->property_present(&foreign, "empty"));
}

TEST_F(OfProperty, GraphEndpointsAndRemotes)
{
	struct device_node *dev = path("/device");
	std::vector<std::string> seen;
	struct device_node *ep;
	for_each_endpoint_of_node(dev, ep)
		seen.push_back(ep->full_name);
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0], "endpoint@0");
	EXPECT_EQ(seen[1], "endpoint@1");
	EXPECT_EQ(seen[2], "endpoint");
	EXPECT_EQ(of_graph_get_endpoint_count(dev), 3);

	struct of_endpoint e;
	struct device_node *second = of_graph_get_endpoint_by_regs(dev, 0, 1);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(of_graph_parse_endpoint(second, &e), 0);
	EXPECT_EQ(e.port, 0u);
	EXPECT_EQ(e.id, 1u);
	EXPECT_EQ(of_graph_get_endpoint_by_regs(dev, 1, -1), path("/device/ports/port@1/endpoint"));
	EXPECT_EQ(of_graph_get_port_by_id(dev, 1), path("/device/ports/port@1"));

	struct device_node *first = of_graph_get_endpoint_by_regs(dev, 0, 0);
	EXPECT_EQ(of_graph_get_remote_port_parent(first), path("/remote-device"));
	EXPECT_EQ(of_graph_get_remote_port(first), path("/remote-device/port"));
	EXPECT_EQ(of_graph_get_remote_node(dev, 0, 0), path("/remote-device"));
	EXPECT_EQ(of_graph_get_remote_node(dev, 1, 0), nullptr);
	EXPECT_EQ(of_graph_get_port_parent(path("/remote-device/port/endpoint")), path("/remote-device"));

	log_capture log;
	EXPECT_EQ(of_graph_get_next_endpoint(values(), nullptr), nullptr);
	EXPECT_NE(log.text().find("OF: graph: no port node found in /values\n"), std::string::npos);
}

} // namespace
