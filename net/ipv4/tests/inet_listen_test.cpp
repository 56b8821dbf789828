// Listeners and their queues over the tests' connection protocol (virtual clock, 250 ticks
// a second): listener choice, SO_REUSEPORT spreading, the request timer, the accept queue,
// refused connects, and time-wait sockets.
#include <gtest/gtest.h>

#include "inet_stream_fixture.h"

#include <map>
#include <memory>

namespace {

using namespace inet_stream;

__be32 ip(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }
using socks = std::vector<std::unique_ptr<sock_handle>>;

struct sock *lookup(__be32 daddr, u16 port, int dif = 0)
{
	return __inet_lookup_listener(&init_net, &hashinfo, nullptr, 0, ip(10, 0, 0, 9), cpu_to_be16(33000), daddr,
				      port, dif, 0);
}

TEST(InetListen, AListeningWildcardCoversItsPort)
{
	run([] {
		sock_handle wild, exact;
		wild.sk()->sk_reuse = exact.sk()->sk_reuse = SK_CAN_REUSE;
		ASSERT_EQ(bind(wild.sk(), 0, 80), 0);
		ASSERT_EQ(bind(exact.sk(), ip(10, 0, 0, 1), 80), 0);
		ASSERT_EQ(listen(wild.sk(), 8), 0);
		EXPECT_EQ(listen(exact.sk(), 8), -EADDRINUSE);
		// Ports apart: each lookup sees its own pass.
		sock_handle a, b;
		ASSERT_EQ(bind(a.sk(), ip(10, 0, 0, 1), 82), 0);
		ASSERT_EQ(listen(a.sk(), 8), 0);
		ASSERT_EQ(bind(b.sk(), 0, 83), 0);
		ASSERT_EQ(listen(b.sk(), 8), 0);
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 82), a.sk());
		EXPECT_EQ(lookup(ip(10, 0, 0, 2), 82), nullptr);
		EXPECT_EQ(lookup(ip(10, 0, 0, 2), 83), b.sk());
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 84), nullptr);
	});
}

TEST(InetListen, ExactAndWildcardListenersOfOnePort)
{
	run([] {
		// Two listeners of one port can only stand together on separate devices or with
		// SO_REUSEPORT; with it, the exact pass finds 10.0.0.1's first.
		sock_handle wild(1000), exact(1000);
		wild.sk()->sk_reuseport = exact.sk()->sk_reuseport = 1;
		ASSERT_EQ(bind(wild.sk(), 0, 80), 0);
		ASSERT_EQ(bind(exact.sk(), ip(10, 0, 0, 1), 80), 0);
		ASSERT_EQ(listen(wild.sk(), 8), 0);
		ASSERT_EQ(listen(exact.sk(), 8), 0);
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 80), exact.sk());
		EXPECT_EQ(lookup(ip(10, 0, 0, 2), 80), wild.sk());
	});
}

TEST(InetListen, AWildcardListenerOnTheReceivingDeviceScoresHigher)
{
	run([] {
		// Only SO_REUSEPORT lets the two listen on one port; on separate devices they form
		// separate groups, and the newer (the bound one) is walked first.
		sock_handle plain(1000), bound(1000);
		plain.sk()->sk_reuseport = bound.sk()->sk_reuseport = 1;
		bound.sk()->sk_bound_dev_if = 5;
		ASSERT_EQ(bind(plain.sk(), 0, 90), 0);
		ASSERT_EQ(bind(bound.sk(), 0, 90), 0);
		ASSERT_EQ(listen(plain.sk(), 8), 0);
		ASSERT_EQ(listen(bound.sk(), 8), 0);
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 90, 5), bound.sk()) << "3 against 2";
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 90, 6), plain.sk()) << "bound elsewhere: -1";
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 90, 0), plain.sk());
		// Without SO_REUSEPORT the walk keeps the best score whatever the order.
		sock_handle p2, b2;
		b2.sk()->sk_bound_dev_if = 5;
		b2.sk()->sk_reuse = p2.sk()->sk_reuse = SK_FORCE_REUSE;
		ASSERT_EQ(bind(b2.sk(), 0, 91), 0);
		ASSERT_EQ(bind(p2.sk(), 0, 91), 0);
		ASSERT_EQ(listen(b2.sk(), 8), 0);
		ASSERT_EQ(listen(p2.sk(), 8), 0);
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 91, 5), b2.sk());
		p2.sk()->sk_incoming_cpu = (int)raw_smp_processor_id();
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 91, 5), p2.sk()) << "3 against 3: the first walked, the newer, stays";
		b2.sk()->sk_incoming_cpu = (int)raw_smp_processor_id();
		p2.sk()->sk_incoming_cpu = -1;
		EXPECT_EQ(lookup(ip(10, 0, 0, 1), 91, 5), b2.sk());
	});
}

TEST(InetListen, FourReusePortListenersShareTheConnections)
{
	run([] {
		socks l;
		for (int i = 0; i < 4; i++) {
			l.push_back(std::make_unique<sock_handle>(1000));
			l.back()->sk()->sk_reuseport = 1;
			ASSERT_EQ(bind(l.back()->sk(), ip(127, 0, 0, 1), 5001), 0);
			ASSERT_EQ(listen(l.back()->sk(), 1000), 0);
		}
		socks c;
		for (int i = 0; i < 400; i++) {
			c.push_back(std::make_unique<sock_handle>());
			ASSERT_EQ(connect(c.back()->sk(), ip(127, 0, 0, 1), 5001, ip(127, 0, 0, 1)), 0);
			EXPECT_EQ(c.back()->sk()->sk_state, TCP_ESTABLISHED);
		}
		u32 total = 0;
		for (auto &s : l) {
			EXPECT_GE(s->sk()->sk_ack_backlog, 50u);
			total += s->sk()->sk_ack_backlog;
		}
		EXPECT_EQ(total, 400u);
	});
}

// The ticks at which the protocol was asked to resend, and when the request went.
struct timeline {
	std::vector<unsigned long> resent;
	unsigned long dropped = 0;
};

TEST(InetListen, AnUnansweredRequestIsResentWithBackoffAndDropped)
{
	run([] {
		sock_handle l, c;
		ssk(l.sk())->hold = true;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7100), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		unsigned long start = jiffies;
		ASSERT_EQ(connect(c.sk(), ip(127, 0, 0, 1), 7100, ip(127, 0, 0, 1)), 0);
		EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 1);
		EXPECT_EQ(reqsk_queue_len_young(&inet_csk(l.sk())->icsk_accept_queue), 1);
		timeline t;
		int seen = 0;
		while (jiffies - start < 70 * HZ && !t.dropped) {
			ticks(1);
			if (rtx_calls != seen) {
				seen = rtx_calls;
				t.resent.push_back(jiffies - start);
			}
			if (!inet_csk_reqsk_queue_len(l.sk()))
				t.dropped = jiffies - start;
		}
		// At 1, 3, 7, 15 and 31 s, dropped at 63 s: each wait twice the last. The wheel
		// may run a far timer up to an eighth of its wait late, never early, and the next
		// wait starts from there.
		t.resent.push_back(t.dropped);
		ASSERT_EQ(t.resent.size(), 6u);
		unsigned long from = 0;
		for (int i = 0; i < 6; i++) {
			unsigned long wait = (unsigned long)HZ << i;
			EXPECT_GE(t.resent[i] - from, wait) << i;
			EXPECT_LE(t.resent[i] - from, wait + wait / 8) << i;
			from = t.resent[i];
		}
		EXPECT_EQ(reqsk_queue_len_young(&inet_csk(l.sk())->icsk_accept_queue), 0);
		EXPECT_EQ(requests_freed, 1);
	});
}

TEST(InetListen, AFullQueueGivesUpItsOldRequestsSooner)
{
	run([] {
		sock_handle l;
		ssk(l.sk())->hold = true;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7101), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		unsigned long start = jiffies;
		socks c;
		for (int i = 0; i < 8; i++) {
			c.push_back(std::make_unique<sock_handle>());
			ASSERT_EQ(connect(c.back()->sk(), ip(127, 0, 0, 1), 7101, ip(127, 0, 0, 1)), 0);
			ticks(1);
		}
		std::vector<unsigned long> drops;
		int qlen = 8;
		while (jiffies - start < 70 * HZ && qlen) {
			ticks(1);
			for (int now = inet_csk_reqsk_queue_len(l.sk()); qlen > now; qlen--)
				drops.push_back((jiffies - start) / HZ);
		}
		EXPECT_EQ(drops, (std::vector<unsigned long>{7, 7, 7, 7, 63, 63, 63, 63}));
	});
}

TEST(InetListen, ClosingAListenerDestroysItsUnacceptedChildren)
{
	run([] {
		sock_handle l;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7102), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		s64 orphans_before = percpu_counter_sum(&orphans);
		socks c;
		for (int i = 0; i < 3; i++) {
			c.push_back(std::make_unique<sock_handle>());
			ASSERT_EQ(connect(c.back()->sk(), ip(127, 0, 0, 1), 7102, ip(127, 0, 0, 1)), 0);
		}
		EXPECT_EQ(l.sk()->sk_ack_backlog, 3u);
		EXPECT_EQ(inet_csk_reqsk_queue_len(l.sk()), 0) << "completed requests leave the request count";
		close(l.sk());
		EXPECT_EQ(l.sk()->sk_ack_backlog, 0u);
		EXPECT_EQ(requests_freed, 3);
		EXPECT_EQ(percpu_counter_sum(&orphans), orphans_before);
		// The children gave the listener's port back: once the listener goes too, a fresh
		// one binds it and takes fresh connections.
		sock_release(l.sock);
		l.sock = nullptr;
		sock_handle l2, d;
		ASSERT_EQ(bind(l2.sk(), ip(127, 0, 0, 1), 7102), 0);
		ASSERT_EQ(listen(l2.sk(), 8), 0);
		EXPECT_EQ(connect(d.sk(), ip(127, 0, 0, 1), 7102, ip(127, 0, 0, 1)), 0);
	});
}

TEST(InetListen, AcceptWaitsReturnsAndFails)
{
	run([] {
		sock_handle l, unlistened;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7103), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		int err = 0;
		EXPECT_EQ(accept(unlistened.sk(), O_NONBLOCK, &err), nullptr);
		EXPECT_EQ(err, -EINVAL);
		EXPECT_EQ(accept(l.sk(), O_NONBLOCK, &err), nullptr);
		EXPECT_EQ(err, -EAGAIN);
		struct {
			long rcvtimeo;
			int err;
		} cases[] = { { MAX_SCHEDULE_TIMEOUT, -ERESTARTSYS }, { HZ, -EINTR } };
		for (const auto &c : cases) {
			l.sk()->sk_rcvtimeo = c.rcvtimeo;
			set_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			EXPECT_EQ(accept(l.sk(), 0, &err), nullptr);
			clear_ti_thread_flag(&current->thread_info, TIF_SIGPENDING);
			EXPECT_EQ(err, c.err);
		}
		sock_handle c;
		ASSERT_EQ(connect(c.sk(), ip(127, 0, 0, 1), 7103, ip(127, 0, 0, 1)), 0);
		std::unique_ptr<sock_handle> child(accept(l.sk(), O_NONBLOCK, &err));
		ASSERT_NE(child, nullptr);
		EXPECT_EQ(l.sk()->sk_ack_backlog, 0u);
		EXPECT_EQ(child->sk()->sk_state, TCP_ESTABLISHED);
		EXPECT_EQ(child->port(), 7103);
		EXPECT_EQ(child->sk()->sk_dport, c.inet()->inet_sport);
		EXPECT_EQ(child->inet()->inet_sport, cpu_to_be16(7103));
		EXPECT_EQ(requests_freed, 1) << "the accepted request goes";
		// The child stands in the established table for its peer's packets.
		struct sock *found = __inet_lookup_established(&init_net, &hashinfo, c.inet()->inet_saddr,
							       c.inet()->inet_sport, ip(127, 0, 0, 1), 7103, 0, 0);
		EXPECT_EQ(found, child->sk());
		if (found)
			sock_gen_put(found);
	});
}

TEST(InetListen, ARefusingListenerEndsTheConnectInClose)
{
	run([] {
		sock_handle l, c, nobody;
		ssk(l.sk())->refuse = true;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7104), 0);
		ASSERT_EQ(listen(l.sk(), 8), 0);
		EXPECT_EQ(connect(c.sk(), ip(127, 0, 0, 1), 7104, ip(127, 0, 0, 1)), -ECONNREFUSED);
		EXPECT_EQ(c.sk()->sk_state, TCP_CLOSE);
		EXPECT_EQ(c.sk()->sk_err, ECONNREFUSED);
		EXPECT_EQ(c.port(), 0) << "the port chosen for the connect is given back";
		EXPECT_EQ(connect(nobody.sk(), ip(127, 0, 0, 1), 7105, ip(127, 0, 0, 1)), -ECONNREFUSED);
	});
}

// A connection 127.0.0.1:port -> 127.0.0.1:7106 closed into time-wait for `timeo` ticks.
void time_wait_of(sock_handle &l, long timeo)
{
	auto c = std::make_unique<sock_handle>();
	ASSERT_EQ(connect(c->sk(), ip(127, 0, 0, 1), 7106, ip(127, 0, 0, 1)), 0);
	ssk(c->sk())->tw_timeo = timeo;
	int err;
	delete accept(l.sk(), O_NONBLOCK, &err);
}

TEST(InetListen, TimeWaitSocketsAreBoundedAndCountedAtExpiry)
{
	run([] {
		sock_handle l;
		ASSERT_EQ(bind(l.sk(), ip(127, 0, 0, 1), 7106), 0);
		ASSERT_EQ(listen(l.sk(), 16), 0);
		death_row.sysctl_max_tw_buckets = 4;
		for (int i = 0; i < 5; i++)
			time_wait_of(l, i < 2 ? 3 * HZ : 60 * HZ);
		EXPECT_EQ(atomic_read(&death_row.tw_count), 4) << "the fifth allocation is none";
		death_row.sysctl_max_tw_buckets = 1000;
		u64 killed = ext_stat(OMBRI_MIB_TIMEWAITKILLED), waited = ext_stat(OMBRI_MIB_TIMEWAITED);
		ticks(3 * HZ + 100);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TIMEWAITKILLED) - killed, 2u);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TIMEWAITED) - waited, 0u);
		EXPECT_EQ(atomic_read(&death_row.tw_count), 2);
		ticks(57 * HZ + 1000);
		EXPECT_EQ(ext_stat(OMBRI_MIB_TIMEWAITED) - waited, 2u);
		EXPECT_EQ(atomic_read(&death_row.tw_count), 0);
	});
}

TEST(InetListen, ADyingNamespaceLosesItsTimeWaitSockets)
{
	run([] {
		struct net *net = net_test::new_net("tw");
		ASSERT_FALSE(IS_ERR(net));
		set_range(32768, 60999, net);
		const __be32 lo = ip(127, 0, 0, 1);
		auto l = std::make_unique<sock_handle>(0, net);
		ASSERT_EQ(bind(l->sk(), lo, 7300), 0);
		ASSERT_EQ(listen(l->sk(), 8), 0);
		// Two connections from one port, one of them closed into time-wait; the other keeps
		// the port's bucket.
		auto keeper = std::make_unique<sock_handle>(0, net), tw = std::make_unique<sock_handle>(0, net);
		keeper->sk()->sk_reuse = tw->sk()->sk_reuse = SK_CAN_REUSE;
		ASSERT_EQ(bind(keeper->sk(), lo, 45000), 0);
		ASSERT_EQ(bind(tw->sk(), lo, 45000), 0);
		ASSERT_EQ(connect(tw->sk(), lo, 7300, lo), 0);
		ssk(tw->sk())->tw_timeo = 60 * HZ;
		tw.reset();
		// One in the initial namespace stays.
		sock_handle l0;
		ASSERT_EQ(bind(l0.sk(), lo, 7301), 0);
		ASSERT_EQ(listen(l0.sk(), 8), 0);
		auto c0 = std::make_unique<sock_handle>();
		ASSERT_EQ(connect(c0->sk(), lo, 7301, lo), 0);
		ssk(c0->sk())->tw_timeo = 60 * HZ;
		c0.reset();
		EXPECT_EQ(atomic_read(&death_row.tw_count), 2);
		{
			net_test::cleanup_held held;
			l.reset();
			put_net(net);
			inet_twsk_purge(&hashinfo, AF_INET);
			EXPECT_EQ(atomic_read(&death_row.tw_count), 1) << "the initial namespace's stays";
			EXPECT_NE(inet_csk(keeper->sk())->icsk_bind_hash, nullptr);
			EXPECT_EQ(inet_csk(keeper->sk())->icsk_bind_hash->port, 45000) << "the bucket survives";
			EXPECT_FALSE(hlist_empty(&inet_csk(keeper->sk())->icsk_bind_hash->owners));
			keeper.reset();
		}
		ticks(60 * HZ + 1000);
		EXPECT_EQ(atomic_read(&death_row.tw_count), 0);
	});
}

} // namespace
