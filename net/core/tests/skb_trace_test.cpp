// The "skb" trace events: their formats as the event files show them, and a drop and a
// consumption recorded into a ring and read back as the trace file's lines.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "skb_fixture.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <trace/events/skb.h>

extern "C" struct trace_event_call event_kfree_skb, event_consume_skb, event_skb_copy_datagram_iovec;

namespace {

using skb_test::skb_fixture;

// The trace lines, and the first 26 bytes of each record printed.
struct recorder : trace_test::event_recorder {
	using event_recorder::event_recorder;
	std::vector<std::vector<u8>> records;
	std::vector<std::string> lines()
	{
		return event_recorder::lines([&](const struct trace_entry *ent) {
			records.push_back(std::vector<u8>((const u8 *)ent, (const u8 *)ent + 26));
		});
	}
};

struct SkbTrace : skb_fixture {};

TEST_F(SkbTrace, FormatsListTheFieldsAtTheirOffsets)
{
	struct {
		struct trace_event_call *call;
		const char *name, *type;
		int offset, size, is_signed;
	} fields[] = {
		{ &event_kfree_skb, "skbaddr", "void *", 8, 8, 0 },
		{ &event_kfree_skb, "location", "void *", 16, 8, 0 },
		{ &event_kfree_skb, "protocol", "unsigned short", 24, 2, 0 },
		{ &event_consume_skb, "skbaddr", "void *", 8, 8, 0 },
		{ &event_skb_copy_datagram_iovec, "skbaddr", "const void *", 8, 8, 0 },
		{ &event_skb_copy_datagram_iovec, "len", "int", 16, 4, 1 },
	};
	for (auto &f : fields) {
		if (!f.call->event.type)
			ASSERT_EQ(trace_event_raw_init(f.call), 0);
		if (list_empty(trace_get_fields(f.call)))
			ASSERT_EQ(f.call->class_->define_fields(f.call), 0);
		struct ftrace_event_field *field = event_field_find(f.call, f.name);
		ASSERT_NE(field, nullptr) << f.name;
		EXPECT_STREQ(field->type, f.type) << f.name;
		EXPECT_EQ(field->offset, f.offset) << f.name;
		EXPECT_EQ(field->size, f.size) << f.name;
		EXPECT_EQ(field->is_signed, f.is_signed) << f.name;
	}
	EXPECT_STREQ(event_kfree_skb.print_fmt,
		     "\"skbaddr=%p protocol=%u location=%p\", REC->skbaddr, REC->protocol, REC->location");
	EXPECT_STREQ(event_consume_skb.print_fmt, "\"skbaddr=%p\", REC->skbaddr");
	EXPECT_STREQ(event_skb_copy_datagram_iovec.print_fmt, "\"skbaddr=%p len=%d\", REC->skbaddr, REC->len");
	EXPECT_STREQ(event_kfree_skb.class_->system, "skb");
}

volatile int drops;

// Work after the call keeps it from becoming a jump, so the drop's return address is here;
// called through a pointer, so that it is not inlined into the test.
void drop_here(struct sk_buff *skb)
{
	kfree_skb(skb);
	drops = drops + 1;
}
void (*volatile dropper)(struct sk_buff *) = drop_here;

TEST_F(SkbTrace, ADropNamesItsCaller)
{
	recorder rec({ &event_kfree_skb, &event_consume_skb });
	struct sk_buff *dropped = alloc_skb(0, GFP_KERNEL), *used = alloc_skb(0, GFP_KERNEL);
	dropped->protocol = cpu_to_be16(ETH_P_IPV6);
	skb_get(dropped);
	kfree_skb(dropped); // not the last reference: nothing is recorded
	dropper(dropped);
	consume_skb(used);
	std::vector<std::string> lines = rec.lines();
	ASSERT_EQ(lines.size(), 2u);
	// Pointers print hashed; the record holds the raw values the line was made of.
	EXPECT_TRUE(testing::internal::RE::PartialMatch(lines[0], "^kfree_skb: skbaddr=[0-9a-f()_ptrval]+ protocol=34525 location=[0-9a-f()_ptrval]+\n$"))
		<< lines[0];
	void *skbaddr, *loc;
	u16 proto;
	memcpy(&skbaddr, &rec.records[0][8], 8);
	memcpy(&loc, &rec.records[0][16], 8);
	memcpy(&proto, &rec.records[0][24], 2);
	EXPECT_EQ(skbaddr, (void *)dropped);
	EXPECT_EQ(proto, 0x86DD);
	// The location is a return address inside drop_here.
	EXPECT_GT((unsigned long)loc, (unsigned long)(void *)&drop_here);
	EXPECT_LT((unsigned long)loc, (unsigned long)(void *)&drop_here + 128);
	EXPECT_EQ(lines[1].rfind("consume_skb: skbaddr=", 0), 0u) << lines[1];
}

} // namespace
