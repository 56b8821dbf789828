// PLACEHOLDER until the minidump collector lands: the table of ranges it would save after a
// crash, kept in memory with each range's name and addresses; the collector's issue takes
// this file's place. Nothing reads the table yet but the tests.
#include <ombri/errno.h>
#include <ombri/slab.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/zrm_minidump.h>

namespace {

// The table grows by doubling: a region carved into small dump zones adds hundreds.
struct md_region *regions;
int region_count;
int region_room;
DEFINE_SPINLOCK(regions_lock);

} // namespace

int zrm_minidump_add_region(const struct md_region *entry)
{
	if (!entry || !entry->size || !entry->name[0] || strnlen(entry->name, sizeof(entry->name)) > MAX_NAME_LENGTH)
		return -EINVAL;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&regions_lock, flags);
		// A name stands for one region: adding it again (a driver bound once more) updates
		// its entry.
		for (int i = 0; i < region_count; i++) {
			if (!strcmp(regions[i].name, entry->name)) {
				regions[i] = *entry;
				regions[i].name[MAX_NAME_LENGTH] = 0;
				spin_unlock_irqrestore(&regions_lock, flags);
				return i;
			}
		}
		if (region_count < region_room) {
			int index = region_count;
			regions[index] = *entry;
			regions[index].name[MAX_NAME_LENGTH] = 0;
			region_count = index + 1;
			spin_unlock_irqrestore(&regions_lock, flags);
			return index;
		}
		int room = region_room ? 2 * region_room : 64;
		spin_unlock_irqrestore(&regions_lock, flags);

		auto *bigger = static_cast<struct md_region *>(kcalloc((size_t)room, sizeof(struct md_region), GFP_KERNEL));
		if (!bigger)
			return -ENOMEM;
		spin_lock_irqsave(&regions_lock, flags);
		struct md_region *old = nullptr;
		if (room > region_room) {
			memcpy(bigger, regions, sizeof(struct md_region) * (size_t)region_count);
			old = regions;
			regions = bigger;
			region_room = room;
			bigger = nullptr;
		}
		spin_unlock_irqrestore(&regions_lock, flags);
		kfree(old);
		kfree(bigger);
	}
}

int zrm_minidump_region_count(void)
{
	unsigned long flags;
	spin_lock_irqsave(&regions_lock, flags);
	int n = region_count;
	spin_unlock_irqrestore(&regions_lock, flags);
	return n;
}

int zrm_minidump_region(int index, struct md_region *out)
{
	unsigned long flags;
	spin_lock_irqsave(&regions_lock, flags);
	int err = index >= 0 && index < region_count ? 0 : -ENOENT;
	if (!err)
		*out = regions[index];
	spin_unlock_irqrestore(&regions_lock, flags);
	return err;
}
