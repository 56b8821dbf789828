/* The environment libfdt's header asks its user for: the fixed-width types of the blob's
 * big-endian fields with their conversions, and the memory and string functions. The
 * kernel is freestanding, so they come from the kernel's own headers rather than a C
 * library. Found before the library's own copy because include/ comes first. */
#ifndef LIBFDT_ENV_H
#define LIBFDT_ENV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <limits.h>
#include <ombri/string.h>
#include <ombri/byteorder.h>

typedef uint16_t fdt16_t;
typedef uint32_t fdt32_t;
typedef uint64_t fdt64_t;

static inline uint16_t fdt16_to_cpu(fdt16_t x) { return be16_to_cpu(x); }
static inline fdt16_t cpu_to_fdt16(uint16_t x) { return cpu_to_be16(x); }
static inline uint32_t fdt32_to_cpu(fdt32_t x) { return be32_to_cpu(x); }
static inline fdt32_t cpu_to_fdt32(uint32_t x) { return cpu_to_be32(x); }
static inline uint64_t fdt64_to_cpu(fdt64_t x) { return be64_to_cpu(x); }
static inline fdt64_t cpu_to_fdt64(uint64_t x) { return cpu_to_be64(x); }

#endif
