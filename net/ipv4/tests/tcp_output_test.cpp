// Outgoing options and sizes: the SYN's option bytes in their order, an established
// segment's timestamps and SACK blocks with the D-SACK first, options written and parsed
// back, the initial receive window and its scale, the MSS of a path MTU and its bounds.
#include <gtest/gtest.h>

#include "tcp_fixture.h"

#include <ombri/net_core.h>

namespace {

using namespace tcp_test;
using tcp_test::run;

std::vector<u8> be32(u32 v) { return {(u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

std::vector<u8> written(struct tcp_sock *tp, const struct tcp_out_options &opts, unsigned int size)
{
	std::vector<u8> buf(48, 0xee);
	tcp_write_options(tp, buf.data(), &opts);
	EXPECT_EQ(buf[size], 0xee) << "wrote past " << size;
	buf.resize(size);
	return buf;
}

TEST(TcpOutput, SynOptionsInTheirOrder)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		tp->advmss = 1460;
		tp->rx_opt.rcv_wscale = 7;
		tp->rx_opt.ts_recent = 0x11223344;
		tp->tsoffset = 1000;
		struct sk_buff *skb = segment(TCPHDR_SYN, {});
		skb->skb_mstamp_ns = 5000000ULL * 1000000; // 5,000,000 ms
		struct tcp_out_options opts;
		unsigned int size = tcp_syn_option_set(s.sk(), skb, &opts);
		ASSERT_EQ(size, 20u); // with the 20-byte header, a data offset of 10
		EXPECT_EQ(written(tp, opts, size),
			  cat({{2, 4, 0x05, 0xb4, 4, 2, 8, 10}, be32(5001000), be32(0x11223344), {1, 3, 3, 7}}));

		// Without timestamps SACK-permitted takes a word of its own.
		init_net.ipv4.sysctl_tcp_timestamps = 0;
		size = tcp_syn_option_set(s.sk(), skb, &opts);
		ASSERT_EQ(size, 12u);
		EXPECT_EQ(written(tp, opts, size), std::vector<u8>({2, 4, 0x05, 0xb4, 1, 1, 4, 2, 1, 3, 3, 7}));
		init_net.ipv4.sysctl_tcp_sack = 0;
		init_net.ipv4.sysctl_tcp_window_scaling = 0;
		size = tcp_syn_option_set(s.sk(), skb, &opts);
		ASSERT_EQ(size, 4u);
		EXPECT_EQ(written(tp, opts, size), std::vector<u8>({2, 4, 0x05, 0xb4}));
		kfree_skb(skb);
	});
}

TEST(TcpOutput, EstablishedTimestampsAndSackBlocks)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.tstamp_ok = 1;
		tp->rx_opt.ts_recent = 77;
		struct sk_buff *skb = segment(TCPHDR_ACK, {});
		skb->skb_mstamp_ns = 42ULL * 1000000;
		struct tcp_out_options opts;
		unsigned int size = tcp_established_options(s.sk(), skb, &opts);
		ASSERT_EQ(size, 12u);
		EXPECT_EQ(written(tp, opts, size), cat({{1, 1, 8, 10}, be32(42), be32(77)}));

		// Four SACK blocks and a D-SACK: with timestamps three fit, the D-SACK first.
		for (u32 i = 0; i < 4; i++)
			tp->selective_acks[i] = {1000 * (i + 1), 1000 * (i + 1) + 100};
		tp->rx_opt.num_sacks = 4;
		tp->duplicate_sack[0] = {500, 600};
		tp->rx_opt.dsack = 1;
		size = tcp_established_options(s.sk(), skb, &opts);
		ASSERT_EQ(size, 40u);
		EXPECT_EQ(written(tp, opts, size),
			  cat({{1, 1, 8, 10}, be32(42), be32(77), {1, 1, 5, 26}, be32(500), be32(600), be32(1000),
			       be32(1100), be32(2000), be32(2100)}));
		EXPECT_EQ(tp->rx_opt.dsack, 0); // sent once
		// Without timestamps all four SACK blocks fit.
		tp->rx_opt.tstamp_ok = 0;
		size = tcp_established_options(s.sk(), skb, &opts);
		ASSERT_EQ(size, 36u);
		std::vector<u8> four = {1, 1, 5, 34};
		for (u32 i = 0; i < 4; i++)
			four = cat({four, be32(1000 * (i + 1)), be32(1000 * (i + 1) + 100)});
		EXPECT_EQ(written(tp, opts, size), four);
		kfree_skb(skb);
	});
}

TEST(TcpOutput, WrittenOptionsParseBack)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		tp->advmss = 1448;
		tp->rx_opt.rcv_wscale = 14;
		tp->rx_opt.ts_recent = 0xfedcba98;
		struct sk_buff *out = segment(TCPHDR_SYN, {});
		out->skb_mstamp_ns = 123456ULL * 1000000;
		struct tcp_out_options opts;
		unsigned int size = tcp_syn_option_set(s.sk(), out, &opts);
		std::vector<u8> bytes = written(tp, opts, size);
		kfree_skb(out);

		struct sk_buff *in = segment(TCPHDR_SYN, bytes);
		struct tcp_options_received rx = {};
		tcp_parse_options(&init_net, in, &rx, 0, nullptr);
		EXPECT_EQ(rx.mss_clamp, 1448);
		EXPECT_EQ(rx.snd_wscale, 14);
		EXPECT_EQ(rx.wscale_ok, 1);
		EXPECT_EQ(rx.sack_ok, TCP_SACK_SEEN);
		EXPECT_EQ(rx.saw_tstamp, 1);
		EXPECT_EQ(rx.rcv_tsval, 123456u);
		EXPECT_EQ(rx.rcv_tsecr, 0xfedcba98u);
		kfree_skb(in);
	});
}

TEST(TcpOutput, InitialWindowAndScale)
{
	run([] {
		tcp_handle s;
		int saved_rmem2 = init_net.ipv4.sysctl_tcp_rmem[2];
		int saved_rmem_max = sysctl_rmem_max;
		init_net.ipv4.sysctl_tcp_rmem[2] = 131072;
		sysctl_rmem_max = 212992;
		const struct {
			const char *what;
			int space;
			u32 mss, clamp_in;
			int wscale_ok;
			u32 init_rcv_wnd;
			int signed_windows;
			u32 rcv_wnd, clamp;
			u8 wscale;
		} cases[] = {
			{"1 MiB, no clamp", 1 << 20, 1024, 0, 1, 0, 0, 65535, 2097120, 5},
			{"without scaling", 1 << 20, 1024, 0, 0, 0, 0, 65535, 65535, 0},
			{"signed windows", 1 << 20, 1024, 0, 0, 0, 1, 32767, 65535, 0},
			{"initial window of 10", 1 << 20, 1460, 0, 1, 10, 0, 14600, 1048560, 4}, // space 1048120
			// Small spaces take their shift from the largest buffer allowed, 212992 bytes.
			{"whole segments", 60000, 1460, 0, 1, 0, 0, 59860, 65535 << 2, 2},
			{"below one segment", 1000, 1460, 0, 1, 0, 0, 1000, 65535 << 2, 2},
			{"negative space", -5, 1460, 0, 1, 0, 0, 0, 65535 << 2, 2},
			{"a clamp caps space and scale", 1 << 20, 1024, 100000, 1, 0, 0, 65535, 100000, 1},
		};
		for (auto &c : cases) {
			init_net.ipv4.sysctl_tcp_workaround_signed_windows = c.signed_windows;
			u32 rcv_wnd = 0, clamp = c.clamp_in;
			u8 wscale = 99;
			tcp_select_initial_window(s.sk(), c.space, c.mss, &rcv_wnd, &clamp, c.wscale_ok, &wscale,
						  c.init_rcv_wnd);
			EXPECT_EQ(rcv_wnd, c.rcv_wnd) << c.what;
			EXPECT_EQ(clamp, c.clamp) << c.what;
			EXPECT_EQ(wscale, c.wscale) << c.what;
		}
		// A larger receive buffer allowed raises the shift.
		init_net.ipv4.sysctl_tcp_rmem[2] = 6291456;
		u32 rcv_wnd = 0, clamp = 0;
		u8 wscale = 0;
		tcp_select_initial_window(s.sk(), 1 << 20, 1024, &rcv_wnd, &clamp, 1, &wscale, 0);
		EXPECT_EQ(wscale, 7);
		init_net.ipv4.sysctl_tcp_workaround_signed_windows = 0;
		init_net.ipv4.sysctl_tcp_rmem[2] = saved_rmem2;
		sysctl_rmem_max = saved_rmem_max;
	});
}

TEST(TcpMss, PathMtuAndPeerWindowBounds)
{
	run([] {
		tcp_handle s;
		struct tcp_sock *tp = s.tp();
		tp->rx_opt.mss_clamp = 1460;
		const struct {
			int pmtu;
			u16 header_len;
			int mss;
		} to_mss[] = {
			{1500, 20, 1460}, {1500, 32, 1448}, {576, 20, 536}, {88, 20, 48}, {68, 20, 48}, {89, 20, 49},
			{9000, 20, 1460},
		};
		for (auto &c : to_mss) {
			tp->tcp_header_len = c.header_len;
			EXPECT_EQ(tcp_mtu_to_mss(s.sk(), c.pmtu), c.mss) << c.pmtu << " " << c.header_len;
		}
		tp->tcp_header_len = 20;
		EXPECT_EQ(tcp_mss_to_mtu(s.sk(), 1460), 1500);
		s.icsk()->icsk_ext_hdr_len = 8;
		EXPECT_EQ(tcp_mtu_to_mss(s.sk(), 1500), 1452);
		EXPECT_EQ(tcp_mss_to_mtu(s.sk(), 1452), 1500);
		s.icsk()->icsk_ext_hdr_len = 0;

		const struct {
			u32 max_window;
			u32 mss;
		} half[] = {{0, 1460}, {1000, 500}, {536, 536}, {537, 268}, {400, 400}, {40, 48}, {100000, 1460}};
		for (auto &c : half) {
			tp->max_window = c.max_window;
			EXPECT_EQ(tcp_sync_mss(s.sk(), 1500), c.mss) << c.max_window;
			EXPECT_EQ(tp->mss_cache, c.mss) << c.max_window;
		}
		EXPECT_EQ(s.icsk()->icsk_pmtu_cookie, 1500u);
		tp->max_window = 0;

		// With probing on, the search starts at the base MSS and holds the MSS to its floor.
		init_net.ipv4.sysctl_tcp_mtu_probing = 2;
		tcp_mtup_init(s.sk());
		EXPECT_EQ(s.icsk()->icsk_mtup.enabled, 1);
		EXPECT_EQ(s.icsk()->icsk_mtup.search_high, 1500);
		EXPECT_EQ(s.icsk()->icsk_mtup.search_low, 1064);
		EXPECT_EQ(tcp_sync_mss(s.sk(), 1400), 1024u);
		EXPECT_EQ(s.icsk()->icsk_mtup.search_high, 1400);
		init_net.ipv4.sysctl_tcp_mtu_probing = 0;
		tcp_mtup_init(s.sk());
		EXPECT_EQ(s.icsk()->icsk_mtup.enabled, 0);

		// The next data segment leaves room for pending SACK blocks beyond the timestamps.
		tp->tcp_header_len = 32;
		tp->rx_opt.tstamp_ok = 1;
		tp->mss_cache = 1448;
		EXPECT_EQ(tcp_current_mss(s.sk()), 1448u);
		tp->rx_opt.num_sacks = 1;
		EXPECT_EQ(tcp_current_mss(s.sk()), 1436u);
		tp->rx_opt.num_sacks = 3;
		EXPECT_EQ(tcp_current_mss(s.sk()), 1420u);
	});
}

} // namespace
