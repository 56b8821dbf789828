// /proc/devices: the registered character-device majors, then the block-device majors,
// each with its drivers' names.
#include "internal.h"

#include <ombri/cdev.h>
#include <ombri/genhd.h>
#include <ombri/init.h>
#include <ombri/seq_file.h>

// Prints a two-part table through the seq_file iterator, where the file position itself is the
// cursor and no other state is kept. Positions below 512 select a character major; the next
// BLKDEV_MAJOR_MAX positions select a block major, so position 513 means block major 1.
#define CHRDEV_MAJOR_MAX 512

namespace {

int devinfo_show(struct seq_file *f, void *v)
{
	int i = (int)*(loff_t *)v;
	if (i < CHRDEV_MAJOR_MAX) {
		if (i == 0)
			seq_puts(f, "Character devices:\n");
		chrdev_show(f, i);
	} else {
		i -= CHRDEV_MAJOR_MAX;
		if (i == 0)
			seq_puts(f, "\nBlock devices:\n");
		blkdev_show(f, i);
	}
	return 0;
}

void *devinfo_start(struct seq_file *, loff_t *pos)
{
	if (*pos < (BLKDEV_MAJOR_MAX + CHRDEV_MAJOR_MAX))
		return pos;
	return nullptr;
}

// The position advances even at the end, so a later start also sees it out of range and stops.
void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
	(*pos)++;
	if (*pos >= (BLKDEV_MAJOR_MAX + CHRDEV_MAJOR_MAX))
		return nullptr;
	return pos;
}

void devinfo_stop(struct seq_file *, void *) {}

const struct seq_operations devinfo_ops = {
	.start = devinfo_start,
	.stop = devinfo_stop,
	.next = devinfo_next,
	.show = devinfo_show,
};

} // namespace

int proc_devices_init(void)
{
	proc_create_seq("devices", 0, nullptr, &devinfo_ops);
	return 0;
}
fs_initcall(proc_devices_init);
