/* Disks by name for the root-device lookup, and the partition list the root-mount failure
 * prints. */
#ifndef OMBRI_GENHD_H
#define OMBRI_GENHD_H

#include <ombri/compiler.h>
#include <ombri/kdev_t.h>

__BEGIN_DECLS
/* The device number of partition partno of the disk called name, 0 when none exists. */
dev_t blk_lookup_devt(const char *name, int partno);
/* The first partition whose UUID matches uuid over len characters (case-insensitive),
 * moved offset partitions along the same disk; 0 when none exists. */
dev_t blk_lookup_partuuid(const char *uuid, int len, int offset);
/* The first partition whose volume name is label; 0 when none exists. */
dev_t blk_lookup_partlabel(const char *label);
void printk_all_partitions(void);
__END_DECLS

#endif
