// The peer's side of the partition-table benchmark: libfdisk reading the partitions of an
// image file. Kept apart from the kernel's headers.
#include <libfdisk/libfdisk.h>

#include <cstdlib>

// The number of partitions libfdisk found in path, or -1.
int libfdisk_count_partitions(const char *path)
{
	struct fdisk_context *cxt = fdisk_new_context();
	if (!cxt)
		return -1;
	int n = -1;
	if (fdisk_assign_device(cxt, path, 1) == 0) {
		struct fdisk_table *tb = nullptr;
		if (fdisk_get_partitions(cxt, &tb) == 0) {
			n = (int)fdisk_table_get_nents(tb);
			fdisk_unref_table(tb);
		}
		fdisk_deassign_device(cxt, 1);
	}
	fdisk_unref_context(cxt);
	return n;
}
