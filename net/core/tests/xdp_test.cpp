// XDP queue records and memory models: registration's state checks, the memory types this
// build supports, allocator ids handed out cyclically and reused from the lowest free one,
// and the copy of a zero-copy buffer into a frame of one page.
#include <string>
#include <vector>

#include "dev_fixture.h"

#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <ombri/xdp.h>

namespace {

using namespace dev_test;

// Drives the XDP registration calls through a driver's life: a queue record is registered, given a
// memory model, used and unregistered, on a device made for each test. counting_zca acts as a
// driver's zero-copy allocator and records each handle given back; its free callback casts the
// allocator pointer back to the whole object, which works because zca is the first member. Ids
// return to the pool from an RCU callback, so the tests that take ids call rcu_barrier after
// unregistering.
struct counting_zca {
	struct zero_copy_allocator zca = {};
	std::vector<unsigned long> freed;
	static void free(struct zero_copy_allocator *z, unsigned long handle)
	{
		((counting_zca *)z)->freed.push_back(handle);
	}
	counting_zca() { zca.free = free; }
};

TEST(Xdp, QueueStates)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = new_device("t0", &s);
		struct xdp_rxq_info rxq = {};
		EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 3), 0);
		EXPECT_TRUE(xdp_rxq_info_is_reg(&rxq));
		// A leftover type is planted so that the second registration can be seen to clear it.
		rxq.mem.type = MEM_TYPE_PAGE_ORDER0;
		std::string out = vfs_test::captured([&] { EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 4), 0); });
		EXPECT_NE(out.find("Missing unregister, handled but fix driver"), std::string::npos) << out;
		EXPECT_EQ(rxq.queue_index, 4u);
		EXPECT_EQ(rxq.mem.type, 0u);
		EXPECT_EQ(xdp_rxq_info_reg(&rxq, nullptr, 0), -ENODEV);
		struct xdp_rxq_info unused = {};
		xdp_rxq_info_unused(&unused);
		out = vfs_test::captured([&] { xdp_rxq_info_unreg(&unused); });
		EXPECT_EQ(out, "");
		EXPECT_EQ(xdp_rxq_info_reg(&unused, dev, 0), -EINVAL);
		// The failed call above had already unregistered the record before it looked at the
		// device, so this registration starts from the unregistered state and succeeds without a
		// warning.
		EXPECT_EQ(xdp_rxq_info_reg(&rxq, dev, 0), 0);
		const struct {
			enum xdp_mem_type type;
			bool allocator;
			int err;
		} cases[] = {
			{MEM_TYPE_PAGE_POOL, true, -EOPNOTSUPP}, {MEM_TYPE_MAX, false, -EOPNOTSUPP},
			{MEM_TYPE_ZERO_COPY, false, -EINVAL},    {MEM_TYPE_PAGE_POOL, false, -EOPNOTSUPP},
			{MEM_TYPE_PAGE_ORDER0, false, 0},        {MEM_TYPE_PAGE_SHARED, false, 0},
		};
		counting_zca z;
		for (const auto &c : cases)
			EXPECT_EQ(xdp_rxq_info_reg_mem_model(&rxq, c.type, c.allocator ? &z.zca : nullptr), c.err) << c.type;
		xdp_rxq_info_unreg(&rxq);
		EXPECT_FALSE(xdp_rxq_info_is_reg(&rxq));
		EXPECT_EQ(rxq.dev, nullptr);
		free_netdev(dev);
	});
}

TEST(Xdp, AllocatorIdsWrapToTheLowestFree)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = new_device("t0", &s);
		counting_zca z;
		// Ids run from 1 to MEM_ID_MAX - 1, that is 0xFFFE - 1 = 65533, so this many queues use up
		// the pool.
		constexpr int kIds = 65533;
		std::vector<struct xdp_rxq_info> q(kIds + 1);
		int first = -1;
		for (int i = 0; i < kIds; i++) {
			ASSERT_EQ(xdp_rxq_info_reg(&q[i], dev, (u32)i), 0);
			int err = xdp_rxq_info_reg_mem_model(&q[i], MEM_TYPE_ZERO_COPY, &z.zca);
			if (err == -ENOSPC) {
				// Ids left over from the queues of earlier tests are all returned by now.
				FAIL() << "ran out at " << i;
			}
			ASSERT_EQ(err, 0) << i;
			if (first < 0)
				first = (int)q[i].mem.id;
		}
		// The last id handed out is 65,533, whatever the first was; none is left.
		EXPECT_EQ(q[kIds - 1].mem.id, 65533u);
		ASSERT_EQ(xdp_rxq_info_reg(&q[kIds], dev, 0), 0);
		// This failure also leaves the search position at 1, which is why the lower of the two
		// freed ids is found first below.
		EXPECT_EQ(xdp_rxq_info_reg_mem_model(&q[kIds], MEM_TYPE_ZERO_COPY, &z.zca), -ENOSPC);
		// Two ids come free: the next ones are the lower, then the higher.
		u32 low = q[9].mem.id, high = q[99].mem.id;
		xdp_rxq_info_unreg(&q[99]);
		xdp_rxq_info_unreg(&q[9]);
		// Unregistering just schedules the release; the ids are back in the pool once the
		// callbacks have run.
		rcu_barrier();
		ASSERT_EQ(xdp_rxq_info_reg_mem_model(&q[kIds], MEM_TYPE_ZERO_COPY, &z.zca), 0);
		EXPECT_EQ(q[kIds].mem.id, low);
		ASSERT_EQ(xdp_rxq_info_reg(&q[9], dev, 9), 0);
		ASSERT_EQ(xdp_rxq_info_reg_mem_model(&q[9], MEM_TYPE_ZERO_COPY, &z.zca), 0);
		EXPECT_EQ(q[9].mem.id, high);
		// Queue 99 is skipped because it was unregistered above and not registered again; a second
		// unregister would warn.
		for (int i = 0; i <= kIds; i++)
			if (i != 99)
				xdp_rxq_info_unreg(&q[i]);
		rcu_barrier();
		free_netdev(dev);
	});
}

TEST(Xdp, ZeroCopyBuffersBecomeFramesOfOnePage)
{
	net_test::run_in_task([] {
		script s;
		struct net_device *dev = new_device("t0", &s);
		counting_zca z;
		struct xdp_rxq_info rxq = {};
		ASSERT_EQ(xdp_rxq_info_reg(&rxq, dev, 0), 0);
		ASSERT_EQ(xdp_rxq_info_reg_mem_model(&rxq, MEM_TYPE_ZERO_COPY, &z.zca), 0);
		std::vector<unsigned char> umem(8192);
		for (size_t i = 0; i < umem.size(); i++)
			umem[i] = (unsigned char)(i * 7);
		// The frame header takes 32 bytes of the 4096-byte page, leaving 4064 for metadata and
		// data together: 32 + 4032 fits, 32 + 4033 does not.
		const struct {
			size_t meta, data;
			bool converts;
		} cases[] = {{0, 4064, true}, {0, 4065, false}, {32, 4032, true}, {32, 4033, false}, {0, 0, true}};
		unsigned long handle = 100;
		for (const auto &c : cases) {
			struct xdp_buff xdp = {};
			xdp.data_hard_start = umem.data();
			xdp.data_meta = umem.data() + 256;
			xdp.data = (char *)xdp.data_meta + c.meta;
			xdp.data_end = (char *)xdp.data + c.data;
			if (!c.meta)
				xdp.data_meta = (char *)xdp.data + 1; // no metadata
			xdp.rxq = &rxq;
			xdp.handle = ++handle;
			z.freed.clear();
			struct xdp_frame *f = xdp_convert_zc_to_xdp_frame(&xdp);
			EXPECT_EQ(f != nullptr, c.converts) << c.meta << "+" << c.data;
			// A refused buffer still belongs to the caller, so its handle must not have been
			// freed.
			if (!f) {
				EXPECT_TRUE(z.freed.empty());
				continue;
			}
			EXPECT_EQ(z.freed, (std::vector<unsigned long>{handle}));
			EXPECT_EQ(f->len, c.data);
			EXPECT_EQ(f->metasize, c.meta);
			EXPECT_EQ(f->headroom, 0);
			EXPECT_EQ(f->mem.type, (u32)MEM_TYPE_PAGE_ORDER0);
			EXPECT_EQ((char *)f->data, (char *)f + 32 + c.meta);
			EXPECT_EQ(memcmp(f->data, xdp.data, c.data), 0);
			xdp_return_frame(f);
		}
		xdp_rxq_info_unreg(&rxq);
		rcu_barrier();
		free_netdev(dev);
	});
}

} // namespace
