/* PLACEHOLDER until the block layer lands (removed by it): the disk list the lookups of
 * block/genhd_placeholder.cpp walk. Nothing in the kernel adds to it; host tests of the
 * root-device names point it at disks of their own. */
#ifndef BLOCK_GENHD_PLACEHOLDER_H
#define BLOCK_GENHD_PLACEHOLDER_H

#include <ombri/kdev_t.h>

struct placeholder_partition {
	int partno;
	const char *uuid;
	const char *volname;
};

struct placeholder_disk {
	const char *name; // as the lookups see it: "/" written as "!"
	dev_t devt;	  // the whole disk's number
	int minors;	  // numbers reserved for the disk and its partitions
	const struct placeholder_partition *parts;
	int nr_parts;
};

extern const struct placeholder_disk *placeholder_disks;
extern int placeholder_disk_count;

#endif
