// The RCU reader pair (rcu_read_lock/rcu_read_unlock) against the queued rwlock's read pair
// on one lock, from 1 and 4 host threads each playing a CPU of its own: the reader touches
// only its own task's nesting count, the rwlock's readers share one word.
//   build/host/bench_rcu
#include "bench_table.h"

#include <asm/host.h>
#include <ombri/rcupdate.h>
#include <ombri/spinlock.h>

namespace {

DEFINE_RWLOCK(bench_rwlock);

void play_cpu(benchmark::State &state)
{
	// Each benchmark thread is a CPU with a task of its own.
	host_play_cpu((unsigned int)state.thread_index());
}

void BM_rcu_read_lock_unlock(benchmark::State &state)
{
	play_cpu(state);
	for (auto _ : state) {
		rcu_read_lock();
		benchmark::ClobberMemory();
		rcu_read_unlock();
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rcu_read_lock_unlock)->Threads(1)->Threads(4)->UseRealTime();

void BM_qrwlock_read_lock_unlock(benchmark::State &state)
{
	play_cpu(state);
	for (auto _ : state) {
		read_lock(&bench_rwlock);
		benchmark::ClobberMemory();
		read_unlock(&bench_rwlock);
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_qrwlock_read_lock_unlock)->Threads(1)->Threads(4)->UseRealTime();

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"rcu_read_lock+unlock, 1 thread (qrwlock read)", "BM_rcu_read_lock_unlock/real_time/threads:1", "BM_qrwlock_read_lock_unlock/real_time/threads:1", bench_table::clock_kind::real},
	{"rcu_read_lock+unlock, 4 threads (qrwlock read)", "BM_rcu_read_lock_unlock/real_time/threads:4", "BM_qrwlock_read_lock_unlock/real_time/threads:4", bench_table::clock_kind::real},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
