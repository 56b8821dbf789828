// What every fuzz target shares: the kernel's state set up once per fuzzing process, the
// silenced console, and the checks that run after each input. A broken invariant aborts,
// which libFuzzer reports as a crash and keeps the input.
//
// Include after the host headers a target needs and before the kernel's.
#ifndef FUZZ_HARNESS_FUZZ_KERNEL_H
#define FUZZ_HARNESS_FUZZ_KERNEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <ombri/types.h>

namespace fuzz {

[[noreturn]] void fail(const char *file, int line, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// An invariant that must hold after the kernel has seen the input.
#define FUZZ_CHECK(cond)                                                 \
	do {                                                             \
		if (!(cond))                                             \
			::fuzz::fail(__FILE__, __LINE__, "%s", #cond);   \
	} while (0)
#define FUZZ_CHECK_MSG(cond, ...)                                        \
	do {                                                             \
		if (!(cond))                                             \
			::fuzz::fail(__FILE__, __LINE__, __VA_ARGS__);   \
	} while (0)

// Nothing reaches a console: a log line per input would cost more than the parsing, and a
// console that the input itself names (an early UART) is never written. The log buffer
// still records every message. Call again after input that may change the levels.
void quiet_console();

// No console at all, as at the start of boot, so that an early console registers as it does
// on the phone (the host's own console would make it too late for one).
void drop_consoles();

// The machine's RAM as the page allocator and SLUB see it after boot: set up on the first
// call, the same state returned on every later one.
void boot_slab();

// For a target whose machine is set up by a test fixture (which boots the allocators
// itself): only the watching of allocations that heap_watch needs.
void watch_allocations();

// How long the judged runs of one input may wait, together, for what background threads
// release after it (a workqueue's rescuer exiting, RCU callbacks, deferred work): well over
// what an idle host needs (under a second) so that a host loaded several times over (a full
// parallel test run beside other builds) does not turn a late free into a finding, and short
// of the runner's per-input time-out (HANG_S in tools/fuzz-run, 90 s), so that a true leak is
// reported as one. A target that runs an input up to three times (two lenient runs and a
// strict one) gives each lenient run a quarter and the strict one half.
constexpr int settle_seconds = 72;

// Watches the slab allocator and the page allocator across one input: every object
// allocated while it is open must be freed by the time check() runs, unless as many objects
// from before it opened were freed in their place, and the pages outside the free lists and
// slabs must be as many as before.
class heap_watch {
public:
	heap_watch();
	~heap_watch();
	void check();
	// As many pages and objects in use as when the watch opened: an input whose last frees
	// happen later (a finished thread's records, released a grace period and a switch after
	// its exit) waits for this, a bounded number of rounds, before it checks.
	bool settled() const;
	// Closes the watch without judging it.
	void discard();

	// One read of the page counts: the pages in use are those neither free, in a slab
	// (large kmalloc blocks count as slab), on a CPU's page list nor in the kernel's own
	// tables; the rest only explain a mismatch.
	struct pages_read {
		long total, free, slab, lists, tables;
		long file, anon, vmalloc, percpu;
		long in_use() const { return total - free - slab - lists - tables; }
	};

private:
	// How many more nodes the radix-tree preload reserves hold than when the watch opened
	// (reserved_before_).
	size_t reserve_growth() const;
	unsigned long reserved_before_ = 0;
	pages_read before_;
	bool checked_ = false;
};

// Early boot before any allocator but memblock: [base, base + size) of the RAM window is
// all the memory there is. The window is mapped once; the memblock tables start afresh at
// every call, as they do at every boot.
void boot_memblock(phys_addr_t base, size_t size);

// The bytes of a fuzz input as a NUL-terminated string of at most max - 1 characters (the
// input stops at its first NUL), in a buffer of exactly that length, so that a read or
// write past the terminator is caught.
class text_input {
public:
	text_input(const uint8_t *data, size_t size, size_t max = SIZE_MAX);
	~text_input();
	text_input(const text_input &) = delete;
	text_input &operator=(const text_input &) = delete;
	char *str() { return buf_; }
	size_t len() const { return len_; }
	// The pointer lies within the text or at its terminator.
	bool owns(const char *p) const { return p >= buf_ && p <= buf_ + len_; }

private:
	char *buf_;
	size_t len_;
};

// Every file of the corpus directories named on the fuzzer's command line whose size lies in
// [min, max], for a target that runs its seeds once before fuzzing (what the first use of a
// path makes for good is then no input's leak).
void for_each_seed(int argc, char **argv, size_t min, size_t max,
		   const std::function<void(std::vector<uint8_t> &bytes)> &fn);

} // namespace fuzz

#endif
