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

/* The raw forms: one access of the width named, no ordering. */
static inline u8 __raw_readb(const volatile void *addr) { return readb_relaxed(addr); }
static inline void __raw_writeb(u8 v, volatile void *addr) { writeb_relaxed(v, addr); }

static inline u64 __raw_readq(const volatile void *addr)
{
	u64 v;
	__asm__ __volatile__("ldr %0, [%1]" : "=r"(v) : "r"(addr));
	return v;
}

static inline void __raw_writeq(u64 v, volatile void *addr)
{
	__asm__ __volatile__("str %x0, [%1]" :: "rZ"(v), "r"(addr));
}

#include <ombri/io_ordered.h>

#endif
