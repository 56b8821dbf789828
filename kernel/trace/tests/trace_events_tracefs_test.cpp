// The events' tracefs files: formats, listings, enabling by word and by file, the system
// records behind the directories, pid sets with their listing and their verdicts on the
// scheduler's tracepoints, and the word reader of the word-list files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trace_core_fixture.h"

#include <asm/uaccess.h>
#include <ombri/errno.h>
#include <ombri/pid.h>
#include <ombri/ring_buffer.h>
#include <ombri/sched.h>
#include <ombri/slab.h>

#include "../trace_events_filter.h"

struct evtest_three {
	char b[3];
};

#define TRACE_EVENT_CREATE
#undef TRACE_SYSTEM
#define TRACE_SYSTEM evtest
#include <ombri/trace_event_define.h>

// One field of each kind a filter tells apart.
TRACE_EVENT(evtest_all,
	TP_PROTO(u8 a, s16 b, u32 c, s64 d, const char *name, const char *str, const char *ptr),
	TP_ARGS(a, b, c, d, name, str, ptr),
	TP_STRUCT__entry(
		__field(u8, a)
		__field(s16, b)
		__field(u32, c)
		__field(s64, d)
		__array(char, name, 16)
		__string(str, str)
		__field(const char *, ptr)
		__field_struct(struct evtest_three, three)
	),
	TP_fast_assign(
		__entry->a = a;
		__entry->b = b;
		__entry->c = c;
		__entry->d = d;
		snprintf(__entry->name, 16, "%s", name);
		__assign_str(str, str);
		__entry->ptr = ptr;
		memset(&__entry->three, 0, sizeof(__entry->three));
	),
	TP_printk("a=%u b=%d c=%u d=%lld name=%s str=%s", __entry->a, __entry->b, __entry->c,
		  (long long)__entry->d, __entry->name, __get_str(str)));

TRACE_EVENT(evtest_small,
	TP_PROTO(int v),
	TP_ARGS(v),
	TP_STRUCT__entry(__field(int, v)),
	TP_fast_assign(__entry->v = v;),
	TP_printk("v=%d", __entry->v));

// The scheduler's tracepoints, declared by hand: this file makes its own events.
DECLARE_TRACE(sched_switch, TP_PROTO(bool preempt, struct task_struct *prev, struct task_struct *next),
	      TP_ARGS(preempt, prev, next));
DECLARE_TRACE(sched_process_fork, TP_PROTO(struct task_struct *parent, struct task_struct *child),
	      TP_ARGS(parent, child));
DECLARE_TRACE(sched_process_free, TP_PROTO(struct task_struct *p), TP_ARGS(p));

using trace_core_test::tracefs_mount;
using vfs_test::run_in_task;

namespace {

// An event nobody can enable: its class has no registration function, so it has no type,
// no "enable" and no "id", and it is not listed.
int noreg_define_fields(struct trace_event_call *call) { return 0; }
struct trace_event_class noreg_class = {
	.system = "evnoreg",
	.probe = nullptr,
	.perf_probe = nullptr,
	.reg = nullptr,
	.define_fields = noreg_define_fields,
	.get_fields = nullptr,
	.fields = LIST_HEAD_INIT(noreg_class.fields),
	.raw_init = nullptr,
};
char noreg_fmt[] = "\"nothing\"";
struct trace_event_call noreg_call;

void add_noreg()
{
	static bool added;
	if (added)
		return;
	added = true;
	noreg_call.class_ = &noreg_class;
	noreg_call.name = "evtest_noreg";
	noreg_call.print_fmt = noreg_fmt;
	INIT_LIST_HEAD(&noreg_call.list);
	ASSERT_EQ(trace_add_event_call(&noreg_call), 0);
}

const std::string ev = "events/evtest/evtest_small/";

std::string listing_without(const std::string &text, const std::string &line)
{
	return text.find(line) == std::string::npos ? "absent" : "present";
}

// A task record the tracepoints read: only its pid, name and priority matter here.
struct fake_task {
	struct task_struct *t;
	explicit fake_task(int pid)
	{
		t = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
		t->pid = pid;
		t->tgid = pid;
		t->prio = 120;
		snprintf(t->comm, sizeof(t->comm), "task%d", pid);
	}
	~fake_task() { kfree(t); }
};

std::string enable_of(tracefs_mount &m, const std::string &event) { return m.read("events/" + event + "/enable"); }

} // namespace

namespace {

// mkdir and rmdir in "instances" as the system calls make them, with the parent locked.
int instance_dir_op(const char *name, bool make)
{
	struct inode *dir = instances_dir->d_inode;
	inode_lock_nested(dir, I_MUTEX_PARENT);
	struct dentry *d = lookup_one_len(name, instances_dir, (int)strlen(name));
	int ret;
	if (IS_ERR(d)) {
		ret = (int)PTR_ERR(d);
	} else {
		if (make) {
			ret = vfs_mkdir(dir, d, 0755);
		} else if (!d->d_inode) {
			ret = -ENOENT;
		} else {
			inode_lock(d->d_inode);
			ret = dir->i_op->rmdir(dir, d);
			inode_unlock(d->d_inode);
			if (!ret)
				d_delete(d);
		}
		dput(d);
	}
	inode_unlock(dir);
	return ret;
}

bool contains(const std::vector<std::string> &names, const std::string &name)
{
	for (auto &n : names)
		if (n == name)
			return true;
	return false;
}

} // namespace

// Runs first: the global array has not been expanded yet.
TEST(Instances, MakeUseAndRemove)
{
	run_in_task([] {
		tracefs_mount m;
		EXPECT_EQ(m.read("buffer_size_kb"), "7 (expanded: 1408)\n");
		ASSERT_EQ(m.write("options/event-fork", "1"), 1);
		ASSERT_EQ(instance_dir_op("one", true), 0);
		EXPECT_EQ(instance_dir_op("one", true), -EEXIST);
		EXPECT_EQ(m.read("instances/one/buffer_size_kb"), "1408\n");
		EXPECT_EQ(m.read("buffer_size_kb"), "7 (expanded: 1408)\n");
		std::vector<std::string> options = m.list("instances/one/options");
		EXPECT_TRUE(contains(options, "overwrite"));
		EXPECT_TRUE(contains(options, "event-fork"));
		EXPECT_FALSE(contains(options, "trace_printk"));
		EXPECT_FALSE(contains(options, "printk-msg-only"));
		EXPECT_FALSE(contains(options, "record-cmd"));
		EXPECT_EQ(m.read("instances/one/options/event-fork"), "0\n");
		ASSERT_EQ(m.write("options/event-fork", "0"), 1);
		std::vector<std::string> top = m.list("instances/one");
		for (const char *name : { "set_event", "set_event_pid", "events", "trace", "trace_pipe", "tracing_on" })
			EXPECT_TRUE(contains(top, name)) << name;
		EXPECT_FALSE(contains(top, "available_events"));

		// The instance's events record into its own buffer only.
		m.drain();
		EXPECT_EQ(m.write("instances/one/set_event", "evtest:evtest_small"), 19);
		EXPECT_EQ(m.read("instances/one/events/evtest/evtest_small/enable"), "1\n");
		EXPECT_EQ(m.read("events/evtest/evtest_small/enable"), "0\n");
		trace_evtest_small(77);
		EXPECT_EQ(vfs_test::count_of(m.drain("instances/one/trace_pipe"), "evtest_small: v=77"), 1u);
		EXPECT_EQ(vfs_test::count_of(m.drain(), "evtest_small: v=77"), 0u);

		// Busy while a reader has its pipe open; fork following goes with the instance.
		ASSERT_EQ(m.write("instances/one/set_event_pid", "100"), 3);
		ASSERT_EQ(m.write("instances/one/options/event-fork", "1"), 1);
		struct file *pipe = m.open("instances/one/trace_pipe", O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(pipe));
		EXPECT_EQ(instance_dir_op("one", false), -EBUSY);
		EXPECT_EQ(m.read("instances/one/events/evtest/evtest_small/enable"), "1\n");
		tracefs_mount::close(pipe);
		EXPECT_EQ(instance_dir_op("one", false), 0);
		EXPECT_EQ(m.read("instances/one/trace"), "error -2");
		EXPECT_EQ(instance_dir_op("one", false), -ENOENT);
		fake_task parent(100), child(101);
		// With the instance freed, its probes must be gone too.
		trace_sched_process_fork(parent.t, child.t);
		trace_sched_process_free(child.t);
		trace_evtest_small(78);
		EXPECT_EQ(vfs_test::count_of(m.drain(), "evtest_small"), 0u);

		// The calls modules use.
		struct trace_array *tr = trace_array_create("two");
		ASSERT_FALSE(IS_ERR(tr));
		EXPECT_EQ(PTR_ERR(trace_array_create("two")), -EEXIST);
		EXPECT_EQ(m.read("instances/two/events/enable"), "0\n");
		EXPECT_EQ(trace_array_destroy(tr), 0);
		EXPECT_EQ(trace_array_destroy(tr), -ENODEV);
		EXPECT_EQ(trace_array_destroy(nullptr), -EINVAL);
		EXPECT_EQ(trace_array_destroy(top_trace_array()), -ENODEV);
		EXPECT_EQ(instance_dir_op("one", true), 0);
		EXPECT_EQ(m.read("instances/one/events/evtest/evtest_small/enable"), "0\n");
		EXPECT_EQ(instance_dir_op("one", false), 0);
	});
}

TEST(EventFiles, FormatIdAndHeaders)
{
	run_in_task([] {
		tracefs_mount m;
		std::string id = m.read("events/sched/sched_process_free/id");
		int type = atoi(id.c_str());
		EXPECT_GE(type, 18);
		EXPECT_EQ(m.read("events/sched/sched_process_free/format"),
			  "name: sched_process_free\n"
			  "ID: " + std::to_string(type) + "\n"
			  "format:\n"
			  "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
			  "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
			  "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
			  "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n"
			  "\n"
			  "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
			  "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n"
			  "\tfield:int prio;\toffset:28;\tsize:4;\tsigned:1;\n"
			  "\n"
			  "print fmt: \"comm=%s pid=%d prio=%d\", REC->comm, REC->pid, REC->prio\n");
		std::string all = m.read("events/evtest/evtest_all/format");
		EXPECT_NE(all.find("\tfield:__data_loc char[] str;\toffset:40;\tsize:4;\tsigned:0;\n"), std::string::npos)
			<< all;
		EXPECT_NE(all.find("\tfield:char name[16];\toffset:24;\tsize:16;\tsigned:0;\n"), std::string::npos)
			<< all;

		struct trace_seq *s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
		trace_seq_init(s);
		ring_buffer_print_page_header(s);
		EXPECT_EQ(m.read("events/header_page"), std::string(s->buffer, (size_t)trace_seq_used(s)));
		trace_seq_init(s);
		ring_buffer_print_entry_header(s);
		EXPECT_EQ(m.read("events/header_event"), std::string(s->buffer, (size_t)trace_seq_used(s)));
		kfree(s);

		// An event without registration: a format, but neither "enable" nor "id".
		add_noreg();
		EXPECT_EQ(m.read("events/evnoreg/evtest_noreg/format").substr(0, 39),
			  "name: evtest_noreg\nID: 0\nformat:\n\tfield");
		EXPECT_EQ(m.read("events/evnoreg/evtest_noreg/enable"), "error -2");
		EXPECT_EQ(m.read("events/evnoreg/evtest_noreg/id"), "error -2");
		std::string avail = m.read("available_events");
		EXPECT_NE(avail.find("\nsched:sched_switch\n"), std::string::npos);
		EXPECT_NE(avail.find("\nevtest:evtest_small\n"), std::string::npos);
		EXPECT_EQ(listing_without(avail, "evtest_noreg"), "absent");
		EXPECT_EQ(m.read("events/evnoreg/enable"), "?\n");
	});
}

TEST(EventFiles, SetEventWords)
{
	run_in_task([] {
		tracefs_mount m;
		struct {
			const char *word;
			ssize_t result;
			const char *switch_on, *wakeup_on, *small_on;
		} cases[] = {
			{ "sched:sched_switch", 18, "1\n", "0\n", "0\n" },
			{ "!sched:sched_switch", 19, "0\n", "0\n", "0\n" },
			{ "sched", 5, "1\n", "1\n", "0\n" },
			{ "!sched", 6, "0\n", "0\n", "0\n" },
			{ ":sched_switch", 13, "1\n", "0\n", "0\n" },
			{ "!*:sched_switch", 15, "0\n", "0\n", "0\n" },
			{ "*:sched_switch", 14, "1\n", "0\n", "0\n" },
			{ "!sched:", 7, "0\n", "0\n", "0\n" },
			{ "sched:*", 7, "1\n", "1\n", "0\n" },
			{ "!sched:*", 8, "0\n", "0\n", "0\n" },
			{ "evtest_small", 12, "0\n", "0\n", "1\n" },
			{ "!evtest:", 8, "0\n", "0\n", "0\n" },
			{ "nosuch:event", -EINVAL, "0\n", "0\n", "0\n" },
			{ "nosuch", -EINVAL, "0\n", "0\n", "0\n" },
		};
		for (auto &c : cases) {
			SCOPED_TRACE(c.word);
			EXPECT_EQ(m.write("set_event", c.word), c.result);
			EXPECT_EQ(enable_of(m, "sched/sched_switch"), c.switch_on);
			EXPECT_EQ(enable_of(m, "sched/sched_wakeup"), c.wakeup_on);
			EXPECT_EQ(enable_of(m, "evtest/evtest_small"), c.small_on);
		}
		// One word per write: the rest of the text is left for the next call.
		EXPECT_EQ(m.write("set_event", "sched:sched_switch evtest:evtest_small\n"), 19);
		EXPECT_EQ(m.read("set_event"), "sched:sched_switch\n");
		// A word of 127 characters is read (and matches nothing); one of 128 is refused.
		EXPECT_EQ(m.write("set_event", std::string(127, 'x')), -EINVAL);
		EXPECT_EQ(m.write("set_event", std::string(128, 'x')), -EINVAL);
		EXPECT_EQ(m.read("set_event"), "sched:sched_switch\n");
		EXPECT_EQ(m.write("set_event", "evtest:evtest_small"), 19);
		EXPECT_EQ(m.read("set_event"), "evtest:evtest_small\nsched:sched_switch\n");
		// A truncating open for writing disables every event, even with nothing written.
		struct file *f = m.open("set_event", O_WRONLY | O_TRUNC);
		ASSERT_FALSE(IS_ERR(f));
		tracefs_mount::close(f);
		EXPECT_EQ(m.read("set_event"), "");
		EXPECT_EQ(enable_of(m, "evtest/evtest_small"), "0\n");
	});
}

TEST(EventFiles, EnableFiles)
{
	run_in_task([] {
		tracefs_mount m;
		EXPECT_EQ(m.read("events/evtest/enable"), "0\n");
		EXPECT_EQ(m.write(ev + "enable", "1"), 1);
		EXPECT_EQ(m.read("events/evtest/enable"), "X\n");
		EXPECT_EQ(m.write("events/evtest/evtest_all/enable", "1\n"), 2);
		EXPECT_EQ(m.read("events/evtest/enable"), "1\n");
		EXPECT_EQ(m.read("events/enable"), "X\n");
		EXPECT_EQ(m.write(ev + "enable", "2"), -EINVAL);
		EXPECT_EQ(m.write("events/evtest/enable", "2"), -EINVAL);
		EXPECT_EQ(m.write("events/enable", "2"), -EINVAL);
		EXPECT_EQ(enable_of(m, "evtest/evtest_small"), "1\n");
		EXPECT_EQ(m.write("events/evtest/enable", "0"), 1);
		EXPECT_EQ(enable_of(m, "evtest/evtest_small"), "0\n");
		EXPECT_EQ(enable_of(m, "evtest/evtest_all"), "0\n");
		EXPECT_EQ(m.write("events/evtest/enable", "1"), 1);
		EXPECT_EQ(m.read("events/evtest/enable"), "1\n");
		EXPECT_EQ(m.write("events/enable", "0"), 1);
		EXPECT_EQ(m.read("events/enable"), "0\n");
		EXPECT_EQ(m.read("events/evtest/enable"), "0\n");

		// Held soft-disabled (as a trigger holds its target): "0*", then "1*" once on.
		struct trace_array *tr = top_trace_array();
		mutex_lock(&trace_event_mutex);
		struct trace_event_file *file = event_file_find(tr, "evtest", "evtest_small");
		ASSERT_NE(file, nullptr);
		ASSERT_EQ(event_file_enable_disable(file, 1, 1), 0);
		mutex_unlock(&trace_event_mutex);
		EXPECT_EQ(m.read(ev + "enable"), "0*\n");
		EXPECT_EQ(m.write(ev + "enable", "1"), 1);
		EXPECT_EQ(m.read(ev + "enable"), "1*\n");
		EXPECT_EQ(m.write(ev + "enable", "0"), 1);
		mutex_lock(&trace_event_mutex);
		event_file_enable_disable(file, 0, 1);
		mutex_unlock(&trace_event_mutex);
		EXPECT_EQ(m.read(ev + "enable"), "0\n");
	});
}

namespace {

const std::string all_filter = "events/evtest/evtest_all/filter";

// A record of evtest_all as the event writes it, its string in the dynamic area.
struct all_record {
	struct trace_event_raw_evtest_all raw;
	char area[32];
};

all_record make_record(u8 a, s16 b, u32 c, s64 d, const char *name = "", const char *str = "",
		       const char *ptr = "")
{
	all_record r;
	memset(&r, 0, sizeof(r));
	r.raw.a = a;
	r.raw.b = b;
	r.raw.c = c;
	r.raw.d = d;
	snprintf(r.raw.name, sizeof(r.raw.name), "%s", name);
	size_t n = strlen(str) + 1;
	u32 off = (u32)offsetof(all_record, area);
	memcpy(r.area, str, n);
	u32 loc = (u32)(n << 16) | off;
	memcpy((char *)&r + 40, &loc, 4);
	r.raw.ptr = ptr;
	return r;
}

// Compiles expr for evtest_all: the verdict on each record, or "error N" (the report's code).
std::string verdicts(const std::string &expr, const std::vector<all_record> &records)
{
	struct event_filter *filter = nullptr;
	int ret = event_filter_create(nullptr, &event_evtest_all, expr.c_str(), true, &filter);
	std::string out;
	if (ret) {
		std::string text = filter && filter->text ? filter->text : "";
		out = "error";
		for (int code = 1; filter_error_texts[code]; code++)
			if (text.find(std::string("parse_error: ") + filter_error_texts[code] + "\n") != std::string::npos)
				out = "error " + std::to_string(code);
	} else {
		for (auto &r : records)
			out += filter_match_preds(filter, (void *)&r) ? '1' : '0';
	}
	event_filter_free(filter);
	return out;
}

} // namespace

TEST(EventFilters, ProgramsOnRecords)
{
	run_in_task([] {
		tracefs_mount m;
		std::vector<all_record> abc = {
			make_record(1, 0, 0, 0), make_record(0, 2, 3, 0), make_record(0, 2, 0, 0),
			make_record(0, 0, 3, 0), make_record(1, 2, 3, 0), make_record(0, 0, 0, 0),
		};
		struct {
			const char *expr, *expected;
		} cases[] = {
			{ "a == 1 || b == 2 && c == 3", "110010" },
			{ "(a == 1 || b == 2) && c == 3", "010010" },
			{ "!(a == 1 || b == 2)", "000101" },
			{ "!(a == 1) && c == 3", "010100" },
			{ "!a == 1 && b == 2", "011000" },
			{ "a != 1 && b != 2", "000101" },
			{ "a == 1 && b == 2 || c == 3", "010110" },
			{ "((a == 1))", "100010" },
			{ "c & 2", "010110" },
			{ "c & 4", "000000" },
			{ "a == 1 & b == 2", "error 12" },
			{ "a == 1 | b == 2", "error 12" },
			{ "a == 1 b == 2", "error 12" },
			{ "a = 1", "error 1" },
			{ "zz == 1", "error 9" },
			{ "a == \"1\"", "error 7" },
			{ "name == 1", "error 6" },
			{ "str == 1", "error 6" },
			{ "name < \"x\"", "error 8" },
			{ "a ~ 1", "error 8" },
			{ "a == abc", "error 15" },
			{ "a == 0x", "error 10" },
			{ "three > 1", "error 8" },
			{ "three == 1", "error 8" },
			{ "(a == 1", "error 2" },
			{ "a == 1)", "error 3" },
			{ "name == \"abc", "error 4" },
			{ "a == 123456789012345678901234", "error 5" },
			// An operator with no term after it.
			{ "a == 1 || b == 2 && ", "error 13" },
			{ "a == 1 ||", "error 13" },
			{ "a == 1 && !", "error 13" },
		};
		for (auto &c : cases)
			EXPECT_EQ(verdicts(c.expr, abc), c.expected) << c.expr;

		// Widths and signedness.
		std::vector<all_record> wide = { make_record(255, -1, 0xffffffff, -5), make_record(0, 2, 7, -6) };
		EXPECT_EQ(verdicts("b < 0", wide), "10");
		EXPECT_EQ(verdicts("b == -1", wide), "10");
		EXPECT_EQ(verdicts("d >= -5", wide), "10");
		EXPECT_EQ(verdicts("d < -5", wide), "01");
		EXPECT_EQ(verdicts("c > 4294967294", wide), "10");
		EXPECT_EQ(verdicts("c <= 7", wide), "01");
		EXPECT_EQ(verdicts("a > 254", wide), "10");
		EXPECT_EQ(verdicts("a == 0xff", wide), "10");
		EXPECT_EQ(verdicts("c == 07", wide), "01");

		// Strings of each kind: fixed-size, dynamic and pointed to.
		std::vector<all_record> strs = { make_record(0, 0, 0, 0, "foobar", "foobar", "foobar"),
						 make_record(0, 0, 0, 0, "bar", "bar", "bar") };
		for (const char *field : { "name", "str", "ptr" }) {
			std::string f = field;
			EXPECT_EQ(verdicts(f + " == \"foobar\"", strs), "10") << f;
			EXPECT_EQ(verdicts(f + " != \"foobar\"", strs), "01") << f;
			EXPECT_EQ(verdicts(f + " ~ \"*bar\"", strs), "11") << f;
			EXPECT_EQ(verdicts(f + " ~ \"foo*\"", strs), "10") << f;
			EXPECT_EQ(verdicts(f + " ~ \"*ob*\"", strs), "10") << f;
			EXPECT_EQ(verdicts(f + " ~ \"f?o[a-z]*\"", strs), "10") << f;
		}
		std::vector<all_record> ends = { make_record(0, 0, 0, 0, "", "barfoo"), make_record(0, 0, 0, 0, "", "foo") };
		EXPECT_EQ(verdicts("str ~ \"*foo\"", ends), "11");
		EXPECT_EQ(verdicts("str ~ \"*ofoo\"", ends), "00");

		// The running task's name.
		char saved[TASK_COMM_LEN];
		memcpy(saved, current->comm, sizeof(saved));
		snprintf(current->comm, TASK_COMM_LEN, "%s", "xfoobar");
		std::vector<all_record> one = { make_record(0, 0, 0, 0) };
		struct {
			const char *expr, *expected;
		} comm_cases[] = {
			{ "comm ~ \"*bar\"", "1" },   { "comm ~ \"*foo\"", "0" },  { "comm ~ \"xfoo*\"", "1" },
			{ "comm ~ \"foo*\"", "0" },   { "comm ~ \"*oob*\"", "1" }, { "comm ~ \"*zz*\"", "0" },
			{ "comm ~ \"x?oo*r\"", "1" }, { "comm ~ \"y?oo*\"", "0" }, { "comm ~ \"!xfoo*\"", "0" },
			{ "comm ~ \"!zz*\"", "1" },   { "comm == \"xfoobar\"", "1" }, { "comm != \"xfoobar\"", "0" },
			{ "COMM ~ \"xfoobar\"", "1" },
		};
		for (auto &c : comm_cases)
			EXPECT_EQ(verdicts(c.expr, one), c.expected) << c.expr;
		// A pattern starting with a digit is taken literally, asterisks and all.
		snprintf(current->comm, TASK_COMM_LEN, "%s", "1*");
		EXPECT_EQ(verdicts("comm ~ \"1*\"", one), "1");
		snprintf(current->comm, TASK_COMM_LEN, "%s", "12");
		EXPECT_EQ(verdicts("comm ~ \"1*\"", one), "0");
		memcpy(current->comm, saved, sizeof(saved));

		// The longest quoted value is 255 characters.
		EXPECT_EQ(verdicts("str == \"" + std::string(255, 'x') + "\"", strs), "00");
		EXPECT_EQ(verdicts("str == \"" + std::string(256, 'x') + "\"", strs), "error 5");
	});
}

TEST(EventFilters, FilterFiles)
{
	run_in_task([] {
		tracefs_mount m;
		EXPECT_EQ(m.read(ev + "filter"), "none\n");
		EXPECT_EQ(m.write(ev + "filter", "v == 1"), 6);
		EXPECT_EQ(m.read(ev + "filter"), "v == 1\n");
		EXPECT_EQ(m.write(ev + "filter", " 0 \n"), 4);
		EXPECT_EQ(m.read(ev + "filter"), "none\n");

		// A failed filter shows its report (which ends in a newline of its own) and is logged.
		struct file *f = m.open("error_log", O_WRONLY | O_TRUNC);
		tracefs_mount::close(f);
		EXPECT_EQ(m.write(all_filter, "(a == 1"), -2);
		EXPECT_EQ(m.read(all_filter), "(a == 1\n^\nparse_error: Too many '('\n\n");
		EXPECT_NE(m.read("error_log").find("event filter parse error: error: Too many '('"), std::string::npos)
			<< m.read("error_log");
		EXPECT_EQ(m.write(all_filter, "a == 1 && (b == 2"), -2);
		EXPECT_EQ(m.read(all_filter), "a == 1 && (b == 2\n          ^\nparse_error: Too many '('\n\n");
		EXPECT_EQ(m.write(all_filter, "a == 1)"), -1);
		EXPECT_EQ(m.write(all_filter, "zz == 1"), -EINVAL);
		EXPECT_EQ(m.read(all_filter).substr(0, 8), "zz == 1\n");
		EXPECT_EQ(m.write(all_filter, "  "), -EINVAL);
		EXPECT_EQ(m.read(all_filter), "\nError: (0)\n\n");
		EXPECT_EQ(m.write(all_filter, "0"), 1);

		// Writes below 4096 bytes are taken.
		EXPECT_EQ(m.write(ev + "filter", "v == 1" + std::string(4089, ' ')), 4095);
		EXPECT_EQ(m.write(ev + "filter", "v == 1" + std::string(4090, ' ')), -EINVAL);
		EXPECT_EQ(m.read(ev + "filter"), "v == 1\n");

		// Rejected records never reach the ring.
		m.drain();
		ASSERT_EQ(m.write(ev + "enable", "1"), 1);
		trace_evtest_small(1);
		trace_evtest_small(2);
		trace_evtest_small(1);
		std::string out = m.drain();
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=1"), 2u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=2"), 0u) << out;
		// A failed filter filters nothing.
		EXPECT_EQ(m.write(ev + "filter", "v == \"x\""), -EINVAL);
		trace_evtest_small(2);
		EXPECT_EQ(vfs_test::count_of(m.drain(), "evtest_small: v=2"), 1u);
		EXPECT_EQ(m.write(ev + "filter", "0"), 1);

		// A system's filter on a field only some of its events have.
		const std::string system_default = "### global filter ###\n"
						   "# Use this to set filters for multiple events.\n"
						   "# Only events with the given fields will be affected.\n"
						   "# If no events are modified, an error message will be displayed here\n";
		EXPECT_EQ(m.read("events/evtest/filter"), system_default);
		EXPECT_EQ(m.write("events/evtest/filter", "v == 3"), 6);
		EXPECT_EQ(m.read("events/evtest/filter"), system_default);
		EXPECT_EQ(m.read(ev + "filter"), "v == 3\n");
		EXPECT_EQ(m.read(all_filter),
			  "v == 3\n^\nparse_error: Couldn't find or set field in one of a subsystem's events\n\n");
		trace_evtest_small(3);
		trace_evtest_small(4);
		out = m.drain();
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=3"), 1u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=4"), 0u) << out;
		EXPECT_EQ(m.write("events/evtest/filter", "0"), 1);
		EXPECT_EQ(m.read(ev + "filter"), "none\n");
		EXPECT_EQ(m.read(all_filter), "none\n");
		EXPECT_EQ(m.write("events/evtest/filter", std::string(4096, ' ')), -EINVAL);
		ASSERT_EQ(m.write(ev + "enable", "0"), 1);
	});
}

// Removing the last event of a system takes its directory, but a file of it that is still
// open keeps its record until it is closed.
TEST(EventFiles, SystemRecordOutlivesItsDirectory)
{
	run_in_task([] {
		tracefs_mount m;
		add_noreg();
		struct file *f = m.open("events/evnoreg/enable", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		struct file *filter = m.open("events/evnoreg/filter", O_RDONLY);
		ASSERT_FALSE(IS_ERR(filter));
		ASSERT_EQ(trace_remove_event_call(&noreg_call), 0);
		EXPECT_EQ(m.read("events/evnoreg/enable"), "error -2");
		EXPECT_EQ(m.read("events/evnoreg/evtest_noreg/format"), "error -2");
		EXPECT_EQ(tracefs_mount::read_file(f), "?\n");
		tracefs_mount::close(f);
		EXPECT_EQ(tracefs_mount::read_file(filter).substr(0, 22), "### global filter ###\n");
		tracefs_mount::close(filter);
		bool listed = false;
		struct trace_system_info *system;
		list_for_each_entry(system, &trace_system_info_list, list)
			listed |= !strcmp(system->name, "evnoreg");
		EXPECT_FALSE(listed);
		EXPECT_EQ(trace_add_event_call(&noreg_call), 0);
		EXPECT_EQ(m.read("events/evnoreg/enable"), "?\n");
	});
}

TEST(EventFiles, PidSetWrites)
{
	run_in_task([] {
		tracefs_mount m;
		struct file *f = m.open("set_event_pid", O_WRONLY | O_TRUNC);
		ASSERT_FALSE(IS_ERR(f));
		tracefs_mount::close(f);
		EXPECT_EQ(m.read("set_event_pid"), "");
		EXPECT_EQ(m.write("set_event_pid", "12 34\n"), 6);
		EXPECT_EQ(m.read("set_event_pid"), "12\n34\n");
		EXPECT_EQ(m.write("set_event_pid", "56"), 2);
		EXPECT_EQ(m.read("set_event_pid"), "12\n34\n56\n");
		// Numbers in any base their prefix names.
		EXPECT_EQ(m.write("set_event_pid", "0x10 010"), 8);
		EXPECT_EQ(m.read("set_event_pid"), "8\n12\n16\n34\n56\n");
		// The limit is the system's pid limit: the last pid below it is taken, the limit
		// itself is refused and the set stays as it was.
		EXPECT_EQ(m.write("set_event_pid", std::to_string(pid_max)), -EINVAL);
		EXPECT_EQ(m.write("set_event_pid", "1x"), -EINVAL);
		EXPECT_EQ(m.write("set_event_pid", std::string(127, '0')), 127);
		EXPECT_EQ(m.write("set_event_pid", std::string(128, '0')), -EINVAL);
		EXPECT_EQ(m.read("set_event_pid"), "0\n8\n12\n16\n34\n56\n");
		EXPECT_EQ(m.write("set_event_pid", std::to_string(pid_max - 1)), (ssize_t)std::to_string(pid_max - 1).size());
		EXPECT_EQ(m.read("set_event_pid"), "0\n8\n12\n16\n34\n56\n" + std::to_string(pid_max - 1) + "\n");
		f = m.open("set_event_pid", O_WRONLY | O_TRUNC);
		ASSERT_FALSE(IS_ERR(f));
		tracefs_mount::close(f);
		EXPECT_EQ(top_trace_array()->filtered_pids, nullptr);
		EXPECT_EQ(m.write("set_event_pid", "5 0"), 3);
		EXPECT_EQ(m.read("set_event_pid"), "0\n5\n");
		// Reads in pieces go on from the listed position.
		f = m.open("set_event_pid", O_RDONLY);
		EXPECT_EQ(tracefs_mount::read_file(f, 1), "0\n5\n");
		tracefs_mount::close(f);
		f = m.open("set_event_pid", O_WRONLY | O_TRUNC);
		tracefs_mount::close(f);
		// Only blanks: no set is made.
		EXPECT_EQ(m.write("set_event_pid", "  \n"), 3);
		EXPECT_EQ(top_trace_array()->filtered_pids, nullptr);
	});
}

namespace {

constexpr unsigned long user_base = 0x400000;
char user_mem[256];

// One read of the word reader from text placed in user memory.
ssize_t read_word(struct trace_word_parser *p, const std::string &text, loff_t *pos)
{
	memcpy(user_mem, text.data(), text.size());
	return trace_word_parser_read(p, (const char __user *)user_base, text.size(), pos);
}

} // namespace

TEST(EventFiles, WordReaderContinuesACutWord)
{
	run_in_task([] {
		host_user_window(user_base, user_mem, sizeof(user_mem));
		struct trace_word_parser p;
		ASSERT_EQ(trace_word_parser_init(&p, 8), 0);
		loff_t pos = 0;
		EXPECT_EQ(read_word(&p, "1", &pos), 1);
		EXPECT_TRUE(p.cont);
		EXPECT_EQ(read_word(&p, "23 ", &pos), 3);
		EXPECT_FALSE(p.cont);
		EXPECT_STREQ(p.buffer, "123");
		EXPECT_EQ(pos, 4);
		// At position 0 the reader starts afresh.
		pos = 0;
		EXPECT_EQ(read_word(&p, "  ab\tcd", &pos), 5);
		EXPECT_STREQ(p.buffer, "ab");
		// Seven characters fit a buffer of eight; the eighth is refused, whether a blank
		// or the end of the write follows.
		pos = 0;
		EXPECT_EQ(read_word(&p, "abcdefg ", &pos), 8);
		EXPECT_STREQ(p.buffer, "abcdefg");
		pos = 0;
		EXPECT_EQ(read_word(&p, "abcdefgh ", &pos), -EINVAL);
		pos = 0;
		EXPECT_EQ(read_word(&p, "abcdefgh", &pos), -EINVAL);
		pos = 0;
		EXPECT_EQ(read_word(&p, "abcdefg", &pos), 7);
		EXPECT_TRUE(p.cont);
		pos = 0;
		EXPECT_EQ(read_word(&p, " \n ", &pos), 3);
		EXPECT_EQ(p.idx, 0u);
		// A NUL ends a word as a blank does.
		pos = 0;
		EXPECT_EQ(read_word(&p, std::string("ab\0cd", 5), &pos), 3);
		EXPECT_STREQ(p.buffer, "ab");
		// An unreadable byte inside the write is a fault.
		host_user_fault_from(user_base + 2);
		pos = 0;
		EXPECT_EQ(read_word(&p, "abcd", &pos), -EFAULT);
		host_user_fault_from(~0UL);
		trace_word_parser_free(&p);
		host_user_window(0, nullptr, 0);
	});
}

// The verdicts on the scheduler's tracepoints: the switch's own record is judged by the
// verdict before it, the events after it by the next task alone, and fork following
// adds children of listed tasks only.
TEST(EventFiles, PidVerdictsAndForkFollowing)
{
	run_in_task([] {
		tracefs_mount m;
		fake_task listed(100), other(200), third(300);
		m.drain();
		ASSERT_EQ(m.write("set_event", "sched:sched_switch"), 18);
		ASSERT_EQ(m.write("set_event", "evtest:evtest_small"), 19);
		struct file *f = m.open("set_event_pid", O_WRONLY | O_TRUNC);
		tracefs_mount::close(f);
		ASSERT_EQ(m.write("set_event_pid", "100"), 3);

		// current is not listed: its events are ignored from the refresh on.
		trace_evtest_small(1);
		trace_sched_switch(false, listed.t, other.t);
		trace_evtest_small(2);
		trace_sched_switch(false, other.t, third.t);
		trace_sched_switch(false, third.t, listed.t);
		trace_evtest_small(3);
		std::string out = m.drain();
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=1"), 0u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "prev_pid=100 prev_prio=120 prev_state=R ==> next_comm=task200"), 1u)
			<< out;
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=2"), 0u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "prev_pid=200"), 0u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "prev_pid=300"), 1u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=3"), 1u) << out;

		// Fork following: off, a listed parent's child stays out; on, it joins, and a
		// child of an unlisted task does not; a freed task leaves.
		fake_task child1(101), child2(201), child3(102);
		trace_sched_process_fork(listed.t, child1.t);
		EXPECT_EQ(m.read("set_event_pid"), "100\n");
		ASSERT_EQ(m.write("options/event-fork", "1"), 1);
		trace_sched_process_fork(listed.t, child3.t);
		trace_sched_process_fork(other.t, child2.t);
		EXPECT_EQ(m.read("set_event_pid"), "100\n102\n");
		trace_sched_process_free(child3.t);
		EXPECT_EQ(m.read("set_event_pid"), "100\n");
		ASSERT_EQ(m.write("options/event-fork", "0"), 1);
		trace_sched_process_fork(listed.t, child3.t);
		EXPECT_EQ(m.read("set_event_pid"), "100\n");

		// Without a set every task records again.
		f = m.open("set_event_pid", O_WRONLY | O_TRUNC);
		tracefs_mount::close(f);
		trace_evtest_small(4);
		out = m.drain();
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=4"), 1u) << out;
		f = m.open("set_event", O_WRONLY | O_TRUNC);
		tracefs_mount::close(f);
	});
}

namespace {

const std::string no_triggers = "# Available triggers:\n# traceon traceoff stacktrace enable_event disable_event\n";

void truncate_file(tracefs_mount &m, const std::string &path)
{
	struct file *f = m.open(path, O_WRONLY | O_TRUNC);
	ASSERT_FALSE(IS_ERR(f));
	tracefs_mount::close(f);
}

} // namespace

TEST(EventTriggers, CountsConditionsAndListing)
{
	run_in_task([] {
		tracefs_mount m;
		const std::string trig = ev + "trigger";
		m.drain();
		EXPECT_EQ(m.read(trig), no_triggers);
		EXPECT_EQ(m.write(trig, "  \n"), -EINVAL);
		EXPECT_EQ(m.write(trig, "nosuch"), -EINVAL);
		EXPECT_EQ(m.write(trig, "!stacktrace"), 11);
		// An empty parameter is no parameter.
		EXPECT_EQ(m.write(trig, "traceoff:"), 9);
		EXPECT_EQ(m.read(trig), "traceoff:unlimited\n");
		EXPECT_EQ(m.write(trig, "!traceoff"), 9);
		EXPECT_EQ(m.write(trig, "traceoff:x"), -EINVAL);
		EXPECT_EQ(m.write(trig, "traceoff if"), -EINVAL);
		EXPECT_EQ(m.write(trig, "traceoff iff v == 1"), -EINVAL);
		EXPECT_EQ(m.write(trig, "traceoff if zz == 1"), -EINVAL);
		EXPECT_EQ(m.read(trig), no_triggers);

		// traceoff:1 stops the array once; the record that fired it is kept. The event's
		// trigger runs even though the event itself is not enabled for recording.
		ASSERT_EQ(m.write(ev + "enable", "1"), 1);
		EXPECT_EQ(m.write(trig, "traceoff:1"), 10);
		EXPECT_EQ(m.read(trig), "traceoff:count=1\n");
		trace_evtest_small(1);
		EXPECT_EQ(m.read("tracing_on"), "0\n");
		EXPECT_EQ(m.read(trig), "traceoff:count=0\n");
		EXPECT_EQ(m.write("tracing_on", "1"), 1);
		trace_evtest_small(2);
		EXPECT_EQ(m.read("tracing_on"), "1\n");
		std::string out = m.drain();
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=1"), 1u) << out;
		EXPECT_EQ(vfs_test::count_of(out, "evtest_small: v=2"), 1u) << out;

		// One of each type: traceon and traceoff exclude each other, and !traceoff
		// removes whichever is there. A truncating open removes nothing.
		EXPECT_EQ(m.write(trig, "traceon"), -EEXIST);
		truncate_file(m, trig);
		EXPECT_EQ(m.read(trig), "traceoff:count=0\n");
		EXPECT_EQ(m.write(trig, "!traceoff"), 9);
		EXPECT_EQ(m.read(trig), no_triggers);
		EXPECT_EQ(m.write(trig, "traceon"), 7);
		EXPECT_EQ(m.read(trig), "traceon:unlimited\n");
		EXPECT_EQ(m.write(trig, "!traceoff"), 9);
		EXPECT_EQ(m.read(trig), no_triggers);

		// A condition: only matching records fire it.
		EXPECT_EQ(m.write(trig, "traceon:5 if v == 1"), 19);
		EXPECT_EQ(m.read(trig), "traceon:count=5 if v == 1\n");
		EXPECT_EQ(m.write("tracing_on", "0"), 1);
		trace_evtest_small(2);
		EXPECT_EQ(m.read("tracing_on"), "0\n");
		EXPECT_EQ(m.read(trig), "traceon:count=5 if v == 1\n");
		trace_evtest_small(1);
		EXPECT_EQ(m.read("tracing_on"), "1\n");
		EXPECT_EQ(m.read(trig), "traceon:count=4 if v == 1\n");
		// Already on: the count is kept.
		trace_evtest_small(1);
		EXPECT_EQ(m.read(trig), "traceon:count=4 if v == 1\n");
		EXPECT_EQ(m.write(trig, "!traceon"), 8);

		// Two triggers of different types list newest first.
		EXPECT_EQ(m.write(trig, "stacktrace:3"), 12);
		EXPECT_EQ(m.write(trig, "traceoff if v > 100"), 19);
		EXPECT_EQ(m.read(trig), "traceoff:unlimited if v > 100\nstacktrace:count=3\n");
		trace_evtest_small(5);
		EXPECT_EQ(m.read(trig), "traceoff:unlimited if v > 100\nstacktrace:count=2\n");
		EXPECT_EQ(m.read("tracing_on"), "1\n");
		EXPECT_EQ(m.write(trig, "!stacktrace"), 11);
		EXPECT_EQ(m.write(trig, "!traceoff"), 9);
		EXPECT_EQ(m.read(trig), no_triggers);
		ASSERT_EQ(m.write(ev + "enable", "0"), 1);
		m.drain();
	});
}

TEST(EventTriggers, EnableEventTargets)
{
	run_in_task([] {
		tracefs_mount m;
		const std::string trig = ev + "trigger";
		const std::string target = "events/evtest/evtest_all/enable";
		EXPECT_EQ(m.write(trig, "enable_event"), -EINVAL);
		EXPECT_EQ(m.write(trig, "enable_event:evtest"), -EINVAL);
		EXPECT_EQ(m.write(trig, "enable_event:evtest:nosuch"), -EINVAL);
		EXPECT_EQ(m.write(trig, "enable_event::evtest_all"), -EINVAL);
		EXPECT_EQ(m.write(trig, "enable_event:evtest:evtest_all:"), -EINVAL);
		EXPECT_EQ(m.read(target), "0\n");

		EXPECT_EQ(m.write(trig, "enable_event:evtest:evtest_all:2"), 32);
		EXPECT_EQ(m.read(trig), "enable_event:evtest:evtest_all:count=2\n");
		EXPECT_EQ(m.read(target), "0*\n");
		EXPECT_EQ(m.write(trig, "enable_event:evtest:evtest_all"), -EEXIST);
		EXPECT_EQ(m.write(trig, "disable_event:evtest:evtest_all"), -EEXIST);
		trace_evtest_small(1);
		EXPECT_EQ(m.read(target), "1*\n");
		EXPECT_EQ(m.read(trig), "enable_event:evtest:evtest_all:count=1\n");
		// A target already on keeps the count.
		trace_evtest_small(1);
		EXPECT_EQ(m.read(trig), "enable_event:evtest:evtest_all:count=1\n");
		mutex_lock(&trace_event_mutex);
		struct trace_event_file *all = event_file_find(top_trace_array(), "evtest", "evtest_all");
		mutex_unlock(&trace_event_mutex);
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &all->flags);
		trace_evtest_small(1);
		EXPECT_EQ(m.read(target), "1*\n");
		EXPECT_EQ(m.read(trig), "enable_event:evtest:evtest_all:count=0\n");
		set_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &all->flags);
		trace_evtest_small(1);
		EXPECT_EQ(m.read(target), "0*\n");
		EXPECT_EQ(m.write(trig, "!enable_event:evtest:evtest_all"), 31);
		EXPECT_EQ(m.read(target), "0\n");
		EXPECT_EQ(m.read(trig), no_triggers);

		// disable_event on one event, conditional.
		EXPECT_EQ(m.write(trig, "disable_event:evtest:evtest_all if v == 7"), 41);
		EXPECT_EQ(m.read(trig), "disable_event:evtest:evtest_all:unlimited if v == 7\n");
		clear_bit(EVENT_FILE_FL_SOFT_DISABLED_BIT, &all->flags);
		trace_evtest_small(6);
		EXPECT_EQ(m.read(target), "1*\n");
		trace_evtest_small(7);
		EXPECT_EQ(m.read(target), "0*\n");
		EXPECT_EQ(m.write(trig, "!disable_event:evtest:evtest_all"), 32);
		EXPECT_EQ(m.read(target), "0\n");

		// A trigger that disables an event enabled for recording: the event stays off once
		// the trigger goes, and the buffered-event pages the soft mode took are given back
		// exactly once.
		EXPECT_EQ(m.write(target, "1"), 1);
		EXPECT_EQ(m.write(trig, "disable_event:evtest:evtest_all"), 31);
		EXPECT_EQ(m.read(target), "1*\n");
		trace_evtest_small(1);
		EXPECT_EQ(m.read(target), "0*\n");
		std::string log = vfs_test::captured([&] {
			EXPECT_EQ(m.write(trig, "!disable_event:evtest:evtest_all"), 32);
		});
		EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
		EXPECT_EQ(m.read(target), "0\n");
	});
}

// With the array's buffer full and writers stopped, a conditional trigger still sees the
// record; and the markers run the triggers of "ftrace/print".
TEST(EventTriggers, FullBufferAndMarkers)
{
	run_in_task([] {
		tracefs_mount m;
		const std::string trig = ev + "trigger";
		ASSERT_EQ(m.write("options/overwrite", "0"), 1);
		ASSERT_EQ(m.write("buffer_size_kb", "8"), 1);
		ASSERT_EQ(m.write(ev + "enable", "1"), 1);
		for (int i = 0; i < 4000; i++)
			trace_evtest_small(1000);
		EXPECT_EQ(m.write(trig, "traceoff if v == 9"), 18);
		trace_evtest_small(8);
		EXPECT_EQ(m.read("tracing_on"), "1\n");
		trace_evtest_small(9);
		EXPECT_EQ(m.read("tracing_on"), "0\n");
		EXPECT_EQ(m.write(trig, "!traceoff"), 9);
		ASSERT_EQ(m.write(ev + "enable", "0"), 1);
		ASSERT_EQ(m.write("tracing_on", "1"), 1);
		ASSERT_EQ(m.write("options/overwrite", "1"), 1);
		ASSERT_EQ(m.write("buffer_size_kb", "1408"), 4);
		m.drain();

		EXPECT_EQ(m.read("events/ftrace/print/trigger"), no_triggers);
		EXPECT_EQ(m.write("events/ftrace/print/trigger", "traceoff"), 8);
		EXPECT_EQ(m.write("trace_marker", "stop-here"), 9);
		EXPECT_EQ(m.read("tracing_on"), "0\n");
		EXPECT_NE(m.drain().find("stop-here"), std::string::npos);
		EXPECT_EQ(m.write("events/ftrace/print/trigger", "!traceoff"), 9);
		ASSERT_EQ(m.write("tracing_on", "1"), 1);
	});
}
