/* What the partition-table readers share: the table being filled, the line of text listing
 * what they found, and their sector reads, which never pass the end of the disk. */
#ifndef BLOCK_PARTITIONS_CHECK_H
#define BLOCK_PARTITIONS_CHECK_H

#include <ombri/blkdev.h>
#include <ombri/genhd.h>
#include <ombri/pagemap.h>

struct parsed_partition_slot {
	sector_t from;
	sector_t size;
	int flags;
	bool has_info;
	struct partition_meta_info info;
};

struct parsed_partitions {
	struct block_device *bdev;
	char name[BDEVNAME_SIZE];
	struct parsed_partition_slot *parts;
	int next;
	int limit;
	bool access_beyond_eod;
	char *pp_buf;
};

/* The room the found-partitions line has: one page. */
#define PP_BUF_SIZE PAGE_SIZE

__BEGIN_DECLS
/* Appends text to the found-partitions line, never past its page. */
void pp_append(struct parsed_partitions *state, const char *fmt, ...) __printf(2, 3);

static inline unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
	if (n >= get_capacity(state->bdev->bd_disk)) {
		state->access_beyond_eod = true;
		return NULL;
	}
	return read_dev_sector(state->bdev, n, p);
}

static inline void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		char tmp[1 + BDEVNAME_SIZE + 10 + 1];
		p->parts[n].from = from;
		p->parts[n].size = size;
		snprintf(tmp, sizeof(tmp), " %s%d", p->name, n);
		pp_append(p, "%s", tmp);
	}
}

/* Where a table's slot lies against the disk: inside it, starting past its end (the slot is
 * skipped), or running past its end (cut at the last sector). Compared without forming
 * from + size, which a table can make wrap. */
enum slot_fit { SLOT_INSIDE, SLOT_START_BEYOND, SLOT_SIZE_BEYOND };
static inline enum slot_fit partition_slot_fit(sector_t from, sector_t size, sector_t capacity)
{
	if (from >= capacity)
		return SLOT_START_BEYOND;
	if (size > capacity - from)
		return SLOT_SIZE_BEYOND;
	return SLOT_INSIDE;
}

int efi_partition(struct parsed_partitions *state);
int msdos_partition(struct parsed_partitions *state);

/* The "gpt" boot option: GPT without a protective MBR, and the header at the last block. */
extern int force_gpt;
__END_DECLS

#endif
