// PLACEHOLDER until the minidump collector lands: the table of ranges it would save after a
// crash, kept in memory with each range's name and addresses; the collector's issue takes
// this file's place. Nothing reads the table yet but the tests.
#include <ombri/errno.h>
#include <ombri/spinlock.h>
#include <ombri/string.h>
#include <ombri/zrm_minidump.h>

namespace {

constexpr int kMaxRegions = 32;
struct md_region regions[kMaxRegions];
int region_count;
DEFINE_SPINLOCK(regions_lock);

} // namespace

int zrm_minidump_add_region(const struct md_region *entry)
{
	if (!entry || !entry->size || strnlen(entry->name, sizeof(entry->name)) > MAX_NAME_LENGTH ||
	    !entry->name[0])
		return -EINVAL;
	unsigned long flags;
	spin_lock_irqsave(&regions_lock, flags);
	int index = -ENOSPC;
	if (region_count < kMaxRegions) {
		index = region_count;
		regions[index] = *entry;
		regions[index].name[MAX_NAME_LENGTH] = 0;
		// Readers take no lock: the entry is whole before the count shows it.
		__atomic_store_n(&region_count, index + 1, __ATOMIC_RELEASE);
	}
	spin_unlock_irqrestore(&regions_lock, flags);
	return index;
}

int zrm_minidump_region_count(void)
{
	return __atomic_load_n(&region_count, __ATOMIC_ACQUIRE);
}

const struct md_region *zrm_minidump_region(int index)
{
	return index >= 0 && index < zrm_minidump_region_count() ? &regions[index] : nullptr;
}
