/* ext4's own ioctls: their numbers, the records of group addition and extent moves, the
 * state bits, the shutdown modes and the space-map owners. */
#ifndef _UAPI_OMBRI_EXT4_H
#define _UAPI_OMBRI_EXT4_H

#include <uapi/ombri/fsmap.h>
#include <uapi/ombri/ioctl.h>
#include <uapi/ombri/types.h>

/* Fixes the binary interface of ext4's private ioctls. A command number encodes direction,
   argument size, type letter and index, so a record's size is part of its number, and assertions
   rebuild the numbers from the types to catch any drift. Commands taking a long have a second
   number for 32-bit callers. The remaining constants are values passed in or out by those commands
   and by the space-map query. The group-addition record keeps its 64-bit fields aligned with an
   explicit pad. */
struct ext4_group_add_request {
	__u32 group;
	__u32 pad;
	__u64 block_map;
	__u64 inode_map;
	__u64 inode_table;
	__u32 block_count;
	__u16 reserved_count;
	__u16 unused;
};
static_assert(sizeof(struct ext4_group_add_request) == 40, "group add layout");

/* blocks_moved is filled in on return, so the command is encoded as both read and write. Its 40
   bytes are the 0x28 in 0xc028660f. */
struct ext4_move_extents_request {
	__u32 reserved;
	__u32 donor_descriptor;
	__u64 first_block;
	__u64 donor_first_block;
	__u64 block_count;
	__u64 blocks_moved;
};
static_assert(sizeof(struct ext4_move_extents_request) == 40, "move extents layout");

/* Reads as direction 0x8 (read), size 0x008, type 0x66 ('f') and index 3. The size is that of a
   64-bit long. */
#define EXT4_IOC_GET_GENERATION 0x80086603
#define EXT4_IOC_SET_GENERATION 0x40086604
#define EXT4_IOC_EXTEND_LAST_GROUP 0x40086607
#define EXT4_IOC_ADD_GROUP 0x40286608
#define EXT4_IOC_MIGRATE_TO_EXTENTS 0x6609
#define EXT4_IOC_ALLOC_DELAYED 0x660c
#define EXT4_IOC_MOVE_EXTENTS 0xc028660f
#define EXT4_IOC_RESIZE 0x40086610
#define EXT4_IOC_SWAP_BOOT_INODE 0x6611
#define EXT4_IOC_PRELOAD_EXTENTS 0x6612
#define EXT4_IOC_DROP_EXTENT_CACHE 0x6628
#define EXT4_IOC_GET_STATE_BITS 0x40046629
#define EXT4_IOC_REPORT_EXTENT_CACHE 0xc020662a
#define EXT4_IOC_GO_DOWN 0x8004587d

/* The 32-bit forms of the commands whose argument is a long. */
#define EXT4_IOC32_GET_GENERATION 0x80046603
/* Same index as the 64-bit command but size 4 in place of 8, so 0x40046604 and 0x40086604 are
   distinct cases in a switch. */
#define EXT4_IOC32_SET_GENERATION 0x40046604
#define EXT4_IOC32_GET_RESERVED_BLOCKS 0x80046605
#define EXT4_IOC32_SET_RESERVED_BLOCKS 0x40046606
#define EXT4_IOC32_EXTEND_LAST_GROUP 0x40046607

/* The encryption and integrity commands, handed to their layers. */
#define FS_IOC_SET_ENCRYPTION_POLICY 0x800c6613
#define FS_IOC_GET_ENCRYPTION_PWSALT 0x40106614
#define FS_IOC_GET_ENCRYPTION_POLICY 0x400c6615
#define FS_IOC_GET_ENCRYPTION_POLICY_EX 0xc0096616
#define FS_IOC_ADD_ENCRYPTION_KEY 0xc0506617
#define FS_IOC_REMOVE_ENCRYPTION_KEY 0xc0406618
#define FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS 0xc0406619
#define FS_IOC_GET_ENCRYPTION_KEY_STATUS 0xc080661a
#define FS_IOC_GET_ENCRYPTION_NONCE 0x8010661b
#define FS_IOC_ENABLE_VERITY 0x40806685
/* The encoded size, 4, covers the fixed header; the digest follows it in the caller's buffer. */
#define FS_IOC_MEASURE_VERITY 0xc0046686

/* Each number is its encoding. */
static_assert(EXT4_IOC_GET_GENERATION == _IOR('f', 3, __u64) && EXT4_IOC_SET_GENERATION == _IOW('f', 4, __u64), "ext4 ioctl number");
static_assert(EXT4_IOC_EXTEND_LAST_GROUP == _IOW('f', 7, __u64), "ext4 ioctl number");
static_assert(EXT4_IOC_ADD_GROUP == _IOW('f', 8, struct ext4_group_add_request), "ext4 ioctl number");
/* Commands without an argument encode neither direction nor size, which leaves just letter and
   index: 0x6609. */
static_assert(EXT4_IOC_MIGRATE_TO_EXTENTS == _IO('f', 9) && EXT4_IOC_ALLOC_DELAYED == _IO('f', 12), "ext4 ioctl number");
static_assert(EXT4_IOC_MOVE_EXTENTS == _IOWR('f', 15, struct ext4_move_extents_request), "ext4 ioctl number");
static_assert(EXT4_IOC_RESIZE == _IOW('f', 16, __u64) && EXT4_IOC_SWAP_BOOT_INODE == _IO('f', 17), "ext4 ioctl number");
static_assert(EXT4_IOC_PRELOAD_EXTENTS == _IO('f', 18) && EXT4_IOC_DROP_EXTENT_CACHE == _IO('f', 40), "ext4 ioctl number");
static_assert(EXT4_IOC_GET_STATE_BITS == _IOW('f', 41, __u32), "ext4 ioctl number");
/* The size is given as a bare 32, so a change to the record it describes would not be caught here. */
static_assert(EXT4_IOC_REPORT_EXTENT_CACHE == _IOC(_IOC_READ | _IOC_WRITE, 'f', 42, 32), "ext4 ioctl number");
static_assert(EXT4_IOC_GO_DOWN == _IOR('X', 125, __u32), "ext4 ioctl number");
/* This number is defined in fsmap.h; checking it here ties it to struct fsmap_head as this header
   sees it. */
static_assert(FS_IOC_GETFSMAP == _IOWR('X', 59, struct fsmap_head), "ext4 ioctl number");
static_assert(EXT4_IOC32_GET_GENERATION == _IOR('f', 3, int) && EXT4_IOC32_EXTEND_LAST_GROUP == _IOW('f', 7, unsigned int), "ext4 ioctl number");
static_assert(FS_IOC_GET_ENCRYPTION_PWSALT == _IOW('f', 20, __u8[16]) && FS_IOC_ENABLE_VERITY == _IOW('f', 133, __u8[128]), "ext4 ioctl number");

/* EXT4_IOC_GET_STATE_BITS */
#define STATE_BIT_PRECACHED 0x00000001
/* Independent bits that may be combined: 0x5 is precached plus new dentry. */
#define STATE_BIT_NEW 0x00000002
#define STATE_BIT_NEW_DENTRY 0x00000004
#define STATE_BIT_FLUSH_ON_CLOSE 0x00000008

/* EXT4_IOC_GO_DOWN */
#define GO_DOWN_FREEZE 0
/* The modes are consecutive values and not bits, so compare for equality. */
#define GO_DOWN_FLUSH_LOG 1
#define GO_DOWN_NO_LOG_FLUSH 2

/* The status-cache report marks holes with this private extent flag. */
#define EXTENT_REPORT_HOLE 0x08000000

/* Space-map owners of ext4's metadata. */
#define EXT4_OWN_FS FMR_OWNER('X', 1)
#define EXT4_OWN_LOG FMR_OWNER('X', 2)
#define EXT4_OWN_INODES FMR_OWNER('X', 5)
/* The letter separates the owner code spaces: code 1 under 'X' is the filesystem itself, while
   under 'f' it is the group descriptors. */
#define EXT4_OWN_GDT FMR_OWNER('f', 1)
#define EXT4_OWN_RESV_GDT FMR_OWNER('f', 2)
#define EXT4_OWN_BLKBM FMR_OWNER('f', 3)
#define EXT4_OWN_INOBM FMR_OWNER('f', 4)

#endif
