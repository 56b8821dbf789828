// Swap areas on the host's simulated machine of four CPUs: header checks, reference counts
// with continuation digits, priorities, cluster allocation, the slot caches' thresholds,
// the read-ahead windows and the vma_ra_enabled setting. Areas are made by hand over the
// set-up steps swapon runs, without a device behind them.
#include "../../fs/tests/vfs_fixture.h"
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <ombri/kobject.h>
#include <ombri/swap.h>
#include <ombri/swap_slots.h>
#include <ombri/vmalloc.h>
#include "../swap_internal.h"

using vfs_test::captured;
using vfs_test::count_of;

namespace {

// Runs fn as a task of the simulated machine, starting the swap code just before the first use.
// The flag is static, so the calls share one start and the tests share the swap globals it sets
// up. The flag goes up before the assertion: a failed start skips fn in that task and isn't tried
// again in later ones.
void swap_task(std::function<void()> fn)
{
	vfs_test::run_in_task([fn = std::move(fn)] {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(swapfile_init(), 0);
		}
		fn();
	});
}

// A header page as mkswap writes it, little-endian.
struct header {
	alignas(4096) union swap_header h;
	// last_page is the number of the last slot, not a count, so an area of 500 slots has 499 here.
	// The numbers are stored as given; a test of the other byte order passes them already swapped.
	explicit header(uint32_t last_page, std::vector<uint32_t> bad = {}, uint32_t version = 1)
	{
		memset(&h, 0, sizeof(h));
		memcpy(h.magic.magic, "SWAPSPACE2", 10);
		h.info.version = version;
		h.info.last_page = last_page;
		h.info.nr_badpages = (uint32_t)bad.size();
		for (size_t i = 0; i < bad.size() && i < 700; i++)
			h.info.badpages[i] = bad[i];
	}
};

// An enabled area of maxpages slots (clusters when ssd), as swapon leaves it.
struct area {
	struct swap_info_struct *si = nullptr;
	unsigned char *map = nullptr;
	struct swap_cluster_info *clusters = nullptr;
	int extents = 0;
	// Follows swapon's order: claim a record, check the header, allocate map and clusters, fill
	// them, set up the address space, and enable last, since from then on the allocator may hand
	// out slots. With prio -1 the area gets the next automatic priority; bad lists the slots the
	// header marks unusable.
	area(unsigned long maxpages, bool ssd, int prio = -1, std::vector<uint32_t> bad = {})
	{
		int type = -1;
		// The first record without SWP_USED is taken again; a new one is appended only if none is
		// free. Records stay in swap_info between tests, so the tests don't use up a type per
		// area.
		for (int t = 0; t < nr_swapfiles; t++)
			if (!(swap_info[t]->flags & SWP_USED)) {
				type = t;
				break;
			}
		if (type < 0) {
			type = nr_swapfiles;
			swap_info[type] = (struct swap_info_struct *)kzalloc(sizeof(struct swap_info_struct), GFP_KERNEL);
			swap_info[type]->type = (signed char)type;
			nr_swapfiles++;
		}
		si = swap_info[type];
		// A record is reused as swapon reuses it; an earlier area of the tests may have
		// left slots behind that swapoff would have brought back.
		si->flags = SWP_USED;
		si->inuse_pages = 0;
		si->cluster_nr = 0;
		INIT_LIST_HEAD(&si->extents);
		si->nr_extents = 0;
		plist_node_init(&si->list, 0);
		plist_node_init(&si->avail_lists[0], 0);
		spin_lock_init(&si->lock);
		spin_lock_init(&si->cont_lock);
		INIT_WORK(&si->discard_work, swap_discard_work);
		header hd((uint32_t)maxpages - 1, bad);
		EXPECT_EQ(read_swap_header(si, &hd.h, maxpages, false), maxpages);
		map = (unsigned char *)vzalloc(maxpages);
		if (ssd) {
			si->flags |= SWP_SOLIDSTATE;
			// Rounded up, so a last cluster that the area fills only in part still has a record.
			unsigned long n = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
			clusters = (struct swap_cluster_info *)kvzalloc(n * sizeof(*clusters), GFP_KERNEL);
			for (unsigned long i = 0; i < n; i++)
				spin_lock_init(&clusters[i].lock);
			si->percpu_cluster = (struct percpu_cluster __percpu *)__alloc_percpu(sizeof(struct percpu_cluster), 8);
			unsigned int cpu;
			// The null flag says that this CPU has no current cluster yet, so its first allocation
			// has to pick one. Zeroed memory would not say so.
			for_each_possible_cpu(cpu)
				per_cpu_ptr(si->percpu_cluster, cpu)->index.flags = CLUSTER_FLAG_NEXT_NULL;
		} else {
			// Counts the enabled areas without SWP_SOLIDSTATE; off() takes it back under the same
			// test of the flag, which is why the flags must not be cleared before then.
			atomic_inc(&nr_rotate_swap);
		}
		sector_t span;
		extents = setup_swap_map_and_extents(si, &hd.h, map, clusters, maxpages, &span);
		EXPECT_GT(extents, 0);
		// Must come before the area is enabled, because a slot handed out needs its swap cache in
		// place.
		EXPECT_EQ(init_swap_address_space((unsigned)type, maxpages), 0);
		enable_swap_info(si, prio, map, clusters);
	}
	~area() { off(); }
	// Takes the area down in swapoff's order, and may be called early: si is null afterwards, so
	// the destructor's second call does nothing. The area leaves the lists first, so no new slots
	// come from it, then the per-CPU caches are emptied, and only then are the map and clusters
	// they refer to freed.
	void off()
	{
		if (!si)
			return;
		if (si->flags & SWP_WRITEOK) {
			// The area lists and the automatic priorities are shared by all areas, so they change
			// under swap_lock.
			spin_lock(&swap_lock);
			del_swap_info_lists(si);
			spin_unlock(&swap_lock);
		}
		// Switching the slot caches off and on again drains them: slots parked on any CPU go back
		// to the map while it still exists.
		disable_swap_slots_cache_lock();
		reenable_swap_slots_cache_unlock();
		si->flags &= ~SWP_VALID;
		destroy_swap_extents(si);
		swap_free_cont_pages(si);
		if (!(si->flags & SWP_SOLIDSTATE))
			atomic_dec(&nr_rotate_swap);
		exit_swap_address_space((unsigned)si->type);
		free_percpu(si->percpu_cluster);
		// The record outlives the area. A later area without clusters doesn't set this pointer, so
		// its off() would free the same memory a second time if it stayed.
		si->percpu_cluster = nullptr;
		vfree(map);
		kvfree(clusters);
		si->swap_map = nullptr;
		si->cluster_info = nullptr;
		si->max = 0;
		// Clears SWP_USED too, which lets the next area claim this record.
		si->flags = 0;
		si = nullptr;
	}
	// Takes one slot straight from the allocator, past the per-CPU slot caches. The allocator
	// chooses the area by priority, so with several enabled the slot need not be from this one. On
	// failure the expectation is recorded and the zero entry returned.
	swp_entry_t take()
	{
		swp_entry_t e = {0};
		EXPECT_EQ(get_swap_pages(1, &e, 1), 1);
		return e;
	}
};

TEST(SwapHeader, ChecksAndTheirMessages)
{
	swap_task([] {
		// A row with slots 0 must be refused, and a null message means that nothing may be logged.
		// An area_pages of 0 stands for an unknown size, which turns off the length check: last
		// page 1000 is refused against 500 pages but gives 1001 slots against 0.
		struct Case {
			const char *what;
			uint32_t version, last_page;
			unsigned long area_pages;
			bool magic;
			unsigned long slots;
			const char *message;
		} const cases[] = {
			{"version 1", 1, 499, 500, true, 500, nullptr},
			{"other byte order", 0x01000000, __builtin_bswap32(499), 500, true, 500, nullptr},
			{"version 2", 2, 499, 500, true, 0, "Unable to handle swap header version 2\n"},
			{"no magic", 1, 499, 500, false, 0, "Unable to find swap-space signature\n"},
			{"longer than the area", 1, 1000, 500, true, 0, "Swap area shorter than signature indicates\n"},
			{"last page the area's last", 1, 499, 500, true, 500, nullptr},
			{"size unknown", 1, 1000, 0, true, 1001, nullptr},
			{"empty", 1, 0, 500, true, 0, "Empty swap-file\n"},
		};
		for (const Case &c : cases) {
			header hd(c.last_page, {}, c.version);
			if (!c.magic)
				hd.h.magic.magic[0] = 'X';
			struct swap_info_struct si = {};
			// Starts at a value that no row expects, so a result that was never stored can't pass.
			unsigned long got = 1;
			std::string log = captured([&] { got = read_swap_header(&si, &hd.h, c.area_pages, false); });
			EXPECT_EQ(got, c.slots) << c.what;
			if (c.message)
				EXPECT_EQ(count_of(log, c.message), 1u) << c.what << ": " << log;
			else
				EXPECT_EQ(log, "") << c.what;
			if (c.slots) {
				// Slot 0 holds the header, so the search range for free slots starts at 1 and, for
				// 500 slots, ends at 499.
				EXPECT_EQ(si.lowest_bit, 1u);
				EXPECT_EQ(si.highest_bit, c.slots - 1) << c.what;
			}
		}
		// Past 2^50 slots: cut to the limit, in KiB.
		header big(0xffffffffu);
		struct swap_info_struct si = {};
		std::string log = captured([&] { read_swap_header(&si, &big.h, 0, false); });
		EXPECT_EQ(count_of(log, "Truncating oversized swap area"), 0u) << "a 32-bit last page is below 2^50";
		// A swap file may not list bad pages; more than 637 fail anywhere.
		header badfile(499, {7});
		EXPECT_EQ(read_swap_header(&si, &badfile.h, 500, true), 0u);
		EXPECT_EQ(read_swap_header(&si, &badfile.h, 500, false), 500u);
		header many(999, std::vector<uint32_t>(638, 5));
		EXPECT_EQ(read_swap_header(&si, &many.h, 1000, false), 0u);
		header most(999, std::vector<uint32_t>(637, 5));
		EXPECT_EQ(read_swap_header(&si, &most.h, 1000, false), 1000u);
	});
}

TEST(SwapHeader, BadPageListsAndUsableSlots)
{
	swap_task([] {
		// pages is what remains of the 500 slots after the header and the distinct bad pages: 499
		// with none listed, 498 with one.
		struct Case {
			std::vector<uint32_t> bad;
			int ret;
			unsigned pages;
		} const cases[] = {
			{{}, 1, 499},
			{{0}, -EINVAL, 0},
			{{499}, 1, 498},   // the last page may be bad
			{{500}, -EINVAL, 0}, // above last_page
			{{3, 3}, 1, 498},  // listed twice, counted once
		};
		for (const Case &c : cases) {
			header hd(499, c.bad);
			struct swap_info_struct si = {};
			// The zeroed record has no valid list head, and destroy_swap_extents walks the list at
			// the end even when the set-up was refused.
			INIT_LIST_HEAD(&si.extents);
			ASSERT_EQ(read_swap_header(&si, &hd.h, 500, false), 500u);
			std::vector<unsigned char> map(500);
			sector_t span = 0;
			int ret = setup_swap_map_and_extents(&si, &hd.h, map.data(), nullptr, 500, &span);
			EXPECT_EQ(ret, c.ret) << c.bad.size();
			if (ret > 0) {
				EXPECT_EQ(si.pages, c.pages);
				EXPECT_EQ(si.max, 500u);
				EXPECT_EQ(map[0], SWAP_MAP_BAD);
				// Without a file there is no block map to measure, and the span is the count of
				// usable slots: 498 with one bad page, although the area has 500.
				EXPECT_EQ(span, c.pages);
				// Slot 0 is marked bad as well. For the list 3, 3 the marks are slots 0 and 3, and
				// 498 + 2 = 500.
				unsigned bad = 0;
				for (unsigned char b : map)
					bad += b == SWAP_MAP_BAD;
				EXPECT_EQ(si.pages + bad, si.max) << "usable plus bad slots make the area";
			}
			destroy_swap_extents(&si);
		}
	});
}

// The counts of one slot as its digits hold them: the map byte and the first two
// continuation digits.
struct digits {
	// The count is map + 63 * (d1 + 128 * d2), flag bits left out. 8063 is 62 + 63 * 127, so the
	// map holds 62 and d1 holds 127; one more carries through both and leaves 1 in d2.
	unsigned char map, d1, d2;
};
// Needs the continuation lists to exist, so call it only once a count has passed 62. One list
// serves PAGE_SIZE slots; its pages are the digits in order, lowest first, and a slot has the same
// byte position in each. Digits without a page read as 0.
digits digits_of(struct swap_info_struct *si, pgoff_t offset)
{
	digits d = {si->swap_map[offset], 0, 0};
	struct list_head *head = &si->cont_lists[offset / PAGE_SIZE];
	struct page *page;
	int i = 0;
	list_for_each_entry(page, head, lru) {
		unsigned char v = ((unsigned char *)page_address(page))[offset % PAGE_SIZE];
		if (i == 0)
			d.d1 = v;
		else if (i == 1)
			d.d2 = v;
		i++;
	}
	return d;
}
size_t cont_pages(struct swap_info_struct *si, pgoff_t offset)
{
	// An area may have no continuation lists at all, which counts as no pages.
	if (!si->cont_lists)
		return 0;
	size_t n = 0;
	struct list_head *p;
	list_for_each(p, &si->cont_lists[offset / PAGE_SIZE])
		n++;
	return n;
}

// A regular file of 1 KiB blocks whose block map is a function of the test's.
struct block_mapped_file {
	// The bmap operation gets no argument of the test's, so the map has to be static. Only one
	// file can be in use at a time: constructing another replaces the map for both.
	static inline sector_t (*map)(sector_t block);
	static sector_t file_bmap(struct address_space *, sector_t block) { return map(block); }
	static inline const struct address_space_operations aops = {.bmap = file_bmap};
	struct inode inode = {};
	struct address_space mapping = {};
	struct file file = {};
	// The members point at one another, so the object must stay where it was built and not be
	// copied.
	block_mapped_file(loff_t size, sector_t (*m)(sector_t))
	{
		map = m;
		inode.i_mode = S_IFREG | 0600;
		// Blocks of 2^10 bytes, four to a page: a file of 1 MiB has 1024 blocks and 256 pages.
		inode.i_blkbits = 10;
		inode.i_size = size;
		inode.i_mapping = &mapping;
		mapping.host = &inode;
		mapping.a_ops = &aops;
		file.f_mapping = &mapping;
	}
};

TEST(SwapFile, ExtentsFromTheBlockMap)
{
	swap_task([] {
		// Disk positions are in pages: disk block 400 is page 100. The span runs from the lowest
		// to the highest disk page used, without the header's. In the last row the halves lie at
		// pages 100 to 227 and 628 to 755, so the span is 755 - 101 + 1 = 655.
		struct Case {
			const char *what;
			sector_t (*map)(sector_t);
			int ret;
			unsigned max, pages, extents;
			sector_t span;
			const char *message;
			sector_t first_page_on_disk;
		} const cases[] = {
			{"contiguous from an aligned block", [](sector_t b) -> sector_t { return 400 + b; }, 1, 256, 255, 1, 255,
			 nullptr, 100},
			{"a hole", [](sector_t b) -> sector_t { return b == 37 ? 0 : 400 + b; }, -EINVAL, 0, 0, 0, 0,
			 "swapon: swapfile has holes\n", 0},
			// Off a page boundary of the disk: the walk moves on a block at a time until
			// block 3 lands on disk block 404, and the file's last page is lost.
			{"unaligned start", [](sector_t b) -> sector_t { return 401 + b; }, 1, 255, 254, 1, 254, nullptr, 101},
			// The second half lies elsewhere on the disk: two extents, the span across both.
			{"two runs", [](sector_t b) -> sector_t { return b < 512 ? 400 + b : 2000 + b; }, 2, 256, 255, 2,
			 655, nullptr, 100}, // disk pages 101 to 755
		};
		for (const Case &c : cases) {
			block_mapped_file f(1 << 20, c.map);
			header hd(255);
			struct swap_info_struct si = {};
			INIT_LIST_HEAD(&si.extents);
			// With a file set, the set-up walks its block map instead of taking the area as one
			// run, as it does for the records without a file above.
			si.swap_file = &f.file;
			// The header promises 256 slots in every row. Only the walk over the blocks finds out
			// that fewer fit, and it then lowers si.max, to 255 for the unaligned start.
			ASSERT_EQ(read_swap_header(&si, &hd.h, 256, true), 256u) << c.what;
			std::vector<unsigned char> map(256);
			sector_t span = 0;
			int ret = 0;
			std::string log = captured([&] {
				ret = setup_swap_map_and_extents(&si, &hd.h, map.data(), nullptr, 256, &span);
			});
			EXPECT_EQ(ret, c.ret) << c.what;
			if (c.message)
				EXPECT_EQ(count_of(log, c.message), 1u) << c.what << ": " << log;
			if (ret > 0) {
				EXPECT_EQ(si.max, c.max) << c.what;
				EXPECT_EQ(si.pages, c.pages) << c.what;
				EXPECT_EQ((unsigned)si.nr_extents, c.extents) << c.what;
				EXPECT_EQ(span, c.span) << c.what;
				// The first extent starts with the header page, although the span leaves it out.
				struct swap_extent *first = list_first_entry(&si.extents, struct swap_extent, list);
				EXPECT_EQ(first->start_page, 0u);
				EXPECT_EQ(first->start_block, c.first_page_on_disk) << c.what;
			}
			destroy_swap_extents(&si);
		}
	});
}

TEST(SwapCounts, ContinuationDigitsUpAndDown)
{
	swap_task([] {
		area a(1024, false);
		swp_entry_t e = a.take();
		pgoff_t off = swp_offset(e);
		EXPECT_EQ(a.si->swap_map[off], SWAP_HAS_CACHE) << "a new slot is held by the cache alone";
		int refs = 0;
		// Raises the count to n one reference at a time and checks the total after each, so a
		// wrong carry shows at the step where it happens.
		auto up_to = [&](int n) {
			while (refs < n) {
				ASSERT_EQ(swap_duplicate(e), 0) << refs;
				refs++;
				ASSERT_EQ(swp_swapcount(e), refs);
			}
		};
		// 62 is the most the map byte holds alone. The next reference sets COUNT_CONTINUED,
		// returns the byte's digit to 0 and starts a continuation page with 1.
		up_to(62);
		EXPECT_EQ(cont_pages(a.si, off), 0u);
		EXPECT_EQ(a.si->swap_map[off], SWAP_HAS_CACHE | 62);
		up_to(63);
		EXPECT_EQ(cont_pages(a.si, off), 1u);
		digits d = digits_of(a.si, off);
		EXPECT_EQ(d.map, SWAP_HAS_CACHE | COUNT_CONTINUED);
		EXPECT_EQ(d.d1, 1);
		up_to(8063);
		EXPECT_EQ(cont_pages(a.si, off), 1u);
		d = digits_of(a.si, off);
		EXPECT_EQ(d.map, SWAP_HAS_CACHE | COUNT_CONTINUED | 62);
		EXPECT_EQ(d.d1, 0x7f);
		up_to(8064);
		EXPECT_EQ(cont_pages(a.si, off), 2u);
		d = digits_of(a.si, off);
		EXPECT_EQ(d.map, SWAP_HAS_CACHE | COUNT_CONTINUED);
		EXPECT_EQ(d.d1, COUNT_CONTINUED);
		EXPECT_EQ(d.d2, 1);
		EXPECT_TRUE(a.si->flags & SWP_CONTINUED);
		// And back down, exact at every step.
		while (refs > 0) {
			// The first free, from 8064, has to borrow through both digits: d2 falls to 0, d1
			// becomes 127 and the map 62.
			swap_free(e);
			refs--;
			ASSERT_EQ(swp_swapcount(e), refs);
		}
		EXPECT_EQ(a.si->swap_map[off], SWAP_HAS_CACHE) << "the cache still holds it";
		// Drops the cache's hold, the last one. The slot may wait in this CPU's return batch, so
		// the batches are drained before the map is read.
		put_swap_page(nullptr, e);
		disable_swap_slots_cache_lock();
		reenable_swap_slots_cache_unlock();
		EXPECT_EQ(a.si->swap_map[off], 0);
		EXPECT_EQ(a.si->inuse_pages, 0u);
	});
}

TEST(SwapCounts, ClaimsAndBadEntries)
{
	swap_task([] {
		area a(512, false, -1, {5});
		swp_entry_t e = a.take();
		// The cache already holds a new slot; a free slot has nothing to claim.
		EXPECT_EQ(swapcache_prepare(e), -EEXIST);
		EXPECT_EQ(swapcache_prepare(swp_entry((unsigned long)a.si->type, 300)), -ENOENT);
		EXPECT_EQ(swap_duplicate(swp_entry((unsigned long)a.si->type, 5)), -ENOENT) << "a bad slot";
		// A free of an entry past the area says so and changes nothing.
		unsigned inuse = a.si->inuse_pages;
		// The area has 512 slots, so offset 600 lies outside it while the type is valid.
		swp_entry_t bad = swp_entry((unsigned long)a.si->type, 600);
		std::string log = captured([&] { swap_free(bad); });
		char want[80];
		// The message prints the whole entry, type and offset together, so the expected text is
		// built from the raw value.
		snprintf(want, sizeof(want), "swap_info_get: Bad swap offset entry %08lx\n", bad.val);
		EXPECT_EQ(count_of(log, want), 1u) << log;
		log = captured([&] { swap_free(swp_entry((unsigned long)a.si->type, 300)); });
		EXPECT_EQ(count_of(log, "swap_info_get: Unused swap offset entry "), 1u) << log;
		EXPECT_EQ(a.si->inuse_pages, inuse);
		put_swap_page(nullptr, e);
	});
}

TEST(SwapPriorities, AutomaticOnesCloseTheGap)
{
	swap_task([] {
		// least_priority is shared by all areas, so the expected priorities are relative to what
		// it is now.
		int base = least_priority;
		area a(512, false), b(512, false);
		EXPECT_EQ(a.si->prio, base - 1);
		EXPECT_EQ(b.si->prio, base - 2);
		// Allocation prefers the higher priority.
		swp_entry_t e = a.take();
		EXPECT_EQ(swp_type(e), (unsigned)a.si->type);
		put_swap_page(nullptr, e);
		disable_swap_slots_cache_lock();
		reenable_swap_slots_cache_unlock();
		// Taking a away leaves a gap at base - 1; b moves up into it and least_priority follows,
		// so the next automatic area would get base - 2.
		a.off();
		EXPECT_EQ(b.si->prio, base - 1);
		EXPECT_EQ(least_priority, base - 1);
		area c(512, false, 5);
		EXPECT_EQ(c.si->prio, 5);
		swp_entry_t f = c.take();
		EXPECT_EQ(swp_type(f), (unsigned)c.si->type) << "a chosen priority above the automatic ones";
		put_swap_page(nullptr, f);
	});
}

TEST(SwapClusters, EachCpuFillsItsOwnCluster)
{
	swap_task([] {
		area a(4 * SWAPFILE_CLUSTER, true);
		ASSERT_TRUE(a.si->cluster_info);
		// Slot 0 is the header, counted in cluster 0.
		EXPECT_EQ(a.si->cluster_info[0].data, 1u);
		std::vector<unsigned long> got;
		for (int i = 0; i < 10; i++)
			got.push_back(swp_offset(a.take()));
		// The allocator may start in any cluster, so the first slot decides which one the others
		// must share.
		unsigned long cluster = got[0] / SWAPFILE_CLUSTER;
		for (size_t i = 0; i < got.size(); i++) {
			EXPECT_EQ(got[i] / SWAPFILE_CLUSTER, cluster) << i;
			if (i)
				EXPECT_EQ(got[i], got[i - 1] + 1) << "consecutive within the cluster";
		}
		EXPECT_EQ(a.si->inuse_pages, 10u);
		for (unsigned long off : got)
			put_swap_page(nullptr, swp_entry((unsigned long)a.si->type, off));
		// The cluster counts as empty only when the freed slots have left the return batches.
		disable_swap_slots_cache_lock();
		reenable_swap_slots_cache_unlock();
		EXPECT_EQ(a.si->inuse_pages, 0u);
		// Cluster 0 is left out: the header slot stays counted in it, so it can't become free.
		if (cluster)
			EXPECT_TRUE(a.si->cluster_info[cluster].flags & CLUSTER_FLAG_FREE) << "an emptied cluster is free again";
	});
}

TEST(SwapClusters, FullAreaGivesNoSlot)
{
	swap_task([] {
		// The ssd area is given a length that need not end on a cluster boundary, so the allocator
		// must respect the area's end and not just the cluster's.
		area a(300, true);
		std::vector<swp_entry_t> all;
		swp_entry_t e;
		while (get_swap_pages(1, &e, 1) == 1)
			all.push_back(e);
		EXPECT_EQ(all.size(), 299u) << "every slot but the header, none past the area";
		for (swp_entry_t x : all)
			EXPECT_LT(swp_offset(x), 300u);
		// With no slot left the search range is empty, shown by an upper end of 0.
		EXPECT_EQ(a.si->highest_bit, 0u);
		for (swp_entry_t x : all)
			put_swap_page(nullptr, x);
	});
}

TEST(SwapSlotsCache, ThresholdsOfFourCpus)
{
	swap_task([] {
		ASSERT_EQ(num_online_cpus(), 4u);
		area a(4096, false);
		enable_swap_slots_cache();
		// The rows overwrite the machine's real count of free slots. It must be put back before
		// the area is taken down and other tests allocate.
		long saved = atomic_long_read(&nr_swap_pages);
		// The two limits differ so that the caches don't flip back and forth: they turn on above
		// 1280 free slots and off below 512, and in between keep their state. For four CPUs that
		// is 320 and 128 slots per CPU.
		struct Case {
			long free_slots;
			bool active_before, active_after;
		} const cases[] = {
			{1280, false, false}, {1281, false, true}, {512, true, true}, {511, true, false},
		};
		for (const Case &c : cases) {
			// Set by hand for each row, because the answer depends on the state before as well as
			// on the free slots.
			swap_slot_cache_active = c.active_before;
			atomic_long_set(&nr_swap_pages, c.free_slots);
			EXPECT_EQ(check_cache_active(), c.active_after) << c.free_slots;
		}
		atomic_long_set(&nr_swap_pages, saved);
	});
}

TEST(SwapSlotsCache, SynchronousAreasFreeAtOnce)
{
	swap_task([] {
		area a(4096, false);
		enable_swap_slots_cache();
		// The area's 4095 usable slots are above the 1280 needed to turn the caches on. Without
		// that the first free below would not be parked.
		ASSERT_TRUE(check_cache_active());
		swp_entry_t e = {0};
		e = get_swap_page(nullptr);
		ASSERT_TRUE(e.val);
		// Slots freed on an ordinary area wait in this CPU's return batch.
		put_swap_page(nullptr, e);
		EXPECT_EQ(a.si->swap_map[swp_offset(e)], SWAP_HAS_CACHE) << "parked in the batch";
		disable_swap_slots_cache_lock();
		reenable_swap_slots_cache_unlock();
		EXPECT_EQ(a.si->swap_map[swp_offset(e)], 0);
		// With synchronous I/O the slot goes back at once.
		a.si->flags |= SWP_SYNCHRONOUS_IO;
		e = get_swap_page(nullptr);
		ASSERT_TRUE(e.val);
		// Nothing is drained between this free and the check, so the map byte must be 0 already.
		put_swap_page(nullptr, e);
		EXPECT_EQ(a.si->swap_map[swp_offset(e)], 0);
	});
}

TEST(SwapReadahead, Windows)
{
	// Without hits the window is 1, or 2 if the fault is next to the previous one. With hits it is
	// hits + 2 rounded up to a power of two, at least 4. Then max_pages caps it, and half the
	// previous window is the floor: after 8 it is still 4, after 5 it is 5 / 2 = 2.
	struct Case {
		unsigned long prev, offset;
		int hits, max_pages, prev_win;
		unsigned expect;
	} const cases[] = {
		{100, 500, 0, 8, 0, 1},  // no history
		{499, 500, 0, 8, 0, 2},  // after the slot before
		{501, 500, 0, 8, 0, 2},  // after the slot behind
		{100, 500, 1, 8, 0, 4},  // hits + 2 rounded up to at least 4
		{100, 500, 3, 8, 0, 8},  // three hits: 5 rounded up
		{100, 500, 3, 4, 0, 4},  // capped
		{100, 500, 7, 32, 0, 16}, // nine rounded up
		{100, 500, 0, 8, 8, 4},  // shrinks by half at most
		{100, 500, 0, 8, 5, 2},
	};
	for (const Case &c : cases)
		EXPECT_EQ(__swapin_nr_pages(c.prev, c.offset, c.hits, c.max_pages, c.prev_win), c.expect)
			<< c.prev << " " << c.offset << " " << c.hits;
}

TEST(SwapReadahead, ClusterWindowSkipsTheHeaderAndTheEnd)
{
	struct swap_info_struct si = {};
	si.max = 100;
	// The window is the aligned block of pages slots that holds the offset, cut to the area.
	// Offset 97 with 8 pages gives 96 to 103, cut to 99 since max is 100; offset 2 gives 0 to 7,
	// and slot 0 is skipped as the header.
	struct Case {
		unsigned long offset;
		unsigned pages;
		unsigned long start, end;
	} const cases[] = {
		{2, 8, 1, 7}, {0, 8, 1, 7}, {97, 8, 96, 99}, {99, 4, 96, 99}, {50, 8, 48, 55}, {50, 1, 50, 50},
	};
	for (const Case &c : cases) {
		unsigned long start, end;
		swap_cluster_window(&si, c.offset, c.pages, &start, &end);
		EXPECT_EQ(start, c.start) << c.offset;
		EXPECT_EQ(end, c.end) << c.offset;
	}
}

TEST(SwapReadahead, PageClusterZeroReadsOneSlot)
{
	swap_task([] {
		// page_cluster is a global setting, the power of two that limits the window: 0 allows one
		// page, 3 allows eight.
		int saved = page_cluster;
		page_cluster = 0;
		EXPECT_EQ(swapin_nr_pages(10), 1u);
		EXPECT_EQ(swapin_nr_pages(11), 1u);
		page_cluster = 3;
		// The first fault of a run reads one page; the next, adjacent, two.
		EXPECT_EQ(swapin_nr_pages(1000), 1u);
		// The previous offset is remembered between calls, so the order matters: 1000 is far from
		// 11, but 1001 follows 1000.
		EXPECT_EQ(swapin_nr_pages(1001), 2u);
		page_cluster = saved;
	});
}

TEST(SwapReadahead, VmaRaEnabledSetting)
{
	swap_task([] {
		char buf[16] = {};
		auto show = [&] {
			memset(buf, 0, sizeof(buf));
			vma_ra_enabled_attr.show(nullptr, &vma_ra_enabled_attr, buf);
			return std::string(buf);
		};
		// Checks the default, so it must run before any store.
		EXPECT_EQ(show(), "true\n");
		// The rows build on one another: a refused text must leave the value of the row before, so
		// "yes" keeps false and "no" keeps true. An accepted one returns its full length, newline
		// included. The last accepted row sets true again, so the default is back for other tests.
		struct Case {
			const char *in;
			ssize_t ret;
			const char *after;
		} const cases[] = {
			{"0\n", 2, "false\n"}, {"1", 1, "true\n"}, {"false", 5, "false\n"}, {"yes", -EINVAL, "false\n"},
			{"true\n", 5, "true\n"}, {"no", -EINVAL, "true\n"},
		};
		for (const Case &c : cases) {
			EXPECT_EQ(vma_ra_enabled_attr.store(nullptr, &vma_ra_enabled_attr, c.in, strlen(c.in)), c.ret) << c.in;
			EXPECT_EQ(show(), c.after) << c.in;
		}
	});
}

} // namespace
