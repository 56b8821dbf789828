// The PC BIOS partition table: four entries in the master boot record, and a chain of
// extended boot records holding one logical partition each. The chain is read from the
// disk and can be made to loop or to point anywhere, so the walk is bounded and every
// sector read checked against the disk's end.
#include "check.h"

#include <ombri/byteorder.h>
#include <ombri/compiler.h>
#include <ombri/kernel.h>
#include <ombri/string.h>
#include <ombri/unaligned.h>

namespace {

enum {
	DOS_EXTENDED_PARTITION = 5,
	NATIVE_EXTENDED_PARTITION = 0x85,
	LBA_EXTENDED_PARTITION = 0x0f,
	NATIVE_SWAP_PARTITION = 0x82,
	NATIVE_DATA_PARTITION = 0x83,
	NATIVE_LVM_PARTITION = 0x8e,
	NATIVE_RAID_PARTITION = 0xfd,
	DM6_PARTITION = 0x54,
	EZD_PARTITION = 0x55,
	EFI_PMBR_OSTYPE_EFI_GPT = 0xee,
};

// How many links of the chain may follow each other without a partition.
constexpr int MAX_EMPTY_LINKS = 100;

struct partition {
	u8 boot_ind;
	u8 head;
	u8 sector;
	u8 cyl;
	u8 sys_ind;
	u8 end_head;
	u8 end_sector;
	u8 end_cyl;
	__le32 start_sect;
	__le32 nr_sects;
} __packed;
static_assert(sizeof(partition) == 16, "an MS-DOS entry is 16 bytes");

// The reserved-sector count, the number of FATs and the media byte of a FAT boot sector.
struct fat_boot_sector_fields {
	u8 ignored[14];
	__le16 reserved;
	u8 fats;
	u8 dir_entries[2];
	u8 sectors[2];
	u8 media;
} __packed;
static_assert(__builtin_offsetof(fat_boot_sector_fields, media) == 21, "media byte at 21");

constexpr unsigned MBR_DISK_SIGNATURE = 0x1b8;
constexpr unsigned MBR_TABLE = 0x1be;

inline const partition *table_of(const unsigned char *data) { return (const partition *)(data + MBR_TABLE); }
inline u32 start_sect(const partition *p) { return get_unaligned_le32(&p->start_sect); }
inline u32 nr_sects(const partition *p) { return get_unaligned_le32(&p->nr_sects); }

inline bool is_extended_partition(const partition *p)
{
	return p->sys_ind == DOS_EXTENDED_PARTITION || p->sys_ind == LBA_EXTENDED_PARTITION ||
	       p->sys_ind == NATIVE_EXTENDED_PARTITION;
}

inline bool msdos_magic_present(const unsigned char *p) { return p[510] == 0x55 && p[511] == 0xAA; }

// An AIX disk starts with the bytes of "IBMA" in EBCDIC; its LVM record is at sector 7.
bool aix_magic_present(struct parsed_partitions *state, const unsigned char *p)
{
	const partition *pt = table_of(p);
	if (!(p[0] == 0xC9 && p[1] == 0xC2 && p[2] == 0xD4 && p[3] == 0xC1))
		return false;
	for (int slot = 1; slot <= 4; slot++, pt++) {
		switch (pt->sys_ind) {
		case NATIVE_SWAP_PARTITION:
		case NATIVE_DATA_PARTITION:
		case NATIVE_EXTENDED_PARTITION:
		case NATIVE_LVM_PARTITION:
		case NATIVE_RAID_PARTITION:
		case DOS_EXTENDED_PARTITION:
		case LBA_EXTENDED_PARTITION:
			return false;
		default:
			break;
		}
	}
	Sector sect;
	unsigned char *d = read_part_sector(state, 7, &sect);
	bool ret = false;
	if (d) {
		if (d[0] == '_' && d[1] == 'L' && d[2] == 'V' && d[3] == 'M')
			ret = true;
		put_dev_sector(sect);
	}
	return ret;
}

void set_info(struct parsed_partitions *state, int slot, u32 disksig)
{
	if (slot >= state->limit)
		return;
	struct partition_meta_info *info = &state->parts[slot].info;
	snprintf(info->uuid, sizeof(info->uuid), "%08x-%02x", disksig, slot);
	info->volname[0] = 0;
	state->parts[slot].has_info = true;
}

// Walks the chain of extended boot records. Links are relative to the first extended
// partition, logical partitions to the record that holds them.
void parse_extended(struct parsed_partitions *state, sector_t first_sector, sector_t first_size, u32 disksig)
{
	Sector sect;
	sector_t this_sector = first_sector;
	sector_t this_size = first_size;
	sector_t sector_size = bdev_logical_block_size(state->bdev) / 512;
	int loopct = 0;

	while (true) {
		if (++loopct > MAX_EMPTY_LINKS)
			return;
		// At or past the limit, not only at it: a disk with fewer than five slots starts past
		// it, and a chain that loops through a logical partition would never end.
		if (state->next >= state->limit)
			return;
		unsigned char *data = read_part_sector(state, this_sector, &sect);
		if (!data)
			return;
		if (!msdos_magic_present(data))
			goto done;

		{
			const partition *p = table_of(data);
			// Only the first two entries are expected to be used; later ones must at least
			// lie inside the extended partition.
			for (int i = 0; i < 4; i++, p++) {
				sector_t offs = (sector_t)start_sect(p) * sector_size;
				sector_t size = (sector_t)nr_sects(p) * sector_size;
				if (!size)
					continue;
				sector_t next = this_sector + offs;
				if (i >= 2) {
					if (offs + size > this_size)
						continue;
					if (next < first_sector)
						continue;
					if (next + size > first_sector + first_size)
						continue;
				}
				if (is_extended_partition(p))
					continue;
				put_partition(state, state->next, next, size);
				set_info(state, state->next, disksig);
				if (p->sys_ind == NATIVE_RAID_PARTITION && state->next < state->limit)
					state->parts[state->next].flags = ADDPART_FLAG_RAID;
				loopct = 0;
				if (++state->next >= state->limit)
					goto done;
			}

			// The next link: the first extended entry.
			p = table_of(data);
			int i;
			for (i = 0; i < 4; i++, p++)
				if (nr_sects(p) && is_extended_partition(p))
					break;
			if (i == 4)
				goto done;
			this_sector = first_sector + (sector_t)start_sect(p) * sector_size;
			this_size = (sector_t)nr_sects(p) * sector_size;
		}
		put_dev_sector(sect);
		continue;
	done:
		put_dev_sector(sect);
		return;
	}
}

} // namespace

int msdos_partition(struct parsed_partitions *state)
{
	sector_t sector_size = bdev_logical_block_size(state->bdev) / 512;
	Sector sect;
	unsigned char *data;
	const partition *p;
	int slot;
	u32 disksig;

	if (!sector_size)
		sector_size = 1;
	data = read_part_sector(state, 0, &sect);
	if (!data)
		return -1;

	// Not every AIX disk has a valid MS-DOS signature.
	if (aix_magic_present(state, data)) {
		put_dev_sector(sect);
		pp_append(state, " [AIX]");
		return 0;
	}
	if (!msdos_magic_present(data)) {
		put_dev_sector(sect);
		return 0;
	}

	// A boot indicator other than 0 and 0x80 is no partition table: perhaps a FAT boot
	// sector of a medium without partitions.
	p = table_of(data);
	for (slot = 1; slot <= 4; slot++, p++) {
		if (p->boot_ind != 0 && p->boot_ind != 0x80) {
			const fat_boot_sector_fields *fb = (const fat_boot_sector_fields *)data;
			if (slot == 1 && get_unaligned_le16(&fb->reserved) && fb->fats &&
			    (fb->media == 0xf0 || fb->media >= 0xf8)) {
				put_dev_sector(sect);
				pp_append(state, "\n");
				return 1;
			}
			put_dev_sector(sect);
			return 0;
		}
	}

	// A GPT disk is the GPT reader's.
	p = table_of(data);
	for (slot = 1; slot <= 4; slot++, p++) {
		if (p->sys_ind == EFI_PMBR_OSTYPE_EFI_GPT) {
			put_dev_sector(sect);
			return 0;
		}
	}

	disksig = get_unaligned_le32(data + MBR_DISK_SIGNATURE);
	state->next = 5;
	p = table_of(data);
	for (slot = 1; slot <= 4; slot++, p++) {
		sector_t start = (sector_t)start_sect(p) * sector_size;
		sector_t size = (sector_t)nr_sects(p) * sector_size;
		if (!size)
			continue;
		if (is_extended_partition(p)) {
			// The extended partition itself is a small device over its first sectors,
			// enough for a boot loader's tools to reach its first record.
			sector_t n = 2;
			n = min(size, max(sector_size, n));
			put_partition(state, slot, start, n);
			pp_append(state, " <");
			parse_extended(state, start, size, disksig);
			pp_append(state, " >");
			continue;
		}
		put_partition(state, slot, start, size);
		set_info(state, slot, disksig);
		if (p->sys_ind == NATIVE_RAID_PARTITION && slot < state->limit)
			state->parts[slot].flags = ADDPART_FLAG_RAID;
		if (p->sys_ind == DM6_PARTITION)
			pp_append(state, "[DM]");
		if (p->sys_ind == EZD_PARTITION)
			pp_append(state, "[EZD]");
	}
	pp_append(state, "\n");
	// The nested labels (BSD, Minix, UnixWare, Solaris) are not read in this system.
	put_dev_sector(sect);
	return 1;
}
