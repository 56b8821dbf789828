// PLACEHOLDER for the DMA-engine core (see <ombri/dmaengine.h>), which deletes this file:
// a list of registered providers whose channels clients take through a filter, one client
// a channel. Device-tree providers do not exist yet, so a lookup by name finds no channel.
#include <ombri/dmaengine.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/mutex.h>

namespace {

// Guards the provider list and the client_count of channels on it, so finding a free channel and
// claiming it is one step.
DEFINE_MUTEX(dma_list_mutex);
// Linked through global_node in order of registration, so a search meets the oldest provider
// first.
LIST_HEAD(dma_device_list);

} // namespace

// The provider must fill its channels list before the call. A missing operation gives -EINVAL with
// nothing linked or changed.
int dma_async_device_register(struct dma_device *device)
{
	if (!device || !device->device_prep_slave_sg || !device->device_tx_status || !device->device_issue_pending)
		return -EINVAL;
	struct dma_chan *chan;
	// Done before the provider joins the list, so a concurrent search cannot meet a channel
	// without its device or with an old count.
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->device = device;
		chan->client_count = 0;
	}
	mutex_lock(&dma_list_mutex);
	list_add_tail(&device->global_node, &dma_device_list);
	mutex_unlock(&dma_list_mutex);
	return 0;
}

void dma_async_device_unregister(struct dma_device *device)
{
	mutex_lock(&dma_list_mutex);
	list_del(&device->global_node);
	mutex_unlock(&dma_list_mutex);
}

// Failure here is an error pointer, so callers test it with IS_ERR; __dma_request_channel below
// returns null instead.
struct dma_chan *dma_request_chan(struct device *, const char *) { return (struct dma_chan *)ERR_PTR(-ENODEV); }

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param)
{
	struct dma_chan *found = nullptr;
	struct dma_device *device;
	mutex_lock(&dma_list_mutex);
	list_for_each_entry(device, &dma_device_list, global_node) {
		// Skips a provider that lacks a wanted capability: wanted 101 against offered 001 leaves
		// 100, which is not zero. A null mask accepts every provider.
		if (mask && (mask->bits[0] & ~device->cap_mask.bits[0]))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) {
			// A taken channel is skipped before the filter sees it. The filter runs under
			// dma_list_mutex, so it must not request or release a channel itself.
			if (chan->client_count || (fn && !fn(chan, fn_param)))
				continue;
			chan->client_count = 1;
			found = chan;
			goto out;
		}
	}
out:
	mutex_unlock(&dma_list_mutex);
	return found;
}

void dma_release_channel(struct dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	// A plain store suffices because the count is only ever 0 or 1 here.
	chan->client_count = 0;
	mutex_unlock(&dma_list_mutex);
}

int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
	struct dma_device *device = chan->device;
	// Without the slave capability the caller's caps are left unwritten.
	if (!dma_has_cap(DMA_SLAVE, &device->cap_mask))
		return -ENXIO;
	caps->directions = device->directions;
	caps->max_burst = device->max_burst;
	caps->residue_granularity = device->residue_granularity;
	// Commands are reported by whether the provider supplied the operation for them.
	caps->cmd_pause = device->device_pause != nullptr;
	caps->cmd_terminate = device->device_terminate_all != nullptr;
	return 0;
}
