/* FS_IOC_GETFSMAP: who owns each piece of a file system's physical space. A head with the
 * two keys bounding the query, then the caller's array of records. Byte units. */
#ifndef _UAPI_OMBRI_FSMAP_H
#define _UAPI_OMBRI_FSMAP_H

#include <uapi/ombri/types.h>

struct fsmap {
	__u32 fmr_device;
	__u32 fmr_flags;
	__u64 fmr_physical;
	__u64 fmr_owner;
	__u64 fmr_offset;
	__u64 fmr_length;
	__u64 fmr_reserved[3];
};

struct fsmap_head {
	__u32 fmh_iflags;
	__u32 fmh_oflags;
	__u32 fmh_count;
	__u32 fmh_entries;
	__u64 fmh_reserved[6];
	struct fsmap fmh_keys[2];
	struct fsmap fmh_recs[];
};
static_assert(sizeof(struct fsmap) == 64 && sizeof(struct fsmap_head) == 192, "fsmap layout");

/* fmh_oflags: devices are reported as device numbers. */
#define FMH_OF_DEV_T 0x1

#define FMR_OF_PREALLOC 0x1
#define FMR_OF_ATTR_FORK 0x2
#define FMR_OF_EXTENT_MAP 0x4
#define FMR_OF_SHARED 0x8
#define FMR_OF_SPECIAL_OWNER 0x10
#define FMR_OF_LAST 0x20

#define FMR_OWNER(type, code) (((__u64)(type) << 32) | ((__u64)(code) & 0xFFFFFFFFULL))
#define FMR_OWNER_TYPE(owner) ((__u32)((__u64)(owner) >> 32))
#define FMR_OWNER_CODE(owner) ((__u32)(((__u64)(owner) & 0xFFFFFFFFULL)))
#define FMR_OWN_FREE FMR_OWNER(0, 1)
#define FMR_OWN_UNKNOWN FMR_OWNER(0, 2)
#define FMR_OWN_METADATA FMR_OWNER(0, 3)

#define FS_IOC_GETFSMAP 0xc0c0583b

#endif
