// DMA pools on registered devices: block geometry, boundaries, what a free refuses, busy
// destruction, the managed variants and the device's "pools" file.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../../drivers/base/tests/devmodel_fixture.h"
#include <ombri/device/devres.h>
#include <ombri/dma-mapping.h>
#include <ombri/dmapool.h>

using namespace devmodel_test;
using vfs_test::count_of;

namespace {

u64 pool_mask = ~0ULL;

// A registered device that can do DMA (coherent, all of memory).
struct dma_device {
	test_bus bus{"dmapool"};
	struct device *dev;
	explicit dma_device(const char *name)
	{
		dev = new_device(&bus.bus, name, nullptr);
		dev->dma_mask = &pool_mask;
		dev->coherent_dma_mask = ~0ULL;
		dev->dma_coherent = true;
		EXPECT_EQ(device_add(dev), 0);
	}
	~dma_device() { device_unregister(dev); }
};

unsigned chunks(struct dma_pool *pool)
{
	unsigned n = 0;
	struct dma_pool_page *page;
	list_for_each_entry(page, &pool->page_chain, link)
		n++;
	return n;
}

// Every block of the pool's first chunk, as offsets, by allocating until a second chunk
// appears (the blocks stay allocated).
std::set<size_t> first_chunk_offsets(struct dma_pool *pool)
{
	std::set<size_t> offsets;
	dma_addr_t first_bus = 0;
	for (int i = 0; i < 5000; i++) {
		dma_addr_t bus;
		void *p = dma_pool_alloc(pool, GFP_KERNEL, &bus);
		EXPECT_NE(p, nullptr);
		if (i == 0)
			first_bus = bus;
		if (chunks(pool) > 1)
			break;
		offsets.insert((size_t)(bus - first_bus));
	}
	return offsets;
}

} // namespace

TEST(DmaPool, BlockGeometry)
{
	struct geometry {
		size_t size, align, boundary;
		size_t block, chunk, cross;
		size_t blocks_per_chunk;
	} cases[] = {
		{3, 0, 0, 4, 4096, 4096, 1023},
		{100, 64, 0, 128, 4096, 4096, 31},
		{8192, 0, 0, 8192, 8192, 8192, 1},
		{64, 0, 0, 64, 4096, 4096, 63},
		{2048, 0, 0, 2048, 4096, 4096, 1},
		{128, 0, 128, 128, 4096, 128, 32},  // boundary as small as the block
		{4, 4, 0, 4, 4096, 4096, 1023},
	};
	run([&] {
		dma_device d("geometry");
		for (auto &c : cases) {
			struct dma_pool *pool = dma_pool_create("geo", d.dev, c.size, c.align, c.boundary);
			ASSERT_NE(pool, nullptr) << c.size;
			EXPECT_EQ(pool->block_size, c.block) << c.size;
			EXPECT_EQ(pool->chunk_size, c.chunk) << c.size;
			EXPECT_EQ(pool->cross_limit, c.cross) << c.size;
			std::set<size_t> offsets = first_chunk_offsets(pool);
			EXPECT_EQ(offsets.size(), c.blocks_per_chunk) << c.size;
			// Every block lies inside the chunk and inside one boundary stretch.
			for (size_t off : offsets) {
				EXPECT_LE(off + c.block, c.chunk) << c.size << " at " << off;
				EXPECT_EQ(off / c.cross, (off + c.block - 1) / c.cross) << c.size << " at " << off;
			}
			// Destroying with blocks out says so; the test's blocks are forgotten with it.
			std::string log = captured([&] { dma_pool_destroy(pool); });
			EXPECT_EQ(count_of(log, "dma_pool_destroy geo, "), 2u) << log;
			EXPECT_EQ(count_of(log, " busy\n"), 2u) << log;
		}
	});
}

TEST(DmaPool, InvalidArgumentsGiveNoPool)
{
	struct args {
		size_t size, align, boundary;
	} cases[] = {
		{0, 0, 0}, {16, 3, 0}, {16, 48, 0}, {100, 0, 1000}, {100, 0, 64}, {129, 0, 128},
	};
	run([&] {
		dma_device d("invalid");
		for (auto &c : cases)
			EXPECT_EQ(dma_pool_create("bad", d.dev, c.size, c.align, c.boundary), nullptr)
				<< c.size << "/" << c.align << "/" << c.boundary;
		EXPECT_TRUE(list_empty(&d.dev->dma_pools));
	});
}

// With 64-byte blocks and a 1024-byte boundary the last block before each boundary is
// skipped: none starts at 960, 1984, 3008 or 4032.
TEST(DmaPool, BoundarySkipsTheBlockThatWouldReachIt)
{
	run([] {
		dma_device d("boundary");
		struct dma_pool *pool = dma_pool_create("b1k", d.dev, 64, 0, 1024);
		ASSERT_NE(pool, nullptr);
		std::set<size_t> offsets = first_chunk_offsets(pool);
		EXPECT_EQ(offsets.size(), 60u);
		for (size_t skipped : {960u, 1984u, 3008u, 4032u})
			EXPECT_EQ(offsets.count(skipped), 0u) << skipped;
		for (size_t kept : {0u, 896u, 1024u, 1920u, 2048u, 3072u, 3968u})
			EXPECT_EQ(offsets.count(kept), 1u) << kept;
		captured([&] { dma_pool_destroy(pool); });
	});
}

// A free of a bus address outside the pool, of an address inside a block, or of a block
// already free is reported and changes nothing: no block is handed out twice.
TEST(DmaPool, BadFreesAreRefused)
{
	run([] {
		dma_device d("badfree");
		struct dma_pool *pool = dma_pool_create("bf", d.dev, 64, 0, 0);
		ASSERT_NE(pool, nullptr);
		dma_addr_t a_bus, b_bus;
		auto *a = (char *)dma_pool_alloc(pool, GFP_KERNEL, &a_bus);
		auto *b = (char *)dma_pool_alloc(pool, GFP_KERNEL, &b_bus);
		ASSERT_NE(a, nullptr);
		ASSERT_NE(b, nullptr);
		struct dma_pool_page *page = list_first_entry(&pool->page_chain, struct dma_pool_page, link);

		struct bad {
			void *cpu;
			dma_addr_t bus;
		} frees[] = {
			{a, a_bus + 4096},      // past the chunk
			{a + 8, a_bus + 8},     // inside a block
			{a, a_bus - 1},         // before the chunk
			{b, a_bus},             // addresses of two different blocks
		};
		for (auto &f : frees) {
			std::string log = captured([&] { dma_pool_free(pool, f.cpu, f.bus); });
			char line[96];
			snprintf(line, sizeof(line), "dma_pool_free bf, %p/%lx (bad dma)\n", f.cpu, (unsigned long)f.bus);
			EXPECT_NE(log.find(line), std::string::npos) << log;
			EXPECT_EQ(page->used_blocks, 2u);
		}

		dma_pool_free(pool, a, a_bus);
		EXPECT_EQ(page->used_blocks, 1u);
		std::string log = captured([&] { dma_pool_free(pool, a, a_bus); });
		EXPECT_NE(log.find("(bad dma)"), std::string::npos) << log;
		EXPECT_EQ(page->used_blocks, 1u);
		// The block comes back once only.
		dma_addr_t x_bus, y_bus;
		void *x = dma_pool_alloc(pool, GFP_KERNEL, &x_bus);
		void *y = dma_pool_alloc(pool, GFP_KERNEL, &y_bus);
		EXPECT_EQ(x, a);
		EXPECT_NE(y, a);
		EXPECT_NE(y_bus, x_bus);
		dma_pool_free(pool, x, x_bus);
		dma_pool_free(pool, y, y_bus);
		dma_pool_free(pool, b, b_bus);
		EXPECT_EQ(page->used_blocks, 0u);
		log = captured([&] { dma_pool_destroy(pool); });
		EXPECT_EQ(log.find("busy"), std::string::npos) << log;
	});
}

TEST(DmaPool, BlocksAreZeroedWhenAsked)
{
	run([] {
		dma_device d("zero");
		struct dma_pool *pool = dma_pool_create("z", d.dev, 256, 0, 0);
		dma_addr_t bus;
		auto *p = (unsigned char *)dma_pool_alloc(pool, GFP_KERNEL, &bus);
		memset(p, 0xa5, 256);
		dma_pool_free(pool, p, bus);
		auto *q = (unsigned char *)dma_pool_zalloc(pool, GFP_KERNEL, &bus);
		EXPECT_EQ(q, p);
		for (int i = 0; i < 256; i++)
			ASSERT_EQ(q[i], 0) << i;
		dma_pool_free(pool, q, bus);
		dma_pool_destroy(pool);
		dma_pool_destroy(nullptr);
	});
}

// The first pool of a device makes its "pools" file, newest pool first; the last one's
// destruction removes it.
TEST(DmaPool, PoolsFile)
{
	run([] {
		sysfs_mount m;
		dma_device d("poolsfile");
		EXPECT_EQ(m.read(&d.dev->kobj, "pools"), "error -2");
		struct dma_pool *small = dma_pool_create("small", d.dev, 32, 0, 0);
		struct dma_pool *big = dma_pool_create("a-rather-long-pool-name-that-is-cut", d.dev, 1024, 0, 0);
		ASSERT_NE(small, nullptr);
		ASSERT_NE(big, nullptr);
		EXPECT_STREQ(big->name, "a-rather-long-pool-name-that-is");
		dma_addr_t bus[3];
		void *blocks[3];
		for (int i = 0; i < 3; i++)
			blocks[i] = dma_pool_alloc(small, GFP_KERNEL, &bus[i]);
		EXPECT_EQ(m.read(&d.dev->kobj, "pools"), "poolinfo - 0.1\n"
							 "a-rather-long-pool-name-that-is    0    0 1024  0\n"
							 "small               3  128   32  1\n");
		for (int i = 0; i < 3; i++)
			dma_pool_free(small, blocks[i], bus[i]);
		dma_pool_destroy(small);
		EXPECT_EQ(m.read(&d.dev->kobj, "pools"), "poolinfo - 0.1\n"
							 "a-rather-long-pool-name-that-is    0    0 1024  0\n");
		dma_pool_destroy(big);
		EXPECT_EQ(m.read(&d.dev->kobj, "pools"), "error -2");
	});
}

TEST(DmaPool, ManagedPools)
{
	run([] {
		sysfs_mount m;
		dma_device d("managed");
		struct dma_pool *pool = dmam_pool_create("m", d.dev, 64, 0, 0);
		ASSERT_NE(pool, nullptr);
		EXPECT_NE(m.read(&d.dev->kobj, "pools"), "error -2");
		dmam_pool_destroy(pool);
		EXPECT_EQ(m.read(&d.dev->kobj, "pools"), "error -2");
		// A pool that is no device resource cannot be destroyed as one.
		struct dma_pool *plain = dma_pool_create("p", d.dev, 64, 0, 0);
		std::string log = captured([&] { dmam_pool_destroy(plain); });
		EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
		dma_pool_destroy(plain);
		// A managed pool left alone goes with the device's resources.
		EXPECT_NE(dmam_pool_create("left", d.dev, 64, 0, 0), nullptr);
		devres_drain_device(d.dev);
		EXPECT_TRUE(list_empty(&d.dev->dma_pools));
	});
}

// Managed coherent buffers: freed early by hand, or with the device's resources.
TEST(DmaManaged, CoherentBuffers)
{
	run([] {
		dma_device d("dmam");
		dma_addr_t bus;
		void *p = dmam_alloc_coherent(d.dev, 4096, &bus, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		std::string log = captured([&] { dmam_free_coherent(d.dev, 4096, p, bus); });
		EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
		// Freeing it again finds no record.
		p = dmam_alloc_coherent(d.dev, 8192, &bus, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
		void *q = dma_alloc_coherent(d.dev, 4096, &bus, GFP_KERNEL);
		log = captured([&] { dmam_free_coherent(d.dev, 4096, q, bus); });
		EXPECT_EQ(count_of(log, "WARNING: CPU:"), 1u) << log;
		EXPECT_EQ(devres_drain_device(d.dev), 1);
	});
}
