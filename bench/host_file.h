// The host's side of the file and block benchmarks: a file in the host's shared-memory file
// system (bench/filemap_bench_host.cpp, apart from the kernel's headers), read with
// pread(2) at random 4 KiB-aligned offsets as the peer of a read through the kernel.
#pragma once

#include <benchmark/benchmark.h>
#include <cstddef>
#include <cstdint>

void host_file_create(size_t size, size_t chunk);
bool host_file_pread(void *buf, size_t len, long pos);
bool host_file_pwrite(const void *buf, size_t len, long pos);
void host_file_close();

// A cheap generator of 4 KiB-aligned sector numbers below sectors, one state per thread.
inline unsigned long long random_sector(unsigned long long &state, unsigned long long sectors)
{
	state = state * 6364136223846793005ULL + 1442695040888963407ULL;
	return ((state >> 33) % (sectors / 8)) * 8;
}

// The peer's loop: 4 KiB preads at random sectors below sectors.
inline void host_pread_random(benchmark::State &state, unsigned long long sectors)
{
	static thread_local char buf[4096];
	unsigned long long rnd = 12345 + (unsigned long long)state.thread_index();
	for (auto _ : state) {
		if (!host_file_pread(buf, sizeof(buf), (long)(random_sector(rnd, sectors) << 9))) {
			state.SkipWithError("short read");
			break;
		}
	}
}
