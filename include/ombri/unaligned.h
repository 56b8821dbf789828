/* Loads and stores of fixed byte order at any alignment. memcpy of a constant size becomes
 * one (possibly unaligned) access; arm64 permits unaligned accesses to normal memory. */
#ifndef OMBRI_UNALIGNED_H
#define OMBRI_UNALIGNED_H

#include <ombri/byteorder.h>

#define __UNALIGNED_ACCESSORS(bits) \
static __always_inline u##bits __get_unaligned_cpu##bits(const void *p) \
{ u##bits v; __builtin_memcpy(&v, p, sizeof(v)); return v; } \
static __always_inline void __put_unaligned_cpu##bits(u##bits v, void *p) \
{ __builtin_memcpy(p, &v, sizeof(v)); } \
static __always_inline u##bits get_unaligned_le##bits(const void *p) \
{ return le##bits##_to_cpu(__get_unaligned_cpu##bits(p)); } \
static __always_inline u##bits get_unaligned_be##bits(const void *p) \
{ return be##bits##_to_cpu(__get_unaligned_cpu##bits(p)); } \
static __always_inline void put_unaligned_le##bits(u##bits v, void *p) \
{ __put_unaligned_cpu##bits(cpu_to_le##bits(v), p); } \
static __always_inline void put_unaligned_be##bits(u##bits v, void *p) \
{ __put_unaligned_cpu##bits(cpu_to_be##bits(v), p); }

__UNALIGNED_ACCESSORS(16)
__UNALIGNED_ACCESSORS(32)
__UNALIGNED_ACCESSORS(64)
#undef __UNALIGNED_ACCESSORS

#endif
