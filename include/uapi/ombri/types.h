/* Fixed-size integer types shared with user space. */
#ifndef UAPI_OMBRI_TYPES_H
#define UAPI_OMBRI_TYPES_H

#ifndef __ASSEMBLY__
typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef signed short __s16;
typedef unsigned int __u32;
typedef signed int __s32;
typedef unsigned long long __u64;
typedef __u64 __aligned_u64 __attribute__((aligned(8)));
typedef signed long long __s64;

/* Values of fixed byte order: the accessors in <ombri/byteorder.h> read and write them. */
typedef __u16 __le16;
typedef __u16 __be16;
typedef __u32 __le32;
typedef __u32 __be32;
typedef __u64 __le64;
typedef __u64 __be64;
typedef __u16 __sum16;
typedef __u32 __wsum;
#endif

#endif
