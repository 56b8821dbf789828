/* The GUID partition table on disk: the protective MBR at LBA 0, the header at LBA 1 and
 * its copy at the last LBA, and the entry array each header points to. All integers are
 * little-endian. */
#ifndef BLOCK_PARTITIONS_EFI_H
#define BLOCK_PARTITIONS_EFI_H

#include <ombri/compiler.h>
#include <ombri/types.h>
#include <ombri/uuid.h>

/* Lays out the on-disk structures so that a sector buffer can be read through them in place.
   Multi-byte integers need converting to CPU order before use, and the assertions stop the build
   if a field moves from its disk offset. */
#define MSDOS_MBR_SIGNATURE 0xaa55
#define EFI_PMBR_OSTYPE_EFI_GPT 0xee
/* The bytes "EFI PART" read as one little-endian 64-bit number, 0x45 ('E') first on disk. */
#define GPT_HEADER_SIGNATURE 0x5452415020494645ULL
#define GPT_PRIMARY_PARTITION_TABLE_LBA 1
#define GPT_MIN_HEADER_SIZE 92
#define GPT_MAX_ENTRIES 32768

/* Packed because the 8-byte fields could otherwise pad the 92 bytes to 96. */
struct gpt_header {
	__le64 signature;
	__le32 revision;
	__le32 header_size;
	__le32 header_crc32;
	__le32 reserved1;
	__le64 my_lba;
	__le64 alternate_lba;
	__le64 first_usable_lba;
	__le64 last_usable_lba;
	guid_t disk_guid;
	__le64 partition_entry_lba;
	__le32 num_partition_entries;
	__le32 sizeof_partition_entry;
	__le32 partition_entry_array_crc32;
} __packed;
static_assert(sizeof(struct gpt_header) == 92, "gpt_header is 92 bytes");
static_assert(__builtin_offsetof(struct gpt_header, disk_guid) == 56, "disk_guid at 56");
static_assert(__builtin_offsetof(struct gpt_header, partition_entry_array_crc32) == 88, "array crc at 88");

#define GPT_NAME_UNITS 36

struct gpt_entry {
	guid_t partition_type_guid;
	guid_t unique_partition_guid;
	__le64 starting_lba;
	/* Inclusive: blocks 2048 to 4095 make 4095 - 2048 + 1 = 2048. An end below the start would
	   wrap in unsigned arithmetic. */
	__le64 ending_lba;
	__le64 attributes;
	/* UTF-16 units; a name of 36 fills the array and leaves no terminator. */
	__le16 partition_name[GPT_NAME_UNITS];
} __packed;
static_assert(sizeof(struct gpt_entry) == 128, "gpt_entry is 128 bytes");
static_assert(__builtin_offsetof(struct gpt_entry, partition_name) == 56, "name at 56");

struct gpt_mbr_record {
	u8 boot_indicator;
	u8 start_head;
	u8 start_sector;
	u8 start_track;
	u8 os_type;
	u8 end_head;
	u8 end_sector;
	u8 end_track;
	__le32 starting_lba;
	__le32 size_in_lba;
} __packed;
static_assert(sizeof(struct gpt_mbr_record) == 16, "gpt_mbr_record is 16 bytes");

/* 440 + 4 + 2 puts the records at 446, so their 32-bit fields are not 4-byte aligned (the first is
   at 454). */
struct legacy_mbr {
	u8 boot_code[440];
	__le32 unique_mbr_signature;
	__le16 unknown;
	struct gpt_mbr_record partition_record[4];
	__le16 signature;
} __packed;
static_assert(sizeof(struct legacy_mbr) == 512, "legacy_mbr is one sector");
static_assert(__builtin_offsetof(struct legacy_mbr, partition_record) == 446, "records at 446");

#endif
