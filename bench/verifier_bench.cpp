// bpf_check over the whole clang corpus (every object, privileged) against clang-14
// compiling the same sources to BPF objects, in the same run.
#include "bench_table.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

#include "../kernel/bpf/tests/bpf_object.h"

bool host_compile_bpf_corpus(const char *src_dir, const char *out_dir);

namespace {

const char *const kNames[] = {"lookup", "loop", "stackbuf", "packet", "calls", "global", "object"};
std::once_flag booted;
cred_test::user_memory *um;
verifier_test::env *e;
std::vector<std::vector<struct bpf_insn>> programs;
std::string scratch;

void boot_once()
{
	std::call_once(booted, [] {
		sleepers::machine_env->SetUp();
		vfs_test::machine_up(256UL << 20);
		um = new cred_test::user_memory;
		// Made from a task, into the table the boot task shares with kernel threads, so the
		// benchmark's own thread reaches the maps' descriptors.
		vfs_test::run_in_task([] {
			pipe_test::pipefs_up();
			anon_inode_init();
			eventpoll_init();
			e = new verifier_test::env(*um);
			for (const char *n : kNames) {
				bpf_object::object o = bpf_object::load(*e, std::string(OMBRI_BENCH_BINARY_DIR "/bpf-corpus/") + n + ".o");
				programs.push_back(o.insns);
			}
		});
		char tmpl[] = "/tmp/verifier-bench-XXXXXX";
		if (mkdtemp(tmpl))
			scratch = tmpl;
	});
}

void BM_bpf_check_corpus(benchmark::State &state)
{
	boot_once();
	verifier_test::run_opts o;
	o.level = 0;
	for (auto _ : state)
		for (const auto &p : programs)
			if (e->check(p, o).ret != 0) {
				state.SkipWithError("a corpus program was refused");
				return;
			}
}
BENCHMARK(BM_bpf_check_corpus)->Unit(benchmark::kMicrosecond);

void BM_clang_compile_corpus(benchmark::State &state)
{
	boot_once();
	for (auto _ : state)
		if (scratch.empty() || !host_compile_bpf_corpus(OMBRI_BENCH_SOURCE_DIR "/kernel/bpf/tests/corpus", scratch.c_str())) {
			state.SkipWithError("clang-14 failed");
			return;
		}
}
BENCHMARK(BM_clang_compile_corpus)->Unit(benchmark::kMicrosecond)->UseRealTime();

const std::vector<bench_table::row> rows = {
	{"bpf_check of the clang corpus (clang-14 -O2)", "BM_bpf_check_corpus", "BM_clang_compile_corpus/real_time",
	 bench_table::clock_kind::real},
};

} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
