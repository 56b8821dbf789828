#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/console.h>
#include <ombri/errno.h>
#include <ombri/irq_work.h>
#include <ombri/irqflags.h>
#include <ombri/kernel.h>
#include <ombri/preempt.h>
#include <ombri/bottom_half.h>
#include <ombri/printk.h>
#include <ombri/stacktrace.h>
#include <ombri/string.h>
#include <ombri/trace.h>

#include "../context_placeholder.h"
#include "../internal.h"

extern "C" struct trace_event_call event_console;

extern "C" int boot_option_debug(char *str);
extern "C" int boot_option_quiet(char *str);
extern "C" int boot_option_loglevel(char *str);

namespace {

struct rec {
	int level;
	int facility;
	unsigned flags;
	u32 caller;
	u64 ts;
	std::string text;
	std::string dict;
};

std::vector<rec> records()
{
	std::vector<rec> v;
	struct log_cursor c = log_oldest;
	while (c.seq != log_next.seq) {
		const struct log_record *r = log_record_at(c.idx);
		const char *t = log_record_text(r);
		v.push_back({r->level, r->facility, r->flags, r->caller, r->timestamp_ns, std::string(t, r->text_size),
			     std::string(t + r->text_size, r->dict_size)});
		log_cursor_advance(&c);
	}
	return v;
}

std::vector<std::string> texts()
{
	std::vector<std::string> v;
	for (auto &r : records())
		v.push_back(r.text);
	return v;
}

struct capture_console {
	struct console con = {};
	std::string out;

	capture_console(const char *name, short flags, short index = 0)
	{
		snprintf(con.name, sizeof(con.name), "%s", name);
		con.flags = flags;
		con.index = index;
		con.data = this;
		con.write = [](struct console *co, const char *s, unsigned int n) {
			static_cast<capture_console *>(co->data)->out.append(s, n);
		};
	}
};

// A fresh log and console list, no time stamps on console lines, the boot task in task context.
class Log : public testing::Test {
protected:
	void SetUp() override
	{
		log_reset_for_test(nullptr, 0);
		printk_time = false;
		current->pid = 1;
		placeholder_clock_ns = 1000;
		host_cpu_id = 0;
	}
	void TearDown() override
	{
		current->pid = 0;
		host_cpu_id = 0;
		log_reset_for_test(nullptr, 0);
	}
};

TEST_F(Log, StructuredFormatEscapesTheText)
{
	ASSERT_EQ(log_append_record(1, 0, 6, LOG_FLAG_NEWLINE, 2000123000ull, nullptr, 0, "a\\b", 3), 3u);
	char buf[128];
	size_t n = record_format_ext(log_record_at(log_oldest.idx), 12, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n), "6,12,2000123,-,caller=T1;a\\x5cb\n");

	// Newlines and bytes outside printable ASCII stay on the one text line; each dictionary
	// entry gets a line of its own.
	static const char dict[] = "SUBSYSTEM=tty\0DEVICE=c4:64";
	log_append_record(LOG_CALLER_CPU | 3, 1, 3, LOG_FLAG_CONT, 5000, dict, sizeof(dict) - 1, "x\ny\x7f", 4);
	struct log_cursor c = log_oldest;
	log_cursor_advance(&c);
	n = record_format_ext(log_record_at(c.idx), 13, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n), "11,13,5,c,caller=C3;x\\x0ay\\x7f\n SUBSYSTEM=tty\n DEVICE=c4:64\n");

	// Output never passes the buffer, and an escape is never cut in half.
	n = record_format_ext(log_record_at(log_oldest.idx), 12, buf, 26);
	EXPECT_EQ(std::string(buf, n), "6,12,2000123,-,caller=T1;a");
}

// A record is its 20-byte header, the text and the dictionary, padded to 4 bytes; the next
// record starts right after the padding.
TEST_F(Log, RecordsArePaddedToFourBytes)
{
	const struct {
		u16 text, dict, size;
	} rows[] = {{1, 0, 24}, {5, 0, 28}, {8, 3, 32}, {0, 0, 20}};
	for (const auto &r : rows) {
		log_reset_for_test(nullptr, 0);
		log_append_record(1, 0, 6, LOG_FLAG_NEWLINE, 1, "DICT", r.dict, "abcdefgh", r.text);
		const struct log_record *rec = log_record_at(log_oldest.idx);
		EXPECT_EQ(rec->size, r.size) << r.text << "+" << r.dict;
		EXPECT_EQ(log_next.idx - log_oldest.idx, r.size) << r.text << "+" << r.dict;
		EXPECT_EQ(rec->text_size, r.text);
		EXPECT_EQ(rec->dict_size, r.dict);
	}
}

TEST_F(Log, RenderedLinesCarryPriorityTimeAndCaller)
{
	log_append_record(1, 0, 6, LOG_FLAG_NEWLINE, 1500000000ull, nullptr, 0, "hello", 5);
	log_append_record(LOG_CALLER_CPU | 3, 0, 4, LOG_FLAG_NEWLINE, 62000001000ull, nullptr, 0, "one\ntwo", 7);
	auto r = records();
	const struct log_record *first = log_record_at(log_oldest.idx);
	struct log_cursor c = log_oldest;
	log_cursor_advance(&c);
	const struct log_record *second = log_record_at(c.idx);

	char buf[256];
	size_t n = record_format_text(first, true, true, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n), "<6>[    1.500000][    T1] hello\n");
	n = record_format_text(second, false, true, buf, sizeof(buf));
	EXPECT_EQ(std::string(buf, n), "[   62.000001][    C3] one\n[   62.000001][    C3] two\n");
	EXPECT_EQ(record_format_text(second, false, true, nullptr, 0), n);
	// A line that does not fit whole is left out.
	n = record_format_text(second, false, false, buf, 25);
	EXPECT_EQ(std::string(buf, n), "[    C3] one\n");
}

TEST_F(Log, LevelMarkersAreParsedAndStripped)
{
	printk(KERN_WARNING "hello\n");
	log_emit(0, 3, nullptr, 0, KERN_INFO "explicit\n");
	printk("plain\n");
	printk("\001xodd\n");
	log_emit(1, LOGLEVEL_DEFAULT, nullptr, 0, KERN_ERR "user\n");
	auto r = records();
	ASSERT_EQ(r.size(), 5u);
	EXPECT_EQ(r[0].level, 4);
	EXPECT_EQ(r[0].text, "hello");
	EXPECT_EQ(r[0].flags, (unsigned)LOG_FLAG_NEWLINE);
	EXPECT_EQ(r[1].level, 3);
	EXPECT_EQ(r[1].text, "explicit");
	EXPECT_EQ(r[2].level, MESSAGE_LOGLEVEL_DEFAULT);
	EXPECT_EQ(r[3].text, "\001xodd");
	// Markers mean nothing in text that did not come from the kernel.
	EXPECT_EQ(r[4].facility, 1);
	EXPECT_EQ(r[4].text, KERN_ERR "user");
	EXPECT_EQ(r[0].caller, 1u);
}

TEST_F(Log, ContinuationFragmentsOfOneCallerMerge)
{
	placeholder_clock_ns = 111;
	EXPECT_EQ(printk("abc"), 3);
	placeholder_clock_ns = 222;
	EXPECT_EQ(printk(KERN_CONT "def\n"), 3);
	auto r = records();
	ASSERT_EQ(r.size(), 1u);
	EXPECT_EQ(r[0].text, "abcdef");
	EXPECT_EQ(r[0].ts, 111u);
	EXPECT_EQ(r[0].flags, (unsigned)LOG_FLAG_NEWLINE);

	// The same fragments from interrupts on two CPUs stay apart.
	preempt_count_add(HARDIRQ_OFFSET);
	host_cpu_id = 1;
	printk("abc");
	host_cpu_id = 2;
	printk(KERN_CONT "def\n");
	preempt_count_sub(HARDIRQ_OFFSET);
	r = records();
	ASSERT_EQ(r.size(), 3u);
	EXPECT_EQ(r[1].text, "abc");
	EXPECT_EQ(r[1].caller, LOG_CALLER_CPU | 1);
	EXPECT_EQ(r[2].text, "def");
	EXPECT_EQ(r[2].caller, LOG_CALLER_CPU | 2);
	EXPECT_EQ(r[2].flags, (unsigned)(LOG_FLAG_NEWLINE | LOG_FLAG_CONT));

	// An empty continuation with nothing to continue is dropped.
	EXPECT_EQ(printk(KERN_CONT ""), 0);
	EXPECT_EQ(records().size(), 3u);
}

// The caller is the task unless the CPU serves a hard interrupt, an NMI or a soft
// interrupt: a task with bottom halves disabled still prints as itself, so its fragments
// never merge with another task's under the CPU's tag.
TEST_F(Log, CallerIsTheTaskOutsideInterruptService)
{
	struct {
		const char *what;
		unsigned int count;
		u32 caller;
	} cases[] = {
		{ "task", 0, 1 },
		{ "bottom halves disabled", SOFTIRQ_DISABLE_OFFSET, 1 },
		{ "preemption disabled", 1, 1 },
		{ "serving a soft interrupt", SOFTIRQ_OFFSET, LOG_CALLER_CPU | 3 },
		{ "hard interrupt", HARDIRQ_OFFSET, LOG_CALLER_CPU | 3 },
		{ "NMI", NMI_OFFSET, LOG_CALLER_CPU | 3 },
	};
	host_cpu_id = 3;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		preempt_count_add(c.count);
		EXPECT_EQ(printk_caller_id(), c.caller);
		preempt_count_sub(c.count);
	}

	// Two tasks' fragments with bottom halves disabled stay two records.
	local_bh_disable();
	printk("one");
	current->pid = 2;
	printk(KERN_CONT "two\n");
	local_bh_enable();
	auto r = records();
	ASSERT_EQ(r.size(), 2u);
	EXPECT_EQ(r[0].caller, 1u);
	EXPECT_EQ(r[1].caller, 2u);
	EXPECT_EQ(r[1].text, "two");
}

TEST_F(Log, AFragmentThatOverflowsTheLineStartsANewOne)
{
	std::string big(900, 'x');
	printk("%s", big.c_str());
	printk(KERN_CONT "%s", std::string(100, 'y').c_str());
	printk(KERN_CONT "z\n");
	auto t = texts();
	ASSERT_EQ(t.size(), 2u);
	EXPECT_EQ(t[0], big);
	EXPECT_EQ(t[1], std::string(100, 'y') + "z");
}

TEST_F(Log, LongMessagesAreCut)
{
	std::string big(2000, 'q');
	EXPECT_EQ(printk("%s\n", big.c_str()), LOG_LINE_MAX - 1);
	// The cut took the newline with it: the line is complete once the next one starts.
	printk("next\n");
	auto t = texts();
	ASSERT_EQ(t.size(), 2u);
	EXPECT_EQ(t[0], std::string(LOG_LINE_MAX - 1, 'q'));
}

TEST_F(Log, OldRecordsAreOverwrittenAndReadersFollowTheWrap)
{
	alignas(4) static char small[512];
	log_reset_for_test(small, sizeof(small));
	char text[40];
	for (int i = 0; i < 40; i++) {
		int n = snprintf(text, sizeof(text), "message %02d", i);
		log_append_record(1, 0, 6, LOG_FLAG_NEWLINE, 1, nullptr, 0, text, (u16)n);
	}
	EXPECT_EQ(log_next.seq, 40u);
	EXPECT_GT(log_oldest.seq, 0u);
	auto t = texts();
	ASSERT_EQ(t.size(), 40 - log_oldest.seq);
	for (size_t i = 0; i < t.size(); i++) {
		snprintf(text, sizeof(text), "message %02d", (int)(log_oldest.seq + i));
		EXPECT_EQ(t[i], text);
	}
	EXPECT_EQ(log_cleared.seq, log_oldest.seq);

	// A record bigger than the whole buffer keeps a quarter of it and says so.
	std::string huge(600, 'h');
	EXPECT_EQ(log_append_record(1, 0, 6, 0, 1, "K=V", 3, huge.c_str(), (u16)huge.size()), 128u + 11);
	auto r = records();
	EXPECT_EQ(r.back().text, std::string(128, 'h') + "<truncated>");
	EXPECT_EQ(r.back().dict, "");
	EXPECT_EQ(r.size(), 1u);
}

// Whoever prints to the consoles after storing a message cannot be preempted meanwhile:
// others may be spinning for the hand-over.
TEST_F(Log, ConsoleOutputAfterStoringRunsWithPreemptionDisabled)
{
	static int seen_count;
	capture_console c("cap", 0);
	c.con.write = [](struct console *co, const char *s, unsigned int n) {
		seen_count = preempt_count();
		static_cast<capture_console *>(co->data)->out.append(s, n);
	};
	register_console(&c.con);
	c.out.clear();
	seen_count = -1;
	ASSERT_EQ(preempt_count(), 0);
	printk("owner\n");
	EXPECT_EQ(c.out, "[    T1] owner\n");
	EXPECT_GT(seen_count, 0);
	EXPECT_EQ(preempt_count(), 0);
	unregister_console(&c.con);
}

// The "console" event records every rendered record, also with no console registered, as
// the consoles would get it but without its final newline.
TEST_F(Log, RenderedRecordsAreTracedWithoutTheirNewline)
{
	struct trace_array tr = {};
	struct trace_event_file file = {};
	tr.trace_buf.ring = ring_buffer_alloc(4 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	ASSERT_NE(tr.trace_buf.ring, nullptr);
	file.tr = &tr;
	file.event_call = &event_console;
	if (!event_console.event.type)
		ASSERT_EQ(trace_event_raw_init(&event_console), 0);
	ASSERT_EQ(trace_event_reg(&event_console, TRACE_REG_REGISTER, &file), 0);
	printk("ab\n");
	printk("cd");
	printk(KERN_CONT "e\n");
	trace_event_reg(&event_console, TRACE_REG_UNREGISTER, &file);

	for (const char *want : { "[    T1] ab", "[    T1] cde" }) {
		struct ring_buffer_event *e = ring_buffer_consume(tr.trace_buf.ring, 0, nullptr, nullptr);
		ASSERT_NE(e, nullptr) << want;
		const char *rec = (const char *)ring_buffer_event_data(e);
		u32 loc;
		memcpy(&loc, rec + 8, sizeof(loc));
		EXPECT_EQ(loc & 0xffff, 12u);
		// The area was sized for the rendered line, newline included: one byte to spare.
		EXPECT_EQ(loc >> 16, strlen(want) + 2);
		EXPECT_STREQ(rec + 12, want);
	}
	EXPECT_EQ(ring_buffer_consume(tr.trace_buf.ring, 0, nullptr, nullptr), nullptr);
	ring_buffer_free(tr.trace_buf.ring);
}

TEST_F(Log, ConsoleLevelAndBootOptionsGateTheConsole)
{
	capture_console c("cap", 0);
	register_console(&c.con);
	auto print_all = [&] {
		c.out.clear();
		for (int level = 0; level < 8; level++)
			printk("\001%d%d\n", level, level);
		return c.out;
	};
	struct {
		int (*option)(char *);
		const char *value;
		int result;
		const char *seen;
	} cases[] = {
		{nullptr, nullptr, 0, "[    T1] 0\n[    T1] 1\n[    T1] 2\n[    T1] 3\n[    T1] 4\n[    T1] 5\n[    T1] 6\n"},
		{boot_option_quiet, nullptr, 0, "[    T1] 0\n[    T1] 1\n[    T1] 2\n[    T1] 3\n"},
		{boot_option_debug, nullptr, 0,
		 "[    T1] 0\n[    T1] 1\n[    T1] 2\n[    T1] 3\n[    T1] 4\n[    T1] 5\n[    T1] 6\n[    T1] 7\n"},
		{boot_option_loglevel, "2", 0, "[    T1] 0\n[    T1] 1\n"},
		{boot_option_loglevel, "x", -EINVAL, "[    T1] 0\n[    T1] 1\n"},
		{boot_option_loglevel, nullptr, -EINVAL, "[    T1] 0\n[    T1] 1\n"},
	};
	for (auto &k : cases) {
		if (k.option) {
			char buf[8] = {};
			if (k.value)
				snprintf(buf, sizeof(buf), "%s", k.value);
			EXPECT_EQ(k.option(k.value ? buf : nullptr), k.result) << (k.value ? k.value : "");
		}
		EXPECT_EQ(print_all(), k.seen) << (k.value ? k.value : "");
	}
	// ignore_loglevel lets everything through whatever the level.
	ignore_loglevel = true;
	std::string all = print_all();
	EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 8);
}

TEST_F(Log, ConsoleOptionNamesIndexAndSettings)
{
	struct {
		const char *value;
		const char *name;
		int index;
		const char *options;
	} cases[] = {
		{"ttyAMA0,115200n8", "ttyAMA", 0, "115200n8"},
		{"0", "ttyS", 0, nullptr},
		{"3,9600", "ttyS", 3, "9600"},
		{"hvc", "hvc", 0, nullptr},
		{"null", "ttynull", 0, nullptr},
		{"averyveryverylongname7", "averyveryverylo", 0, nullptr},
	};
	for (auto &k : cases) {
		log_reset_for_test(nullptr, 0);
		char value[32];
		snprintf(value, sizeof(value), "%s", k.value);
		EXPECT_EQ(console_setup(value), 1);
		EXPECT_EQ(console_set_on_cmdline, strcmp(k.value, "null") != 0);

		static std::string got_options;
		static bool set_up;
		got_options.clear();
		set_up = false;
		capture_console c(k.name, 0, -1);
		c.con.setup = [](struct console *, char *options) {
			set_up = true;
			got_options = options ? options : "(none)";
			return 0;
		};
		register_console(&c.con);
		EXPECT_TRUE(set_up) << k.value;
		EXPECT_TRUE(c.con.flags & CON_ENABLED) << k.value;
		EXPECT_TRUE(c.con.flags & CON_CONSDEV) << k.value;
		EXPECT_EQ(c.con.index, k.index) << k.value;
		EXPECT_EQ(got_options, k.options ? k.options : "(none)") << k.value;
		log_reset_for_test(nullptr, 0);
	}
}

TEST_F(Log, EightPreferredConsolesAtMost)
{
	char names[9][8];
	for (int i = 0; i < 8; i++) {
		snprintf(names[i], sizeof(names[i]), "ttyX%d", i);
		EXPECT_EQ(console_setup(names[i]), 1);
	}
	EXPECT_EQ(add_preferred_console("ttyX", 8, nullptr), -E2BIG);
	EXPECT_EQ(add_preferred_console("ttyX", 2, nullptr), 0);
	// The repeated entry is the preferred one now: its console becomes the console device.
	capture_console two("ttyX", 0, 2), five("ttyX", 0, 5);
	two.con.device = five.con.device = [](struct console *, int *) -> struct tty_driver * { return nullptr; };
	register_console(&five.con);
	register_console(&two.con);
	EXPECT_TRUE(five.con.flags & CON_ENABLED);
	EXPECT_FALSE(five.con.flags & CON_CONSDEV);
	EXPECT_TRUE(two.con.flags & CON_CONSDEV);
	EXPECT_EQ(console_drivers, &two.con);
}

TEST_F(Log, ReplayAndBootConsoleHandOver)
{
	printk(KERN_INFO "early one\n");
	printk(KERN_INFO "early two\n");
	capture_console boot("boot", CON_BOOT | CON_PRINTBUFFER);
	register_console(&boot.con);
	EXPECT_EQ(boot.out, "[    T1] early one\n[    T1] early two\n[    T1] printk: bootconsole [boot0] enabled\n");

	// Registering twice changes nothing.
	register_console(&boot.con);
	EXPECT_EQ(console_drivers, &boot.con);
	EXPECT_EQ(boot.con.next, nullptr);

	// A console that asks for the replay gets it alone; the others see only what is new.
	capture_console other("other", CON_PRINTBUFFER);
	boot.out.clear();
	register_console(&other.con);
	EXPECT_NE(other.out.find("early one"), std::string::npos);
	EXPECT_EQ(boot.out.find("early one"), std::string::npos);
	EXPECT_NE(boot.out.find("console [other0] enabled"), std::string::npos);
	// An early console cannot come after a real one.
	capture_console late("late", CON_BOOT);
	register_console(&late.con);
	EXPECT_FALSE(late.con.flags & CON_ENABLED);
}

TEST_F(Log, RealPreferredConsoleReplacesTheBootConsole)
{
	printk(KERN_INFO "early\n");
	capture_console boot("boot", CON_BOOT | CON_PRINTBUFFER);
	register_console(&boot.con);
	capture_console real("real", CON_PRINTBUFFER);
	real.con.device = [](struct console *, int *) -> struct tty_driver * { return nullptr; };
	register_console(&real.con);
	// No second copy of the early log; the hand-over line reaches both; then the boot console goes.
	EXPECT_EQ(real.out.find("early"), std::string::npos);
	EXPECT_NE(real.out.find("console [real0] enabled"), std::string::npos);
	EXPECT_NE(boot.out.find("console [real0] enabled"), std::string::npos);
	EXPECT_NE(real.out.find("bootconsole [boot0] disabled"), std::string::npos);
	EXPECT_EQ(console_drivers, &real.con);
	EXPECT_EQ(real.con.next, nullptr);
	EXPECT_FALSE(boot.con.flags & CON_ENABLED);
}

TEST_F(Log, AConsoleThatFellBehindHearsHowMuchItMissed)
{
	alignas(4) static char small[256];
	log_reset_for_test(small, sizeof(small));
	printk_time = false;
	capture_console d("d", 0);
	register_console(&d.con);
	for (int i = 0; i < 20; i++)
		printk(KERN_INFO "line %d\n", i);
	u64 lost = log_oldest.seq;
	ASSERT_GT(lost, 0u);
	capture_console c("c", CON_PRINTBUFFER);
	register_console(&c.con);
	std::string want = "** " + std::to_string(lost) + " printk messages dropped **\n";
	EXPECT_EQ(c.out.substr(0, want.size()), want);
	EXPECT_NE(c.out.find("line 19"), std::string::npos);

	// Replay ends even when the record it was to stop at is skipped for its level: the
	// other console goes on receiving.
	d.out.clear();
	printk(KERN_DEBUG "quiet one\n");
	printk(KERN_INFO "after\n");
	EXPECT_NE(d.out.find("after"), std::string::npos);
	EXPECT_NE(c.out.find("after"), std::string::npos);
}

TEST_F(Log, SuspendedConsolesCatchUpOnResume)
{
	capture_console c("c", 0);
	register_console(&c.con);
	suspend_console();
	c.out.clear();
	printk(KERN_INFO "while away\n");
	EXPECT_EQ(c.out, "");
	EXPECT_EQ(texts().back(), "while away");
	resume_console();
	EXPECT_EQ(c.out, "[    T1] while away\n");
}

TEST_F(Log, ExtendedConsolesGetStructuredRecords)
{
	capture_console ext("ext", CON_EXTENDED);
	register_console(&ext.con);
	ext.out.clear();
	printk(KERN_ERR "bad\\thing\n");
	u64 seq = log_next.seq - 1;
	EXPECT_EQ(ext.out, "3," + std::to_string(seq) + ",1,-,caller=T1;bad\\x5cthing\n");
}

TEST_F(Log, APrintkUnderTheLogLockArrivesThroughTheSafeBuffer)
{
	setup_log_buf(0);
	capture_console c("c", 0);
	register_console(&c.con);
	c.out.clear();
	size_t before = records().size();

	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	raw_spin_lock(&log_lock);
	EXPECT_GT(printk(KERN_ERR "nested report\n"), 0);
	printk(KERN_INFO "no newline");
	raw_spin_unlock(&log_lock);
	printk_safe_exit_irqrestore(flags);
	EXPECT_EQ(records().size(), before);

	// The CPU's interrupt-context work moves it into the log, with its level.
	irq_work_run();
	auto r = records();
	ASSERT_EQ(r.size(), before + 2);
	EXPECT_EQ(r[before].text, "nested report");
	EXPECT_EQ(r[before].level, 3);
	EXPECT_EQ(r[before + 1].text, "no newline");
	EXPECT_EQ(r[before + 1].level, 6);
	// Flushed text reaches the log only: the consoles get it from the next output.
	printk(KERN_INFO "next\n");
	EXPECT_NE(c.out.find("nested report"), std::string::npos);
	EXPECT_NE(c.out.find("next"), std::string::npos);
}

TEST_F(Log, SafeBufferSplitsAtMarkersAndCountsLosses)
{
	setup_log_buf(0);
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	printk(KERN_INFO "one" KERN_WARNING "two\n");
	std::string chunk(1000, 'z');
	for (int i = 0; i < 12; i++)
		printk("%s\n", chunk.c_str());
	printk_safe_exit_irqrestore(flags);
	irq_work_run();
	auto r = records();
	ASSERT_GE(r.size(), 3u);
	EXPECT_EQ(r[0].text, "one");
	EXPECT_EQ(r[0].level, 6);
	EXPECT_EQ(r[1].text, "two");
	EXPECT_EQ(r[1].level, 4);
	// Eight chunks fit whole and a ninth in part; the last three are lost.
	ASSERT_EQ(r.size(), 2u + 8 + 1 + 1);
	EXPECT_EQ(r[10].text, std::string(8159 - 11 - 8 * 1001, 'z'));
	EXPECT_EQ(r.back().text, "Lost 3 message(s)!");
	EXPECT_EQ(r.back().level, 4);
}

TEST_F(Log, NmiTextGoesToItsOwnBuffer)
{
	setup_log_buf(0);
	unsigned long flags;
	printk_safe_enter_irqsave(flags);
	printk("in section\n");
	printk_nmi_enter();
	printk("in nmi\n");
	printk_nmi_exit();
	printk_safe_exit_irqrestore(flags);
	printk_safe_flush();
	EXPECT_EQ(texts(), (std::vector<std::string>{"in nmi", "in section"}));
}

TEST_F(Log, SuppressionDropsEverything)
{
	suppress_printk = 1;
	EXPECT_EQ(printk("gone\n"), 0);
	EXPECT_TRUE(records().empty());
}

TEST_F(Log, StackTracesPrintOneIndentedLinePerEntry)
{
	const unsigned long entries[] = {0x1000, 0x2000, 0x3000};
	char line[64];
	int one = snprintf(line, sizeof(line), "%*c%pS\n", 3, ' ', (void *)0x1000);
	std::string first(line);

	char buf[256];
	int total = stack_trace_snprint(buf, sizeof(buf), entries, 3, 2);
	EXPECT_EQ(total, 3 * one);
	EXPECT_EQ(std::string(buf).substr(0, first.size()), first);
	EXPECT_EQ(std::string(buf, 3), "   ");

	// Room for one line and part of the next: the result counts both in full, no third.
	size_t room = (size_t)one + 5;
	memset(buf, 0, sizeof(buf));
	EXPECT_EQ(stack_trace_snprint(buf, room, entries, 3, 2), 2 * one);
	EXPECT_EQ(strlen(buf), room - 1);
	EXPECT_EQ(stack_trace_snprint(buf, 0, entries, 3, 2), 0);
	EXPECT_EQ(stack_trace_snprint(buf, sizeof(buf), entries, 0, 2), 0);

	stack_trace_print(entries, 2, 0);
	auto t = texts();
	ASSERT_EQ(t.size(), 2u);
	EXPECT_EQ(t[0][0], ' ');
	EXPECT_NE(t[0][1], ' ');
}

TEST_F(Log, DumpStackPrintsItsHeaderLines)
{
	dump_stack();
	auto t = texts();
	ASSERT_GE(t.size(), 2u);
	// The fixture plays pid 1: the header names the same task as the caller tag.
	EXPECT_EQ(t[0], "CPU: 0 PID: 1 Comm: swapper Not tainted 5.4.233-wnxt-perf #1");
	EXPECT_EQ(t[1], "Call trace:");
}

} // namespace
