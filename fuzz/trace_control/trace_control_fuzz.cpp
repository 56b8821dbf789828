// Bytes as user space writes them into the trace core's writable files, split across
// writes of chosen sizes, and into the line reader of the dynamic-event files. The first
// byte chooses the file, the second seeds the write sizes. Every write returns its count or
// an error its file lists; an option word changes only in the bit the file names; sizes
// and tables change only when the write succeeds; the error log keeps at most 8 entries;
// and once the state is put back, nothing the input made is left allocated.
#include <cstring>
#include <string>
#include <vector>

#include "../../kernel/trace/tests/trace_core_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>

namespace {

using trace_core_test::tracefs_mount;

struct target {
	const char *path;
	std::vector<long> errors; // besides the count
};

const std::vector<target> targets = {
	{"current_tracer", {-EINVAL, -EBUSY}},
	{"tracing_cpumask", {-EINVAL, -EOVERFLOW, -ERANGE}},
	{"trace_options", {-EINVAL, -ENOMEM}},
	{"options/overwrite", {-EINVAL, -ERANGE}},
	{"options/annotate", {-EINVAL, -ERANGE}},
	{"options/record-tgid", {-EINVAL, -ERANGE, -ENOMEM}},
	{"options/test_nop_refuse", {-EINVAL, -ERANGE}},
	{"options/test_nop_accept", {-EINVAL, -ERANGE}},
	{"buffer_size_kb", {-EINVAL, -ERANGE, -ENOMEM}},
	{"per_cpu/cpu2/buffer_size_kb", {-EINVAL, -ERANGE, -ENOMEM}},
	{"free_buffer", {}},
	{"trace_marker", {-EBADF}},
	{"trace_marker_raw", {-EINVAL, -EBADF}},
	{"trace_clock", {-EINVAL}},
	{"tracing_on", {-EINVAL, -ERANGE}},
	{"buffer_percent", {-EINVAL, -ERANGE}},
	{"error_log", {}},
	{"tracing_thresh", {-EINVAL, -ERANGE}},
	{"saved_cmdlines_size", {-EINVAL, -ERANGE, -ENOMEM}},
};

// The buffers stay small: every size the input may leave behind is put back to this.
constexpr const char *kSizeKb = "8";

unsigned long sizes[4];
u32 option_bits_of(const std::string &) { return global_trace_array.option_bits; }

int lines_seen;
int count_line(int argc, char **argv)
{
	FUZZ_CHECK(argc > 0 && argv[0] && argv[argc] == nullptr);
	lines_seen++;
	return 0;
}

void restore(tracefs_mount &m)
{
	for (int cpu = 0; cpu < 4; cpu++)
		m.write("per_cpu/cpu" + std::to_string(cpu) + "/buffer_size_kb", kSizeKb);
	m.write("saved_cmdlines_size", "128");
	m.write("trace_clock", "local");
	m.write("tracing_cpumask", "f");
	m.write("tracing_on", "1");
	m.write("tracing_thresh", "0");
	m.write("buffer_percent", "50");
	m.write("current_tracer", "nop");
	m.write("options/test_nop_accept", "0");
	global_trace_array.option_bits = TRACE_DEFAULT_FLAGS | (global_trace_array.option_bits & TRACE_ITER_RECORD_TGID);
	trace_option_set(&global_trace_array, TRACE_ITER_OVERWRITE, 1);
	struct file *f = m.open("error_log", O_WRONLY | O_TRUNC);
	FUZZ_CHECK(!IS_ERR(f));
	tracefs_mount::close(f);
	m.drain();
}

void one_input(const uint8_t *data, size_t size)
{
	tracefs_mount m;
	// Anything allocated once for good (the tgid table) exists before the watch starts.
	fuzz::heap_watch watch;
	const uint8_t which = data[0];
	unsigned seed = data[1] | 1u;
	const uint8_t *payload = data + 2;
	size_t left = size - 2;
	if (which == 0xff) {
		// The dynamic-event line reader, fed from a kernel buffer playing user memory.
		lines_seen = 0;
		static char window[6000];
		constexpr unsigned long kUserBuf = 0x20000000;
		memcpy(window, payload, left);
		host_user_window(kUserBuf, window, sizeof(window));
		loff_t pos = 0;
		ssize_t r = trace_run_command_lines(nullptr, (const char __user *)kUserBuf, left, &pos, count_line);
		FUZZ_CHECK_MSG(r == (ssize_t)left || r == -EINVAL, "line reader returned %zd for %zu bytes", r, left);
	} else {
		const target &t = targets[which % targets.size()];
		struct file *f = m.open(t.path, O_WRONLY);
		FUZZ_CHECK_MSG(!IS_ERR(f), "open %s: %ld", t.path, PTR_ERR(f));
		while (left) {
			seed = seed * 1103515245u + 12345u;
			size_t n = 1 + (seed >> 16) % 80;
			if (n > left)
				n = left;
			u32 bits_before = option_bits_of(t.path);
			for (int c = 0; c < 4; c++)
				sizes[c] = global_trace_array.trace_buf.cpu_state[c].size_bytes;
			std::string before_size = m.read("saved_cmdlines_size");
			loff_t pos = 0;
			ssize_t r = kernel_write(f, payload, n, &pos);
			bool listed = r == (ssize_t)n || (r == 1 && (!strcmp(t.path, "tracing_on") || !strcmp(t.path, "buffer_percent")));
			for (long e : t.errors)
				listed = listed || r == e;
			// A core option file and the option word: at most one bit moves, and only
			// the bit of the option the file names.
			u32 moved = bits_before ^ global_trace_array.option_bits;
			FUZZ_CHECK_MSG(listed, "%s: %zd for %zu bytes", t.path, r, n);
			FUZZ_CHECK_MSG((moved & (moved - 1)) == 0, "%s moved option bits %#x", t.path, moved);
			if (!strncmp(t.path, "options/", 8) && strncmp(t.path, "options/test_nop", 16)) {
				for (int i = 0; i < TRACE_OPT_COUNT; i++)
					if (moved == (1U << i))
						FUZZ_CHECK(!strcmp(t.path + 8, trace_option_names[i]));
			}
			if (r < 0) {
				for (int c = 0; c < 4; c++)
					FUZZ_CHECK_MSG(sizes[c] == global_trace_array.trace_buf.cpu_state[c].size_bytes,
						       "%s failed but cpu %d resized", t.path, c);
				FUZZ_CHECK(before_size == m.read("saved_cmdlines_size"));
			}
			FUZZ_CHECK(global_trace_array.err_count <= 8);
			payload += n;
			left -= n;
		}
		tracefs_mount::close(f);
	}
	restore(m);
	// A kernel task's last fput hands the file to a work item.
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	// The simulated machine a test binary's environment starts before its first test.
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		tracefs_mount m;
		m.write("buffer_size_kb", kSizeKb);
		// The tgid table is allocated at its first use and kept for good, and so is what a
		// ring keeps from its first resize of one CPU.
		m.write("options/record-tgid", "1");
		m.write("options/record-tgid", "0");
		for (int cpu = 0; cpu < 4; cpu++) {
			std::string file = "per_cpu/cpu" + std::to_string(cpu) + "/buffer_size_kb";
			m.write(file, "920");
			m.write(file, kSizeKb);
		}
		restore(m);
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 6000)
		return -1;
	vfs_test::run_in_task([&] { one_input(data, size); });
	return 0;
}
