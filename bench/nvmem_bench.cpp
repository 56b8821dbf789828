// nvmem_cell_read of a 4-byte bit-field cell of the fuse ROM (the "bnqe,dravik" driver over
// a memory model) against four direct byte reads of the same model. The core's look-up of
// the provider, its buffer and the field's shift are what its time buys.
// Run: build/host/bench_nvmem.
#include "bench_table.h"

#include <chrono>
#include <functional>

#include "../drivers/base/tests/devmodel_fixture.h"

#include <asm/io.h>
#include <asm/ioremap.h>
#include <ombri/nvmem-consumer.h>
#include <ombri/nvmem-provider.h>
#include <ombri/platform_device.h>

extern "C" int dravik_fuse_init(void);

namespace {

constexpr phys_addr_t kFuse = 0x1f000000;
u8 fuse[0x1000];
struct nvmem_cell *cell;
void *mapped;

// Four bytes at offset 0x20, of which the field is the 28 bits from bit 4 up.
const struct nvmem_cell_info calib[] = {{"calib", 0x20, 4, 4, 28}};
struct nvmem_cell_table table = {"dravik0", calib, 1, {}};
// Ties the consumer's device name and its name for the cell to the provider's cell, so
// "bench-consumer" must match the dev_set_name in prepare.
struct nvmem_cell_lookup lookup = {"dravik0", "calib", "bench-consumer", "calib", {}};
struct device consumer;

// A failed step returns early and leaves cell or mapped null; the benchmarks test for that and
// report an error.
void prepare()
{
	for (size_t i = 0; i < sizeof(fuse); i++)
		fuse[i] = (u8)(i * 13 + 5);
	// The model has to be in place before the driver or the ioremap below maps this address.
	host_ioremap_model(kFuse, sizeof(fuse), fuse);
	devmodel_test::run([] {
		if (nvmem_bus_init() || dravik_fuse_init())
			return;
		// Table and lookup are added before the platform device, so they are already there when it
		// can probe.
		nvmem_add_cell_table(&table);
		nvmem_add_cell_lookups(&lookup, 1);
		struct resource res = {};
		res.start = kFuse;
		res.end = kFuse + sizeof(fuse) - 1;
		res.flags = IORESOURCE_MEM;
		res.name = "fuse";
		struct platform_device *pdev = platform_device_alloc("bnqe,dravik", -1);
		if (!pdev || platform_device_add_resources(pdev, &res, 1) || platform_device_add(pdev))
			return;
		device_initialize(&consumer);
		// The device is a static object, so there is nothing to free on release.
		consumer.release = [](struct device *) {};
		dev_set_name(&consumer, "bench-consumer");
		struct nvmem_cell *c = nvmem_cell_get(&consumer, "calib");
		if (!IS_ERR(c))
			cell = c;
		mapped = ioremap(kFuse, sizeof(fuse));
	});
}

void BM_nvmem_cell_read_bits(benchmark::State &state)
{
	if (!cell) {
		state.SkipWithError("no cell");
		return;
	}
	u32 v = 0;
	for (auto _ : state) {
		// Each read returns a newly allocated buffer that the caller frees, so the timing includes
		// that pair.
		void *p = nvmem_cell_read(cell, nullptr);
		memcpy(&v, p, 4);
		kfree(p);
		benchmark::DoNotOptimize(v);
	}
	// The pattern puts A5 B2 BF CC at 0x20, so raw is 0xCCBFB2A5 and the field 0x0CCBFB2A.
	u32 raw = (u32)fuse[0x20] | (u32)fuse[0x21] << 8 | (u32)fuse[0x22] << 16 | (u32)fuse[0x23] << 24;
	if (v != raw >> 4)
		state.SkipWithError("wrong value");
}
BENCHMARK(BM_nvmem_cell_read_bits);

void BM_fuse_byte_reads(benchmark::State &state)
{
	if (!mapped) {
		state.SkipWithError("no mapping");
		return;
	}
	u8 buf[4];
	for (auto _ : state) {
		for (int i = 0; i < 4; i++)
			buf[i] = readb_relaxed((u8 *)mapped + 0x20 + i);
		benchmark::DoNotOptimize(buf);
	}
	if (memcmp(buf, fuse + 0x20, 4))
		state.SkipWithError("wrong bytes");
}
BENCHMARK(BM_fuse_byte_reads);

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	// Must precede the run, since the benchmarks only use what it stored in cell and mapped.
	prepare();
	return bench_table::run(argc, argv,
				{
					{ "nvmem: 4-byte bit-field cell of the fuse ROM vs 4 byte reads", "BM_nvmem_cell_read_bits",
					  "BM_fuse_byte_reads" },
				});
}
