// Through an overlay of tmpfs layers against the lower tmpfs directly: stat of 10,000
// lower-only files by path, and a whole readdir of a 10,000-entry merged directory (half
// its names in the upper, half in the lower) against the same names in one tmpfs
// directory. All dentries cached. Run: build/host/bench_overlay. The ratio reads what the
// overlay costs over its lower layer.
#include "bench_table.h"
#include <mutex>
#include <string>

#include "../fs/overlayfs/tests/overlay_fixture.h"

namespace {

constexpr int kFiles = 10000;
std::once_flag booted;
ovl_test::overlay_fixture *fixture;

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		vfs_test::machine_up(512UL << 20);
		vfs_test::run_in_task([] {
			fixture = new ovl_test::overlay_fixture("ovl_bench");
			for (const char *d : {"l1/files", "l1/merged", "u/merged", "l2/plain"})
				fixture->mkdir(d);
			for (int i = 0; i < kFiles; i++) {
				std::string n = std::to_string(i);
				fixture->mknod("l1/files/" + n, S_IFREG | 0644);
				fixture->mknod((i % 2 ? "u/merged/" : "l1/merged/") + n, S_IFREG | 0644);
				fixture->mknod("l2/plain/" + n, S_IFREG | 0644);
				fixture->um.reset();
			}
			fixture->mount();
			// Every overlay dentry made once: the runs below find them cached.
			int err;
			for (int i = 0; i < kFiles; i++) {
				fixture->stat("m/files/" + std::to_string(i), &err);
				fixture->um.reset();
			}
			fixture->names("m/merged");
			fixture->names("l2/plain");
		});
	});
}

void stat_all(benchmark::State &state, const char *dir)
{
	boot_once();
	std::vector<std::string> paths;
	for (int i = 0; i < kFiles; i++)
		paths.push_back(std::string(dir) + "/" + std::to_string(i));
	for (auto _ : state) {
		for (auto &p : paths) {
			int err;
			fixture->stat(p, &err);
			// The fixture's user memory is handed out front to back: start it again.
			fixture->um.reset();
			if (err) {
				state.SkipWithError("stat failed");
				return;
			}
		}
	}
}

void BM_overlay_stat(benchmark::State &state) { stat_all(state, "m/files"); }
BENCHMARK(BM_overlay_stat);
void BM_tmpfs_stat(benchmark::State &state) { stat_all(state, "l1/files"); }
BENCHMARK(BM_tmpfs_stat);

void list_all(benchmark::State &state, const char *dir)
{
	boot_once();
	for (auto _ : state) {
		size_t n = fixture->list(dir).size();
		if (n != kFiles) {
			state.SkipWithError("wrong count");
			return;
		}
	}
}

void BM_overlay_readdir(benchmark::State &state) { list_all(state, "m/merged"); }
BENCHMARK(BM_overlay_readdir);
void BM_tmpfs_readdir(benchmark::State &state) { list_all(state, "l2/plain"); }
BENCHMARK(BM_tmpfs_readdir);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"stat of 10,000 lower-only files (tmpfs)", "BM_overlay_stat", "BM_tmpfs_stat"},
	{"readdir of 10,000 merged entries (tmpfs)", "BM_overlay_readdir", "BM_tmpfs_readdir"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
