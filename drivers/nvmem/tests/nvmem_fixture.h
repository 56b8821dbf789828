// Host tests of NVMEM: a dtc-made tree of provider and consumer nodes made the kernel's
// tree once per process, and a RAM-backed provider whose every access is recorded and
// checked against its bounds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "../../of/tests/of_fixture.h"
#include "../../base/tests/devmodel_fixture.h"

#include <ombri/kernfs.h>
#include <ombri/nvmem-consumer.h>
#include <ombri/nvmem-provider.h>

namespace nvmem_test {

using devmodel_test::captured;

// The driver core with the bus "nvmem" and the fixture tree.
inline void run(std::function<void()> fn)
{
	devmodel_test::run([fn = std::move(fn)] {
		static struct device_node *root;
		if (!root) {
			ASSERT_EQ(nvmem_bus_init(), 0);
			static std::vector<char> blob = of_test::load_dtb("nvmem");
			ASSERT_NE(of_fdt_unflatten_tree((const unsigned long *)blob.data(), nullptr, &root), nullptr);
			of_root = root;
		}
		fn();
	});
}

inline struct device_node *node(const char *path)
{
	struct device_node *np = of_find_node_by_path(path);
	EXPECT_NE(np, nullptr) << path;
	return np;
}

// A device of the tests, added to the device core so that children appear under it.
struct host_device {
	struct device dev = {};
	host_device(const char *name, const char *path = nullptr)
	{
		device_initialize(&dev);
		dev.release = [](struct device *) {};
		EXPECT_EQ(dev_set_name(&dev, "%s", name), 0);
		if (path) {
			dev.of_node = node(path);
			dev.fwnode = of_fwnode_handle(dev.of_node);
		}
		EXPECT_EQ(device_add(&dev), 0);
	}
	~host_device()
	{
		device_del(&dev);
		put_device(&dev);
	}
};

// A memory of 256 bytes (or fewer) behind a provider; an access outside it is a test failure
// and an error, never a write past the array.
struct ram_provider {
	u8 mem[256] = {};
	size_t size = sizeof(mem);
	std::vector<std::string> log; // "r OFF LEN", "w OFF LEN"
	bool out_of_range = false;
	int fail_reads = 0;

	static int read(void *priv, unsigned int off, void *val, size_t bytes)
	{
		auto *p = (ram_provider *)priv;
		p->log.push_back("r " + std::to_string(off) + " " + std::to_string(bytes));
		if (p->fail_reads)
			return p->fail_reads;
		if (off > p->size || bytes > p->size - off) {
			p->out_of_range = true;
			return -EINVAL;
		}
		memcpy(val, p->mem + off, bytes);
		return 0;
	}
	static int write(void *priv, unsigned int off, void *val, size_t bytes)
	{
		auto *p = (ram_provider *)priv;
		p->log.push_back("w " + std::to_string(off) + " " + std::to_string(bytes));
		if (off > p->size || bytes > p->size - off) {
			p->out_of_range = true;
			return -EINVAL;
		}
		memcpy(p->mem + off, val, bytes);
		return 0;
	}
	struct nvmem_config config(struct device *dev, const char *name = nullptr, int id = -1)
	{
		struct nvmem_config c = {};
		c.dev = dev;
		c.name = name;
		c.id = id;
		c.reg_read = read;
		c.reg_write = write;
		c.size = (int)size;
		c.priv = this;
		return c;
	}
};

// A cell file's mode and size as sysfs holds them, or -1 when it is absent.
inline int file_mode(struct nvmem_device *nvmem, const char *name, loff_t *size = nullptr)
{
	struct device *dev = bus_find_device_by_name(&nvmem_bus_type, nullptr, nvmem_dev_name(nvmem));
	if (!dev)
		return -1;
	struct kernfs_node *kn = kernfs_walk_and_get(dev->kobj.sd, name);
	put_device(dev);
	if (!kn)
		return -1;
	int mode = kn->mode & 07777;
	if (size)
		*size = kn->attr.size;
	kernfs_put(kn);
	return mode;
}

inline struct kobject *kobj_of(struct nvmem_device *nvmem)
{
	struct device *dev = bus_find_device_by_name(&nvmem_bus_type, nullptr, nvmem_dev_name(nvmem));
	EXPECT_NE(dev, nullptr);
	put_device(dev);
	return &dev->kobj;
}

} // namespace nvmem_test
