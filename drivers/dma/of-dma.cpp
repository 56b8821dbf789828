// The device-tree binding of the DMA engine: the controllers' translation records, and the
// resolution of a client's "dmas" and "dma-names". Entries of one name are tried from a
// rotating start so that clients spread over them.
#include <ombri/atomic.h>
#include <ombri/dmaengine.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>
#include <ombri/of.h>
#include <ombri/of_dma.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>

namespace {

// Guards of_dma_list and stays held while a translation callback runs, so a record cannot be freed
// under it. A callback must therefore not register or free a controller.
DEFINE_MUTEX(of_dma_lock);
LIST_HEAD(of_dma_list);
// Shared by all clients and raised once for each request that gets as far as the search.
atomic_t last_index = ATOMIC_INIT(0);

// Under of_dma_lock.
struct of_dma *of_dma_find_controller(struct of_phandle_args *dma_spec)
{
	struct of_dma *ofdma;
	// Nodes are compared by pointer, and the earliest record for a node wins.
	list_for_each_entry(ofdma, &of_dma_list, of_dma_controllers) if (ofdma->of_node == dma_spec->np) return ofdma;
	return nullptr;
}

// A router rewrites the request for the controller behind it; the channel remembers the
// route so that dropping it frees the route.
struct dma_chan *of_dma_router_xlate(struct of_phandle_args *dma_spec, struct of_dma *ofdma)
{
	// The route callback rewrites this copy, so the caller's request keeps the router's node,
	// which the caller puts itself.
	struct of_phandle_args target = *dma_spec;
	void *route_data = ofdma->of_dma_route_allocate(&target, ofdma);
	// Null makes the request go on to the client's next entry of that name.
	if (IS_ERR(route_data))
		return nullptr;
	struct dma_chan *chan;
	// No locking here: of_dma_request_slave_channel already holds of_dma_lock when it calls the
	// translation.
	struct of_dma *real = of_dma_find_controller(&target);
	if (!real) {
		// The route was allocated but has no controller to serve it yet, so it is given back
		// before the client is told to retry.
		ofdma->dma_router->route_free(ofdma->dma_router->dev, route_data);
		chan = (struct dma_chan *)ERR_PTR(-EPROBE_DEFER);
	} else {
		chan = real->of_dma_xlate(&target, real);
		// Null and error pointers both mean no channel took the route, so it is freed here;
		// otherwise the channel carries it until release.
		if (IS_ERR_OR_NULL(chan)) {
			ofdma->dma_router->route_free(ofdma->dma_router->dev, route_data);
		} else {
			chan->router = ofdma->dma_router;
			chan->route_data = route_data;
		}
	}
	// The route allocation took a reference on the controller's node.
	of_node_put(target.np);
	return chan;
}

// The two properties run in parallel: with dma-names "rx", "tx", index 1 compares "tx" and reads
// the second entry of dmas. On success dma_spec->np holds a reference that the caller must put.
int of_dma_match_channel(struct device_node *np, const char *name, int index, struct of_phandle_args *dma_spec)
{
	const char *s;
	if (of_property_read_string_index(np, "dma-names", index, &s))
		return -ENODEV;
	if (strcmp(name, s))
		return -ENODEV;
	if (of_parse_phandle_with_args(np, "dmas", "#dma-cells", index, dma_spec))
		return -ENODEV;
	return 0;
}

} // namespace

// Adds a record that maps the node to its translation. The data pointer comes back to the callback
// as of_dma_data, so it must stay valid until of_dma_controller_free.
int of_dma_controller_register(struct device_node *np,
			       struct dma_chan *(*of_dma_xlate)(struct of_phandle_args *, struct of_dma *), void *data)
{
	if (!np || !of_dma_xlate) {
		pr_err("%s: not enough information provided\n", "of_dma_controller_register");
		return -EINVAL;
	}
	// Zeroed memory leaves the router fields null for a plain controller.
	auto *ofdma = (struct of_dma *)kzalloc(sizeof(struct of_dma), GFP_KERNEL);
	if (!ofdma)
		return -ENOMEM;
	ofdma->of_node = np;
	ofdma->of_dma_xlate = of_dma_xlate;
	ofdma->of_dma_data = data;
	mutex_lock(&of_dma_lock);
	list_add_tail(&ofdma->of_dma_controllers, &of_dma_list);
	mutex_unlock(&of_dma_lock);
	return 0;
}

int of_dma_router_register(struct device_node *np, void *(*of_dma_route_allocate)(struct of_phandle_args *, struct of_dma *),
			   struct dma_router *dma_router)
{
	if (!np || !of_dma_route_allocate || !dma_router) {
		pr_err("%s: not enough information provided\n", "of_dma_router_register");
		return -EINVAL;
	}
	auto *ofdma = (struct of_dma *)kzalloc(sizeof(struct of_dma), GFP_KERNEL);
	if (!ofdma)
		return -ENOMEM;
	ofdma->of_node = np;
	// A router is stored as an ordinary controller with this translation, so requests reach it by
	// the same lookup and of_dma_controller_free removes it too.
	ofdma->of_dma_xlate = of_dma_router_xlate;
	ofdma->of_dma_route_allocate = of_dma_route_allocate;
	ofdma->dma_router = dma_router;
	mutex_lock(&of_dma_lock);
	list_add_tail(&ofdma->of_dma_controllers, &of_dma_list);
	mutex_unlock(&of_dma_lock);
	return 0;
}

// Removes the first record of the node, and does nothing when there is none.
void of_dma_controller_free(struct device_node *np)
{
	mutex_lock(&of_dma_lock);
	struct of_dma *ofdma;
	list_for_each_entry(ofdma, &of_dma_list, of_dma_controllers) {
		if (ofdma->of_node == np) {
			list_del(&ofdma->of_dma_controllers);
			kfree(ofdma);
			// The loop must end here, since its next step would read the link inside the freed
			// record.
			break;
		}
	}
	mutex_unlock(&of_dma_lock);
}

// Returns a channel or an error pointer, never null. Each matching entry is translated in turn
// until one gives a result that is not null.
struct dma_chan *of_dma_request_slave_channel(struct device_node *np, const char *name)
{
	if (!np || !name) {
		pr_err("%s: not enough information provided\n", "of_dma_request_slave_channel");
		return (struct dma_chan *)ERR_PTR(-ENODEV);
	}
	if (!of_find_property(np, "dmas", nullptr))
		return (struct dma_chan *)ERR_PTR(-ENODEV);
	int count = of_property_count_strings(np, "dma-names");
	// A count of zero passes this test, but then the loop body with its modulo does not run.
	if (count < 0) {
		pr_err("%s: dma-names property of node '%pOF' missing or empty\n", "of_dma_request_slave_channel", np);
		return (struct dma_chan *)ERR_PTR(-ENODEV);
	}
	long no_channel = -ENODEV;
	unsigned int start = (unsigned int)atomic_inc_return(&last_index);
	for (int i = 0; i < count; i++) {
		struct of_phandle_args dma_spec;
		// With count 2 and start 5 the indices tried are 1, then 0. The unsigned cast keeps the
		// index from going negative once the counter passes the largest int.
		if (of_dma_match_channel(np, name, (int)((i + start) % (unsigned int)count), &dma_spec))
			continue;
		struct dma_chan *chan;
		mutex_lock(&of_dma_lock);
		struct of_dma *ofdma = of_dma_find_controller(&dma_spec);
		if (ofdma) {
			chan = ofdma->of_dma_xlate(&dma_spec, ofdma);
		} else {
			// Stays set for the rest of the search, so one absent controller makes the final
			// answer a retry even if other entries merely had no free channel.
			no_channel = -EPROBE_DEFER;
			chan = nullptr;
		}
		mutex_unlock(&of_dma_lock);
		// Drops the reference from parsing the entry, after the translation has finished with the
		// node.
		of_node_put(dma_spec.np);
		// An error pointer is not null either, so it also ends the search and goes to the client.
		if (chan)
			return chan;
	}
	return (struct dma_chan *)ERR_PTR(no_channel);
}

// For controllers with a one-cell specifier. The cell's address is the filter's parameter; it lies
// in the caller's request, so the filter must not keep it.
struct dma_chan *of_dma_simple_xlate(struct of_phandle_args *dma_spec, struct of_dma *ofdma)
{
	auto *info = (struct of_dma_filter_info *)ofdma->of_dma_data;
	if (!info || !info->filter_fn)
		return nullptr;
	if (dma_spec->args_count != 1)
		return nullptr;
	return __dma_request_channel(&info->dma_cap, info->filter_fn, &dma_spec->args[0], dma_spec->np);
}

// The single cell is compared with chan_id. An unknown number gives null, and a match gives
// whatever dma_get_slave_channel returns for it.
struct dma_chan *of_dma_xlate_by_chan_id(struct of_phandle_args *dma_spec, struct of_dma *ofdma)
{
	auto *dev = (struct dma_device *)ofdma->of_dma_data;
	if (!dev || dma_spec->args_count != 1)
		return nullptr;
	struct dma_chan *chan;
	list_for_each_entry(chan, &dev->channels, device_node) if (chan->chan_id == (int)dma_spec->args[0]) return dma_get_slave_channel(chan);
	return nullptr;
}
