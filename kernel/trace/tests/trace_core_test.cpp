// The trace core through its tracefs files: buffer sizes and their expansion, the clock,
// the option word, the markers and the readers, the error log, the boot options, tracers.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "trace_core_fixture.h"
#include "../../../fs/tests/pipe_fixture.h"

#include <string>
#include <vector>

#include <asm/host.h>
#include <asm/uaccess.h>
#include <ombri/file.h>
#include <ombri/module.h>
#include <ombri/notifier.h>
#include <ombri/pid.h>
#include <ombri/sched.h>
#include <ombri/lsm_hooks.h>
#include <ombri/security.h>
#include <ombri/seq_file.h>
#include <ombri/smp_ipi.h>
#include <ombri/sysctl.h>
#include <ombri/ring_buffer.h>
#include <ombri/stm.h>

using trace_core_test::tracefs_mount;
using vfs_test::run_in_task;
using pipe_test::pipe_pair;
using pipe_test::run_with_pipes;

namespace {

// One captured call of stm_capture. The payload is copied into a string with its full length, so
// it outlives the caller's buffer and a NUL inside it takes part in comparisons.
struct stm_message {
	u32 flags, entity;
	std::string bytes;
};
// Shared by the whole test program and added to by whatever reaches stm_capture, so a test that
// counts messages clears it just before the writes it wants to judge.
std::vector<stm_message> stm_seen;

// The size check must come first: the sizes are unsigned, and for "ab" against the tail "abc" the
// subtraction 2 - 3 would wrap to a huge offset.
bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

extern "C" void stm_capture(u32 flags, u32 entity_id, const void *data, u32 size)
{
	// The string is built from pointer and size, not as a C string, because the terminating NUL is
	// part of what the tests expect to see sent.
	stm_seen.push_back({flags, entity_id, std::string((const char *)data, size)});
}

// Runs first: the sizes before anything has expanded the buffers.
TEST(TraceCore, BufferSizesExpandOnFirstUse)
{
	run_in_task([] {
		tracefs_mount m;
		// The total is the per-CPU size times the four CPUs, before and after expansion: 4 * 7 =
		// 28 and 4 * 1408 = 5632.
		EXPECT_EQ(m.read("buffer_size_kb"), "7 (expanded: 1408)\n");
		EXPECT_EQ(m.read("buffer_total_size_kb"), "28 (expanded: 5632)\n");
		// Choosing a tracer expands the buffers, even when it is the one already current. The
		// count returned includes the newline, hence 4 for "nop\n".
		EXPECT_EQ(m.write("current_tracer", "nop\n"), 4);
		EXPECT_EQ(m.read("buffer_size_kb"), "1408\n");
		EXPECT_EQ(m.read("buffer_total_size_kb"), "5632\n");
		// With CPU 1 at 64 and the others at 1408 there is no single size to show, so the
		// array-wide file prints "X" until a write to it makes the CPUs equal again.
		EXPECT_EQ(m.write("per_cpu/cpu1/buffer_size_kb", "64"), 2);
		EXPECT_EQ(m.read("per_cpu/cpu1/buffer_size_kb"), "64\n");
		EXPECT_EQ(m.read("buffer_size_kb"), "X\n");
		EXPECT_EQ(m.write("buffer_size_kb", "0"), -EINVAL);
		EXPECT_EQ(m.read("buffer_size_kb"), "X\n") << "a refused size changes nothing";
		EXPECT_EQ(m.write("buffer_size_kb", "1408"), 4);
		EXPECT_EQ(m.read("buffer_size_kb"), "1408\n");
		// A CPU outside the possible ones.
		EXPECT_EQ(trace_array_resize_locked(&global_trace_array, 4096, 4), -EINVAL);
		// CPU 3 is the last of the four, so the index is accepted. The size is the one that CPU
		// already has, which keeps the sizes equal for the tests that follow.
		EXPECT_EQ(trace_array_resize_locked(&global_trace_array, 1408 * 1024, 3), 0);
	});
}

// The clock belongs to the global trace array that the tests share, so the test ends by choosing
// "local" again.
TEST(TraceCore, ClockChoice)
{
	run_in_task([] {
		tracefs_mount m;
		EXPECT_EQ(m.read("trace_clock"), "[local] global counter uptime perf mono mono_raw boot\n");
		EXPECT_EQ(m.write("trace_clock", "global\n"), 7);
		EXPECT_EQ(m.read("trace_clock"), "local [global] counter uptime perf mono mono_raw boot\n");
		EXPECT_EQ(m.write("trace_clock", "nosuch"), -EINVAL);
		EXPECT_EQ(m.write("trace_clock", std::string(64, 'a')), -EINVAL);
		// This record gives the clock change something to throw away; without it the empty drain
		// below would prove nothing.
		EXPECT_EQ(m.write("trace_marker", "before"), 6);
		EXPECT_EQ(m.write("trace_clock", "uptime"), 6);
		EXPECT_FALSE(trace_array_clock_in_ns(&global_trace_array));
		EXPECT_EQ(m.drain(), "") << "a clock change empties the buffers";
		EXPECT_EQ(m.write("trace_clock", "local"), 5);
		EXPECT_TRUE(trace_array_clock_in_ns(&global_trace_array));
	});
}

TEST(TraceCore, OptionWords)
{
	run_in_task([] {
		tracefs_mount m;
		std::string word = "overwrite";
		// Pads the 9-letter word with 54 blanks to 63 bytes, the longest write accepted here. That
		// it still succeeds shows that trailing blanks do not become part of the option's name.
		std::string w63 = word + std::string(63 - word.size(), ' ');
		EXPECT_EQ(m.write("trace_options", w63 + " "), -EINVAL) << "64 bytes";
		EXPECT_EQ(m.write("trace_options", w63), 63);
		struct ring_buffer *ring = global_trace_array.trace_buf.ring;
		EXPECT_EQ(m.write("trace_options", "nooverwrite"), 11);
		EXPECT_EQ(m.read("options/overwrite"), "0\n");
		// A full ring in producer-stops mode drops what follows and counts it (the task
		// runs on CPU 1).
		unsigned long dropped = ring_buffer_dropped_events_cpu(ring, 1);
		std::string text(1000, 'x');
		// 2,000 markers of 1,000 bytes are 2,000,000 bytes of text against the 1408 KiB (1,441,792
		// bytes) of CPU 1's ring, so the ring must fill before the loop ends. The write results
		// are ignored because the later ones are expected to fail.
		for (int i = 0; i < 2000; i++)
			m.write("trace_marker", text);
		EXPECT_GT(ring_buffer_dropped_events_cpu(ring, 1), dropped);
		EXPECT_EQ(m.write("trace_options", "overwrite"), 9);
		EXPECT_EQ(m.read("options/overwrite"), "1\n");
		m.drain();
		// Unknown names are refused with and without the "no" prefix, and so are the empty name
		// and the prefix with nothing after it.
		for (const char *bad : {"nosuchoption", "nonosuchoption", "no", ""})
			EXPECT_EQ(m.write("trace_options", bad), -EINVAL) << bad;
		for (const char *bad : {"2", "-1", "x"})
			EXPECT_EQ(m.write("options/annotate", bad), -EINVAL) << bad;
		EXPECT_EQ(m.read("options/annotate"), "1\n");
		EXPECT_EQ(m.write("options/verbose", "1"), 1);
		EXPECT_EQ(m.read("options/verbose"), "1\n");
		// Compares the whole word, so it also shows that the overwrite toggling and the refused
		// writes above left no other bit changed.
		EXPECT_EQ(global_trace_array.option_bits, TRACE_DEFAULT_FLAGS | TRACE_ITER_VERBOSE);
		EXPECT_EQ(m.write("options/verbose", "0"), 1);
		// The nop tracer's two options: one accepted, one refused and left clear.
		EXPECT_EQ(m.write("options/test_nop_refuse", "1"), -EINVAL);
		EXPECT_EQ(m.read("options/test_nop_refuse"), "0\n");
		EXPECT_EQ(m.write("options/test_nop_accept", "1"), 1);
		EXPECT_EQ(m.read("options/test_nop_accept"), "1\n");
		// A clear option is listed with "no" before its name. The current tracer's own options
		// come last, which is why test_nop_accept, set just above, shows up there without the
		// prefix.
		EXPECT_EQ(m.read("trace_options"),
			  "print-parent\nnosym-offset\nnosym-addr\nnoverbose\nnoraw\nnohex\nnobin\nnoblock\n"
			  "trace_printk\nannotate\nnouserstacktrace\nnosym-userobj\nnoprintk-msg-only\n"
			  "context-info\nnolatency-format\nrecord-cmd\nnorecord-tgid\noverwrite\n"
			  "nodisable_on_free\nirq-info\nmarkers\nnoevent-fork\nnostacktrace\n"
			  "test_nop_accept\nnotest_nop_refuse\n");
		EXPECT_EQ(m.write("trace_options", "notest_nop_accept"), 17);
	});
}

// Runs before anything enables "record-tgid": its table is allocated at the first use.
TEST(TraceCore, TgidTableThatCannotBeAllocated)
{
	run_in_task([] {
		tracefs_mount m;
		// A precondition: once allocated, the table stays for the life of the process, and then
		// the failures below could not be provoked.
		ASSERT_EQ(tgid_table, nullptr);
		int saved = pid_max;
		// Pids 0 to 0x3fffffff are 2^30 entries, and at 4 bytes an entry that makes 4 GiB. Both
		// ways of setting the option, by its own file and by "trace_options", must report the
		// failure and leave the bit clear.
		pid_max = 0x3fffffff; // a table of 4 GiB
		EXPECT_EQ(m.write("options/record-tgid", "1"), -ENOMEM);
		EXPECT_EQ(m.read("options/record-tgid"), "0\n");
		EXPECT_EQ(m.write("trace_options", "record-tgid"), -ENOMEM);
		EXPECT_EQ(m.read("options/record-tgid"), "0\n");
		// Put back before the attempt that is to succeed, because the table takes its size from
		// pid_max at the time of allocation, as tgid_table_max shows below.
		pid_max = saved;
		EXPECT_EQ(m.write("options/record-tgid", "1"), 1);
		EXPECT_NE(tgid_table, nullptr);
		EXPECT_EQ(tgid_table_max, saved);
		EXPECT_EQ(m.write("options/record-tgid", "0"), 1);
	});
}

TEST(TraceCore, SmallControlFiles)
{
	run_in_task([] {
		tracefs_mount m;
		EXPECT_EQ(m.read("buffer_percent"), "50\n");
		// 100 is the greatest percentage taken and 0 the least. The default of 50 is written back
		// afterwards.
		EXPECT_EQ(m.write("buffer_percent", "101"), -EINVAL);
		EXPECT_EQ(m.write("buffer_percent", "100"), 3);
		EXPECT_EQ(m.write("buffer_percent", "0"), 1);
		EXPECT_EQ(m.read("buffer_percent"), "0\n");
		EXPECT_EQ(m.write("buffer_percent", "50"), 2);
		EXPECT_EQ(m.read("timestamp_mode"), "[delta] absolute\n");
		// The file counts in microseconds and the variable in nanoseconds: 16 becomes 16 * 1000 =
		// 16000.
		EXPECT_EQ(m.write("tracing_thresh", "16"), 2);
		EXPECT_EQ(m.read("tracing_thresh"), "16\n");
		EXPECT_EQ(threshold_ns, 16000UL);
		EXPECT_EQ(m.write("tracing_thresh", "0"), 1);
		EXPECT_EQ(m.read("tracing_on"), "1\n");
		EXPECT_EQ(m.write("tracing_on", "0"), 1);
		EXPECT_EQ(m.read("tracing_on"), "0\n");
		EXPECT_EQ(m.write("trace_marker", "off"), -EBADF) << "nothing can be reserved";
		EXPECT_EQ(m.write("tracing_on", "1"), 1);
		// Sizes beyond either end are refused, and the 128 read next shows that the table in use
		// was not touched.
		EXPECT_EQ(m.write("saved_cmdlines_size", "32769"), -EINVAL);
		EXPECT_EQ(m.write("saved_cmdlines_size", "0"), -EINVAL);
		EXPECT_EQ(m.read("saved_cmdlines_size"), "128\n");
		EXPECT_EQ(m.read("available_tracers"), "nop\n");
		EXPECT_EQ(m.read("current_tracer"), "nop\n");
		EXPECT_EQ(m.write("current_tracer", "nosuch"), -EINVAL);
		// One bit for each of the four CPUs: binary 1111 is "f".
		EXPECT_EQ(m.read("tracing_cpumask"), "f\n");
		std::string readme = m.read("README");
		EXPECT_EQ(readme.substr(0, 20), "tracing mini-HOWTO:\n");
		EXPECT_TRUE(ends_with(readme, "Filters can be ignored when removing a trigger.\n"));
	});
}

// Stops nest by count: the depth goes 0, 2, 1, 0 here, so recording resumes with the start that
// matches the first stop.
TEST(TraceCore, StopStartNesting)
{
	run_in_task([] {
		// A start without a stop before it warns and leaves the depth at 0. Were it to drop to -1,
		// the next stop would bring it to 0 and stop nothing.
		std::string log = vfs_test::captured([] { tracing_start(); });
		EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
		EXPECT_EQ(global_trace_array.stop_depth, 0);
		EXPECT_TRUE(tracing_is_on());
		tracing_stop();
		tracing_stop();
		tracing_start();
		EXPECT_EQ(global_trace_array.stop_depth, 1);
		tracing_start();
		EXPECT_EQ(global_trace_array.stop_depth, 0);
	});
}

TEST(TraceCore, MarkersAndThePipe)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// Error 11 is EAGAIN. The drain above is what guarantees that the pipe is empty at this
		// point.
		EXPECT_EQ(m.read_once("trace_pipe", 4096), "error -11") << "empty and non-blocking";
		stm_seen.clear();
		EXPECT_EQ(m.write("trace_marker", "hi"), 2);
		std::string line = m.drain();
		// The marker was written without a newline, and the record gets one. The count below makes
		// sure that it is exactly one.
		EXPECT_TRUE(ends_with(line, ": hi\n")) << line;
		EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
		ASSERT_EQ(stm_seen.size(), 1u);
		EXPECT_EQ(stm_seen[0].entity, 4u);
		EXPECT_EQ(stm_seen[0].flags, 0x08u);
		// The explicit length of 4 keeps the trailing NUL in the expected string: two letters, the
		// added newline and the terminator.
		EXPECT_EQ(stm_seen[0].bytes, std::string("hi\n\0", 4));

		// A marker longer than 1,024 bytes is cut there, and the short count tells the writer how
		// much was taken.
		EXPECT_EQ(m.write("trace_marker", std::string(2000, 'a')), 1024);
		m.drain();
		for (int n : {3, 3073})
			EXPECT_EQ(m.write("trace_marker_raw", std::string((size_t)n, 'r')), -EINVAL) << n;
		// The limits on the raw marker's size are 4 and 3,072 bytes, both accepted here, with 3
		// and 3,073 refused above. An accepted size may still be cut: 3,072 bytes are stored as
		// 1,024.
		EXPECT_EQ(m.write("trace_marker_raw", std::string(3072, 'r')), 1024);
		EXPECT_EQ(m.write("trace_marker_raw", std::string(4, 'r')), 4);
		m.drain();
		EXPECT_EQ(m.write("trace_options", "nomarkers"), 9);
		EXPECT_EQ(m.write("trace_marker", "x"), -EINVAL);
		EXPECT_EQ(m.write("trace_marker_raw", "abcd"), -EINVAL);
		EXPECT_EQ(m.write("trace_options", "markers"), 7);

		// At most 4,095 bytes per read, whatever the count.
		for (int i = 0; i < 20; i++)
			m.write("trace_marker", std::string(500, 'b'));
		// The 20 markers hold 10,000 bytes of text, more than one read can return. Over 3,000
		// bytes means that several of the 500-byte lines were joined in a single read; the rest is
		// drained afterwards.
		std::string big = m.read_once("trace_pipe", 1000000);
		EXPECT_GT(big.size(), 3000u);
		EXPECT_LE(big.size(), 4095u);
		m.drain();
	});
}

TEST(TraceCore, EqualStampsPrintTheLowerCpuFirst)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// A clock that stands still gives both markers the same stamp, which leaves the CPU number
		// as the sole thing that can order them.
		ring_buffer_set_clock(global_trace_array.trace_buf.ring, [] { return (u64)5000000; });
	});
	// The higher CPU writes first, so if the lines came out in the order of writing, the
	// comparison below would fail.
	run_in_task([] { EXPECT_EQ(tracefs_mount().write("trace_marker", "from2"), 5); }, 2);
	run_in_task([] { EXPECT_EQ(tracefs_mount().write("trace_marker", "from1"), 5); }, 1);
	run_in_task([] {
		tracefs_mount m;
		std::string text = m.drain();
		size_t one = text.find("from1"), two = text.find("from2");
		ASSERT_NE(one, std::string::npos) << text;
		ASSERT_NE(two, std::string::npos) << text;
		EXPECT_LT(one, two) << text;
		// Choosing a clock by name replaces the constant one installed on the ring, which would
		// otherwise stay in place for the following tests.
		EXPECT_EQ(m.write("trace_clock", "local"), 5);
	});
}

TEST(TraceCore, TraceFileHeaderAndSnapshot)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		m.write("trace_marker", "kept");
		struct file *f = m.open("trace", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		// Recording is stopped while the file is open.
		EXPECT_EQ(m.write("trace_marker", "lost"), -EBADF);
		std::string text = tracefs_mount::read_file(f);
		tracefs_mount::close(f);
		// One record in the buffer and one written: the drain emptied the rings before "kept" went
		// in, so nothing older is counted.
		EXPECT_EQ(text.substr(0, 59), "# tracer: nop\n#\n# entries-in-buffer/entries-written: 1/1   ") << text;
		EXPECT_NE(text.find("#P:4\n"), std::string::npos) << text;
		EXPECT_NE(text.find("#\n"
				    "#                                _-----=> irqs-off\n"
				    "#                               / _----=> need-resched\n"
				    "#                              | / _---=> hardirq/softirq\n"
				    "#                              || / _--=> preempt-depth\n"
				    "#                              ||| /     delay\n"
				    "#           TASK-PID     CPU#  ||||   TIMESTAMP  FUNCTION\n"
				    "#              | |         |   ||||      |         |\n"),
			  std::string::npos)
			<< text;
		EXPECT_NE(text.find(": kept\n"), std::string::npos) << text;
		EXPECT_EQ(text.find("lost"), std::string::npos) << text;
		// This works straight away because the fixture's close runs the release before it returns.
		// With a delayed release the write could still find recording stopped.
		EXPECT_EQ(m.write("trace_marker", "after"), 5) << "recording resumes at close";
		// A truncating open empties; writes change nothing.
		struct file *w = m.open("trace", O_WRONLY | O_TRUNC);
		ASSERT_FALSE(IS_ERR(w));
		loff_t pos = 0;
		// The write reports both bytes as taken, yet the drain below finds neither them nor
		// "after", which the truncating open removed.
		EXPECT_EQ(kernel_write(w, "zz", 2, &pos), 2);
		tracefs_mount::close(w);
		EXPECT_EQ(m.drain(), "");
	});
}

// The options are switched on one after another without clearing the earlier ones, so the hex step
// runs with raw set too, and the bin step with all three. That is how the test sees which one
// wins.
TEST(TraceCore, OutputModes)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		struct mode {
			const char *options;
			const char *starts;
		} const modes[] = {
			{"raw", nullptr},
			{"hex", nullptr},
			{"bin", nullptr},
		};
		(void)modes;
		// bin wins over hex, hex over raw: each line is judged by its first bytes.
		m.write("trace_options", "raw");
		m.write("trace_marker", "m");
		std::string raw = m.drain();
		EXPECT_NE(raw.find(" m\n"), std::string::npos) << raw;
		m.write("trace_options", "hex");
		m.write("trace_marker", "m");
		std::string hex = m.drain();
		// In hex mode the marker's letter comes out as digits, so its plain text must be missing
		// from the line.
		EXPECT_EQ(hex.find(" m"), std::string::npos) << "hex wins over raw: " << hex;
		m.write("trace_options", "bin");
		m.write("trace_marker", "m");
		std::string bin = m.drain();
		// Guards the copy below, which needs at least the pid's 4 bytes to be present.
		ASSERT_GE(bin.size(), 16u);
		int pid;
		memcpy(&pid, bin.data(), 4);
		EXPECT_EQ(pid, current->pid) << "binary context: the pid first";
		for (const char *o : {"nobin", "nohex", "noraw"})
			m.write("trace_options", o);
	});
}

TEST(TraceCore, ErrorLog)
{
	run_in_task([] {
		tracefs_mount m;
		static const char *errs[] = {"first error", "second error"};
		// The log keeps eight entries, so the ninth error pushes out the first, cmd0. Even numbers
		// use the first error text and odd ones the second.
		for (int i = 0; i < 9; i++) {
			std::string cmd = "cmd" + std::to_string(i);
			trace_log_error(nullptr, "loc", cmd.c_str(), errs, (u8)(i % 2), 2);
		}
		std::string log = m.read("error_log");
		EXPECT_EQ(log.find("cmd0"), std::string::npos) << "the ninth replaced the first";
		// cmd1 is the oldest entry left, and its index 1 % 2 = 1 selects "second error". The caret
		// stands at position 2 of the command: "  Command: " is 11 characters, so 13 blanks come
		// before it.
		EXPECT_NE(log.find("loc: error: second error\n  Command: cmd1\n             ^\n"), std::string::npos) << log;
		EXPECT_EQ(log[0], '[');
		// The stamp opens with a bracket and five columns of seconds, which puts the decimal point
		// at index 6.
		EXPECT_EQ(log.substr(6, 1), ".");
		EXPECT_EQ(global_trace_array.err_count, 8u);
		struct file *f = m.open("error_log", O_WRONLY | O_TRUNC);
		ASSERT_FALSE(IS_ERR(f));
		tracefs_mount::close(f);
		EXPECT_EQ(m.read("error_log"), "");
	});
}

TEST(TraceCore, BootOptionHandlers)
{
	// The handlers below write straight into these globals, so the values are saved here and put
	// back once the cases are done.
	unsigned long saved_size = default_buffer_bytes, saved_thresh = threshold_ns;
	struct size_case {
		const char *text;
		unsigned long bytes;
	} const sizes[] = {{"1", 4096}, {"4096", 4096}, {"4097", 4097}, {"2M", 2097152}, {"0x10K", 16384}};
	for (const auto &c : sizes) {
		char buf[32];
		memcpy(buf, c.text, strlen(c.text) + 1);
		EXPECT_EQ(trace_boot_buf_size_setup(buf), 1);
		EXPECT_EQ(default_buffer_bytes, c.bytes) << c.text;
	}
	// Read as hexadecimal 16 microseconds, hence 16000 ns. Text that is no number makes the
	// handler return 0, which marks the option as not handled.
	char thresh[] = "0x10";
	EXPECT_EQ(trace_boot_thresh_setup(thresh), 1);
	EXPECT_EQ(threshold_ns, 16000UL);
	char bad[] = "zz";
	EXPECT_EQ(trace_boot_thresh_setup(bad), 0);
	default_buffer_bytes = saved_size;
	threshold_ns = saved_thresh;

	struct dump_case {
		const char *text;
		int handled;
		enum ftrace_dump_mode mode;
	} const dumps[] = {{"", 1, DUMP_ALL}, {"=", 1, DUMP_ALL}, {"=orig_cpu", 1, DUMP_ORIG}, {"=x", 0, DUMP_NONE}};
	for (const auto &c : dumps) {
		// Reset for each case, so that a mode left by the case before cannot pass for this one's
		// result; "=x" must leave it at DUMP_NONE.
		ftrace_dump_on_oops = DUMP_NONE;
		char buf[32];
		memcpy(buf, c.text, strlen(c.text) + 1);
		EXPECT_EQ(trace_boot_dump_on_oops_setup(buf), c.handled) << c.text;
		EXPECT_EQ(ftrace_dump_on_oops, c.mode) << c.text;
	}
	ftrace_dump_on_oops = DUMP_NONE;
	// A suffix that starts with an underscore belongs to some longer option name, so the handler
	// returns 0 and does not claim it.
	char tp[] = "_x";
	EXPECT_EQ(trace_boot_tp_printk_setup(tp), 0);
}

TEST(TraceCore, ReadersHoldTheTracer)
{
	run_in_task([] {
		tracefs_mount m;
		// Static because the tracer stays registered after the test returns; nothing here takes it
		// off the list again.
		static struct tracer other = {};
		other.name = "other_test";
		EXPECT_EQ(trace_register_tracer(&other), 0);
		EXPECT_EQ(trace_register_tracer(&other), -1) << "a name registers once";
		struct file *f = m.open("trace_pipe", O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(f));
		// An open pipe reader blocks a change to a different tracer. Naming the current one is
		// still accepted, since nothing changes, and an unknown name gives -EINVAL and not -EBUSY.
		EXPECT_EQ(m.write("current_tracer", "other_test"), -EBUSY);
		EXPECT_EQ(m.write("current_tracer", "nop"), 3);
		EXPECT_EQ(m.write("current_tracer", "nosuch"), -EINVAL);
		tracefs_mount::close(f);
		// The same write that failed above now succeeds, because closing the pipe dropped the
		// reader's hold on the tracer.
		EXPECT_EQ(m.write("current_tracer", "other_test"), 10);
		EXPECT_EQ(m.read("current_tracer"), "other_test\n");
		EXPECT_EQ(m.write("current_tracer", "nop"), 3);
	});
}

TEST(TraceCore, PutsAndPrintk)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		EXPECT_EQ(__trace_puts(0, "abc", 3), 3);
		std::string line = m.drain();
		EXPECT_TRUE(ends_with(line, "abc\n")) << line;
		EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
		// Text that already ends in a newline does not get a second one, so both forms print as a
		// single line.
		EXPECT_EQ(__trace_puts(0, "abc\n", 4), 4);
		line = m.drain();
		EXPECT_TRUE(ends_with(line, "abc\n")) << line;
		EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;

		std::string log = vfs_test::captured([] {
			trace_printk_init_buffers();
			trace_printk_init_buffers();
		});
		// One banner carries the notice line twice, at its top and its bottom. Two matches after
		// two calls therefore mean one printing; a second would make four.
		EXPECT_EQ(vfs_test::count_of(log, "**   NOTICE NOTICE"), 2u) << "the banner prints once";
		EXPECT_EQ(vfs_test::count_of(log, "**\n"), 13u) << log;
	});
}

// With no write callback the export is refused and never linked, which is why taking it off fails
// as well.
TEST(TraceCore, ExportsNeedAWriter)
{
	static struct trace_export e = {};
	std::string log = vfs_test::captured([] { EXPECT_EQ(register_ftrace_export(&e), -1); });
	EXPECT_NE(log.find("WARNING"), std::string::npos);
	EXPECT_EQ(unregister_ftrace_export(&e), -1);
}

namespace {

// A task record with only what the name saver reads.
struct task_struct *fake_task(int pid, const char *comm)
{
	// Holds the blocks to the end of the program, so the returned pointers stay valid whatever
	// keeps them. Moving the owners when the vector grows does not move the blocks.
	static std::vector<std::unique_ptr<char[]>> keep;
	// The trailing parentheses zero the memory, so fields not set below read as 0 or null.
	keep.emplace_back(new char[sizeof(struct task_struct)]());
	auto *t = (struct task_struct *)keep.back().get();
	t->pid = pid;
	t->tgid = pid;
	// Copies the terminator too and does not check the length, so the name must fit the task's
	// comm field; the longest one used here is five letters.
	memcpy(t->comm, comm, strlen(comm) + 1);
	return t;
}

// Saves a name as a context switch would after a record was committed on this CPU.
void save_name(struct task_struct *t)
{
	// Each save leaves this record behind in the ring, so a test that saves many names has to
	// drain at its end.
	EXPECT_EQ(__trace_puts(0, "x", 1), 1);
	tracing_record_taskinfo(t, TRACE_RECORD_CMDLINE);
}

// Gives the saved name, "<...>" for a pid that has none, or "<idle>" for pid 0.
std::string lookup(int pid)
{
	char comm[16];
	cmdline_lookup(pid, comm);
	return comm;
}

} // namespace

TEST(TraceCore, SavedNamesTakeSlotsInTurn)
{
	run_in_task([] {
		tracefs_mount m;
		// Setting the size replaces the table, even with the same number, so names saved by
		// earlier tests do not hold slots or shift the turn.
		ASSERT_EQ(m.write("saved_cmdlines_size", "128"), 3) << "a fresh table";
		for (int i = 0; i < 128; i++)
			save_name(fake_task(1000 + i, ("t" + std::to_string(i)).c_str()));
		std::string list = m.read("saved_cmdlines");
		// Slot 0 went to the 128th pid, slots 1 to 127 to the first 127.
		EXPECT_EQ(list.substr(0, 20), "1127 t127\n1000 t0\n10") << list;
		EXPECT_EQ(lookup(1000), "t0");
		// The turn moves on from slot 0, taken by pid 1127, to slot 1, which pid 1000 held. The
		// old owner has to lose its mapping too, or it would be shown under the name "late".
		save_name(fake_task(2000, "late"));
		EXPECT_EQ(lookup(1000), "<...>") << "the 129th pid reused slot 1";
		EXPECT_EQ(lookup(2000), "late");
		EXPECT_EQ(m.read("saved_cmdlines").substr(0, 21), "1127 t127\n2000 late\n1") ;
		EXPECT_EQ(lookup(0), "<idle>");

		// Pids 5 and 32,773 share one map entry.
		save_name(fake_task(5, "five"));
		EXPECT_EQ(lookup(5), "five");
		// 32,773 is 32,768 + 5, so the two pids fall on one entry. The lookup must check which pid
		// the slot was saved for; otherwise pid 5 would now be printed as "big".
		save_name(fake_task(32773, "big"));
		EXPECT_EQ(lookup(32773), "big");
		EXPECT_EQ(lookup(5), "<...>");

		// With a single slot the next turn is slot 0 again each time, so "eight" replaces "seven".
		ASSERT_EQ(m.write("saved_cmdlines_size", "1"), 1);
		save_name(fake_task(7, "seven"));
		save_name(fake_task(8, "eight"));
		EXPECT_EQ(m.read("saved_cmdlines"), "8 eight\n") << "one slot that every task overwrites";
		EXPECT_EQ(m.read("saved_cmdlines_size"), "1\n");
		ASSERT_EQ(m.write("saved_cmdlines_size", "128"), 3);
		m.drain();
	});
}

TEST(TraceCore, FaultsAndOversizedLines)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// A user buffer that is not there: the record says so, the write fails.
		struct file *f = m.open("trace_marker", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		// The file's own write is called directly, because kernel_write passes a kernel buffer and
		// this case needs a user address that faults. The position must not move when the write
		// fails.
		EXPECT_EQ(f->f_op->write(f, (const char __user *)0x10, 5, &pos), -EFAULT);
		EXPECT_EQ(pos, 0);
		tracefs_mount::close(f);
		std::string line = m.drain();
		EXPECT_TRUE(ends_with(line, ": <faulted>\n")) << line;

		// One record whose text cannot fit a page is replaced, and consumed.
		std::string big(4054, 'B');
		// The text alone is shorter than 4,096 bytes and the ring takes it. The context columns
		// printed ahead of it make the line too long for the reader's buffer.
		EXPECT_EQ(__trace_puts(0, big.c_str(), (int)big.size()), 4054);
		EXPECT_EQ(m.write("trace_marker", "after"), 5);
		std::string text = m.drain();
		EXPECT_EQ(text.substr(0, 15), "[LINE TOO BIG]\n") << text.substr(0, 200);
		// The marker written second proves that the reader got past the large record. Had it not
		// been consumed, the next read would meet it again.
		EXPECT_TRUE(ends_with(text, ": after\n")) << text.substr(0, 200);
	});
}

namespace {

// Wraps the arguments in a va_list for trace_vbprintk and passes on its result: the number of
// words the arguments need, even when that is too many and nothing is written.
int vbprintk(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = trace_vbprintk(0, fmt, ap);
	va_end(ap);
	return n;
}

// A format of n "%d " conversions, kept for the life of the test program: a packed record
// stores the format's address, which the reader follows.
const char *int_format(size_t n)
{
	// Holds pointers to strings and not the strings themselves: when the vector grows it moves the
	// pointers, and the address from c_str() stays good even for a text short enough to live
	// inside its string object.
	static std::vector<std::unique_ptr<std::string>> kept;
	std::string f;
	for (size_t i = 0; i < n; i++)
		f += "%d ";
	kept.push_back(std::make_unique<std::string>(f));
	return kept.back()->c_str();
}

// The call with n int arguments 0 .. n - 1, one packed word each.
template <size_t... I> int vbprintk_ints(std::index_sequence<I...>)
{
	// The pack supplies both sides of the call. For three indices the format is "%d %d %d " and
	// the arguments are 0, 1 and 2, so the number of conversions always matches.
	return vbprintk(int_format(sizeof...(I)), (int)I...);
}

} // namespace

TEST(TraceCore, PackedPrintkHoldsAtMost256Words)
{
	run_in_task([] {
		tracefs_mount m;
		// The packed printk needs its buffers set up first; the capture keeps the banner this may
		// print out of the test's output.
		vfs_test::captured([] { trace_printk_init_buffers(); });
		m.drain();
		// A string argument is packed with its terminator, in whole words.
		struct packed_case {
			size_t chars;
			int words;
			bool written;
		} const cases[] = {{1023, 256, true}, {1024, 257, false}};
		// 1,023 characters and the NUL are 1,024 bytes, or exactly 256 words of 4 bytes. One
		// character more makes 1,025 bytes, which round up to 257 words, over the limit.
		for (const auto &c : cases) {
			std::string s(c.chars, 's');
			EXPECT_EQ(vbprintk("%s", s.c_str()), c.words) << c.chars;
			std::string text = m.drain();
			if (c.written)
				EXPECT_NE(text.find(s), std::string::npos) << c.chars;
			else
				EXPECT_EQ(text, "") << c.chars << ": no record at all";
		}
		// One word per int argument: 256 arguments are written, 257 are not.
		EXPECT_EQ(vbprintk_ints(std::make_index_sequence<256>()), 256);
		std::string text = m.drain();
		EXPECT_NE(text.find(": 0 1 2 3 "), std::string::npos) << text.substr(0, 200);
		EXPECT_NE(text.find(" 253 254 255 "), std::string::npos) << text.substr(0, 200);
		// The count still comes back as 257, so the return value alone does not tell a caller that
		// the record was left out; the empty drain below does.
		EXPECT_EQ(vbprintk_ints(std::make_index_sequence<257>()), 257);
		EXPECT_EQ(m.drain(), "") << "nothing is written";
	});
}

TEST(TraceCore, PerCpuStats)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		m.write("trace_marker", "s");
		// The task runs on CPU 1, so its marker is the single entry in that CPU's statistics.
		std::string stats = m.read("per_cpu/cpu1/stats");
		std::regex ns(R"(entries: 1\noverrun: 0\ncommit overrun: 0\nbytes: \d+\noldest event ts: +\d+\.\d{6}\n)"
			      R"(now ts: +\d+\.\d{6}\ndropped events: 0\nread events: \d+\n)");
		EXPECT_TRUE(std::regex_match(stats, ns)) << stats;
		// The new clock empties the rings, so one more marker again makes one entry. Its stamps
		// are not nanoseconds and are printed as plain numbers, without the seconds and six
		// decimals matched above.
		EXPECT_EQ(m.write("trace_clock", "counter"), 7);
		m.write("trace_marker", "s");
		stats = m.read("per_cpu/cpu1/stats");
		std::regex raw(R"(entries: 1\noverrun: 0\ncommit overrun: 0\nbytes: \d+\noldest event ts: \d+\n)"
			       R"(now ts: \d+\ndropped events: 0\nread events: \d+\n)");
		EXPECT_TRUE(std::regex_match(stats, raw)) << stats;
		EXPECT_EQ(m.write("trace_clock", "local"), 5);
		m.drain();
	});
}

TEST(TraceCore, RawPipeGivesTheRingsPages)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// 12 markers of 700 bytes are at least 8,400 bytes, more than two pages. The ring's own
		// reader can take one full page, and there is another left for the file.
		for (int i = 0; i < 12; i++)
			m.write("trace_marker", std::string(700, 'p'));
		struct ring_buffer *ring = global_trace_array.trace_buf.ring;
		// The first full page as the ring hands it out, compared with the file's first page
		// after the same records are written again.
		void *page = ring_buffer_alloc_read_page(ring, 1);
		ASSERT_FALSE(IS_ERR_OR_NULL(page));
		// The last argument asks for a full page. The page goes in by address because the ring may
		// swap it for one of its own, so the pointer must be used afterwards as the call left it.
		ASSERT_GE(ring_buffer_read_page(ring, &page, PAGE_SIZE, 1, 1), 0);
		std::string want((const char *)page, PAGE_SIZE);
		ring_buffer_free_read_page(ring, 1, page);
		std::string rest = m.read_once("per_cpu/cpu1/trace_pipe_raw", 100000);
		EXPECT_EQ(rest.size(), 4096u) << "one page per read";
		// Commit words and stamps differ from the first page: compare the records' bytes.
		EXPECT_EQ(want.substr(16, 200).find("pppp") != std::string::npos, true);
		// The first 16 bytes are the page's stamp and commit word, so the search for record bytes
		// starts after them.
		EXPECT_EQ(rest.substr(16, 2000).find("pppp") != std::string::npos, true);
		// A read of zero bytes returns nothing and no error, even with records still waiting.
		EXPECT_EQ(m.read_once("per_cpu/cpu1/trace_pipe_raw", 0), "");
		m.drain();
		EXPECT_EQ(m.read_once("per_cpu/cpu1/trace_pipe_raw", 4096), "error -11") << "empty and non-blocking";
	});
}

TEST(TraceCore, BufferedEventPage)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// A stand-alone file with just what the reservation reads. Soft-disabled is the state in
		// which the record is built in the per-CPU page, and the trigger list has to be
		// initialised even though it stays empty.
		struct trace_event_file file = {};
		file.tr = &global_trace_array;
		file.flags = EVENT_FILE_FL_SOFT_DISABLED;
		INIT_LIST_HEAD(&file.triggers);
		// The reference on the buffered pages is taken and dropped under this mutex, and the put
		// at the end balances it.
		mutex_lock(&trace_event_mutex);
		trace_buffered_events_get();
		mutex_unlock(&trace_event_mutex);
		struct ring_buffer *rb = nullptr, *ring = global_trace_array.trace_buf.ring;
		// 4,087 payload bytes are built in the page, outside the ring; 4,088 go to the ring,
		// which takes no record that large.
		preempt_disable();
		struct ring_buffer_event *e = trace_event_buffer_lock_reserve(&rb, &file, 18, 4087, 0, 0);
		EXPECT_NE(e, nullptr);
		// The ring is reported even for an event built outside it, because the later commit or
		// discard takes it as an argument.
		EXPECT_EQ(rb, ring);
		if (e)
			trace_record_discard(rb, e);
		EXPECT_EQ(trace_event_buffer_lock_reserve(&rb, &file, 18, 4088, 0, 0), nullptr);
		// A writer that interrupts the page's holder reserves in the ring; both commit.
		struct ring_buffer_event *outer = trace_event_buffer_lock_reserve(&rb, &file, 18, 24, 0, 0);
		ASSERT_NE(outer, nullptr);
		// The first 8 bytes of the data are the record's common header. The 9 bytes of text fit in
		// the 16 left of the 24 reserved.
		memcpy((char *)ring_buffer_event_data(outer) + 8, "outer-rec", 9);
		struct ring_buffer_event *inner = trace_event_buffer_lock_reserve(&rb, &file, 18, 24, 0, 0);
		ASSERT_NE(inner, nullptr);
		EXPECT_NE(inner, outer);
		memcpy((char *)ring_buffer_event_data(inner) + 8, "inner-rec", 9);
		// The inner writer finishes first, as an interrupt would. The outer record enters the ring
		// at its own commit, when it is copied from the page, so it comes second although it was
		// reserved first.
		trace_record_commit(rb, inner);
		trace_record_commit(rb, outer);
		preempt_enable();
		std::vector<std::string> bodies;
		while (struct ring_buffer_event *r = ring_buffer_consume(ring, 1, nullptr, nullptr))
			bodies.push_back(std::string((char *)ring_buffer_event_data(r) + 8, 9));
		EXPECT_EQ(bodies, (std::vector<std::string>{"inner-rec", "outer-rec"}));
		mutex_lock(&trace_event_mutex);
		trace_buffered_events_put();
		mutex_unlock(&trace_event_mutex);
	});
}

TEST(TraceCore, WarningsAndTheLogEcho)
{
	run_in_task([] {
		tracefs_mount m;
		__disable_trace_on_warning = 1;
		vfs_test::captured([] { WARN_ON(1); });
		EXPECT_EQ(m.read("tracing_on"), "0\n") << "traceoff_on_warning";
		// Cleared before recording is turned on again, so that a warning in a later test does not
		// stop it.
		__disable_trace_on_warning = 0;
		EXPECT_EQ(m.write("tracing_on", "1"), 1);

		// The echo needs the iterator only a "tp_printk" boot sets up.
		struct ctl_table row = {};
		row.procname = "tracepoint_printk";
		row.data = &tracepoint_printk;
		row.maxlen = sizeof(int);
		row.mode = 0644;
		char value[] = "1";
		size_t len = 1;
		loff_t pos = 0;
		// The write itself succeeds, but without the iterator the value is put back to 0, so the
		// echo stays off.
		EXPECT_EQ(tracepoint_printk_sysctl(&row, 1, value, &len, &pos), 0);
		EXPECT_EQ(tracepoint_printk, 0);

		// What the markers and trace_printk mirror to the trace macrocell.
		stm_seen.clear();
		m.write("trace_marker", "line\n");
		trace_array_printk(&global_trace_array, 0, "n=%d", 7);
		ASSERT_EQ(stm_seen.size(), 2u);
		EXPECT_EQ(stm_seen[0].entity, 4u);
		// Six bytes: the text already ends in a newline, so just the NUL is added. The printk text
		// below gets no newline, which makes "n=7" four bytes.
		EXPECT_EQ(stm_seen[0].bytes, std::string("line\n\0", 6));
		EXPECT_EQ(stm_seen[1].entity, 2u);
		EXPECT_EQ(stm_seen[1].flags, 0x08u);
		EXPECT_EQ(stm_seen[1].bytes, std::string("n=7\0", 4));
		EXPECT_EQ(trace_array_printk(nullptr, 0, "x"), -ENOENT);
		m.drain();
	});
}

// The letters come in a fixed order: F for a flush before, the operation, then F for FUA, A for
// read-ahead, S for sync and M for metadata. The first case, a write with preflush, FUA and sync,
// thus gives "FWFS".
TEST(TraceCore, RequestFlagLetters)
{
	// The bits as the block layer numbers them: SYNC 11, META 12, FUA 17, PREFLUSH 18,
	// RAHEAD 19; operations in the low byte.
	struct rwbs_case {
		unsigned int op;
		const char *want;
	} const cases[] = {
		{1 | (1U << 18) | (1U << 17) | (1U << 11), "FWFS"},
		{5, "DE"},
		{9, "N"},
		{0 | (1U << 19) | (1U << 12), "RAM"},
		{7, "W"},
		{2, "F"},
		{3, "D"},
		{4, "N"},
		{0xff | (1U << 18) | (1U << 17) | (1U << 19) | (1U << 11) | (1U << 12), "FNFASM"},
	};
	for (const auto &c : cases) {
		// Eight bytes hold the longest text: "DE" with all five flags is "FDEFASM", seven letters
		// and the NUL. The fill with 'x' makes a missing terminator show in the comparison.
		char rwbs[8];
		memset(rwbs, 'x', sizeof(rwbs));
		blk_fill_rwbs(rwbs, c.op, 4096);
		EXPECT_STREQ(rwbs, c.want) << std::hex << c.op;
	}
}

TEST(TraceCore, FormatsListing)
{
	run_in_task([] {
		tracefs_mount m;
		std::string list = m.read("printk_formats");
		char want[64];
		snprintf(want, sizeof(want), "0x%lx : \"Rescheduling interrupts\"\n", (unsigned long)ipi_types[0]);
		EXPECT_NE(list.find(want), std::string::npos) << list.substr(0, 400);
		// A tab, a newline and a double quote get two-character escapes; a backslash stays.
		static const char fmt[] = "a\tb\nc\"d\\e";
		std::string escaped = "\"a\\tb\\nc\\\"d\\e\"\n";
		// Checked before the module arrives, so the match at the end can come from nothing but the
		// notifier call.
		EXPECT_EQ(list.find(escaped), std::string::npos);
		static const char *mod_fmts[] = {fmt, nullptr};
		static struct module mod = {};
		// The count covers the null entry as well, and since the list must end with the first
		// format's line, that entry may not add one.
		mod.num_trace_bprintk_fmt = 2;
		mod.trace_bprintk_fmt_start = mod_fmts;
		vfs_test::captured([] { blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, &mod); });
		ASSERT_NE(mod_fmts[0], fmt) << "the module's entry points to the registry's copy";
		list = m.read("printk_formats");
		// The address is read again after the call, because the entry has been changed to point to
		// the copy and the list shows the copy's address.
		snprintf(want, sizeof(want), "0x%lx : ", (unsigned long)mod_fmts[0]);
		EXPECT_TRUE(ends_with(list, std::string(want) + escaped)) << list.substr(list.size() - 200);
	});
}

namespace {

// Out of order on purpose, so that the provider's own order and the sorted one give different
// listings.
int stat_values[] = {3, 1, 2};
void *stat_first(struct tracer_stat *) { return &stat_values[0]; }
// Takes the index of the wanted entry and returns null at 3, which ends the walk.
void *stat_next(void *prev, int idx) { return idx < 3 ? &stat_values[idx] : nullptr; }
int stat_show(struct seq_file *s, void *p)
{
	seq_printf(s, "%d\n", *(int *)p);
	return 0;
}
// The values are small, so the subtraction cannot overflow. It orders ascending, while the listing
// starts from the greatest.
int stat_cmp(const void *a, const void *b) { return *(const int *)a - *(const int *)b; }
int stat_headers(struct seq_file *s)
{
	seq_puts(s, "# value\n");
	return 0;
}

} // namespace

TEST(TraceCore, StatProviders)
{
	run_in_task([] {
		tracefs_mount m;
		static struct tracer_stat produced = {};
		produced.name = "produced";
		produced.first = stat_first;
		produced.next = stat_next;
		produced.show = stat_show;
		// Copied after the callbacks above are set: a static local is initialised when control
		// first reaches it, so it takes over first, next and show.
		static struct tracer_stat sorted = produced;
		sorted.name = "sorted";
		sorted.compare = stat_cmp;
		sorted.headers = stat_headers;
		static struct tracer_stat no_show = produced;
		no_show.name = "no_show";
		no_show.show = nullptr;
		// The show callback is required; the other two providers show that compare and headers can
		// be left out.
		EXPECT_EQ(stat_tracer_register(&no_show), -EINVAL);
		ASSERT_EQ(stat_tracer_register(&produced), 0);
		EXPECT_EQ(stat_tracer_register(&produced), -EINVAL) << "twice";
		ASSERT_EQ(stat_tracer_register(&sorted), 0);
		EXPECT_EQ(m.read("trace_stat/produced"), "3\n1\n2\n") << "the order produced";
		EXPECT_EQ(m.read("trace_stat/sorted"), "# value\n3\n2\n1\n") << "descending by compare";
		// A provider that goes while its file is open leaves the file working until it closes.
		struct file *open_file = m.open("trace_stat/produced", O_RDONLY);
		ASSERT_FALSE(IS_ERR(open_file));
		stat_tracer_unregister(&produced);
		EXPECT_EQ(tracefs_mount::read_file(open_file), "3\n1\n2\n");
		tracefs_mount::close(open_file);
		stat_tracer_unregister(&sorted);
		// Error 2 is ENOENT: unregistering removed the file's name, though the file opened before
		// went on giving the full list.
		EXPECT_EQ(m.read("trace_stat/produced"), "error -2");
	});
}

namespace {

// The hook stays registered for the rest of the process, so this must be false outside the
// lockdown test, or the other tests could not open their files.
bool tracefs_locked;

// A lockdown module of the test's own, registered once per process.
int test_locked_down(enum lockdown_reason what)
{
	// Refuses nothing but tracefs, and that only while the flag is set; 0 permits.
	return tracefs_locked && what == LOCKDOWN_TRACEFS ? -EPERM : 0;
}

struct security_hook_list lockdown_hooks[] = {
	LSM_HOOK_INIT(locked_down, test_locked_down),
};

void register_lockdown_module()
{
	static bool done;
	if (!done) {
		security_add_hooks(lockdown_hooks, 1, "lockdown_test");
		done = true;
	}
}

} // namespace

TEST(TraceCore, Lockdown)
{
	run_in_task([] {
		register_lockdown_module();
		// Mounted, and the core started if need be, while the flag is still off, since the
		// start-up itself has to be permitted.
		tracefs_mount m;
		tracefs_locked = true;
		int ret = 0;
		std::string log = vfs_test::captured([&] { ret = trace_core_alloc(); });
		EXPECT_EQ(ret, -EPERM);
		EXPECT_NE(log.find("Tracing disabled due to lockdown\n"), std::string::npos) << log;
		// Error 1 is EPERM. The list mixes control files, readers, an option and a per-CPU file to
		// show that the check is not limited to one kind.
		for (const char *path : {"trace", "trace_pipe", "tracing_on", "trace_marker", "options/overwrite",
					 "per_cpu/cpu0/trace_pipe_raw", "saved_cmdlines", "printk_formats", "README"})
			EXPECT_EQ(m.read(path), "error -1") << path;
		static struct tracer locked = {};
		locked.name = "locked_out";
		log = vfs_test::captured([&] { ret = trace_register_tracer(&locked); });
		EXPECT_EQ(ret, -1);
		EXPECT_NE(log.find("Can not register tracer locked_out due to lockdown"), std::string::npos) << log;
		tracefs_locked = false;
		// The same mount works again once the flag is off, so the refusal left no lasting state
		// behind.
		EXPECT_EQ(m.read("tracing_on"), "1\n");
	});
}

namespace {

// The offset of the first byte where a and b differ, or npos.
size_t first_difference(const std::string &a, const std::string &b)
{
	// With both ends given, the comparison stops at the shorter string. "ab" against "abc" gives
	// 2, because one side has ended and the other has not; npos needs both at their end.
	auto [ia, ib] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
	return ia == a.end() && ib == b.end() ? std::string::npos : (size_t)(ia - a.begin());
}

} // namespace

TEST(TraceCore, RawPipeSplicesWholePages)
{
	run_with_pipes([](cred_test::user_memory &um) {
		tracefs_mount m;
		// The same records written twice into emptied rings under a stopped clock fill the
		// same bytes: the first time the ring's own page reader takes the page, the second
		// time the splice, and the two pages are compared whole. A 702-byte marker's record
		// (its text, newline and NUL after 16 bytes) needs no alignment padding, which would
		// keep whatever the reused page held there before.
		struct ring_buffer *ring = global_trace_array.trace_buf.ring;
		ring_buffer_set_clock(ring, [] { return (u64)7000000; });
		// The truncating open empties the rings, so the records start at the same place each time.
		// The sizes add up to 16 + 702 + 2 = 720 bytes, a multiple of 4.
		auto refill = [&] {
			tracefs_mount::close(m.open("trace", O_WRONLY | O_TRUNC));
			for (int i = 0; i < 12; i++)
				m.write("trace_marker", std::string(702, 'q'));
		};
		refill();
		void *own = ring_buffer_alloc_read_page(ring, 1);
		ASSERT_FALSE(IS_ERR_OR_NULL(own));
		ASSERT_GE(ring_buffer_read_page(ring, &own, PAGE_SIZE, 1, 1), 0);
		// Copied out before the page is freed, since the ring gets the page back in the next line.
		std::string want((const char *)own, PAGE_SIZE);
		ring_buffer_free_read_page(ring, 1, own);
		refill();
		struct file *f = m.open("per_cpu/cpu1/trace_pipe_raw", O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(f));
		pipe_pair p(um);
		struct pipe_inode_info *pipe = p.pipe();
		loff_t pos = 100;
		// The splice operation is called directly here, so the test takes the pipe's lock itself.
		// It is released before p.read, which goes through the pipe's own read.
		pipe_lock(pipe);
		EXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 4096, 0), -EINVAL) << "not page aligned";
		pos = 0;
		EXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 4095, 0), -EINVAL) << "less than a page";
		// 6,000 bytes: one whole page, the ring's own.
		EXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 6000, 0), 4096);
		// 6,000 bytes were asked for and 4,096 moved: the length is cut down to whole pages, and
		// the position and the pipe's buffer count both advance by that one page.
		pipe_unlock(pipe);
		EXPECT_EQ(pos, 4096);
		EXPECT_EQ(pipe->nrbufs, 1u);
		std::string page = p.read(8192);
		ASSERT_EQ(page.size(), 4096u);
		u64 commit;
		// The commit word follows the 8-byte stamp. Its low 20 bits are the length of the records,
		// and more than 700 means that at least one whole marker is in the page.
		memcpy(&commit, page.data() + 8, sizeof(commit));
		EXPECT_GT(commit & 0xfffff, 700u) << "records in the page";
		EXPECT_NE(page.find(std::string(702, 'q')), std::string::npos);
		EXPECT_EQ(first_difference(page, want), std::string::npos) << "the spliced page differs from the ring's own";
		tracefs_mount::close(f);
		EXPECT_EQ(m.write("trace_clock", "local"), 5);
		m.drain();
	});
}

TEST(TraceCore, PipeEndsOnceRecordingStopsAndDrains)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		m.write("trace_marker", "one");
		// Opened without O_NONBLOCK, so the second read could wait. The file must first return
		// data and recording must then stop for that read to end with 0.
		struct file *f = m.open("trace_pipe", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		std::string buf(4096, '\0');
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
		EXPECT_GT(n, 0);
		EXPECT_EQ(m.write("tracing_on", "0"), 1);
		// A reader that already got something sees the end instead of waiting.
		EXPECT_EQ(kernel_read(f, buf.data(), buf.size(), &pos), 0);
		tracefs_mount::close(f);
		EXPECT_EQ(m.write("tracing_on", "1"), 1);
	});
}

TEST(TraceCore, CpuStartLinesAfterOverruns)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// A small ring for CPU 2, so that the 40 markers of 900 bytes written there, 36,000 bytes
		// in all, are sure to overrun it.
		EXPECT_EQ(m.write("per_cpu/cpu2/buffer_size_kb", "8"), 1);
		m.write("trace_marker", "cpu1-first");
		m.write("trace_marker", "cpu1-second");
	}, 1);
	run_in_task([] {
		tracefs_mount m;
		// Overrun CPU 2's ring so that the array has overruns, then put one record on it.
		std::string text(900, 'o');
		for (int i = 0; i < 40; i++)
			m.write("trace_marker", text);
		m.write("trace_marker", "cpu2-last");
	}, 2);
	run_in_task([] {
		tracefs_mount m;
		ASSERT_GT(ring_buffer_overruns(global_trace_array.trace_buf.ring), 0u);
		std::string text = m.read("trace");
		size_t first = text.find("cpu1-first");
		ASSERT_NE(first, std::string::npos) << text.substr(0, 2000);
		// CPU 1 has the oldest records and opens the listing, so no start line is printed for it.
		// CPU 2's line appears where its first surviving record follows.
		EXPECT_EQ(text.find("##### CPU 1 buffer started ####"), std::string::npos)
			<< "not before the first record";
		size_t started = text.find("##### CPU 2 buffer started ####\n");
		EXPECT_NE(started, std::string::npos) << text.substr(0, 2000);
		EXPECT_GT(started, first);
		m.drain();
		// Back to the common size, or the array-wide file would show "X" to the tests that follow.
		EXPECT_EQ(m.write("per_cpu/cpu2/buffer_size_kb", "1408"), 4);
		EXPECT_EQ(m.read("buffer_size_kb"), "1408\n");
	});
}

TEST(TraceCore, CpuMaskAndFreeBuffer)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		// "d" is binary 1101: CPUs 0, 2 and 3.
		EXPECT_EQ(m.write("tracing_cpumask", "d\n"), 2) << "all but CPU 1";
		EXPECT_EQ(m.read("tracing_cpumask"), "d\n");
		EXPECT_EQ(m.write("trace_marker", "masked"), -EBADF) << "this task is on CPU 1";
		EXPECT_EQ(m.write("tracing_cpumask", "zz"), -EINVAL);
		EXPECT_EQ(m.write("tracing_cpumask", "f"), 1);
		EXPECT_EQ(m.write("trace_marker", "unmasked"), 8);
		m.drain();
	});
	run_in_task([] {
		tracefs_mount m;
		EXPECT_EQ(m.write("trace_options", "disable_on_free"), 15);
		struct file *f = m.open("free_buffer", O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		loff_t pos = 0;
		// The write takes the bytes and does nothing with them. Freeing the buffer happens at the
		// close below, and the option set above makes that also turn recording off.
		EXPECT_EQ(kernel_write(f, "anything", 8, &pos), 8);
		tracefs_mount::close(f);
		EXPECT_EQ(m.read("tracing_on"), "0\n") << "turned off before the buffer went";
		EXPECT_EQ(m.read("buffer_size_kb"), "0\n");
		// Undone in three steps, as freeing left three things changed: the option, the size and
		// the recording switch.
		EXPECT_EQ(m.write("trace_options", "nodisable_on_free"), 17);
		EXPECT_EQ(m.write("buffer_size_kb", "1408"), 4);
		EXPECT_EQ(m.read("buffer_size_kb"), "1408\n");
		EXPECT_EQ(m.write("tracing_on", "1"), 1);
	});
}

namespace {

// Calls counted by hook: 0 line, 1 init, 2 reset, 3 pipe opened, 4 pipe closed, 5 threshold. The
// counts are not reset, so the test relies on running once per process.
int hook_calls[8];
void hook_header(struct seq_file *m) { seq_puts(m, "# from the test tracer\n"); }
// Returning "handled" means the core adds nothing of its own, so neither the context columns nor
// the marker's text appear.
enum print_line_t hook_line(struct trace_iterator *iter)
{
	hook_calls[0]++;
	trace_seq_puts(&iter->seq, "hooked line\n");
	return TRACE_TYPE_HANDLED;
}
int hook_init(struct trace_array *) { return ++hook_calls[1], 0; }
void hook_reset(struct trace_array *) { hook_calls[2]++; }
void hook_open_pipe(struct trace_iterator *) { hook_calls[3]++; }
void hook_close_pipe(struct trace_iterator *) { hook_calls[4]++; }
int hook_threshold(struct trace_array *) { return ++hook_calls[5], 0; }
// Refuses changes to the verbose bit and allows the rest; the option file turns the refusal into
// -EINVAL.
int hook_option_check(struct trace_array *, u32 mask, int set) { return mask == TRACE_ITER_VERBOSE ? -1 : 0; }

} // namespace

TEST(TraceCore, TracerHooks)
{
	run_in_task([] {
		tracefs_mount m;
		static struct tracer hooked = {};
		hooked.name = "hooked";
		hooked.init = hook_init;
		hooked.reset = hook_reset;
		hooked.open_pipe = hook_open_pipe;
		hooked.close_pipe = hook_close_pipe;
		hooked.on_threshold = hook_threshold;
		hooked.header_hook = hook_header;
		hooked.line_hook = hook_line;
		hooked.option_check = hook_option_check;
		ASSERT_EQ(trace_register_tracer(&hooked), 0);
		m.drain();
		ASSERT_EQ(m.write("current_tracer", "hooked"), 6);
		EXPECT_EQ(hook_calls[1], 1) << "init";
		m.write("trace_marker", "m");
		EXPECT_EQ(m.drain(), "hooked line\n");
		EXPECT_EQ(hook_calls[3], hook_calls[4]) << "each pipe open closed";
		// Without this the equality above would also hold if neither pipe hook had been called.
		EXPECT_GT(hook_calls[3], 0);
		m.write("trace_marker", "m");
		std::string text = m.read("trace");
		EXPECT_EQ(text.substr(0, 42), "# tracer: hooked\n#\n# from the test tracer\n") << text;
		EXPECT_EQ(m.write("tracing_thresh", "5"), 1);
		EXPECT_EQ(hook_calls[5], 1);
		EXPECT_EQ(m.write("tracing_thresh", "0"), 1);
		EXPECT_EQ(m.write("options/verbose", "1"), -EINVAL) << "the tracer refuses it";
		EXPECT_EQ(m.read("options/verbose"), "0\n");
		// Leaving the tracer is what calls its reset, once.
		ASSERT_EQ(m.write("current_tracer", "nop"), 3);
		EXPECT_EQ(hook_calls[2], 1) << "reset";
		m.drain();
	});
}

TEST(TraceCore, BootTracerAndBootOptions)
{
	run_in_task([] {
		tracefs_mount m;
		// A boot tracer starts when it registers, and the boot options apply again.
		char name[] = "booted";
		EXPECT_EQ(trace_boot_ftrace_setup(name), 1);
		EXPECT_TRUE(buffers_expanded);
		char opts[] = "nooverwrite,record-tgid";
		EXPECT_EQ(trace_boot_options_setup(opts), 1);
		static struct tracer booted = {};
		booted.name = "booted";
		int ret = 0;
		std::string log = vfs_test::captured([&] { ret = trace_register_tracer(&booted); });
		EXPECT_EQ(ret, 0);
		EXPECT_NE(log.find("Starting tracer 'booted'\n"), std::string::npos) << log;
		EXPECT_EQ(m.read("current_tracer"), "booted\n");
		EXPECT_EQ(m.read("options/overwrite"), "0\n");
		EXPECT_EQ(m.read("options/record-tgid"), "1\n");
		// Applying the text again finds it whole.
		trace_boot_options_apply();
		EXPECT_EQ(m.read("options/record-tgid"), "1\n");
		// Empties the stored options first, so that they are not applied again, and then undoes by
		// hand what they set.
		char none[] = "";
		trace_boot_options_setup(none);
		EXPECT_EQ(m.write("trace_options", "overwrite"), 9);
		EXPECT_EQ(m.write("trace_options", "norecord-tgid"), 13);
		EXPECT_EQ(m.write("current_tracer", "nop"), 3);

		char missing[] = "foo";
		trace_boot_ftrace_setup(missing);
		log = vfs_test::captured([] { trace_boot_tracer_check(); });
		EXPECT_NE(log.find("ftrace bootup tracer 'foo' not registered.\n"), std::string::npos) << log;
		// The first check drops the requested name after reporting it, so a second one has nothing
		// to report.
		log = vfs_test::captured([] { trace_boot_tracer_check(); });
		EXPECT_EQ(log.find("not registered"), std::string::npos) << "reported once";
	});
}

TEST(TraceCore, ReadmeStructure)
{
	run_in_task([] {
		tracefs_mount m;
		std::string readme = m.read("README");
		std::string head = "tracing mini-HOWTO:\n\n"
						  "# echo 0 > tracing_on : quick way to disable tracing\n"
						  "# echo 1 > tracing_on : quick way to re-enable tracing\n\n"
						  " Important files:\n";
		EXPECT_EQ(readme.substr(0, head.size()), head);
		EXPECT_TRUE(ends_with(readme, "\n\t   Filters can be ignored when removing a trigger.\n"));
		// Each entry must begin a line with two blanks and be followed by a tab, so a file name
		// that merely occurs in running text does not match.
		for (const char *entry : {"\n  trace\t", "\n  trace_pipe\t", "\n  current_tracer\t", "\n  trace_clock\t",
					  "\n  timestamp_mode\t", "\n  trace_marker\t", "\n  trace_marker_raw\t",
					  "\n  saved_cmdlines_size\t", "\n  uprobe_events\t", "\n  events/\t"})
			EXPECT_NE(readme.find(entry), std::string::npos) << entry;
	});
}

TEST(TraceCore, EventCommitMirrorsToTheMacrocell)
{
	run_in_task([] {
		tracefs_mount m;
		m.drain();
		struct trace_event_file file = {};
		file.tr = &global_trace_array;
		INIT_LIST_HEAD(&file.triggers);
		struct trace_event_buffer fb = {};
		fb.trace_file = &file;
		// 16 bytes: the 8-byte common header and the 8 letters of "eventrec". The buffer argument
		// is filled in by the reservation and used by the commit.
		fb.event = trace_event_buffer_lock_reserve(&fb.buffer, &file, 18, 16, 0, 0);
		ASSERT_NE(fb.event, nullptr);
		fb.entry = ring_buffer_event_data(fb.event);
		memcpy((char *)fb.entry + 8, "eventrec", 8);
		stm_seen.clear();
		trace_event_buffer_commit(&fb, 16);
		ASSERT_EQ(stm_seen.size(), 1u);
		EXPECT_EQ(stm_seen[0].entity, 1u);
		EXPECT_EQ(stm_seen[0].flags, 0x08u);
		EXPECT_EQ(stm_seen[0].bytes.substr(8), "eventrec");
		// A soft-disabled file's record is discarded and mirrors nothing.
		file.flags = EVENT_FILE_FL_SOFT_DISABLED;
		fb.event = trace_event_buffer_lock_reserve(&fb.buffer, &file, 18, 16, 0, 0);
		ASSERT_NE(fb.event, nullptr);
		fb.entry = ring_buffer_event_data(fb.event);
		trace_event_buffer_commit(&fb, 16);
		EXPECT_EQ(stm_seen.size(), 1u);
		unsigned long entries = ring_buffer_entries(global_trace_array.trace_buf.ring);
		// One entry, the first record: the discarded one takes no part in the count.
		EXPECT_EQ(entries, 1u);
		m.drain();
	});
}

TEST(TraceCore, PipeSplicesWholeLines)
{
	run_with_pipes([](cred_test::user_memory &um) {
		tracefs_mount m;
		m.drain();
		for (int i = 0; i < 3; i++)
			m.write("trace_marker", "spliced-" + std::to_string(i));
		struct file *f = m.open("trace_pipe", O_RDONLY | O_NONBLOCK);
		ASSERT_FALSE(IS_ERR(f));
		pipe_pair p(um);
		struct pipe_inode_info *pipe = p.pipe();
		loff_t pos = 0;
		pipe_lock(pipe);
		// The splice returns the bytes it moved, which must equal what the pipe then yields. All
		// three lines fit well within the 65,536 asked for.
		ssize_t n = f->f_op->splice_read(f, &pos, pipe, 65536, 0);
		pipe_unlock(pipe);
		std::string text = p.read(65536);
		EXPECT_EQ(n, (ssize_t)text.size());
		for (int i = 0; i < 3; i++)
			EXPECT_NE(text.find(": spliced-" + std::to_string(i) + "\n"), std::string::npos) << text;
		EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "whole lines only";
		pipe_lock(pipe);
		EXPECT_EQ(f->f_op->splice_read(f, &pos, pipe, 65536, 0), -EAGAIN) << "consumed";
		pipe_unlock(pipe);
		tracefs_mount::close(f);
	});
}

namespace {

// The words of each command, in the order the reader passed them on. run_lines clears it, so a
// test sees the last call alone.
std::vector<std::vector<std::string>> command_lines;
int record_line(int argc, char **argv)
{
	// Copies the words, so the tests do not depend on how long the reader keeps its argument
	// array.
	command_lines.emplace_back(argv, argv + argc);
	return 0;
}

// Places the text at a user address and has the line reader fetch it from there. Returns the bytes
// consumed or an error. The text is copied unchecked, so it must fit the 16,384-byte window; the
// longest used is 6,000.
ssize_t run_lines(const std::string &text)
{
	static char window[16384];
	constexpr unsigned long kUserBuf = 0x30000000;
	memcpy(window, text.data(), text.size());
	host_user_window(kUserBuf, window, sizeof(window));
	command_lines.clear();
	loff_t pos = 0;
	return trace_run_command_lines(nullptr, (const char __user *)kUserBuf, text.size(), &pos, record_line);
}

} // namespace

TEST(TraceCore, DynamicEventLineReader)
{
	run_in_task([] {
		std::string log = vfs_test::captured([] { EXPECT_EQ(run_lines(std::string(5000, 'a')), -EINVAL); });
		EXPECT_NE(log.find("Line length is too long: Should be less than 4094\n"), std::string::npos) << log;
		// Two lines of 3,000 bytes in one write: the second is read again from its start.
		std::string two = std::string(2999, 'b') + "\n" + std::string(2999, 'c') + "\n";
		// The two lines together exceed what is read in one go, so the first pass ends inside the
		// second line. Its full 2,999 letters below show that no part was lost or run twice.
		EXPECT_EQ(run_lines(two), 6000);
		ASSERT_EQ(command_lines.size(), 2u);
		EXPECT_EQ(command_lines[1][0], std::string(2999, 'c'));
		// Comments and empty lines call nothing; words split at white space.
		EXPECT_EQ(run_lines("p:one a b # not this\n\n   \n# only a comment\nr x"), 46);
		ASSERT_EQ(command_lines.size(), 2u);
		EXPECT_EQ(command_lines[0], (std::vector<std::string>{"p:one", "a", "b"}));
		EXPECT_EQ(command_lines[1], (std::vector<std::string>{"r", "x"}));
		// The longest line that fits a chunk with its newline, and the first that does not.
		EXPECT_EQ(run_lines(std::string(4094, 'd') + "\nz"), 4096);
		// Two commands, the long line and "z", so the reader went on correctly after a line of the
		// greatest length. One letter more and the whole write is refused.
		EXPECT_EQ(command_lines.size(), 2u);
		vfs_test::captured([] { EXPECT_EQ(run_lines(std::string(4095, 'd') + "\nz"), -EINVAL); });
	});
}
