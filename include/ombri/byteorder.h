/* Byte order: this kernel runs little-endian on both builds, so the little-endian forms are
 * the identity and the big-endian forms swap. */
#ifndef OMBRI_BYTEORDER_H
#define OMBRI_BYTEORDER_H

#include <ombri/types.h>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "this kernel is built little-endian only"
#endif

#define swab16(x) ((u16)__builtin_bswap16((u16)(x)))
#define swab32(x) ((u32)__builtin_bswap32((u32)(x)))
#define swab64(x) ((u64)__builtin_bswap64((u64)(x)))

#define cpu_to_le16(x) ((__le16)(u16)(x))
#define cpu_to_le32(x) ((__le32)(u32)(x))
#define cpu_to_le64(x) ((__le64)(u64)(x))
#define le16_to_cpu(x) ((u16)(__le16)(x))
#define le32_to_cpu(x) ((u32)(__le32)(x))
#define le64_to_cpu(x) ((u64)(__le64)(x))
#define cpu_to_be16(x) ((__be16)swab16(x))
#define cpu_to_be32(x) ((__be32)swab32(x))
#define cpu_to_be64(x) ((__be64)swab64(x))
#define be16_to_cpu(x) swab16((__be16)(x))
#define be32_to_cpu(x) swab32((__be32)(x))
#define be64_to_cpu(x) swab64((__be64)(x))

/* Big-endian values read in place, through a pointer that need not be aligned (fields
 * inside a packed blob). */
static inline u32 be32_to_cpup(const __be32 *p)
{
	__be32 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return be32_to_cpu(v);
}
static inline u64 be64_to_cpup(const __be64 *p)
{
	__be64 v;
	__builtin_memcpy(&v, p, sizeof(v));
	return be64_to_cpu(v);
}

#endif
