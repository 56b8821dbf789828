// The ids namespaces give their peers: allocation and look-up, and the RTM_NEWNSID and
// RTM_GETNSID handlers driven from a program's socket through the routing kernel socket.
#include <gtest/gtest.h>

#include "../../netlink/tests/netlink_fixture.h"

#include <ombri/netns_ids.h>
#include <ombri/nsfs.h>
#include <ombri/rtnetlink.h>

namespace {

using namespace nl_test;

// The initial namespace's routing socket is the one the start-up made; a case only waits
// for the sockets it closed to be gone.
struct route_socket {
	// Declared before the client in a case, so it is destroyed after the client has closed its
	// socket. The delayed file releases run first because they may queue the RCU callbacks that
	// the barrier then waits for.
	~route_socket()
	{
		flush_delayed_fput();
		rcu_barrier();
	}
};

// Callback for open_related_ns, which expects a namespace with a reference already taken. That
// reference goes to the opened file, so a namespace lives on until its descriptor is closed as
// well as its creator's reference put.
struct ns_common *same_net(struct ns_common *ns)
{
	get_net(container_of(ns, struct net, ns));
	return ns;
}

// A descriptor of the namespace file of `net`.
int net_fd(struct net *net)
{
	int fd = open_related_ns(&net->ns, same_net);
	EXPECT_GE(fd, 0);
	return fd;
}

struct nsid_client {
	user_memory &um;
	long fd;
	u32 seq = 1;
	// Extended acks are on by default; without them an error reply would carry neither the message
	// text nor the offset that the cases read.
	nsid_client(user_memory &um_, std::vector<int> opts = {NETLINK_EXT_ACK}) : um(um_)
	{
		fd = nl_socket(NETLINK_ROUTE);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(nl_bind(um, (int)fd, 0), 0);
		for (int o : opts)
			EXPECT_EQ(set_opt(um, (int)fd, SOL_NETLINK, o, 1), 0);
	}
	~nsid_client() { sys_close((unsigned int)fd); }
	// Sends one request and returns the replies together with the request itself. Callers need the
	// request's length, because an error reply echoes it ahead of the extended ack attributes.
	std::pair<std::vector<message>, msg_builder> ask(u16 type, u16 flags, std::function<void(msg_builder &)> fill)
	{
		msg_builder m;
		u32 fam = 0; // AF_UNSPEC and padding
		m.msg(type, (u16)(NLM_F_REQUEST | flags), seq++).put(&fam, 4);
		fill(m);
		m.end();
		return {exchange(um, (int)fd, m.b), m};
	}
};

// Skips the four-byte family header before the attributes. The id is read as signed because -1
// stands for a peer without one.
s32 nsid_of(const message &m) { return (s32)as_u32(attrs_of(m.payload, 4)[NETNSA_NSID]); }

TEST(NetnsIds, AllocationAndLookUp)
{
	run([](user_memory &um) {
		struct net *a = net_test::new_net("a"), *b = net_test::new_net("b"), *c = net_test::new_net("c");
		EXPECT_EQ(peernet2id(a, b), -1);
		EXPECT_FALSE(peernet_has_id(a, b));
		EXPECT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0);
		EXPECT_EQ(peernet2id(a, b), 0) << "id 0 is an id";
		EXPECT_TRUE(peernet_has_id(a, b));
		EXPECT_EQ(peernet2id_alloc(a, b, GFP_KERNEL), 0) << "asking again finds it";
		EXPECT_EQ(peernet2id_alloc(a, c, GFP_KERNEL), 1);
		EXPECT_EQ(peernet2id(b, a), -1) << "ids are local";
		struct net *got = get_net_ns_by_id(a, 1);
		EXPECT_EQ(got, c);
		// The look-up took a reference of its own; kept, it would stop the put below from ending
		// c.
		if (got)
			put_net(got);
		EXPECT_EQ(get_net_ns_by_id(a, 2), nullptr);
		EXPECT_EQ(get_net_ns_by_id(a, -1), nullptr);
		put_net(c);
		// Waits for the clean-up of c, which frees id 1 in a. Id 0 still belongs to b, so the next
		// allocation gets 1, even with a as its own peer.
		net_test::flush_cleanup();
		EXPECT_EQ(peernet2id(a, c), -1);
		EXPECT_EQ(get_net_ns_by_id(a, 1), nullptr) << "cleanup took the dead peer out";
		EXPECT_EQ(peernet2id_alloc(a, a, GFP_KERNEL), 1) << "the lowest free id";
		put_net(b);
		put_net(a);
		net_test::flush_cleanup();
	});
}

TEST(NetnsIds, NewIdRequests)
{
	run([](user_memory &um) {
		route_socket rs;
		struct net *b = net_test::new_net("b"), *c = net_test::new_net("c"), *d = net_test::new_net("d");
		int bfd = net_fd(b), cfd = net_fd(c), dfd = net_fd(d);
		nsid_client cl(um);
		// A listener of the id notices.
		long lfd = nl_socket(NETLINK_ROUTE);
		ASSERT_EQ(nl_bind(um, (int)lfd, 0), 0);
		// Joined before the first request, so that the notice of the first assignment is not
		// missed.
		ASSERT_EQ(set_opt(um, (int)lfd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, RTNLGRP_NSID), 0);

		// An id of -1 leaves the choice to the kernel. The case checks only that the result is not
		// negative, since the initial namespace may already hold other ids.
		auto r = cl.ask(RTM_NEWNSID, NLM_F_ACK, [&](msg_builder &m) { m.u32_(NETNSA_NSID, (u32)-1).u32_(NETNSA_FD, (u32)bfd); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(r.first[0].error(), 0);
		s32 bid = peernet2id(&init_net, b);
		EXPECT_GE(bid, 0);
		auto note = messages_of(nl_recv(um, (int)lfd, 4096).data);
		ASSERT_EQ(note.size(), 1u);
		EXPECT_EQ(note[0].h.nlmsg_type, RTM_NEWNSID);
		EXPECT_EQ(nsid_of(note[0]), bid);

		// Without NLM_F_ACK a failure is still answered, while a success stays silent, as the
		// empty reply for id 5 below shows.
		r = cl.ask(RTM_NEWNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_NSID, (u32)-1).u32_(NETNSA_FD, (u32)bfd); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(r.first[0].error(), -EEXIST);
		// The payload holds a four-byte error and then the echoed request. Here the request is 16
		// + 4 + 8 + 8 = 36 bytes, so the attributes start at 40.
		auto tlv = attrs_of(r.first[0].payload, 4 + r.second.b.size());
		EXPECT_EQ(as_str(tlv[NLMSGERR_ATTR_MSG]), "Peer netns already has a nsid assigned");
		// Counted from the start of the request: 16 for the message header, 4 for the family and 8
		// for the NSID attribute put the FD attribute at 28.
		EXPECT_EQ(as_u32(tlv[NLMSGERR_ATTR_OFFS]), 16u + 4 + 8) << "the FD attribute";

		r = cl.ask(RTM_NEWNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_NSID, 5).u32_(NETNSA_FD, (u32)cfd); });
		EXPECT_EQ(r.first.size(), 0u);
		EXPECT_EQ(peernet2id(&init_net, c), 5);
		// d has no id yet, so the refusal comes from the number, which c holds, and not from the
		// peer as in the -EEXIST above.
		r = cl.ask(RTM_NEWNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_NSID, 5).u32_(NETNSA_FD, (u32)dfd); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(r.first[0].error(), -EEXIST);
		tlv = attrs_of(r.first[0].payload, 4 + r.second.b.size());
		EXPECT_EQ(as_str(tlv[NLMSGERR_ATTR_MSG]), "The specified nsid is already used");
		EXPECT_EQ(as_u32(tlv[NLMSGERR_ATTR_OFFS]), 16u + 4) << "the NSID attribute";

		// The largest id is assigned as it is.
		r = cl.ask(RTM_NEWNSID, NLM_F_ACK, [&](msg_builder &m) { m.u32_(NETNSA_NSID, 0x7fffffff).u32_(NETNSA_FD, (u32)dfd); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(r.first[0].error(), 0);
		// The top of the signed range: one more would wrap to a negative number, which cannot be
		// an id.
		EXPECT_EQ(peernet2id(&init_net, d), 0x7fffffff);

		// Missing pieces.
		r = cl.ask(RTM_NEWNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_FD, (u32)dfd); });
		EXPECT_EQ(as_str(attrs_of(r.first[0].payload, 4 + r.second.b.size())[NLMSGERR_ATTR_MSG]), "nsid is missing");
		r = cl.ask(RTM_NEWNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_NSID, 3); });
		EXPECT_EQ(as_str(attrs_of(r.first[0].payload, 4 + r.second.b.size())[NLMSGERR_ATTR_MSG]),
			  "Peer netns reference is missing");
		// Descriptor 999 is not open here, so the reference is present but leads to no namespace.
		r = cl.ask(RTM_NEWNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_NSID, 3).u32_(NETNSA_FD, 999); });
		EXPECT_EQ(r.first[0].error(), -EBADF);
		EXPECT_EQ(as_str(attrs_of(r.first[0].payload, 4 + r.second.b.size())[NLMSGERR_ATTR_MSG]),
			  "Peer netns reference is invalid");

		// A dying namespace leaves with a notice in every namespace that named it.
		while (nl_recv(um, (int)lfd, 4096).ret > 0) {
		}
		// Each descriptor pins its namespace. They are closed and their delayed releases run
		// before the put, so that the put of c drops its last reference; b and d are still held by
		// the case.
		for (int fd : {bfd, cfd, dfd})
			sys_close((unsigned int)fd);
		flush_delayed_fput();
		put_net(c);
		net_test::flush_cleanup();
		note = messages_of(nl_recv(um, (int)lfd, 4096).data);
		// The queue was drained above and only c has died, so the sole notice is the one for its
		// id 5.
		ASSERT_EQ(note.size(), 1u);
		EXPECT_EQ(note[0].h.nlmsg_type, RTM_DELNSID);
		EXPECT_EQ(nsid_of(note[0]), 5);
		put_net(b);
		put_net(d);
		net_test::flush_cleanup();
		sys_close((unsigned int)lfd);
	});
}

TEST(NetnsIds, GetRequestsAndDumps)
{
	run([](user_memory &um) {
		route_socket rs;
		struct net *b = net_test::new_net("b"), *e = net_test::new_net("e");
		int bfd = net_fd(b), efd = net_fd(e);
		s32 bid = peernet2id_alloc(&init_net, b, GFP_KERNEL);
		ASSERT_GE(bid, 0);
		nsid_client cl(um);
		// Asking by descriptor for a peer without an id is no error: the answer is an ordinary
		// RTM_NEWNSID carrying -1. Asking by an unassigned id, as with 4000 below, fails with
		// -ENOENT.
		auto r = cl.ask(RTM_GETNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_FD, (u32)efd); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(r.first[0].h.nlmsg_type, RTM_NEWNSID);
		EXPECT_EQ(nsid_of(r.first[0]), -1) << "no id for that peer";
		r = cl.ask(RTM_GETNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_FD, (u32)bfd); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(nsid_of(r.first[0]), bid);
		r = cl.ask(RTM_GETNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_NSID, 4000); });
		EXPECT_EQ(r.first[0].error(), -ENOENT);

		// The dump lists every id; a strict one refuses attributes it does not take.
		r = cl.ask(RTM_GETNSID, NLM_F_DUMP, [](msg_builder &) {});
		// Searches for b's id rather than comparing the whole list, as the initial namespace may
		// know other peers.
		bool found = false;
		for (auto &x : r.first)
			found |= x.h.nlmsg_type == RTM_NEWNSID && nsid_of(x) == bid;
		EXPECT_TRUE(found);
		EXPECT_EQ(r.first.back().h.nlmsg_type, NLMSG_DONE);
		// The option stays set on this socket, so the lenient requests have to come before it and
		// both remaining ones are strict.
		ASSERT_EQ(set_opt(um, (int)cl.fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, 1), 0);
		r = cl.ask(RTM_GETNSID, NLM_F_DUMP, [](msg_builder &m) { m.u32_(NETNSA_NSID, 1); });
		ASSERT_EQ(r.first.size(), 1u);
		EXPECT_EQ(r.first[0].h.nlmsg_type, NLMSG_DONE);
		// A refused dump reports its error inside the closing NLMSG_DONE. That message does not
		// echo the request, so its attributes follow the four-byte status directly, at offset 4.
		EXPECT_EQ(r.first[0].error(), -EINVAL);
		EXPECT_EQ(r.first[0].h.nlmsg_flags & NLM_F_ACK_TLVS, NLM_F_ACK_TLVS);
		EXPECT_EQ(as_str(attrs_of(r.first[0].payload, 4)[NLMSGERR_ATTR_MSG]), "Unsupported attribute in dump request");
		// Strict requests refuse the reply-only attribute.
		r = cl.ask(RTM_GETNSID, 0, [&](msg_builder &m) { m.u32_(NETNSA_FD, (u32)bfd).u32_(NETNSA_CURRENT_NSID, 1); });
		// This is not a dump, so the refusal is an ordinary error reply and the echoed request has
		// to be skipped again.
		EXPECT_EQ(as_str(attrs_of(r.first[0].payload, 4 + r.second.b.size())[NLMSGERR_ATTR_MSG]),
			  "Unsupported attribute in peer netns getid request");
		for (int fd : {bfd, efd})
			sys_close((unsigned int)fd);
		flush_delayed_fput();
		put_net(b);
		put_net(e);
		net_test::flush_cleanup();
	});
}

} // namespace
