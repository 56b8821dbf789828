/* Device register access on the host port. There are no devices: a register is host memory
 * that a test (or a register model) owns, accessed once per call, never merged or torn. */
#ifndef ASM_HOST_IO_H
#define ASM_HOST_IO_H

#include <ombri/types.h>
#include <asm/barrier.h>

static inline u32 readl_relaxed(const volatile void *addr) { return *(const volatile u32 *)addr; }
static inline void writel_relaxed(u32 v, volatile void *addr) { *(volatile u32 *)addr = v; }
static inline u8 readb_relaxed(const volatile void *addr) { return *(const volatile u8 *)addr; }
static inline void writeb_relaxed(u8 v, volatile void *addr) { *(volatile u8 *)addr = v; }

#include <ombri/io_ordered.h>

#endif
