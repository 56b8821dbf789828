// Consumers of NVMEM cells and devices: look-ups by device tree or by table, and reads and
// writes of a cell's value with its bit field extracted or merged.
#pragma once

#include <ombri/err.h>
#include <ombri/list.h>
#include <ombri/nvmem-provider.h>
#include <ombri/types.h>

// Reaches non-volatile storage either through named cells or through a whole memory addressed by
// byte offset. A get call yields the handle that the read and write calls take, and the put call
// of the same family gives it back; the devm_ put calls also need the device. The u16 and u32
// readers start from a device and a cell name, so their callers hold no handle. Lookup entries are
// added and deleted as arrays with an explicit length.
struct device;
struct device_node;

struct nvmem_cell {
	const char *name;
	int offset;
	int bytes;
	int bit_offset;
	int nbits;
	struct device_node *np;
	struct nvmem_device *nvmem;
	struct bin_attribute attr;
	struct list_head node;
};

// The embedded node lets an entry sit on a list without a separate allocation, so an entry can be
// on only one such list at a time.
struct nvmem_cell_lookup {
	const char *nvmem_name;
	const char *cell_name;
	const char *dev_id;
	const char *con_id;
	struct list_head node;
};

extern "C" {
struct nvmem_cell *nvmem_cell_get(struct device *dev, const char *id);
struct nvmem_cell *devm_nvmem_cell_get(struct device *dev, const char *id);
struct nvmem_cell *of_nvmem_cell_get(struct device_node *np, const char *id);
void nvmem_cell_put(struct nvmem_cell *cell);
void devm_nvmem_cell_put(struct device *dev, struct nvmem_cell *cell);
// The length comes back through len because the returned pointer carries no size.
void *nvmem_cell_read(struct nvmem_cell *cell, size_t *len);
int nvmem_cell_write(struct nvmem_cell *cell, void *buf, size_t len);
int nvmem_cell_read_u16(struct device *dev, const char *cell_id, u16 *val);
int nvmem_cell_read_u32(struct device *dev, const char *cell_id, u32 *val);

struct nvmem_device *nvmem_device_get(struct device *dev, const char *name);
struct nvmem_device *devm_nvmem_device_get(struct device *dev, const char *name);
struct nvmem_device *of_nvmem_device_get(struct device_node *np, const char *id);
void nvmem_device_put(struct nvmem_device *nvmem);
void devm_nvmem_device_put(struct device *dev, struct nvmem_device *nvmem);
int nvmem_device_read(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf);
int nvmem_device_write(struct nvmem_device *nvmem, unsigned int offset, size_t bytes, void *buf);
ssize_t nvmem_device_cell_read(struct nvmem_device *nvmem, struct nvmem_cell_info *info, void *buf);
int nvmem_device_cell_write(struct nvmem_device *nvmem, struct nvmem_cell_info *info, void *buf);
const char *nvmem_dev_name(struct nvmem_device *nvmem);

void nvmem_add_cell_lookups(struct nvmem_cell_lookup *entries, size_t nentries);
void nvmem_del_cell_lookups(struct nvmem_cell_lookup *entries, size_t nentries);

int nvmem_get_mac_address(struct device *dev, void *addrbuf);
}
