// The congestion-control registry and Reno: registration checks with their log lines, keys,
// the allowed set, each namespace's default, a socket's assignment and switch, Reno's
// growth and reduction, and the memory limits of TCP's start-up.
#include <gtest/gtest.h>

#include "inet_stream_fixture.h"
#include "../../../fs/tests/vfs_fixture.h"
#include "../sysctl_net_ipv4.h"

#include <ombri/net_namespace.h>
#include <ombri/tcp.h>

#include <string>

namespace {

using namespace inet_stream;

int inits, releases;
void t_init(struct sock *) { inits++; }
void t_release(struct sock *) { releases++; }

// Two test algorithms on Reno's routines: "t_open" in the allowed set, "t_ecn" outside it
// and asking for ECN.
struct tcp_congestion_ops t_open = {
	.flags = TCP_CONG_NON_RESTRICTED,
	.init = t_init,
	.release = t_release,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "t_open",
};
struct tcp_congestion_ops t_ecn = {
	.flags = TCP_CONG_NEEDS_ECN,
	.init = t_init,
	.release = t_release,
	.ssthresh = tcp_reno_ssthresh,
	.cong_avoid = tcp_reno_cong_avoid,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.name = "t_ecn",
};

struct registered {
	registered()
	{
		EXPECT_EQ(tcp_register_congestion_control(&t_open), 0);
		EXPECT_EQ(tcp_register_congestion_control(&t_ecn), 0);
		// An earlier case's allowed set may have changed the flags.
		t_open.flags |= TCP_CONG_NON_RESTRICTED;
		t_ecn.flags &= ~TCP_CONG_NON_RESTRICTED;
		inits = releases = 0;
	}
	~registered()
	{
		// Back to the boot state: Reno the default and the only allowed algorithm.
		char reno[] = "reno";
		EXPECT_EQ(tcp_set_allowed_congestion_control(reno), 0);
		init_net.ipv4.tcp_congestion_control = nullptr;
		tcp_unregister_congestion_control(&t_open);
		tcp_unregister_congestion_control(&t_ecn);
	}
};

std::string available()
{
	char buf[TCP_CA_BUF_MAX];
	tcp_get_available_congestion_control(buf, sizeof(buf));
	return buf;
}
std::string allowed()
{
	char buf[TCP_CA_BUF_MAX];
	tcp_get_allowed_congestion_control(buf, sizeof(buf));
	return buf;
}

TEST(TcpCong, RegistrationRefusesDuplicatesAndMissingOperations)
{
	run([] {
		struct tcp_congestion_ops dup = tcp_reno;
		std::string log = vfs_test::captured([&] { EXPECT_EQ(tcp_register_congestion_control(&dup), -EEXIST); });
		EXPECT_NE(log.find("TCP: reno already registered or non-unique key\n"), std::string::npos) << log;

		struct tcp_congestion_ops no_undo = t_open;
		strcpy(no_undo.name, "no_undo");
		no_undo.undo_cwnd = nullptr;
		log = vfs_test::captured([&] { EXPECT_EQ(tcp_register_congestion_control(&no_undo), -EINVAL); });
		EXPECT_NE(log.find("TCP: no_undo does not implement required ops\n"), std::string::npos) << log;
		struct tcp_congestion_ops no_growth = t_open;
		no_growth.cong_avoid = nullptr;
		EXPECT_EQ(tcp_register_congestion_control(&no_growth), -EINVAL);
		struct tcp_congestion_ops no_ssthresh = t_open;
		no_ssthresh.ssthresh = nullptr;
		EXPECT_EQ(tcp_register_congestion_control(&no_ssthresh), -EINVAL);
		EXPECT_EQ(available(), "reno");

		registered r;
		EXPECT_EQ(available(), "reno t_open t_ecn");
		EXPECT_EQ(allowed(), "reno t_open");
		// Keys name their algorithm both ways; an unknown key names nothing.
		bool ecn = false;
		u32 key = tcp_ca_get_key_by_name(&init_net, "t_ecn", &ecn);
		EXPECT_NE(key, 0u);
		EXPECT_TRUE(ecn);
		EXPECT_NE(key, tcp_reno.key);
		char name[TCP_CA_NAME_MAX];
		ASSERT_NE(tcp_ca_get_name_by_key(key, name), nullptr);
		EXPECT_STREQ(name, "t_ecn");
		EXPECT_EQ(tcp_ca_get_name_by_key(key + 1, name), nullptr);
		EXPECT_EQ(tcp_ca_get_key_by_name(&init_net, "vegas", &ecn), 0u);
		// Listing stops at the last whole name that fits.
		char small[12];
		tcp_get_available_congestion_control(small, sizeof(small));
		EXPECT_STREQ(small, "reno t_open");
		tcp_get_available_congestion_control(small, 11);
		EXPECT_STREQ(small, "reno");
	});
}

TEST(TcpCong, AllowedSetChangesOnlyWhenEveryNameExists)
{
	run([] {
		registered r;
		char bad[] = "t_ecn bogus";
		EXPECT_EQ(tcp_set_allowed_congestion_control(bad), -ENOENT);
		EXPECT_EQ(allowed(), "reno t_open");
		char only[] = "t_ecn";
		EXPECT_EQ(tcp_set_allowed_congestion_control(only), 0);
		EXPECT_EQ(allowed(), "t_ecn");
		char none[] = "";
		EXPECT_EQ(tcp_set_allowed_congestion_control(none), 0);
		EXPECT_EQ(allowed(), "");
	});
}

TEST(TcpCong, NamespaceDefaults)
{
	run([] {
		registered r;
		char name[TCP_CA_NAME_MAX];
		tcp_get_default_congestion_control(&init_net, name);
		EXPECT_STREQ(name, "reno");
		EXPECT_EQ(tcp_set_default_congestion_control(&init_net, "vegas"), -ENOENT);
		// The first namespace may take a restricted algorithm, which joins the allowed set.
		EXPECT_EQ(tcp_set_default_congestion_control(&init_net, "t_ecn"), 0);
		tcp_get_default_congestion_control(&init_net, name);
		EXPECT_STREQ(name, "t_ecn");
		EXPECT_EQ(allowed(), "reno t_open t_ecn");

		struct net *other = net_test::new_net("other");
		ASSERT_FALSE(IS_ERR(other));
		t_ecn.flags &= ~TCP_CONG_NON_RESTRICTED;
		EXPECT_EQ(tcp_set_default_congestion_control(other, "t_ecn"), -EPERM);
		EXPECT_EQ(tcp_set_default_congestion_control(other, "t_open"), 0);
		tcp_get_default_congestion_control(other, name);
		EXPECT_STREQ(name, "t_open");
		other->ipv4.tcp_congestion_control = nullptr;
		put_net(other);
		net_test::flush_cleanup();
	});
}

TEST(TcpCong, SocketAssignmentAndSwitch)
{
	run([] {
		registered r;
		sock_handle s;
		struct sock *sk = s.sk();
		struct inet_connection_sock *icsk = inet_csk(sk);
		memset(icsk->icsk_ca_priv, 0xa5, sizeof(icsk->icsk_ca_priv));
		inet_sk(sk)->tos = 0x13;
		tcp_assign_congestion_control(sk);
		EXPECT_EQ(icsk->icsk_ca_ops, &tcp_reno);
		EXPECT_EQ(icsk->icsk_ca_priv[0], 0u);
		EXPECT_EQ(icsk->icsk_ca_priv[12], 0u);
		EXPECT_EQ(inet_sk(sk)->tos, 0x10); // not ECN-capable

		ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "t_ecn"), 0);
		tcp_assign_congestion_control(sk);
		EXPECT_EQ(icsk->icsk_ca_ops, &t_ecn);
		EXPECT_EQ(inet_sk(sk)->tos, 0x12); // ECT(0)
		tcp_sk(sk)->prior_ssthresh = 7;
		tcp_init_congestion_control(sk);
		EXPECT_EQ(inits, 1);
		EXPECT_EQ(tcp_sk(sk)->prior_ssthresh, 0u);
		t_ecn.flags &= ~TCP_CONG_NON_RESTRICTED;

		// Asking for the current algorithm records the application's choice only.
		sk->sk_state = TCP_ESTABLISHED;
		EXPECT_EQ(icsk->icsk_ca_setsockopt, 0);
		EXPECT_EQ(tcp_set_congestion_control(sk, "t_ecn", true, true, false), 0);
		EXPECT_EQ(icsk->icsk_ca_setsockopt, 1);
		EXPECT_EQ(inits, 1);
		EXPECT_EQ(tcp_set_congestion_control(sk, "vegas", true, true, true), -ENOENT);

		// Outside the allowed set only with CAP_NET_ADMIN; a switch re-initialises.
		EXPECT_EQ(tcp_set_congestion_control(sk, "reno", true, true, false), 0);
		EXPECT_EQ(icsk->icsk_ca_ops, &tcp_reno);
		EXPECT_EQ(releases, 1);
		EXPECT_EQ(inet_sk(sk)->tos, 0x10);
		EXPECT_EQ(tcp_set_congestion_control(sk, "t_ecn", true, true, false), -EPERM);
		EXPECT_EQ(tcp_set_congestion_control(sk, "t_ecn", true, true, true), 0);
		EXPECT_EQ(icsk->icsk_ca_ops, &t_ecn);
		EXPECT_EQ(inits, 2);
		// Trusted callers may swap without re-initialising.
		EXPECT_EQ(tcp_set_congestion_control(sk, "t_open", false, false, false), 0);
		EXPECT_EQ(icsk->icsk_ca_ops, &t_open);
		EXPECT_EQ(inits, 2);
		// A closed socket switches without init.
		sk->sk_state = TCP_CLOSE;
		EXPECT_EQ(tcp_set_congestion_control(sk, "reno", true, true, false), 0);
		EXPECT_EQ(inits, 2);
		// What the route locked stays.
		icsk->icsk_ca_dst_locked = 1;
		EXPECT_EQ(tcp_set_congestion_control(sk, "t_open", true, true, true), -EPERM);
		EXPECT_EQ(icsk->icsk_ca_ops, &tcp_reno);
		icsk->icsk_ca_dst_locked = 0;
	});
}

TEST(TcpCong, RenoGrowthAndReduction)
{
	run([] {
		sock_handle s;
		struct sock *sk = s.sk();
		struct tcp_sock *tp = tcp_sk(sk);
		for (auto [cwnd, ssthresh] : {std::pair{3u, 2u}, {10u, 5u}, {2u, 2u}, {5u, 2u}, {101u, 50u}}) {
			tp->snd_cwnd = cwnd;
			EXPECT_EQ(tcp_reno_ssthresh(sk), ssthresh) << cwnd;
		}
		tp->snd_cwnd = 4;
		tp->prior_cwnd = 9;
		EXPECT_EQ(tcp_reno_undo_cwnd(sk), 9u);
		tp->snd_cwnd = 12;
		EXPECT_EQ(tcp_reno_undo_cwnd(sk), 12u);

		// Slow start stops at ssthresh and hands back the rest.
		tp->snd_cwnd = 10;
		tp->snd_ssthresh = 15;
		tp->snd_cwnd_clamp = 100;
		EXPECT_EQ(tcp_slow_start(tp, 8), 3u);
		EXPECT_EQ(tp->snd_cwnd, 15u);
		tp->snd_cwnd_clamp = 12;
		tp->snd_cwnd = 10;
		EXPECT_EQ(tcp_slow_start(tp, 4), 0u);
		EXPECT_EQ(tp->snd_cwnd, 12u);

		// Additive increase: one per w acked, the remainder kept; an old credit of w or
		// more counts once.
		const struct {
			u32 cwnd, cnt, w, acked, cwnd_after, cnt_after;
		} ai[] = {
			{10, 0, 10, 9, 10, 9}, {10, 9, 10, 1, 11, 0}, {10, 5, 10, 25, 13, 0},
			{10, 12, 10, 0, 11, 0}, {10, 12, 10, 3, 11, 3}, {99, 0, 1, 5, 100, 0},
		};
		for (auto &c : ai) {
			tp->snd_cwnd = c.cwnd;
			tp->snd_cwnd_cnt = c.cnt;
			tp->snd_cwnd_clamp = 100;
			tcp_cong_avoid_ai(tp, c.w, c.acked);
			EXPECT_EQ(tp->snd_cwnd, c.cwnd_after) << c.cwnd << " " << c.cnt << " " << c.acked;
			EXPECT_EQ(tp->snd_cwnd_cnt, c.cnt_after) << c.cwnd << " " << c.cnt << " " << c.acked;
		}

		// Reno grows only a window in full use: in slow start below twice the largest flight.
		tp->snd_cwnd = 10;
		tp->snd_ssthresh = 100;
		tp->snd_cwnd_clamp = 1000;
		tp->max_packets_out = 5;
		tcp_reno_cong_avoid(sk, 0, 4);
		EXPECT_EQ(tp->snd_cwnd, 10u);
		tp->max_packets_out = 6;
		tcp_reno_cong_avoid(sk, 0, 4);
		EXPECT_EQ(tp->snd_cwnd, 14u);
		// Past ssthresh: what slow start leaves goes to additive increase.
		tp->snd_cwnd = 98;
		tp->snd_ssthresh = 100;
		tp->snd_cwnd_cnt = 0;
		tp->max_packets_out = 98;
		tp->is_cwnd_limited = 1;
		tcp_reno_cong_avoid(sk, 0, 102);
		EXPECT_EQ(tp->snd_cwnd, 101u);
		EXPECT_EQ(tp->snd_cwnd_cnt, 0u);
		tp->is_cwnd_limited = 0;
		tcp_reno_cong_avoid(sk, 0, 500);
		EXPECT_EQ(tp->snd_cwnd, 101u);
	});
}

TEST(TcpCong, StartupMemoryLimits)
{
	run([] {
		const struct {
			unsigned int buckets;
			unsigned long pages;
			int orphans;
			long mem[3];
			int wmem2, rmem2;
		} cases[] = {
			{16384, 1000, 8192, {96, 128, 192}, 65536, 131072},
			{4096, 4096, 2048, {192, 256, 384}, 131072, 131072},
			{4096, 100000, 2048, {4686, 6250, 9372}, 3200000, 3200000},
			{524288, 262144, 262144, {12288, 16384, 24576}, 4194304, 6291456},
		};
		int saved_w[3], saved_r[3];
		memcpy(saved_w, init_net.ipv4.sysctl_tcp_wmem, sizeof(saved_w));
		memcpy(saved_r, init_net.ipv4.sysctl_tcp_rmem, sizeof(saved_r));
		long saved_mem[3];
		memcpy(saved_mem, sysctl_tcp_mem, sizeof(saved_mem));
		int saved_orphans = sysctl_tcp_max_orphans;
		for (auto &c : cases) {
			tcp_init_mem_limits(c.buckets, c.pages);
			EXPECT_EQ(sysctl_tcp_max_orphans, c.orphans);
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(sysctl_tcp_mem[i], c.mem[i]) << c.pages << " " << i;
			EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[0], 4096);
			EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[1], 16384);
			EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[2], c.wmem2) << c.pages;
			EXPECT_EQ(init_net.ipv4.sysctl_tcp_rmem[0], 4096);
			EXPECT_EQ(init_net.ipv4.sysctl_tcp_rmem[1], 131072);
			EXPECT_EQ(init_net.ipv4.sysctl_tcp_rmem[2], c.rmem2) << c.pages;
		}
		memcpy(init_net.ipv4.sysctl_tcp_wmem, saved_w, sizeof(saved_w));
		memcpy(init_net.ipv4.sysctl_tcp_rmem, saved_r, sizeof(saved_r));
		memcpy(sysctl_tcp_mem, saved_mem, sizeof(saved_mem));
		sysctl_tcp_max_orphans = saved_orphans;
	});
}

} // namespace
