// Receive steering: a receive queue's CPU map spreads flows by hash, a flow table follows
// the flow's reader without reordering it, and the queue's "rps_cpus" and "rps_flow_cnt"
// files make and show both.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "../dev_internal.h"
#include "../../../kernel/tests/cred_fixture.h"

#include <ombri/capability.h>
#include <ombri/cpu_rmap.h>
#include <ombri/net_core.h>
#include <ombri/percpu.h>
#include <ombri/softirq.h>

using namespace dp_test;

namespace {

struct softnet_data *sd_of(unsigned int cpu) { return &per_cpu(softnet_data, cpu); }

// A received frame whose driver gave it a flow hash.
struct sk_buff *hashed_frame(struct net_device *dev, u32 hash)
{
	struct sk_buff *skb = frame(eth_bytes(60), dev);
	skb->protocol = eth_type_trans(skb, dev);
	skb->hash = hash;
	skb->l4_hash = 1;
	return skb;
}

std::string show(ssize_t (*fn)(struct netdev_rx_queue *, char *), struct netdev_rx_queue *q)
{
	static char page[4096];
	ssize_t n = fn(q, page);
	return n < 0 ? "error " + std::to_string(n) : std::string(page, (size_t)n);
}

ssize_t store(ssize_t (*fn)(struct netdev_rx_queue *, const char *, size_t), struct netdev_rx_queue *q,
	      const char *text)
{
	return fn(q, text, strlen(text));
}

// Sets net.core.rps_sock_flow_entries as a write of the file would.
void sock_flow_entries(int n)
{
	for (struct ctl_table *row = net_core_table; row->procname; row++) {
		if (strcmp(row->procname, "rps_sock_flow_entries"))
			continue;
		char text[16];
		size_t len = (size_t)snprintf(text, sizeof(text), "%d", n);
		loff_t pos = 0;
		ASSERT_EQ(row->proc_handler(row, 1, text, &len, &pos), 0);
		return;
	}
	FAIL() << "no rps_sock_flow_entries row";
}

TEST(Steering, TheCpuMapSpreadsFlowsByHashOverItsCpus)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			struct netdev_rx_queue *q = &t0->_rx[0];
			catcher handler(0x88B5);
			handler.add();
			EXPECT_EQ(show(show_rps_map, q), "0\n");
			ASSERT_EQ(store(store_rps_map, q, "e"), 1);
			EXPECT_EQ(show(show_rps_map, q), "e\n");
			ASSERT_NE(q->rps_map, nullptr);
			EXPECT_EQ(q->rps_map->len, 3u);
			EXPECT_TRUE(static_key_enabled(&rps_needed));
			// The map position is the hash's share of 2^32 times the map's length.
			struct {
				u32 hash;
				unsigned int cpu;
			} rows[] = {
				{0x00000001, 1}, {0x55555554, 1}, {0x55555556, 2}, {0xaaaaaaaa, 2}, {0xaaaaaaac, 3}, {0xffffffff, 3},
			};
			local_bh_disable();
			for (const auto &r : rows) {
				unsigned int before[4];
				for (unsigned int c = 0; c < 4; c++)
					before[c] = skb_queue_len(&sd_of(c)->input_pkt_queue);
				EXPECT_EQ(netif_rx(hashed_frame(t0, r.hash)), NET_RX_SUCCESS);
				for (unsigned int c = 0; c < 4; c++)
					EXPECT_EQ(skb_queue_len(&sd_of(c)->input_pkt_queue), before[c] + (c == r.cpu))
						<< std::hex << r.hash << " cpu " << c;
			}
			// netif_receive_skb steers the same way instead of running the core here.
			unsigned int q3 = skb_queue_len(&sd_of(3)->input_pkt_queue);
			EXPECT_EQ(netif_receive_skb(hashed_frame(t0, 0xfffffff0)), NET_RX_SUCCESS);
			EXPECT_EQ(skb_queue_len(&sd_of(3)->input_pkt_queue), q3 + 1);
			EXPECT_TRUE(handler.devs.empty());
			local_bh_enable();
			// A hash of 0 is no flow: the packet stays on this CPU and is handled here.
			handler.cpus.clear();
			struct sk_buff *unhashed = hashed_frame(t0, 0);
			unhashed->l4_hash = 0;
			unhashed->sw_hash = 1;
			EXPECT_EQ(netif_receive_skb(unhashed), NET_RX_SUCCESS);
			EXPECT_EQ(handler.cpus, (std::vector<unsigned int>{0}));
			// Only online CPUs join the map; an empty map is none.
			EXPECT_EQ(store(store_rps_map, q, "0"), 1);
			EXPECT_EQ(q->rps_map, nullptr);
			EXPECT_FALSE(static_key_enabled(&rps_needed));
			EXPECT_EQ(store(store_rps_map, q, "zz"), -EINVAL);
			{
				cred_test::without_capability nocap(CAP_NET_ADMIN);
				EXPECT_EQ(store(store_rps_map, q, "2"), -EPERM);
				EXPECT_EQ(store(store_rps_dev_flow_table_cnt, q, "2"), -EPERM);
			}
			EXPECT_EQ(q->rps_map, nullptr);
			// A device that goes with its map gives its count back.
			ASSERT_EQ(store(store_rps_map, q, "2"), 1);
			EXPECT_TRUE(static_key_enabled(&rps_needed));
			handler.remove();
			gone(t0);
			EXPECT_FALSE(static_key_enabled(&rps_needed));
		},
		0);
}

TEST(Steering, TheFlowCountIsRoundedUpToAPowerOfTwo)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct netdev_rx_queue *q = &t0->_rx[0];
		struct {
			const char *text;
			ssize_t rc;
			const char *shown;
		} rows[] = {
			{"100", 3, "128\n"}, {"128", 3, "128\n"}, {"129\n", 4, "256\n"}, {"1", 1, "1\n"},
			{"0", 1, "0\n"}, {"x", -EINVAL, "0\n"}, {"4294967296", 10, "4294967296\n"},
			{"4294967297", -EINVAL, "4294967296\n"},
		};
		for (const auto &r : rows) {
			ssize_t rc = store(store_rps_dev_flow_table_cnt, q, r.text);
			// A table of 2^32 entries asks for 32 GiB: refused for memory, not for size.
			if (!strcmp(r.text, "4294967296")) {
				EXPECT_EQ(rc, -ENOMEM);
				EXPECT_EQ(store(store_rps_dev_flow_table_cnt, q, "0"), 1);
				continue;
			}
			EXPECT_EQ(rc, r.rc) << r.text;
			if (strcmp(r.text, "4294967297"))
				EXPECT_EQ(show(show_rps_dev_flow_table_cnt, q), r.shown) << r.text;
		}
		ASSERT_EQ(store(store_rps_dev_flow_table_cnt, q, "3"), 1);
		ASSERT_NE(q->rps_flow_table, nullptr);
		for (unsigned int i = 0; i <= q->rps_flow_table->mask; i++) {
			EXPECT_EQ(q->rps_flow_table->flows[i].cpu, 0xffff);
			EXPECT_EQ(q->rps_flow_table->flows[i].filter, 0xffff);
		}
		gone(t0);
	});
}

TEST(Steering, AFlowFollowsItsReaderOnlyOnceItsLastPacketLeftTheOldCpu)
{
	const u32 hash = 0x5a5a5a40;
	sock_flow_entries(64);
	// The reader's CPU is kept in the entry's low bits, above them the hash.
	net_test::run_in_task([&] { sock_rps_record_flow_hash(hash); }, 1);
	ASSERT_NE(rps_sock_flow_table, nullptr);
	ASSERT_EQ(rps_cpu_mask, 3u);
	EXPECT_EQ(rps_sock_flow_table->ents[hash & 63], 0x5a5a5a41u);
	net_test::run_in_task([&] { sock_rps_record_flow_hash(hash); }, 2);
	EXPECT_EQ(rps_sock_flow_table->ents[hash & 63], 0x5a5a5a42u);
	net_test::run_in_task([&] { sock_rps_record_flow_hash(hash); }, 1);
	net_test::run_in_task(
		[&] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			struct netdev_rx_queue *q = &t0->_rx[0];
			catcher handler(0x88B5);
			handler.add();
			ASSERT_EQ(store(store_rps_dev_flow_table_cnt, q, "16"), 2);
			struct softnet_data *sd1 = sd_of(1), *sd2 = sd_of(2);
			struct rps_dev_flow *rflow = &q->rps_flow_table->flows[hash & 15];
			// Bottom halves off here: CPU 1 is not kicked, so its backlog holds what it got
			// and this test takes packets off it by hand.
			local_bh_disable();
			unsigned int q1 = skb_queue_len(&sd1->input_pkt_queue), q2 = skb_queue_len(&sd2->input_pkt_queue);
			for (int i = 0; i < 3; i++)
				EXPECT_EQ(netif_rx(hashed_frame(t0, hash)), NET_RX_SUCCESS);
			EXPECT_EQ(skb_queue_len(&sd1->input_pkt_queue), q1 + 3);
			EXPECT_EQ(rflow->cpu, 1);
			EXPECT_EQ(rflow->last_qtail, sd1->input_queue_tail);
			// The reader moves to CPU 2.
			rps_sock_flow_table->ents[hash & 63] = (hash & ~3u) | 2;
			struct {
				int take;		// packets taken off CPU 1 before the next one arrives
				unsigned int cpu;	// where that one goes
			} steps[] = {{0, 1}, {2, 1}, {2, 1}, {2, 2}, {0, 2}};
			for (const auto &st : steps) {
				if (st.take)
					EXPECT_EQ(process_backlog(&sd1->backlog, st.take), st.take);
				unsigned int b1 = sd1->input_queue_tail, b2 = sd2->input_queue_tail;
				EXPECT_EQ(netif_rx(hashed_frame(t0, hash)), NET_RX_SUCCESS);
				EXPECT_EQ(sd1->input_queue_tail - b1, st.cpu == 1 ? 1u : 0u) << st.take;
				EXPECT_EQ(sd2->input_queue_tail - b2, st.cpu == 2 ? 1u : 0u) << st.take;
				EXPECT_EQ(rflow->cpu, st.cpu);
			}
			EXPECT_EQ(skb_queue_len(&sd2->input_pkt_queue), q2 + 2);
			local_bh_enable();
			handler.remove();
			gone(t0);
		},
		3);
	sock_flow_entries(0);
}

TEST(Steering, AQueueBeyondTheRealCountWarnsOnceAndStaysHere)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s, 1, 4);
			ASSERT_EQ(store(store_rps_map, &t0->_rx[0], "4"), 1);
			catcher handler(0x88B5);
			handler.add();
			testing::internal::CaptureStderr();
			for (int i = 0; i < 2; i++) {
				struct sk_buff *skb = hashed_frame(t0, 0x12345678);
				skb_record_rx_queue(skb, 5);
				EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
			}
			std::string log = captured();
			size_t at = log.find("t0 received packet on queue 5, but number of RX queues is 4");
			EXPECT_NE(at, std::string::npos) << log;
			EXPECT_EQ(log.find("received packet on queue", at + 10), std::string::npos) << log;
			EXPECT_EQ(handler.cpus, (std::vector<unsigned int>{1, 1}));
			// A recorded queue within the count is that queue's map.
			struct sk_buff *skb = hashed_frame(t0, 0x12345678);
			skb_record_rx_queue(skb, 0);
			local_bh_disable();
			unsigned int q2 = skb_queue_len(&sd_of(2)->input_pkt_queue);
			EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
			EXPECT_EQ(skb_queue_len(&sd_of(2)->input_pkt_queue), q2 + 1);
			local_bh_enable();
			handler.remove();
			gone(t0);
		},
		1);
}

TEST(Steering, AnUnregisteredDevicesPacketsLeaveEveryBacklog)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			ASSERT_EQ(store(store_rps_map, &t0->_rx[0], "4"), 1);
			struct softnet_data *sd2 = sd_of(2), *here = sd_of(3);
			unsigned int head = sd2->input_queue_head;
			local_bh_disable();
			for (int i = 0; i < 5; i++)
				EXPECT_EQ(netif_rx(hashed_frame(t0, 0x9000000 + (u32)i)), NET_RX_SUCCESS);
			EXPECT_EQ(skb_queue_len(&sd2->input_pkt_queue), 5u);
			// CPU 2 is kicked only after the device went, so the packets wait for it there.
			struct softnet_data *kicks = here->rps_ipi_list;
			here->rps_ipi_list = nullptr;
			local_bh_enable();
			gone(t0);
			EXPECT_EQ(skb_queue_len(&sd2->input_pkt_queue), 0u);
			EXPECT_EQ(sd2->input_queue_head, head + 5);
			local_irq_disable();
			net_rps_send_ipi(kicks);
			local_irq_enable();
		},
		3);
}

// A driver whose hardware takes flow filters: each steering request is answered with the
// next filter id and written down.
struct steer_request {
	u16 rxq;
	u32 flow_id;
};
std::vector<steer_request> steer_requests;
int next_filter = 7;

int drv_rx_flow_steer(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index, u32 flow_id)
{
	steer_requests.push_back({rxq_index, flow_id});
	return next_filter++;
}

void steer_setup(struct net_device *dev)
{
	drv_setup(dev);
	static struct net_device_ops ops = [] {
		struct net_device_ops o = *drv_ops();
		o.ndo_rx_flow_steer = drv_rx_flow_steer;
		return o;
	}();
	dev->netdev_ops = &ops;
}

TEST(Steering, TheHardwareIsAskedToSteerAFlowToTheQueueNearItsReader)
{
	const u32 hash = 0x77000010;
	sock_flow_entries(64);
	net_test::run_in_task(
		[&] {
			tx_script s;
			struct net_device *dev = alloc_netdev_mqs(sizeof(tx_script *), "t0", NET_NAME_USER, steer_setup, 1, 4);
			ASSERT_NE(dev, nullptr);
			*(tx_script **)netdev_priv(dev) = &s;
			dev_net_set(dev, &init_net);
			// Receive queue i interrupts CPU i.
			dev->rx_cpu_rmap = alloc_cpu_rmap(4, GFP_KERNEL);
			ASSERT_NE(dev->rx_cpu_rmap, nullptr);
			for (unsigned int q = 0; q < 4; q++) {
				EXPECT_EQ(cpu_rmap_add(dev->rx_cpu_rmap, &dev->_rx), (int)q);
				struct cpumask one;
				cpumask_clear(&one);
				cpumask_set_cpu(q, &one);
				EXPECT_EQ(cpu_rmap_update(dev->rx_cpu_rmap, (u16)q, &one), 0);
			}
			dev->features |= NETIF_F_NTUPLE;
			rtnl_lock();
			ASSERT_EQ(register_netdevice(dev), 0);
			memcpy(dev->dev_addr, dev_mac, ETH_ALEN);
			ASSERT_EQ(dev_open(dev, nullptr), 0);
			rtnl_unlock();
			dev->features |= NETIF_F_NTUPLE;
			for (unsigned int q = 0; q < 4; q++)
				ASSERT_EQ(store(store_rps_dev_flow_table_cnt, &dev->_rx[q], "16"), 2);
			catcher handler(0x88B5);
			handler.add();
			steer_requests.clear();
			rps_sock_flow_table->ents[hash & 63] = (hash & ~3u) | 2;
			local_bh_disable();
			struct sk_buff *skb = hashed_frame(dev, hash);
			skb_record_rx_queue(skb, 0);
			EXPECT_EQ(netif_rx(skb), NET_RX_SUCCESS);
			ASSERT_EQ(steer_requests.size(), 1u);
			EXPECT_EQ(steer_requests[0].rxq, 2);
			EXPECT_EQ(steer_requests[0].flow_id, hash & 15);
			// The flow's entry is now the one of the queue the hardware steers it to.
			struct rps_dev_flow *moved = &dev->_rx[2].rps_flow_table->flows[hash & 15];
			EXPECT_EQ(moved->cpu, 2);
			EXPECT_EQ(moved->filter, 7);
			EXPECT_EQ(moved->last_qtail, per_cpu(softnet_data, 2).input_queue_tail);
			EXPECT_EQ(dev->_rx[0].rps_flow_table->flows[hash & 15].cpu, 0xffff);
			// A packet that already came in on the reader's queue asks for nothing.
			skb = hashed_frame(dev, hash);
			skb_record_rx_queue(skb, 2);
			EXPECT_EQ(netif_rx(skb), NET_RX_SUCCESS);
			EXPECT_EQ(steer_requests.size(), 1u);
			local_bh_enable();

			// The filter may go once the flow has moved on, or stopped: the entry must still
			// hold it and the flow must have been seen within ten table lengths of packets.
			struct rps_dev_flow *f = moved;
			unsigned int head = per_cpu(softnet_data, 2).input_queue_head;
			struct {
				const char *what;
				u32 flow_id;
				u16 filter;
				u16 cpu;
				unsigned int behind; // how far the CPU's dequeued count is past the entry's
				bool expire;
			} rows[] = {
				{"recent", hash & 15, 7, 2, 0, false},
				{"149 behind", hash & 15, 7, 2, 149, false},
				{"150 behind", hash & 15, 7, 2, 150, true},
				{"another filter", hash & 15, 8, 2, 0, true},
				{"no CPU", hash & 15, 7, 0xffff, 0, true},
				{"beyond the table", 16, 7, 2, 0, true},
			};
			for (const auto &r : rows) {
				f->cpu = r.cpu;
				f->filter = 7;
				f->last_qtail = head - r.behind;
				EXPECT_EQ(rps_may_expire_flow(dev, 2, r.flow_id, r.filter), r.expire) << r.what;
			}
			handler.remove();
			rtnl_lock();
			unregister_netdevice(dev);
			rtnl_unlock();
			cpu_rmap_put(dev->rx_cpu_rmap);
			free_netdev(dev);
		},
		3);
	sock_flow_entries(0);
}

} // namespace
