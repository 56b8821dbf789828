// Virtqueues against a device side written from the standard's ring layouts
// (vring_device.h): what the driver writes is read back at its byte offsets, what the
// device answers (also the impossible) comes back through the queue's operations.
#include <gtest/gtest.h>

// Before the kernel headers, which rename the C library's signal calls.
#include "store_watch.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../../../mm/tests/page_alloc_fixture.h"
#include "vring_device.h"

#include <ombri/dma-mapping.h>
#include <ombri/errno.h>
#include <ombri/scatterlist.h>
#include <ombri/slab.h>
#include <ombri/virtio.h>
#include <ombri/virtio_config.h>
#include <ombri/virtio_ring.h>

namespace {

using namespace vring_model;

std::string captured(const std::function<void()> &fn)
{
	testing::internal::CaptureStderr();
	fn();
	return testing::internal::GetCapturedStderr();
}

// The parent's DMA layer: bus address = physical address, coherent allocations refused
// above a size, and every mapping counted so that a case sees them all undone.
struct counting_dma {
	static inline size_t alloc_limit = SIZE_MAX;
	static inline long live_maps = 0;
	static void *alloc(struct device *, size_t size, dma_addr_t *handle, gfp_t gfp, unsigned long)
	{
		if (size > alloc_limit)
			return nullptr;
		void *p = alloc_pages_exact(PAGE_ALIGN(size), gfp | __GFP_ZERO);
		if (p)
			*handle = virt_to_phys(p);
		return p;
	}
	static void free(struct device *, size_t size, void *vaddr, dma_addr_t, unsigned long)
	{
		free_pages_exact(vaddr, PAGE_ALIGN(size));
	}
	static dma_addr_t map_page(struct device *, struct page *page, unsigned long offset, size_t, enum dma_data_direction,
				   unsigned long)
	{
		live_maps++;
		return virt_to_phys(page_address(page)) + offset;
	}
	static void unmap_page(struct device *, dma_addr_t, size_t, enum dma_data_direction, unsigned long)
	{
		live_maps--;
	}
	static const struct dma_map_ops ops;
};
const struct dma_map_ops counting_dma::ops = {
	.alloc = counting_dma::alloc,
	.free = counting_dma::free,
	.map_page = counting_dma::map_page,
	.unmap_page = counting_dma::unmap_page,
};

class VringTest : public page_alloc_test::slab_boot {
protected:
	struct device parent = {};
	u64 parent_mask = ~0ULL;
	struct virtio_device vdev = {};
	static inline int notifies;
	std::vector<struct virtqueue *> vqs;

	void SetUp() override
	{
		slab_boot::SetUp();
		notifies = 0;
		counting_dma::alloc_limit = SIZE_MAX;
		counting_dma::live_maps = 0;
		parent.init_name = "vring-parent";
		parent.dma_mask = &parent_mask;
		parent.coherent_dma_mask = ~0ULL;
		parent.dma_coherent = true;
		parent.dma_ops = &counting_dma::ops;
		vdev.dev.init_name = "virtio-test";
		vdev.dev.parent = &parent;
		INIT_LIST_HEAD(&vdev.vqs);
	}
	void TearDown() override
	{
		for (struct virtqueue *vq : vqs)
			vring_del_virtqueue(vq);
		EXPECT_TRUE(list_empty(&vdev.vqs));
		slab_boot::TearDown();
	}
	static bool notify(struct virtqueue *)
	{
		notifies++;
		return true;
	}
	static void callback(struct virtqueue *) {}
	void features(std::initializer_list<unsigned int> bits)
	{
		vdev.features = 0;
		for (unsigned int b : bits)
			vdev.features |= 1ULL << b;
	}
	struct virtqueue *create(unsigned int num, bool may_reduce = false, unsigned int align = 4096)
	{
		struct virtqueue *vq =
			vring_create_virtqueue(0, num, align, &vdev, true, may_reduce, false, notify, callback, "vq0");
		if (vq)
			vqs.push_back(vq);
		return vq;
	}
	void destroy(struct virtqueue *vq)
	{
		vring_del_virtqueue(vq);
		vqs.erase(std::find(vqs.begin(), vqs.end(), vq));
	}
	split_device split_side(struct virtqueue *vq)
	{
		return split_device(virtqueue_get_desc_addr(vq), virtqueue_get_avail_addr(vq), virtqueue_get_used_addr(vq),
				    virtqueue_get_vring_size(vq), virtio_has_feature(&vdev, VIRTIO_RING_F_EVENT_IDX));
	}
	packed_device packed_side(struct virtqueue *vq)
	{
		return packed_device(virtqueue_get_desc_addr(vq), virtqueue_get_avail_addr(vq), virtqueue_get_used_addr(vq),
				     virtqueue_get_vring_size(vq));
	}
};

// A buffer of out bytes the device reads and in bytes it writes, in pieces of the given
// sizes; the token is the buffer itself.
struct buffer {
	std::vector<std::vector<uint8_t>> out, in;
	struct scatterlist sg[16];
	struct scatterlist *lists[2];
	uint8_t *mem = nullptr;
	buffer(std::initializer_list<unsigned int> outs, std::initializer_list<unsigned int> ins)
	{
		size_t total = 0;
		for (unsigned int n : outs)
			total += n;
		for (unsigned int n : ins)
			total += n;
		mem = (uint8_t *)kmalloc(total ? total : 1, GFP_KERNEL);
		unsigned int i = 0;
		uint8_t *p = mem;
		sg_init_table(sg, (unsigned int)(outs.size() + ins.size()));
		for (unsigned int n : outs) {
			memset(p, 0xa0 + i, n);
			sg_set_buf(&sg[i++], p, n);
			p += n;
		}
		for (unsigned int n : ins) {
			memset(p, 0, n);
			sg_set_buf(&sg[i++], p, n);
			p += n;
		}
		n_out = (unsigned int)outs.size();
		n_in = (unsigned int)ins.size();
	}
	~buffer() { kfree(mem); }
	unsigned int n_out, n_in;
	// The lists split at the first writable entry.
	int add(struct virtqueue *vq, void *token = nullptr)
	{
		unsigned int nl = 0;
		if (n_out) {
			sg_mark_end(&sg[n_out - 1]);
			lists[nl++] = &sg[0];
		}
		if (n_in) {
			sg_mark_end(&sg[n_out + n_in - 1]);
			lists[nl++] = &sg[n_out];
		}
		return virtqueue_add_sgs(vq, lists, n_out ? 1 : 0, n_in ? 1 : 0, token ? token : this, GFP_KERNEL);
	}
};

TEST_F(VringTest, SplitLayoutAtTheByte)
{
	EXPECT_EQ(vring_size(256, 4096), 10246u);
	features({VIRTIO_F_VERSION_1});
	struct virtqueue *vq = create(256);
	ASSERT_NE(vq, nullptr);
	EXPECT_EQ(virtqueue_get_avail_addr(vq) - virtqueue_get_desc_addr(vq), 4096u);
	EXPECT_EQ(virtqueue_get_used_addr(vq) - virtqueue_get_desc_addr(vq), 8192u);
	buffer b({16}, {512, 1});
	ASSERT_EQ(b.add(vq), 0);
	EXPECT_EQ(vq->num_free, 253u);
	split_device dev = split_side(vq);
	// Descriptors 0, 1, 2 chained: le64 address, le32 length, le16 flags, le16 next.
	const uint8_t *d = dev.desc_at(0);
	EXPECT_EQ(ld64(d), virt_to_phys(b.mem));
	EXPECT_EQ(ld32(d + 8), 16u);
	EXPECT_EQ(ld16(d + 12), F_NEXT);
	EXPECT_EQ(ld16(d + 14), 1u);
	EXPECT_EQ(ld64(dev.desc_at(1)), virt_to_phys(b.mem + 16));
	EXPECT_EQ(ld16(dev.desc_at(1) + 12), F_NEXT | F_WRITE);
	EXPECT_EQ(ld16(dev.desc_at(1) + 14), 2u);
	EXPECT_EQ(ld32(dev.desc_at(2) + 8), 1u);
	EXPECT_EQ(ld16(dev.desc_at(2) + 12), F_WRITE);
	EXPECT_EQ(dev.avail_idx(), 1u);
	EXPECT_EQ(ld16(dev.avail + 4), 0u);
	EXPECT_TRUE(virtqueue_kick(vq));
	EXPECT_EQ(notifies, 1);

	chain c;
	ASSERT_TRUE(dev.pop(c));
	ASSERT_EQ(c.segs.size(), 3u);
	EXPECT_EQ(c.writable(), 513u);
	memset(bus_to_virt(c.segs[1].addr), 0x5a, 512);
	dev.push(c.id, 513);
	unsigned int len = 0;
	EXPECT_EQ(virtqueue_get_buf(vq, &len), &b);
	EXPECT_EQ(len, 513u);
	EXPECT_EQ(b.mem[16 + 511], 0x5a);
	EXPECT_EQ(vq->num_free, 256u);
	EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
}

TEST_F(VringTest, CreationChecksAndReducesTheLength)
{
	features({VIRTIO_F_VERSION_1});
	std::string log = captured([&] { EXPECT_EQ(create(3), nullptr); });
	EXPECT_NE(log.find("Bad virtqueue length 3"), std::string::npos) << log;

	// Ring memory through the parent's DMA layer, which has room for 256 entries only.
	features({VIRTIO_F_VERSION_1, VIRTIO_F_IOMMU_PLATFORM});
	counting_dma::alloc_limit = vring_size(256, 4096);
	EXPECT_EQ(create(1024, false), nullptr);
	struct virtqueue *vq = create(1024, true);
	ASSERT_NE(vq, nullptr);
	EXPECT_EQ(virtqueue_get_vring_size(vq), 256u);
	// One byte less and 256 no longer fits either.
	counting_dma::alloc_limit = vring_size(256, 4096) - 1;
	struct virtqueue *smaller = create(1024, true);
	ASSERT_NE(smaller, nullptr);
	EXPECT_EQ(virtqueue_get_vring_size(smaller), 128u);
}

TEST_F(VringTest, IndirectTableTakesOneDescriptorAndFullRingsAnswerNoSpace)
{
	for (bool packed : {false, true}) {
		SCOPED_TRACE(packed ? "packed" : "split");
		if (packed)
			features({VIRTIO_F_VERSION_1, VIRTIO_RING_F_INDIRECT_DESC, VIRTIO_F_RING_PACKED});
		else
			features({VIRTIO_F_VERSION_1, VIRTIO_RING_F_INDIRECT_DESC});
		struct virtqueue *vq = create(4);
		ASSERT_NE(vq, nullptr);
		buffer one[3] = {buffer({8}, {}), buffer({8}, {}), buffer({8}, {})};
		for (buffer &b : one)
			ASSERT_EQ(b.add(vq), 0);
		ASSERT_EQ(vq->num_free, 1u);
		buffer three({8, 8}, {8});
		ASSERT_EQ(three.add(vq), 0);
		EXPECT_EQ(vq->num_free, 0u);
		if (!packed) {
			split_device dev = split_side(vq);
			chain c;
			for (int i = 0; i < 4; i++)
				ASSERT_TRUE(dev.pop(c));
			EXPECT_TRUE(c.indirect);
			EXPECT_EQ(ld16(dev.desc_at(c.id) + 12), F_INDIRECT);
			EXPECT_EQ(ld32(dev.desc_at(c.id) + 8), 48u);
			EXPECT_EQ(c.segs.size(), 3u);
		} else {
			packed_device dev = packed_side(vq);
			chain c;
			for (int i = 0; i < 4; i++)
				ASSERT_TRUE(dev.pop(c));
			EXPECT_TRUE(c.indirect);
			EXPECT_EQ(ld32(dev.desc_at(3) + 8), 48u);
			EXPECT_EQ(c.segs.size(), 3u);
		}
		// A full ring: the split ring tells the device of what it holds when the refused
		// buffer had something for it to read; the packed ring never does.
		int before = notifies;
		buffer out({8, 8}, {8}), in({}, {8, 8});
		EXPECT_EQ(out.add(vq), -ENOSPC);
		EXPECT_EQ(notifies, before + (packed ? 0 : 1));
		EXPECT_EQ(in.add(vq), -ENOSPC);
		EXPECT_EQ(notifies, before + (packed ? 0 : 1));
		for (int i = 0; i < 4; i++)
			EXPECT_NE(virtqueue_detach_unused_buf(vq), nullptr);
		EXPECT_EQ(vq->num_free, 4u);
		destroy(vq);
	}
}

TEST_F(VringTest, EventIndexDecidesTheKick)
{
	// The available index moves from 10 to 13: the device asked for a notice at avail-event.
	const struct {
		uint16_t avail_event;
		bool notify;
	} rows[] = {{9, false}, {10, true}, {11, true}, {12, true}, {13, false}};
	features({VIRTIO_F_VERSION_1, VIRTIO_RING_F_EVENT_IDX});
	for (const auto &row : rows) {
		SCOPED_TRACE(row.avail_event);
		struct virtqueue *vq = create(16);
		split_device dev = split_side(vq);
		buffer b({4}, {});
		for (int i = 0; i < 10; i++)
			ASSERT_EQ(b.add(vq, (void *)(uintptr_t)(i + 1)), 0);
		virtqueue_kick_prepare(vq);
		for (int i = 10; i < 13; i++)
			ASSERT_EQ(b.add(vq, (void *)(uintptr_t)(i + 1)), 0);
		EXPECT_EQ(dev.avail_idx(), 13u);
		dev.set_avail_event(row.avail_event);
		EXPECT_EQ(virtqueue_kick_prepare(vq), row.notify);
		while (virtqueue_detach_unused_buf(vq))
			;
		destroy(vq);
	}
}

TEST_F(VringTest, DelayedCallbackWaitsForThreeQuarters)
{
	features({VIRTIO_F_VERSION_1, VIRTIO_RING_F_EVENT_IDX});
	struct virtqueue *vq = create(16);
	split_device dev = split_side(vq);
	buffer b({4}, {});
	chain c;
	// Two buffers through, so that the used position is not at its start.
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(b.add(vq, (void *)(uintptr_t)(i + 1)), 0);
		ASSERT_TRUE(dev.pop(c));
		dev.push(c.id, 0);
		ASSERT_NE(virtqueue_get_buf(vq, nullptr), nullptr);
	}
	for (int i = 0; i < 8; i++)
		ASSERT_EQ(b.add(vq, (void *)(uintptr_t)(i + 10)), 0);
	EXPECT_TRUE(virtqueue_enable_cb_delayed(vq));
	EXPECT_EQ(dev.used_event(), 2u + 6u);
	while (virtqueue_detach_unused_buf(vq))
		;
}

TEST_F(VringTest, PackedPositionWrapsAndFlipsTheUsedCounter)
{
	features({VIRTIO_F_VERSION_1, VIRTIO_F_RING_PACKED});
	struct virtqueue *vq = create(4);
	ASSERT_NE(vq, nullptr);
	packed_device dev = packed_side(vq);
	// The position with the used wrap counter in bit 15.
	EXPECT_EQ(virtqueue_enable_cb_prepare(vq), 0x8000u);
	buffer b({4}, {4});
	chain c;
	const unsigned int after[] = {0x8002, 0x0000, 0x0002, 0x8000};
	for (unsigned int round = 0; round < 4; round++) {
		ASSERT_EQ(b.add(vq), 0);
		ASSERT_TRUE(dev.pop(c));
		EXPECT_EQ(c.ring_descs, 2u);
		dev.push(c.id, 4, c.ring_descs);
		EXPECT_EQ(virtqueue_get_buf(vq, nullptr), &b);
		EXPECT_EQ(virtqueue_enable_cb_prepare(vq), after[round]) << round;
	}
}

// The device may read the ring at any moment: a packed chain's head must not become
// available before every descriptor of its chain is written. The ring is copied after each
// single store the add makes, and no copy shows the head available over a chain that
// differs from the finished one. Chains of three on a ring of four wrap at every place.
struct ring_copies {
	static constexpr unsigned int kMax = 256, kBytes = 4 * 16;
	const uint8_t *ring = nullptr;
	unsigned int n = 0;
	bool overflow = false;
	uint8_t copy[kMax][kBytes];
	static void take(void *arg)
	{
		auto *rc = (ring_copies *)arg;
		if (rc->n == kMax) {
			rc->overflow = true;
			return;
		}
		memcpy(rc->copy[rc->n++], rc->ring, kBytes);
	}
};

TEST_F(VringTest, PackedHeadIsNeverAvailableBeforeItsChain)
{
	features({VIRTIO_F_VERSION_1, VIRTIO_F_RING_PACKED});
	struct virtqueue *vq = create(4);
	ASSERT_NE(vq, nullptr);
	packed_device dev = packed_side(vq);
	static ring_copies rc;
	rc.ring = dev.desc;
	buffer b({8}, {4, 4});
	for (unsigned int round = 0; round < 8; round++) {
		SCOPED_TRACE(testing::Message() << "round " << round);
		const unsigned int head = dev.next_avail;
		const bool wrap = dev.avail_wrap;
		rc.n = 0;
		store_watch::watch w;
		store_watch::start(w, dev.desc, ring_copies::kBytes, ring_copies::take, &rc);
		int err = b.add(vq);
		store_watch::stop(w);
		ASSERT_EQ(err, 0);
		ASSERT_FALSE(rc.overflow);
		// Each descriptor takes at least its address, length and flags.
		ASSERT_GE(rc.n, 9u) << "the watch saw the stores";
		auto avail_in = [&](const uint8_t *ring) {
			uint16_t flags = ld16(ring + 16 * head + 14);
			return ((flags & F_AVAIL) != 0) == wrap && ((flags & F_USED) != 0) != wrap;
		};
		const uint8_t *done = dev.desc;
		ASSERT_TRUE(avail_in(done));
		unsigned int first_avail = rc.n;
		for (unsigned int k = 0; k < rc.n; k++) {
			if (!avail_in(rc.copy[k]))
				continue;
			if (k < first_avail)
				first_avail = k;
			for (unsigned int d = 0; d < 3; d++) {
				unsigned int at = (head + d) % 4;
				EXPECT_EQ(memcmp(rc.copy[k] + 16 * at, done + 16 * at, 16), 0)
					<< "store " << k << " showed the head with descriptor " << at << " unfinished";
			}
		}
		EXPECT_EQ(first_avail, rc.n - 1) << "the head's flags are the last store";
		chain c;
		ASSERT_TRUE(dev.pop(c));
		EXPECT_EQ(c.ring_descs, 3u);
		dev.push(c.id, 8, c.ring_descs);
		EXPECT_EQ(virtqueue_get_buf(vq, nullptr), &b);
	}
}

// Every layout carries buffers both ways; the device sees what was added, the driver gets
// its tokens back once each, with the device's lengths, and every mapping is undone.
TEST_F(VringTest, RoundTripsOverEveryLayout)
{
	const struct {
		bool packed, indirect, event_idx;
	} rows[] = {
		{false, false, false}, {false, true, false}, {false, false, true}, {false, true, true},
		{true, false, false},  {true, true, false},  {true, false, true},  {true, true, true},
	};
	for (const auto &row : rows) {
		SCOPED_TRACE(testing::Message() << "packed " << row.packed << " indirect " << row.indirect << " event "
						<< row.event_idx);
		features({VIRTIO_F_VERSION_1, VIRTIO_F_IOMMU_PLATFORM});
		if (row.packed)
			__virtio_set_bit(&vdev, VIRTIO_F_RING_PACKED);
		if (row.indirect)
			__virtio_set_bit(&vdev, VIRTIO_RING_F_INDIRECT_DESC);
		if (row.event_idx)
			__virtio_set_bit(&vdev, VIRTIO_RING_F_EVENT_IDX);
		struct virtqueue *vq = create(8);
		ASSERT_NE(vq, nullptr);
		// The device side keeps its own positions across rounds.
		std::optional<split_device> sd;
		std::optional<packed_device> pd;
		if (row.packed)
			pd.emplace(packed_side(vq));
		else
			sd.emplace(split_side(vq));
		std::vector<buffer *> bufs;
		for (int round = 0; round < 12; round++) {
			auto *b = new buffer({16, 100}, {200});
			bufs.push_back(b);
			int err = b->add(vq);
			ASSERT_EQ(err, 0) << round;
			virtqueue_kick(vq);
			chain c;
			ASSERT_TRUE(row.packed ? pd->pop(c) : sd->pop(c));
			ASSERT_EQ(c.segs.size(), 3u);
			EXPECT_EQ(c.indirect, row.indirect);
			EXPECT_EQ(c.segs[0].addr, virt_to_phys(b->mem));
			EXPECT_EQ(c.segs[1].len, 100u);
			EXPECT_FALSE(c.segs[1].write);
			EXPECT_TRUE(c.segs[2].write);
			memset(bus_to_virt(c.segs[2].addr), round, 150);
			if (row.packed)
				pd->push(c.id, 150, c.ring_descs);
			else
				sd->push(c.id, 150);
			unsigned int len = 0;
			EXPECT_EQ(virtqueue_get_buf(vq, &len), b);
			EXPECT_EQ(len, 150u);
			EXPECT_EQ(b->mem[116 + 149], round);
			EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
		}
		EXPECT_EQ(vq->num_free, 8u);
		EXPECT_EQ(counting_dma::live_maps, 0);
		for (buffer *b : bufs)
			delete b;
		destroy(vq);
	}
}

TEST_F(VringTest, ImpossibleAnswersBreakTheQueue)
{
	// What the device answers for the first of two outstanding buffers (a 2-entry chain at
	// head 0 and a 1-entry buffer at head 2 of a split ring of 8).
	const struct {
		const char *what;
		uint32_t id, len;
		const char *message;
	} rows[] = {
		{"id num", 8, 0, "vq0:id 8 out of range"},
		{"id 256", 256, 0, "vq0:id 256 out of range"},
		{"free descriptor", 5, 0, "vq0:id 5 is not a head!"},
		{"inside a chain", 1, 0, "vq0:id 1 is not a head!"},
		{"length beyond", 0, 65, "vq0:id 0 used length 65 beyond the buffer's 64"},
	};
	features({VIRTIO_F_VERSION_1, VIRTIO_F_IOMMU_PLATFORM});
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		struct virtqueue *vq = create(8);
		split_device dev = split_side(vq);
		buffer a({8}, {64}), b({8}, {});
		ASSERT_EQ(a.add(vq), 0);
		ASSERT_EQ(b.add(vq), 0);
		dev.push(row.id, row.len);
		unsigned int len = 0;
		std::string log = captured([&] { EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr); });
		EXPECT_NE(log.find(row.message), std::string::npos) << log;
		EXPECT_EQ(len, row.len);
		EXPECT_TRUE(virtqueue_is_broken(vq));
		EXPECT_EQ(a.add(vq), -EIO);
		EXPECT_EQ(vring_interrupt(0, vq), IRQ_HANDLED);
		EXPECT_EQ(virtqueue_get_buf(vq, &len), nullptr);
		// Both buffers come back to the driver exactly once, and nothing stays mapped.
		EXPECT_EQ(virtqueue_detach_unused_buf(vq), &a);
		EXPECT_EQ(virtqueue_detach_unused_buf(vq), &b);
		EXPECT_EQ(virtqueue_detach_unused_buf(vq), nullptr);
		EXPECT_EQ(vq->num_free, 8u);
		EXPECT_EQ(counting_dma::live_maps, 0);
		destroy(vq);
	}
	// The packed ring checks the same ids.
	features({VIRTIO_F_VERSION_1, VIRTIO_F_RING_PACKED});
	struct virtqueue *vq = create(8);
	packed_device dev = packed_side(vq);
	buffer a({8}, {64});
	ASSERT_EQ(a.add(vq), 0);
	dev.push(8, 0, 1);
	std::string log = captured([&] { EXPECT_EQ(virtqueue_get_buf(vq, nullptr), nullptr); });
	EXPECT_NE(log.find("vq0:id 8 out of range"), std::string::npos) << log;
	EXPECT_TRUE(virtqueue_is_broken(vq));
	EXPECT_EQ(virtqueue_detach_unused_buf(vq), &a);
	EXPECT_EQ(vq->num_free, 8u);
}

// A device that rewrites the links of a chain it was given: the driver's own record says
// which descriptors go back, the queue breaks, and the free count stays true.
TEST_F(VringTest, RewrittenChainBreaksTheQueueAndKeepsTheFreeCount)
{
	const struct {
		const char *what;
		unsigned int desc;
		uint16_t next;
	} rows[] = {
		{"next of 300", 0, 300},
		{"next of num", 1, 8},
		{"loop to the head", 1, 0},
		{"into another buffer", 0, 3},
	};
	features({VIRTIO_F_VERSION_1});
	for (const auto &row : rows) {
		SCOPED_TRACE(row.what);
		struct virtqueue *vq = create(8);
		split_device dev = split_side(vq);
		buffer a({8, 8}, {8}), b({8}, {});
		ASSERT_EQ(a.add(vq), 0);
		ASSERT_EQ(b.add(vq), 0);
		st16(dev.desc_at(row.desc) + 14, row.next);
		dev.push(0, 0);
		std::string log = captured([&] { EXPECT_EQ(virtqueue_get_buf(vq, nullptr), &a); });
		EXPECT_NE(log.find("vq0:device changed the descriptor chain of head 0"), std::string::npos) << log;
		EXPECT_TRUE(virtqueue_is_broken(vq));
		EXPECT_EQ(vq->num_free, 7u);
		EXPECT_EQ(virtqueue_detach_unused_buf(vq), &b);
		EXPECT_EQ(virtqueue_detach_unused_buf(vq), nullptr);
		EXPECT_EQ(vq->num_free, 8u);
		destroy(vq);
	}
}

TEST_F(VringTest, DetachReturnsEveryOutstandingToken)
{
	for (bool packed : {false, true}) {
		SCOPED_TRACE(packed ? "packed" : "split");
		features({VIRTIO_F_VERSION_1});
		if (packed)
			__virtio_set_bit(&vdev, VIRTIO_F_RING_PACKED);
		struct virtqueue *vq = create(16);
		buffer b({8}, {8});
		std::vector<int> seen(7, 0);
		for (int i = 0; i < 7; i++)
			ASSERT_EQ(b.add(vq, &seen[i]), 0);
		EXPECT_EQ(vq->num_free, 2u);
		for (void *t; (t = virtqueue_detach_unused_buf(vq));)
			(*(int *)t)++;
		EXPECT_EQ(seen, std::vector<int>(7, 1));
		EXPECT_EQ(vq->num_free, 16u);
		destroy(vq);
	}
}

TEST_F(VringTest, TransportKeepsOnlyTheRingBits)
{
	vdev.features = ~0ULL;
	vring_transport_features(&vdev);
	for (unsigned int bit = 28; bit < 38; bit++) {
		bool kept = bit == 28 || bit == 29 || bit == 32 || bit == 33 || bit == 34 || bit == 36;
		EXPECT_EQ(virtio_has_feature(&vdev, bit), kept) << bit;
	}
	EXPECT_TRUE(virtio_has_feature(&vdev, 27));
	EXPECT_TRUE(virtio_has_feature(&vdev, 38));
}

} // namespace
