// Compressed EROFS reads. Run: build/host/bench_erofs.
//  - BM_erofs_cold_read / BM_liblz4_extents: a 64 MiB file of compressible text packed by
//    mkfs.erofs -zlz4hc. Ours: the image on a RAM disk, mounted afresh each iteration and
//    the file read from start to end through the page cache (64 KiB reads), cold; the peer:
//    the host's liblz4 LZ4_decompress_safe_partial over the same compressed clusters held
//    in memory, each extent dump.erofs lists decoded once to its length (or copied, when
//    it is stored plain). The time of one whole file is the figure to read.
#include "bench_table.h"

#include <chrono>
#include <regex>

#include "../fs/erofs/tests/erofs_fixture.h"

#include <ombri/swap.h>

using namespace erofs_test;

// The library's own partial decoder, not the kernel's adapter of the same name.
#undef LZ4_decompress_safe_partial
extern "C" int LZ4_decompress_safe_partial(const char *src, char *dst, int srcSize, int targetOutputSize,
					   int dstCapacity);

namespace {

std::string image;
std::vector<uint8_t> bytes;
std::vector<extent> extents;
constexpr uint64_t kFile = 64ull << 20;

void prepare()
{
	std::string tree = make_tree("bench", "python3 -c \"import random; r = random.Random(1); "
					      "open('f','wb').write(b''.join(b'%d %s line of text\\n' % (i, "
					      "r.choice([b'one', b'two', b'three', b'erofs'])) for i in range(3000000))[:" +
					      std::to_string(kFile) + "])\"");
	image = mkfs("bench", "-zlz4hc", tree);
	bytes = slurp(image);
	extents = dump_extents(image, "/f");
}

void BM_erofs_cold_read(benchmark::State &state)
{
	for (auto _ : state) {
		double secs = 0;
		run([&] {
			disk_image di(bytes);
			mount_of m(di.disk.bdev, nullptr);
			if (m.err) {
				state.SkipWithError("mount failed");
				return;
			}
			auto t0 = std::chrono::steady_clock::now();
			std::string data = m.read("f");
			secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
			if (data.size() != kFile)
				state.SkipWithError(("short read: " + std::to_string(data.size()) + " " + data.substr(0, 12)).c_str());
		});
		state.SetIterationTime(secs);
	}
}
BENCHMARK(BM_erofs_cold_read)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_liblz4_extents(benchmark::State &state)
{
	std::vector<char> out(kFile);
	for (auto _ : state) {
		auto t0 = std::chrono::steady_clock::now();
		for (const extent &x : extents) {
			const uint8_t *in = bytes.data() + x.plo;
			size_t skip = 0;
			while (skip < 4096 && !in[skip]) // the zero padding before the data
				skip++;
			int n = LZ4_decompress_safe_partial((const char *)in + skip, out.data() + x.lo, (int)(4096 - skip),
							    (int)(x.hi - x.lo), (int)(x.hi - x.lo));
			// An extent that does not decode to its length is stored plain: copied.
			if (n != (int)(x.hi - x.lo))
				memcpy(out.data() + x.lo, in, x.hi - x.lo);
		}
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
	}
}
BENCHMARK(BM_liblz4_extents)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

const std::vector<bench_table::row> rows = {
	{"erofs cold read of 64 MiB lz4hc (liblz4 partial over the extents)", "BM_erofs_cold_read/iterations:2/manual_time",
	 "BM_liblz4_extents/iterations:5/manual_time", bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	sleepers::machine_env->SetUp();
	// The file's pages, the volume's on the RAM disk and the device's cache at once.
	vfs_test::machine_up(768UL << 20);
	ramdisk_kib = 256 * 1024;
	prepare();
	int ret = bench_table::run(argc, argv, rows);
	sh("rm -rf " + erofs_scratch("bench") + "*");
	return ret;
}
