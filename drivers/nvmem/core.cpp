// The NVMEM core: providers on the bus "nvmem", their cells (from the provider, from board
// tables and from device-tree children), consumer look-ups by tree and by table, bit-field
// reads and merged partial-byte writes, the notifier chain and one read-only file per cell.
#include <ombri/nvmem-consumer.h>
#include <ombri/nvmem-provider.h>

#include <ombri/device.h>
#include <ombri/device/devres.h>
#include <ombri/etherdevice.h>
#include <ombri/export.h>
#include <ombri/idr.h>
#include <ombri/kasprintf.h>
#include <ombri/property.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/sysfs.h>

struct nvmem_device {
	struct module *owner;
	struct device dev;
	int stride;
	int word_size;
	int id;
	struct kref refcnt;
	size_t size;
	bool read_only;
	// Cell files of a provider of secrets are for root alone.
	bool root_only;
	int flags;
	enum nvmem_type type;
	struct list_head cells;
	nvmem_reg_read_t reg_read;
	nvmem_reg_write_t reg_write;
	void *priv;
};

#define to_nvmem_device(d) container_of(d, struct nvmem_device, dev)

static DEFINE_IDA(nvmem_ida);
static DEFINE_MUTEX(nvmem_mutex);
static DEFINE_MUTEX(nvmem_cell_mutex);
static LIST_HEAD(nvmem_cell_tables);
static DEFINE_MUTEX(nvmem_lookup_mutex);
static LIST_HEAD(nvmem_lookup_list);
static BLOCKING_NOTIFIER_HEAD(nvmem_notifier);

struct bus_type nvmem_bus_type = {
	.name = "nvmem",
};

namespace {

int nvmem_reg_read(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
	if (!nvmem->reg_read)
		return -EINVAL;
	return nvmem->reg_read(nvmem->priv, offset, val, bytes);
}

int nvmem_reg_write(struct nvmem_device *nvmem, unsigned int offset, void *val, size_t bytes)
{
	if (!nvmem->reg_write)
		return -EINVAL;
	return nvmem->reg_write(nvmem->priv, offset, val, bytes);
}

void nvmem_release(struct device *dev)
{
	struct nvmem_device *nvmem = to_nvmem_device(dev);
	ida_free(&nvmem_ida, (unsigned int)nvmem->id);
	kfree(nvmem);
}

const struct device_type nvmem_provider_type = {
	.name = "nvmem",
	.release = nvmem_release,
};

// The cell's value from its first byte; a partial read at an offset is served from there.
ssize_t bin_attr_nvmem_cell_read(struct file *, struct kobject *, struct bin_attribute *attr, char *buf,
				 loff_t pos, size_t count)
{
	struct nvmem_cell *cell = container_of(attr, struct nvmem_cell, attr);
	if (!cell->nvmem)
		return -EINVAL;
	size_t len = 0;
	void *content = nvmem_cell_read(cell, &len);
	if (IS_ERR(content))
		return -EINVAL;
	ssize_t n = 0;
	if (pos >= 0 && (size_t)pos < len) {
		n = (ssize_t)min(count, len - (size_t)pos);
		memcpy(buf, (const char *)content + pos, (size_t)n);
	}
	kfree(content);
	return n;
}

void nvmem_cell_drop(struct nvmem_cell *cell)
{
	blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_REMOVE, cell);
	mutex_lock(&nvmem_mutex);
	if (cell->attr.attr.name)
		sysfs_remove_bin_file(&cell->nvmem->dev.kobj, &cell->attr);
	list_del(&cell->node);
	mutex_unlock(&nvmem_mutex);
	kfree(cell->name);
	kfree(cell);
}

void nvmem_device_remove_all_cells(struct nvmem_device *nvmem)
{
	struct nvmem_cell *cell, *p;
	list_for_each_entry_safe (cell, p, &nvmem->cells, node)
		nvmem_cell_drop(cell);
}

void nvmem_cell_add(struct nvmem_cell *cell)
{
	struct nvmem_device *nvmem = cell->nvmem;
	mutex_lock(&nvmem_mutex);
	list_add_tail(&cell->node, &nvmem->cells);
	cell->attr.attr.name = cell->name;
	cell->attr.attr.mode = nvmem->root_only ? 0400 : 0444;
	cell->attr.size = (size_t)cell->bytes;
	cell->attr.read = bin_attr_nvmem_cell_read;
	int rval = sysfs_create_bin_file(&nvmem->dev.kobj, &cell->attr);
	if (rval) {
		dev_err(&nvmem->dev, "Failed to create cell binary file %d\n", rval);
		// The cell stays usable; only its file is missing, so removal must not touch it.
		cell->attr.attr.name = nullptr;
	}
	mutex_unlock(&nvmem_mutex);
	blocking_notifier_call_chain(&nvmem_notifier, NVMEM_CELL_ADD, cell);
}

// The byte count of a bit field, and whether the cell lies within the provider. Sums are
// made in 64 bits: the description may come from the device tree.
bool nvmem_cell_fits(const struct nvmem_device *nvmem, u64 offset, u64 bytes)
{
	return offset + bytes <= nvmem->size;
}

int nvmem_cell_from_info(struct nvmem_device *nvmem, const struct nvmem_cell_info *info, struct nvmem_cell *cell)
{
	u64 bytes = info->bytes;
	if (info->nbits)
		bytes = ((u64)info->nbits + info->bit_offset + 7) / 8;
	const char *name = info->name ? info->name : "<unknown>";
	if (info->offset % (unsigned int)nvmem->stride) {
		dev_err(&nvmem->dev, "cell %s unaligned to nvmem stride %d\n", name, nvmem->stride);
		return -EINVAL;
	}
	if (!nvmem_cell_fits(nvmem, info->offset, bytes)) {
		dev_err(&nvmem->dev, "cell %s out of the nvmem's %zu bytes\n", name, nvmem->size);
		return -EINVAL;
	}
	cell->nvmem = nvmem;
	cell->offset = (int)info->offset;
	cell->bytes = (int)bytes;
	cell->bit_offset = (int)info->bit_offset;
	cell->nbits = (int)info->nbits;
	return 0;
}

int nvmem_add_cells(struct nvmem_device *nvmem, const struct nvmem_cell_info *info, int ncells)
{
	for (int i = 0; i < ncells; i++) {
		struct nvmem_cell *cell = (struct nvmem_cell *)kzalloc(sizeof(*cell), GFP_KERNEL);
		if (!cell)
			return -ENOMEM;
		int rval = nvmem_cell_from_info(nvmem, &info[i], cell);
		if (!rval) {
			cell->name = kstrdup(info[i].name ? info[i].name : "<unknown>", GFP_KERNEL);
			if (!cell->name)
				rval = -ENOMEM;
		}
		if (rval) {
			kfree(cell);
			return rval;
		}
		nvmem_cell_add(cell);
	}
	return 0;
}

int nvmem_add_cells_from_table(struct nvmem_device *nvmem)
{
	int rval = 0;
	mutex_lock(&nvmem_cell_mutex);
	struct nvmem_cell_table *table;
	list_for_each_entry (table, &nvmem_cell_tables, node) {
		if (strcmp(nvmem_dev_name(nvmem), table->nvmem_name) == 0) {
			rval = nvmem_add_cells(nvmem, table->cells, (int)table->ncells);
			if (rval)
				break;
		}
	}
	mutex_unlock(&nvmem_cell_mutex);
	return rval;
}

int nvmem_add_cells_from_of(struct nvmem_device *nvmem)
{
	struct device_node *parent = nvmem->dev.of_node;
	if (!parent)
		return 0;
	struct device_node *child;
	for_each_child_of_node (parent, child) {
		int len;
		const __be32 *addr = (const __be32 *)of_get_property(child, "reg", &len);
		if (!addr)
			continue;
		if (len < 2 * (int)sizeof(u32)) {
			dev_err(&nvmem->dev, "nvmem: invalid reg on %pOF\n", child);
			return -EINVAL;
		}
		struct nvmem_cell_info info = {};
		info.offset = be32_to_cpup(addr++);
		info.bytes = be32_to_cpup(addr);
		addr = (const __be32 *)of_get_property(child, "bits", &len);
		if (addr && len == 2 * (int)sizeof(u32)) {
			info.bit_offset = be32_to_cpup(addr++);
			info.nbits = be32_to_cpup(addr);
		}

		char *name = kasprintf(GFP_KERNEL, "%pOFn", child);
		if (!name)
			return -ENOMEM;
		info.name = name;
		struct nvmem_cell *cell = (struct nvmem_cell *)kzalloc(sizeof(*cell), GFP_KERNEL);
		if (!cell) {
			kfree(name);
			return -ENOMEM;
		}
		u64 bytes = info.nbits ? ((u64)info.nbits + info.bit_offset + 7) / 8 : info.bytes;
		if (info.offset % (unsigned int)nvmem->stride == 0 && !nvmem_cell_fits(nvmem, info.offset, bytes)) {
			// A cell beyond the memory is the tree's fault, not the provider's: it is
			// refused alone and the memory's other cells stay.
			dev_err(&nvmem->dev, "cell %s out of the nvmem's %zu bytes\n", name, nvmem->size);
			kfree(cell);
			kfree(name);
			continue;
		}
		int rval = nvmem_cell_from_info(nvmem, &info, cell);
		if (rval) {
			kfree(cell);
			kfree(name);
			return rval;
		}
		cell->name = name;
		cell->np = of_node_get(child);
		nvmem_cell_add(cell);
	}
	return 0;
}

struct nvmem_device *__nvmem_device_get(struct device_node *np, const char *name)
{
	if (!np && !name)
		return (struct nvmem_device *)ERR_PTR(-EPROBE_DEFER);
	mutex_lock(&nvmem_mutex);
	struct device *dev = np ? bus_find_device_by_of_node(&nvmem_bus_type, np)
				: bus_find_device_by_name(&nvmem_bus_type, nullptr, name);
	struct nvmem_device *nvmem = dev ? to_nvmem_device(dev) : nullptr;
	mutex_unlock(&nvmem_mutex);
	if (!nvmem)
		return (struct nvmem_device *)ERR_PTR(-EPROBE_DEFER);
	if (!try_module_get(nvmem->owner)) {
		dev_err(&nvmem->dev, "could not increase module refcount for cell %s\n", nvmem_dev_name(nvmem));
		put_device(&nvmem->dev);
		return (struct nvmem_device *)ERR_PTR(-EINVAL);
	}
	kref_get(&nvmem->refcnt);
	return nvmem;
}

void nvmem_device_release(struct kref *kref)
{
	struct nvmem_device *nvmem = container_of(kref, struct nvmem_device, refcnt);
	blocking_notifier_call_chain(&nvmem_notifier, NVMEM_REMOVE, nvmem);
	nvmem_device_remove_all_cells(nvmem);
	device_del(&nvmem->dev);
	put_device(&nvmem->dev);
}

void __nvmem_device_put(struct nvmem_device *nvmem)
{
	struct module *owner = nvmem->owner;
	put_device(&nvmem->dev);
	module_put(owner);
	kref_put(&nvmem->refcnt, nvmem_device_release);
}

struct nvmem_cell *nvmem_find_cell_by_name(struct nvmem_device *nvmem, const char *cell_id)
{
	struct nvmem_cell *iter, *cell = nullptr;
	mutex_lock(&nvmem_mutex);
	list_for_each_entry (iter, &nvmem->cells, node) {
		if (strcmp(cell_id, iter->name) == 0) {
			cell = iter;
			break;
		}
	}
	mutex_unlock(&nvmem_mutex);
	return cell;
}

struct nvmem_cell *nvmem_find_cell_by_node(struct nvmem_device *nvmem, struct device_node *np)
{
	struct nvmem_cell *iter, *cell = nullptr;
	mutex_lock(&nvmem_mutex);
	list_for_each_entry (iter, &nvmem->cells, node) {
		if (iter->np == np) {
			cell = iter;
			break;
		}
	}
	mutex_unlock(&nvmem_mutex);
	return cell;
}

struct nvmem_cell *nvmem_cell_get_from_lookup(struct device *dev, const char *con_id)
{
	const char *dev_id = dev_name(dev);
	struct nvmem_cell *cell = (struct nvmem_cell *)ERR_PTR(-ENOENT);
	mutex_lock(&nvmem_lookup_mutex);
	struct nvmem_cell_lookup *lookup;
	list_for_each_entry (lookup, &nvmem_lookup_list, node) {
		if (strcmp(lookup->dev_id, dev_id) == 0 && strcmp(lookup->con_id, con_id) == 0) {
			struct nvmem_device *nvmem = __nvmem_device_get(nullptr, lookup->nvmem_name);
			if (IS_ERR(nvmem)) {
				cell = (struct nvmem_cell *)nvmem;
				break;
			}
			cell = nvmem_find_cell_by_name(nvmem, lookup->cell_name);
			if (!cell) {
				__nvmem_device_put(nvmem);
				cell = (struct nvmem_cell *)ERR_PTR(-ENOENT);
			}
			break;
		}
	}
	mutex_unlock(&nvmem_lookup_mutex);
	return cell;
}

// Moves the field's bits down to bit 0 of byte 0. Bit by bit, so that an offset of a byte
// or more (which a tree may give) is handled as well as a small one.
void nvmem_shift_read_buffer_in_place(const struct nvmem_cell *cell, u8 *buf)
{
	unsigned int bytes = (unsigned int)cell->bytes, b = (unsigned int)cell->bit_offset;
	unsigned int n = (unsigned int)cell->nbits;
	if (b) {
		u64 total = (u64)bytes * 8;
		for (u64 i = 0; i < total; i++) {
			u64 src = i + b;
			bool bit = src < total && (buf[src / 8] >> (src % 8)) & 1;
			if (bit)
				buf[i / 8] |= (u8)(1u << (i % 8));
			else
				buf[i / 8] &= (u8)~(1u << (i % 8));
		}
	}
	unsigned int keep = (unsigned int)(((u64)n + 7) / 8);
	for (unsigned int i = bytes; i > keep; i--)
		buf[i - 1] = 0;
	if (n % 8 && keep)
		buf[keep - 1] &= (u8)((1u << (n % 8)) - 1);
}

int __nvmem_cell_read(struct nvmem_device *nvmem, struct nvmem_cell *cell, void *buf, size_t *len)
{
	int rc = nvmem_reg_read(nvmem, (unsigned int)cell->offset, buf, (size_t)cell->bytes);
	if (rc)
		return rc;
	if (cell->bit_offset || cell->nbits)
		nvmem_shift_read_buffer_in_place(cell, (u8 *)buf);
	if (len)
		*len = (size_t)cell->bytes;
	return 0;
}

// The bytes to write for a bit field, with the bits outside the field read from the device.
u8 *nvmem_cell_prepare_write_buffer(struct nvmem_cell *cell, const u8 *_buf, size_t len)
{
	struct nvmem_device *nvmem = cell->nvmem;
	int bit_offset = cell->bit_offset;
	u8 *buf = (u8 *)kzalloc((size_t)cell->bytes, GFP_KERNEL);
	if (!buf)
		return (u8 *)ERR_PTR(-ENOMEM);
	memcpy(buf, _buf, len);
	u8 *p = buf, *b = buf;
	int rc;
	if (bit_offset) {
		u8 pbyte = *b;
		*b <<= bit_offset;
		for (int i = 1; i < cell->bytes; i++) {
			u8 pbits = (u8)(pbyte >> (8 - bit_offset));
			pbyte = *++p;
			*p = (u8)(*p << bit_offset);
			*p |= pbits;
		}
		u8 v;
		rc = nvmem_reg_read(nvmem, (unsigned int)cell->offset, &v, 1);
		if (rc)
			goto err;
		*b |= (u8)(GENMASK(bit_offset - 1, 0) & v);
	}
	p = buf + cell->bytes - 1;
	if ((cell->nbits + bit_offset) % 8) {
		u8 v;
		unsigned int top = (unsigned int)(cell->nbits + bit_offset) % 8;
		rc = nvmem_reg_read(nvmem, (unsigned int)(cell->offset + cell->bytes - 1), &v, 1);
		if (rc)
			goto err;
		*p = (u8)((*p & ((1u << top) - 1)) | (v & (u8)~((1u << top) - 1)));
	}
	return buf;
err:
	kfree(buf);
	return (u8 *)ERR_PTR(rc);
}

int nvmem_cell_info_to_temp(struct nvmem_device *nvmem, struct nvmem_cell_info *info, struct nvmem_cell *cell)
{
	*cell = {};
	return nvmem_cell_from_info(nvmem, info, cell);
}

void devm_nvmem_release(struct device *, void *res) { nvmem_unregister(*(struct nvmem_device **)res); }
void devm_nvmem_device_release(struct device *, void *res) { nvmem_device_put(*(struct nvmem_device **)res); }
void devm_nvmem_cell_release(struct device *, void *res) { nvmem_cell_put(*(struct nvmem_cell **)res); }

// The entry of a phandle list that a name list names (the first one for no name), or NULL.
struct device_node *of_named_phandle(struct device_node *np, const char *names, const char *list, const char *id)
{
	int index = id ? of_property_match_string(np, names, id) : 0;
	return index < 0 ? nullptr : of_parse_phandle(np, list, index);
}

// A managed record holding what get() returned, released with the device by release().
template <typename T, typename F> T *devm_hold(struct device *dev, dr_release_t release, F get)
{
	T **ptr = (T **)devres_alloc(release, sizeof(T *), GFP_KERNEL);
	if (!ptr)
		return (T *)ERR_PTR(-ENOMEM);
	T *got = get();
	if (IS_ERR(got)) {
		devres_free(ptr);
		return got;
	}
	*ptr = got;
	devres_add(dev, ptr);
	return got;
}

int devm_nvmem_match(struct device *, void *res, void *data)
{
	void **r = (void **)res;
	return *r == data;
}

} // namespace

extern "C" {

struct nvmem_device *nvmem_register(const struct nvmem_config *config)
{
	if (!config->dev)
		return (struct nvmem_device *)ERR_PTR(-EINVAL);
	if (config->compat)
		return (struct nvmem_device *)ERR_PTR(-ENOSYS);
	struct nvmem_device *nvmem = (struct nvmem_device *)kzalloc(sizeof(*nvmem), GFP_KERNEL);
	if (!nvmem)
		return (struct nvmem_device *)ERR_PTR(-ENOMEM);
	int rval = ida_alloc(&nvmem_ida, GFP_KERNEL);
	if (rval < 0) {
		kfree(nvmem);
		return (struct nvmem_device *)ERR_PTR(rval);
	}
	nvmem->id = rval;
	INIT_LIST_HEAD(&nvmem->cells);
	kref_init(&nvmem->refcnt);
	nvmem->owner = config->owner;
	if (!nvmem->owner && config->dev->driver)
		nvmem->owner = config->dev->driver->owner;
	nvmem->stride = config->stride ?: 1;
	nvmem->word_size = config->word_size ?: 1;
	nvmem->size = config->size > 0 ? (size_t)config->size : 0;
	nvmem->dev.type = &nvmem_provider_type;
	nvmem->dev.bus = &nvmem_bus_type;
	nvmem->dev.parent = config->dev;
	nvmem->priv = config->priv;
	nvmem->type = config->type;
	nvmem->reg_read = config->reg_read;
	nvmem->reg_write = config->reg_write;
	nvmem->root_only = config->root_only;
	if (!config->no_of_node)
		nvmem->dev.of_node = config->dev->of_node;

	if (config->id == -1 && config->name)
		rval = dev_set_name(&nvmem->dev, "%s", config->name);
	else
		rval = dev_set_name(&nvmem->dev, "%s%d", config->name ?: "nvmem",
				    config->name ? config->id : nvmem->id);
	if (rval) {
		ida_free(&nvmem_ida, (unsigned int)nvmem->id);
		kfree(nvmem);
		return (struct nvmem_device *)ERR_PTR(rval);
	}
	nvmem->read_only = device_property_present(config->dev, "read-only") || config->read_only ||
			   !nvmem->reg_write;

	device_initialize(&nvmem->dev);
	rval = device_add(&nvmem->dev);
	if (rval) {
		put_device(&nvmem->dev);
		return (struct nvmem_device *)ERR_PTR(rval);
	}

	if (config->cells) {
		rval = nvmem_add_cells(nvmem, config->cells, config->ncells);
		if (rval)
			goto err_remove_cells;
	}
	rval = nvmem_add_cells_from_table(nvmem);
	if (rval)
		goto err_remove_cells;
	rval = nvmem_add_cells_from_of(nvmem);
	if (rval)
		goto err_remove_cells;

	blocking_notifier_call_chain(&nvmem_notifier, NVMEM_ADD, nvmem);
	return nvmem;

err_remove_cells:
	nvmem_device_remove_all_cells(nvmem);
	device_del(&nvmem->dev);
	put_device(&nvmem->dev);
	return (struct nvmem_device *)ERR_PTR(rval);
}
EXPORT_SYMBOL_GPL(nvmem_register);

void nvmem_device_drop_ref(struct nvmem_device *nvmem) { kref_put(&nvmem->refcnt, nvmem_device_release); }
EXPORT_SYMBOL_GPL(nvmem_device_drop_ref);

void nvmem_unregister(struct nvmem_device *nvmem) { nvmem_device_drop_ref(nvmem); }
EXPORT_SYMBOL_GPL(nvmem_unregister);

struct nvmem_device *devm_nvmem_register(struct device *dev, const struct nvmem_config *config)
{
	return devm_hold<struct nvmem_device>(dev, devm_nvmem_release, [&] { return nvmem_register(config); });
}
EXPORT_SYMBOL_GPL(devm_nvmem_register);

int devm_nvmem_unregister(struct device *dev, struct nvmem_device *nvmem)
{
	return devres_release(dev, devm_nvmem_release, devm_nvmem_match, nvmem);
}
EXPORT_SYMBOL(devm_nvmem_unregister);

int nvmem_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&nvmem_notifier, nb);
}
EXPORT_SYMBOL_GPL(nvmem_register_notifier);

int nvmem_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&nvmem_notifier, nb);
}
EXPORT_SYMBOL_GPL(nvmem_unregister_notifier);

void nvmem_add_cell_table(struct nvmem_cell_table *table)
{
	mutex_lock(&nvmem_cell_mutex);
	list_add_tail(&table->node, &nvmem_cell_tables);
	mutex_unlock(&nvmem_cell_mutex);
}
EXPORT_SYMBOL_GPL(nvmem_add_cell_table);

void nvmem_del_cell_table(struct nvmem_cell_table *table)
{
	mutex_lock(&nvmem_cell_mutex);
	list_del(&table->node);
	mutex_unlock(&nvmem_cell_mutex);
}
EXPORT_SYMBOL_GPL(nvmem_del_cell_table);

void nvmem_add_cell_lookups(struct nvmem_cell_lookup *entries, size_t nentries)
{
	mutex_lock(&nvmem_lookup_mutex);
	for (size_t i = 0; i < nentries; i++)
		list_add_tail(&entries[i].node, &nvmem_lookup_list);
	mutex_unlock(&nvmem_lookup_mutex);
}
EXPORT_SYMBOL_GPL(nvmem_add_cell_lookups);

void nvmem_del_cell_lookups(struct nvmem_cell_lookup *entries, size_t nentries)
{
	mutex_lock(&nvmem_lookup_mutex);
	for (size_t i = 0; i < nentries; i++)
		list_del(&entries[i].node);
	mutex_unlock(&nvmem_lookup_mutex);
}
EXPORT_SYMBOL_GPL(nvmem_del_cell_lookups);

struct nvmem_device *of_nvmem_device_get(struct device_node *np, const char *id)
{
	struct device_node *nvmem_np = of_named_phandle(np, "nvmem-names", "nvmem", id);
	if (!nvmem_np)
		return (struct nvmem_device *)ERR_PTR(-ENOENT);
	return __nvmem_device_get(nvmem_np, nullptr);
}
EXPORT_SYMBOL_GPL(of_nvmem_device_get);

struct nvmem_device *nvmem_device_get(struct device *dev, const char *dev_name_)
{
	if (dev->of_node) {
		struct nvmem_device *nvmem = of_nvmem_device_get(dev->of_node, dev_name_);
		if (!IS_ERR(nvmem) || PTR_ERR(nvmem) == -EPROBE_DEFER)
			return nvmem;
	}
	return __nvmem_device_get(nullptr, dev_name_);
}
EXPORT_SYMBOL_GPL(nvmem_device_get);

struct nvmem_device *devm_nvmem_device_get(struct device *dev, const char *id)
{
	return devm_hold<struct nvmem_device>(dev, devm_nvmem_device_release, [&] { return nvmem_device_get(dev, id); });
}
EXPORT_SYMBOL_GPL(devm_nvmem_device_get);

void nvmem_device_put(struct nvmem_device *nvmem) { __nvmem_device_put(nvmem); }
EXPORT_SYMBOL_GPL(nvmem_device_put);

void devm_nvmem_device_put(struct device *dev, struct nvmem_device *nvmem)
{
	int ret = devres_release(dev, devm_nvmem_device_release, devm_nvmem_match, nvmem);
	WARN_ON(ret);
}
EXPORT_SYMBOL_GPL(devm_nvmem_device_put);

struct nvmem_cell *of_nvmem_cell_get(struct device_node *np, const char *id)
{
	struct device_node *cell_np = of_named_phandle(np, "nvmem-cell-names", "nvmem-cells", id);
	if (!cell_np)
		return (struct nvmem_cell *)ERR_PTR(-ENOENT);
	struct device_node *nvmem_np = of_get_parent(cell_np);
	if (!nvmem_np)
		return (struct nvmem_cell *)ERR_PTR(-EINVAL);
	struct nvmem_device *nvmem = __nvmem_device_get(nvmem_np, nullptr);
	of_node_put(nvmem_np);
	if (IS_ERR(nvmem))
		return (struct nvmem_cell *)nvmem;
	struct nvmem_cell *cell = nvmem_find_cell_by_node(nvmem, cell_np);
	if (!cell) {
		__nvmem_device_put(nvmem);
		return (struct nvmem_cell *)ERR_PTR(-ENOENT);
	}
	return cell;
}
EXPORT_SYMBOL_GPL(of_nvmem_cell_get);

struct nvmem_cell *nvmem_cell_get(struct device *dev, const char *id)
{
	if (dev->of_node) {
		struct nvmem_cell *cell = of_nvmem_cell_get(dev->of_node, id);
		if (!IS_ERR(cell) || PTR_ERR(cell) == -EPROBE_DEFER)
			return cell;
	}
	if (!id)
		return (struct nvmem_cell *)ERR_PTR(-EINVAL);
	return nvmem_cell_get_from_lookup(dev, id);
}
EXPORT_SYMBOL_GPL(nvmem_cell_get);

struct nvmem_cell *devm_nvmem_cell_get(struct device *dev, const char *id)
{
	return devm_hold<struct nvmem_cell>(dev, devm_nvmem_cell_release, [&] { return nvmem_cell_get(dev, id); });
}
EXPORT_SYMBOL_GPL(devm_nvmem_cell_get);

void devm_nvmem_cell_put(struct device *dev, struct nvmem_cell *cell)
{
	int ret = devres_release(dev, devm_nvmem_cell_release, devm_nvmem_match, cell);
	WARN_ON(ret);
}
EXPORT_SYMBOL(devm_nvmem_cell_put);

void nvmem_cell_put(struct nvmem_cell *cell) { __nvmem_device_put(cell->nvmem); }
EXPORT_SYMBOL_GPL(nvmem_cell_put);

void *nvmem_cell_read(struct nvmem_cell *cell, size_t *len)
{
	struct nvmem_device *nvmem = cell->nvmem;
	if (!nvmem)
		return ERR_PTR(-EINVAL);
	u8 *buf = (u8 *)kzalloc((size_t)cell->bytes, GFP_KERNEL);
	if (!buf)
		return ERR_PTR(-ENOMEM);
	int rc = __nvmem_cell_read(nvmem, cell, buf, len);
	if (rc) {
		kfree(buf);
		return ERR_PTR(rc);
	}
	return buf;
}
EXPORT_SYMBOL_GPL(nvmem_cell_read);

int nvmem_cell_write(struct nvmem_cell *cell, void *buf, size_t len)
{
	struct nvmem_device *nvmem = cell->nvmem;
	if (!nvmem || nvmem->read_only || (!cell->bit_offset && len != (size_t)cell->bytes) ||
	    len > (size_t)cell->bytes)
		return -EINVAL;
	// The merge moves bits within a byte; a field that starts a byte or more into its
	// first byte is a description this core cannot place.
	if (cell->bit_offset >= 8)
		return -EINVAL;
	u8 *wbuf = (u8 *)buf;
	if (cell->bit_offset || cell->nbits) {
		wbuf = nvmem_cell_prepare_write_buffer(cell, (const u8 *)buf, len);
		if (IS_ERR(wbuf))
			return (int)PTR_ERR(wbuf);
	}
	int rc = nvmem_reg_write(nvmem, (unsigned int)cell->offset, wbuf, (size_t)cell->bytes);
	if (cell->bit_offset || cell->nbits)
		kfree(wbuf);
	if (rc)
		return rc;
	return (int)len;
}
EXPORT_SYMBOL_GPL(nvmem_cell_write);

static int nvmem_cell_read_sized(struct device *dev, const char *cell_id, void *val, size_t want)
{
	struct nvmem_cell *cell = nvmem_cell_get(dev, cell_id);
	if (IS_ERR(cell))
		return (int)PTR_ERR(cell);
	size_t len;
	void *buf = nvmem_cell_read(cell, &len);
	if (IS_ERR(buf)) {
		nvmem_cell_put(cell);
		return (int)PTR_ERR(buf);
	}
	int rc = 0;
	if (len != want)
		rc = -EINVAL;
	else
		memcpy(val, buf, want);
	kfree(buf);
	nvmem_cell_put(cell);
	return rc;
}

int nvmem_cell_read_u16(struct device *dev, const char *cell_id, u16 *val)
{
	return nvmem_cell_read_sized(dev, cell_id, val, sizeof(*val));
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u16);

int nvmem_cell_read_u32(struct device *dev, const char *cell_id, u32 *val)
{
	return nvmem_cell_read_sized(dev, cell_id, val, sizeof(*val));
}
EXPORT_SYMBOL_GPL(nvmem_cell_read_u32);

ssize_t nvmem_device_cell_read(struct nvmem_device *nvmem, struct nvmem_cell_info *info, void *buf)
{
	if (!nvmem)
		return -EINVAL;
	struct nvmem_cell cell;
	int rc = nvmem_cell_info_to_temp(nvmem, info, &cell);
	if (rc)
		return rc;
	size_t len;
	rc = __nvmem_cell_read(nvmem, &cell, buf, &len);
	if (rc)
		return rc;
	return (ssize_t)len;
}
EXPORT_SYMBOL_GPL(nvmem_device_cell_read);

int nvmem_device_cell_write(struct nvmem_device *nvmem, struct nvmem_cell_info *info, void *buf)
{
	if (!nvmem)
		return -EINVAL;
	struct nvmem_cell cell;
	int rc = nvmem_cell_info_to_temp(nvmem, info, &cell);
	if (rc)
		return rc;
	return nvmem_cell_write(&cell, buf, (size_t)cell.bytes);
}
EXPORT_SYMBOL_GPL(nvmem_device_cell_write);

int nvmem_device_read(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf)
{
	if (!nvmem)
		return -EINVAL;
	int rc = nvmem_reg_read(nvmem, offset, buf, bytes);
	if (rc)
		return rc;
	return (int)bytes;
}
EXPORT_SYMBOL_GPL(nvmem_device_read);

int nvmem_device_write(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf)
{
	if (!nvmem)
		return -EINVAL;
	int rc = nvmem_reg_write(nvmem, offset, buf, bytes);
	if (rc)
		return rc;
	return (int)bytes;
}
EXPORT_SYMBOL_GPL(nvmem_device_write);

const char *nvmem_dev_name(struct nvmem_device *nvmem) { return dev_name(&nvmem->dev); }
EXPORT_SYMBOL_GPL(nvmem_dev_name);

int nvmem_get_mac_address(struct device *dev, void *addrbuf)
{
	struct nvmem_cell *cell = nvmem_cell_get(dev, "mac-address");
	if (IS_ERR(cell))
		return (int)PTR_ERR(cell);
	size_t len;
	void *mac = nvmem_cell_read(cell, &len);
	nvmem_cell_put(cell);
	if (IS_ERR(mac))
		return (int)PTR_ERR(mac);
	if (len != ETH_ALEN || !is_valid_ether_addr((const u8 *)mac)) {
		kfree(mac);
		return -EINVAL;
	}
	memcpy(addrbuf, mac, ETH_ALEN);
	kfree(mac);
	return 0;
}
EXPORT_SYMBOL(nvmem_get_mac_address);

int nvmem_bus_init(void) { return bus_register(&nvmem_bus_type); }

} // extern "C"

subsys_initcall(nvmem_bus_init);
