// Filter expressions compiled against an event with a field of every kind, and trigger
// commands written to its trigger file. The first byte chooses between the two, the second
// seeds the records. A compilation returns 0 or an error of the filter table; an accepted
// program only branches forward and, run on random records, ends with 0 or 1; a report's
// caret lies within the expression; a trigger write returns its count or an error its
// file lists, and leaves the listing unchanged when it fails; nothing stays allocated once
// the filter is freed or the triggers are removed.
#include <cstring>
#include <string>

#include "../../kernel/trace/tests/trace_core_fixture.h"
#include "fuzz_kernel.h"

#include "../../kernel/trace/trace_events_filter.h"
#include <ombri/errno.h>
#include <ombri/file.h>
#include <ombri/rcupdate.h>
#include <ombri/workqueue.h>

struct fuzz_three {
	char b[3];
};

#define TRACE_EVENT_CREATE
#undef TRACE_SYSTEM
#define TRACE_SYSTEM fuzz
#include <ombri/trace_event_define.h>

TRACE_EVENT(fuzz_all,
	TP_PROTO(u8 a, s16 b, u32 c, s64 d, const char *str),
	TP_ARGS(a, b, c, d, str),
	TP_STRUCT__entry(
		__field(u8, a)
		__field(s16, b)
		__field(u32, c)
		__field(s64, d)
		__array(char, name, 16)
		__string(str, str)
		__field(const char *, ptr)
		__field_struct(struct fuzz_three, three)
	),
	TP_fast_assign(
		__entry->a = a;
		__entry->b = b;
		__entry->c = c;
		__entry->d = d;
		memset(__entry->name, 'n', 15);
		__entry->name[15] = '\0';
		__assign_str(str, str);
		__entry->ptr = str;
		memset(&__entry->three, 0, sizeof(__entry->three));
	),
	TP_printk("a=%u", __entry->a));

namespace {

using trace_core_test::tracefs_mount;

const std::string trig = "events/fuzz/fuzz_all/trigger";

// Records with random field values; the strings point into the record.
struct fuzz_record {
	struct trace_event_raw_fuzz_all raw;
	char area[24];
};

void random_record(fuzz_record *r, unsigned *seed)
{
	unsigned char *p = (unsigned char *)r;
	for (size_t i = 0; i < sizeof(*r); i++) {
		*seed = *seed * 1103515245u + 12345u;
		p[i] = (unsigned char)(*seed >> 16);
	}
	// A location word and a pointer that stay inside the record, and NUL-ended strings.
	r->area[sizeof(r->area) - 1] = '\0';
	r->raw.name[15] = '\0';
	u32 off = (u32)offsetof(fuzz_record, area), len = (u32)strlen(r->area) + 1;
	u32 loc = (len << 16) | off;
	memcpy((char *)&r->raw + 40, &loc, 4);
	r->raw.ptr = r->area;
}

void filter_input(tracefs_mount &m, const char *expr, unsigned seed)
{
	fuzz::heap_watch watch;
	struct event_filter *filter = nullptr;
	int ret = event_filter_create(nullptr, &event_fuzz_all, expr, true, &filter);
	FUZZ_CHECK_MSG(ret == 0 || ret == -EINVAL || ret == -1 || ret == -2 || ret == -3, "compile returned %d", ret);
	if (ret) {
		FUZZ_CHECK(filter && !filter->prog);
		// The report: the expression, then a caret line within it or an error number.
		std::string text = filter->text ? filter->text : "";
		FUZZ_CHECK(text.compare(0, strlen(expr), expr) == 0);
		std::string rest = text.substr(strlen(expr));
		size_t caret = rest.find('^');
		if (rest.compare(0, 8, "\nError: ") != 0) {
			FUZZ_CHECK_MSG(caret != std::string::npos && caret - 1 <= strlen(expr), "report %s", text.c_str());
			bool known = false;
			for (int code = 1; filter_error_texts[code]; code++)
				known |= rest.find(std::string("\nparse_error: ") + filter_error_texts[code] + "\n") !=
					 std::string::npos;
			FUZZ_CHECK_MSG(known, "report %s", text.c_str());
		}
	} else {
		struct filter_step *prog = filter->prog;
		int n = 0;
		while (prog[n].term)
			n++;
		for (int i = 0; i < n; i++) {
			FUZZ_CHECK_MSG(prog[i].target > i && prog[i].target <= n + 1, "step %d branches to %d", i,
				       prog[i].target);
			FUZZ_CHECK(prog[i].branch_on == 0 || prog[i].branch_on == 1);
		}
		FUZZ_CHECK(prog[n].target == 1 && !prog[n + 1].term && prog[n + 1].target == 0);
		for (int k = 0; k < 8; k++) {
			fuzz_record r;
			random_record(&r, &seed);
			int m = filter_match_preds(filter, &r);
			FUZZ_CHECK(m == 0 || m == 1);
		}
	}
	event_filter_free(filter);
	// A failed compilation is logged in the global array's error log: clear it.
	struct file *f = m.open("error_log", O_WRONLY | O_TRUNC);
	FUZZ_CHECK(!IS_ERR(f));
	tracefs_mount::close(f);
	flush_delayed_fput();
	rcu_barrier();
	watch.check();
}

void trigger_input(tracefs_mount &m, const std::string &cmd)
{
	std::string before = m.read(trig);
	ssize_t r = m.write(trig, cmd);
	bool listed = r == (ssize_t)cmd.size() || r == -EINVAL || r == -EEXIST || r == -ENOENT || r == -1 ||
		      r == -2 || r == -3 || (r == 0 && cmd.empty());
	FUZZ_CHECK_MSG(listed, "trigger write returned %zd", r);
	if (r < 0)
		FUZZ_CHECK(before == m.read(trig));
	trace_fuzz_all(1, 2, 3, 4, "s");
	// Remove whatever the command left: one trigger of each type at most.
	for (const char *undo : { "!traceon", "!stacktrace", "!enable_event:fuzz:fuzz_all",
				  "!disable_event:fuzz:fuzz_all" })
		m.write(trig, undo);
	FUZZ_CHECK(m.read(trig).compare(0, 21, "# Available triggers:") == 0);
	m.write("tracing_on", "1");
	m.drain();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	vfs_test::run_in_task([] {
		tracefs_mount m;
		m.write("buffer_size_kb", "8");
		m.write(trig, "traceon");
		m.write(trig, "!traceon");
		m.read("error_log");
		m.drain();
	});
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 3000)
		return -1;
	fuzz::text_input text(data + 2, size - 2, 4096);
	vfs_test::run_in_task([&] {
		if (data[0] & 1) {
			tracefs_mount m;
			fuzz::heap_watch watch;
			trigger_input(m, text.str());
			flush_delayed_fput();
			rcu_barrier();
			flush_scheduled_work();
			watch.check();
		} else {
			tracefs_mount m;
			filter_input(m, text.str(), data[1] | 1u);
		}
	});
	return 0;
}
