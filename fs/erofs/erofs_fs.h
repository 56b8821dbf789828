// The on-disk records of an EROFS volume. Every multi-byte field is little-endian and read
// through the byte-order accessors, so the host build and the image agree; the sizes and
// offsets are fixed by the images mkfs.erofs writes and asserted below.
#pragma once

#include <ombri/byteorder.h>
#include <stddef.h>
#include <ombri/types.h>

#define EROFS_SUPER_MAGIC_V1 0xE0F5E1E2u
#define EROFS_SUPER_OFFSET 1024

#define EROFS_BLKSIZ_BITS 12
#define EROFS_BLKSIZ 4096u
#define EROFS_ISLOTBITS 5
#define EROFS_NAME_LEN 255

// Incompatible features this reader knows: compressed data of a physical cluster may be
// preceded by zero bytes.
#define EROFS_FEATURE_INCOMPAT_LZ4_0PADDING 0x00000001u
#define EROFS_ALL_FEATURE_INCOMPAT EROFS_FEATURE_INCOMPAT_LZ4_0PADDING

typedef u32 erofs_blk_t;
typedef u64 erofs_off_t;
typedef u64 erofs_nid_t;

struct erofs_super_block {
	__le32 magic;
	__le32 checksum; // not interpreted
	__le32 feature_compat; // not interpreted
	u8 blkszbits;
	u8 reserved;
	__le16 root_nid;
	__le64 inos;
	__le64 build_time;
	__le32 build_time_nsec;
	__le32 blocks;
	__le32 meta_blkaddr;
	__le32 xattr_blkaddr;
	u8 uuid[16];
	u8 volume_name[16];
	__le32 feature_incompat;
	u8 reserved2[44];
};
static_assert(sizeof(struct erofs_super_block) == 128);
static_assert(offsetof(struct erofs_super_block, blkszbits) == 12);
static_assert(offsetof(struct erofs_super_block, root_nid) == 14);
static_assert(offsetof(struct erofs_super_block, inos) == 16);
static_assert(offsetof(struct erofs_super_block, blocks) == 36);
static_assert(offsetof(struct erofs_super_block, meta_blkaddr) == 40);
static_assert(offsetof(struct erofs_super_block, uuid) == 48);
static_assert(offsetof(struct erofs_super_block, volume_name) == 64);
static_assert(offsetof(struct erofs_super_block, feature_incompat) == 80);

// i_format: bit 0 the inode form, bits 1-3 the data layout, the rest must be clear.
#define EROFS_I_VERSION_BIT 0
#define EROFS_I_DATALAYOUT_BIT 1
#define EROFS_I_VERSION_BITS 1
#define EROFS_I_DATALAYOUT_BITS 3
#define EROFS_I_ALL ((1u << (EROFS_I_VERSION_BITS + EROFS_I_DATALAYOUT_BITS)) - 1)
#define EROFS_INODE_LAYOUT_V1 0
#define EROFS_INODE_LAYOUT_V2 1

enum {
	EROFS_INODE_FLAT_PLAIN = 0,
	EROFS_INODE_FLAT_COMPRESSION_LEGACY = 1,
	EROFS_INODE_FLAT_INLINE = 2,
	EROFS_INODE_FLAT_COMPRESSION = 3,
	EROFS_INODE_LAYOUT_MAX
};

static inline bool erofs_inode_is_data_compressed(unsigned int datamode)
{
	return datamode == EROFS_INODE_FLAT_COMPRESSION || datamode == EROFS_INODE_FLAT_COMPRESSION_LEGACY;
}

// The compact form: 32 bytes, timestamps from the volume's build time.
struct erofs_inode_v1 {
	__le16 i_advise; // i_format
	__le16 i_xattr_icount;
	__le16 i_mode;
	__le16 i_nlink;
	__le32 i_size;
	__le32 i_reserved;
	__le32 i_u; // raw_block, compressed block count or device number
	__le32 i_ino; // not interpreted
	__le16 i_uid;
	__le16 i_gid;
	__le32 i_reserved2;
};
static_assert(sizeof(struct erofs_inode_v1) == 32);
static_assert(offsetof(struct erofs_inode_v1, i_u) == 16);
static_assert(offsetof(struct erofs_inode_v1, i_uid) == 24);

// The extended form: 64 bytes with 32-bit owners, its own time and a 64-bit size.
struct erofs_inode_v2 {
	__le16 i_advise;
	__le16 i_xattr_icount;
	__le16 i_mode;
	__le16 i_reserved;
	__le64 i_size;
	__le32 i_u;
	__le32 i_ino;
	__le32 i_uid;
	__le32 i_gid;
	__le64 i_ctime;
	__le32 i_ctime_nsec;
	__le32 i_nlink;
	u8 i_reserved2[16];
};
static_assert(sizeof(struct erofs_inode_v2) == 64);
static_assert(offsetof(struct erofs_inode_v2, i_u) == 16);
static_assert(offsetof(struct erofs_inode_v2, i_ctime) == 32);
static_assert(offsetof(struct erofs_inode_v2, i_nlink) == 44);

// The head of an inode's inline attribute area.
struct erofs_xattr_ibody_header {
	__le32 h_reserved;
	u8 h_shared_count;
	u8 h_reserved2[7];
	__le32 h_shared_xattrs[];
};
static_assert(sizeof(struct erofs_xattr_ibody_header) == 12);

#define EROFS_XATTR_INDEX_USER 1
#define EROFS_XATTR_INDEX_POSIX_ACL_ACCESS 2
#define EROFS_XATTR_INDEX_POSIX_ACL_DEFAULT 3
#define EROFS_XATTR_INDEX_TRUSTED 4
#define EROFS_XATTR_INDEX_LUSTRE 5
#define EROFS_XATTR_INDEX_SECURITY 6

struct erofs_xattr_entry {
	u8 e_name_len;
	u8 e_name_index;
	__le16 e_value_size;
	char e_name[];
};
static_assert(sizeof(struct erofs_xattr_entry) == 4);

static inline unsigned int erofs_xattr_ibody_size(__le16 icount)
{
	unsigned int c = le16_to_cpu(icount);
	return c ? (unsigned int)sizeof(struct erofs_xattr_ibody_header) + (c - 1) * 4 : 0;
}
#define EROFS_XATTR_ALIGN(size) (((size) + 3u) & ~3u)
static inline unsigned int erofs_xattr_entry_size(const struct erofs_xattr_entry *e)
{
	return EROFS_XATTR_ALIGN(4u + e->e_name_len + le16_to_cpu(e->e_value_size));
}

// A directory block starts with these, sorted by name; names follow the table.
struct erofs_dirent {
	__le64 nid;
	__le16 nameoff;
	u8 file_type;
	u8 reserved;
} __packed;
static_assert(sizeof(struct erofs_dirent) == 12);

// Compressed files: the map header after the inode and its attributes, 8-aligned.
struct z_erofs_map_header {
	__le32 h_reserved1;
	__le16 h_advise;
	u8 h_algorithmtype;
	u8 h_clusterbits;
};
static_assert(sizeof(struct z_erofs_map_header) == 8);
#define Z_EROFS_VLE_LEGACY_HEADER_PADDING 8
#define Z_EROFS_ADVISE_COMPACTED_2B 0x0001

enum {
	Z_EROFS_VLE_CLUSTER_TYPE_PLAIN = 0,
	Z_EROFS_VLE_CLUSTER_TYPE_HEAD = 1,
	Z_EROFS_VLE_CLUSTER_TYPE_NONHEAD = 2,
	Z_EROFS_VLE_CLUSTER_TYPE_RESERVED = 3,
	Z_EROFS_VLE_CLUSTER_TYPE_MAX
};
#define Z_EROFS_VLE_DI_CLUSTER_TYPE_BITS 2
#define Z_EROFS_VLE_DI_CLUSTER_TYPE_BIT 0

// One entry of the full (legacy) index per logical cluster.
struct z_erofs_vle_decompressed_index {
	__le16 di_advise;
	__le16 di_clusterofs;
	union {
		__le32 blkaddr;
		__le16 delta[2];
	} di_u;
};
static_assert(sizeof(struct z_erofs_vle_decompressed_index) == 8);

// Where the full index of an inode starts: after the map header and its padding.
static inline erofs_off_t z_erofs_vle_legacy_index_align(erofs_off_t size)
{
	return ((size + 7) & ~(erofs_off_t)7) + sizeof(struct z_erofs_map_header) + Z_EROFS_VLE_LEGACY_HEADER_PADDING;
}
