// The data path's trace events: the "net" and "napi" formats as the event files show them,
// and records written on the transmit and receive paths read back as trace lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "dev_datapath_fixture.h"
#include "../../../kernel/trace/tests/trace_ring_lines.h"
#include "trace_formats.h"

#include <ombri/ring_buffer.h>
#include <ombri/trace.h>
#include <ombri/trace_events.h>
#include <trace/events/bpf_test_run.h>
#include <trace/events/napi.h>
#include <trace/events/net.h>
#include <trace/events/udp.h>

extern "C" struct trace_event_call event_net_dev_start_xmit, event_net_dev_xmit, event_net_dev_xmit_timeout,
	event_net_dev_queue, event_netif_receive_skb, event_netif_rx, event_netif_rx_entry, event_netif_rx_exit,
	event_netif_receive_skb_entry, event_netif_receive_skb_exit, event_napi_gro_receive_entry,
	event_napi_gro_frags_exit, event_napi_poll, event_udp_fail_queue_rcv_skb, event_bpf_test_finish;

using namespace dp_test;

namespace {

using trace_formats::field_row;
using trace_formats::ready;

// Every field at the offset, size and signedness user space reads it with.
const field_row fields[] = {
	{&event_net_dev_start_xmit, "name", "__data_loc char[]", 8, 4, 0},
	{&event_net_dev_start_xmit, "queue_mapping", "u16", 12, 2, 0},
	{&event_net_dev_start_xmit, "skbaddr", "const void *", 16, 8, 0},
	{&event_net_dev_start_xmit, "vlan_tagged", "bool", 24, 1, 0},
	{&event_net_dev_start_xmit, "vlan_proto", "u16", 26, 2, 0},
	{&event_net_dev_start_xmit, "vlan_tci", "u16", 28, 2, 0},
	{&event_net_dev_start_xmit, "protocol", "u16", 30, 2, 0},
	{&event_net_dev_start_xmit, "ip_summed", "u8", 32, 1, 0},
	{&event_net_dev_start_xmit, "len", "unsigned int", 36, 4, 0},
	{&event_net_dev_start_xmit, "data_len", "unsigned int", 40, 4, 0},
	{&event_net_dev_start_xmit, "network_offset", "int", 44, 4, 1},
	{&event_net_dev_start_xmit, "transport_offset_valid", "bool", 48, 1, 0},
	{&event_net_dev_start_xmit, "transport_offset", "int", 52, 4, 1},
	{&event_net_dev_start_xmit, "tx_flags", "u8", 56, 1, 0},
	{&event_net_dev_start_xmit, "gso_size", "u16", 58, 2, 0},
	{&event_net_dev_start_xmit, "gso_segs", "u16", 60, 2, 0},
	{&event_net_dev_start_xmit, "gso_type", "u16", 62, 2, 0},
	{&event_net_dev_xmit, "skbaddr", "void *", 8, 8, 0},
	{&event_net_dev_xmit, "len", "unsigned int", 16, 4, 0},
	{&event_net_dev_xmit, "rc", "int", 20, 4, 1},
	{&event_net_dev_xmit, "name", "__data_loc char[]", 24, 4, 0},
	{&event_net_dev_xmit_timeout, "name", "__data_loc char[]", 8, 4, 0},
	{&event_net_dev_xmit_timeout, "driver", "__data_loc char[]", 12, 4, 0},
	{&event_net_dev_xmit_timeout, "queue_index", "int", 16, 4, 1},
	{&event_net_dev_queue, "skbaddr", "void *", 8, 8, 0},
	{&event_netif_rx, "len", "unsigned int", 16, 4, 0},
	{&event_netif_receive_skb, "name", "__data_loc char[]", 20, 4, 0},
	{&event_netif_rx_entry, "name", "__data_loc char[]", 8, 4, 0},
	{&event_netif_rx_entry, "napi_id", "unsigned int", 12, 4, 0},
	{&event_netif_rx_entry, "queue_mapping", "u16", 16, 2, 0},
	{&event_netif_rx_entry, "skbaddr", "const void *", 24, 8, 0},
	{&event_netif_rx_entry, "vlan_tagged", "bool", 32, 1, 0},
	{&event_netif_rx_entry, "vlan_proto", "u16", 34, 2, 0},
	{&event_netif_rx_entry, "vlan_tci", "u16", 36, 2, 0},
	{&event_netif_rx_entry, "protocol", "u16", 38, 2, 0},
	{&event_netif_rx_entry, "ip_summed", "u8", 40, 1, 0},
	{&event_napi_gro_receive_entry, "hash", "u32", 44, 4, 0},
	{&event_napi_gro_receive_entry, "l4_hash", "bool", 48, 1, 0},
	{&event_napi_gro_receive_entry, "len", "unsigned int", 52, 4, 0},
	{&event_napi_gro_receive_entry, "data_len", "unsigned int", 56, 4, 0},
	{&event_napi_gro_receive_entry, "truesize", "unsigned int", 60, 4, 0},
	{&event_netif_receive_skb_entry, "mac_header_valid", "bool", 64, 1, 0},
	{&event_netif_receive_skb_entry, "mac_header", "int", 68, 4, 1},
	{&event_netif_receive_skb_entry, "nr_frags", "unsigned char", 72, 1, 0},
	{&event_netif_receive_skb_entry, "gso_size", "u16", 74, 2, 0},
	{&event_netif_receive_skb_entry, "gso_type", "u16", 76, 2, 0},
	{&event_napi_gro_frags_exit, "ret", "int", 8, 4, 1},
	{&event_netif_rx_exit, "ret", "int", 8, 4, 1},
	{&event_napi_poll, "napi", "struct napi_struct *", 8, 8, 0},
	{&event_napi_poll, "dev_name", "__data_loc char[]", 16, 4, 0},
	{&event_napi_poll, "work", "int", 20, 4, 1},
	{&event_napi_poll, "budget", "int", 24, 4, 1},
	{&event_udp_fail_queue_rcv_skb, "rc", "int", 8, 4, 1},
	{&event_udp_fail_queue_rcv_skb, "lport", "__u16", 12, 2, 0},
	{&event_bpf_test_finish, "err", "int", 8, 4, 1},
};

TEST(NetTrace, FormatsListTheFieldsAtTheirOffsets)
{
	net_test::run_in_task([] {
		trace_formats::expect_fields(fields);
		EXPECT_STREQ(event_net_dev_xmit.print_fmt,
			     "\"dev=%s skbaddr=%p len=%u rc=%d\", __get_str(name), REC->skbaddr, REC->len, REC->rc");
		EXPECT_STREQ(event_netif_rx_exit.print_fmt, "\"ret=%d\", REC->ret");
		EXPECT_STREQ(event_napi_poll.class_->system, "napi");
		EXPECT_STREQ(event_udp_fail_queue_rcv_skb.print_fmt, "\"rc=%d port=%hu\", REC->rc, REC->lport");
		EXPECT_STREQ(event_udp_fail_queue_rcv_skb.class_->system, "udp");
		EXPECT_STREQ(event_bpf_test_finish.print_fmt, "\"err=%d\", REC->err");
		EXPECT_STREQ(event_bpf_test_finish.class_->system, "bpf_test_run");
		EXPECT_STREQ(event_net_dev_queue.class_->system, "net");
	});
}

// The trace line without the pointer values, which print hashed.
std::string unhashed(std::string line)
{
	static const std::regex ptr("([= ])[0-9a-f()_ptrval]{8,}");
	return std::regex_replace(line, ptr, "$1P");
}

int napi_none_poll(struct napi_struct *, int) { return 0; }

TEST(NetTrace, TheUdpAndTestRunEventsRecordTheirArguments)
{
	net_test::run_in_task([] {
		ready(&event_udp_fail_queue_rcv_skb);
		ready(&event_bpf_test_finish);
		trace_test::event_recorder rec({&event_udp_fail_queue_rcv_skb, &event_bpf_test_finish});
		struct sock sk = {};
		sk.sk_num = 5353;
		trace_udp_fail_queue_rcv_skb(-12, &sk);
		int err = -22;
		trace_bpf_test_finish(&err);
		EXPECT_EQ(rec.lines(), (std::vector<std::string>{"udp_fail_queue_rcv_skb: rc=-12 port=5353\n",
								 "bpf_test_finish: err=-22\n"}));
	});
}

TEST(NetTrace, TheDataPathRecordsItsSteps)
{
	net_test::run_in_task(
		[] {
			for (auto *c : {&event_net_dev_start_xmit, &event_net_dev_xmit, &event_net_dev_queue,
					&event_netif_receive_skb, &event_netif_rx, &event_netif_rx_entry, &event_netif_rx_exit,
					&event_netif_receive_skb_entry, &event_netif_receive_skb_exit, &event_napi_poll})
				ready(c);
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			catcher handler(0x88B5);
			handler.add();
			trace_test::event_recorder rec({&event_net_dev_start_xmit, &event_net_dev_xmit, &event_net_dev_queue,
							&event_netif_receive_skb, &event_netif_rx, &event_netif_rx_entry,
							&event_netif_rx_exit, &event_netif_receive_skb_entry,
							&event_netif_receive_skb_exit, &event_napi_poll});
			struct sk_buff *out = frame(eth_bytes(60), t0);
			EXPECT_EQ(dev_queue_xmit(out), NETDEV_TX_OK);
			struct sk_buff *in = frame(eth_bytes(60), t0);
			in->protocol = eth_type_trans(in, t0);
			EXPECT_EQ(netif_receive_skb(in), NET_RX_SUCCESS);
			// A context without a device, polled by the softirq.
			struct napi_struct lone = {};
			INIT_LIST_HEAD(&lone.poll_list);
			lone.poll = napi_none_poll;
			lone.weight = 64;
			set_bit(NAPI_STATE_SCHED, &lone.state);
			local_bh_disable();
			__napi_schedule(&lone);
			local_bh_enable();
			std::vector<std::string> lines = rec.lines();
			std::vector<std::string> want = {
				"net_dev_queue: dev=t0 skbaddr=P len=60\n",
				"net_dev_start_xmit: dev=t0 queue_mapping=0 skbaddr=P vlan_tagged=0 vlan_proto=0x0000 "
				"vlan_tci=0x0000 protocol=0x0000 ip_summed=0 len=60 data_len=0 network_offset=14 "
				"transport_offset_valid=0 transport_offset=T tx_flags=0 gso_size=0 gso_segs=0 gso_type=0x0\n",
				"net_dev_xmit: dev=t0 skbaddr=P len=60 rc=0\n",
				"netif_receive_skb_entry: dev=t0 napi_id=0x0 queue_mapping=0 skbaddr=P vlan_tagged=0 "
				"vlan_proto=0x0000 vlan_tci=0x0000 protocol=0x88b5 ip_summed=0 hash=0x00000000 l4_hash=0 len=46 "
				"data_len=0 truesize=P mac_header_valid=1 mac_header=-14 nr_frags=0 gso_size=0 gso_type=0x0\n",
				"netif_receive_skb: dev=t0 skbaddr=P len=46\n",
				"netif_receive_skb_exit: ret=0\n",
				"napi_poll: napi poll on napi struct P for device (no_device) work 0 budget 64\n",
			};
			ASSERT_EQ(lines.size(), want.size());
			for (size_t i = 0; i < want.size(); i++) {
				std::string got = unhashed(lines[i]);
				// The true size depends on the allocator's rounding; it is not the point here.
				got = std::regex_replace(got, std::regex("truesize=[0-9]+"), "truesize=P");
				// Without a transport header the offset is of no header at all.
				got = std::regex_replace(got, std::regex("transport_offset_valid=0 transport_offset=-?[0-9]+"),
							 "transport_offset_valid=0 transport_offset=T");
				EXPECT_EQ(got, want[i]) << i;
			}
			handler.remove();
			gone(t0);
		},
		1);
}

} // namespace
