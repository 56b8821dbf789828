// The rows a host benchmark reports against its peer. Each benchmark names its pairs (our
// run and the peer's run of the same work); after the runs it prints, for each pair, the
// time per operation of both and the ratio peer / ours, so that 2.0 reads "twice the
// peer's speed". The lines starting "bench-row" are what tools/bench-run gathers into the
// one table `make bench` prints.
#ifndef OMBRI_BENCH_TABLE_H
#define OMBRI_BENCH_TABLE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace bench_table {

enum class clock_kind { cpu, real };

struct row {
	const char *path;
	// Full run names as the library prints them ("BM_kmalloc/32/threads:1").
	const char *ours, *peer;
	// CPU time per operation, summed over the threads of a multi-threaded run, or the
	// wall-clock time per operation.
	clock_kind clock = clock_kind::cpu;
};

// Records every run's time per operation in nanoseconds while the console shows them.
class recorder : public benchmark::ConsoleReporter {
public:
	std::map<std::string, double> cpu_ns, real_ns;

	void ReportRuns(const std::vector<Run> &runs) override
	{
		for (const Run &r : runs) {
			if (r.run_type != Run::RT_Iteration || r.error_occurred)
				continue;
			double scale = 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
			cpu_ns[r.benchmark_name()] = r.GetAdjustedCPUTime() * scale;
			real_ns[r.benchmark_name()] = r.GetAdjustedRealTime() * scale;
		}
		ConsoleReporter::ReportRuns(runs);
	}
};

inline int print_rows(const recorder &rec, const std::vector<row> &rows)
{
	int missing = 0;
	std::printf("\n%-44s %14s %14s %8s\n", "path", "ours (ns)", "peer (ns)", "ratio");
	for (const row &r : rows) {
		const auto &times = r.clock == clock_kind::cpu ? rec.cpu_ns : rec.real_ns;
		auto ours = times.find(r.ours), peer = times.find(r.peer);
		if (ours == times.end() || peer == times.end() || ours->second <= 0) {
			std::printf("%-44s: no run named %s\n", r.path, ours == times.end() ? r.ours : r.peer);
			missing++;
			continue;
		}
		double ratio = peer->second / ours->second;
		std::printf("%-44s %14.1f %14.1f %8.2f\n", r.path, ours->second, peer->second, ratio);
		std::printf("bench-row\t%s\t%.1f ns\t%.1f ns\t%.2f\n", r.path, ours->second, peer->second, ratio);
	}
	return missing ? 1 : 0;
}

// main() of a benchmark that reports rows: the library's own flags work as usual.
inline int run(int argc, char **argv, const std::vector<row> &rows)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	recorder rec;
	benchmark::RunSpecifiedBenchmarks(&rec);
	benchmark::Shutdown();
	std::fflush(stdout);
	return print_rows(rec, rows);
}

} // namespace bench_table

#endif
