// trace_seq: writes land whole or not at all, and the first that does not fit ends writing.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include <ombri/string.h>
#include <ombri/trace_seq.h>

namespace {

struct TraceSeq : testing::Test {
	static struct trace_seq s;
	void SetUp() override { memset(&s, 0, sizeof(s)); }
	std::string text() { return std::string(s.buffer, trace_seq_used(&s)); }
};
struct trace_seq TraceSeq::s;

TEST_F(TraceSeq, ZeroFilledIsAnEmptyPage)
{
	trace_seq_printf(&s, "%d-%s", 7, "x");
	trace_seq_putc(&s, '!');
	EXPECT_EQ(text(), "7-x!");
	EXPECT_EQ(s.seq.size, 4096u);
	EXPECT_FALSE(trace_seq_has_overflowed(&s));
}

TEST_F(TraceSeq, RawWritesMayFillThePageFormattedOnesLeaveRoomForTheTerminator)
{
	static char page[4096];
	memset(page, 'a', sizeof(page));
	trace_seq_putmem(&s, page, sizeof(page));
	EXPECT_FALSE(trace_seq_has_overflowed(&s));
	EXPECT_EQ(trace_seq_used(&s), 4096);
	trace_seq_putc(&s, 'b');
	EXPECT_TRUE(trace_seq_has_overflowed(&s));

	memset(&s, 0, sizeof(s));
	trace_seq_putmem(&s, page, 4090);
	trace_seq_printf(&s, "%s", "123456");
	EXPECT_TRUE(s.full);
	EXPECT_EQ(trace_seq_used(&s), 4090);
	// Sticky: a later, shorter write is dropped too.
	trace_seq_puts(&s, "z");
	trace_seq_printf(&s, "y");
	EXPECT_EQ(trace_seq_used(&s), 4090);

	memset(&s, 0, sizeof(s));
	trace_seq_putmem(&s, page, 4090);
	trace_seq_printf(&s, "%s", "12345");
	EXPECT_FALSE(s.full);
	EXPECT_EQ(trace_seq_used(&s), 4095);
}

TEST_F(TraceSeq, HexGroupsPrintFromTheirLastByte)
{
	const unsigned char bytes[] = { 1, 2, 3, 4 };
	trace_seq_putmem_hex(&s, bytes, 4);
	EXPECT_EQ(text(), "04030201 ");

	// It needs twice the length in room before it tries.
	static char page[4096];
	memset(&s, 0, sizeof(s));
	trace_seq_putmem(&s, page, 4089);
	trace_seq_putmem_hex(&s, bytes, 4);
	EXPECT_TRUE(s.full);
	EXPECT_EQ(trace_seq_used(&s), 4089);
}

TEST_F(TraceSeq, BitmaskInHex)
{
	unsigned long mask = 0x1e;
	trace_seq_bitmask(&s, &mask, 8);
	EXPECT_EQ(text(), "1e");
}

} // namespace
