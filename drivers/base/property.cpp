// Device properties: one reading interface over every kind of firmware node. The device
// calls read the device's node; the node calls dispatch through the node type's operations,
// and the property reads fall back to the node's secondary (the device's built-in
// properties) only when the primary lacks the property, never when it cannot read at all.
#include <ombri/device.h>
#include <ombri/errno.h>
#include <ombri/of.h>
#include <ombri/of_address.h>
#include <ombri/of_irq.h>
#include <ombri/property.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// A secondary that can answer: neither missing nor the error mark of a software node that
// was made a secondary.
bool has_secondary(const struct fwnode_handle *fwnode)
{
	return !IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL(fwnode->secondary);
}

// Asks this one node, with no fallback. An error or null handle gives -EINVAL, a node whose type
// has no integer reader gives -ENXIO; fwnode_read_int_array tells the two apart.
int node_read_int_array(const struct fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
			void *val, size_t nval)
{
	if (IS_ERR_OR_NULL(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->property_read_int_array)
		return -ENXIO;
	return fwnode->ops->property_read_int_array(fwnode, propname, elem_size, val, nval);
}

// Repeats the read on the secondary when the first answer is -EINVAL. Other results, -ENXIO among
// them, go back to the caller as they are, so a failing primary isn't masked by a built-in value
// of the same name.
int fwnode_read_int_array(const struct fwnode_handle *fwnode, const char *propname, unsigned int elem_size,
			  void *val, size_t nval)
{
	int ret = node_read_int_array(fwnode, propname, elem_size, val, nval);
	// A null or error handle also yields -EINVAL, so has_secondary checks the handle itself again
	// before its secondary field is read.
	if (ret == -EINVAL && has_secondary(fwnode))
		ret = node_read_int_array(fwnode->secondary, propname, elem_size, val, nval);
	return ret;
}

// The string counterpart of node_read_int_array, with the same two error codes. A null val with
// nval 0 is passed straight through; fwnode_property_match_string uses that to ask for the number
// of strings.
int node_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
			   size_t nval)
{
	if (IS_ERR_OR_NULL(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->property_read_string_array)
		return -ENXIO;
	return fwnode->ops->property_read_string_array(fwnode, propname, val, nval);
}

// A node that can't be asked counts as not having the property, so there is no error to report
// here.
bool node_present(const struct fwnode_handle *fwnode, const char *propname)
{
	return !IS_ERR_OR_NULL(fwnode) && fwnode->ops && fwnode->ops->property_present &&
	       fwnode->ops->property_present(fwnode, propname);
}

// The index of string in the array, or -EINVAL.
int match_string_in(const char *const *array, size_t n, const char *string)
{
	// Null entries are skipped, since the caller's zeroed array may not be filled to the end. With
	// duplicates the lowest index wins.
	for (size_t i = 0; i < n; i++)
		if (array[i] && !strcmp(array[i], string))
			return (int)i;
	return -EINVAL;
}

// Compares without regard to ASCII case; zero means equal. Just A to Z are folded, so the result
// depends on no locale.
int ascii_casecmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		// Through unsigned char, bytes from 0x80 up stay positive and the difference returned
		// keeps a consistent sign.
		int ca = (unsigned char)*a, cb = (unsigned char)*b;
		if (ca >= 'A' && ca <= 'Z')
			ca += 'a' - 'A';
		if (cb >= 'A' && cb <= 'Z')
			cb += 'a' - 'A';
		// Stops at the first difference or at a shared terminator. If one string is shorter, its
		// zero byte differs from the other's character, so neither is read past its end.
		if (ca != cb || !ca)
			return ca - cb;
	}
}

// The interface names by mode number; the first is the "not given" mode.
const char *const phy_modes[] = {
	"",	      "internal", "mii",	"gmii",	      "sgmii",	    "tbi",	 "rev-mii",    "rmii",
	"rgmii",      "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi",	    "smii",	 "xgmii",      "moca",
	"qsgmii",     "trgmii",	  "1000base-x", "2500base-x", "rxaui",	    "xaui",	 "10gbase-kr", "usxgmii",
};

// Expects six readable bytes. It accepts an address that has the lowest bit of the first byte
// clear and at least one byte that isn't zero: a first byte of 0x33 is refused at once, since 0x33
// & 1 is 1.
bool is_valid_ether_addr(const u8 *addr)
{
	if (addr[0] & 1)
		return false; // a group address
	for (int i = 0; i < 6; i++)
		if (addr[i])
			return true;
	return false;
}

// Returns addr when the named property holds a usable six-byte address, otherwise null. The read
// goes directly into the caller's buffer, so after a null return the buffer may hold a rejected
// address and must not be used.
void *fwnode_get_mac_addr(struct fwnode_handle *fwnode, const char *name, char *addr, int alen)
{
	int ret = fwnode_property_read_u8_array(fwnode, name, (u8 *)addr, (size_t)alen);
	if (ret == 0 && alen == 6 && is_valid_ether_addr((const u8 *)addr))
		return addr;
	return nullptr;
}

} // namespace

// The device-tree node takes precedence over dev->fwnode. The result can be null or an error
// pointer, which the fwnode calls below check for before they use it. dev itself must not be null.
struct fwnode_handle *dev_fwnode(struct device *dev)
{
	return dev->of_node ? &dev->of_node->fwnode : dev->fwnode;
}

// Unlike the reads, this goes on to the secondary after any negative answer, also when the
// primary's type has no presence operation at all.
bool fwnode_property_present(const struct fwnode_handle *fwnode, const char *propname)
{
	if (node_present(fwnode, propname))
		return true;
	return has_secondary(fwnode) && node_present(fwnode->secondary, propname);
}

// The four integer readers differ just in the element size they pass on. nval counts elements, not
// bytes: three u32 values need room for twelve bytes.
int fwnode_property_read_u8_array(const struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(u8), val, nval);
}

int fwnode_property_read_u16_array(const struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(u16), val, nval);
}

int fwnode_property_read_u32_array(const struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(u32), val, nval);
}

int fwnode_property_read_u64_array(const struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
	return fwnode_read_int_array(fwnode, propname, sizeof(u64), val, nval);
}

// Same fallback rule as fwnode_read_int_array: the secondary is tried on -EINVAL alone. A result
// that isn't negative is a count of strings, as the match and single-string calls below rely on.
int fwnode_property_read_string_array(const struct fwnode_handle *fwnode, const char *propname, const char **val,
				      size_t nval)
{
	int ret = node_read_string_array(fwnode, propname, val, nval);
	if (ret == -EINVAL && has_secondary(fwnode))
		ret = node_read_string_array(fwnode->secondary, propname, val, nval);
	return ret;
}

// Reads one string and turns the count from the array call into plain 0, so callers can test for
// nonzero as failure.
int fwnode_property_read_string(const struct fwnode_handle *fwnode, const char *propname, const char **val)
{
	int ret = fwnode_property_read_string_array(fwnode, propname, val, 1);
	return ret < 0 ? ret : 0;
}

// Returns the index of string within the property, for example 1 for "rx" in {"tx", "rx"}. A
// property without a match gives -ENODATA, while a missing one keeps the error of the read, so
// callers can tell the two apart.
int fwnode_property_match_string(const struct fwnode_handle *fwnode, const char *propname, const char *string)
{
	// First pass: no buffer, just the number of strings, which sizes the array below.
	int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
	if (nval < 0)
		return nval;
	if (nval == 0)
		return -ENODATA;
	// Zeroed memory, so any slot the second read leaves unfilled is null and match_string_in
	// passes over it.
	const char **values = (const char **)kcalloc((size_t)nval, sizeof(*values), GFP_KERNEL);
	if (!values)
		return -ENOMEM;
	int ret = fwnode_property_read_string_array(fwnode, propname, values, (size_t)nval);
	if (ret >= 0) {
		ret = match_string_in(values, (size_t)nval, string);
		// match_string_in reports a miss as -EINVAL, which here would look like an absent
		// property, so it is translated.
		if (ret < 0)
			ret = -ENODATA;
	}
	// Frees just the array of pointers; the strings it points to aren't freed here.
	kfree(values);
	return ret;
}

// No fallback to the secondary here: the node's own type answers or the call fails. A null or
// error handle gives -ENOENT, not the -EINVAL of the property reads.
int fwnode_property_get_reference_args(const struct fwnode_handle *fwnode, const char *prop, const char *nargs_prop,
				       unsigned int nargs, unsigned int index, struct fwnode_reference_args *args)
{
	if (IS_ERR_OR_NULL(fwnode))
		return -ENOENT;
	if (!fwnode->ops || !fwnode->ops->get_reference_args)
		return -ENXIO;
	return fwnode->ops->get_reference_args(fwnode, prop, nargs_prop, nargs, index, args);
}

// Failure comes back as an error pointer, so callers must test with IS_ERR and not just for null.
struct fwnode_handle *fwnode_find_reference(const struct fwnode_handle *fwnode, const char *name, unsigned int index)
{
	struct fwnode_reference_args args;
	int ret = fwnode_property_get_reference_args(fwnode, name, nullptr, 0, index, &args);
	// args is left uninitialised, so its fwnode may be read just when ret is 0.
	return ret ? (struct fwnode_handle *)ERR_PTR(ret) : args.fwnode;
}

struct fwnode_handle *fwnode_get_parent(const struct fwnode_handle *fwnode)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->get_parent)
		return nullptr;
	return fwnode->ops->get_parent(fwnode);
}

// Climbs one level and gives up the caller's reference on fwnode, which must not be used
// afterwards unless another reference is held.
struct fwnode_handle *fwnode_get_next_parent(struct fwnode_handle *fwnode)
{
	// The parent is looked up before the put, because the put may release the node that leads to
	// it.
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	fwnode_handle_put(fwnode);
	return parent;
}

// Pass null to start and the previous child to go on; null ends the walk. The child goes to the
// node type's operation unchanged, so what becomes of its reference is decided there.
struct fwnode_handle *fwnode_get_next_child_node(const struct fwnode_handle *fwnode, struct fwnode_handle *child)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->get_next_child_node)
		return nullptr;
	return fwnode->ops->get_next_child_node(fwnode, child);
}

// Skipped children aren't put here: each is handed back as the previous child of the next step,
// just as a caller's own loop would do.
struct fwnode_handle *fwnode_get_next_available_child_node(const struct fwnode_handle *fwnode,
							    struct fwnode_handle *child)
{
	struct fwnode_handle *next = child;
	do {
		next = fwnode_get_next_child_node(fwnode, next);
	} while (next && !fwnode_device_is_available(next));
	return next;
}

struct fwnode_handle *fwnode_get_named_child_node(const struct fwnode_handle *fwnode, const char *childname)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->get_named_child_node)
		return nullptr;
	return fwnode->ops->get_named_child_node(fwnode, childname);
}

// A node that can't say is taken as unavailable. The graph searches depend on this for null: an
// endpoint with no remote device is treated like one whose device is disabled.
bool fwnode_device_is_available(const struct fwnode_handle *fwnode)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->device_is_available)
		return false;
	return fwnode->ops->device_is_available(fwnode);
}

// Returns the handle to keep using. A handle whose type doesn't count references, or a null or
// error one, comes back as it was, so the call can be used without a test.
struct fwnode_handle *fwnode_handle_get(struct fwnode_handle *fwnode)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->get)
		return fwnode;
	return fwnode->ops->get(fwnode);
}

// Does nothing for null, error or uncounted handles; the graph functions below put their
// intermediate nodes without testing them first.
void fwnode_handle_put(struct fwnode_handle *fwnode)
{
	if (!IS_ERR_OR_NULL(fwnode) && fwnode->ops && fwnode->ops->put)
		fwnode->ops->put(fwnode);
}

// Interrupts are looked up for device-tree nodes alone; any other kind gives -EINVAL, and the
// secondary isn't tried.
int fwnode_irq_get(struct fwnode_handle *fwnode, unsigned int index)
{
	if (!is_of_node(fwnode))
		return -EINVAL;
	return of_irq_get(to_of_node(fwnode), (int)index);
}

// Returns the position of the name in phy_modes, ignoring case: "RGMII-ID" gives 9. The order of
// that table is therefore part of the result. A name it lacks gives -ENODEV.
int fwnode_get_phy_mode(struct fwnode_handle *fwnode)
{
	const char *pm;
	int err = fwnode_property_read_string(fwnode, "phy-mode", &pm);
	// The second property name is tried after any error of the first, and if both fail the second
	// error is the one returned.
	if (err < 0)
		err = fwnode_property_read_string(fwnode, "phy-connection-type", &pm);
	if (err < 0)
		return err;
	for (size_t i = 0; i < ARRAY_SIZE(phy_modes); i++)
		if (!ascii_casecmp(pm, phy_modes[i]))
			return (int)i;
	return -ENODEV;
}

// Tries the names in order and stops at the first that holds a valid address, so a group or
// all-zero address under an earlier name doesn't hide a good one under a later name.
void *fwnode_get_mac_address(struct fwnode_handle *fwnode, char *addr, int alen)
{
	static const char *const names[] = {"mac-address", "local-mac-address", "address"};
	for (const char *name : names) {
		void *res = fwnode_get_mac_addr(fwnode, name, addr, alen);
		if (res)
			return res;
	}
	return nullptr;
}

// Same pattern as the child walk: null starts it, the last endpoint continues it. Whoever leaves
// such a loop early still holds the endpoint it stopped at.
struct fwnode_handle *fwnode_graph_get_next_endpoint(const struct fwnode_handle *fwnode, struct fwnode_handle *prev)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->graph_get_next_endpoint)
		return nullptr;
	return fwnode->ops->graph_get_next_endpoint(fwnode, prev);
}

struct fwnode_handle *fwnode_graph_get_remote_endpoint(const struct fwnode_handle *fwnode)
{
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->graph_get_remote_endpoint)
		return nullptr;
	return fwnode->ops->graph_get_remote_endpoint(fwnode);
}

// Goes from the endpoint to its port, then lets the port's own type find the device, since how
// many levels lie between them is for that type to know.
struct fwnode_handle *fwnode_graph_get_port_parent(const struct fwnode_handle *endpoint)
{
	struct fwnode_handle *port = fwnode_get_parent(endpoint);
	struct fwnode_handle *parent = nullptr;
	if (port && port->ops && port->ops->graph_get_port_parent)
		parent = port->ops->graph_get_port_parent(port);
	// The port was just a step on the way. Its reference is dropped after the last use, whether or
	// not a parent was found; the parent's goes to the caller.
	fwnode_handle_put(port);
	return parent;
}

// Crosses the link, then climbs to the device on the far side. An unconnected endpoint gives null
// at the first step, which the later calls accept and pass on as null.
struct fwnode_handle *fwnode_graph_get_remote_port_parent(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *endpoint = fwnode_graph_get_remote_endpoint(fwnode);
	struct fwnode_handle *parent = fwnode_graph_get_port_parent(endpoint);
	fwnode_handle_put(endpoint);
	return parent;
}

struct fwnode_handle *fwnode_graph_get_remote_port(const struct fwnode_handle *fwnode)
{
	// fwnode_get_next_parent drops the remote endpoint's reference as it climbs, so the port is
	// the one node left for the caller to put.
	return fwnode_get_next_parent(fwnode_graph_get_remote_endpoint(fwnode));
}

int fwnode_graph_parse_endpoint(const struct fwnode_handle *fwnode, struct fwnode_endpoint *endpoint)
{
	// Cleared before the checks, so even after an error the caller finds zeros and not stack
	// contents. Zero is also a possible port or id, so the return value must still be tested.
	memset(endpoint, 0, sizeof(*endpoint));
	if (IS_ERR_OR_NULL(fwnode))
		return -EINVAL;
	if (!fwnode->ops || !fwnode->ops->graph_parse_endpoint)
		return -ENXIO;
	return fwnode->ops->graph_parse_endpoint(fwnode, endpoint);
}

// Finds the device linked to the endpoint with exactly this port and id. The first match decides:
// if its device is missing or disabled the result is null, and later endpoints aren't tried. The
// caller puts the node returned.
struct fwnode_handle *fwnode_graph_get_remote_node(const struct fwnode_handle *fwnode, u32 port_id, u32 endpoint_id)
{
	struct fwnode_handle *endpoint = nullptr;
	while ((endpoint = fwnode_graph_get_next_endpoint(fwnode, endpoint))) {
		struct fwnode_endpoint fwnode_ep;
		// An endpoint that can't be parsed is passed over; continue hands it back to the walk as
		// the previous one.
		if (fwnode_graph_parse_endpoint(endpoint, &fwnode_ep) < 0)
			continue;
		if (fwnode_ep.port != port_id || fwnode_ep.id != endpoint_id)
			continue;
		struct fwnode_handle *remote = fwnode_graph_get_remote_port_parent(endpoint);
		// The walk ends here, so no further step will take this endpoint over and it has to be put
		// by hand.
		fwnode_handle_put(endpoint);
		if (!remote)
			return nullptr;
		if (fwnode_device_is_available(remote))
			return remote;
		fwnode_handle_put(remote);
		return nullptr;
	}
	return nullptr;
}

// Looks for the given id on the port. With FWNODE_GRAPH_ENDPOINT_NEXT the lowest id above it
// serves as second choice: asked for 2 among 0, 5 and 3, it passes over 0, keeps 5, then replaces
// it with 3. The caller owns the reference returned.
struct fwnode_handle *fwnode_graph_get_endpoint_by_id(const struct fwnode_handle *fwnode, u32 port, u32 endpoint,
						      unsigned long flags)
{
	struct fwnode_handle *ep = nullptr, *best_ep = nullptr;
	unsigned int best_ep_id = 0;
	bool endpoint_next = flags & FWNODE_GRAPH_ENDPOINT_NEXT;
	bool enabled_only = !(flags & FWNODE_GRAPH_DEVICE_DISABLED);

	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		struct fwnode_endpoint fwnode_ep = {};
		// Unless the flags admit disabled devices, an endpoint counts just when its far side leads
		// to an available device. One with no link fails too, since its dev_node is null.
		if (enabled_only) {
			struct fwnode_handle *dev_node = fwnode_graph_get_remote_port_parent(ep);
			bool available = fwnode_device_is_available(dev_node);
			fwnode_handle_put(dev_node);
			if (!available)
				continue;
		}
		if (fwnode_graph_parse_endpoint(ep, &fwnode_ep) < 0 || fwnode_ep.port != port)
			continue;
		// An exact id beats any candidate, so the one kept so far is released and ep goes out with
		// the reference the walk gave it.
		if (fwnode_ep.id == endpoint) {
			fwnode_handle_put(best_ep);
			return ep;
		}
		if (!endpoint_next || fwnode_ep.id < endpoint || (best_ep && best_ep_id < fwnode_ep.id))
			continue;
		fwnode_handle_put(best_ep);
		// ep itself is handed to the next step of the walk, so the candidate needs a reference of
		// its own to outlive that step.
		best_ep = fwnode_handle_get(ep);
		best_ep_id = fwnode_ep.id;
	}
	return best_ep;
}

// The device calls read the device's own node.
bool device_property_present(struct device *dev, const char *propname)
{
	return fwnode_property_present(dev_fwnode(dev), propname);
}

int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
	return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval)
{
	return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval)
{
	return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval)
{
	return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval)
{
	return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}

int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
	return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}

int device_property_match_string(struct device *dev, const char *propname, const char *string)
{
	return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}

struct fwnode_handle *device_get_named_child_node(struct device *dev, const char *childname)
{
	return fwnode_get_named_child_node(dev_fwnode(dev), childname);
}

// Children come from the device-tree node alone: built-in properties describe no children.
struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child)
{
	if (!dev->of_node)
		return nullptr;
	return fwnode_get_next_child_node(&dev->of_node->fwnode, child);
}

// Counts disabled children too. The walk runs until null, so each child is handed on to the next
// step and none is left to put.
unsigned int device_get_child_node_count(struct device *dev)
{
	unsigned int count = 0;
	for (struct fwnode_handle *child = device_get_next_child_node(dev, nullptr); child;
	     child = device_get_next_child_node(dev, child))
		count++;
	return count;
}

bool device_dma_supported(struct device *dev) { return dev->of_node != nullptr; }

// Without a device-tree node DMA is reported as unsupported, in step with device_dma_supported;
// with one, the node says whether it is coherent.
enum dev_dma_attr device_get_dma_attr(struct device *dev)
{
	if (!dev->of_node)
		return DEV_DMA_NOT_SUPPORTED;
	return of_dma_is_coherent(dev->of_node) ? DEV_DMA_COHERENT : DEV_DMA_NON_COHERENT;
}

int device_get_phy_mode(struct device *dev) { return fwnode_get_phy_mode(dev_fwnode(dev)); }

void *device_get_mac_address(struct device *dev, char *addr, int alen)
{
	return fwnode_get_mac_address(dev_fwnode(dev), addr, alen);
}

// Asks the primary node alone. Null can mean no data as well as a node type that has none to give.
const void *device_get_match_data(struct device *dev)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	if (IS_ERR_OR_NULL(fwnode) || !fwnode->ops || !fwnode->ops->device_get_match_data)
		return nullptr;
	return fwnode->ops->device_get_match_data(fwnode, dev);
}

// Built-in properties: a software node of their own as the device's secondary node.
int device_add_properties(struct device *dev, const struct property_entry *properties)
{
	struct fwnode_handle *fwnode = fwnode_create_software_node(properties, nullptr);
	// A failed creation leaves the device as it was, since the node is attached after this check.
	if (IS_ERR(fwnode))
		return (int)PTR_ERR(fwnode);
	set_secondary_fwnode(dev, fwnode);
	return 0;
}

void device_remove_properties(struct device *dev)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	if (IS_ERR_OR_NULL(fwnode))
		return;
	// With no primary the secondary stands alone, marked as a secondary; a software node
	// that is the primary is its owner's to remove.
	struct fwnode_handle *secondary = IS_ERR(fwnode->secondary) ? fwnode : fwnode->secondary;
	if (is_software_node(secondary)) {
		// Detached first, so the device never points at a node already removed.
		set_secondary_fwnode(dev, nullptr);
		fwnode_remove_software_node(secondary);
	}
}
