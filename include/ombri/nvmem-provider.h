// Providers of small non-volatile memories (fuses, EEPROMs, PMIC scratch RAM): a provider
// registers its read and write callbacks, its size and the cells it knows of.
#pragma once

#include <ombri/device.h>
#include <ombri/err.h>
#include <ombri/kref.h>
#include <ombri/list.h>
#include <ombri/notifier.h>
#include <ombri/types.h>

// Describes a memory through one nvmem_config, which nvmem_register turns into the device handle
// that nvmem_unregister later takes. Cells can come with the config or in a separate
// nvmem_cell_table, and a notifier block can be registered for the add and remove events.
struct module;
struct nvmem_device;

typedef int (*nvmem_reg_read_t)(void *priv, unsigned int offset, void *val, size_t bytes);
typedef int (*nvmem_reg_write_t)(void *priv, unsigned int offset, void *val, size_t bytes);

enum nvmem_type {
	NVMEM_TYPE_UNKNOWN = 0,
	NVMEM_TYPE_EEPROM = 1,
	NVMEM_TYPE_OTP = 2,
	NVMEM_TYPE_BATTERY_BACKED = 3,
};

// Holds only the name and placement of a cell, with no device pointer or list node, so it can be
// written as constant data and shared through the const pointers below.
struct nvmem_cell_info {
	const char *name;
	unsigned int offset;
	unsigned int bytes;
	unsigned int bit_offset;
	unsigned int nbits;
};

// ncells has to match the length of the cells array, since the array carries no end mark of its
// own.
struct nvmem_config {
	struct device *dev;
	const char *name;
	int id;
	struct module *owner;
	const struct nvmem_cell_info *cells;
	int ncells;
	enum nvmem_type type;
	bool read_only;
	bool root_only;
	bool no_of_node;
	nvmem_reg_read_t reg_read;
	nvmem_reg_write_t reg_write;
	int size;
	int word_size;
	int stride;
	void *priv;
	bool compat;
	struct device *base_dev;
};

// The memory is named by a string, so a table can be filled in without having a struct
// nvmem_device pointer.
struct nvmem_cell_table {
	const char *nvmem_name;
	const struct nvmem_cell_info *cells;
	size_t ncells;
	struct list_head node;
};

// Notifier events; the values are fixed.
enum {
	NVMEM_ADD = 1,
	NVMEM_REMOVE = 2,
	NVMEM_CELL_ADD = 3,
	NVMEM_CELL_REMOVE = 4,
};

extern "C" {
extern struct bus_type nvmem_bus_type;

struct nvmem_device *nvmem_register(const struct nvmem_config *cfg);
void nvmem_unregister(struct nvmem_device *nvmem);
struct nvmem_device *devm_nvmem_register(struct device *dev, const struct nvmem_config *cfg);
int devm_nvmem_unregister(struct device *dev, struct nvmem_device *nvmem);
void nvmem_device_drop_ref(struct nvmem_device *nvmem);

void nvmem_add_cell_table(struct nvmem_cell_table *table);
void nvmem_del_cell_table(struct nvmem_cell_table *table);

int nvmem_register_notifier(struct notifier_block *nb);
int nvmem_unregister_notifier(struct notifier_block *nb);

int nvmem_bus_init(void);
}
