// Destination entries of a test family: the reference drop and its underflow report, the
// family's live-entry counter, allocation against a collection policy that cannot make
// room, the move off a dying device, metrics copy-on-write when another CPU copied first,
// metadata destinations and transform bundles.
#include <gtest/gtest.h>

#include "dev_datapath_fixture.h"

#include <ombri/dst.h>
#include <ombri/dst_metadata.h>
#include <ombri/netdev_datapath.h>
#include <ombri/rcupdate.h>
#include <ombri/slab.h>

namespace {

using namespace dp_test;

struct test_rt {
	struct xfrm_dst x; // a route record begins with its entry (a bundle's with the child after)
	int tag;
};

struct family {
	static inline int destroyed;
	static inline int gc_calls;
	static inline int gc_result;
	static inline std::vector<struct net_device *> ifdown_devs;
	struct dst_ops ops = {};
	family()
	{
		destroyed = gc_calls = gc_result = 0;
		ifdown_devs.clear();
		ops.family = AF_INET;
		ops.kmem_cachep = kmem_cache_create("test_dst_cache", sizeof(test_rt), 0, 0, nullptr);
		ops.destroy = [](struct dst_entry *) { destroyed++; };
		ops.ifdown = [](struct dst_entry *, struct net_device *dev, int how) {
			EXPECT_EQ(how, 1);
			ifdown_devs.push_back(dev);
		};
		EXPECT_EQ(dst_entries_init(&ops), 0);
	}
	~family()
	{
		rcu_barrier();
		dst_entries_destroy(&ops);
		kmem_cache_destroy(ops.kmem_cachep);
	}
	long count() { return (long)percpu_counter_sum(&ops.pcpuc_entries); }
	struct dst_entry *alloc(unsigned short flags = 0, struct net_device *dev = nullptr)
	{
		return (struct dst_entry *)dst_alloc(&ops, dev, 1, DST_OBSOLETE_NONE, flags);
	}
};

std::string log_of(std::function<void()> fn)
{
	testing::internal::CaptureStderr();
	fn();
	return console_text::without_prefixes(testing::internal::GetCapturedStderr());
}

struct sk_buff *packet_of(struct net_device *dev) { return frame(eth_bytes(60), dev); }

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1))
		n++;
	return n;
}

TEST(Dst, ReleaseAtZeroReportsAndFreesNothing)
{
	net_test::run_in_task([] {
		family f;
		dst_release(nullptr);
		dst_release_immediate(nullptr);
		struct dst_entry *d = f.alloc();
		ASSERT_NE(d, nullptr);
		atomic_set(&d->__refcnt, 0);
		std::string first = log_of([&] { dst_release(d); });
		EXPECT_EQ(count_of(first, "dst_release underflow"), 1u) << first;
		char line[64];
		snprintf(line, sizeof(line), "dst_release: dst:%p refcnt:-1\n", (void *)d);
		EXPECT_NE(first.find(line), std::string::npos) << first;
		EXPECT_EQ(atomic_read(&d->__refcnt), -1);
		// The warning is once per call site; the entry is still there.
		atomic_set(&d->__refcnt, 0);
		std::string second = log_of([&] { dst_release(d); });
		EXPECT_EQ(count_of(second, "dst_release underflow"), 0u) << second;
		rcu_barrier();
		EXPECT_EQ(family::destroyed, 0);
		EXPECT_EQ(f.count(), 1);
		atomic_set(&d->__refcnt, 1);
		dst_release(d);
		rcu_barrier();
		EXPECT_EQ(family::destroyed, 1) << "the last reference frees after the grace period";
		EXPECT_EQ(f.count(), 0);
	});
}

TEST(Dst, NoCountEntriesLeaveTheFamilyCounterAlone)
{
	net_test::run_in_task([] {
		family f;
		struct row {
			unsigned short flags;
			long while_alive;
		} const rows[] = {{0, 1}, {DST_NOCOUNT, 0}, {DST_HOST, 1}, {DST_NOCOUNT | DST_HOST, 0}};
		for (auto &r : rows) {
			struct dst_entry *d = f.alloc(r.flags);
			ASSERT_NE(d, nullptr);
			EXPECT_EQ(f.count(), r.while_alive) << r.flags;
			dst_release_immediate(d);
			EXPECT_EQ(f.count(), 0) << r.flags;
		}
		EXPECT_EQ(family::destroyed, 4);
	});
}

TEST(Dst, AllocationFailsWhenCollectionCannotMakeRoom)
{
	net_test::run_in_task([] {
		family f;
		f.ops.gc_thresh = 4;
		f.ops.gc = [](struct dst_ops *) {
			family::gc_calls++;
			return family::gc_result;
		};
		struct row {
			long live;
			int gc_result;
			bool allocated;
			int gc_calls;
		} const rows[] = {
			{4, 1, true, 0},  // at the threshold: no collection
			{5, 1, false, 1}, // above it, nothing freed: full
			{5, 0, true, 1},  // above it, room made
		};
		for (auto &r : rows) {
			family::gc_calls = 0;
			family::gc_result = r.gc_result;
			percpu_counter_set(&f.ops.pcpuc_entries, r.live);
			std::string log;
			struct dst_entry *d = nullptr;
			log = log_of([&] { d = f.alloc(); });
			EXPECT_EQ(d != nullptr, r.allocated) << r.live << " " << r.gc_result;
			EXPECT_EQ(family::gc_calls, r.gc_calls) << r.live;
			EXPECT_EQ(count_of(log, "Route cache is full: consider increasing sysctl net.ipv[4|6].route.max_size.\n"),
				  r.allocated ? 0u : 1u)
				<< log;
			EXPECT_EQ(f.count(), r.live + (r.allocated ? 1 : 0)) << "a refused entry is not counted";
			if (d)
				dst_release_immediate(d);
		}
		percpu_counter_set(&f.ops.pcpuc_entries, 0);
	});
}

TEST(Dst, DevPutMovesTheEntryToTheBlackholeDevice)
{
	net_test::run_in_task([] {
		family f;
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		int refs = netdev_refcnt_read(t0);
		int bh_refs = netdev_refcnt_read(blackhole_netdev);
		struct dst_entry *d = f.alloc(0, t0);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(netdev_refcnt_read(t0), refs + 1);
		d->input = [](struct sk_buff *skb) {
			kfree_skb(skb);
			return 7;
		};
		dst_dev_put(d);
		EXPECT_EQ(d->obsolete, DST_OBSOLETE_DEAD);
		EXPECT_EQ(d->dev, blackhole_netdev);
		EXPECT_EQ(d->input, dst_discard);
		EXPECT_EQ(d->output, dst_discard_out);
		EXPECT_EQ(family::ifdown_devs, std::vector<struct net_device *>{t0});
		EXPECT_EQ(netdev_refcnt_read(t0), refs) << "the old device's reference is dropped";
		EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs + 1);
		EXPECT_EQ(d->input(packet_of(t0)), 0);
		dst_release_immediate(d);
		EXPECT_EQ(netdev_refcnt_read(blackhole_netdev), bh_refs);
		gone(t0);
	});
}

TEST(Dst, MetricsCopyOnWriteHasOneWinner)
{
	net_test::run_in_task([] {
		family f;
		struct dst_entry *d = f.alloc();
		ASSERT_NE(d, nullptr);
		unsigned long shared = d->_metrics;
		EXPECT_TRUE(shared & DST_METRICS_READ_ONLY);
		// The first CPU copies the shared array.
		u32 *mine = dst_cow_metrics_generic(d, shared);
		ASSERT_NE(mine, nullptr);
		EXPECT_EQ(d->_metrics, (unsigned long)mine);
		mine[RTAX_MTU - 1] = 1400;
		// A second CPU that read the word before the first wrote it gets the same array.
		u32 *theirs = dst_cow_metrics_generic(d, shared);
		EXPECT_EQ(theirs, mine);
		EXPECT_EQ(theirs[RTAX_MTU - 1], 1400u);
		__dst_destroy_metrics_generic(d, d->_metrics);
		EXPECT_EQ(d->_metrics, (unsigned long)&dst_default_metrics | DST_METRICS_READ_ONLY);

		// A winner that installed a read-only array leaves the loser nothing to write.
		static struct dst_metrics other = {{}, ATOMIC_INIT(1)};
		d->_metrics = (unsigned long)&other | DST_METRICS_READ_ONLY;
		EXPECT_EQ(dst_cow_metrics_generic(d, shared), nullptr);

		// Copying away from a counted array drops the entry's count on it.
		struct dst_metrics *counted = (struct dst_metrics *)kzalloc(sizeof(*counted), GFP_KERNEL);
		atomic_set(&counted->refcnt, 2);
		counted->metrics[RTAX_WINDOW - 1] = 9;
		unsigned long word = (unsigned long)counted | DST_METRICS_REFCOUNTED | DST_METRICS_READ_ONLY;
		d->_metrics = word;
		u32 *copy = dst_cow_metrics_generic(d, word);
		ASSERT_NE(copy, nullptr);
		EXPECT_EQ(copy[RTAX_WINDOW - 1], 9u);
		EXPECT_EQ(atomic_read(&counted->refcnt), 1);
		kfree(counted);
		__dst_destroy_metrics_generic(d, d->_metrics);
		dst_release_immediate(d);
	});
}

TEST(Dst, MetadataHandlersDropAndWarnOnce)
{
	net_test::run_in_task([] {
		tx_script s;
		struct net_device *t0 = up_device("t0", &s);
		struct metadata_dst *md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
		ASSERT_NE(md, nullptr);
		EXPECT_EQ(md->dst.flags, DST_METADATA | DST_NOCOUNT);
		EXPECT_EQ(atomic_read(&md->dst.__refcnt), 1);
		std::string log = log_of([&] {
			for (int i = 0; i < 2; i++) {
				EXPECT_EQ(md->dst.input(packet_of(t0)), 0);
				EXPECT_EQ(md->dst.output(&init_net, nullptr, packet_of(t0)), 0);
			}
		});
		EXPECT_EQ(count_of(log, "Attempting to call input on metadata dst"), 1u) << log;
		EXPECT_EQ(count_of(log, "Attempting to call output on metadata dst"), 1u) << log;
		dst_release_immediate(&md->dst);

		struct metadata_dst __percpu *set = metadata_dst_alloc_percpu(0, METADATA_HW_PORT_MUX, GFP_KERNEL);
		ASSERT_NE(set, nullptr);
		int cpu;
		for_each_possible_cpu(cpu) {
			EXPECT_EQ(per_cpu_ptr(set, cpu)->type, METADATA_HW_PORT_MUX) << cpu;
			EXPECT_EQ(per_cpu_ptr(set, cpu)->u.port_info.port_id, 0u) << cpu;
		}
		metadata_dst_free_percpu(set);
		gone(t0);
	});
}

TEST(Dst, BundleReleaseUnwindsOneLevel)
{
	net_test::run_in_task([] {
		family f;
		struct dst_entry *child = f.alloc();
		struct dst_entry *grandchild = f.alloc();
		struct dst_entry *bundle = f.alloc();
		ASSERT_TRUE(child && grandchild && bundle);
		static int state;
		bundle->xfrm = (struct xfrm_state *)&state;
		container_of(bundle, struct xfrm_dst, dst)->child = child;
		child->xfrm = (struct xfrm_state *)&state;
		container_of(child, struct xfrm_dst, dst)->child = grandchild;
		atomic_set(&grandchild->__refcnt, 2);
		dst_release_immediate(bundle);
		EXPECT_EQ(family::destroyed, 2) << "the bundle and its only-held child";
		EXPECT_EQ(atomic_read(&grandchild->__refcnt), 1);
		dst_release_immediate(grandchild);
		EXPECT_EQ(family::destroyed, 3);
		EXPECT_EQ(f.count(), 0);
	});
}

} // namespace
