// A bulk read of 32 registers from a register map on the SPMI extended space against 32
// one-byte extended-long reads of the same registers through the bus calls, both from the
// same controller model (a register array). The map's split into extended and
// extended-long commands is what its time buys. Run: build/host/bench_regmap_spmi.
#include "bench_table.h"

#include <cstring>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <ombri/cpumask.h>
#include <ombri/device.h>
#include <ombri/regmap.h>
#include <ombri/slab.h>
#include <ombri/spmi.h>

namespace {

constexpr unsigned int kBase = 0x0200, kCount = 32;
u8 file[0x10000];
struct device parent;
struct spmi_device *sdev;
struct regmap *map;

int model_read(struct spmi_controller *, u8, u8, u16 addr, u8 *buf, size_t len)
{
	memcpy(buf, file + addr, len);
	return 0;
}

bool init_once()
{
	static bool ok = [] {
		nr_cpu_ids = 4;
		for (unsigned int c = 0; c < 4; c++)
			cpumask_set_cpu(c, &__cpu_possible_mask);
		host_mm_init(0x80000000, 64 << 20);
		kmem_cache_init();
		host_play_cpu(0);
		for (unsigned int i = 0; i < sizeof(file); i++)
			file[i] = (u8)(i * 7);
		device_initialize(&parent);
		struct spmi_controller *ctrl = spmi_controller_alloc(&parent, 0);
		if (!ctrl)
			return false;
		ctrl->read_cmd = model_read;
		sdev = spmi_device_alloc(ctrl);
		if (!sdev)
			return false;
		struct regmap_config c = {};
		c.reg_bits = 16;
		c.val_bits = 8;
		c.max_register = 0xffff;
		map = regmap_init_spmi_ext(sdev, &c);
		return !IS_ERR(map);
	}();
	return ok;
}

void BM_regmap_bulk_read_spmi_ext(benchmark::State &state)
{
	if (!init_once()) {
		state.SkipWithError("no map");
		return;
	}
	u8 buf[kCount];
	for (auto _ : state) {
		if (regmap_bulk_read(map, kBase, buf, kCount)) {
			state.SkipWithError("read failed");
			break;
		}
		benchmark::DoNotOptimize(buf);
	}
	if (memcmp(buf, file + kBase, kCount))
		state.SkipWithError("wrong bytes");
}
BENCHMARK(BM_regmap_bulk_read_spmi_ext);

void BM_spmi_ext_readl_bytes(benchmark::State &state)
{
	if (!init_once()) {
		state.SkipWithError("no device");
		return;
	}
	u8 buf[kCount];
	for (auto _ : state) {
		for (unsigned int i = 0; i < kCount; i++)
			if (spmi_ext_register_readl(sdev, (u16)(kBase + i), buf + i, 1)) {
				state.SkipWithError("read failed");
				return;
			}
		benchmark::DoNotOptimize(buf);
	}
	if (memcmp(buf, file + kBase, kCount))
		state.SkipWithError("wrong bytes");
}
BENCHMARK(BM_spmi_ext_readl_bytes);

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv,
				{
					{ "regmap/SPMI bulk read 32 vs 32 readl", "BM_regmap_bulk_read_spmi_ext",
					  "BM_spmi_ext_readl_bytes" },
				});
}
