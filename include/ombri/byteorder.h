/* Reading and writing values of fixed byte order. The kernel runs little-endian on both
 * builds; big-endian values (device-tree cells, network fields) are swapped on access. */
#ifndef OMBRI_BYTEORDER_H
#define OMBRI_BYTEORDER_H

#include <ombri/types.h>

static inline u16 be16_to_cpu(__be16 v) { return __builtin_bswap16(v); }
static inline u32 be32_to_cpu(__be32 v) { return __builtin_bswap32(v); }
static inline u64 be64_to_cpu(__be64 v) { return __builtin_bswap64(v); }
static inline __be16 cpu_to_be16(u16 v) { return __builtin_bswap16(v); }
static inline __be32 cpu_to_be32(u32 v) { return __builtin_bswap32(v); }
static inline __be64 cpu_to_be64(u64 v) { return __builtin_bswap64(v); }
static inline u16 le16_to_cpu(__le16 v) { return v; }
static inline u32 le32_to_cpu(__le32 v) { return v; }
static inline u64 le64_to_cpu(__le64 v) { return v; }
static inline __le16 cpu_to_le16(u16 v) { return v; }
static inline __le32 cpu_to_le32(u32 v) { return v; }
static inline __le64 cpu_to_le64(u64 v) { return v; }

/* Through a pointer that may be unaligned (values inside a packed blob). */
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
