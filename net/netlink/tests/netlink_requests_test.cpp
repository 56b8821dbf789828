// The request loop of a kernel protocol as a program sees it: which messages reach the
// handler, the acknowledgement and error replies with their capped and extended forms, and
// dumps: one at a time, buffer sizes, the final message and the consistency mark.
#include <gtest/gtest.h>

#include "netlink_fixture.h"

namespace {

using namespace nl_test;

constexpr u16 T = 0x20; // a family type of the test protocol

// A user socket of the test protocol, bound, with the given SOL_NETLINK flags set.
struct requester {
	user_memory &um;
	long fd;
	requester(user_memory &um_, std::vector<int> opts = {}) : um(um_)
	{
		fd = nl_socket(test_proto::UNIT);
		EXPECT_EQ(nl_bind(um, (int)fd, 0), 0);
		for (int o : opts)
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, o, 1), 0);
	}
	~requester() { sys_close((unsigned int)fd); }
	long send(const msg_builder &m) { return nl_send(um, (int)fd, m.b, 0); }
	std::vector<message> replies(size_t buf = 65536)
	{
		std::vector<message> all;
		for (;;) {
			received r = nl_recv(um, (int)fd, buf);
			if (r.ret <= 0)
				break;
			for (auto &m : messages_of(r.data))
				all.push_back(m);
		}
		return all;
	}
};

TEST(NetlinkRequests, OnlyFailuresAndAskedAcknowledgementsAreAnswered)
{
	run([](user_memory &um) {
		test_proto tp;
		test_proto::handler = [](struct sk_buff *, struct nlmsghdr *nlh, struct netlink_ext_ack *) {
			return nlh->nlmsg_seq == 2 ? -EDOM : 0;
		};
		requester rq(um);
		msg_builder m;
		u32 pay = 0xabcdef01;
		m.msg(T, NLM_F_REQUEST, 1).put(&pay, 4).end();
		m.msg(T, NLM_F_REQUEST, 2).put(&pay, 4).put(&pay, 2).pad().end();
		m.msg(T, NLM_F_REQUEST | NLM_F_ACK, 3).end();
		EXPECT_EQ(rq.send(m), (long)m.b.size());
		EXPECT_EQ(test_proto::calls, 3);
		auto r = rq.replies();
		ASSERT_EQ(r.size(), 2u);
		// The failure quotes its whole request (24 bytes after the error number).
		EXPECT_EQ(r[0].h.nlmsg_type, NLMSG_ERROR);
		EXPECT_EQ(r[0].h.nlmsg_seq, 2u);
		EXPECT_EQ(r[0].h.nlmsg_flags, 0);
		EXPECT_EQ(r[0].h.nlmsg_len, 16u + 4 + 24);
		EXPECT_EQ(r[0].error(), -EDOM);
		EXPECT_EQ(std::vector<u8>(r[0].payload.begin() + 4, r[0].payload.end()),
			  std::vector<u8>(m.b.begin() + 20, m.b.begin() + 44));
		// The acknowledgement quotes the header only.
		EXPECT_EQ(r[1].h.nlmsg_seq, 3u);
		EXPECT_EQ(r[1].error(), 0);
		EXPECT_EQ(r[1].h.nlmsg_len, 36u);
		EXPECT_EQ(r[1].h.nlmsg_flags, NLM_F_CAPPED);
	});
}

TEST(NetlinkRequests, CappedAndExtendedAcknowledgements)
{
	run([](user_memory &um) {
		test_proto tp;
		test_proto::handler = [](struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack) {
			// The second attribute is the bad one.
			struct nlattr *a = nlmsg_attrdata(nlh, 4);
			struct nlattr *bad = (struct nlattr *)((char *)a + NLA_ALIGN(a->nla_len));
			NL_SET_ERR_MSG_ATTR(extack, bad, "second attribute is wrong");
			return -EINVAL;
		};
		msg_builder m;
		u32 fam = 0;
		m.msg(T, NLM_F_REQUEST, 9).put(&fam, 4).u32_(1, 5).u32_(2, 6).end();
		{
			requester rq(um, {NETLINK_CAP_ACK});
			rq.send(m);
			auto r = rq.replies();
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].h.nlmsg_len, 36u);
			EXPECT_EQ(r[0].h.nlmsg_flags, NLM_F_CAPPED);
			EXPECT_EQ(r[0].error(), -EINVAL);
		}
		{
			requester rq(um, {NETLINK_EXT_ACK});
			rq.send(m);
			auto r = rq.replies();
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].h.nlmsg_flags, NLM_F_ACK_TLVS);
			// After the error number and the whole request: the text and the offset.
			auto tlv = attrs_of(r[0].payload, 4 + m.b.size());
			EXPECT_EQ(as_str(tlv[NLMSGERR_ATTR_MSG]), "second attribute is wrong");
			EXPECT_EQ(as_u32(tlv[NLMSGERR_ATTR_OFFS]), 16u + 4 + 8);
		}
		{
			requester rq(um, {NETLINK_EXT_ACK, NETLINK_CAP_ACK});
			rq.send(m);
			auto r = rq.replies();
			ASSERT_EQ(r.size(), 1u);
			EXPECT_EQ(r[0].h.nlmsg_flags, NLM_F_ACK_TLVS | NLM_F_CAPPED);
			auto tlv = attrs_of(r[0].payload, 20);
			EXPECT_EQ(as_u32(tlv[NLMSGERR_ATTR_OFFS]), 28u);
		}
	});
}

TEST(NetlinkRequests, BrokenLengthsAndControlMessages)
{
	run([](user_memory &um) {
		test_proto tp;
		requester rq(um);
		// The first message claims 12 bytes: the datagram is dropped whole.
		msg_builder m;
		m.msg(T, NLM_F_REQUEST | NLM_F_ACK, 1).end();
		m.msg(T, NLM_F_REQUEST | NLM_F_ACK, 2).end();
		u32 twelve = 12;
		memcpy(&m.b[0], &twelve, 4);
		rq.send(m);
		EXPECT_EQ(test_proto::calls, 0);
		EXPECT_TRUE(rq.replies().empty());
		// A length past the end stops there, after what came before.
		msg_builder past;
		past.msg(T, NLM_F_REQUEST | NLM_F_ACK, 1).end();
		past.msg(T, NLM_F_REQUEST | NLM_F_ACK, 2).end();
		u32 long_len = 17;
		memcpy(&past.b[16], &long_len, 4);
		rq.send(past);
		EXPECT_EQ(test_proto::calls, 1);
		EXPECT_EQ(rq.replies().size(), 1u);
		// A control type (and a message that is no request) is acknowledged untouched.
		msg_builder c;
		c.msg(NLMSG_DONE, NLM_F_REQUEST | NLM_F_ACK, 5).end();
		c.msg(T, NLM_F_ACK, 6).end();
		rq.send(c);
		EXPECT_EQ(test_proto::calls, 1);
		auto r = rq.replies();
		ASSERT_EQ(r.size(), 2u);
		EXPECT_EQ(r[0].h.nlmsg_seq, 5u);
		EXPECT_EQ(r[0].error(), 0);
		EXPECT_EQ(r[1].h.nlmsg_seq, 6u);
		EXPECT_EQ(r[1].error(), 0);
	});
}

TEST(NetlinkRequests, NotificationsEchoToTheRequester)
{
	run([](user_memory &um) {
		test_proto tp;
		requester rq(um);
		u32 port = nl_name(um, (int)rq.fd).nl_pid;
		auto notice = [] {
			struct sk_buff *skb = nlmsg_new(4, GFP_KERNEL);
			nlmsg_put(skb, 0, 0, T, 4, 0);
			return skb;
		};
		// A group nobody listens to: the echo's result.
		EXPECT_EQ(nlmsg_notify(tp.sk, notice(), port, 3, 1, GFP_KERNEL), 0);
		EXPECT_EQ(rq.replies().size(), 1u);
		EXPECT_EQ(nlmsg_notify(tp.sk, notice(), 999999, 3, 1, GFP_KERNEL), -ECONNREFUSED);
		EXPECT_EQ(nlmsg_notify(tp.sk, notice(), port, 3, 0, GFP_KERNEL), 0) << "nobody listening is no error";
		// A listener of the group gets it, the requester too, once each.
		long l = nl_socket(test_proto::UNIT);
		ASSERT_EQ(nl_bind(um, (int)l, 0, 1 << 2), 0);
		EXPECT_EQ(set_opt(um, (int)rq.fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 3), 0);
		EXPECT_EQ(nlmsg_notify(tp.sk, notice(), port, 3, 1, GFP_KERNEL), 0);
		EXPECT_EQ(rq.replies().size(), 1u) << "excluded from the broadcast, echoed once";
		EXPECT_EQ(messages_of(nl_recv(um, (int)l, 4096).data).size(), 1u);
		sys_close((unsigned int)l);
	});
}

// The dump of the case: each call puts `per_call` messages of `size` payload bytes until
// `total` were put, then returns 0.
struct dump_case {
	static inline int total, put, per_call, size, first_result, calls;
	static inline bool move_seq;
	static inline std::vector<int> rooms;
	static int dump(struct sk_buff *skb, struct netlink_callback *cb)
	{
		calls++;
		rooms.push_back(skb_tailroom(skb));
		if (first_result && calls == 1)
			return first_result;
		// The data's generation: 100 for the first buffer, 101 after.
		if (move_seq)
			cb->seq = calls == 1 ? 100 : 101;
		for (int i = 0; i < per_call && put < total; i++) {
			struct nlmsghdr *nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, T, size,
							 NLM_F_MULTI);
			if (!nlh)
				return (int)skb->len;
			memset(nlmsg_data(nlh), put, (size_t)size);
			nl_dump_check_consistent(cb, nlh);
			put++;
		}
		if (put < total)
			return (int)skb->len;
		// And it changes once more while the dump ends.
		if (move_seq)
			cb->seq = 102;
		return 0;
	}
	static void reset(int total_, int per_call_, int size_)
	{
		total = total_;
		per_call = per_call_;
		size = size_;
		put = calls = first_result = 0;
		move_seq = false;
		rooms.clear();
	}
	static inline u16 min_alloc = 0;
	static int handler(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *)
	{
		struct netlink_dump_control c = {};
		c.dump = dump;
		c.min_dump_alloc = min_alloc;
		// The request arrives owned by the kernel socket.
		return netlink_dump_start(skb->sk, skb, nlh, &c);
	}
};

TEST(NetlinkDumps, OneAtATimeAndEndedByDone)
{
	run([](user_memory &um) {
		test_proto tp;
		test_proto::handler = dump_case::handler;
		dump_case::min_alloc = 0;
		requester rq(um);
		msg_builder m;
		m.msg(T, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, 44).end();

		// Finished in the first call: one buffer with the messages and DONE 0, no ack.
		dump_case::reset(3, 10, 8);
		rq.send(m);
		received r = nl_recv(um, (int)rq.fd, 65536);
		auto msgs = messages_of(r.data);
		ASSERT_EQ(msgs.size(), 4u);
		EXPECT_EQ(msgs[3].h.nlmsg_type, NLMSG_DONE);
		EXPECT_EQ(msgs[3].h.nlmsg_flags, NLM_F_MULTI);
		EXPECT_EQ(msgs[3].h.nlmsg_seq, 44u);
		EXPECT_EQ(msgs[3].error(), 0);
		EXPECT_EQ(nl_recv(um, (int)rq.fd, 65536).ret, -EAGAIN);

		// A dump that needs several buffers: a second request meanwhile is refused.
		dump_case::reset(40, 1, 1000);
		rq.send(m);
		EXPECT_EQ(dump_case::calls, 1);
		msg_builder again;
		again.msg(T, NLM_F_REQUEST | NLM_F_DUMP, 45).end();
		rq.send(again);
		received first = nl_recv(um, (int)rq.fd, 65536);
		EXPECT_EQ(messages_of(first.data).size(), 1u);
		received busy = nl_recv(um, (int)rq.fd, 65536);
		auto b = messages_of(busy.data);
		ASSERT_EQ(b.size(), 1u);
		EXPECT_EQ(b[0].h.nlmsg_type, NLMSG_ERROR);
		EXPECT_EQ(b[0].h.nlmsg_seq, 45u);
		EXPECT_EQ(b[0].error(), -EBUSY);
		int seen = 1;
		bool done = false;
		for (int i = 0; i < 100 && !done; i++) {
			received x = nl_recv(um, (int)rq.fd, 65536);
			if (x.ret <= 0)
				break;
			for (auto &mm : messages_of(x.data)) {
				if (mm.h.nlmsg_type == NLMSG_DONE)
					done = true;
				else
					seen++;
			}
		}
		EXPECT_TRUE(done);
		EXPECT_EQ(seen, 40);
	});
}

TEST(NetlinkDumps, BufferSizesFollowTheCallbackAndTheReader)
{
	run([](user_memory &um) {
		test_proto tp;
		test_proto::handler = dump_case::handler;
		requester rq(um);
		msg_builder m;
		m.msg(T, NLM_F_REQUEST | NLM_F_DUMP, 1).end();

		dump_case::min_alloc = 5000;
		dump_case::reset(3, 1, 10);
		rq.send(m);
		rq.replies(4000);
		ASSERT_GE(dump_case::rooms.size(), 3u);
		for (int room : dump_case::rooms)
			EXPECT_GE(room, 5000);

		// A reader that offered 32 KiB gets buffers of the largest dump size.
		dump_case::min_alloc = 0;
		dump_case::reset(3, 1, 10);
		rq.send(m);
		rq.replies(32768);
		ASSERT_GE(dump_case::rooms.size(), 2u);
		// The first buffer was made when the reader had shown 4000 bytes; the next ones after
		// it offered 32 KiB, of which the dump uses its most.
		EXPECT_EQ(dump_case::rooms[0], 4000);
		EXPECT_EQ(dump_case::rooms[1], 32384);
	});
}

TEST(NetlinkDumps, ErrorsAndChangesEndUpInDone)
{
	run([](user_memory &um) {
		test_proto tp;
		test_proto::handler = dump_case::handler;
		dump_case::min_alloc = 0;
		requester rq(um);
		msg_builder m;
		m.msg(T, NLM_F_REQUEST | NLM_F_DUMP, 7).end();

		dump_case::reset(3, 1, 10);
		dump_case::first_result = -EMSGSIZE;
		rq.send(m);
		auto r = rq.replies();
		ASSERT_EQ(r.size(), 1u);
		EXPECT_EQ(r[0].h.nlmsg_type, NLMSG_DONE);
		EXPECT_EQ(r[0].error(), -90);

		dump_case::reset(3, 1, 10);
		dump_case::move_seq = true;
		rq.send(m);
		r = rq.replies();
		ASSERT_EQ(r.size(), 4u);
		EXPECT_EQ(r[0].h.nlmsg_flags & NLM_F_DUMP_INTR, 0) << "nothing to compare with yet";
		EXPECT_EQ(r[1].h.nlmsg_flags & NLM_F_DUMP_INTR, NLM_F_DUMP_INTR);
		EXPECT_EQ(r[2].h.nlmsg_flags & NLM_F_DUMP_INTR, 0) << "same generation as the one before";
		EXPECT_EQ(r[3].h.nlmsg_type, NLMSG_DONE);
		EXPECT_EQ(r[3].h.nlmsg_flags & NLM_F_DUMP_INTR, NLM_F_DUMP_INTR);

		dump_case::reset(3, 1, 10);
		rq.send(m);
		r = rq.replies();
		ASSERT_EQ(r.size(), 4u);
		for (auto &x : r)
			EXPECT_EQ(x.h.nlmsg_flags & NLM_F_DUMP_INTR, 0);
	});
}

} // namespace
