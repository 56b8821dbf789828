// Words as user space writes them into "set_event" and "set_event_pid", split across writes
// of chosen sizes, and the pid-list builder on its own. The first byte chooses the target,
// the second seeds the write sizes. Every write consumes part of its bytes or fails with
// -EINVAL, and a failed write changes neither listing. The builder, fed from user memory
// with an old set, returns what it consumed or -EINVAL, keeps every old pid, lists only
// pids below its limit, and leaves nothing allocated once its sets are freed. (Through the
// files, enabling events and attaching the pid probes re-makes the probe arrays of
// tracepoints that keep other probes: new allocations that are no leak, so the heap is
// watched around the builder alone.)
#include <cstring>
#include <string>

#include "../../kernel/trace/tests/trace_core_fixture.h"
#include "fuzz_kernel.h"

#include <asm/uaccess.h>
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/vmalloc.h>
#include <ombri/workqueue.h>

namespace {

using trace_core_test::tracefs_mount;

void truncate(tracefs_mount &m, const char *path)
{
	struct file *f = m.open(path, O_WRONLY | O_TRUNC);
	FUZZ_CHECK(!IS_ERR(f));
	tracefs_mount::close(f);
}

void builder_input(const uint8_t *payload, size_t left)
{
	static char window[4096];
	constexpr unsigned long kUserBuf = 0x20000000;
	memcpy(window, payload, left);
	host_user_window(kUserBuf, window, sizeof(window));
	fuzz::heap_watch watch;
	struct pid_filter *old = nullptr;
	ssize_t r = pid_filter_write(nullptr, &old, (const char __user *)"", 0);
	FUZZ_CHECK(r == 0 && !old);
	// An old set of {3, 7}, built from kernel text placed in the window's tail.
	memcpy(window + 4000, "3 7", 3);
	r = pid_filter_write(nullptr, &old, (const char __user *)(kUserBuf + 4000), 3);
	FUZZ_CHECK(r == 3 && old);
	struct pid_filter *set = (struct pid_filter *)0x1;
	r = pid_filter_write(old, &set, (const char __user *)kUserBuf, left);
	FUZZ_CHECK_MSG((r >= 0 && (size_t)r <= left) || r == -EINVAL, "builder returned %zd for %zu bytes", r, left);
	if (r < 0) {
		FUZZ_CHECK(set == (struct pid_filter *)0x1);
	} else {
		FUZZ_CHECK(set && set != (struct pid_filter *)0x1);
		FUZZ_CHECK(pid_filter_has(set, 3) && pid_filter_has(set, 7));
		FUZZ_CHECK(!pid_filter_has(set, set->pid_max) && !pid_filter_has(set, -1));
		pid_filter_free(set);
	}
	pid_filter_free(old);
	host_user_window(0, nullptr, 0);
	// The bitmaps' mappings are released lazily; purge them before counting.
	vm_unmap_aliases();
	watch.check();
}

void file_input(tracefs_mount &m, const char *path, unsigned seed, const uint8_t *payload, size_t left)
{
	struct file *f = m.open(path, O_WRONLY);
	FUZZ_CHECK(!IS_ERR(f));
	while (left) {
		seed = seed * 1103515245u + 12345u;
		size_t n = 1 + (seed >> 16) % 200;
		if (n > left)
			n = left;
		std::string events_before = m.read("set_event"), pids_before = m.read("set_event_pid");
		loff_t pos = 0;
		ssize_t r = kernel_write(f, payload, n, &pos);
		FUZZ_CHECK_MSG((r >= 0 && (size_t)r <= n) || r == -EINVAL, "%s: %zd for %zu bytes", path, r, n);
		if (r < 0) {
			FUZZ_CHECK(events_before == m.read("set_event"));
			FUZZ_CHECK(pids_before == m.read("set_event_pid"));
		}
		// A write that consumed nothing is not repeated: the rest of it is skipped.
		size_t step = r > 0 ? (size_t)r : n;
		payload += step;
		left -= step;
	}
	tracefs_mount::close(f);
	truncate(m, "set_event");
	truncate(m, "set_event_pid");
}

void one_input(const uint8_t *data, size_t size)
{
	tracefs_mount m;
	switch (data[0] % 3) {
	case 0: file_input(m, "set_event", data[1] | 1u, data + 2, size - 2); break;
	case 1: file_input(m, "set_event_pid", data[1] | 1u, data + 2, size - 2); break;
	default: builder_input(data + 2, size - 2); break;
	}
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		tracefs_mount m;
		// What the first writes allocate for good (the expanded buffers, the command-line
		// recorder's table) exists before the watch starts.
		m.write("buffer_size_kb", "8");
		m.write("set_event", "sched:sched_switch");
		m.write("set_event_pid", "1");
		truncate(m, "set_event");
		truncate(m, "set_event_pid");
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 4000)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
