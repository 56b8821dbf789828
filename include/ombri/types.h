/* Fixed-size integer types and the kernel's basic scalar types. */
#ifndef OMBRI_TYPES_H
#define OMBRI_TYPES_H

#include <ombri/compiler.h>
#include <uapi/ombri/types.h>

#ifndef __ASSEMBLY__
#include <stddef.h>
#include <stdint.h>
#include <stdarg.h>

typedef __u8 u8;
typedef __u16 u16;
typedef __u32 u32;
typedef __u64 u64;
typedef __s8 s8;
typedef __s16 s16;
typedef __s32 s32;
typedef __s64 s64;

typedef long ssize_t;
typedef u64 phys_addr_t;
typedef u64 dma_addr_t;
typedef u64 resource_size_t;
typedef unsigned int gfp_t;
typedef long loff_t;
typedef int pid_t;
typedef unsigned int uid_t;
typedef unsigned int gid_t;
typedef unsigned short umode_t;
typedef u64 sector_t;
typedef unsigned long pgoff_t;   /* a page index in a file */
typedef unsigned long irq_hw_number_t;
/* Signed nanoseconds. */
typedef s64 ktime_t;

#ifndef __cplusplus
typedef _Bool bool;
#define true 1
#define false 0
#endif

#endif /* __ASSEMBLY__ */
#endif
