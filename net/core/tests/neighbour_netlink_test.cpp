// The neighbour netlink handlers over the test table and two test devices, from a program's
// routing socket: adds with and without creation, exclusive and replacing changes, deletes
// of held entries, gets and dumps with their request checks, proxy entries, table dumps and
// changes (also from another namespace), notifications and the message sizes.
#include <gtest/gtest.h>

#include "neigh_fixture.h"
#include "rtnl_fixture.h"

#include <ombri/net_namespace.h>

namespace {

using namespace rtnl_test;
using neigh_test::addr_key;
using neigh_test::peer_mac;
using neigh_test::test_tbl;

// Everything not passed stays zero, including the type and the padding. The strict requests below
// need this, because a header value the handler does not expect is refused.
struct ndmsg nd(int ifindex, u16 state = 0, u8 flags = 0, u8 family = AF_INET)
{
	struct ndmsg m = {};
	m.ndm_family = family;
	m.ndm_ifindex = ifindex;
	m.ndm_state = state;
	m.ndm_flags = flags;
	return m;
}

// Sends one neighbour request and returns its reply. An empty dst leaves NDA_DST out altogether,
// while a vector of the wrong length is sent as it is, so the callers can test a missing address
// and a malformed one separately. lladdr, when given, must point to six bytes.
reply neigh_req(client &c, u16 type, u16 flags, struct ndmsg m, const std::vector<u8> &dst, const u8 *lladdr = nullptr)
{
	return c.raw(type, flags, &m, sizeof(m), [&](msg_builder &b) {
		if (!dst.empty())
			b.attr(NDA_DST, dst.data(), dst.size());
		if (lladdr)
			b.attr(NDA_LLADDR, lladdr, 6);
	});
}

// The table key for x as a vector, so that it can be passed as an attribute and compared directly
// with the attribute bytes of a reply.
std::vector<u8> k(unsigned int x)
{
	auto a = addr_key(x);
	return std::vector<u8>(a.begin(), a.end());
}

// Copies the entry header out of the payload instead of casting, so the alignment of the byte
// vector does not matter. The length is not checked: the payload must hold at least a whole struct
// ndmsg.
struct ndmsg header_of(const message &m)
{
	struct ndmsg h;
	memcpy(&h, m.payload.data(), sizeof(h));
	return h;
}

// Runs fn with an empty table, a client and two devices that are up. An ASSERT that fails inside
// fn returns from fn only, so the cleanup after the call still runs.
void with_table(std::function<void(user_memory &, client &, struct net_device *, struct net_device *)> fn)
{
	rtnl_test::run([&](user_memory &um) {
		neigh_test::table_up();
		neigh_test::reset();
		client c(um);
		// The devices are given the addresses of these scripts, so the scripts have to live until
		// both devices are gone.
		dp_test::tx_script s0, s1;
		struct net_device *t0 = dp_test::up_device("t0", &s0), *t1 = dp_test::up_device("t1", &s1);
		fn(um, c, t0, t1);
		// The table is emptied before the devices go, so that no entry left by the test still
		// refers to one of them.
		neigh_test::reset();
		dp_test::gone(t0);
		dp_test::gone(t1);
	});
}

// Returns the entry with a reference that the caller must drop with neigh_release(), or null when
// the table has no such entry on dev.
struct neighbour *entry(unsigned int x, struct net_device *dev)
{
	auto a = addr_key(x);
	return neigh_lookup(&test_tbl, a.data(), dev);
}

// Follows one entry through its life: refused without create, added, left alone, replaced, failed
// by a delete and finally collected. The refused requests come afterwards, in a table that is
// empty again.
TEST(NeighbourNetlink, AddChangeAndDelete)
{
	with_table([](user_memory &, client &c, struct net_device *t0, struct net_device *) {
		// Subscribed before the first request. Two requests are sent before the messages are taken
		// and one message is expected, so the refused add must not have announced anything.
		listener notes(&init_net, RTNLGRP_NEIGH);
		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, 0, nd(t0->ifindex, NUD_PERMANENT), k(1), peer_mac).err, -ENOENT);
		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_CREATE, nd(t0->ifindex, NUD_PERMANENT), k(1), peer_mac).err, 0);
		EXPECT_EQ(atomic_read(&test_tbl.entries), 1);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 0) << "a permanent entry is outside collection";
		auto got = notes.take();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].h.nlmsg_type, RTM_NEWNEIGH);
		EXPECT_EQ(header_of(got[0]).ndm_state, NUD_PERMANENT);

		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_CREATE | NLM_F_EXCL, nd(t0->ifindex, NUD_PERMANENT), k(1),
				    peer_mac).err,
			  -EEXIST);
		const u8 other[6] = {0x02, 0, 0, 0, 0, 0x42};
		// Create without replace on an existing entry still reports success, so only the stored
		// address shows that nothing was changed.
		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_CREATE, nd(t0->ifindex, NUD_PERMANENT), k(1), other).err, 0);
		// This reference is kept across the replace and the delete below, so the same object can
		// be inspected after each of them.
		struct neighbour *n = entry(1, t0);
		ASSERT_NE(n, nullptr);
		EXPECT_EQ(memcmp(n->ha, peer_mac, 6), 0) << "a valid entry is left as it was without replace";
		// Replace needs no create flag here, since the entry exists. The state also moves from
		// permanent to reachable, which brings the entry into the collected count: gc_entries goes
		// from 0 to 1.
		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_REPLACE, nd(t0->ifindex, NUD_REACHABLE), k(1), other).err, 0);
		EXPECT_EQ(memcmp(n->ha, other, 6), 0);
		EXPECT_EQ(n->nud_state, NUD_REACHABLE);
		EXPECT_EQ(atomic_read(&test_tbl.gc_entries), 1) << "no longer permanent: collected again";

		// A delete of an entry held elsewhere fails it and leaves it to the collection.
		EXPECT_EQ(neigh_req(c, RTM_DELNEIGH, 0, nd(t0->ifindex), k(1)).err, 0);
		EXPECT_EQ(n->nud_state, NUD_FAILED);
		EXPECT_FALSE(n->dead);
		// The test's own reference has to go first, as a held entry is not collected. The forced
		// run then reports the one entry it removed.
		neigh_release(n);
		EXPECT_EQ(neigh_gc_forced(&test_tbl), 1);
		EXPECT_EQ(entry(1, t0), nullptr);
		EXPECT_EQ(neigh_req(c, RTM_DELNEIGH, 0, nd(t0->ifindex), k(1)).err, -ENOENT);

		// Each row is refused before anything is created, with the error and the text of the
		// acknowledgement both compared. The address rows separate a missing attribute from one
		// shorter than the four-byte key.
		struct row {
			const char *what;
			u16 type;
			struct ndmsg m;
			std::vector<u8> dst;
			int err;
			const char *text;
		} const rows[] = {
			{"no address", RTM_NEWNEIGH, nd(t0->ifindex), {}, -EINVAL, "Network address not specified"},
			{"short address", RTM_NEWNEIGH, nd(t0->ifindex), {10, 0, 0}, -EINVAL, "Invalid network address"},
			{"no device", RTM_NEWNEIGH, nd(0, NUD_PERMANENT), k(2), -EINVAL, "Device not specified"},
			{"unknown device", RTM_NEWNEIGH, nd(9999), k(2), -ENODEV, ""},
			{"no table", RTM_NEWNEIGH, nd(t0->ifindex, 0, 0, 99), k(2), -EAFNOSUPPORT, ""},
			{"delete, no address", RTM_DELNEIGH, nd(t0->ifindex), {}, -EINVAL, "Network address not specified"},
			{"delete, short address", RTM_DELNEIGH, nd(t0->ifindex), {1}, -EINVAL, "Invalid network address"},
			{"delete, no device", RTM_DELNEIGH, nd(0), k(2), -EINVAL, ""},
		};
		for (auto &r : rows) {
			// The create flag and the link-layer address go with the delete rows too, and must not
			// change which check refuses them.
			reply rp = neigh_req(c, r.type, NLM_F_CREATE, r.m, r.dst, peer_mac);
			EXPECT_EQ(rp.err, r.err) << r.what;
			EXPECT_EQ(rp.text, r.text) << r.what;
		}
		// A header too short for the entry header.
		u8 half[8] = {AF_INET};
		// Eight bytes are sent where struct ndmsg takes twelve. The first byte still holds a valid
		// family, so it is the length that is refused.
		reply rp = c.raw(RTM_NEWNEIGH, NLM_F_CREATE, half, sizeof(half));
		EXPECT_EQ(rp.err, -EINVAL);
		EXPECT_EQ(rp.text, "Invalid header length");
	});
}

// Uses three entries, 1 and 2 on t0 and 3 on t1, so a full dump, a dump filtered by device and a
// lookup on the wrong device each have a distinct answer.
TEST(NeighbourNetlink, GetAndDumpChecks)
{
	with_table([](user_memory &um, client &c, struct net_device *t0, struct net_device *t1) {
		for (unsigned int i = 1; i <= 3; i++)
			EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_CREATE, nd(i == 3 ? t1->ifindex : t0->ifindex, NUD_REACHABLE),
					    k(i), peer_mac)
					  .err,
				  0);
		reply got = neigh_req(c, RTM_GETNEIGH, 0, nd(t0->ifindex), k(2));
		EXPECT_EQ(got.err, 0);
		ASSERT_EQ(got.msgs.size(), 1u);
		// The attributes start after the entry header, hence the offset.
		auto attrs = attrs_of(got.msgs[0].payload, sizeof(struct ndmsg));
		EXPECT_EQ(attrs[NDA_DST], k(2));
		EXPECT_EQ(attrs[NDA_LLADDR], std::vector<u8>(peer_mac, peer_mac + 6));
		// Four 32-bit fields: three ages and the reference count.
		EXPECT_EQ(attrs[NDA_CACHEINFO].size(), 16u);
		EXPECT_EQ(header_of(got.msgs[0]).ndm_state, NUD_REACHABLE);

		// Get requests are checked more closely than adds: the address must have exactly the key's
		// length, so five bytes fail as three do, and state or flags other than the proxy flag are
		// refused. The "absent" row asks for address 2 on t1, though it exists on t0, which shows
		// that the device is part of the lookup.
		struct row {
			const char *what;
			struct ndmsg m;
			std::vector<u8> dst;
			int err;
			const char *text;
		} const rows[] = {
			{"one byte long", nd(t0->ifindex), {10, 0, 0, 2, 0}, -EINVAL,
			 "Invalid network address in neighbor get request"},
			{"one byte short", nd(t0->ifindex), {10, 0, 0}, -EINVAL, "Invalid network address in neighbor get request"},
			{"state set", nd(t0->ifindex, NUD_REACHABLE), k(2), -EINVAL,
			 "Invalid values in header for neighbor get request"},
			{"router flag", nd(t0->ifindex, 0, NTF_ROUTER), k(2), -EINVAL,
			 "Invalid flags in header for neighbor get request"},
			{"no table", nd(t0->ifindex, 0, 0, AF_INET6), k(2), -EAFNOSUPPORT,
			 "Unsupported family in header for neighbor get request"},
			{"unknown device", nd(9999), k(2), -ENODEV, "Unknown device ifindex"},
			{"no address", nd(t0->ifindex), {}, -EINVAL, "Network address not specified"},
			{"no device", nd(0), k(2), -EINVAL, "No device specified"},
			{"absent", nd(t1->ifindex), k(2), -ENOENT, "Neighbour entry not found"},
			{"absent proxy", nd(0, 0, NTF_PROXY), k(2), -ENOENT, "Proxy neighbour entry not found"},
		};
		for (auto &r : rows) {
			reply rp = neigh_req(c, RTM_GETNEIGH, 0, r.m, r.dst);
			EXPECT_EQ(rp.err, r.err) << r.what;
			EXPECT_EQ(rp.text, r.text) << r.what;
		}
		u8 short_hdr[8] = {AF_INET};
		EXPECT_EQ(c.raw(RTM_GETNEIGH, 0, short_hdr, sizeof(short_hdr)).text, "Invalid header for neighbor get request");

		// Dumps: strict requests are checked, lenient ones list what there is.
		client strict(um, true);
		// The same header, with the router flag set, goes to both clients: the strict one is
		// refused here, and the lenient one gets all three entries below.
		reply d = neigh_req(strict, RTM_GETNEIGH, NLM_F_DUMP, nd(0, 0, NTF_ROUTER), {});
		EXPECT_EQ(d.err, -EINVAL);
		EXPECT_EQ(d.text, "Invalid flags in header for neighbor dump request");
		// A strict dump does not take the device from the header. The filter has to come as an
		// NDA_IFINDEX attribute, as in the filtered request further down.
		EXPECT_EQ(neigh_req(strict, RTM_GETNEIGH, NLM_F_DUMP, nd(t0->ifindex), {}).text,
			  "Invalid values in header for neighbor dump request");
		reply lenient = neigh_req(c, RTM_GETNEIGH, NLM_F_DUMP, nd(0, 0, NTF_ROUTER), {});
		EXPECT_EQ(lenient.err, 0);
		EXPECT_EQ(lenient.msgs.size(), 3u);
		reply all = neigh_req(strict, RTM_GETNEIGH, NLM_F_DUMP, nd(0), {});
		EXPECT_EQ(all.msgs.size(), 3u);
		for (auto &m : all.msgs)
			EXPECT_EQ(m.h.nlmsg_flags & NLM_F_DUMP_FILTERED, 0);
		// Filtered by device.
		struct ndmsg h = nd(0);
		// Only entry 3 is on t1. The reply must also carry NLM_F_DUMP_FILTERED, which tells the
		// reader that the list is not the whole table; the unfiltered dump above must not have it.
		reply only_t1 = strict.raw(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h),
					   [&](msg_builder &b) { b.u32_(NDA_IFINDEX, (u32)t1->ifindex); });
		ASSERT_EQ(only_t1.msgs.size(), 1u);
		EXPECT_EQ(header_of(only_t1.msgs[0]).ndm_ifindex, t1->ifindex);
		EXPECT_TRUE(only_t1.msgs[0].h.nlmsg_flags & NLM_F_DUMP_FILTERED);
		// NDA_PROBES is a real neighbour attribute, but not one a dump can filter by, so a strict
		// request fails instead of ignoring it.
		reply bad = strict.raw(RTM_GETNEIGH, NLM_F_DUMP, &h, sizeof(h),
				       [&](msg_builder &b) { b.u32_(NDA_PROBES, 1); });
		EXPECT_EQ(bad.text, "Unsupported attribute in neighbor dump request");
		// A family without a table lists nothing.
		EXPECT_EQ(neigh_req(c, RTM_GETNEIGH, NLM_F_DUMP, nd(0, 0, 0, AF_INET6), {}).msgs.size(), 0u);
	});
}

// Proxy entries are kept apart from ordinary ones and may have no device. Address 9 is added for
// no particular device and address 8 for t1 only.
TEST(NeighbourNetlink, ProxyEntries)
{
	with_table([](user_memory &, client &c, struct net_device *t0, struct net_device *t1) {
		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_CREATE, nd(0, 0, NTF_PROXY), k(9)).err, 0);
		EXPECT_EQ(neigh_req(c, RTM_NEWNEIGH, NLM_F_CREATE, nd(t1->ifindex, 0, NTF_PROXY), k(8)).err, 0);
		// The entry without a device answers for either device. The reply describes the stored
		// entry, not the request, so its index is 0 although the request named a device.
		for (struct net_device *dev : {t0, t1}) {
			reply g = neigh_req(c, RTM_GETNEIGH, 0, nd(dev->ifindex, 0, NTF_PROXY), k(9));
			EXPECT_EQ(g.err, 0) << dev->name;
			ASSERT_EQ(g.msgs.size(), 1u);
			struct ndmsg h = header_of(g.msgs[0]);
			EXPECT_EQ(h.ndm_flags, NTF_PROXY);
			EXPECT_EQ(h.ndm_ifindex, 0);
			EXPECT_EQ(h.ndm_type, 1);
			// The last 8 bytes are a four-byte attribute header and the four-byte address, so the
			// message is 36 bytes long and has no room for a link-layer address or cache
			// information.
			EXPECT_EQ(g.msgs[0].h.nlmsg_len, 16u + 12 + 8) << "header, entry header, address";
		}
		reply d = neigh_req(c, RTM_GETNEIGH, NLM_F_DUMP, nd(0, 0, NTF_PROXY), {});
		EXPECT_EQ(d.msgs.size(), 2u);
		EXPECT_EQ(neigh_req(c, RTM_GETNEIGH, NLM_F_DUMP, nd(0), {}).msgs.size(), 0u) << "entries only";
		// Unlike a get, a delete matches the device exactly: naming t0 does not reach the entry
		// without a device, and index 0 does.
		EXPECT_EQ(neigh_req(c, RTM_DELNEIGH, 0, nd(t0->ifindex, 0, NTF_PROXY), k(9)).err, -ENOENT);
		EXPECT_EQ(neigh_req(c, RTM_DELNEIGH, 0, nd(0, 0, NTF_PROXY), k(9)).err, 0);
		EXPECT_EQ(neigh_req(c, RTM_GETNEIGH, NLM_F_DUMP, nd(0, 0, NTF_PROXY), {}).msgs.size(), 1u);
		// The device's going takes its proxy entries.
		neigh_ifdown(&test_tbl, t1);
		// Address 8 on t1 was the one proxy entry left, so the dump goes from one message to none.
		EXPECT_EQ(neigh_req(c, RTM_GETNEIGH, NLM_F_DUMP, nd(0, 0, NTF_PROXY), {}).msgs.size(), 0u);
	});
}

// A request from a kernel socket of another namespace; the acknowledgement's error.
int request_in(struct net *net, const std::vector<u8> &bytes)
{
	struct socket *sock = nullptr;
	// These checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
	EXPECT_EQ(sock_create_kern(net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
	struct msghdr msg = {};
	// Port 0 addresses the kernel.
	struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
	msg.msg_name = &to;
	msg.msg_namelen = sizeof(to);
	struct kvec v = {(void *)bytes.data(), bytes.size()};
	EXPECT_EQ(kernel_sendmsg(sock, &msg, &v, 1, bytes.size()), (int)bytes.size());
	static u8 buf[4096];
	struct msghdr rmsg = {};
	struct kvec rv = {buf, sizeof(buf)};
	int n = kernel_recvmsg(sock, &rmsg, &rv, 1, sizeof(buf), 0);
	// Neither success nor a negative error, so a reply without an acknowledgement cannot pass for
	// either.
	int err = 1;
	if (n > 0)
		for (auto &m : messages_of(std::vector<u8>(buf, buf + n)))
			if (m.h.nlmsg_type == NLMSG_ERROR)
				err = m.error();
	sock_release(sock);
	return err;
}

// Builds a complete message, netlink header included, so the same bytes can be sent through the
// client or through request_in(). The acknowledgement flag makes a successful change answer too.
// fill adds its attributes after the table's name and must close the nests it opens.
std::vector<u8> set_table(std::function<void(msg_builder &)> fill)
{
	msg_builder m;
	struct ndtmsg h = {};
	m.msg(RTM_SETNEIGHTBL, NLM_F_REQUEST | NLM_F_ACK, 1).put(&h, sizeof(h)).pad();
	m.str(NDTA_NAME, "test_cache");
	fill(m);
	m.end();
	return m.b;
}

TEST(NeighbourNetlink, TablesAndParameterSets)
{
	with_table([](user_memory &, client &c, struct net_device *t0, struct net_device *) {
		// Allocated before the dump, so that the table has a second parameter set to list.
		struct neigh_parms *p = neigh_parms_alloc(t0, &test_tbl);
		ASSERT_NE(p, nullptr);
		struct ndtmsg h = {};
		reply d = c.raw(RTM_GETNEIGHTBL, NLM_F_DUMP, &h, sizeof(h));
		EXPECT_EQ(d.err, 0);
		ASSERT_EQ(d.msgs.size(), 2u) << "the table, then the device's set";
		auto a = attrs_of(d.msgs[0].payload, sizeof(h));
		EXPECT_EQ(as_str(a[NDTA_NAME]), "test_cache");
		u32 thresh3;
		memcpy(&thresh3, a[NDTA_THRESH3].data(), 4);
		EXPECT_EQ(thresh3, 1024u);
		EXPECT_EQ(a[NDTA_CONFIG].size(), 32u);
		EXPECT_EQ(a[NDTA_STATS].size(), 88u);
		auto parms = attrs_of(a[NDTA_PARMS]);
		u32 qlen;
		// The queue length is reported in packets but stored in bytes at 2154 a packet: the
		// default 30 is 64620 bytes, as checked further down.
		memcpy(&qlen, parms[NDTPA_QUEUE_LEN].data(), 4);
		EXPECT_EQ(qlen, 30u);
		u64 retrans;
		// Times travel as 64-bit milliseconds, whatever the tick rate of the stored value.
		memcpy(&retrans, parms[NDTPA_RETRANS_TIME].data(), 8);
		EXPECT_EQ(retrans, 1000u);
		EXPECT_EQ(parms.count(NDTPA_IFINDEX), 0u) << "the default set names no device";
		auto dev_parms = attrs_of(attrs_of(d.msgs[1].payload, sizeof(h))[NDTA_PARMS]);
		u32 idx;
		memcpy(&idx, dev_parms[NDTPA_IFINDEX].data(), 4);
		EXPECT_EQ((int)idx, t0->ifindex);

		// Changes: a device's set, then the table's thresholds.
		reply s = c.send(set_table([&](msg_builder &m) {
			// One request changes both the device's set and a threshold of the table.
			// NDTPA_IFINDEX selects the set; without it the default set is meant.
			m.nest(NDTA_PARMS).u32_(NDTPA_IFINDEX, (u32)t0->ifindex).u32_(NDTPA_QUEUE_LEN, 3);
			u64 ms = 2000;
			m.attr(NDTPA_BASE_REACHABLE_TIME, &ms, 8).end_nest();
			m.u32_(NDTA_THRESH1, 7);
		}));
		EXPECT_EQ(s.err, 0);
		// 3 packets of 2154 bytes. The 2000 ms become 500 ticks at 250 a second, and the reachable
		// time is drawn anew at once from half to one and a half times that, 250 up to but not
		// including 750.
		EXPECT_EQ(NEIGH_VAR(p, QUEUE_LEN_BYTES), 6462);
		EXPECT_EQ(NEIGH_VAR(p, BASE_REACHABLE_TIME), 500);
		EXPECT_GE(p->reachable_time, 250);
		EXPECT_LT(p->reachable_time, 750);
		EXPECT_EQ(NEIGH_VAR(&test_tbl.parms, QUEUE_LEN_BYTES), 30 * 2154) << "the default is not touched";
		EXPECT_EQ(test_tbl.gc_thresh1, 7);
		// No parameter set exists for this index, so the change finds nothing to apply to.
		EXPECT_EQ(c.send(set_table([&](msg_builder &m) {
				 m.nest(NDTA_PARMS).u32_(NDTPA_IFINDEX, 9999).end_nest();
			 })).err,
			  -ENOENT);

		// From another namespace: its own sets only, and never the thresholds.
		struct net *other = net_test::new_net("other");
		EXPECT_EQ(request_in(other, set_table([](msg_builder &m) { m.u32_(NDTA_THRESH1, 9); })), -ENOENT);
		// Still the 7 written above, not the 9 that was just refused.
		EXPECT_EQ(test_tbl.gc_thresh1, 7);
		EXPECT_EQ(request_in(other, set_table([](msg_builder &m) {
				  m.nest(NDTA_PARMS).u32_(NDTPA_UCAST_PROBES, 1).end_nest();
			  })),
			  -ENOENT)
			<< "the default set belongs to the initial namespace";
		put_net(other);
		// The set was allocated for t0, so it is given back before with_table() removes the
		// device.
		neigh_parms_release(&test_tbl, p);
	});
}

TEST(NeighbourNetlink, MessageSizes)
{
	// nlmsg_total_size() adds the 16-byte netlink header and rounds up to four, so 136 means an
	// estimated payload of 117 to 120 bytes. Counting a further attribute in the estimate changes
	// this number.
	EXPECT_EQ(nlmsg_total_size((int)neigh_nlmsg_size()), 136);
}

} // namespace
