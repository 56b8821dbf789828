/* Error pointers: a negative error number carried in a pointer's top 4095 values. */
#ifndef OMBRI_ERR_H
#define OMBRI_ERR_H

#include <ombri/types.h>
#include <ombri/errno.h>

#define MAX_ERRNO 4095
/* Unsigned comparison against -4095, so just the top 4095 values match: ERR_PTR(-12) ends in ff4
   and passes the ff001 bound on 64-bit, while NULL, being 0, does not. */
#define IS_ERR_VALUE(x) unlikely((unsigned long)(void *)(x) >= (unsigned long)-MAX_ERRNO)

static inline void *__must_check ERR_PTR(long error) { return (void *)error; }
static inline long __must_check PTR_ERR(const void *ptr) { return (long)ptr; }
static inline bool __must_check IS_ERR(const void *ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool __must_check IS_ERR_OR_NULL(const void *ptr)
{
	return unlikely(!ptr) || IS_ERR_VALUE((unsigned long)ptr);
}
/* NULL counts as success here and gives 0, as does a valid pointer. */
static inline int __must_check PTR_ERR_OR_ZERO(const void *ptr)
{
	return IS_ERR(ptr) ? (int)PTR_ERR(ptr) : 0;
}
#define ERR_CAST(ptr) ((void *)(ptr))

#endif
