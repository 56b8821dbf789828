/* The minidump table: memory ranges a collector saves after a crash. */
#ifndef OMBRI_ZRM_MINIDUMP_H
#define OMBRI_ZRM_MINIDUMP_H

#include <ombri/types.h>

#define MAX_NAME_LENGTH 12

struct md_region {
	char name[MAX_NAME_LENGTH + 1];
	u64 virt_addr;
	u64 phys_addr;
	u64 size;
};

__BEGIN_DECLS
/* The region's index in the table, or a negative error. */
int zrm_minidump_add_region(const struct md_region *entry);
/* The table as a collector would read it: its length, and a copy of one entry (or
 * -ENOENT). */
int zrm_minidump_region_count(void);
int zrm_minidump_region(int index, struct md_region *out);
__END_DECLS

#endif
