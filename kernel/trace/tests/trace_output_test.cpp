// Trace output: the print helpers of event formats, the context and latency columns, and the
// output routines of the trace core's own records, against the texts they must produce.
#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>

#include "../../../lib/tests/console_text.h"
#include <asm/host.h>
#include <ombri/cpumask.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/trace_output.h>
#include "../trace_entries.h"

// Declared here by hand with C linkage so the name links; PrintkRecords uses it to pack arguments
// in binary form into a record.
extern "C" int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);

namespace {

// An all-zero trace_seq is a valid empty one, so a memset is all it takes to start a new text.
struct trace_seq scratch;
// Tests store pointers to their own locals here and these dangle once a test ends, so each use
// starts with reset_iter().
struct trace_iterator iter;

std::string text(struct trace_seq *s)
{
	// The length comes from the sequence and not from a terminator, since the binary form writes
	// zero bytes into the middle of the buffer.
	return std::string(s->buffer, trace_seq_used(s));
}

void reset_iter()
{
	memset(&iter, 0, sizeof(iter));
}

TEST(PrintHelpers, FlagsAndSymbols)
{
	// The NULL name ends the table. For 0x9, mask 0x1 gives "A" and is taken out, and the 0x8 left
	// over prints as hex.
	static const struct trace_print_flags table[] = { { 0x1, "A" }, { 0x6, "BC" }, { 0, NULL } };
	struct {
		unsigned long flags;
		const char *delim;
		const char *want;
	} cases[] = {
		{ 0x7, "|", "A|BC" },
		{ 0x9, "|", "A|0x8" },
		{ 0x8, "|", "0x8" },	// no name before the rest: no delimiter
		{ 0x2, "|", "0x2" },	// a mask matches only when all its bits are set
		{ 0x7, NULL, "ABC" },
		{ 0x0, "|", "" },
	};
	for (auto &c : cases) {
		memset(&scratch, 0, sizeof(scratch));
		EXPECT_STREQ(trace_print_flags_seq(&scratch, c.delim, c.flags, table), c.want) << c.flags;
	}

	// Value 0 is a real symbol here, so the end of the table has to be recognised by its NULL name
	// and not by a zero value.
	static const struct trace_print_flags symbols[] = { { 0, "READ" }, { 1, "WRITE" }, { 0, NULL } };
	memset(&scratch, 0, sizeof(scratch));
	// The three results point into scratch, so it must not be cleared between these calls or
	// before the checks below.
	const char *w = trace_print_symbols_seq(&scratch, 1, symbols);
	const char *r = trace_print_symbols_seq(&scratch, 0, symbols);
	const char *unknown = trace_print_symbols_seq(&scratch, 42, symbols);
	// Helpers share the scratch buffer one after another: earlier texts stay intact.
	EXPECT_STREQ(w, "WRITE");
	EXPECT_STREQ(r, "READ");
	EXPECT_STREQ(unknown, "0x2a");
}

TEST(PrintHelpers, ArraysHexAndBitmasks)
{
	static const u8 bytes3[] = { 1, 2, 3 };
	static const u16 halves[] = { 0x200, 0x1000, 8 };
	static const u32 words[] = { 0xdeadbeef };
	static const u64 wide[] = { 0x1122334455667788ULL, 1 };
	struct {
		const void *buf;
		// count is in elements and el_size in bytes. One element of the unsupported size 3 is
		// reported as such and then dumped as 1 * 3 single bytes.
		int count;
		size_t el_size;
		const char *want;
	} cases[] = {
		{ bytes3, 1, 3, "{BAD SIZE:3 0x1,0x2,0x3}" },
		{ bytes3, 3, 1, "{0x1,0x2,0x3}" },
		{ halves, 3, 2, "{0x200,0x1000,0x8}" },
		{ words, 1, 4, "{0xdeadbeef}" },
		{ wide, 2, 8, "{0x1122334455667788,0x1}" },
		{ bytes3, 0, 1, "{}" },
	};
	for (auto &c : cases) {
		memset(&scratch, 0, sizeof(scratch));
		EXPECT_STREQ(trace_print_array_seq(&scratch, c.buf, c.count, c.el_size), c.want) << c.want;
	}

	// Twenty bytes make one full piece of 16 and a second of 4, so the text crosses a piece
	// boundary.
	u8 data[20];
	for (int i = 0; i < 20; i++)
		data[i] = (u8)i;
	memset(&scratch, 0, sizeof(scratch));
	// Pieces of 16 bytes follow each other without a separator.
	EXPECT_STREQ(trace_print_hex_seq(&scratch, data, 20, false),
		     "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f10 11 12 13");
	// With the last argument true the bytes are joined without spaces, so the piece boundary no
	// longer shows. The text lands behind the previous one in scratch.
	EXPECT_STREQ(trace_print_hex_seq(&scratch, data, 20, true), "000102030405060708090a0b0c0d0e0f10111213");

	// The size passed below is in bytes: 2 bytes are 16 bits, hence four digits with the leading
	// zero kept.
	unsigned long mask = 0x0301;
	memset(&scratch, 0, sizeof(scratch));
	EXPECT_STREQ(trace_print_bitmask_seq(&scratch, &mask, 2), "0301");
}

TEST(Columns, IrqFlags)
{
	// One character each for interrupts off, reschedule and interrupt context, then the preempt
	// count in hex, with a dot for nothing to show. 0x2d is 0x01 + 0x04 + 0x08 + 0x20: 0x01 gives
	// 'd', 0x04 with 0x20 gives 'N', 0x08 gives 'h', and the count 1 follows.
	struct {
		unsigned char flags, preempt;
		const char *want;
	} cases[] = {
		{ 0x00, 0, "...." }, { 0x01, 0, "d..." }, { 0x02, 0, "X..." }, { 0x03, 0, "d..." },
		{ 0x04, 0, ".n.." }, { 0x20, 0, ".p.." }, { 0x24, 0, ".N.." }, { 0x48, 0, "..Z." },
		{ 0x40, 0, "..z." }, { 0x18, 0, "..H." }, { 0x08, 0, "..h." }, { 0x10, 0, "..s." },
		{ 0x00, 2, "...2" }, { 0x00, 0x1f, "...1f" }, { 0x2d, 1, "dNh1" },
	};
	for (auto &c : cases) {
		struct trace_seq *s = &scratch;
		memset(s, 0, sizeof(*s));
		struct trace_entry ent = { 1, c.flags, c.preempt, 0 };
		EXPECT_EQ(trace_print_irq_flags(s, &ent), 1);
		EXPECT_EQ(text(s), c.want) << (int)c.flags;
	}
}

TEST(Columns, LatencyMarks)
{
	// Each limit is exclusive: 10000 ns still gets a blank and 10001 ns the first mark. The pairs
	// on either side of a limit catch a comparison that is off by one.
	struct {
		unsigned long long ns;
		char want;
	} cases[] = {
		{ 0, ' ' },	     { 10000, ' ' },	     { 10001, '+' },	     { 100000, '+' },
		{ 100001, '!' },     { 1000001, '#' },	     { 10000001, '*' },	     { 100000001, '@' },
		{ 1000000000, '@' }, { 1000000001, '$' },
	};
	for (auto &c : cases)
		EXPECT_EQ(trace_latency_mark(c.ns), c.want) << c.ns;
}

TEST(Columns, Symbols)
{
	// The host build has no symbol table, so every non-zero address is unknown.
	struct {
		// An unknown address prints as hex padded to at least eight digits, and
		// TRACE_ITER_SYM_ADDR appends it again at full width. Address 0 is a bare "0" even with
		// that flag.
		unsigned long ip, flags;
		const char *want;
	} cases[] = {
		{ 0, TRACE_ITER_SYM_ADDR, "0" },
		{ 0x1234, 0, "0x00001234" },
		{ 0x1234, TRACE_ITER_SYM_OFFSET, "0x00001234" },
		{ 0x1234, TRACE_ITER_SYM_ADDR, "0x00001234 <0000000000001234>" },
		{ 0xffff800010001000UL, 0, "0xffff800010001000" },
	};
	for (auto &c : cases) {
		memset(&scratch, 0, sizeof(scratch));
		EXPECT_EQ(trace_print_ip_sym(&scratch, c.ip, c.flags), 1);
		EXPECT_EQ(text(&scratch), c.want);
	}
}

TEST(Columns, EntryContext)
{
	struct trace_array tr = {};
	// Flags 0x09 are 0x01 + 0x08, which with a preempt count of 1 print as "d.h1" when the irq
	// column is on.
	struct trace_entry ent = { 1, 0x09, 1, 0 };
	// Nanosecond times are rounded to the nearest microsecond: 1234567890 becomes 1.234568 and 999
	// becomes 0.000001. Without TRACE_FILE_TIME_IN_NS the raw count is printed. Pid 0 is named
	// <idle>, while 42 has no recorded name and shows <...>.
	struct {
		u32 options;
		int iter_flags, pid;
		u64 ts;
		const char *want;
	} cases[] = {
		{ TRACE_ITER_IRQ_INFO, TRACE_FILE_TIME_IN_NS, 0, 1234567890,
		  "          <idle>-0       [002] d.h1     1.234568: " },
		{ 0, TRACE_FILE_TIME_IN_NS, 42, 999, "           <...>-42      [002]      0.000001: " },
		{ TRACE_ITER_RECORD_TGID, 0, 42, 77, "           <...>-42      (-------) [002]            77: " },
	};
	for (auto &c : cases) {
		reset_iter();
		tr.option_bits = c.options;
		ent.pid = c.pid;
		iter.tr = &tr;
		iter.trace_buffer = &tr.trace_buf;
		iter.ent = &ent;
		iter.cpu = 2;
		iter.ts = c.ts;
		iter.iter_flags = c.iter_flags;
		EXPECT_EQ(trace_print_entry_context(&iter), 1);
		EXPECT_EQ(text(&iter.seq), c.want);
	}
}

// The ring takes its time from this variable through test_clock(), so each record gets an exact,
// chosen timestamp.
u64 test_now;
u64 test_clock(void)
{
	return test_now;
}

// The latency columns look one record ahead for the relative time.
TEST(Columns, LatencyContextLooksAhead)
{
	// These globals are shared with other tests in the same binary, so they are saved here and put
	// back at the end.
	unsigned int saved_nr_cpu_ids = nr_cpu_ids;
	struct cpumask saved_online = __cpu_online_mask;
	// Records must be written on CPU 0, since the test consumes from that CPU and marks it as the
	// one to search.
	host_cpu_id = 0;
	nr_cpu_ids = 1;
	cpumask_set_cpu(0, &__cpu_online_mask);
	struct trace_array tr = {};
	tr.trace_buf.ring = ring_buffer_alloc(2 * BUF_PAGE_SIZE, RB_FL_OVERWRITE);
	ASSERT_NE(tr.trace_buf.ring, nullptr);
	ring_buffer_set_clock(tr.trace_buf.ring, test_clock);
	// Absolute times count from here: the first record, at 2500, shows as 2500 - 500 = 2000 ns, or
	// 2us.
	tr.trace_buf.start_time = 500;
	// The second record comes 11000 ns after the first, just past the 10000 ns limit, so the first
	// one is marked '+'.
	for (u64 t : { 2500, 2500 + 11000 }) {
		test_now = t;
		struct ring_buffer_event *e = ring_buffer_lock_reserve(tr.trace_buf.ring, sizeof(struct trace_entry));
		ASSERT_NE(e, nullptr);
		struct trace_entry ent = { 1, 0, 0, 0 };
		memcpy(ring_buffer_event_data(e), &ent, sizeof(ent));
		ring_buffer_unlock_commit(tr.trace_buf.ring, e);
	}
	u64 ts;
	// Taking the first record out leaves the second as the next in the ring, which is what the
	// look-ahead must find. ts receives 2500.
	struct ring_buffer_event *first = ring_buffer_consume(tr.trace_buf.ring, 0, &ts, nullptr);
	ASSERT_NE(first, nullptr);
	// A copy, because the entry is still printed after the ring has been consumed further.
	struct trace_entry cur = *(struct trace_entry *)ring_buffer_event_data(first);

	// The verbose form also prints the record's own timestamp: 2500 ns rounds to 3 in
	// microseconds, or is 0x9c4 as a raw count. Without TRACE_FILE_TIME_IN_NS the short form has
	// no latency mark.
	struct {
		u32 options;
		int iter_flags;
		const char *want;
	} cases[] = {
		{ 0, TRACE_FILE_TIME_IN_NS, "  <idle>-0         0....    2us+: " },
		{ TRACE_ITER_VERBOSE, TRACE_FILE_TIME_IN_NS,
		  "          <idle>       0   0 0 00000000 00000005 [00000003] 0.002ms (+0.011ms): " },
		{ 0, 0, "  <idle>-0         0.... 2000: " },
		{ TRACE_ITER_VERBOSE, 0, "          <idle>       0   0 0 00000000 00000005 [00000000000009c4] 2000 (+11000): " },
	};
	for (auto &c : cases) {
		reset_iter();
		tr.option_bits = c.options;
		iter.tr = &tr;
		iter.trace_buffer = &tr.trace_buf;
		iter.ent = &cur;
		iter.ts = ts;
		iter.idx = 5;
		// An arbitrary value that must survive: looking ahead works on the same iterator and must
		// not leave the next record's size behind.
		iter.ent_size = 123;
		iter.iter_flags = c.iter_flags;
		EXPECT_EQ(trace_print_latency_context(&iter), 1);
		EXPECT_EQ(text(&iter.seq), c.want);
		EXPECT_EQ(iter.ent_size, 123);
	}

	// With nothing ahead the relative time is 0.
	ring_buffer_consume(tr.trace_buf.ring, 0, nullptr, nullptr);
	// The ring is now empty, so the difference is 0 and the mark is a blank.
	reset_iter();
	tr.option_bits = 0;
	iter.tr = &tr;
	iter.trace_buffer = &tr.trace_buf;
	iter.ent = &cur;
	iter.ts = ts;
	iter.iter_flags = TRACE_FILE_TIME_IN_NS;
	trace_print_latency_context(&iter);
	EXPECT_EQ(text(&iter.seq), "  <idle>-0         0....    2us : ");

	ring_buffer_free(tr.trace_buf.ring);
	nr_cpu_ids = saved_nr_cpu_ids;
	__cpu_online_mask = saved_online;
}

/* The core's own records. */
struct CoreOutput : testing::Test {
	// The printers are found by record type, so the core's events have to be registered before the
	// first out() call.
	static void SetUpTestSuite() { ASSERT_EQ(init_events(), 0); }

	// The values index the fn array in out(), so both must keep the same order.
	enum form { TRACE, RAW, HEX, BIN };
	// Prints a record the way a reader would: its type selects the event, and f selects one of
	// that event's four routines. size matters for records whose end is known only from ent_size,
	// such as stacks and raw data.
	std::string out(const void *rec, int size, form f = TRACE, int flags = 0)
	{
		reset_iter();
		iter.ent = (struct trace_entry *)rec;
		iter.ent_size = size;
		struct trace_event *event = trace_output_find_event(iter.ent->type);
		EXPECT_NE(event, nullptr);
		// EXPECT_NE does not stop the function, so this return keeps a missing event from being
		// dereferenced below.
		if (!event)
			return "";
		trace_print_func fn[] = { event->funcs->trace, event->funcs->raw, event->funcs->hex, event->funcs->binary };
		EXPECT_EQ(fn[f](&iter, flags, event), TRACE_TYPE_HANDLED);
		return text(&iter.seq);
	}
};

TEST_F(CoreOutput, FunctionEntry)
{
	trace_event_rec_function rec = {};
	rec.ent.type = TRACE_FN;
	rec.ip = 0x1234;
	rec.parent_ip = 0x5678;
	EXPECT_EQ(out(&rec, sizeof(rec), TRACE, TRACE_ITER_PRINT_PARENT), "0x00001234 <-0x00005678\n");
	EXPECT_EQ(out(&rec, sizeof(rec), TRACE, 0), "0x00001234\n");
	EXPECT_EQ(out(&rec, sizeof(rec), RAW), "1234 5678\n");
	EXPECT_EQ(out(&rec, sizeof(rec), HEX), "0000000000001234 0000000000005678 ");
	std::string bin = out(&rec, sizeof(rec), BIN);
	ASSERT_EQ(bin.size(), 16u);
	// The comparison starts at ip and runs over 16 bytes, so it covers parent_ip too and relies on
	// the two fields being adjacent.
	EXPECT_EQ(memcmp(bin.data(), &rec.ip, 16), 0);
	// A zero parent drops the arrow even though the flag asks for it.
	rec.parent_ip = 0;
	EXPECT_EQ(out(&rec, sizeof(rec), TRACE, TRACE_ITER_PRINT_PARENT), "0x00001234\n");
}

TEST_F(CoreOutput, ContextSwitchAndWakeup)
{
	trace_event_rec_context_switch rec = {};
	rec.ent.type = TRACE_CTX;
	rec.prev_pid = 1;
	rec.prev_prio = 120;
	rec.prev_state = 1;
	rec.next_cpu = 3;
	rec.next_pid = 0;
	rec.next_prio = 120;
	rec.next_state = 0;
	EXPECT_EQ(out(&rec, sizeof(rec)), "       1:120:S ==> [003]       0:120:R <idle>\n");
	EXPECT_EQ(out(&rec, sizeof(rec), RAW), "1 120 S 3 0 120 R\n");
	// States are turned into letters before the hex output: 0x53 is 'S' and 0x52 is 'R', and
	// priority 120 is 0x78.
	EXPECT_EQ(out(&rec, sizeof(rec), HEX), "00000001 78 53 00000003 00000000 78 00000052 ");
	std::string bin = out(&rec, sizeof(rec), BIN);
	// The binary form keeps the state numbers, 1 and 0, instead of letters. Fields follow each
	// other without padding, with integers in little-endian order.
	const unsigned char want_bin[] = { 1, 0, 0, 0, 120, 1, 3, 0, 0, 0, 0, 0, 0, 0, 120, 0 };
	EXPECT_EQ(bin, std::string((const char *)want_bin, sizeof(want_bin)));

	// Changing the type alone makes out() pick the wakeup printer for the same fields. In raw and
	// hex output '+' (0x2b) takes the place of the previous state's letter.
	rec.ent.type = TRACE_WAKE;
	EXPECT_EQ(out(&rec, sizeof(rec)), "       1:120:S   + [003]       0:120:R <idle>\n");
	EXPECT_EQ(out(&rec, sizeof(rec), RAW), "1 120 + 3 0 120 R\n");
	EXPECT_EQ(out(&rec, sizeof(rec), HEX), "00000001 78 2b 00000003 00000000 78 00000052 ");

	// A state beyond the letters is shown as unknown, never read past them.
	rec.next_state = 200;
	rec.next_pid = 7;
	EXPECT_EQ(out(&rec, sizeof(rec)), "       1:120:S   + [003]       7:120:? <...>\n");
}

TEST_F(CoreOutput, Stacks)
{
	// A kernel stack runs to the end of its record, or to an all-ones mark.
	std::vector<unsigned long> words(2 + 10);
	// The first two words hold what precedes caller, which leaves ten for addresses. Using
	// unsigned long storage keeps the record aligned.
	auto *rec = (trace_event_rec_kernel_stack *)words.data();
	rec->ent.type = TRACE_STACK;
	unsigned long *caller = rec->caller; // the record holds more than the declared eight
	for (int i = 0; i < 10; i++)
		caller[i] = 0x100 + (unsigned long)i;
	int size = (int)(sizeof(words[0]) * words.size());
	std::string all = out(rec, size);
	EXPECT_EQ(all.substr(0, 29), "<stack trace>\n => 0x00000100\n");
	EXPECT_NE(all.find(" => 0x00000109\n"), std::string::npos) << all;
	// The mark in slot 2 ends the trace after two addresses, although size still covers all ten.
	rec->caller[2] = ~0UL;
	EXPECT_EQ(out(rec, size), "<stack trace>\n => 0x00000100\n => 0x00000101\n");
	// A stack has no raw form of its own, so a default routine prints just the type number.
	EXPECT_EQ(out(rec, size, RAW), "type: 4\n");

	// The zeroed slots after the two addresses end this trace, so no mark is needed.
	trace_event_rec_user_stack user = {};
	user.ent.type = TRACE_USER_STACK;
	user.caller[0] = 0x400000;
	user.caller[1] = 0x400010;
	EXPECT_EQ(out(&user, sizeof(user), TRACE, TRACE_ITER_SYM_USEROBJ),
		  "<user stack trace>\n =>  <0000000000400000>\n =>  <0000000000400010>\n");
}

TEST_F(CoreOutput, PrintkRecords)
{
	trace_event_rec_bputs bputs = {};
	bputs.ent.type = TRACE_BPUTS;
	bputs.ip = 0x1234;
	bputs.str = "hello\n";
	EXPECT_EQ(out(&bputs, sizeof(bputs)), "0x00001234: hello\n");
	EXPECT_EQ(out(&bputs, sizeof(bputs), RAW), ": 1234 : hello\n");

	// The packed arguments follow the fixed part of the record, hence the 64 extra bytes. The
	// alignment is needed for the pointers inside it.
	alignas(8) unsigned char bprint_buf[sizeof(trace_event_rec_bprint) + 64] = {};
	auto *bprint = (trace_event_rec_bprint *)bprint_buf;
	bprint->ent.type = TRACE_BPRINT;
	bprint->ip = 0x1234;
	// The record keeps the format as a pointer and the arguments in binary, so this must be the
	// same format that packed them.
	bprint->fmt = "%d and %s\n";
	ASSERT_GT(bprintf(bprint->buf, 64, "%d and %s\n", 7, "nine"), 0);
	EXPECT_EQ(out(bprint, sizeof(bprint_buf)), "0x00001234: 7 and nine\n");
	EXPECT_EQ(out(bprint, sizeof(bprint_buf), RAW), ": 1234 : 7 and nine\n");

	alignas(8) unsigned char print_buf[sizeof(trace_event_rec_print) + 16] = {};
	auto *print = (trace_event_rec_print *)print_buf;
	print->ent.type = TRACE_PRINT;
	print->ip = 0x1234;
	// The 13 bytes are the 12 characters and their terminator; this record carries its text itself
	// instead of a pointer.
	memcpy(print->buf, "marker text\n", 13);
	EXPECT_EQ(out(print, sizeof(print_buf)), "0x00001234: marker text\n");
	EXPECT_EQ(out(print, sizeof(print_buf), RAW), "# 1234 marker text\n");
}

TEST_F(CoreOutput, HardwareLatencyAndRawData)
{
	trace_event_rec_hwlat hw = {};
	hw.ent.type = TRACE_HWLAT;
	hw.seqnum = 3;
	hw.duration = 12;
	hw.outer_duration = 4;
	// Nanoseconds are padded to nine digits, so 5 prints as .000000005.
	hw.tv_sec = 100;
	hw.tv_nsec = 5;
	EXPECT_EQ(out(&hw, sizeof(hw)), "#3     inner/outer(us):   12/4     ts:100.000000005\n");
	// The count is appended just when it is not zero, which is why the line above had none.
	hw.nmi_count = 2;
	EXPECT_EQ(out(&hw, sizeof(hw)), "#3     inner/outer(us):   12/4     ts:100.000000005 nmi-count:2\n");
	EXPECT_EQ(out(&hw, sizeof(hw), RAW), "12 4 100 000000005 3\n");
	EXPECT_EQ(out(&hw, sizeof(hw), HEX), "type: 15\n");

	alignas(8) unsigned char raw_buf[sizeof(trace_event_rec_raw_data) + 4] = {};
	auto *raw = (trace_event_rec_raw_data *)raw_buf;
	raw->ent.type = TRACE_RAW_DATA;
	raw->id = 0x2a;
	memcpy(raw->buf, "\x01\xff\x10", 3);
	ASSERT_EQ(sizeof(*raw), 12u);
	// The number of data bytes is what ent_size leaves after the 12 fixed ones, so 15 gives
	// exactly three, without the spare byte of the buffer.
	int size = (int)(sizeof(*raw) + 3);
	EXPECT_EQ(out(raw, size), "# 2a buf: 01 ff 10\n");
	EXPECT_EQ(out(raw, size, RAW), "# 2a buf: 01 ff 10\n");
}

TEST_F(CoreOutput, MismatchedTypeWarnsAndOverflowIsAPartialLine)
{
	trace_event_rec_function rec = {};
	rec.ent.type = TRACE_CTX;
	rec.ip = 0x10;
	reset_iter();
	iter.ent = &rec.ent;
	// The function printer is fetched directly, because out() would choose the routine that
	// matches the record's wrong type.
	struct trace_event *fn = trace_output_find_event(TRACE_FN);
	ASSERT_NE(fn, nullptr);
	testing::internal::CaptureStderr();
	EXPECT_EQ(fn->funcs->trace(&iter, 0, fn), TRACE_TYPE_HANDLED);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("WARNING"), std::string::npos);
	// The warning does not stop the output: the record is still printed with the function layout.
	EXPECT_EQ(text(&iter.seq), "0x00000010\n");

	reset_iter();
	rec.ent.type = TRACE_FN;
	iter.ent = &rec.ent;
	static char fill[4096];
	// This fills 4088 bytes and leaves 8 free in the page, too few for the ten characters of
	// "0x00000010".
	memset(fill, 'x', sizeof(fill) - 8);
	fill[sizeof(fill) - 8] = 0;
	trace_seq_puts(&iter.seq, fill);
	EXPECT_EQ(fn->funcs->trace(&iter, 0, fn), TRACE_TYPE_PARTIAL_LINE);
	// The length is unchanged, so the address that did not fit left no partial text behind.
	EXPECT_EQ(trace_seq_used(&iter.seq), (int)sizeof(fill) - 8);
}

} // namespace
