/* The ordered register accessors, built on an architecture's relaxed ones: included at the
 * end of each asm/io.h. */
#ifndef OMBRI_IO_ORDERED_H
#define OMBRI_IO_ORDERED_H

/* The ordered forms: reads complete before later memory reads, writes follow earlier
 * memory writes. */
static inline u32 readl(const volatile void *addr)
{
	u32 v = readl_relaxed(addr);
	dma_rmb();
	return v;
}

static inline void writel(u32 v, volatile void *addr)
{
	dma_wmb();
	writel_relaxed(v, addr);
}

static inline u16 readw(const volatile void *addr)
{
	u16 v = readw_relaxed(addr);
	dma_rmb();
	return v;
}

static inline void writew(u16 v, volatile void *addr)
{
	dma_wmb();
	writew_relaxed(v, addr);
}

static inline u8 readb(const volatile void *addr)
{
	u8 v = readb_relaxed(addr);
	dma_rmb();
	return v;
}

static inline void writeb(u8 v, volatile void *addr)
{
	dma_wmb();
	writeb_relaxed(v, addr);
}

static inline u64 readq(const volatile void *addr)
{
	u64 v = __raw_readq(addr);
	dma_rmb();
	return v;
}

static inline void writeq(u64 v, volatile void *addr)
{
	dma_wmb();
	__raw_writeq(v, addr);
}

/* Registers of big-endian devices, ordered as the forms above. */
static inline u16 ioread16be(const volatile void *addr) { return __builtin_bswap16(readw(addr)); }
static inline u32 ioread32be(const volatile void *addr) { return __builtin_bswap32(readl(addr)); }
static inline void iowrite16be(u16 v, volatile void *addr) { writew(__builtin_bswap16(v), addr); }
static inline void iowrite32be(u32 v, volatile void *addr) { writel(__builtin_bswap32(v), addr); }

/* Block copies into, out of and over device memory: naturally aligned byte and 8-byte
 * accesses on the device side only, no barriers (the caller orders the block). */
__BEGIN_DECLS
void __memcpy_fromio(void *to, const volatile void *from, size_t count);
void __memcpy_toio(volatile void *to, const void *from, size_t count);
void __memset_io(volatile void *dst, int c, size_t count);
__END_DECLS

#endif
