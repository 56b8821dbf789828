/* Device register access. Every access to a device register goes through these. */
#ifndef ASM_ARM64_IO_H
#define ASM_ARM64_IO_H

#include <ombri/types.h>
#include <asm/barrier.h>

static inline u32 readl_relaxed(const volatile void *addr)
{
	u32 v;
	__asm__ __volatile__("ldr %w0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline void writel_relaxed(u32 v, volatile void *addr)
{
	__asm__ __volatile__("str %w0, [%1]" :: "rZ"(v), "r"(addr));
}

static inline u16 readw_relaxed(const volatile void *addr)
{
	u16 v;
	__asm__ __volatile__("ldrh %w0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline void writew_relaxed(u16 v, volatile void *addr)
{
	__asm__ __volatile__("strh %w0, [%1]" :: "rZ"(v), "r"(addr));
}

static inline u8 readb_relaxed(const volatile void *addr)
{
	u8 v;
	__asm__ __volatile__("ldrb %w0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline void writeb_relaxed(u8 v, volatile void *addr)
{
	__asm__ __volatile__("strb %w0, [%1]" :: "rZ"(v), "r"(addr));
}

#include <ombri/io_ordered.h>

#endif
