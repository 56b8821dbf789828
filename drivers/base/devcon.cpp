// Device connections: firmware descriptions first (graph endpoints, then references named
// by the connection's id), then the registered table, each offered to the caller's matcher
// until it answers.
#include <ombri/devcon.h>
#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/mutex.h>
#include <ombri/platform_device.h>
#include <ombri/property.h>
#include <ombri/string.h>

namespace {

DEFINE_MUTEX(devcon_lock);
LIST_HEAD(devcon_list);

void *fwnode_graph_devcon_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				devcon_match_fn_t match)
{
	struct fwnode_handle *ep = nullptr;
	while ((ep = fwnode_graph_get_next_endpoint(fwnode, ep))) {
		struct fwnode_handle *node = fwnode_graph_get_remote_port_parent(ep);
		if (!fwnode_device_is_available(node)) {
			fwnode_handle_put(node);
			continue;
		}
		struct device_connection con = {};
		con.fwnode = node;
		con.id = con_id;
		void *ret = match(&con, -1, data);
		fwnode_handle_put(node);
		if (ret) {
			fwnode_handle_put(ep);
			return ret;
		}
	}
	return nullptr;
}

// References are properties named by the connection id: without one there are none.
void *fwnode_devcon_match(struct fwnode_handle *fwnode, const char *con_id, void *data, devcon_match_fn_t match)
{
	if (!con_id)
		return nullptr;
	for (unsigned int i = 0;; i++) {
		struct fwnode_handle *node = fwnode_find_reference(fwnode, con_id, i);
		if (IS_ERR(node))
			return nullptr;
		struct device_connection con = {};
		con.fwnode = node;
		void *ret = match(&con, -1, data);
		fwnode_handle_put(node);
		if (ret)
			return ret;
	}
}

// The peer on the platform bus: by node, if its name starts with the connection's id (a
// connection without an id takes the device the node names); by the other endpoint's name
// otherwise, which the caller waits for when it is not there yet.
void *generic_match(struct device_connection *con, int ep, void *data)
{
	if (con->fwnode) {
		struct device *dev = bus_find_device_by_fwnode(&platform_bus_type, con->fwnode);
		if (dev && con->id && strncmp(dev_name(dev), con->id, strlen(con->id))) {
			put_device(dev);
			return nullptr;
		}
		return dev;
	}
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, con->endpoint[ep]);
	return dev ? (void *)dev : ERR_PTR(-EPROBE_DEFER);
}

} // namespace

void *fwnode_connection_find_match(struct fwnode_handle *fwnode, const char *con_id, void *data,
				   devcon_match_fn_t match)
{
	if (!fwnode || !match)
		return nullptr;
	void *ret = fwnode_graph_devcon_match(fwnode, con_id, data, match);
	if (ret)
		return ret;
	return fwnode_devcon_match(fwnode, con_id, data, match);
}

void *device_connection_find_match(struct device *dev, const char *con_id, void *data, devcon_match_fn_t match)
{
	struct fwnode_handle *fwnode = dev_fwnode(dev);
	const char *devname = dev_name(dev);
	if (!match)
		return nullptr;
	void *ret = fwnode_connection_find_match(fwnode, con_id, data, match);
	if (ret)
		return ret;

	mutex_lock(&devcon_lock);
	struct device_connection *con;
	list_for_each_entry(con, &devcon_list, list) {
		int ep = -1;
		for (int i = 0; i < 2; i++) {
			if (!con->endpoint[i])
				break;
			if (!strcmp(con->endpoint[i], devname)) {
				ep = i;
				break;
			}
		}
		if (ep < 0)
			continue;
		if (con_id && (!con->id || strcmp(con->id, con_id)))
			continue;
		ret = match(con, !ep, data);
		if (ret)
			break;
	}
	mutex_unlock(&devcon_lock);
	return ret;
}

struct device *device_connection_find(struct device *dev, const char *con_id)
{
	return (struct device *)device_connection_find_match(dev, con_id, nullptr, generic_match);
}

void device_connection_add(struct device_connection *con)
{
	mutex_lock(&devcon_lock);
	list_add_tail(&con->list, &devcon_list);
	mutex_unlock(&devcon_lock);
}

void device_connection_remove(struct device_connection *con)
{
	mutex_lock(&devcon_lock);
	list_del(&con->list);
	mutex_unlock(&devcon_lock);
}
