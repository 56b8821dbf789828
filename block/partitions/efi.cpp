// The GUID partition table. The header and its entry array are both covered by CRCs; a
// primary header that fails a check is replaced by the alternate one at the end of the disk
// only when the caller asked for GPT ("gpt"), since an old MS-DOS table may have been
// written over a disk that once held a GPT.
#include "check.h"
#include "efi.h"

#include <ombri/byteorder.h>
#include <ombri/crc32.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/log2.h>
#include <ombri/printk.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/vmalloc.h>

int force_gpt;

static int force_gpt_fn(char *) { force_gpt = 1; return 1; }
__setup("gpt", force_gpt_fn);

static const guid_t partition_raid_member_guid = {{0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d, 0xa0, 0x06, 0x74,
						   0x3f, 0x0f, 0x84, 0x91, 0x1e}};

static inline u32 efi_crc32(const void *buf, unsigned long len)
{
	return crc32_le(~0U, (const unsigned char *)buf, len) ^ ~0U;
}

static u64 last_lba(struct parsed_partitions *state)
{
	struct block_device *bdev = state->bdev;
	if (!bdev || !bdev->bd_inode)
		return 0;
	u64 blocks = (u64)i_size_read(bdev->bd_inode) >> ilog2(bdev_logical_block_size(bdev));
	return blocks ? blocks - 1 : 0;
}

// Reads count bytes from the logical block lba on, a 512-byte sector at a time; returns
// what it could read.
static size_t read_lba(struct parsed_partitions *state, u64 lba, u8 *buffer, size_t count)
{
	size_t totalreadcount = 0;
	sector_t n = lba * (bdev_logical_block_size(state->bdev) / 512);

	if (!buffer || lba > last_lba(state))
		return 0;
	while (count) {
		Sector sect;
		unsigned char *data = read_part_sector(state, n++, &sect);
		if (!data)
			break;
		size_t copied = count > 512 ? 512 : count;
		memcpy(buffer, data, copied);
		put_dev_sector(sect);
		buffer += copied;
		totalreadcount += copied;
		count -= copied;
	}
	return totalreadcount;
}

// A protective MBR claims the disk for GPT with a record of type 0xee starting at LBA 1;
// other records may describe the same partitions for older readers (a hybrid MBR).
static bool is_pmbr_valid(const struct legacy_mbr *mbr)
{
	if (!mbr || le16_to_cpu(mbr->signature) != MSDOS_MBR_SIGNATURE)
		return false;
	for (int i = 0; i < 4; i++)
		if (mbr->partition_record[i].os_type == EFI_PMBR_OSTYPE_EFI_GPT &&
		    le32_to_cpu(mbr->partition_record[i].starting_lba) == GPT_PRIMARY_PARTITION_TABLE_LBA)
			return true;
	return false;
}

static struct gpt_header *alloc_read_gpt_header(struct parsed_partitions *state, u64 lba)
{
	unsigned ssz = bdev_logical_block_size(state->bdev);
	struct gpt_header *gpt = (struct gpt_header *)kmalloc(ssz, GFP_KERNEL);
	if (!gpt)
		return NULL;
	if (read_lba(state, lba, (u8 *)gpt, ssz) < ssz) {
		kfree(gpt);
		return NULL;
	}
	return gpt;
}

static struct gpt_entry *alloc_read_gpt_entries(struct parsed_partitions *state, struct gpt_header *gpt)
{
	size_t count = (size_t)le32_to_cpu(gpt->num_partition_entries) * le32_to_cpu(gpt->sizeof_partition_entry);
	if (!count)
		return NULL;
	struct gpt_entry *pte = (struct gpt_entry *)vzalloc(count);
	if (!pte)
		return NULL;
	if (read_lba(state, le64_to_cpu(gpt->partition_entry_lba), (u8 *)pte, count) < count) {
		vfree(pte);
		return NULL;
	}
	return pte;
}

static int is_gpt_valid(struct parsed_partitions *state, u64 lba, struct gpt_header **gpt, struct gpt_entry **ptes)
{
	u64 lastlba = last_lba(state);

	*ptes = NULL;
	*gpt = alloc_read_gpt_header(state, lba);
	if (!*gpt)
		return 0;
	if (le64_to_cpu((*gpt)->signature) != GPT_HEADER_SIGNATURE)
		goto fail;
	{
		u32 header_size = le32_to_cpu((*gpt)->header_size);
		if (header_size < GPT_MIN_HEADER_SIZE || header_size > bdev_logical_block_size(state->bdev))
			goto fail;
		u32 origcrc = le32_to_cpu((*gpt)->header_crc32);
		(*gpt)->header_crc32 = 0;
		u32 crc = efi_crc32(*gpt, header_size);
		(*gpt)->header_crc32 = cpu_to_le32(origcrc);
		if (crc != origcrc)
			goto fail;
	}
	if (le64_to_cpu((*gpt)->my_lba) != lba)
		goto fail;
	if (le64_to_cpu((*gpt)->first_usable_lba) > lastlba || le64_to_cpu((*gpt)->last_usable_lba) > lastlba ||
	    le64_to_cpu((*gpt)->last_usable_lba) < le64_to_cpu((*gpt)->first_usable_lba))
		goto fail;
	if (le32_to_cpu((*gpt)->sizeof_partition_entry) != sizeof(struct gpt_entry))
		goto fail;
	// At most 4 MiB of entries.
	if (le32_to_cpu((*gpt)->num_partition_entries) > GPT_MAX_ENTRIES)
		goto fail;
	*ptes = alloc_read_gpt_entries(state, *gpt);
	if (!*ptes)
		goto fail;
	if (efi_crc32(*ptes, (unsigned long)le32_to_cpu((*gpt)->num_partition_entries) * sizeof(struct gpt_entry)) !=
	    le32_to_cpu((*gpt)->partition_entry_array_crc32))
		goto fail_ptes;
	return 1;

fail_ptes:
	vfree(*ptes);
	*ptes = NULL;
fail:
	kfree(*gpt);
	*gpt = NULL;
	return 0;
}

// Both headers survived: tell of every field in which they disagree (nothing is rejected).
static void compare_gpts(struct gpt_header *pgpt, struct gpt_header *agpt, u64 lastlba)
{
	int error_found = 0;

	if (le64_to_cpu(pgpt->my_lba) != le64_to_cpu(agpt->alternate_lba)) {
		pr_warn("GPT:Primary header LBA != Alt. header alternate_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->my_lba),
			(long long)le64_to_cpu(agpt->alternate_lba));
		error_found++;
	}
	if (le64_to_cpu(pgpt->alternate_lba) != le64_to_cpu(agpt->my_lba)) {
		pr_warn("GPT:Primary header alternate_lba != Alt. header my_lba\n");
		pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->alternate_lba),
			(long long)le64_to_cpu(agpt->my_lba));
		error_found++;
	}
	if (le64_to_cpu(pgpt->first_usable_lba) != le64_to_cpu(agpt->first_usable_lba)) {
		pr_warn("GPT:first_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->first_usable_lba),
			(long long)le64_to_cpu(agpt->first_usable_lba));
		error_found++;
	}
	if (le64_to_cpu(pgpt->last_usable_lba) != le64_to_cpu(agpt->last_usable_lba)) {
		pr_warn("GPT:last_usable_lbas don't match.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->last_usable_lba),
			(long long)le64_to_cpu(agpt->last_usable_lba));
		error_found++;
	}
	if (!guid_equal(&pgpt->disk_guid, &agpt->disk_guid)) {
		pr_warn("GPT:disk_guids don't match.\n");
		error_found++;
	}
	if (le32_to_cpu(pgpt->num_partition_entries) != le32_to_cpu(agpt->num_partition_entries)) {
		pr_warn("GPT:num_partition_entries don't match: 0x%x != 0x%x\n", le32_to_cpu(pgpt->num_partition_entries),
			le32_to_cpu(agpt->num_partition_entries));
		error_found++;
	}
	if (le32_to_cpu(pgpt->sizeof_partition_entry) != le32_to_cpu(agpt->sizeof_partition_entry)) {
		pr_warn("GPT:sizeof_partition_entry values don't match: 0x%x != 0x%x\n",
			le32_to_cpu(pgpt->sizeof_partition_entry), le32_to_cpu(agpt->sizeof_partition_entry));
		error_found++;
	}
	if (le32_to_cpu(pgpt->partition_entry_array_crc32) != le32_to_cpu(agpt->partition_entry_array_crc32)) {
		pr_warn("GPT:partition_entry_array_crc32 values don't match: 0x%x != 0x%x\n",
			le32_to_cpu(pgpt->partition_entry_array_crc32), le32_to_cpu(agpt->partition_entry_array_crc32));
		error_found++;
	}
	if (le64_to_cpu(pgpt->alternate_lba) != lastlba) {
		pr_warn("GPT:Primary header thinks Alt. header is not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(pgpt->alternate_lba), (long long)lastlba);
		error_found++;
	}
	if (le64_to_cpu(agpt->my_lba) != lastlba) {
		pr_warn("GPT:Alternate GPT header not at the end of the disk.\n");
		pr_warn("GPT:%lld != %lld\n", (long long)le64_to_cpu(agpt->my_lba), (long long)lastlba);
		error_found++;
	}
	if (error_found)
		pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

static int find_valid_gpt(struct parsed_partitions *state, struct gpt_header **gpt, struct gpt_entry **ptes)
{
	int good_pgpt = 0, good_agpt = 0;
	struct gpt_header *pgpt = NULL, *agpt = NULL;
	struct gpt_entry *pptes = NULL, *aptes = NULL;
	u64 lastlba = last_lba(state);

	if (!force_gpt) {
		struct legacy_mbr *legacymbr = (struct legacy_mbr *)kzalloc(sizeof(*legacymbr), GFP_KERNEL);
		if (!legacymbr)
			return 0;
		read_lba(state, 0, (u8 *)legacymbr, sizeof(*legacymbr));
		bool good_pmbr = is_pmbr_valid(legacymbr);
		kfree(legacymbr);
		if (!good_pmbr)
			return 0;
	}

	good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
	if (good_pgpt)
		good_agpt = is_gpt_valid(state, le64_to_cpu(pgpt->alternate_lba), &agpt, &aptes);
	if (!good_agpt && force_gpt)
		good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);

	if (!good_pgpt && !good_agpt)
		return 0;
	if (good_pgpt && good_agpt)
		compare_gpts(pgpt, agpt, lastlba);

	if (good_pgpt) {
		*gpt = pgpt;
		*ptes = pptes;
		kfree(agpt);
		vfree(aptes);
		if (!good_agpt)
			pr_warn("Alternate GPT is invalid, using primary GPT.\n");
		return 1;
	}
	*gpt = agpt;
	*ptes = aptes;
	pr_warn("Primary GPT is invalid, using alternate GPT.\n");
	return 1;
}

// What a name in UTF-16 becomes: the low byte of each code unit, with the control bytes
// of both halves of the 8-bit range shown as '!'.
static u8 volname_byte(u16 unit)
{
	u8 c = (u8)(unit & 0xff);
	if ((c >= 0x01 && c <= 0x1f) || (c >= 0x7f && c <= 0x9f))
		return '!';
	return c;
}

int efi_partition(struct parsed_partitions *state)
{
	struct gpt_header *gpt = NULL;
	struct gpt_entry *ptes = NULL;
	unsigned ssz = bdev_logical_block_size(state->bdev) / 512;
	u64 lastlba = last_lba(state);

	if (!find_valid_gpt(state, &gpt, &ptes) || !gpt || !ptes) {
		kfree(gpt);
		vfree(ptes);
		return 0;
	}

	for (u32 i = 0; i < le32_to_cpu(gpt->num_partition_entries) && (int)i < state->limit - 1; i++) {
		const struct gpt_entry *pte = &ptes[i];
		u64 first = le64_to_cpu(pte->starting_lba), last = le64_to_cpu(pte->ending_lba);
		if (guid_is_null(&pte->partition_type_guid) || first > lastlba || last > lastlba)
			continue;
		// An end before the start would give a size that wraps around.
		if (last < first)
			continue;
		u64 start = first * ssz;
		u64 size = (last - first + 1) * ssz;
		put_partition(state, (int)i + 1, start, size);

		struct parsed_partition_slot *slot = &state->parts[i + 1];
		if (guid_equal(&pte->partition_type_guid, &partition_raid_member_guid))
			slot->flags = ADDPART_FLAG_RAID;
		struct partition_meta_info *info = &slot->info;
		snprintf(info->uuid, sizeof(info->uuid), "%pUl", &pte->unique_partition_guid);
		unsigned label_max = min((unsigned)sizeof(info->volname) - 1, (unsigned)GPT_NAME_UNITS);
		info->volname[label_max] = 0;
		for (unsigned n = 0; n < label_max; n++)
			info->volname[n] = volname_byte(le16_to_cpu(pte->partition_name[n]));
		slot->has_info = true;
	}
	vfree(ptes);
	kfree(gpt);
	pp_append(state, "\n");
	return 1;
}
