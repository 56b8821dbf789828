// TUN/TAP data: reads with the packet-information and virtio-net headers, the ring's limit,
// a reader woken by unregistration, queue selection by learnt flows and their ageing, the
// checks of the write path, and receive batching.
#include <gtest/gtest.h>

#include "tun_fixture.h"

#include <ombri/completion.h>
#include <ombri/kthread.h>
#include <ombri/unaligned.h>

using namespace tun_test;
using rtnl_test::run;

namespace {

struct socket *sock_of(tun_file &f) { return tun_get_socket(f.file()); }

// A receive through the queue's socket into `room` kernel bytes.
int sock_read(struct socket *sock, size_t room, int flags, std::vector<u8> *out = nullptr,
	      unsigned int *msg_flags = nullptr)
{
	// The spare byte keeps the buffer non-empty when room is 0. The iterator below still covers
	// only room bytes, so a receive cannot reach it.
	std::vector<u8> buf(room + 1, 0xEE);
	struct kvec v = {buf.data(), room};
	struct msghdr msg = {};
	iov_iter_kvec(&msg.msg_iter, READ, &v, 1, room);
	int ret = sock->ops->recvmsg(sock, &msg, room, flags);
	if (out)
		out->assign(buf.begin(), buf.begin() + (long)room);
	// msg was zeroed before the call, so a flag seen here was set by recvmsg and is not an echo of
	// the flags argument.
	if (msg_flags)
		*msg_flags = msg.msg_flags;
	return ret;
}

// The flags travel in msg_flags, as sendmsg has no flags argument here. MSG_MORE says that further
// packets of the burst follow, 0 that this is the last. The bytes are copied because a kvec takes
// a non-const pointer.
int sock_write(tun_file &f, const std::vector<u8> &bytes, unsigned int flags)
{
	std::vector<u8> buf = bytes;
	struct kvec v = {buf.data(), buf.size()};
	struct msghdr msg = {};
	iov_iter_kvec(&msg.msg_iter, WRITE, &v, 1, buf.size());
	msg.msg_flags = flags;
	struct socket *sock = sock_of(f);
	return sock->ops->sendmsg(sock, &msg, buf.size());
}

int sock_peek_len(tun_file &f)
{
	struct socket *sock = sock_of(f);
	return sock->ops->peek_len(sock);
}

TEST(TunData, ReadsCarryPacketInformationAndSayWhenTheyCutThePacket)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes, O_RDWR | O_NONBLOCK);
		ASSERT_EQ(f.setiff(IFF_TUN, "pi0"), 0);
		set_up(f.dev());
		EXPECT_EQ(f.read(64), -EAGAIN);
		std::vector<u8> packet = ipv4_packet(100);
		// The 4-byte packet information comes out of the reader's room first: room 50 leaves 46 of
		// the 100 packet bytes, and 104 is the smallest room that holds everything. A read returns
		// the bytes it delivered, so room 200 also gives 104.
		struct row {
			size_t room;
			long read_ret;
			bool strip;
			size_t copied;
		} rows[] = {
			{50, 50, true, 46},
			{103, 103, true, 99},
			{104, 104, false, 100},
			{200, 104, false, 100},
		};
		// Each row sends its own packet, since a read that cuts a packet still consumes it and the
		// rest cannot be fetched later.
		for (const row &r : rows) {
			ASSERT_EQ(transmit(f.dev(), packet), NET_XMIT_SUCCESS);
			std::vector<u8> out;
			EXPECT_EQ(f.read(r.room, &out), r.read_ret) << r.room;
			// The first two bytes are the flags, the next two the protocol in network order.
			EXPECT_EQ(get_unaligned_le16(out.data()), r.strip ? TUN_PKT_STRIP : 0) << r.room;
			EXPECT_EQ(get_unaligned_be16(out.data() + 2), 0x0800);
			EXPECT_EQ(0, memcmp(out.data() + 4, packet.data(), r.copied)) << r.room;
			// out holds exactly room bytes, so the byte after the packet exists only in the last
			// row, at index 104.
			if (r.room > 4 + r.copied)
				EXPECT_EQ(out[4 + r.copied], 0xEE) << r.room << ": nothing past the packet";
		}
		// The full length through the socket when truncation is asked for; the room without.
		ASSERT_EQ(transmit(f.dev(), packet), NET_XMIT_SUCCESS);
		// peek_len gives the packet alone, without the 4 header bytes that the receive below adds
		// to reach 104. It leaves the packet queued for that receive.
		EXPECT_EQ(sock_peek_len(f), 100);
		unsigned int flags = 0;
		EXPECT_EQ(sock_read(sock_of(f), 50, MSG_DONTWAIT | MSG_TRUNC, nullptr, &flags), 104);
		EXPECT_TRUE(flags & MSG_TRUNC);
		ASSERT_EQ(transmit(f.dev(), packet), NET_XMIT_SUCCESS);
		EXPECT_EQ(sock_read(sock_of(f), 50, MSG_DONTWAIT, nullptr, &flags), 50);
		EXPECT_TRUE(flags & MSG_TRUNC);
		// The ring is empty by now, so this -EINVAL comes from the unsupported flag and not from a
		// packet that failed to fit.
		EXPECT_EQ(sock_read(sock_of(f), 50, MSG_PEEK), -EINVAL);
		ASSERT_EQ(transmit(f.dev(), packet), NET_XMIT_SUCCESS);
		// The packet is taken off the ring before the room is checked, so a reader with too small
		// a buffer loses it.
		EXPECT_EQ(f.read(3), -EINVAL) << "no room for the header";
		EXPECT_EQ(f.read(64), -EAGAIN) << "and the packet is gone";
		struct rtnl_link_stats64 s = stats(f.dev());
		// Seven packets were sent, but the one lost to the 3-byte read is not counted. The bytes
		// are 6 * 100: cut packets count in full and the packet information not at all.
		EXPECT_EQ(s.tx_packets, 6u);
		EXPECT_EQ(s.tx_bytes, 600u);
	});
}

TEST(TunData, VirtioHeadersOfTheConfiguredLength)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes, O_RDWR | O_NONBLOCK);
		ASSERT_EQ(f.setiff(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, "vh0"), 0);
		// The header has 10 bytes of fields, so a size of 12 leaves two bytes between it and the
		// packet in both directions.
		ASSERT_EQ(f.ioctl_int(TUNSETVNETHDRSZ, 12), 0);
		// Without this offload the stack would finish the checksum itself before handing the
		// packet over, and the header would have nothing to ask of the reader.
		ASSERT_EQ(f.ioctl_arg(TUNSETOFFLOAD, TUN_F_CSUM), 0);
		set_up(f.dev());
		std::vector<u8> packet = ipv4_packet(40);
		// A packet whose checksum the reader is to finish: start and offset in the header.
		struct sk_buff *skb = dp_test::frame(packet, f.dev());
		skb->protocol = cpu_to_be16(ETH_P_IP);
		skb_reset_network_header(skb);
		skb->ip_summed = CHECKSUM_PARTIAL;
		// csum_start counts from the start of the buffer, hence the headroom. The reader gets it
		// counted from the start of the packet, which is the 20 expected below. Offset 6 is the
		// checksum field of a UDP header.
		skb->csum_start = (u16)(skb_headroom(skb) + 20);
		skb->csum_offset = 6;
		ASSERT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
		std::vector<u8> out;
		EXPECT_EQ(f.read(100, &out), 52);
		// In order: flags, GSO type, then four little-endian 16-bit fields for header length, GSO
		// size, checksum start 20 and checksum offset 6.
		const u8 want[10] = {VIRTIO_NET_HDR_F_NEEDS_CSUM, 0, 0, 0, 0, 0, 20, 0, 6, 0};
		EXPECT_EQ(0, memcmp(out.data(), want, 10));
		EXPECT_EQ(out[10], 0xEE);
		EXPECT_EQ(out[11], 0xEE) << "the header's last two bytes are skipped, not written";
		EXPECT_EQ(0, memcmp(out.data() + 12, packet.data(), 40));
		ASSERT_EQ(transmit(f.dev(), packet), NET_XMIT_SUCCESS);
		EXPECT_EQ(f.read(11), -EINVAL) << "no room for the header";
		// A write must bring all 12 bytes before the packet.
		std::vector<u8> w(12, 0);
		w.insert(w.end(), packet.begin(), packet.end());
		EXPECT_EQ(f.write(w), 52);
		EXPECT_EQ(f.write(std::vector<u8>(11, 0)), -EINVAL);
	});
}

TEST(TunData, AFullRingDropsAndCounts)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes, O_RDWR | O_NONBLOCK);
		ASSERT_EQ(f.setiff(IFF_TUN | IFF_NO_PI, "ring0"), 0);
		set_up(f.dev());
		std::vector<u8> packet = ipv4_packet(20);
		// The new interface's ring takes 500 packets. None is read meanwhile, so the 501st is
		// refused to the sender and counted once.
		for (int i = 0; i < 500; i++)
			ASSERT_EQ(transmit(f.dev(), packet), NET_XMIT_SUCCESS) << i;
		EXPECT_EQ(stats(f.dev()).tx_dropped, 0u);
		EXPECT_EQ(transmit(f.dev(), packet), NET_XMIT_DROP);
		EXPECT_EQ(stats(f.dev()).tx_dropped, 1u);
		EXPECT_EQ(f.poll() & (EPOLLIN | EPOLLOUT), EPOLLIN | EPOLLOUT);
		// A shorter queue length cuts every ring to it.
		rtnl_lock();
		EXPECT_EQ(dev_change_tx_queue_len(f.dev(), 10), 0);
		rtnl_unlock();
		// The descriptor is non-blocking, so the loop ends with an error on the empty ring instead
		// of sleeping. Only 10 of the 500 queued packets survive the cut.
		int n = 0;
		while (f.read(64) == 20)
			n++;
		EXPECT_EQ(n, 10);
	});
}

// The thread works on an object on the test's stack, so the test must wait for done before it
// returns.
struct blocked_reader {
	struct socket *sock;
	// 1 marks a receive that has not returned yet. No packet is sent in this test, so it cannot be
	// mistaken for a length.
	int ret = 1;
	struct completion done;
	static int run(void *p)
	{
		auto *r = (blocked_reader *)p;
		// The result is stored before complete(), so whoever waits on done sees the final value.
		r->ret = sock_read(r->sock, 64, 0);
		complete(&r->done);
		return 0;
	}
};

TEST(TunData, ABlockedReaderWakesWhenTheInterfaceGoes)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TUN | IFF_NO_PI, "gone0"), 0);
		blocked_reader r;
		r.sock = sock_of(f);
		// This has to precede the start of the thread, which may complete it at once.
		// kthread_create leaves the thread stopped until wake_up_process.
		init_completion(&r.done);
		struct task_struct *t = kthread_create(blocked_reader::run, &r, "tun-reader");
		ASSERT_FALSE(IS_ERR(t));
		wake_up_process(t);
		// Once it sleeps on the queue, only the unregistration can wake it.
		while (!waitqueue_active(&f.queue()->socket.wq.wait))
			yield();
		EXPECT_EQ(r.ret, 1) << "still waiting";
		// The reader holds a reference on the interface until it returns, and the end of
		// the unregistration waits for it: it has to be back before the lock goes.
		rtnl_lock();
		unregister_netdevice(f.dev());
		wait_for_completion(&r.done);
		rtnl_unlock();
		// The sleeper sees the interface vanish under it and gets -EFAULT. Calls made afterwards
		// find a queue without an interface and get -EBADFD.
		EXPECT_EQ(r.ret, -EFAULT);
		EXPECT_EQ(f.read(64), -EBADFD);
		EXPECT_EQ(f.write(ipv4_packet()), -EBADFD);
	});
}

// A UDP flow between 10.0.0.<a>:1000 and 10.0.0.2:2000, in either direction.
std::vector<u8> udp_packet(u8 a, bool reply)
{
	// 28 bytes are a 20-byte IPv4 header and an 8-byte UDP header without payload. A reply swaps
	// the addresses at bytes 12 to 15 and 16 to 19 as well as the ports, so both directions
	// describe one flow.
	std::vector<u8> p = ipv4_packet(28, a);
	if (reply)
		std::swap_ranges(p.begin() + 12, p.begin() + 16, p.begin() + 16);
	put_unaligned_be16(reply ? 2000 : 1000, &p[20]);
	put_unaligned_be16(reply ? 1000 : 2000, &p[22]);
	put_unaligned_be16(8, &p[24]);
	return p;
}

TEST(TunData, RepliesGoBackToTheQueueTheFlowWasWrittenOnUntilItAges)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		// Held by pointer because the destructor closes the descriptor: a tun_file copied while
		// the vector grows would close it twice.
		std::vector<std::unique_ptr<tun_file>> q;
		// Four descriptors naming the same interface become its queues 0 to 3 in the order they
		// attach, which lets q[i] stand for queue i below.
		for (int i = 0; i < 4; i++) {
			q.push_back(std::make_unique<tun_file>(um, nodes, O_RDWR | O_NONBLOCK));
			ASSERT_EQ(q.back()->setiff(IFF_TUN | IFF_NO_PI | IFF_MULTI_QUEUE, "flow0"), 0);
		}
		struct net_device *dev = q[0]->dev();
		struct tun_device *tun = tun_of(dev);
		set_up(dev);
		// Find a flow whose hash alone would pick another queue than 2.
		u8 a = 1;
		// The queue is asked for directly and nothing is sent, so each probe packet is freed here.
		// Replies are probed because that is the direction the interface transmits.
		for (; a < 200; a++) {
			struct sk_buff *skb = dp_test::frame(udp_packet(a, true), dev);
			skb->protocol = cpu_to_be16(ETH_P_IP);
			skb_reset_network_header(skb);
			u16 pick = tun_pick_queue(dev, skb, nullptr);
			kfree_skb(skb);
			if (pick != 2)
				break;
		}
		// Sends one reply and tells its queue by which descriptor yields 28 bytes. Empty queues
		// return at once as they are non-blocking, and reading the packet leaves all rings empty
		// for the next call.
		auto reply_queue = [&]() {
			EXPECT_EQ(transmit(dev, udp_packet(a, true)), NET_XMIT_SUCCESS);
			for (int i = 0; i < 4; i++)
				if (q[(size_t)i]->read(64) == 28)
					return i;
			return -1;
		};
		int by_hash = reply_queue();
		ASSERT_NE(by_hash, 2);
		// The write carries the opposite direction, so the entry helps only if both directions
		// lead to the same flow.
		ASSERT_EQ(q[2]->write(udp_packet(a, false)), 28);
		EXPECT_EQ(tun->flow_total, 1u);
		EXPECT_EQ(reply_queue(), 2) << "learnt from the write";
		// Ageing: an entry 749 jiffies old stays, one 750 old goes.
		struct tun_flow *e = nullptr;
		// flow_total is 1, so the only occupied bucket holds the learnt entry.
		for (auto &head : tun->flow_buckets)
			if (head.first)
				e = hlist_entry(head.first, struct tun_flow, hash_link);
		ASSERT_NE(e, nullptr);
		e->touched = jiffies - 749;
		// The timer function is called by hand with a back-dated entry, so the test need not wait
		// for real ageing.
		tun->flow_ageing_timer.function(&tun->flow_ageing_timer);
		EXPECT_EQ(tun->flow_total, 1u);
		EXPECT_TRUE(timer_pending(&tun->flow_ageing_timer)) << "re-armed while entries remain";
		e->touched = jiffies - 750;
		tun->flow_ageing_timer.function(&tun->flow_ageing_timer);
		EXPECT_EQ(tun->flow_total, 0u);
		// The entry may be freed once the RCU readers are done, so e must not be used from here
		// on.
		synchronize_rcu();
		EXPECT_EQ(reply_queue(), by_hash) << "back to the hash";
		// A queue leaving takes the entries of the index that stops existing.
		ASSERT_EQ(q[3]->write(udp_packet(a, false)), 28);
		EXPECT_EQ(tun->flow_total, 1u);
		// Queue 3 has the highest index, so closing it leaves 0 to 2 and no other queue moves into
		// its place.
		q[3]->close();
		EXPECT_EQ(tun->flow_total, 0u);
	});
}

TEST(TunData, WritesAreCheckedBeforeTheyReachTheStack)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file tun(um, nodes), pi(um, nodes), tap(um, nodes), vtap(um, nodes), vtun(um, nodes);
		ASSERT_EQ(tun.setiff(IFF_TUN | IFF_NO_PI, "w0"), 0);
		ASSERT_EQ(pi.setiff(IFF_TUN, "w1"), 0);
		ASSERT_EQ(tap.setiff(IFF_TAP | IFF_NO_PI, "w2"), 0);
		ASSERT_EQ(vtap.setiff(IFF_TAP | IFF_NO_PI | IFF_VNET_HDR, "w3"), 0);
		ASSERT_EQ(vtun.setiff(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, "w4"), 0);
		for (tun_file *f : {&tun, &pi, &tap, &vtap, &vtun})
			set_up(f->dev());
		dp_test::catcher ip(ETH_P_IP), local(0x88B5);
		ip.add();
		local.add();
		auto vnet = [](u8 flags, u8 gso_type, u16 hdr_len, u16 gso_size, u16 start, u16 off) {
			std::vector<u8> h(10);
			h[0] = flags;
			h[1] = gso_type;
			put_unaligned_le16(hdr_len, &h[2]);
			put_unaligned_le16(gso_size, &h[4]);
			put_unaligned_le16(start, &h[6]);
			put_unaligned_le16(off, &h[8]);
			return h;
		};
		auto cat = [](std::vector<u8> a, const std::vector<u8> &b) {
			a.insert(a.end(), b.begin(), b.end());
			return a;
		};
		std::vector<u8> frame = dp_test::eth_bytes(60, 0x88B5, vtap.dev()->dev_addr);
		// Byte 9 makes the protocol TCP, and byte 32 is the TCP data offset, 5 words. The headers
		// thus take 40 bytes, which is the hdr_len in the GSO rows, and 20 bytes of payload
		// remain.
		std::vector<u8> tcp = ipv4_packet(60);
		tcp[9] = 6;
		tcp[32] = 0x50;
		// The counters and catcher columns are increases caused by one write. ret includes any
		// prefix: 4 + 20 = 24 with packet information, 10 + 60 = 70 with a virtio header. hdr_len
		// 10 is short of the 14-byte Ethernet header, while 0 passes. A checksum at 50 + 16 would
		// end at byte 68 of 60; at 20 + 16 it ends at 38. The GSO packet arrives whole, as one.
		struct row {
			const char *what;
			tun_file *f;
			std::vector<u8> bytes;
			long ret;
			u64 rx_dropped, rx_frame_errors;
			size_t to_ip, to_local;
		} rows[] = {
			{"an IPv4 header", &tun, ipv4_packet(20), 20, 0, 0, 1, 0},
			{"an unknown IP version", &tun, std::vector<u8>(20, 0x00), -EINVAL, 1, 0, 0, 0},
			{"IPv6 by its version", &tun, std::vector<u8>(40, 0x60), 40, 1, 0, 0, 0},
			{"3 bytes with packet information", &pi, {0, 0, 8}, -EINVAL, 0, 0, 0, 0},
			{"packet information names the protocol", &pi, cat({0, 0, 0x88, 0xB5}, ipv4_packet(20)), 24, 0, 0, 0, 1},
			{"a 13-byte frame", &tap, std::vector<u8>(13, 0x02), -EINVAL, 0, 0, 0, 0},
			{"a 14-byte frame", &tap, dp_test::eth_bytes(14, 0x88B5, tap.dev()->dev_addr), 14, 0, 0, 0, 1},
			{"hdr_len 10 on TAP", &vtap, cat(vnet(0, 0, 10, 0, 0, 0), frame), -EINVAL, 0, 0, 0, 0},
			{"hdr_len 0 on TAP", &vtap, cat(vnet(0, 0, 0, 0, 0, 0), frame), 70, 0, 0, 0, 1},
			{"hdr_len beyond the data", &vtap, cat(vnet(0, 0, 61, 0, 0, 0), frame), -EINVAL, 0, 0, 0, 0},
			{"TCPv4 with gso_size 0", &vtun, cat(vnet(0, 1, 40, 0, 0, 0), tcp), -EINVAL, 0, 1, 0, 0},
			{"an unknown GSO type", &vtun, cat(vnet(0, 2, 40, 1000, 0, 0), tcp), -EINVAL, 0, 1, 0, 0},
			{"TCPv4 segments", &vtun, cat(vnet(0, 1, 40, 10, 0, 0), tcp), 70, 0, 0, 1, 0},
			{"a checksum beyond the packet", &vtun, cat(vnet(1, 0, 0, 0, 50, 16), tcp), -EINVAL, 0, 0, 0, 0},
			{"a checksum to finish", &vtun, cat(vnet(1, 0, 0, 0, 20, 16), tcp), 70, 0, 0, 1, 0},
		};
		for (const row &r : rows) {
			// Rows share interfaces and catchers, so only the differences around each write are
			// compared.
			struct rtnl_link_stats64 before = stats(r.f->dev());
			size_t ip_before = ip.devs.size(), local_before = local.devs.size();
			EXPECT_EQ(r.f->write(r.bytes), r.ret) << r.what;
			struct rtnl_link_stats64 after = stats(r.f->dev());
			EXPECT_EQ(after.rx_dropped - before.rx_dropped, r.rx_dropped) << r.what;
			EXPECT_EQ(after.rx_frame_errors - before.rx_frame_errors, r.rx_frame_errors) << r.what;
			EXPECT_EQ(ip.devs.size() - ip_before, r.to_ip) << r.what;
			EXPECT_EQ(local.devs.size() - local_before, r.to_local) << r.what;
			if (r.ret > 0)
				EXPECT_EQ(after.rx_packets - before.rx_packets, 1u) << r.what;
		}
		// A written frame reaches the stack as the interface's, from the writer's source.
		ASSERT_FALSE(local.devs.empty());
		EXPECT_EQ(local.devs.back(), vtap.dev());
		set_up(tun.dev(), false);
		EXPECT_EQ(tun.write(ipv4_packet(20)), -EIO);
		// The three are the unknown IP version, the IPv6 packet that was accepted but then
		// dropped, and this write.
		EXPECT_EQ(stats(tun.dev()).rx_dropped, 3u) << "down: refused and counted";
	});
}

TEST(TunData, BatchedWritesAreHeldUntilTheBatchIsFullOrTheBurstEnds)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TUN | IFF_NO_PI, "batch0"), 0);
		set_up(f.dev());
		struct ethtool_coalesce ec = {};
		ec.rx_max_coalesced_frames = 8;
		ASSERT_EQ(f.dev()->ethtool_ops->set_coalesce(f.dev(), &ec), 0);
		// A value above the limit is accepted and cut to 64 instead of being refused.
		ec.rx_max_coalesced_frames = 65;
		ASSERT_EQ(f.dev()->ethtool_ops->set_coalesce(f.dev(), &ec), 0);
		EXPECT_EQ(tun_of(f.dev())->rx_batch, 64u) << "at most 64";
		ec.rx_max_coalesced_frames = 8;
		ASSERT_EQ(f.dev()->ethtool_ops->set_coalesce(f.dev(), &ec), 0);
		struct order_catcher {
			dp_test::catcher c{ETH_P_IP};
		} seen;
		seen.c.keep = true;
		seen.c.add();
		// Byte 15 is the last byte of the source address, which each write below sets to its own
		// number, so the list shows the order as well as the count.
		auto delivered = [&]() {
			std::vector<int> out;
			for (auto *skb : seen.c.kept)
				out.push_back(skb->data[15]);
			return out;
		};
		for (u8 i = 1; i <= 7; i++)
			ASSERT_EQ(sock_write(f, ipv4_packet(20, i), MSG_MORE), 20);
		EXPECT_TRUE(delivered().empty()) << "held";
		ASSERT_EQ(sock_write(f, ipv4_packet(20, 8), MSG_MORE), 20);
		EXPECT_TRUE(delivered().empty()) << "the eighth is queued too";
		// The batch of 8 is already full, so the ninth write flushes it and follows it, despite
		// MSG_MORE. Order is kept.
		ASSERT_EQ(sock_write(f, ipv4_packet(20, 9), MSG_MORE), 20);
		EXPECT_EQ(delivered(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << "a full batch goes with the next";
		ASSERT_EQ(sock_write(f, ipv4_packet(20, 10), MSG_MORE), 20);
		// Without MSG_MORE the held tenth packet goes first and this one after it, far below the
		// batch size.
		ASSERT_EQ(sock_write(f, ipv4_packet(20, 11), 0), 20);
		EXPECT_EQ(delivered(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})) << "the end of a burst";
		ASSERT_EQ(f.write(ipv4_packet(20, 12)), 20);
		EXPECT_EQ(delivered().size(), 12u) << "a file write ends its burst";
	});
}

} // namespace

namespace {

// With IFF_NAPI a burst waits on the queue's write queue until its last write (or more
// than 64 packets), then the queue's NAPI context hands it to GRO.
TEST(TunData, NapiQueuesTakeABurstAtItsEnd)
{
	run([](user_memory &um) {
		tun_nodes nodes;
		tun_file f(um, nodes);
		ASSERT_EQ(f.setiff(IFF_TAP | IFF_NO_PI | IFF_NAPI, "napi0"), 0);
		EXPECT_TRUE(f.queue()->napi_on);
		set_up(f.dev());
		dp_test::catcher local(0x88B5);
		local.add();
		std::vector<u8> frame = dp_test::eth_bytes(60, 0x88B5, f.dev()->dev_addr);
		for (int i = 0; i < 3; i++)
			ASSERT_EQ(sock_write(f, frame, MSG_MORE), 60);
		EXPECT_EQ(local.devs.size(), 0u) << "held for the burst";
		// The held packets sit on the socket's write queue, so its length shows how much of the
		// burst is waiting.
		EXPECT_EQ(skb_queue_len(&f.queue()->sk.sk_write_queue), 3u);
		ASSERT_EQ(sock_write(f, frame, 0), 60);
		EXPECT_EQ(local.devs.size(), 4u);
		EXPECT_EQ(skb_queue_len(&f.queue()->sk.sk_write_queue), 0u);
		// The queue starts empty again, so 64 packets just reach the limit without passing it. The
		// next one makes 65 and releases them all: 4 + 65 = 69.
		for (int i = 0; i < 64; i++)
			ASSERT_EQ(sock_write(f, frame, MSG_MORE), 60);
		EXPECT_EQ(local.devs.size(), 4u) << "64 still wait";
		ASSERT_EQ(sock_write(f, frame, MSG_MORE), 60);
		EXPECT_EQ(local.devs.size(), 69u) << "the 65th starts the poll";
		EXPECT_EQ(stats(f.dev()).rx_packets, 69u);
	});
}

} // namespace
