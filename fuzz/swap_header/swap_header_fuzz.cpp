// The header of a swap area, as swapon reads it from page 0, and the set-up of the usage
// map and extents over an area of chosen size. Input: two bytes of area size in pages
// (little-endian, 0 for a size that is not known, as for a device that does not say), one
// byte of choices (bit 0: a regular file, which may not list bad pages; bit 1: clusters as
// on a non-rotating device; bit 2: the magic forced in place, so the search gets past it),
// then the header page from byte 0 on, zero-filled past the input.
//
// Whatever the page holds: the header is refused (0 slots), or the area has at most
// last_page + 1 slots and no more than the area's pages; the set-up then fails with -EINVAL
// or leaves usable plus bad slots equal to max - 1 plus the header, slot 0 bad, no slot at
// or past max in any cluster's free list, and no more than 637 bad pages read.
#include <cstring>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/swapfile.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 3)
		return 0;
	unsigned long area_pages = data[0] | (unsigned long)data[1] << 8;
	unsigned how = data[2];
	union swap_header *hd = (union swap_header *)kzalloc(sizeof(*hd), GFP_KERNEL);
	memcpy(hd, data + 3, size - 3 < sizeof(*hd) ? size - 3 : sizeof(*hd));
	if (how & 4)
		memcpy(hd->magic.magic, "SWAPSPACE2", 10);
	uint32_t listed = hd->info.nr_badpages;

	fuzz::heap_watch watch;
	{
		struct swap_info_struct si = {};
		INIT_LIST_HEAD(&si.extents);
		unsigned long maxpages = read_swap_header(&si, hd, area_pages, how & 1);
		// Maps of up to 64 Ki slots (what a two-byte size names), from the slab so that
		// nothing is freed lazily behind the watch; a larger area of unknown size is
		// checked up to here only.
		if (maxpages && maxpages <= (1UL << 16)) {
			FUZZ_CHECK(maxpages <= (unsigned long)hd->info.last_page + 1);
			FUZZ_CHECK(!area_pages || maxpages <= area_pages);
			FUZZ_CHECK(hd->info.nr_badpages <= MAX_SWAP_BADPAGES);
			FUZZ_CHECK(!(how & 1) || hd->info.nr_badpages == 0);
			unsigned char *map = (unsigned char *)kzalloc(maxpages, GFP_KERNEL);
			struct swap_cluster_info *clusters = nullptr;
			unsigned long nr_clusters = DIV_ROUND_UP(maxpages, SWAPFILE_CLUSTER);
			if (how & 2) {
				clusters = (struct swap_cluster_info *)kcalloc(nr_clusters, sizeof(*clusters), GFP_KERNEL);
				for (unsigned long i = 0; i < nr_clusters; i++)
					spin_lock_init(&clusters[i].lock);
			}
			sector_t span = 0;
			int ret = setup_swap_map_and_extents(&si, hd, map, clusters, maxpages, &span);
			FUZZ_CHECK_MSG(ret == -EINVAL || ret == 1, "set-up gave %d", ret);
			if (ret > 0) {
				unsigned long bad = 0;
				for (unsigned long i = 0; i < maxpages; i++) {
					FUZZ_CHECK(map[i] == 0 || map[i] == SWAP_MAP_BAD);
					bad += map[i] == SWAP_MAP_BAD;
				}
				FUZZ_CHECK(map[0] == SWAP_MAP_BAD);
				FUZZ_CHECK(si.max == maxpages);
				FUZZ_CHECK_MSG(si.pages + bad == si.max, "%u usable and %lu bad of %u", si.pages, bad, si.max);
				FUZZ_CHECK(bad <= 1 + MAX_SWAP_BADPAGES && bad <= 1 + listed);
				FUZZ_CHECK(si.highest_bit < si.max);
				if (clusters) {
					// Every listed free cluster lies in the area and has no slot in use.
					unsigned long seen = 0;
					if (!(si.free_clusters.head.flags & CLUSTER_FLAG_NEXT_NULL)) {
						unsigned idx = si.free_clusters.head.data;
						for (;;) {
							FUZZ_CHECK(idx < nr_clusters);
							FUZZ_CHECK(clusters[idx].flags & CLUSTER_FLAG_FREE);
							for (unsigned long s = idx * SWAPFILE_CLUSTER;
							     s < (idx + 1UL) * SWAPFILE_CLUSTER && s < maxpages; s++)
								FUZZ_CHECK(map[s] == 0);
							FUZZ_CHECK(++seen <= nr_clusters);
							if (idx == si.free_clusters.tail.data)
								break;
							idx = clusters[idx].data;
						}
					}
				}
			}
			destroy_swap_extents(&si);
			kfree(map);
			kfree(clusters);
		}
	}
	kfree(hd);
	watch.check();
	return 0;
}
