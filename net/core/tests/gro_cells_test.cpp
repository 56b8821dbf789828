// GRO of Ethernet frames inside tunnels (the transparent-bridging offload), GRO cells and
// per-CPU destination caches.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"
#include "../../../kernel/locking/tests/sleepers.h"

#include <ombri/dst_cache.h>
#include <ombri/gro_cells.h>
#include <ombri/jiffies.h>
#include <ombri/net_core.h>
#include <ombri/percpu.h>

using namespace dp_test;

namespace {

// The inner offload: records where each packet's header was and how many held packets
// were still of its flow, and holds every packet.
struct inner_log {
	std::vector<unsigned int> offsets;
	std::vector<int> same;
	std::vector<int> completes;
} inner;

struct sk_buff *inner_receive(struct list_head *head, struct sk_buff *skb)
{
	struct sk_buff *p;
	int same = 0;
	list_for_each_entry(p, head, list)
		same += NAPI_GRO_CB(p)->same_flow;
	inner.offsets.push_back(skb_gro_offset(skb));
	inner.same.push_back(same);
	return nullptr;
}

int inner_complete(struct sk_buff *skb, int nhoff)
{
	inner.completes.push_back(nhoff);
	return 0;
}

int idle_poll(struct napi_struct *, int) { return 0; }

struct sk_buff *rx_frame_of(struct net_device *dev)
{
	struct sk_buff *skb = frame(eth_bytes(60), dev);
	skb->protocol = eth_type_trans(skb, dev);
	return skb;
}

// A tunnel frame: the outer header of type ETH_P_TEB, then `headers` inner Ethernet headers,
// all but the last again ETH_P_TEB, the last of type `last`; then 20 payload bytes.
struct sk_buff *teb_frame(struct net_device *dev, unsigned int headers, u16 last = 0x88B5, u8 src = 0x10,
			  unsigned int cut = 0)
{
	std::vector<u8> b = eth_bytes(14, ETH_P_TEB);
	for (unsigned int i = 0; i < headers; i++) {
		std::vector<u8> h = eth_bytes(14, i + 1 < headers ? ETH_P_TEB : last);
		h[11] = src;
		b.insert(b.end(), h.begin(), h.end());
	}
	b.resize(b.size() + 20 - cut, 0x33);
	struct sk_buff *skb = frame(b, dev);
	skb->protocol = eth_type_trans(skb, dev);
	skb->hash = 0;
	return skb;
}

TEST(EthernetGro, InnerHeadersSplitFlowsAndNestingIsBounded)
{
	net_test::run_in_task([] {
		// Start-up registered the offload for tunnelled Ethernet.
		struct packet_offload *teb = gro_find_receive_by_type(cpu_to_be16(ETH_P_TEB));
		ASSERT_NE(teb, nullptr);
		EXPECT_EQ(teb->priority, 10);
		EXPECT_EQ(teb->callbacks.gro_receive, eth_gro_receive);
		EXPECT_EQ(gro_find_complete_by_type(cpu_to_be16(ETH_P_TEB)), teb);

		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		t0->features |= NETIF_F_GRO;
		struct napi_struct napi = {};
		netif_napi_add(t0, &napi, idle_poll, NAPI_POLL_WEIGHT);
		struct packet_offload po = {};
		po.type = cpu_to_be16(0x88B5);
		po.callbacks.gro_receive = inner_receive;
		po.callbacks.gro_complete = inner_complete;
		dev_add_offload(&po);
		catcher tunnel(ETH_P_TEB);
		tunnel.add();
		inner = {};
		local_bh_disable();
		struct {
			const char *what;
			struct sk_buff *skb;
			gro_result_t rc;
			int same; // held packets of its flow the inner offload saw; -1: not reached
		} rows[] = {
			{"first", teb_frame(t0, 1), GRO_HELD, 0},
			{"same inner header", teb_frame(t0, 1), GRO_HELD, 1},
			{"other inner source", teb_frame(t0, 1, 0x88B5, 0x20), GRO_HELD, 0},
			{"inner type without offload", teb_frame(t0, 1, 0x88B6), GRO_NORMAL, -1},
			{"inner header cut short", teb_frame(t0, 1, 0x88B5, 0x10, 30), GRO_NORMAL, -1},
			{"14 nested headers", teb_frame(t0, 14), GRO_HELD, 0},
			{"15 nested headers", teb_frame(t0, 15), GRO_NORMAL, -1},
		};
		for (const auto &r : rows) {
			size_t calls = inner.offsets.size();
			EXPECT_EQ(napi_gro_receive(&napi, r.skb), r.rc) << r.what;
			if (r.same < 0) {
				EXPECT_EQ(inner.offsets.size(), calls) << r.what;
				continue;
			}
			ASSERT_EQ(inner.offsets.size(), calls + 1) << r.what;
			EXPECT_EQ(inner.same.back(), r.same) << r.what;
		}
		// The inner header is read past the outer one and every nested one.
		EXPECT_EQ(inner.offsets[0], 14u);
		EXPECT_EQ(inner.offsets.back(), 14u * 14);
		napi_gro_flush(&napi, false);
		gro_normal_list(&napi);
		local_bh_enable();
		EXPECT_EQ(tunnel.devs.size(), 7u);

		// Completion hands the inner protocol the offset after the inner header.
		struct sk_buff *skb = teb_frame(t0, 1);
		skb->encapsulation = 1;
		EXPECT_EQ(eth_gro_complete(skb, 0), 0);
		EXPECT_EQ(inner.completes, (std::vector<int>{14}));
		EXPECT_EQ(skb->inner_mac_header, (u16)(skb->data - skb->head));
		kfree_skb(skb);
		skb = teb_frame(t0, 1, 0x88B6);
		EXPECT_EQ(eth_gro_complete(skb, 0), -ENOSYS);
		kfree_skb(skb);

		netif_napi_del(&napi);
		dev_remove_offload(&po);
		tunnel.remove();
		gone(t0);
	});
}

TEST(GroCells, ADownDeviceDropsAndACellHoldsOneMoreThanTheBacklogLimit)
{
	net_test::run_in_task(
		[] {
			tx_script s;
			struct net_device *t0 = up_device("t0", &s);
			t0->features |= NETIF_F_GRO;
			struct gro_cells cells = {};
			ASSERT_EQ(gro_cells_init(&cells, t0), 0);
			catcher handler(0x88B5);
			handler.add();
			std::vector<struct sk_buff *> frames;
			for (int i = 0; i < 1002; i++)
				frames.push_back(frame(eth_bytes(60), t0));
			for (struct sk_buff *skb : frames)
				skb->protocol = eth_type_trans(skb, t0);
			local_bh_disable();
			int accepted = 0;
			for (int i = 0; i < 1001; i++)
				accepted += gro_cells_receive(&cells, frames[i]) == NET_RX_SUCCESS;
			EXPECT_EQ(accepted, 1001);
			EXPECT_EQ(atomic_long_read(&t0->rx_dropped), 0);
			EXPECT_EQ(gro_cells_receive(&cells, frames[1001]), NET_RX_DROP);
			EXPECT_EQ(atomic_long_read(&t0->rx_dropped), 1);
			EXPECT_EQ(skb_queue_len(&this_cpu_ptr(cells.cells)->queue), 1001u);
			// The cell's context was scheduled by the first packet and drains them all.
			local_bh_enable();
			EXPECT_EQ(handler.devs.size(), 1001u);
			// A clone goes the plain way, through the backlog.
			struct sk_buff *orig = rx_frame_of(t0);
			struct sk_buff *clone = skb_clone(orig, GFP_KERNEL);
			local_bh_disable();
			unsigned int backlog = skb_queue_len(&per_cpu(softnet_data, 2).input_pkt_queue);
			EXPECT_EQ(gro_cells_receive(&cells, clone), NET_RX_SUCCESS);
			EXPECT_EQ(skb_queue_len(&per_cpu(softnet_data, 2).input_pkt_queue), backlog + 1);
			local_bh_enable();
			kfree_skb(orig);
			EXPECT_EQ(handler.devs.size(), 1002u);
			rtnl_lock();
			dev_close(t0);
			rtnl_unlock();
			EXPECT_EQ(gro_cells_receive(&cells, rx_frame_of(t0)), NET_RX_DROP);
			EXPECT_EQ(atomic_long_read(&t0->rx_dropped), 2);
			gro_cells_destroy(&cells);
			EXPECT_EQ(cells.cells, nullptr);
			gro_cells_destroy(&cells);
			handler.remove();
			gone(t0);
		},
		2);
}

// A route whose check answer and frees the test counts.
struct test_route {
	struct dst_entry dst = {};
	bool valid = true;
	int freed = 0;
	std::vector<u32> cookies;
	static struct dst_entry *check(struct dst_entry *dst, u32 cookie)
	{
		auto *r = (test_route *)dst;
		r->cookies.push_back(cookie);
		return r->valid ? dst : nullptr;
	}
	test_route()
	{
		static struct dst_ops ops = {.check = check};
		atomic_set(&dst.__refcnt, 1);
		dst.ops = &ops;
	}
	int refs() { return atomic_read(&dst.__refcnt); }
};

TEST(DstCache, EntriesMissAfterAResetAndWhenTheirRouteFailsItsCheck)
{
	net_test::run_in_task([] {
		struct dst_cache cache = {};
		// Without records nothing is cached and nothing breaks.
		__be32 saddr = 0;
		test_route r;
		EXPECT_EQ(dst_cache_get(&cache), nullptr);
		dst_cache_set_ip4(&cache, &r.dst, 1);
		EXPECT_EQ(r.refs(), 1);
		dst_cache_destroy(&cache);

		ASSERT_EQ(dst_cache_init(&cache, GFP_KERNEL), 0);
		// An entry is good only if its miss came after the last reset.
		jiffies_advance(1);
		EXPECT_EQ(dst_cache_get_ip4(&cache, &saddr), nullptr);
		dst_cache_set_ip4(&cache, &r.dst, cpu_to_be32(0x0a000001));
		EXPECT_EQ(r.refs(), 2);
		EXPECT_EQ(dst_cache_get_ip4(&cache, &saddr), &r.dst);
		EXPECT_EQ(saddr, cpu_to_be32(0x0a000001));
		EXPECT_EQ(r.refs(), 3);
		dst_release(&r.dst);
		dst_cache_reset(&cache);
		EXPECT_EQ(dst_cache_get(&cache), nullptr);
		EXPECT_EQ(r.refs(), 1);

		// An obsolete route is asked with the cookie stored with it.
		jiffies_advance(1);
		EXPECT_EQ(dst_cache_get(&cache), nullptr);
		struct in6_addr a6 = {}, got6 = {};
		a6.s6_addr[15] = 7;
		dst_cache_set_ip6(&cache, &r.dst, &a6);
		r.dst.obsolete = -1;
		EXPECT_EQ(dst_cache_get_ip6(&cache, &got6), &r.dst);
		EXPECT_EQ(got6.s6_addr[15], 7);
		dst_release(&r.dst);
		r.valid = false;
		EXPECT_EQ(dst_cache_get(&cache), nullptr);
		EXPECT_EQ(r.cookies, (std::vector<u32>{0, 0}));
		EXPECT_EQ(r.refs(), 1);

		// Destroying the cache lets go of what it holds.
		jiffies_advance(1);
		r.dst.obsolete = 0;
		EXPECT_EQ(dst_cache_get(&cache), nullptr);
		dst_cache_set_ip4(&cache, &r.dst, 0);
		EXPECT_EQ(r.refs(), 2);
		dst_cache_destroy(&cache);
		EXPECT_EQ(r.refs(), 1);
		EXPECT_EQ(r.freed, 0);
	});
}

} // namespace
