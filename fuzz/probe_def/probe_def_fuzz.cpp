// Command lines as user space writes them into "dynamic_events" and "uprobe_events" over a
// regular file of the name space, split into writes of chosen sizes. The first byte chooses
// the file, the second seeds the write sizes. Every write returns its count or an error the
// definitions can give, every error-log entry's caret lies within its command, the log keeps
// at most 8 entries, and truncating both files leaves no event, no event directory and
// nothing allocated behind.
#include <cstring>
#include <string>
#include <vector>

#include "../../kernel/trace/tests/trace_core_fixture.h"
#include "../../mm/tests/tmpfs_fixture.h"
#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>

#include "../../kernel/trace/trace_dynevent.h"
#include "../../kernel/trace/trace_uprobe_local.h"

namespace {

using trace_core_test::tracefs_mount;

void truncate(tracefs_mount &m, const char *path)
{
	struct file *f = m.open(path, O_WRONLY | O_TRUNC);
	FUZZ_CHECK_MSG(!IS_ERR(f), "truncating %s: %ld", path, IS_ERR(f) ? PTR_ERR(f) : 0L);
	tracefs_mount::close(f);
}

bool expected_error(ssize_t r)
{
	switch (r) {
	case -EINVAL: case -ENOENT: case -EEXIST: case -EBUSY: case -ENOMEM: case -E2BIG:
	case -ENAMETOOLONG: case -ENOTDIR: case -ELOOP: case -EACCES:
		return true;
	default:
		return false;
	}
}

// Each entry: "[time] <where>: error: <message>\n  Command: <command>\n<caret line>\n".
void check_error_log(tracefs_mount &m)
{
	std::string log = m.read("error_log");
	size_t entries = 0, pos = 0;
	for (;;) {
		size_t cmd = log.find("\n  Command: ", pos);
		if (cmd == std::string::npos)
			break;
		size_t end = log.find('\n', cmd + 1);
		FUZZ_CHECK(end != std::string::npos);
		size_t len = end - (cmd + 12);
		size_t caret_end = log.find('\n', end + 1);
		FUZZ_CHECK(caret_end != std::string::npos);
		size_t spaces = caret_end - (end + 1) - 1;
		FUZZ_CHECK_MSG(log[caret_end - 1] == '^' && spaces >= 11, "caret line at %zu", end);
		FUZZ_CHECK_MSG(spaces - 11 <= len, "caret %zu past a command of %zu", spaces - 11, len);
		entries++;
		pos = caret_end;
	}
	FUZZ_CHECK_MSG(entries <= 8, "%zu entries", entries);
}

void one_input(const uint8_t *data, size_t size)
{
	tracefs_mount m;
	const char *path = data[0] & 1 ? "dynamic_events" : "uprobe_events";
	unsigned seed = data[1] | 1u;
	const uint8_t *payload = data + 2;
	size_t left = size - 2;
	fuzz::heap_watch watch;
	struct file *f = m.open(path, O_WRONLY);
	FUZZ_CHECK(!IS_ERR(f));
	while (left) {
		seed = seed * 1103515245u + 12345u;
		size_t n = 1 + (seed >> 16) % 120;
		if (n > left)
			n = left;
		loff_t pos = 0;
		ssize_t r = kernel_write(f, payload, n, &pos);
		FUZZ_CHECK_MSG((r >= 0 && (size_t)r <= n) || expected_error(r), "%s: %zd for %zu bytes", path, r, n);
		size_t step = r > 0 ? (size_t)r : n;
		payload += step;
		left -= step;
	}
	tracefs_mount::close(f);
	check_error_log(m);
	truncate(m, "uprobe_events");
	truncate(m, "dynamic_events");
	truncate(m, "error_log");
	FUZZ_CHECK(list_empty(&dyn_event_list));
	FUZZ_CHECK(m.read("dynamic_events").empty());
	flush_delayed_fput();
	rcu_barrier();
	flush_scheduled_work();
	watch.check();
}

void make_probed_file()
{
	// The root is a tmpfs: its pages are charged as the boot sets the charge up.
	tmpfs_test::tmpfs_up();
	struct file *file = filp_open("/probed", O_CREAT | O_RDWR, 0755);
	FUZZ_CHECK(!IS_ERR(file));
	std::string words(8192, '\0');
	for (size_t i = 0; i < words.size(); i += 4)
		memcpy(&words[i], "\x1f\x20\x03\xd5", 4);
	loff_t pos = 0;
	FUZZ_CHECK(kernel_write(file, words.data(), words.size(), &pos) == (ssize_t)words.size());
	__fput_sync(file);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		tracefs_mount m;
		FUZZ_CHECK(dynevent_init() == 0);
		FUZZ_CHECK(uprobe_trace_init() == 0);
		make_probed_file();
		// What the first definitions make for good (the events tree, a group directory's
		// first use, the error log's records) exists before the watch starts.
		m.write("uprobe_events", "p:g/e /probed:0x10 a=%x0 s=+0(%x1):string\n");
		m.write("uprobe_events", "p:g/e /probed:0x10 a=%x0 s=+0(%x1):string\n");
		truncate(m, "uprobe_events");
		// A line that does not end within the reader's page is refused whole.
		std::string long_line(5000, 'p');
		FUZZ_CHECK(m.write("uprobe_events", long_line) == -EINVAL);
		FUZZ_CHECK(m.read("uprobe_events").empty());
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
