// The end of an input that mounted a volume on a memory disk, for the targets that count what
// an input takes. What the input left dirty (an error recorded in the superblock) is written
// first, since a dirty page stays in the device's cache until written back; then the cache
// is dropped. A mount's workqueue has a rescuer thread, released by its own exit after the
// unmount stopped it, and its records are freed a grace period and a switch later (on a
// loaded host, many switches later): the wait for the objects and pages to come back is
// bounded by time, short of the fuzzer's own time-out, so that a true leak is reported as one.
// The runs of one input (two lenient, one strict at the most) share that time-out, so each
// waits part of it.
// A kernel cache that grows once for good, the first time some path uses it, is no leak of the
// input that happened to take that path first: a caller may ask for a lenient watch, whose
// mismatch is only reported back (false), and run the input again, ending under a strict
// watch, where a leak of the input itself shows once more.
#pragma once

#include <chrono>

#include "fuzz_kernel.h"

#include <ombri/blkdev.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/swap.h>
#include <ombri/task.h>
#include <ombri/workqueue.h>

namespace fuzz {

// How one run of an input is judged: not at all (the set-up's runs), leniently (a mismatch
// is only reported back), or strictly (a mismatch is a finding).
enum watch_mode { unwatched, lenient, strict };

// An input's judged runs. A run that leaves more in use is run again, to a third, strict run
// at the most: a cache that grows for good the first time a path uses it (on each CPU it
// runs on, for a per-CPU one) is no leak of the input; a leak of the input shows every time.
// one(mode) runs the input once and answers whether it gave back all it took; run(fn) runs
// fn as the target's fixture runs its work.
template <typename Run, typename One> void judged_block_runs(Run run, One one)
{
	bool clean = false;
	for (int i = 0; i < 2 && !clean; i++)
		run([&] { clean = one(lenient); });
	if (!clean)
		run([&] { one(strict); });
}

inline bool settle_block_input(struct block_device *bdev, int threads_before, heap_watch *watch, bool strict = true)
{
	sync_blockdev(bdev);
	invalidate_bdev(bdev);
	lru_add_drain_all();
	invalidate_bdev(bdev);
	// The runs of an input together stay within settle_seconds.
	auto end = std::chrono::steady_clock::now() +
		   std::chrono::seconds(strict ? settle_seconds / 2 : settle_seconds / 4);
	while (READ_ONCE(nr_threads) > threads_before && std::chrono::steady_clock::now() < end)
		yield();
	for (int i = 0; i < 4 || (watch && !watch->settled() && std::chrono::steady_clock::now() < end); i++) {
		yield();
		rcu_barrier();
		flush_scheduled_work();
	}
	if (!watch)
		return true;
	bool clean = watch->settled();
	if (clean || strict)
		watch->check();
	else
		watch->discard();
	delete watch;
	return clean;
}

} // namespace fuzz
