// The "qdisc" trace event, held to its layout before any discipline exists: the test makes
// the discipline fields the event reads and defines the event itself.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "trace_formats.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

// The fields of a discipline that the event reads, until the discipline's own record exists.
struct Qdisc {
	u32 handle;
	u32 parent;
};

#define TRACE_EVENT_CREATE
#include <trace/events/qdisc.h>

using namespace dp_test;

namespace {

const trace_formats::field_row fields[] = {
	{&event_qdisc_dequeue, "qdisc", "struct Qdisc *", 8, 8, 0},
	{&event_qdisc_dequeue, "txq", "const struct netdev_queue *", 16, 8, 0},
	{&event_qdisc_dequeue, "packets", "int", 24, 4, 1},
	{&event_qdisc_dequeue, "skbaddr", "void *", 32, 8, 0},
	{&event_qdisc_dequeue, "ifindex", "int", 40, 4, 1},
	{&event_qdisc_dequeue, "handle", "u32", 44, 4, 0},
	{&event_qdisc_dequeue, "parent", "u32", 48, 4, 0},
	{&event_qdisc_dequeue, "txq_state", "unsigned long", 56, 8, 0},
};

TEST(QdiscTrace, ADequeueRecordsTheQueueAndItsDiscipline)
{
	net_test::run_in_task([] {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_qdisc_dequeue.class_->system, "qdisc");
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct Qdisc q = {0x10000, 0xffffffff};
		struct netdev_queue *txq = netdev_get_tx_queue(t0, 0);
		trace_test::event_recorder rec({&event_qdisc_dequeue});
		struct sk_buff *skb = frame(eth_bytes(60), t0);
		trace_qdisc_dequeue(&q, txq, 3, skb);
		// Without a packet nothing was taken, whatever the count said.
		trace_qdisc_dequeue(&q, txq, 3, nullptr);
		kfree_skb(skb);
		std::vector<std::string> lines = rec.lines();
		ASSERT_EQ(lines.size(), 2u);
		std::string head = "qdisc_dequeue: dequeue ifindex=" + std::to_string(t0->ifindex) +
				   " qdisc handle=0x10000 parent=0xFFFFFFFF txq_state=0x" ;
		EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
		EXPECT_NE(lines[0].find(" packets=3 skbaddr="), std::string::npos) << lines[0];
		EXPECT_NE(lines[1].find(" packets=0 skbaddr="), std::string::npos) << lines[1];
		gone(t0);
	});
}

} // namespace
