// Uprobe events on the host: definitions written into "uprobe_events" and
// "dynamic_events" over a regular file, their parse errors with the caret positions of the
// error log, the listings, the "format" file, enabling for tracing or perf, and records
// from the dispatchers run on registers the test sets (a fake hit), read back from
// "trace_pipe", "uprobe_profile" and perf.
#include "../../events/tests/perf_fixture.h"
#include "../../bpf/tests/bpf_call.h"
#include "trace_core_fixture.h"

#include <string>
#include <vector>

#include <ombri/bpf.h>
#include <ombri/capability.h>
#include <ombri/filter.h>
#include <uapi/ombri/bpf.h>
#include <ombri/mm_struct.h>
#include <ombri/sched/mm.h>
#include <asm/ptrace.h>

#include "../trace_uprobe_internal.h"
#include "../trace_uprobe_local.h"

using namespace perf_test;
using trace_core_test::tracefs_mount;

namespace {

constexpr const char *kPath = "/uprobe_fx";
constexpr u32 kNop = 0xd503201f;

// The probed file: four pages of NOPs at a path of the name space.
void make_probed_file()
{
	// The flag is set before the work, so one process writes the file once and a failed first
	// attempt is not repeated. Later fixtures reuse the same file; nothing here removes it.
	static bool made;
	if (made)
		return;
	made = true;
	struct file *file = filp_open(kPath, O_CREAT | O_RDWR, 0755);
	ASSERT_FALSE(IS_ERR(file));
	// 4 × 1,024 words of 4 bytes make 16,384 bytes. The offsets the tests probe, 0x4a0 to 0x500,
	// are multiples of 4 and so fall on whole instructions in the first page.
	std::vector<u32> words(4 * 1024, kNop);
	loff_t pos = 0;
	ASSERT_EQ(kernel_write(file, words.data(), words.size() * 4, &pos), (ssize_t)(words.size() * 4));
	// The synchronous put finishes the release before the function returns, so no writer of the
	// file is still pending when a probe is defined on it.
	__fput_sync(file);
}

void uprobe_events_up()
{
	// Both initialisers run once per process, because their registrations outlive a single
	// fixture. The dynamic-event layer comes first, since uprobe events are one of the kinds it
	// lists and parses.
	static bool up;
	if (up)
		return;
	up = true;
	ASSERT_EQ(dynevent_init(), 0);
	ASSERT_EQ(uprobe_trace_init(), 0);
}

// Truncating a file: 0 or the open's error.
long truncate(tracefs_mount &m, const char *path)
{
	// The open itself does the clearing through O_TRUNC and nothing is written. A refusal, such as
	// -EBUSY while an event is enabled, therefore shows up as the open's error.
	struct file *f = m.open(path, O_WRONLY | O_TRUNC);
	if (IS_ERR(f))
		return PTR_ERR(f);
	tracefs_mount::close(f);
	return 0;
}

// The state of one test: the user memory, a tracefs mount and an empty set of uprobe events. A
// test must disable its events and close its perf descriptors before this goes away, because the
// destructor expects the truncation to succeed and the listing to be empty.
struct fixture {
	// Borrowed from the perf fixture, which has to outlive this object.
	cred_test::user_memory &um;
	tracefs_mount m;
	explicit fixture(cred_test::user_memory &u) : um(u)
	{
		uprobe_events_up();
		make_probed_file();
		EXPECT_EQ(truncate(m, "uprobe_events"), 0);
		EXPECT_EQ(truncate(m, "error_log"), 0);
	}
	~fixture()
	{
		EXPECT_EQ(truncate(m, "uprobe_events"), 0);
		EXPECT_EQ(m.read("uprobe_events"), "");
	}
	// Writes one definition with its newline. Success is the number of bytes taken, so "-:grp/ev"
	// with its 8 characters gives 9; a failure comes back as the negative error.
	ssize_t cmd(const std::string &line, const char *file = "uprobe_events")
	{
		return m.write(file, line + "\n");
	}
	// The last entry of the error log: its message, command and caret column.
	struct logged {
		std::string message, command;
		// Stays -1, with both strings empty, when the log has no uprobe error.
		int caret = -1;
	};
	logged last_error()
	{
		std::string log = m.read("error_log");
		logged e;
		// Searching from the end finds the newest entry. The marker is 21 characters long, which
		// is why the message starts at `at + 21` and runs to the end of that line.
		size_t at = log.rfind("trace_uprobe: error: ");
		if (at == std::string::npos)
			return e;
		size_t nl = log.find('\n', at);
		e.message = log.substr(at + 21, nl - at - 21);
		size_t cmd = log.find("  Command: ", nl);
		size_t nl2 = log.find('\n', cmd);
		e.command = log.substr(cmd + 11, nl2 - cmd - 11);
		size_t caret = log.find('^', nl2);
		// The caret's line is indented by the 11 characters of "  Command: ", so taking them off
		// gives a column in the command itself. A caret in column 34 of its line points at column
		// 23 of the command.
		e.caret = (int)(caret - nl2 - 1) - 11;
		return e;
	}
	size_t error_count() { return vfs_test::count_of(m.read("error_log"), "trace_uprobe: error: "); }
};

// Returns the first probe on the shared list with this group and event name, or null. Each entry
// is converted to a trace_uprobe without looking at its kind, so the list must hold nothing but
// uprobe events while the tests run.
struct trace_uprobe *find_uprobe(const char *group, const char *event)
{
	struct dyn_event *pos;
	list_for_each_entry(pos, &dyn_event_list, list) {
		auto *tu = container_of(pos, struct trace_uprobe, devent);
		if (!strcmp(probe_name(&tu->tp), event) && !strcmp(probe_group_name(&tu->tp), group))
			return tu;
	}
	return nullptr;
}

// Runs a test body inside nested set-ups: perf first, then the trace core, then the fixture that
// opens trace files. The fixture is destroyed at the end of the inner lambda, so the events are
// removed while perf and the user memory still exist.
void with_uprobes(std::function<void(fixture &)> fn)
{
	with_perf([&](cred_test::user_memory &um, pmus &) {
		trace_core_test::core_up();
		fixture fx(um);
		fn(fx);
	});
}

// Counts the probes that share this probe's event. The list belongs to the event, so the answer is
// the same whichever member is passed.
size_t members(struct trace_uprobe *tu)
{
	size_t n = 0;
	struct probe_event_def *pos;
	list_for_each_entry(pos, &tu->tp.event->probes, list)
		n++;
	return n;
}

// ---- Parsing.

struct parse_case {
	std::string line;
	// What the write returns.
	long result;
	int error;  /* index in the message table, -1: no log entry */
	// A negative column means the position is not compared exactly, only held within the command's
	// length.
	int caret;  /* column in the command */
};

TEST(UprobeEventParse, ErrorsAndTheirPositions)
{
	with_uprobes([](fixture &fx) {
		// "p:g/e" is word 0, "/uprobe_fx:0x4a0" word 1, word 2 starts at column 23.
		const std::string head = "p:g/e /uprobe_fx:0x4a0 ";
		// The lengths sit on both sides of the limit: 1 + 57 + 5 = 63 characters for the first,
		// and one more zero makes 64.
		const std::string body63 = "+" + std::string(57, '0') + "(%x0)";
		const std::string body64 = "+" + std::string(58, '0') + "(%x0)";
		std::string nested14 = "%x0", nested15;
		// Each turn wraps the body in one more dereference. Going by the program of "v" in
		// ArgumentsCompileIntoPrograms, the outermost one merges into the store, so 14 levels need
		// a register, 13 derefs, a store and the end: 16 slots. The fifteenth level needs 17.
		for (int i = 0; i < 14; i++)
			nested14 = "+0(" + nested14 + ")";
		nested15 = "+0(" + nested14 + ")";
		// Columns count from 0 in the whole command. In "a=+0(%x0):u8[65]" the word starts at 23,
		// the body at 25, the type at 33 and the count inside the brackets at 36. In the second
		// word the file offset starts at 17, and a counter offset after its brace at 23.
		const parse_case cases[] = {
			{ head + "__probe_ip=%x0", -EINVAL, TP_ERR_USED_ARG_NAME, 23 },
			{ head + "a=%x0 a=%x1", -EINVAL, TP_ERR_USED_ARG_NAME, 29 },
			{ head + "s=%x1:string", -EINVAL, TP_ERR_BAD_STRING, 29 },
			{ head + "c=$comm:u32", -EINVAL, -1, 0 },
			{ head + "a=+0(%x0):u8[65]", -EINVAL, TP_ERR_ARRAY_TOO_BIG, 36 },
			{ head + "a=+0(%x0):u8[0]", -EINVAL, TP_ERR_BAD_ARRAY_NUM, 36 },
			{ head + "a=+0(%x0):u8[2", -EINVAL, TP_ERR_ARRAY_NO_CLOSE, 36 },
			{ head + "a=+0(%x0):u8[2]x", -EINVAL, TP_ERR_BAD_ARRAY_SUFFIX, 38 },
			{ head + "a=%x0:u128", -EINVAL, TP_ERR_BAD_TYPE, 29 },
			{ head + "a=%x0:b9@0/8", -EINVAL, TP_ERR_BAD_BITFIELD, 29 },
			{ head + "r=$retval", -EINVAL, TP_ERR_RETVAL_ON_PROBE, 25 },
			{ head + "x=%x31", -EINVAL, TP_ERR_BAD_REG_NAME, 25 },
			{ head + "x=" + body64, -EINVAL, TP_ERR_ARG_TOO_LONG, 25 },
			{ head + "x=", -EINVAL, TP_ERR_NO_ARG_BODY, 25 },
			{ head + "=%x0", -EINVAL, TP_ERR_NO_ARG_NAME, 23 },
			{ head + "1a=%x0", -EINVAL, TP_ERR_BAD_ARG_NAME, 23 },
			{ head + "x=$arg1", -EINVAL, TP_ERR_BAD_ARG_NUM, 25 },
			{ head + "x=$foo", -EINVAL, TP_ERR_BAD_VAR, 25 },
			{ head + "x=@sym", -EINVAL, TP_ERR_SYM_ON_UPROBE, 25 },
			{ head + "x=@0x12z", -EINVAL, TP_ERR_BAD_MEM_ADDR, 25 },
			{ head + "x=+8%x0", -EINVAL, TP_ERR_DEREF_NEED_BRACE, 25 },
			{ head + "x=+z(%x0)", -EINVAL, TP_ERR_BAD_DEREF_OFFS, 25 },
			{ head + "x=+8(%x0", -EINVAL, TP_ERR_DEREF_OPEN_BRACE, 31 },
			{ head + "x=+0($comm)", -EINVAL, TP_ERR_COMM_CANT_DEREF, 28 },
			{ head + "x=\\z", -EINVAL, TP_ERR_BAD_IMM, 26 },
			{ head + "x=\\\"abc", -EINVAL, TP_ERR_IMMSTR_NO_CLOSE, 30 },
			// A register and 15 dereferences: one more instruction than a program holds.
			{ head + "x=" + nested15, -EINVAL, TP_ERR_TOO_MANY_OPS, -2 },
			// The third word's mistake: its column plus the offset inside it.
			{ head + "a=%x0 b=%x99", -EINVAL, TP_ERR_BAD_REG_NAME, 31 },
			{ "p:" + std::string(64, 'g') + "/e /uprobe_fx:0x4a0", -EINVAL, TP_ERR_GROUP_TOO_LONG, 2 },
			{ "p:/e /uprobe_fx:0x4a0", -EINVAL, TP_ERR_NO_GROUP_NAME, 2 },
			{ "p:1g/e /uprobe_fx:0x4a0", -EINVAL, TP_ERR_BAD_GROUP_NAME, 2 },
			{ "p:g/1e /uprobe_fx:0x4a0", -EINVAL, TP_ERR_BAD_EVENT_NAME, 4 },
			{ "p:g/ /uprobe_fx:0x4a0", -EINVAL, TP_ERR_NO_EVENT_NAME, 4 },
			{ "p:g/" + std::string(65, 'e') + " /uprobe_fx:0x4a0", -EINVAL, TP_ERR_EVENT_TOO_LONG, 4 },
			{ "p:g/e /uprobe_fx:0x4a0(0x10", -EINVAL, TP_ERR_REFCNT_OPEN_BRACE, 27 },
			{ "p:g/e /uprobe_fx:0x4a0(0x10)x", -EINVAL, TP_ERR_BAD_REFCNT_SUFFIX, 28 },
			{ "p:g/e /uprobe_fx:0x4a0(zz)", -EINVAL, TP_ERR_BAD_REFCNT, 23 },
			{ "p:g/e /uprobe_fx:0x4a0z", -EINVAL, TP_ERR_BAD_UPROBE_OFFS, 17 },
			// Numbers past 64 bits are bad numbers, not range errors.
			{ "p:g/e /uprobe_fx:0x4a0(0x8cccccccccccccccccc)", -EINVAL, TP_ERR_BAD_REFCNT, 23 },
			{ "p:g/e /uprobe_fx:0x1ffffffffffffffff", -EINVAL, TP_ERR_BAD_UPROBE_OFFS, 17 },
			{ "p:g/e /nosuch/file:0x4a0", -ENOENT, TP_ERR_FILE_NOT_FOUND, 6 },
			{ "p:g/e /:0x4a0", -EINVAL, TP_ERR_NO_REGULAR_FILE, 6 },
		};
		for (const auto &c : cases) {
			// Clearing the log before each command keeps an earlier case's entry from passing for
			// this one's.
			EXPECT_EQ(truncate(fx.m, "error_log"), 0);
			EXPECT_EQ(fx.cmd(c.line), c.result) << c.line;
			auto e = fx.last_error();
			// Such a definition is refused without an explanation, so the log must still be empty.
			if (c.error < 0) {
				EXPECT_EQ(fx.error_count(), 0u) << c.line;
				continue;
			}
			EXPECT_EQ(e.message, probe_error_texts[c.error]) << c.line;
			EXPECT_EQ(e.command, c.line);
			if (c.caret >= 0)
				EXPECT_EQ(e.caret, c.caret) << c.line;
			// Equality is allowed because a missing character is marked one past the end:
			// "x=+8(%x0" lacks its closing brace at column 31, which is also the length of that
			// command.
			EXPECT_LE(e.caret, (int)c.line.size()) << c.line;
		}
		EXPECT_EQ(fx.m.read("uprobe_events"), "") << "no failed definition stays";
		// The 63-character body is the longest accepted, 14 dereferences the most.
		EXPECT_EQ(fx.cmd(head + "x=" + body63), (ssize_t)(head.size() + 3 + body63.size()));
		// A second event name is used because "g/e" now exists, and the same name would be taken
		// as a request to join it. The 26 is the 25 characters before the body plus the newline.
		EXPECT_EQ(fx.cmd("p:g/n /uprobe_fx:0x4a0 x=" + nested14), (ssize_t)(26 + nested14.size()));
	});
}

// The names "%<register>" takes: the general registers, lr, sp, pc and pstate at their
// places in the saved frame.
TEST(UprobeEventParse, RegisterNames)
{
	// Register n lies at 8 × n, so x9 is at 72 and x30, also called lr, at 240. The refused names
	// cover a number past the last register, a leading zero, trailing characters, the 32-bit name,
	// a capital letter and the empty string.
	const struct {
		const char *name;
		int offset;
	} names[] = {
		{ "x0", 0 }, { "x9", 72 }, { "x10", 80 }, { "x30", 240 }, { "lr", 240 }, { "sp", 248 },
		{ "pc", 256 }, { "pstate", 264 }, { "x31", -EINVAL }, { "x01", -EINVAL }, { "x", -EINVAL },
		{ "x300", -EINVAL }, { "w0", -EINVAL }, { "X0", -EINVAL }, { "", -EINVAL }, { "x1a", -EINVAL },
	};
	for (const auto &n : names)
		EXPECT_EQ(regs_query_register_offset(n.name), n.offset) << n.name;
}

// The programs arguments compile into, as the operations and operands of each slot.
std::string program_of(struct probe_arg_spec *a)
{
	std::string out;
	// The loop has no bound of its own: it stops at PROBE_OP_END, so the argument must have been
	// compiled successfully.
	for (struct probe_fetch_insn *c = a->code;; c++) {
		char buf[64];
		switch (c->op) {
		case PROBE_OP_REG: snprintf(buf, sizeof(buf), "reg %u", c->param); break;
		case PROBE_OP_DEREF: snprintf(buf, sizeof(buf), "deref %d", c->offset); break;
		case PROBE_OP_STORE_RAW: snprintf(buf, sizeof(buf), "raw %u", c->size); break;
		case PROBE_OP_STORE_MEM: snprintf(buf, sizeof(buf), "mem %u@%d", c->size, c->offset); break;
		case PROBE_OP_STORE_USER_MEM: snprintf(buf, sizeof(buf), "umem %u@%d", c->size, c->offset); break;
		case PROBE_OP_STORE_STRING: snprintf(buf, sizeof(buf), "string@%d", c->offset); break;
		case PROBE_OP_STORE_USER_STRING: snprintf(buf, sizeof(buf), "ustring@%d", c->offset); break;
		case PROBE_OP_BITFIELD: snprintf(buf, sizeof(buf), "bits %u<<%u>>%u", c->basesize, c->lshift, c->rshift); break;
		case PROBE_OP_ARRAY: snprintf(buf, sizeof(buf), "array %u", c->param); break;
		case PROBE_OP_COMM: snprintf(buf, sizeof(buf), "comm"); break;
		case PROBE_OP_IMMEDIATE: snprintf(buf, sizeof(buf), "imm %lu", c->immediate); break;
		case PROBE_OP_STACK: snprintf(buf, sizeof(buf), "stack %u", c->param); break;
		case PROBE_OP_STACK_POINTER: snprintf(buf, sizeof(buf), "sp"); break;
		case PROBE_OP_RETVAL: snprintf(buf, sizeof(buf), "retval"); break;
		case PROBE_OP_FILE_OFFSET: snprintf(buf, sizeof(buf), "file %lu", c->immediate); break;
		case PROBE_OP_END: return out + "end";
		// An operation without a case is printed by its number, so it shows up as a readable
		// mismatch in the comparison instead of being skipped.
		default: snprintf(buf, sizeof(buf), "op %u", (unsigned)c->op); break;
		}
		out += std::string(buf) + ", ";
	}
}

TEST(UprobeEventParse, ArgumentsCompileIntoPrograms)
{
	with_uprobes([](fixture &fx) {
		// One argument for each form of fetch. The first two have no names and are called arg1 and
		// arg2 after their positions.
		ASSERT_GT(fx.cmd("p:g/e /uprobe_fx:0x4a0 %x0 %sp s=+0(%x1):string v=+0(+0(+8(%x1))):u32 b=%x0:b4@4/8 "
				 "a=+0(%x0):u8[64] c=$comm u=+u8(%x2):ustring k=$stack3 f=@+0x10:x16 i=\\-2"),
			  0);
		struct trace_uprobe *tu = find_uprobe("g", "e");
		ASSERT_NE(tu, nullptr);
		// This must stop the test on a mismatch, since the loop below indexes both the arguments
		// and the table of expectations by this count.
		ASSERT_EQ(tu->tp.nr_args, 11u);
		// A "reg" operand is a byte offset into the saved registers, so %x1 is 8 and %sp is 248.
		// The offsets add up the sizes before them: a string takes a 4-byte location, so "v"
		// follows "s" at 20, and the 64 bytes of "a" from 25 put "c" at 89. The bit field b4@4/8
		// shifts left by 8 - (4 + 4) = 0 and right by 8 - 4 = 4, which turns 0xa5 into 0xa.
		struct {
			const char *name;
			const char *program;
			unsigned int offset;
		} want[] = {
			{ "arg1", "reg 0, raw 8, end", 0 },
			{ "arg2", "reg 248, raw 8, end", 8 },
			{ "s", "reg 8, string@0, end", 16 },
			{ "v", "reg 8, deref 8, deref 0, mem 4@0, end", 20 },
			{ "b", "reg 0, raw 1, bits 1<<0>>4, end", 24 },
			{ "a", "reg 0, mem 1@0, array 64, end", 25 },
			{ "c", "comm, string@0, end", 89 },
			{ "u", "reg 16, ustring@8, end", 93 },
			{ "k", "stack 3, raw 8, end", 97 },
			{ "f", "file 16, mem 2@0, end", 105 },
			{ "i", "imm 18446744073709551614, raw 8, end", 107 },
		};
		for (unsigned int i = 0; i < tu->tp.nr_args; i++) {
			EXPECT_STREQ(tu->tp.args[i].name, want[i].name);
			EXPECT_EQ(program_of(&tu->tp.args[i]), want[i].program) << want[i].name;
			EXPECT_EQ(tu->tp.args[i].offset, want[i].offset) << want[i].name;
		}
		// The last argument starts at 107 and takes 8 bytes.
		EXPECT_EQ(tu->tp.size, 115);
		EXPECT_STREQ(tu->tp.args[5].fmt, "u8[64]");
	});
}

// ---- Definitions and the files.

TEST(UprobeEventDefs, ListingsNamesAndRemoval)
{
	with_uprobes([](fixture &fx) {
		// The listing differs from what was typed in the file offset alone, which is printed with
		// sixteen hexadecimal digits.
		const std::string def = "p:grp/ev /uprobe_fx:0x4a0 a=%x0 s=+0(%x1):string";
		const std::string shown = "p:grp/ev /uprobe_fx:0x00000000000004a0 a=%x0 s=+0(%x1):string\n";
		EXPECT_EQ(fx.cmd(def), (ssize_t)def.size() + 1);
		EXPECT_EQ(fx.m.read("uprobe_events"), shown);
		EXPECT_EQ(fx.m.read("dynamic_events"), shown);
		// A return probe named by its file and offset: still "p_".
		EXPECT_GT(fx.cmd("r /uprobe_fx:0x4a0"), 0);
		EXPECT_GT(fx.cmd("p:grp/rc /uprobe_fx:0x500(0x10) x=%x2", "dynamic_events"), 0);
		// Events are listed in the order they were defined, whichever of the two files took the
		// definition. The unnamed return probe gets the default group and a name made from the
		// file and offset.
		EXPECT_EQ(fx.m.read("uprobe_events"), shown + "r:uprobes/p_uprobe_0x4a0 /uprobe_fx:0x00000000000004a0\n" +
							     "p:grp/rc /uprobe_fx:0x0000000000000500(0x10) x=%x2\n");
		EXPECT_EQ(find_uprobe("grp", "rc")->ref_ctr_offset, 0x10u);
		// The same place with another counter offset.
		std::string log = vfs_test::captured([&] { EXPECT_EQ(fx.cmd("p:grp/rc2 /uprobe_fx:0x500(0x20)"), -EINVAL); });
		// This refusal is looked for in the captured kernel messages, not in the error log: the
		// place already has the counter offset 0x10, and one place cannot have two.
		EXPECT_NE(log.find("trace_uprobe: Reference counter offset mismatch."), std::string::npos) << log;
		// Another offset with the same arguments joins the event.
		EXPECT_GT(fx.cmd("p:grp/ev /uprobe_fx:0x4b0 a=%x0 s=+0(%x1):string"), 0);
		struct trace_uprobe *first = find_uprobe("grp", "ev");
		ASSERT_NE(first, nullptr);
		EXPECT_EQ(members(first), 2u);
		// Joining needs the same kind, the same arguments, and a new place.
		const struct {
			// The third word of these commands starts at 26, so the renamed argument "t" stands at
			// column 32. With that argument left out, the caret goes to 31, one past the end of
			// the command.
			std::string line;
			int error;
			int caret;
		} clashes[] = {
			{ "r:grp/ev /uprobe_fx:0x4c0 a=%x0 s=+0(%x1):string", TP_ERR_DIFF_PROBE_TYPE, 0 },
			{ "p:grp/ev /uprobe_fx:0x4c0 a=%x0 t=+0(%x1):string", TP_ERR_DIFF_ARG_TYPE, 32 },
			{ "p:grp/ev /uprobe_fx:0x4c0 a=%x0", TP_ERR_DIFF_ARG_TYPE, 31 },
			{ "p:grp/ev /uprobe_fx:0x4a0 a=%x0 s=+0(%x1):string", TP_ERR_SAME_PROBE, 0 },
		};
		for (const auto &c : clashes) {
			EXPECT_EQ(fx.cmd(c.line), -EEXIST) << c.line;
			auto e = fx.last_error();
			EXPECT_EQ(e.message, probe_error_texts[c.error]) << c.line;
			EXPECT_EQ(e.caret, c.caret) << c.line;
		}
		// No path: not a uprobe definition, for either file.
		EXPECT_EQ(fx.cmd("p:grp/np nopath:0x10"), -EINVAL);
		EXPECT_EQ(fx.cmd("p:grp/np nopath:0x10", "dynamic_events"), -EINVAL);
		// Called directly, the parser shows the answer the files hide: -ECANCELED says the words
		// are not a uprobe definition. With no other kind accepting them, a write to either file
		// ends in -EINVAL.
		const char *words[] = { "p:grp/np", "nopath:0x10" };
		EXPECT_EQ(uprobe_event_parse_def(2, words), -ECANCELED) << "the next kind is asked";
		EXPECT_EQ(fx.cmd("-:nosuch"), -ENOENT);
		EXPECT_EQ(fx.cmd("-:grp/ev"), 9);
		EXPECT_EQ(fx.m.read("uprobe_events"), "r:uprobes/p_uprobe_0x4a0 /uprobe_fx:0x00000000000004a0\n"
						      "p:grp/rc /uprobe_fx:0x0000000000000500(0x10) x=%x2\n")
			<< "the removal takes both members";
		// A removal naming the place and arguments takes only what matches.
		EXPECT_EQ(fx.cmd("-:grp/rc /uprobe_fx:0x0000000000000500(0x10) x=%x3", "dynamic_events"), -ENOENT);
		// The place and arguments have to be given as the listing prints them. The attempt before
		// this one differed only in x3 for x2 and left the event alone.
		EXPECT_GT(fx.cmd("-:grp/rc /uprobe_fx:0x0000000000000500(0x10) x=%x2", "dynamic_events"), 0);
		// "!" removes too, from the generic file.
		EXPECT_EQ(fx.cmd("!:p_uprobe_0x4a0"), -EINVAL) << "not in uprobe_events";
		EXPECT_GT(fx.cmd("!:p_uprobe_0x4a0", "dynamic_events"), 0);
		EXPECT_EQ(fx.m.read("dynamic_events"), "");
	});
}

TEST(UprobeEventDefs, FormatFiles)
{
	with_uprobes([](fixture &fx) {
		ASSERT_GT(fx.cmd("p:grp/ev /uprobe_fx:0x4a0 a=%x0 s=+0(%x1):string"), 0);
		// The record's own fields begin at offset 8, after the common header. A string argument
		// appears as a 4-byte location, whose text is stored behind the fixed fields.
		std::string f = fx.m.read("events/grp/ev/format");
		EXPECT_NE(f.find("\tfield:unsigned long __probe_ip;\toffset:8;\tsize:8;\tsigned:0;\n"
				 "\tfield:u64 a;\toffset:16;\tsize:8;\tsigned:0;\n"
				 "\tfield:__data_loc char[] s;\toffset:24;\tsize:4;\tsigned:1;\n"),
			  std::string::npos)
			<< f;
		EXPECT_NE(f.find("print fmt: \"(%lx) a=0x%Lx s=\\\"%s\\\"\", REC->__probe_ip, REC->a, __get_str(s)\n"),
			  std::string::npos)
			<< f;
		// A return probe records two addresses, the function and the place it returns to, so its
		// first argument starts at 24 instead of 16. The array is printed element by element.
		ASSERT_GT(fx.cmd("r:grp/rv /uprobe_fx:0x4a0 r=$retval:s32 w=+0(%x0):x8[2]"), 0);
		f = fx.m.read("events/grp/rv/format");
		EXPECT_NE(f.find("\tfield:unsigned long __probe_func;\toffset:8;\tsize:8;\tsigned:0;\n"
				 "\tfield:unsigned long __probe_ret_ip;\toffset:16;\tsize:8;\tsigned:0;\n"
				 "\tfield:s32 r;\toffset:24;\tsize:4;\tsigned:1;\n"
				 "\tfield:u8 w[2];\toffset:28;\tsize:2;\tsigned:0;\n"),
			  std::string::npos)
			<< f;
		EXPECT_NE(f.find("print fmt: \"(%lx <- %lx) r=%d w={0x%x,0x%x}\", REC->__probe_func, REC->__probe_ret_ip, "
				 "REC->r, REC->w[0], REC->w[1]\n"),
			  std::string::npos)
			<< f;
	});
}

// ---- Enabling and records.

struct trace_event_call *call_of(const char *group, const char *event)
{
	// The event must exist, as the result of the search is used without a null check.
	return probe_event_call(&find_uprobe(group, event)->tp);
}

// Registers for a made-up hit: x0 and x1 feed the arguments "%x0" and "+0(%x1)", x0 is also the
// return value, and the rest are zero.
struct pt_regs hit_regs(unsigned long pc, unsigned long x0, unsigned long x1)
{
	struct pt_regs regs = {};
	regs.pc = pc;
	regs.regs[0] = x0;
	regs.regs[1] = x1;
	regs.sp = 0;
	return regs;
}

// Asks perf's filter whether this address space should keep the breakpoint. The filter must be
// set, which the calling test checks after opening its perf event.
bool uprobe_event_perf_filter_of(struct trace_uprobe *tu, struct mm_struct *mm)
{
	return tu->consumer.filter(&tu->consumer, UPROBE_FILTER_MMAP, mm);
}

// Calls the entry handler directly, with no breakpoint and no registration lookup. The registers
// are passed by value, so a handler works on its own copy. The result is 0, or
// UPROBE_HANDLER_REMOVE when the breakpoint is not wanted in the current address space.
int fake_hit(struct trace_uprobe *tu, struct pt_regs regs) { return tu->consumer.handler(&tu->consumer, &regs); }

TEST(UprobeEventRecords, TracedHitsPrintTheirArguments)
{
	with_uprobes([](fixture &fx) {
		ASSERT_GT(fx.cmd("p:grp/ev /uprobe_fx:0x4a0 a=%x0 s=+0(%x1):string"), 0);
		ASSERT_GT(fx.cmd("r:grp/rv /uprobe_fx:0x4a0 r=$retval"), 0);
		struct trace_uprobe *tu = find_uprobe("grp", "ev"), *rv = find_uprobe("grp", "rv");
		EXPECT_EQ(fx.m.write("events/grp/ev/enable", "1"), 1);
		EXPECT_EQ(fx.m.write("events/grp/rv/enable", "1"), 1);
		EXPECT_EQ(tu->inode, d_inode(tu->path.dentry)) << "registered with the uprobe layer";
		// Empties the pipe so that the text read later comes from the hits below.
		fx.m.drain();
		auto s = fx.um.str("hello");
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 7, (unsigned long)s.u)), 0);
		// x1 points just past the user memory, so the string cannot be read. The record is still
		// written, with "(fault)" in place of the text and the other argument intact.
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 0x10, (unsigned long)fx.um.end<char>())), 0);
		// A return probe's entry hit records nothing; its return does.
		EXPECT_EQ(fake_hit(rv, hit_regs(0x4004a0, 0, 0)), 0);
		// For a return, pc is the address returned to and x0 the return value. -3 prints as
		// 0xfffffffffffffffd because $retval without a type is an unsigned 64-bit number.
		struct pt_regs ret = hit_regs(0x400800, (unsigned long)-3, 0);
		EXPECT_EQ(rv->consumer.ret_handler(&rv->consumer, 0x4004a0, &ret), 0);
		std::string t = fx.m.drain();
		EXPECT_NE(t.find("ev: (0x4004a0) a=0x7 s=\"hello\"\n"), std::string::npos) << t;
		EXPECT_NE(t.find("ev: (0x4004a0) a=0x10 s=(fault)\n"), std::string::npos) << t;
		EXPECT_NE(t.find("rv: (0x400800 <- 0x4004a0) r=0xfffffffffffffffd\n"), std::string::npos) << t;
		EXPECT_EQ(vfs_test::count_of(t, "rv: "), 1u) << t;
		// A filter and a trigger act on it as on any event.
		EXPECT_EQ(fx.m.write("events/grp/ev/filter", "a > 5"), 5);
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 3, (unsigned long)s.u)), 0);
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 9, (unsigned long)s.u)), 0);
		t = fx.m.drain();
		EXPECT_EQ(t.find("a=0x3"), std::string::npos) << t;
		EXPECT_NE(t.find("a=0x9"), std::string::npos) << t;
		EXPECT_EQ(fx.m.write("events/grp/ev/filter", "0"), 1);
		std::string profile = fx.m.read("uprobe_profile");
		char want[128];
		// Four hits: x0 was 7, 0x10, 3 and 9. The one the filter dropped counts too, because the
		// profile counts hits and not records.
		snprintf(want, sizeof(want), "  /uprobe_fx %-44s %15lu\n", "ev", 4UL);
		EXPECT_NE(profile.find(want), std::string::npos) << profile;
		// Enabled: truncation is refused and removes nothing.
		std::string before = fx.m.read("uprobe_events");
		EXPECT_EQ(truncate(fx.m, "uprobe_events"), -EBUSY);
		EXPECT_EQ(truncate(fx.m, "dynamic_events"), -EBUSY);
		EXPECT_EQ(fx.m.read("uprobe_events"), before);
		EXPECT_EQ(fx.cmd("-:grp/ev"), -EBUSY);
		// Both events have to be off again before the fixture ends, or its own truncation would be
		// refused like the ones above. Switching off also drops the inode taken at registration.
		EXPECT_EQ(fx.m.write("events/grp/ev/enable", "0"), 1);
		EXPECT_EQ(fx.m.write("events/grp/rv/enable", "0"), 1);
		EXPECT_EQ(tu->inode, nullptr);
	});
}

TEST(UprobeEventRecords, OversizedArgumentsWriteNothing)
{
	with_uprobes([](fixture &fx) {
		ASSERT_GT(fx.cmd("p:grp/big /uprobe_fx:0x4a0 a=+0(%x1):string b=+0(%x1):string"), 0);
		struct trace_uprobe *tu = find_uprobe("grp", "big");
		EXPECT_EQ(fx.m.write("events/grp/big/enable", "1"), 1);
		fx.m.drain();
		// 2 × 2,044 string bytes and the 8-byte area: 4,096, which the page holds (the ring
		// buffer's own page cannot take so long a record, but nothing warns).
		auto fits = fx.um.str(std::string(2043, 'y').c_str());
		std::string log = vfs_test::captured([&] { fake_hit(tu, hit_regs(0x4004a0, 0, (unsigned long)fits.u)); });
		EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
		// Whether the longest record reached the pipe is not checked, but anything left would
		// spoil the empty read expected after the next hit.
		fx.m.drain();
		// 2 × 2,045: 4,098, two past the page.
		auto s = fx.um.str(std::string(2044, 'x').c_str());
		log = vfs_test::captured([&] { fake_hit(tu, hit_regs(0x4004a0, 0, (unsigned long)s.u)); });
		EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
		EXPECT_EQ(fx.m.drain(), "");
		// The hit whose record was refused is counted like the other.
		EXPECT_EQ(tu->hit_count, 2u);
		// Short strings are recorded as ever.
		auto small = fx.um.str("tiny");
		fake_hit(tu, hit_regs(0x4004a0, 0, (unsigned long)small.u));
		EXPECT_NE(fx.m.drain().find("big: (0x4004a0) a=\"tiny\" b=\"tiny\"\n"), std::string::npos);
		EXPECT_EQ(fx.m.write("events/grp/big/enable", "0"), 1);
	});
}

// Describes a perf event on this trace event, found by its type number. A period of 1 makes each
// hit a sample, so the tests can compare counts exactly.
struct perf_event_attr uprobe_tp_attr(struct trace_event_call *call, u64 sample_type = 0)
{
	struct perf_event_attr a = {};
	a.type = PERF_TYPE_TRACEPOINT;
	a.size = sizeof(a);
	a.config = (u64)call->event.type;
	a.sample_type = sample_type;
	a.sample_period = 1;
	return a;
}

TEST(UprobeEventPerf, TracingAndPerfNeverShareAnEvent)
{
	with_uprobes([](fixture &fx) {
		ASSERT_GT(fx.cmd("p:grp/ev /uprobe_fx:0x4a0 a=%x0"), 0);
		struct trace_uprobe *tu = find_uprobe("grp", "ev");
		long fd = open_event(fx.um, uprobe_tp_attr(call_of("grp", "ev")), 0, -1);
		ASSERT_GE(fd, 0);
		EXPECT_TRUE(tu->tp.event->flags & TP_FLAG_PROFILE);
		EXPECT_NE(tu->consumer.filter, nullptr) << "perf's filter decides which processes keep the breakpoint";
		// Perf already holds the event, so tracing is turned away; the end of the test checks the
		// opposite order.
		EXPECT_EQ(fx.m.write("events/grp/ev/enable", "1"), -EINTR);
		// Counted by perf, and in the profile, though tracing is off.
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 1, 0)), 0);
		struct perf_event *e = event_of(fd);
		u64 enabled, running;
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 1u);
		EXPECT_EQ(tu->hit_count, 1u);
		// Another address space is none of this perf event's: the breakpoint leaves it.
		// The event stands for a task of the test's address space while this one runs in
		// a new one.
		struct mm_struct *other = mm_alloc();
		ASSERT_NE(other, nullptr);
		auto *stand_in = (struct task_struct *)kzalloc(sizeof(struct task_struct), GFP_KERNEL);
		struct task_struct *target = e->hw.target;
		// The real mm and target are saved because both are replaced below and must be back before
		// the objects standing in for them are freed.
		struct mm_struct *saved = current->mm;
		stand_in->mm = saved;
		e->hw.target = stand_in;
		current->mm = other;
		EXPECT_FALSE(uprobe_event_perf_filter_of(tu, other));
		// The hit asks for the breakpoint's removal and is not counted by perf: the value read
		// further down is still 1.
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 1, 0)), UPROBE_HANDLER_REMOVE);
		current->mm = saved;
		EXPECT_TRUE(uprobe_event_perf_filter_of(tu, saved));
		// Restored before the free, since the perf event would otherwise keep a pointer to
		// released memory and use it when it is closed.
		e->hw.target = target;
		kfree(stand_in);
		mmput(other);
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 1u);
		close_fd(fd);
		// Part of the perf event's release runs from RCU callbacks. Waiting for them makes the
		// flag check below, and the enabling after it, see the finished teardown.
		rcu_barrier();
		EXPECT_FALSE(tu->tp.event->flags & TP_FLAG_PROFILE);
		EXPECT_EQ(fx.m.write("events/grp/ev/enable", "1"), 1);
		EXPECT_EQ(open_event(fx.um, uprobe_tp_attr(call_of("grp", "ev")), 0, -1), -EINTR);
		EXPECT_EQ(fx.m.write("events/grp/ev/enable", "0"), 1);
	});
}

TEST(UprobeEventPerf, PerfRecordsAboveTheLimitAreDropped)
{
	with_uprobes([](fixture &fx) {
		ASSERT_GT(fx.cmd("p:grp/long /uprobe_fx:0x4a0 s=+0(%x1):string"), 0);
		struct trace_uprobe *tu = find_uprobe("grp", "long");
		long fd = open_event(fx.um, uprobe_tp_attr(call_of("grp", "long"), PERF_SAMPLE_RAW), 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		u64 enabled, running;
		// 16 + 4 + 2,024 = 2,044, which with perf's 4-byte size word is 2,048: the last
		// that fits. One more byte pads to 2,052.
		auto fits = fx.um.str(std::string(2023, 'x').c_str());
		EXPECT_EQ(fake_hit(tu, hit_regs(0x4004a0, 0, (unsigned long)fits.u)), 0);
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 1u);
		// With its terminator this string takes 2,025 bytes, so the record is 2,045. Adding the
		// 4-byte size word gives 2,049, which rounds up to 2,056, and without that word 2,052
		// remain.
		auto too_long = fx.um.str(std::string(2024, 'x').c_str());
		std::string log =
			vfs_test::captured([&] { fake_hit(tu, hit_regs(0x4004a0, 0, (unsigned long)too_long.u)); });
		EXPECT_NE(log.find("profile buffer not large enough"), std::string::npos) << log;
		// The dropped record leaves the count at 1, so the event never saw this hit.
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 1u);
		close_fd(fd);
		rcu_barrier();
	});
}

// The uprobe PMU's dynamic type: the one that finds a path of 4,100 bytes too long.
int uprobe_pmu_type(cred_test::user_memory &um)
{
	// 4,100 characters and a terminator are more than the 4,096 bytes a path may have, so the open
	// fails on the length before any file is looked up.
	auto path = um.alloc<char>(4101);
	memset(path.k, 'p', 4100);
	path.k[4100] = 0;
	for (int type = PERF_TYPE_MAX; type < PERF_TYPE_MAX + 64; type++) {
		struct perf_event_attr a = {};
		a.type = (u32)type;
		a.size = sizeof(a);
		a.uprobe_path = (u64)(uintptr_t)path.u;
		long fd = open_event(um, a, 0, -1);
		// Another PMU may accept these attributes, and its event has to be closed before the next
		// type is tried. If none of the 64 types answers -E2BIG, the result is -1.
		if (fd >= 0)
			close_fd(fd);
		if (fd == -E2BIG)
			return type;
	}
	return -1;
}

TEST(UprobeEventPerf, TheUprobePmuCountsCalls)
{
	with_uprobes([](fixture &fx) {
		int type = uprobe_pmu_type(fx.um);
		ASSERT_GE(type, PERF_TYPE_MAX);
		struct perf_event_attr a = {};
		a.type = (u32)type;
		a.size = sizeof(a);
		a.uprobe_path = (u64)(uintptr_t)fx.um.str(kPath).u;
		a.probe_offset = 0x4a0;
		{
			// The capability is missing only inside this block. It comes back at the closing
			// brace, and the same attributes then open.
			cred_test::without_capability no_admin(CAP_SYS_ADMIN);
			EXPECT_EQ(open_event(fx.um, a, 0, -1), -EACCES);
		}
		long fd = open_event(fx.um, a, 0, -1);
		ASSERT_GE(fd, 0);
		struct perf_event *e = event_of(fd);
		auto *call = static_cast<struct trace_event_call *>(e->tp_event);
		EXPECT_STREQ(trace_event_name(call), "DUMMY_EVENT");
		EXPECT_STREQ(call->class_->system, "uprobes");
		EXPECT_EQ(fx.m.read("uprobe_events"), "") << "local events are in no file";
		// A local event is not on the list find_uprobe walks, so the probe is reached through its
		// call's data pointer.
		struct trace_uprobe *tu = (struct trace_uprobe *)call->data;
		fake_hit(tu, hit_regs(0x4004a0, 0, 0));
		fake_hit(tu, hit_regs(0x4004a0, 0, 0));
		u64 enabled, running;
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 2u);
		close_fd(fd);
		rcu_barrier();
		// A return probe with a reference counter: config bit 0 and bits 32 to 63.
		a.config = 1 | (0x1000ULL << 32);
		fd = open_event(fx.um, a, 0, -1);
		ASSERT_GE(fd, 0);
		tu = (struct trace_uprobe *)static_cast<struct trace_event_call *>(event_of(fd)->tp_event)->data;
		EXPECT_NE(tu->consumer.ret_handler, nullptr);
		EXPECT_EQ(tu->ref_ctr_offset, 0x1000u);
		close_fd(fd);
		rcu_barrier();
	});
}

// Programs on uprobe events are of the kprobe type: they get the probed registers, and a
// zero answer drops the perf sample.
struct seen_run {
	int count = 0;
	// What the program is made to return; the default of 1 keeps the sample.
	u32 answer = 1;
	u64 x0 = 0;
} the_run;

// Stands in for running the program. The hook is a plain function pointer without an argument for
// test state, so the results go into the global the_run.
u32 record_run(const struct bpf_prog *, const void *ctx)
{
	the_run.count++;
	the_run.x0 = ((const struct pt_regs *)ctx)->regs[0];
	return the_run.answer;
}

// Loads the shortest useful program, "r0 = 1; exit", and returns its descriptor or a negative
// error. While the hook is installed the test's answer comes from record_run and not from these
// instructions, so the type is what matters here.
long load_ret1(cred_test::user_memory &um, bpf_call_test::bpf_call &c, u32 type)
{
	struct bpf_insn prog[] = { BPF_MOV64_IMM(BPF_REG_0, 1), BPF_EXIT_INSN() };
	auto u = um.alloc<struct bpf_insn>(2);
	memcpy(u.k, prog, sizeof(prog));
	union bpf_attr a = {};
	a.prog_type = type;
	a.insn_cnt = 2;
	a.insns = (u64)(uintptr_t)u.u;
	return c.run(BPF_PROG_LOAD, a);
}

TEST(UprobeEventPerf, KprobeProgramsRunOnTheProbedRegisters)
{
	with_uprobes([](fixture &fx) {
		ASSERT_GT(fx.cmd("p:grp/ev /uprobe_fx:0x4a0 a=%x0"), 0);
		struct trace_uprobe *tu = find_uprobe("grp", "ev");
		bpf_call_test::bpf_call c{ fx.um };
		long kprobe = load_ret1(fx.um, c, BPF_PROG_TYPE_KPROBE);
		long tracepoint = load_ret1(fx.um, c, BPF_PROG_TYPE_TRACEPOINT);
		ASSERT_GE(kprobe, 0);
		ASSERT_GE(tracepoint, 0);
		long fd = open_event(fx.um, uprobe_tp_attr(call_of("grp", "ev")), 0, -1);
		ASSERT_GE(fd, 0);
		// The perf event is opened with the tracepoint type, yet a tracepoint program is refused,
		// because the event underneath is a uprobe.
		EXPECT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_BPF, (unsigned long)tracepoint), -EINVAL);
		ASSERT_EQ(sys_ioctl((unsigned int)fd, PERF_EVENT_IOC_SET_BPF, (unsigned long)kprobe), 0);
		// Reset before the hook is installed, so the counts below start from zero and the first
		// answer is 1.
		the_run = seen_run{};
		host_bpf_prog_run = record_run;
		struct perf_event *e = event_of(fd);
		u64 enabled, running;
		fake_hit(tu, hit_regs(0x4004a0, 0x55, 0));
		EXPECT_EQ(the_run.count, 1);
		EXPECT_EQ(the_run.x0, 0x55u);
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 1u);
		the_run.answer = 0;
		fake_hit(tu, hit_regs(0x4004a0, 0x56, 0));
		EXPECT_EQ(the_run.count, 2);
		EXPECT_EQ(perf_event_read_value(e, &enabled, &running), 1u) << "a zero answer drops the sample";
		// The hook is removed before the teardown, so no later program run in this process lands
		// in record_run.
		host_bpf_prog_run = nullptr;
		close_fd(fd);
		sys_close((unsigned int)kprobe);
		sys_close((unsigned int)tracepoint);
		// The descriptors' files may be released late. Running those releases first and then
		// waiting for RCU lets the detachment finish, after which the event, still defined, must
		// have no program array left.
		flush_delayed_fput();
		rcu_barrier();
		EXPECT_EQ(call_of("grp", "ev")->prog_array, nullptr);
	});
}

} // namespace
