// The DMA engine core: providers and their channels, private and public channel
// allocation, the per-CPU channel tables public users read without a lock, the class "dma"
// devices of the channels, waiting for a cookie, and the unmap records of memory-to-memory
// clients.
//
// dma_list_mutex serialises allocation, release, registration and the table rebuilds; the
// provider list is also walked under RCU by dma_issue_pending_all.
#include <ombri/atomic.h>
#include <ombri/bug.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/dma-mapping.h>
#include <ombri/dmaengine.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/idr.h>
#include <ombri/init.h>
#include <ombri/jiffies.h>
#include <ombri/kref.h>
#include <ombri/mempool.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/of.h>
#include <ombri/of_dma.h>
#include <ombri/percpu.h>
#include <ombri/preempt.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

namespace {

DEFINE_MUTEX(dma_list_mutex);
DEFINE_IDA(dma_ida);
LIST_HEAD(dma_device_list);
long dmaengine_ref_count;

// The capabilities public users find through the tables.
dma_cap_mask_t dma_cap_mask_all;

struct dma_chan_tbl_ent {
	struct dma_chan *chan;
};
struct dma_chan_tbl_ent __percpu *channel_table[DMA_TX_TYPE_END];

constexpr unsigned long dma_cap_bits = (1UL << DMA_TX_TYPE_END) - 1;

// ---- the class "dma" ---------------------------------------------------------------------

struct dma_chan *dev_to_dma_chan(struct device *dev)
{
	return container_of(dev, struct dma_chan_dev, device)->chan;
}

template <typename Fn> ssize_t show_chan(struct device *dev, char *buf, Fn fn)
{
	mutex_lock(&dma_list_mutex);
	struct dma_chan *chan = dev_to_dma_chan(dev);
	ssize_t err = chan ? fn(chan, buf) : -ENODEV;
	mutex_unlock(&dma_list_mutex);
	return err;
}

// A per-CPU counter summed over every possible CPU.
ssize_t show_local_sum(struct device *dev, char *buf, unsigned long dma_chan_percpu::*counter)
{
	return show_chan(dev, buf, [counter](struct dma_chan *chan, char *b) {
		unsigned long count = 0;
		int cpu;
		for_each_possible_cpu(cpu) count += per_cpu_ptr(chan->local, cpu)->*counter;
		return (ssize_t)sysfs_emit(b, "%lu\n", count);
	});
}

ssize_t memcpy_count_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_local_sum(dev, buf, &dma_chan_percpu::memcpy_count);
}

ssize_t bytes_transferred_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_local_sum(dev, buf, &dma_chan_percpu::bytes_transferred);
}

ssize_t in_use_show(struct device *dev, struct device_attribute *, char *buf)
{
	return show_chan(dev, buf,
			 [](struct dma_chan *chan, char *b) { return (ssize_t)sysfs_emit(b, "%d\n", chan->client_count); });
}

DEVICE_ATTR_RO(memcpy_count);
DEVICE_ATTR_RO(bytes_transferred);
DEVICE_ATTR_RO(in_use);

struct attribute *dma_dev_attrs[] = {&dev_attr_memcpy_count.attr, &dev_attr_bytes_transferred.attr,
				     &dev_attr_in_use.attr, nullptr};
const struct attribute_group dma_dev_group = {.attrs = dma_dev_attrs};
const struct attribute_group *dma_dev_groups[] = {&dma_dev_group, nullptr};

// The provider's id lives until its last channel device is gone (and the registration
// itself holds one count while it runs).
void put_idr_ref(atomic_t *idr_ref, int dev_id)
{
	if (atomic_dec_and_test(idr_ref)) {
		ida_free(&dma_ida, dev_id);
		kfree(idr_ref);
	}
}

void chan_dev_release(struct device *dev)
{
	struct dma_chan_dev *chan_dev = container_of(dev, struct dma_chan_dev, device);
	put_idr_ref(chan_dev->idr_ref, chan_dev->dev_id);
	kfree(chan_dev);
}

struct class_ dma_devclass = {
	.name = "dma",
	.dev_groups = dma_dev_groups,
	.dev_release = chan_dev_release,
};

// ---- channel references -------------------------------------------------------------------

struct module *dma_chan_to_owner(struct dma_chan *chan) { return chan->device->owner; }

// A public provider's channel carries one reference per public user. It is taken for one
// of them (the public count already includes that user), so it is raised to the others here
// and the caller's increment counts the last: one public user is one reference, and the last
// dmaengine_put frees the channel's resources.
void balance_ref_count(struct dma_chan *chan)
{
	struct module *owner = dma_chan_to_owner(chan);
	while (chan->client_count + 1 < dmaengine_ref_count) {
		__module_get(owner);
		chan->client_count++;
	}
}

int dma_chan_get(struct dma_chan *chan)
{
	struct module *owner = dma_chan_to_owner(chan);
	if (chan->client_count) {
		__module_get(owner);
		chan->client_count++;
		return 0;
	}
	if (!try_module_get(owner))
		return -ENODEV;
	if (chan->device->device_alloc_chan_resources) {
		int ret = chan->device->device_alloc_chan_resources(chan);
		if (ret < 0) {
			module_put(owner);
			return ret;
		}
	}
	if (!dma_has_cap(DMA_PRIVATE, &chan->device->cap_mask))
		balance_ref_count(chan);
	chan->client_count++;
	return 0;
}

void dma_chan_put(struct dma_chan *chan)
{
	if (!chan->client_count)
		return;
	chan->client_count--;
	module_put(dma_chan_to_owner(chan));
	if (!chan->client_count && chan->device->device_free_chan_resources) {
		// The channel must be idle before its resources go.
		dmaengine_synchronize(chan);
		chan->device->device_free_chan_resources(chan);
	}
	if (chan->router && chan->router->route_free) {
		chan->router->route_free(chan->router->dev, chan->route_data);
		chan->router = nullptr;
		chan->route_data = nullptr;
	}
}

// ---- the per-CPU tables --------------------------------------------------------------------

struct dma_chan *min_chan(enum dma_transaction_type cap)
{
	struct dma_chan *min = nullptr;
	struct dma_device *device;
	list_for_each_entry(device, &dma_device_list, global_node) {
		if (!dma_has_cap(cap, &device->cap_mask) || dma_has_cap(DMA_PRIVATE, &device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) {
			if (!chan->client_count)
				continue;
			if (!min || chan->table_count < min->table_count)
				min = chan;
		}
	}
	if (min)
		min->table_count++;
	return min;
}

void dma_channel_rebalance()
{
	int cpu;
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap((enum dma_transaction_type)cap, &dma_cap_mask_all))
			continue;
		for_each_possible_cpu(cpu) per_cpu_ptr(channel_table[cap], cpu)->chan = nullptr;
	}
	struct dma_device *device;
	list_for_each_entry(device, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, &device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) chan->table_count = 0;
	}
	if (!dmaengine_ref_count)
		return;
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap((enum dma_transaction_type)cap, &dma_cap_mask_all))
			continue;
		for_each_online_cpu(cpu) per_cpu_ptr(channel_table[cap], cpu)->chan =
			min_chan((enum dma_transaction_type)cap);
	}
}

// ---- private candidates --------------------------------------------------------------------

bool device_satisfies_mask(struct dma_device *device, const dma_cap_mask_t *want)
{
	unsigned long bits = want->bits[0] & dma_cap_bits;
	return (device->cap_mask.bits[0] & bits) == bits;
}

struct dma_chan *private_candidate(const dma_cap_mask_t *mask, struct dma_device *dev, dma_filter_fn fn,
				   void *fn_param)
{
	if (mask && !device_satisfies_mask(dev, mask))
		return nullptr;
	struct dma_chan *chan;
	// A public provider's channels are shared: none of them goes private while one is used.
	if (dev->chancnt > 1 && !dma_has_cap(DMA_PRIVATE, &dev->cap_mask))
		list_for_each_entry(chan, &dev->channels, device_node) if (chan->client_count) return nullptr;
	list_for_each_entry(chan, &dev->channels, device_node) {
		if (chan->client_count)
			continue;
		if (fn && !fn(chan, fn_param))
			continue;
		return chan;
	}
	return nullptr;
}

void drop_private(struct dma_device *device)
{
	if (--device->privatecnt == 0)
		dma_cap_clear(DMA_PRIVATE, &device->cap_mask);
}

struct dma_chan *find_candidate(struct dma_device *device, const dma_cap_mask_t *mask, dma_filter_fn fn,
				void *fn_param)
{
	struct dma_chan *chan = private_candidate(mask, device, fn, fn_param);
	if (!chan)
		return (struct dma_chan *)ERR_PTR(-EPROBE_DEFER);
	dma_cap_set(DMA_PRIVATE, &device->cap_mask);
	device->privatecnt++;
	int err = dma_chan_get(chan);
	if (!err)
		return chan;
	if (err == -ENODEV) {
		// The provider's module is going away.
		list_del_rcu(&device->global_node);
	}
	drop_private(device);
	return (struct dma_chan *)ERR_PTR(err);
}

const struct dma_slave_map *dma_filter_match(struct dma_device *device, const char *name, struct device *dev)
{
	if (!device->filter.mapcnt)
		return nullptr;
	for (int i = 0; i < device->filter.mapcnt; i++) {
		const struct dma_slave_map *map = &device->filter.map[i];
		if (!strcmp(map->devname, dev_name(dev)) && !strcmp(map->slave, name))
			return map;
	}
	return nullptr;
}

// ---- unmap data ------------------------------------------------------------------------------

struct kmem_cache *unmap_cache;
mempool_t *unmap_pool;
constexpr int unmap_pool_addrs = 2;

void dmaengine_unmap(struct kref *kref)
{
	struct dmaengine_unmap_data *unmap = container_of(kref, struct dmaengine_unmap_data, kref);
	struct device *dev = unmap->dev;
	int cnt = unmap->to_cnt, i;
	for (i = 0; i < cnt; i++)
		dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_TO_DEVICE);
	cnt += unmap->from_cnt;
	for (; i < cnt; i++)
		dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_FROM_DEVICE);
	cnt += unmap->bidi_cnt;
	for (; i < cnt; i++) {
		if (unmap->addr[i] == 0)
			continue;
		dma_unmap_page(dev, unmap->addr[i], unmap->len, DMA_BIDIRECTIONAL);
	}
	mempool_free(unmap, unmap_pool);
}

void dmaengine_destroy_unmap_pool()
{
	mempool_destroy(unmap_pool);
	unmap_pool = nullptr;
	kmem_cache_destroy(unmap_cache);
	unmap_cache = nullptr;
}

void dmam_device_release(struct device *, void *res)
{
	dma_async_device_unregister(*(struct dma_device **)res);
}

} // namespace

// ---- providers ---------------------------------------------------------------------------------

void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan) { tx->chan = chan; }

int dma_async_device_register(struct dma_device *device)
{
	if (!device)
		return -ENODEV;
	if (!device->dev) {
		pr_err("dmaengine: DMAdevice must have dev\n");
		return -EIO;
	}
	device->owner = device->dev->driver ? device->dev->driver->owner : nullptr;

	struct {
		enum dma_transaction_type cap;
		const char *name;
		bool has_op;
	} const needs[] = {
		{DMA_MEMCPY, "DMA_MEMCPY", device->device_prep_dma_memcpy != nullptr},
		{DMA_XOR, "DMA_XOR", device->device_prep_dma_xor != nullptr},
		{DMA_XOR_VAL, "DMA_XOR_VAL", device->device_prep_dma_xor_val != nullptr},
		{DMA_PQ, "DMA_PQ", device->device_prep_dma_pq != nullptr},
		{DMA_PQ_VAL, "DMA_PQ_VAL", device->device_prep_dma_pq_val != nullptr},
		{DMA_MEMSET, "DMA_MEMSET", device->device_prep_dma_memset != nullptr},
		{DMA_INTERRUPT, "DMA_INTERRUPT", device->device_prep_dma_interrupt != nullptr},
		{DMA_CYCLIC, "DMA_CYCLIC", device->device_prep_dma_cyclic != nullptr},
		{DMA_INTERLEAVE, "DMA_INTERLEAVE", device->device_prep_interleaved_dma != nullptr},
	};
	for (const auto &n : needs) {
		if (dma_has_cap(n.cap, &device->cap_mask) && !n.has_op) {
			dev_err(device->dev, "Device claims capability %s, but op is not defined\n", n.name);
			return -EIO;
		}
	}
	if (!device->device_tx_status) {
		dev_err(device->dev, "Device tx_status is not defined\n");
		return -EIO;
	}
	if (!device->device_issue_pending) {
		dev_err(device->dev, "Device issue_pending is not defined\n");
		return -EIO;
	}
	dma_cap_set(DMA_ASYNC_TX, &device->cap_mask);

	auto *idr_ref = (atomic_t *)kmalloc(sizeof(atomic_t), GFP_KERNEL);
	if (!idr_ref)
		return -ENOMEM;
	int rc = ida_alloc(&dma_ida, GFP_KERNEL);
	if (rc < 0) {
		kfree(idr_ref);
		return rc;
	}
	device->dev_id = rc;
	// The registration's own count; each channel device adds one.
	atomic_set(idr_ref, 1);
	const int dev_id = device->dev_id;

	unsigned int chancnt = 0;
	struct dma_chan *chan;
	// The unwinding below goes by which channels got their counters.
	list_for_each_entry(chan, &device->channels, device_node) chan->local = nullptr;
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->device = device;
		chan->dev = nullptr;
		chan->local = alloc_percpu(struct dma_chan_percpu);
		if (!chan->local) {
			rc = -ENOMEM;
			goto err_out;
		}
		chan->dev = (struct dma_chan_dev *)kzalloc(sizeof(struct dma_chan_dev), GFP_KERNEL);
		if (!chan->dev) {
			free_percpu(chan->local);
			chan->local = nullptr;
			rc = -ENOMEM;
			goto err_out;
		}
		chan->chan_id = (int)chancnt++;
		chan->dev->device.class_ = &dma_devclass;
		chan->dev->device.parent = device->dev;
		chan->dev->chan = chan;
		chan->dev->idr_ref = idr_ref;
		chan->dev->dev_id = dev_id;
		atomic_inc(idr_ref);
		device_initialize(&chan->dev->device);
		rc = dev_set_name(&chan->dev->device, "dma%dchan%d", dev_id, chan->chan_id);
		if (!rc)
			rc = device_add(&chan->dev->device);
		if (rc) {
			chan->dev->chan = nullptr;
			free_percpu(chan->local);
			chan->local = nullptr;
			put_device(&chan->dev->device);
			chan->dev = nullptr;
			goto err_out;
		}
		chan->client_count = 0;
	}
	if (!chancnt) {
		dev_err(device->dev, "%s: device has no channels!\n", "dma_async_device_register");
		rc = -ENODEV;
		goto err_out;
	}
	device->chancnt = chancnt;

	mutex_lock(&dma_list_mutex);
	if (dmaengine_ref_count && !dma_has_cap(DMA_PRIVATE, &device->cap_mask)) {
		list_for_each_entry(chan, &device->channels, device_node) {
			if (dma_chan_get(chan) == -ENODEV) {
				// The module is going away before it finished registering.
				rc = -ENODEV;
				mutex_unlock(&dma_list_mutex);
				goto err_out;
			}
		}
	}
	list_add_tail_rcu(&device->global_node, &dma_device_list);
	if (dma_has_cap(DMA_PRIVATE, &device->cap_mask))
		device->privatecnt++;
	dma_channel_rebalance();
	mutex_unlock(&dma_list_mutex);
	put_idr_ref(idr_ref, dev_id);
	return 0;

err_out:
	list_for_each_entry(chan, &device->channels, device_node) {
		if (!chan->local)
			continue;
		mutex_lock(&dma_list_mutex);
		chan->dev->chan = nullptr;
		mutex_unlock(&dma_list_mutex);
		device_unregister(&chan->dev->device);
		free_percpu(chan->local);
		chan->local = nullptr;
	}
	put_idr_ref(idr_ref, dev_id);
	return rc;
}

void dma_async_device_unregister(struct dma_device *device)
{
	mutex_lock(&dma_list_mutex);
	list_del_rcu(&device->global_node);
	dma_channel_rebalance();
	mutex_unlock(&dma_list_mutex);

	struct dma_chan *chan;
	list_for_each_entry(chan, &device->channels, device_node) {
		WARN_ONCE(chan->client_count, "%s called while %d clients hold a reference\n",
			  "dma_async_device_unregister", chan->client_count);
		mutex_lock(&dma_list_mutex);
		chan->dev->chan = nullptr;
		mutex_unlock(&dma_list_mutex);
		device_unregister(&chan->dev->device);
		free_percpu(chan->local);
		chan->local = nullptr;
	}
}

int dmaenginem_async_device_register(struct dma_device *device)
{
	auto **p = (struct dma_device **)devres_alloc(dmam_device_release, sizeof(void *), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	int ret = dma_async_device_register(device);
	if (ret) {
		devres_free(p);
		return ret;
	}
	*p = device;
	devres_add(device->dev, p);
	return 0;
}

struct dma_chan *dma_get_any_slave_channel(struct dma_device *device)
{
	dma_cap_mask_t mask;
	dma_cap_zero(&mask);
	dma_cap_set(DMA_SLAVE, &mask);
	mutex_lock(&dma_list_mutex);
	struct dma_chan *chan = find_candidate(device, &mask, nullptr, nullptr);
	mutex_unlock(&dma_list_mutex);
	return IS_ERR(chan) ? nullptr : chan;
}

// ---- clients --------------------------------------------------------------------------------

struct dma_chan *dma_get_slave_channel(struct dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	if (chan->client_count == 0) {
		struct dma_device *device = chan->device;
		dma_cap_set(DMA_PRIVATE, &device->cap_mask);
		device->privatecnt++;
		if (dma_chan_get(chan)) {
			drop_private(device);
			chan = nullptr;
		}
	} else {
		chan = nullptr;
	}
	mutex_unlock(&dma_list_mutex);
	return chan;
}

struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn, void *fn_param,
				       struct device_node *np)
{
	struct dma_device *device, *next;
	struct dma_chan *chan = nullptr;
	mutex_lock(&dma_list_mutex);
	list_for_each_entry_safe(device, next, &dma_device_list, global_node) {
		// A provider described by a node serves only the clients of that node.
		if (np && device->dev->of_node && np != device->dev->of_node)
			continue;
		chan = find_candidate(device, mask, fn, fn_param);
		if (!IS_ERR(chan))
			break;
		chan = nullptr;
	}
	mutex_unlock(&dma_list_mutex);
	return chan;
}

struct dma_chan *dma_request_chan(struct device *dev, const char *name)
{
	struct dma_chan *chan = nullptr;
	long of_err = 0;
	if (dev->of_node) {
		chan = of_dma_request_slave_channel(dev->of_node, name);
		if (!IS_ERR(chan) || PTR_ERR(chan) == -EPROBE_DEFER)
			return chan;
		of_err = PTR_ERR(chan);
		chan = nullptr;
	}

	long map_err = 0;
	mutex_lock(&dma_list_mutex);
	struct dma_device *d, *next;
	list_for_each_entry_safe(d, next, &dma_device_list, global_node) {
		const struct dma_slave_map *map = dma_filter_match(d, name, dev);
		if (!map)
			continue;
		dma_cap_mask_t mask;
		dma_cap_zero(&mask);
		dma_cap_set(DMA_SLAVE, &mask);
		chan = find_candidate(d, &mask, d->filter.fn, map->param);
		if (!IS_ERR(chan))
			break;
		map_err = PTR_ERR(chan);
		chan = nullptr;
	}
	mutex_unlock(&dma_list_mutex);
	if (chan)
		return chan;
	if (map_err)
		return (struct dma_chan *)ERR_PTR(map_err);
	if (of_err)
		return (struct dma_chan *)ERR_PTR(of_err);
	return (struct dma_chan *)ERR_PTR(-EPROBE_DEFER);
}

struct dma_chan *dma_request_slave_channel(struct device *dev, const char *name)
{
	struct dma_chan *ch = dma_request_chan(dev, name);
	return IS_ERR(ch) ? nullptr : ch;
}

struct dma_chan *dma_request_chan_by_mask(const dma_cap_mask_t *mask)
{
	if (!mask)
		return (struct dma_chan *)ERR_PTR(-ENODEV);
	struct dma_chan *chan = __dma_request_channel(mask, nullptr, nullptr, nullptr);
	if (chan)
		return chan;
	mutex_lock(&dma_list_mutex);
	// With no provider at all one may still come.
	long err = list_empty(&dma_device_list) ? -EPROBE_DEFER : -ENODEV;
	mutex_unlock(&dma_list_mutex);
	return (struct dma_chan *)ERR_PTR(err);
}

void dma_release_channel(struct dma_chan *chan)
{
	mutex_lock(&dma_list_mutex);
	WARN_ONCE(chan->client_count != 1, "chan reference count %d != 1\n", chan->client_count);
	dma_chan_put(chan);
	if (chan->device->privatecnt)
		drop_private(chan->device);
	mutex_unlock(&dma_list_mutex);
}

void dmaengine_get(void)
{
	mutex_lock(&dma_list_mutex);
	dmaengine_ref_count++;
	struct dma_device *device, *next;
	list_for_each_entry_safe(device, next, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, &device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) {
			int err = dma_chan_get(chan);
			if (err == -ENODEV) {
				// The module is going away: the provider leaves the list.
				list_del_rcu(&device->global_node);
				break;
			}
			if (err)
				dev_dbg(chan->device->dev, "%s: failed to get %s: (%d)\n", "dmaengine_get",
					dma_chan_name(chan), err);
		}
	}
	if (dmaengine_ref_count == 1)
		dma_channel_rebalance();
	mutex_unlock(&dma_list_mutex);
}

void dmaengine_put(void)
{
	mutex_lock(&dma_list_mutex);
	if (WARN_ON_ONCE(dmaengine_ref_count <= 0)) {
		mutex_unlock(&dma_list_mutex);
		return;
	}
	dmaengine_ref_count--;
	struct dma_device *device;
	list_for_each_entry(device, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, &device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) dma_chan_put(chan);
	}
	mutex_unlock(&dma_list_mutex);
}

struct dma_chan *dma_find_channel(enum dma_transaction_type tx_type)
{
	if (!channel_table[tx_type])
		return nullptr;
	preempt_disable();
	struct dma_chan *chan = this_cpu_ptr(channel_table[tx_type])->chan;
	preempt_enable();
	return chan;
}

void dma_issue_pending_all(void)
{
	rcu_read_lock();
	struct dma_device *device;
	list_for_each_entry_rcu(device, &dma_device_list, global_node) {
		if (dma_has_cap(DMA_PRIVATE, &device->cap_mask))
			continue;
		struct dma_chan *chan;
		list_for_each_entry(chan, &device->channels, device_node) if (chan->client_count)
			device->device_issue_pending(chan);
	}
	rcu_read_unlock();
}

enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
	unsigned long deadline = jiffies + msecs_to_jiffies(5000);
	dma_async_issue_pending(chan);
	for (;;) {
		enum dma_status status = chan->device->device_tx_status(chan, cookie, nullptr);
		if (time_after_eq(jiffies, deadline)) {
			dev_err(chan->device->dev, "%s: timeout!\n", "dma_sync_wait");
			return DMA_ERROR;
		}
		if (status != DMA_IN_PROGRESS)
			return status;
		cpu_relax();
	}
}

enum dma_status dma_wait_for_async_tx(struct dma_async_tx_descriptor *tx)
{
	if (!tx)
		return DMA_COMPLETE;
	unsigned long deadline = jiffies + msecs_to_jiffies(5000);
	while (READ_ONCE(tx->cookie) == -EBUSY) {
		if (time_after_eq(jiffies, deadline)) {
			dev_err(tx->chan->device->dev, "%s timeout waiting for descriptor submission\n",
				"dma_wait_for_async_tx");
			return DMA_ERROR;
		}
		cpu_relax();
	}
	return dma_sync_wait(tx->chan, tx->cookie);
}

int dma_get_slave_caps(struct dma_chan *chan, struct dma_slave_caps *caps)
{
	if (!chan || !caps)
		return -EINVAL;
	struct dma_device *device = chan->device;
	if (!(dma_has_cap(DMA_SLAVE, &device->cap_mask) || dma_has_cap(DMA_CYCLIC, &device->cap_mask)))
		return -ENXIO;
	if (!device->directions)
		return -ENXIO;
	caps->src_addr_widths = device->src_addr_widths;
	caps->dst_addr_widths = device->dst_addr_widths;
	caps->directions = device->directions;
	caps->max_burst = device->max_burst;
	caps->residue_granularity = device->residue_granularity;
	caps->descriptor_reuse = device->descriptor_reuse;
	caps->cmd_pause = device->device_pause != nullptr;
	caps->cmd_resume = device->device_resume != nullptr;
	caps->cmd_terminate = device->device_terminate_all != nullptr;
	return 0;
}

struct dmaengine_unmap_data *dmaengine_get_unmap_data(struct device *dev, int nr, gfp_t flags)
{
	// Only the two-address pool exists: a larger record would be written past its end.
	if (nr < 0 || nr > unmap_pool_addrs) {
		WARN_ONCE(1, "dmaengine: %d unmap addresses, records hold %d\n", nr, unmap_pool_addrs);
		return nullptr;
	}
	if (!unmap_pool)
		return nullptr;
	auto *unmap = (struct dmaengine_unmap_data *)mempool_alloc(unmap_pool, flags);
	if (!unmap)
		return nullptr;
	memset(unmap, 0, sizeof(*unmap));
	kref_init(&unmap->kref);
	unmap->dev = dev;
	unmap->map_cnt = (u8)nr;
	return unmap;
}

void dmaengine_unmap_put(struct dmaengine_unmap_data *unmap)
{
	if (unmap)
		kref_put(&unmap->kref, dmaengine_unmap);
}

// Asynchronous dependency chains are not kept: nothing waits on a descriptor's children.
void dma_run_dependencies(struct dma_async_tx_descriptor *) {}

// ---- start-up -----------------------------------------------------------------------------------

int dma_channel_table_init(void)
{
	dma_cap_mask_all.bits[0] = dma_cap_bits;
	dma_cap_clear(DMA_INTERRUPT, &dma_cap_mask_all);
	dma_cap_clear(DMA_PRIVATE, &dma_cap_mask_all);
	dma_cap_clear(DMA_SLAVE, &dma_cap_mask_all);
	int err = 0;
	for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
		if (!dma_has_cap((enum dma_transaction_type)cap, &dma_cap_mask_all))
			continue;
		channel_table[cap] = alloc_percpu(struct dma_chan_tbl_ent);
		if (!channel_table[cap]) {
			err = -ENOMEM;
			break;
		}
	}
	if (err) {
		pr_err("dmaengine: initialization failure\n");
		for (int cap = 0; cap < DMA_TX_TYPE_END; cap++) {
			free_percpu(channel_table[cap]);
			channel_table[cap] = nullptr;
		}
	}
	return err;
}
arch_initcall(dma_channel_table_init);

int dma_bus_init(void)
{
	size_t size = sizeof(struct dmaengine_unmap_data) + unmap_pool_addrs * sizeof(dma_addr_t);
	unmap_cache = kmem_cache_create("dmaengine-unmap-2", (unsigned int)size, 0, SLAB_HWCACHE_ALIGN, nullptr);
	if (unmap_cache)
		unmap_pool = mempool_create_slab_pool(1, unmap_cache);
	if (!unmap_pool) {
		dmaengine_destroy_unmap_pool();
		return -ENOMEM;
	}
	return class_register(&dma_devclass);
}
arch_initcall(dma_bus_init);
