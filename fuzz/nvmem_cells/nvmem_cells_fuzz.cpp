// NVMEM cells described by a device tree: the input is a flattened tree whose node
// "/provider" (or, without one, the root's first child) holds the cell children. A
// RAM-backed provider of 256 bytes registers over that node; every cell it ends up with is
// read through nvmem_cell_read and through its file's read handler, and written back with its own value.
//
// No read or write may reach the provider outside its 256 bytes; a registration either
// succeeds or leaves no device behind; unregistration frees everything the input allocated.
#include "../../drivers/nvmem/tests/nvmem_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/err.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>

namespace {

struct fuzz_ram {
	u8 mem[256];
	static int check(unsigned int off, size_t bytes)
	{
		FUZZ_CHECK_MSG(off <= 256 && bytes <= 256 - off, "access of %zu bytes at %u", bytes, off);
		return 0;
	}
	static int read(void *priv, unsigned int off, void *val, size_t bytes)
	{
		check(off, bytes);
		memcpy(val, ((fuzz_ram *)priv)->mem + off, bytes);
		return 0;
	}
	static int write(void *priv, unsigned int off, void *val, size_t bytes)
	{
		check(off, bytes);
		memcpy(((fuzz_ram *)priv)->mem + off, val, bytes);
		return 0;
	}
} ram;

std::vector<struct nvmem_cell *> cells;
int adds, removes;

int notified(struct notifier_block *, unsigned long ev, void *data)
{
	if (ev == NVMEM_CELL_ADD) {
		cells.push_back((struct nvmem_cell *)data);
		adds++;
	} else if (ev == NVMEM_CELL_REMOVE) {
		removes++;
	}
	return NOTIFY_OK;
}
struct notifier_block nb = {.notifier_call = notified};


void one_tree(struct device_node *root)
{
	struct device_node *np = of_find_node_by_path("/provider");
	if (!np)
		np = root->child;
	if (!np)
		return;
	nvmem_test::host_device host("fz-host");
	host.dev.of_node = np;
	for (size_t i = 0; i < sizeof(ram.mem); i++)
		ram.mem[i] = (u8)i;
	struct nvmem_config c = {};
	c.dev = &host.dev;
	c.name = "fz";
	c.id = -1;
	c.reg_read = fuzz_ram::read;
	c.reg_write = fuzz_ram::write;
	c.size = 256;
	c.priv = &ram;
	cells.clear();
	adds = removes = 0;
	struct nvmem_device *nvmem = nvmem_register(&c);
	if (IS_ERR(nvmem)) {
		FUZZ_CHECK(PTR_ERR(nvmem) == -EINVAL || PTR_ERR(nvmem) == -ENOMEM);
		FUZZ_CHECK(adds == removes);
		struct device *left = bus_find_device_by_name(&nvmem_bus_type, nullptr, "fz");
		FUZZ_CHECK(!left);
		host.dev.of_node = nullptr;
		return;
	}
	struct kobject *kobj = nvmem_test::kobj_of(nvmem);
	for (struct nvmem_cell *cell : cells) {
		FUZZ_CHECK(cell->offset >= 0 && cell->bytes >= 0 && cell->offset + cell->bytes <= 256);
		size_t len = 0;
		void *v = nvmem_cell_read(cell, &len);
		FUZZ_CHECK(!IS_ERR(v));
		FUZZ_CHECK(len == (size_t)cell->bytes);
		if (cell->attr.attr.name) {
			// The file's read handler as sysfs calls it, whole and from an offset.
			static char got[512];
			for (loff_t pos : {(loff_t)0, (loff_t)1}) {
				ssize_t n = cell->attr.read(nullptr, kobj, &cell->attr, got, pos, sizeof(got));
				size_t want = (size_t)pos < len ? len - (size_t)pos : 0;
				FUZZ_CHECK_MSG(n == (ssize_t)want && !memcmp(got, (char *)v + pos, want), "file of %s at %lld: %zd",
					       cell->name, (long long)pos, n);
			}
		}
		int w = nvmem_cell_write(cell, v, len);
		FUZZ_CHECK(w == (int)len || w == -EINVAL);
		kfree(v);
	}
	nvmem_unregister(nvmem);
	FUZZ_CHECK(adds == removes);
	host.dev.of_node = nullptr;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	devmodel_test::run([] {
		FUZZ_CHECK(nvmem_bus_init() == 0);
		FUZZ_CHECK(nvmem_register_notifier(&nb) == 0);
		// What the first registration leaves for good (the bus's and sysfs's own records)
		// exists before any input.
		nvmem_test::host_device host("fz-warm");
		struct nvmem_config c = {};
		c.dev = &host.dev;
		c.name = "fz";
		c.id = -1;
		c.reg_read = fuzz_ram::read;
		c.size = 256;
		c.priv = &ram;
		static const struct nvmem_cell_info warm_cells[] = {{"w", 0, 4, 0, 0}};
		c.cells = warm_cells;
		c.ncells = 1;
		for (int i = 0; i < 2; i++) {
			struct nvmem_device *nvmem = nvmem_register(&c);
			FUZZ_CHECK(!IS_ERR(nvmem));
			nvmem_unregister(nvmem);
		}
		cells.clear();
	});
	fuzz::watch_allocations();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < sizeof(struct fdt_header) || fdt_totalsize(data) > size ||
	    fdt_totalsize(data) < sizeof(struct fdt_header) || fdt_check_header(data))
		return -1;
	const size_t total = fdt_totalsize(data);
	// The live tree points into the blob: it stays until the tree goes.
	char *blob = (char *)malloc(total);
	memcpy(blob, data, total);
	devmodel_test::run([&] {
		fuzz::heap_watch watch;
		struct device_node *root = nullptr;
		void *mem = of_fdt_unflatten_tree((const unsigned long *)blob, nullptr, &root);
		if (mem && root) {
			of_root = root;
			one_tree(root);
			of_test::reset_of_globals();
			// The files' index slots go after a grace period.
			rcu_barrier();
		}
		kfree(mem);
		watch.check();
	});
	free(blob);
	return 0;
}
