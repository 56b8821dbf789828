// Typed property readers, the graph binding (ports, endpoints, remote endpoints) and the
// device-tree implementation of the firmware-node operations.
#include "of_private.h"
#include <ombri/errno.h>
#include <ombri/err.h>
#include <ombri/device.h>
#include <ombri/device/links.h>
#include <ombri/init.h>
#include <ombri/kstrtox.h>
#include <ombri/of_device.h>
#include <ombri/string.h>

using namespace of_internal;

// The value of a property of at least min and, for a non-zero max, at most max bytes.
static const void *of_find_property_value_of_size(const struct device_node *np, const char *propname, u32 min,
						  u32 max, size_t *len)
{
	struct property *prop = of_find_property(np, propname, NULL);
	if (!prop)
		return ERR_PTR(-EINVAL);
	// A property that exists but carries no value is told apart from a missing one, which gave
	// -EINVAL above.
	if (!prop->value)
		return ERR_PTR(-ENODATA);
	// The cast turns a negative length into a large number that would pass the first test, hence
	// the second.
	if ((u32)prop->length < min || prop->length < 0)
		return ERR_PTR(-EOVERFLOW);
	// A max of zero means that there is no upper limit.
	if (max && (u32)prop->length > max)
		return ERR_PTR(-EOVERFLOW);
	if (len)
		*len = (size_t)prop->length;
	return prop->value;
}

// Twelve bytes of four-byte elements give 3. A length that does not divide evenly is an error and
// is not rounded down.
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size)
{
	struct property *prop = of_find_property(np, propname, NULL);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	if (elem_size <= 0 || prop->length % elem_size != 0) {
		pr_err("size of %s in node %s is not a multiple of %d\n", propname, of_path(np).str(), elem_size);
		return -EINVAL;
	}
	return prop->length / elem_size;
}

int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out_value)
{
	// Keeps (index + 1) * 4 within the 32-bit minimum passed below.
	if (index >= U32_MAX / sizeof(*out_value))
		return -EOVERFLOW;
	// The value must reach to the end of the wanted cell: index 2 needs at least 12 bytes.
	const void *val = of_find_property_value_of_size(np, propname, (index + 1) * sizeof(*out_value), 0, NULL);
	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = be32_to_cpup(static_cast<const __be32 *>(val) + index);
	return 0;
}

int of_property_read_u64_index(const struct device_node *np, const char *propname, u32 index, u64 *out_value)
{
	// Bounds index so that (index + 1) * 8 is computed from a small enough index before it is used
	// as a size.
	if (index >= U32_MAX / sizeof(*out_value))
		return -EOVERFLOW;
	// Index 1 needs 16 bytes and is read from cells 2 and 3, the high half first.
	const void *val = of_find_property_value_of_size(np, propname, (index + 1) * sizeof(*out_value), 0, NULL);
	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	*out_value = of_read_number(static_cast<const __be32 *>(val) + index * 2, 2);
	return 0;
}

int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
	return of_property_read_u64_index(np, propname, 0, out_value);
}

// The variable-length array readers differ only in the element width.
template <typename T>
static int read_variable_array(const struct device_node *np, const char *propname, T *out_values, size_t sz_min,
			       size_t sz_max)
{
	size_t sz, count;
	// The byte sizes are cast to 32 bits below, so counts that would not fit are refused first.
	if (sz_min > U32_MAX / sizeof(T) || sz_max > U32_MAX / sizeof(T))
		return -EOVERFLOW;
	const u8 *val = static_cast<const u8 *>(of_find_property_value_of_size(
		np, propname, (u32)(sz_min * sizeof(T)), (u32)(sz_max * sizeof(T)), &sz));
	if (IS_ERR(val))
		return (int)PTR_ERR(val);
	// With sz_max zero exactly sz_min elements are read and any further ones ignored. Otherwise
	// every whole element is returned: for u16 with limits 2 to 4, a 6-byte property yields 3.
	count = sz_max ? sz / sizeof(T) : sz_min;
	for (size_t i = 0; i < count; i++) {
		const u8 *p = val + i * sizeof(T);
		// Each width is converted from big-endian: the bytes 0x12 0x34 become 0x1234 for u16, and
		// a u64 is assembled from two cells.
		if constexpr (sizeof(T) == 1)
			out_values[i] = *p;
		else if constexpr (sizeof(T) == 2)
			out_values[i] = (T)((p[0] << 8) | p[1]);
		else if constexpr (sizeof(T) == 4)
			out_values[i] = be32_to_cpup(reinterpret_cast<const __be32 *>(p));
		else
			out_values[i] = of_read_number(reinterpret_cast<const __be32 *>(p), 2);
	}
	return (int)count;
}

// This and the three readers below return the number of elements stored or a negative error; on
// error out_values is untouched.
int of_property_read_variable_u8_array(const struct device_node *np, const char *propname, u8 *out_values,
				       size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u16_array(const struct device_node *np, const char *propname, u16 *out_values,
					size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u32_array(const struct device_node *np, const char *propname, u32 *out_values,
					size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_variable_u64_array(const struct device_node *np, const char *propname, u64 *out_values,
					size_t sz_min, size_t sz_max)
{
	return read_variable_array(np, propname, out_values, sz_min, sz_max);
}

int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string)
{
	struct property *prop = of_find_property(np, propname, NULL);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	// The value is refused with -EILSEQ if prop_str does not accept it as a string. On success the
	// caller gets a pointer into the property, not a copy.
	if (!prop_str(prop))
		return -EILSEQ;
	*out_string = static_cast<const char *>(prop->value);
	return 0;
}

// Returns the position of string in a list of strings stored back to back. In "tx", "rx" the
// string "rx" is 1. A missing property and a list without the string both give -ENODATA.
int of_property_match_string(const struct device_node *np, const char *propname, const char *string)
{
	struct property *prop = of_find_property(np, propname, NULL);
	if (!prop || !prop->value)
		return -ENODATA;
	const char *p = static_cast<const char *>(prop->value);
	const char *end = p + prop->length;
	for (int i = 0; p < end; i++) {
		// l includes the terminator. For an unterminated last string strnlen stops at the end, so
		// p + l lands one past it and the check below catches that before strcmp can run on.
		size_t l = strnlen(p, (size_t)(end - p)) + 1;
		if (p + l > end)
			return -EILSEQ;
		if (strcmp(string, p) == 0)
			return i;
		p += l;
	}
	return -ENODATA;
}

// Reads up to sz strings after the first skip ones, or counts them when out_strs is NULL. The
// stored pointers refer to the property itself.
int of_property_read_string_helper(const struct device_node *np, const char *propname, const char **out_strs,
				   size_t sz, int skip)
{
	struct property *prop = of_find_property(np, propname, NULL);
	if (!prop)
		return -EINVAL;
	if (!prop->value)
		return -ENODATA;
	const char *p = static_cast<const char *>(prop->value);
	const char *end = p + prop->length;
	int i = 0;
	// When only counting there is no limit and the loop runs to the end; otherwise it stops once
	// sz strings have been stored.
	for (; p < end && (!out_strs || (size_t)i < (size_t)skip + sz); i++) {
		size_t l = strnlen(p, (size_t)(end - p)) + 1;
		if (p + l > end)
			return -EILSEQ;
		if (out_strs && i >= skip)
			*out_strs++ = p;
		p += l;
	}
	// i counted the skipped strings too. With three strings, skip 1 and room for five, i is 3 and
	// the result 2; skipping all three gives -ENODATA.
	i -= skip;
	return i <= 0 ? -ENODATA : i;
}

// Only whole cells count: a property whose length is not a multiple of 4 ends at its last
// whole cell instead of reading past its value.
const __be32 *of_prop_next_u32(struct property *prop, const __be32 *cur, u32 *pu)
{
	if (!prop || !prop->value || prop->length < (int)sizeof(__be32))
		return NULL;
	const __be32 *first = static_cast<const __be32 *>(prop->value);
	const __be32 *end = first + prop->length / sizeof(__be32);
	// cur is the pointer returned by the previous call, and NULL starts at the first cell.
	const __be32 *curv = cur ? cur + 1 : first;
	if (curv >= end)
		return NULL;
	*pu = be32_to_cpup(curv);
	return curv;
}

// A string that does not end within the property is not returned: it would be read past
// the property's value.
const char *of_prop_next_string(struct property *prop, const char *cur)
{
	if (!prop || !prop->value || prop->length <= 0)
		return NULL;
	const char *first = static_cast<const char *>(prop->value);
	const char *end = first + prop->length;
	// strlen is bounded here because cur must come from an earlier call, and this function returns
	// only strings that end within the property.
	const char *curv = cur ? cur + strlen(cur) + 1 : first;
	if (curv >= end)
		return NULL;
	if (strnlen(curv, (size_t)(end - curv)) >= (size_t)(end - curv))
		return NULL;
	return curv;
}

// Any failure, be it a missing /memory node or a missing property, is reported as -ENOENT.
int of_fdt_get_ddrtype(void)
{
	u32 ddr_type;
	struct device_node *mem_node = of_find_node_by_path("/memory");
	if (!mem_node)
		return -ENOENT;
	if (of_property_read_u32(mem_node, "ddr_device_type", &ddr_type))
		return -ENOENT;
	return (int)ddr_type;
}

int of_graph_parse_endpoint(const struct device_node *node, struct of_endpoint *endpoint)
{
	struct device_node *port_node = of_get_parent(node);
	WARN_ONCE(!port_node, "%s(): endpoint %s has no parent node\n", "of_graph_parse_endpoint", of_path(node).str());
	// Zeroing comes before the reads, so a node without a "reg" property is reported as port 0 or
	// endpoint 0.
	memset(endpoint, 0, sizeof(*endpoint));
	endpoint->local_node = node;
	of_property_read_u32(port_node, "reg", &endpoint->port);
	of_property_read_u32(node, "reg", &endpoint->id);
	return 0;
}

struct device_node *of_graph_get_port_by_id(struct device_node *parent, u32 id)
{
	struct device_node *port;
	// The "ports" container is optional; without it the port nodes sit directly below the device.
	struct device_node *node = of_get_child_by_name(parent, "ports");
	if (node)
		parent = node;
	for_each_child_of_node(parent, port) {
		// Reset for each port, so that one without "reg" counts as port 0 and does not inherit the
		// number of the port before it.
		u32 port_id = 0;
		if (!of_node_name_eq(port, "port"))
			continue;
		of_property_read_u32(port, "reg", &port_id);
		if (id == port_id)
			return port;
	}
	return NULL;
}

// Steps through the endpoints of a device across its ports: prev NULL starts, and afterwards the
// caller passes back the previous result. With two endpoints in the first port and one in the
// second, the fourth call returns NULL.
struct device_node *of_graph_get_next_endpoint(const struct device_node *parent, struct device_node *prev)
{
	struct device_node *endpoint;
	struct device_node *port;

	if (!parent)
		return NULL;
	if (!prev) {
		struct device_node *node = of_get_child_by_name(parent, "ports");
		if (node)
			parent = node;
		port = of_get_child_by_name(parent, "port");
		if (!port) {
			pr_err("graph: no port node found in %s\n", of_path(parent).str());
			return NULL;
		}
	} else {
		// The walk keeps no state of its own; the current port is found again from the previous
		// endpoint.
		port = of_get_parent(prev);
		if (WARN_ONCE(!port, "%s(): endpoint %s has no parent node\n", "of_graph_get_next_endpoint",
			      of_path(prev).str()))
			return NULL;
	}

	for (;;) {
		endpoint = of_get_next_child(port, prev);
		if (endpoint)
			return endpoint;
		// This port has no more endpoints: the next one named "port" continues.
		prev = NULL;
		// Siblings that are not ports are stepped over, and a port without endpoints sends the
		// outer loop on to the next one.
		do {
			port = of_get_next_child(port->parent, port);
			if (!port)
				return NULL;
		} while (!of_node_name_eq(port, "port"));
	}
}

// A value of -1 for port_reg or reg matches any number, and the first endpoint that fits is
// returned.
struct device_node *of_graph_get_endpoint_by_regs(const struct device_node *parent, int port_reg, int reg)
{
	struct of_endpoint endpoint;
	struct device_node *node;
	for_each_endpoint_of_node(parent, node) {
		of_graph_parse_endpoint(node, &endpoint);
		if ((port_reg == -1 || endpoint.port == (unsigned int)port_reg) &&
		    (reg == -1 || endpoint.id == (unsigned int)reg))
			return node;
	}
	return NULL;
}

int of_graph_get_endpoint_count(const struct device_node *np)
{
	struct device_node *endpoint;
	int num = 0;
	for_each_endpoint_of_node(np, endpoint)
		num++;
	return num;
}

struct device_node *of_graph_get_remote_endpoint(const struct device_node *node)
{
	return of_parse_phandle(node, "remote-endpoint", 0);
}

struct device_node *of_graph_get_port_parent(struct device_node *node)
{
	// Accepting NULL lets of_graph_get_remote_port_parent pass on the result of a failed remote
	// lookup unchecked.
	if (!node)
		return NULL;
	// The endpoint's parent is the port; the port's parent is the device, or "ports".
	node = of_get_next_parent(node);
	node = of_get_next_parent(node);
	// For /soc/dsi/ports/port@0/endpoint two steps reach "ports", and this third one reaches dsi.
	if (of_node_name_eq(node, "ports"))
		node = of_get_next_parent(node);
	return node;
}

struct device_node *of_graph_get_remote_port_parent(const struct device_node *node)
{
	return of_graph_get_port_parent(of_graph_get_remote_endpoint(node));
}

struct device_node *of_graph_get_remote_port(const struct device_node *node)
{
	struct device_node *np = of_graph_get_remote_endpoint(node);
	return np ? of_get_next_parent(np) : NULL;
}

// Finds the device at the other end of a link. The casts turn 0xffffffff into -1, so that value
// acts as a wildcard for port or endpoint.
struct device_node *of_graph_get_remote_node(const struct device_node *node, u32 port, u32 endpoint)
{
	struct device_node *endpoint_node = of_graph_get_endpoint_by_regs(node, (int)port, (int)endpoint);
	if (!endpoint_node)
		return NULL;
	struct device_node *remote = of_graph_get_remote_port_parent(endpoint_node);
	// A disabled remote device is treated like a missing one.
	if (!remote || !of_device_is_available(remote))
		return NULL;
	return remote;
}

// The firmware-node operations. A handle that is not a device-tree handle converts to a
// NULL node, for which every reader answers "nothing there".
static struct fwnode_handle *of_fwnode_get(struct fwnode_handle *fwnode) { return fwnode; }
// These handles are not counted here: get returns its argument unchanged, and put has nothing to
// release.
static void of_fwnode_put(struct fwnode_handle *fwnode) { (void)fwnode; }

static bool of_fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	return of_device_is_available(to_of_node(fwnode));
}

static bool of_fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return of_property_read_bool(to_of_node(fwnode), propname);
}

static int of_fwnode_property_read_int_array(const struct fwnode_handle *fwnode, const char *propname,
					     unsigned int elem_size, void *val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);
	// A NULL buffer asks for the number of elements. This comes before the switch, so counting is
	// not limited to the four widths below.
	if (!val)
		return of_property_count_elems_of_size(node, propname, (int)elem_size);
	switch (elem_size) {
	case sizeof(u8):
		return of_property_read_u8_array(node, propname, static_cast<u8 *>(val), nval);
	case sizeof(u16):
		return of_property_read_u16_array(node, propname, static_cast<u16 *>(val), nval);
	case sizeof(u32):
		return of_property_read_u32_array(node, propname, static_cast<u32 *>(val), nval);
	case sizeof(u64):
		return of_property_read_u64_array(node, propname, static_cast<u64 *>(val), nval);
	}
	return -ENXIO;
}

// Follows the same convention as the integer reader: a NULL val asks for the number of strings.
static int of_fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname,
						const char **val, size_t nval)
{
	const struct device_node *node = to_of_node(fwnode);
	return val ? of_property_read_string_array(node, propname, val, nval)
		   : of_property_count_strings(node, propname);
}

static struct fwnode_handle *of_fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_get_parent(to_of_node(fwnode)));
}

static struct fwnode_handle *of_fwnode_get_next_child_node(const struct fwnode_handle *fwnode,
							   struct fwnode_handle *child)
{
	return of_fwnode_handle(of_get_next_available_child(to_of_node(fwnode), to_of_node(child)));
}

// Disabled children are passed over, so a name that exists only on a disabled child gives NULL.
static struct fwnode_handle *of_fwnode_get_named_child_node(const struct fwnode_handle *fwnode,
							    const char *childname)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *child;
	for_each_available_child_of_node(node, child)
		if (of_node_name_eq(child, childname))
			return of_fwnode_handle(child);
	return NULL;
}

static int of_fwnode_get_reference_args(const struct fwnode_handle *fwnode, const char *prop,
					const char *nargs_prop, unsigned int nargs, unsigned int index,
					struct fwnode_reference_args *args)
{
	struct of_phandle_args of_args;
	int ret;
	// The argument count comes either from the provider's nargs_prop or from the fixed nargs,
	// which is ignored when the property name is given.
	if (nargs_prop)
		ret = of_parse_phandle_with_args(to_of_node(fwnode), prop, nargs_prop, (int)index, &of_args);
	else
		ret = of_parse_phandle_with_fixed_args(to_of_node(fwnode), prop, (int)nargs, (int)index, &of_args);
	if (ret < 0)
		return ret;
	// With no place to store the result, the call only tells whether the reference exists.
	if (!args)
		return 0;
	args->nargs = (unsigned int)of_args.args_count;
	args->fwnode = of_fwnode_handle(of_args.np);
	// Slots beyond the real argument count are cleared, so callers can read the whole array.
	for (unsigned int i = 0; i < NR_FWNODE_REFERENCE_ARGS; i++)
		args->args[i] = i < args->nargs ? of_args.args[i] : 0;
	return 0;
}

static struct fwnode_handle *of_fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode,
							       struct fwnode_handle *prev)
{
	return of_fwnode_handle(of_graph_get_next_endpoint(to_of_node(fwnode), to_of_node(prev)));
}

static struct fwnode_handle *of_fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	return of_fwnode_handle(of_graph_get_remote_endpoint(to_of_node(fwnode)));
}

// Expects the handle of a port, not of an endpoint as of_graph_get_port_parent does, and so climbs
// one level less.
static struct fwnode_handle *of_fwnode_graph_get_port_parent(struct fwnode_handle *fwnode)
{
	struct device_node *np = of_get_parent(to_of_node(fwnode));
	if (!np)
		return NULL;
	if (of_node_name_eq(np, "ports"))
		np = of_get_parent(np);
	return of_fwnode_handle(np);
}

// Unlike of_graph_parse_endpoint this does not clear the structure: without a "reg" property, port
// and id keep what the caller stored there.
static int of_fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	const struct device_node *node = to_of_node(fwnode);
	struct device_node *port_node = of_get_parent(node);
	endpoint->local_fwnode = fwnode;
	of_property_read_u32(port_node, "reg", &endpoint->port);
	of_property_read_u32(node, "reg", &endpoint->id);
	return 0;
}

static const void *of_fwnode_device_get_match_data(const struct fwnode_handle *fwnode, const struct device *dev)
{
	(void)fwnode;
	return of_device_get_match_data(dev);
}

// ---- Supplier links ----
// Every device made from the tree is linked to the devices its node's properties name as
// suppliers (clocks, regulators, GPIO controllers, ...), so that it probes after them.

// Off with "of_devlink=0": no supplier link is made from the tree.
static bool of_devlink = true;

// Returning 1 marks the option as handled and 0 as not understood; in that case the default stays
// in force.
static int __init of_devlink_setup(char *str)
{
	bool on;
	if (kstrtobool(str, &on))
		return 0;
	of_devlink = on;
	return 1;
}
__setup("of_devlink=", of_devlink_setup);

namespace {

// The supplier named by entry index of a phandle list whose entries carry the argument
// count of each provider's cells property, or none for a plain list of phandles.
struct device_node *parse_phandle_entry(const struct device_node *np, const char *name, const char *cells, int index)
{
	// NULL stands for the end of the list, an empty entry and a malformed one alike, so a caller
	// that walks by index stops at the first of these.
	if (!cells)
		return of_parse_phandle(np, name, index);
	struct of_phandle_args args;
	if (of_parse_phandle_with_args(np, name, cells, index, &args))
		return NULL;
	return args.np;
}

bool name_ends_with(const char *name, const char *suffix)
{
	size_t len = strlen(name), slen = strlen(suffix);
	// The strict comparison requires something before the suffix: "vdd-supply" matches "-supply",
	// but "-supply" alone does not.
	return len > slen && !strcmp(name + len - slen, suffix);
}

struct supplier_parser {
	const char *name;  // the exact property name, or the suffix when suffix is set
	const char *cells; // the provider's argument-cells property, or none
	bool suffix;
};

// Suffix rows compare the very end of the name, so "reset-gpios" fits the "-gpios" row and not
// "-gpio". of_link_one_property uses the first row that yields a supplier for entry 0.
constexpr struct supplier_parser of_supplier_parsers[] = {
	{"clocks", "#clock-cells", false},
	{"interconnects", "#interconnect-cells", false},
	{"iommus", "#iommu-cells", false},
	{"iommu-map", NULL, false}, // records of four cells, the phandle second
	{"mboxes", "#mbox-cells", false},
	{"io-channel", "#io-channel-cells", false},
	{"interrupt-parent", NULL, false},
	{"dmas", "#dma-cells", false},
	{"power-domains", "#power-domain-cells", false},
	{"hwlocks", "#hwlock-cells", false},
	{"extcon", NULL, false},
	{"interrupts-extended", "#interrupt-cells", false},
	{"nvmem-cells", NULL, false},
	{"phys", "#phy-cells", false},
	{"wakeup-parent", NULL, false},
	{"pinctrl-0", NULL, false},
	{"pinctrl-1", NULL, false},
	{"pinctrl-2", NULL, false},
	{"pinctrl-3", NULL, false},
	{"pinctrl-4", NULL, false},
	{"pinctrl-5", NULL, false},
	{"pinctrl-6", NULL, false},
	{"pinctrl-7", NULL, false},
	{"pinctrl-8", NULL, false},
	{"-supply", NULL, true},
	{"-gpio", "#gpio-cells", true},
	{"-gpios", "#gpio-cells", true},
};

// The supplier node of entry index of the property, if this parser reads it.
struct device_node *parse_supplier(const struct supplier_parser &parser, const struct device_node *np,
				   const char *prop_name, int index)
{
	if (parser.suffix) {
		if (!name_ends_with(prop_name, parser.name))
			return NULL;
		// "<vendor>,nr-gpios" counts lines; it names no controller.
		if (!strcmp(parser.name, "-gpios") && name_ends_with(prop_name, ",nr-gpios"))
			return NULL;
	} else if (strcmp(prop_name, parser.name)) {
		return NULL;
	}
	// The phandle of record index is in cell 4 * index + 1, so record 1 is read from cell 5.
	// Reading past the property fails, which ends the walk.
	if (!strcmp(parser.name, "iommu-map")) {
		u32 ph;
		if (of_property_read_u32_index(np, prop_name, 4 * (u32)index + 1, &ph))
			return NULL;
		return of_find_node_by_phandle(ph);
	}
	return parse_phandle_entry(np, prop_name, parser.cells, index);
}

// A node counts as being within itself.
bool node_is_within(const struct device_node *np, const struct device_node *top)
{
	for (; np; np = np->parent)
		if (np == top)
			return true;
	return false;
}

// Links dev to the device of the supplier node sup: 0 when linked or when no link is due,
// -EAGAIN when the supplier's device is still to come or the link could not be made.
int of_link_supplier_node(struct device *dev, struct device_node *sup, u32 flags)
{
	// The phandle may point at a subnode, such as one regulator of a larger chip, so the search
	// climbs to the nearest node with a compatible property. A disabled node on the way means no
	// supplier device is to be expected, and waiting for it would not end.
	for (; sup; sup = sup->parent) {
		if (!of_device_is_available(sup))
			return 0;
		if (of_find_property(sup, "compatible", NULL))
			break;
	}
	// A supplier inside the consumer (or the consumer itself) orders nothing.
	if (!sup || node_is_within(sup, dev->of_node))
		return 0;
	// Set once a device has been created for the supplier's node; until then the consumer is told
	// to try again.
	struct device *sup_dev = sup->fwnode.dev;
	if (sup_dev)
		return device_link_add(dev, sup_dev, flags) ? 0 : -EAGAIN;
	// Populated without a device of the driver model (a fixed clock, an interrupt
	// controller): there will never be one to wait for.
	return of_node_check_flag(sup, OF_POPULATED) ? 0 : -EAGAIN;
}

// True when every supplier the property names is linked or needs no link.
bool of_link_one_property(struct device *dev, struct device_node *np, const char *prop_name)
{
	// A property on the device's own node gives a link that orders probing. One found on a
	// descendant gives a sync-state-only link, because the child's need should not hold back the
	// parent.
	u32 flags = np == dev->of_node ? DL_FLAG_AUTOPROBE_CONSUMER : DL_FLAG_SYNC_STATE_ONLY;
	for (const struct supplier_parser &parser : of_supplier_parsers) {
		// Entry 0 doubles as the test whether this parser applies to the property.
		struct device_node *sup = parse_supplier(parser, np, prop_name, 0);
		if (!sup)
			continue;
		bool linked = true;
		// Walks the remaining entries even after a failure, so every supplier that is already
		// present gets its link on this attempt.
		for (int i = 1; sup; i++) {
			if (of_link_supplier_node(dev, sup, flags))
				linked = false;
			of_node_put(sup);
			sup = parse_supplier(parser, np, prop_name, i);
		}
		return linked;
	}
	return true;
}

// Links dev to the suppliers named by np and, recursively, by its available children. -ENODEV
// means that a property of np itself is still waiting; -EAGAIN means that only descendants are.
int of_link_suppliers(struct device *dev, struct device_node *np)
{
	int ret = 0;
	struct property *pp;
	for_each_property_of_node(np, pp)
		if (!of_link_one_property(dev, np, pp->name))
			ret = -ENODEV;
	struct device_node *child;
	// The recursive call stands before the test of ret, so children are visited even when np
	// itself already has a missing supplier.
	for_each_available_child_of_node(np, child)
		if (of_link_suppliers(dev, child) && !ret)
			ret = -EAGAIN;
	return ret;
}

} // namespace

static int of_fwnode_add_links(const struct fwnode_handle *fwnode, struct device *dev)
{
	// Reporting 0 here means there is nothing to wait for, both when links are switched off and
	// when the handle is not from the device tree.
	if (!of_devlink || !is_of_node(fwnode))
		return 0;
	return of_link_suppliers(dev, to_of_node(fwnode));
}

// constinit makes the build fail if the table needed code to fill it, so it can be used before any
// constructor has run.
constinit const struct fwnode_operations of_fwnode_ops = {
	.get = of_fwnode_get,
	.put = of_fwnode_put,
	.device_is_available = of_fwnode_device_is_available,
	.device_get_match_data = of_fwnode_device_get_match_data,
	.property_present = of_fwnode_property_present,
	.property_read_int_array = of_fwnode_property_read_int_array,
	.property_read_string_array = of_fwnode_property_read_string_array,
	.get_parent = of_fwnode_get_parent,
	.get_next_child_node = of_fwnode_get_next_child_node,
	.get_named_child_node = of_fwnode_get_named_child_node,
	.get_reference_args = of_fwnode_get_reference_args,
	.graph_get_next_endpoint = of_fwnode_graph_get_next_endpoint,
	.graph_get_remote_endpoint = of_fwnode_graph_get_remote_endpoint,
	.graph_get_port_parent = of_fwnode_graph_get_port_parent,
	.graph_parse_endpoint = of_fwnode_graph_parse_endpoint,
	.add_links = of_fwnode_add_links,
};
