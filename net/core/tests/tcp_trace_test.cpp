// The "tcp" trace events, held to their layouts and texts over TCP's own records.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "trace_formats.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"

#include <ombri/inet_sock.h>
#include <ombri/tcp.h>
#include <trace/events/tcp.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

// C linkage, so that these names match the event objects the table below points to.
extern "C" struct trace_event_call event_tcp_destroy_sock, event_tcp_probe, event_tcp_rcv_space_adjust,
	event_tcp_receive_reset, event_tcp_retransmit_skb, event_tcp_retransmit_synack, event_tcp_send_reset;

using namespace dp_test;

namespace {

// Each row gives event, field, type text, offset, size and whether it is signed. Offsets follow C
// layout, so a gap is padding: in tcp_probe the 2-byte data_len at 72 ends at 74, but snd_nxt
// needs 4-byte alignment and sits at 76. Likewise daddr_v6 of tcp_rcv_space_adjust ends at 60 and
// the 8-byte sock_cookie starts at 64. Changing a field's size or order moves those after it.
const trace_formats::field_row fields[] = {
	{&event_tcp_retransmit_skb, "skbaddr", "const void *", 8, 8, 0},
	{&event_tcp_retransmit_skb, "skaddr", "const void *", 16, 8, 0},
	{&event_tcp_retransmit_skb, "state", "int", 24, 4, 1},
	{&event_tcp_retransmit_skb, "sport", "__u16", 28, 2, 0},
	{&event_tcp_retransmit_skb, "dport", "__u16", 30, 2, 0},
	{&event_tcp_send_reset, "saddr", "__u8[4]", 32, 4, 0},
	{&event_tcp_send_reset, "daddr", "__u8[4]", 36, 4, 0},
	{&event_tcp_send_reset, "saddr_v6", "__u8[16]", 40, 16, 0},
	{&event_tcp_send_reset, "daddr_v6", "__u8[16]", 56, 16, 0},
	{&event_tcp_receive_reset, "skaddr", "const void *", 8, 8, 0},
	{&event_tcp_receive_reset, "sport", "__u16", 16, 2, 0},
	{&event_tcp_receive_reset, "dport", "__u16", 18, 2, 0},
	{&event_tcp_destroy_sock, "saddr", "__u8[4]", 20, 4, 0},
	{&event_tcp_destroy_sock, "daddr", "__u8[4]", 24, 4, 0},
	{&event_tcp_rcv_space_adjust, "saddr_v6", "__u8[16]", 28, 16, 0},
	{&event_tcp_rcv_space_adjust, "daddr_v6", "__u8[16]", 44, 16, 0},
	{&event_tcp_rcv_space_adjust, "sock_cookie", "__u64", 64, 8, 0},
	{&event_tcp_retransmit_synack, "skaddr", "const void *", 8, 8, 0},
	{&event_tcp_retransmit_synack, "req", "const void *", 16, 8, 0},
	{&event_tcp_retransmit_synack, "sport", "__u16", 24, 2, 0},
	{&event_tcp_retransmit_synack, "dport", "__u16", 26, 2, 0},
	{&event_tcp_retransmit_synack, "saddr", "__u8[4]", 28, 4, 0},
	{&event_tcp_retransmit_synack, "daddr", "__u8[4]", 32, 4, 0},
	{&event_tcp_retransmit_synack, "saddr_v6", "__u8[16]", 36, 16, 0},
	{&event_tcp_retransmit_synack, "daddr_v6", "__u8[16]", 52, 16, 0},
	{&event_tcp_probe, "saddr", "__u8[sizeof(struct sockaddr_in6)]", 8, 28, 0},
	{&event_tcp_probe, "daddr", "__u8[sizeof(struct sockaddr_in6)]", 36, 28, 0},
	{&event_tcp_probe, "sport", "__u16", 64, 2, 0},
	{&event_tcp_probe, "dport", "__u16", 66, 2, 0},
	{&event_tcp_probe, "mark", "__u32", 68, 4, 0},
	{&event_tcp_probe, "data_len", "__u16", 72, 2, 0},
	{&event_tcp_probe, "snd_nxt", "__u32", 76, 4, 0},
	{&event_tcp_probe, "snd_una", "__u32", 80, 4, 0},
	{&event_tcp_probe, "snd_cwnd", "__u32", 84, 4, 0},
	{&event_tcp_probe, "ssthresh", "__u32", 88, 4, 0},
	{&event_tcp_probe, "snd_wnd", "__u32", 92, 4, 0},
	{&event_tcp_probe, "srtt", "__u32", 96, 4, 0},
	{&event_tcp_probe, "rcv_wnd", "__u32", 100, 4, 0},
	{&event_tcp_probe, "sock_cookie", "__u64", 104, 8, 0},
};

// The two sockets with their states and cookies.
void inet_trace_socks(struct tcp_sock *v4, struct tcp_sock *v6)
{
	// Fills in the addresses and ports; the states and cookies are added on top, so this call
	// comes first.
	trace_formats::inet_socks((struct sock *)v4, (struct sock *)v6);
	((struct sock *)v4)->__sk_common.skc_state = 1;
	// Set by hand so that the events print a known cookie, here c0ffee, instead of a generated
	// one.
	atomic64_set(&((struct sock *)v4)->sk_cookie, 0xc0ffee);
	((struct sock *)v6)->__sk_common.skc_state = 10;
	atomic64_set(&((struct sock *)v6)->sk_cookie, 0xbeef);
}

TEST(TcpTrace, SocketsShowBothAddressFormsStatesAndCookies)
{
	net_test::run_in_task([] {
		// The layouts are checked before any event fires, since the texts further down are
		// rendered from those fields.
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_tcp_probe.class_->system, "tcp");
		// Static storage starts zeroed, so the v6 fields not set below print as 0, such as
		// snd_cwnd=0 and rcv_wnd=0.
		static struct tcp_sock v4, v6;
		inet_trace_socks(&v4, &v6);
		v4.snd_nxt = 0x1000;
		v4.snd_una = 0x800;
		v4.snd_cwnd = 10;
		v4.snd_ssthresh = 7;
		v4.snd_wnd = 65535;
		// srtt_us holds eight times the smoothed time, so 800 prints as srtt=100 and the 80 given
		// to v6 as srtt=10.
		v4.srtt_us = 800;
		v4.rcv_wnd = 29200;
		v6.srtt_us = 80;
		struct inet_request_sock ireq = {};
		// The local port is kept in host order and the remote one in network order, hence the
		// conversion on the next line only. 0xc0a80001 is 192.168.0.1.
		ireq.ir_num = 443;
		ireq.ir_rmt_port = cpu_to_be16(40000);
		ireq.ir_loc_addr = cpu_to_be32(0xc0a80001);
		ireq.ir_rmt_addr = cpu_to_be32(0xc0a80002);
		// A segment: 20-byte TCP header and 12 bytes of data.
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		// Must precede skb_put: the header offset is taken from the current data start, which is
		// where the 32 bytes go.
		skb_reset_transport_header(skb);
		u8 *th = (u8 *)skb_put(skb, 32);
		memset(th, 0, 32);
		// The upper four bits of byte 12 hold the header length in 32-bit words. 5 words are 20
		// bytes, so the event reports data_len 32 - 20 = 12.
		th[12] = 5 << 4;
		skb->mark = 0x2a;
		// Made before the first trace call, so that all five events are recorded.
		trace_test::event_recorder rec({&event_tcp_retransmit_skb, &event_tcp_destroy_sock,
						&event_tcp_retransmit_synack, &event_tcp_probe});
		trace_tcp_retransmit_skb((struct sock *)&v4, skb);
		trace_tcp_destroy_sock((struct sock *)&v6);
		trace_tcp_retransmit_synack((struct sock *)&v4, &ireq.req);
		trace_tcp_probe((struct sock *)&v4, skb);
		trace_tcp_probe((struct sock *)&v6, skb);
		// The packet can go before the lines are read, because the trace records hold copies of
		// the values.
		kfree_skb(skb);
		std::vector<std::string> lines = rec.lines();
		std::vector<std::string> want = {
			"tcp_retransmit_skb: sport=5000 dport=80 saddr=10.0.0.1 daddr=10.0.0.2 saddrv6=::ffff:10.0.0.1 "
			"daddrv6=::ffff:10.0.0.2 state=TCP_ESTABLISHED\n",
			"tcp_destroy_sock: sport=5001 dport=443 saddr=0.0.0.0 daddr=0.0.0.0 saddrv6=fe80::1 daddrv6=fe80::2 "
			"sock_cookie=beef\n",
			"tcp_retransmit_synack: sport=443 dport=40000 saddr=192.168.0.1 daddr=192.168.0.2 "
			"saddrv6=::ffff:192.168.0.1 daddrv6=::ffff:192.168.0.2\n",
			"tcp_probe: src=10.0.0.1:5000 dest=10.0.0.2:80 mark=0x2a data_len=12 snd_nxt=0x1000 snd_una=0x800 "
			"snd_cwnd=10 ssthresh=7 snd_wnd=65535 srtt=100 rcv_wnd=29200 sock_cookie=c0ffee\n",
			"tcp_probe: src=[fe80::1]:5001 dest=[fe80::2]:443 mark=0x2a data_len=12 snd_nxt=0x0 snd_una=0x0 "
			"snd_cwnd=0 ssthresh=0 snd_wnd=0 srtt=10 rcv_wnd=0 sock_cookie=beef\n",
		};
		// Pointers print hashed; the skbaddr/skaddr fields are not in these formats.
		EXPECT_EQ(lines, want);
	});
}

} // namespace
