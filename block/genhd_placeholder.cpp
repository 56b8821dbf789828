// PLACEHOLDER until the block layer lands (removed by it): no disk driver exists, so no disk
// is ever registered. Every lookup walks the registered disks, which is the empty list in the
// kernel (host tests of the root-device names hand it a list of their own), and the
// partition list prints nothing.
#include <ombri/genhd.h>
#include <ombri/string.h>

#include "genhd_placeholder.h"

const struct placeholder_disk *placeholder_disks;
int placeholder_disk_count;

namespace {

bool uuid_matches(const char *a, const char *b, int len)
{
	for (int i = 0; i < len; i++) {
		char x = a[i], y = b[i];
		if (x >= 'A' && x <= 'Z')
			x = (char)(x - 'A' + 'a');
		if (y >= 'A' && y <= 'Z')
			y = (char)(y - 'A' + 'a');
		if (x != y)
			return false;
		if (!x)
			return true;
	}
	return true;
}

const struct placeholder_disk *disk_of(const char *name)
{
	for (int i = 0; i < placeholder_disk_count; i++)
		if (!strcmp(placeholder_disks[i].name, name))
			return &placeholder_disks[i];
	return nullptr;
}

} // namespace

dev_t blk_lookup_devt(const char *name, int partno)
{
	const struct placeholder_disk *d = disk_of(name);
	if (!d || partno < 0)
		return 0;
	// Numbers below the disk's minor range exist as soon as the disk does.
	if (partno < d->minors)
		return d->devt + (dev_t)partno;
	return 0;
}

dev_t blk_lookup_partuuid(const char *uuid, int len, int offset)
{
	for (int i = 0; i < placeholder_disk_count; i++) {
		const struct placeholder_disk *d = &placeholder_disks[i];
		for (int p = 0; p < d->nr_parts; p++) {
			if (!d->parts[p].uuid || !uuid_matches(d->parts[p].uuid, uuid, len))
				continue;
			int want = d->parts[p].partno + offset;
			for (int q = 0; q < d->nr_parts; q++)
				if (d->parts[q].partno == want)
					return d->devt + (dev_t)want;
			return 0;
		}
	}
	return 0;
}

dev_t blk_lookup_partlabel(const char *label)
{
	for (int i = 0; i < placeholder_disk_count; i++) {
		const struct placeholder_disk *d = &placeholder_disks[i];
		for (int p = 0; p < d->nr_parts; p++)
			if (d->parts[p].volname && !strcmp(d->parts[p].volname, label))
				return d->devt + (dev_t)d->parts[p].partno;
	}
	return 0;
}

void printk_all_partitions(void) {}
