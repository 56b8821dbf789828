/* Device register access on the host port. There are no devices: a register is host memory
 * that a test (or a register model) owns, accessed once per call, never merged or torn.
 * A model with behaviour (a FIFO behind a data register, a register that clears on read)
 * traps its window instead: its accesses go to the model's routines. */
#ifndef ASM_HOST_IO_H
#define ASM_HOST_IO_H

#include <ombri/types.h>
#include <asm/barrier.h>

struct host_mmio_trap {
	const volatile void *base;
	size_t size;
	u32 (*read)(struct host_mmio_trap *trap, unsigned long offset, unsigned int width);
	void (*write)(struct host_mmio_trap *trap, unsigned long offset, u32 value, unsigned int width);
	struct host_mmio_trap *next;
	/* 8-byte accesses; a model without them sees two 4-byte accesses, low word first. */
	u64 (*read64)(struct host_mmio_trap *trap, unsigned long offset);
	void (*write64)(struct host_mmio_trap *trap, unsigned long offset, u64 value);
};

__BEGIN_DECLS
extern struct host_mmio_trap *host_mmio_traps;
/* A test adds a trap before the code under test maps or touches the window, and removes
 * it once that code is done with it. */
void host_mmio_trap_add(struct host_mmio_trap *trap);
void host_mmio_trap_remove(struct host_mmio_trap *trap);
__END_DECLS

static inline struct host_mmio_trap *host_mmio_trap_find(const volatile void *addr)
{
	for (struct host_mmio_trap *t = host_mmio_traps; t; t = t->next)
		if ((const volatile char *)addr >= (const volatile char *)t->base &&
		    (const volatile char *)addr < (const volatile char *)t->base + t->size)
			return t;
	return NULL;
}

#define HOST_MMIO_READ(type, width, addr)                                                              \
	do {                                                                                           \
		struct host_mmio_trap *t_ = host_mmio_traps ? host_mmio_trap_find(addr) : NULL;        \
		if (t_)                                                                                \
			return (type)t_->read(t_, (unsigned long)((const volatile char *)(addr) -       \
								  (const volatile char *)t_->base),     \
					      width);                                                  \
		return *(const volatile type *)(addr);                                                 \
	} while (0)

#define HOST_MMIO_WRITE(width, v, addr)                                                                \
	do {                                                                                           \
		struct host_mmio_trap *t_ = host_mmio_traps ? host_mmio_trap_find(addr) : NULL;        \
		if (t_) {                                                                              \
			t_->write(t_, (unsigned long)((volatile char *)(addr) - (volatile char *)t_->base),     \
				  (u32)(v), width);                                                    \
			return;                                                                        \
		}                                                                                      \
	} while (0)

static inline u32 readl_relaxed(const volatile void *addr) { HOST_MMIO_READ(u32, 4, addr); }
static inline void writel_relaxed(u32 v, volatile void *addr)
{
	HOST_MMIO_WRITE(4, v, addr);
	*(volatile u32 *)addr = v;
}
static inline u16 readw_relaxed(const volatile void *addr) { HOST_MMIO_READ(u16, 2, addr); }
static inline void writew_relaxed(u16 v, volatile void *addr)
{
	HOST_MMIO_WRITE(2, v, addr);
	*(volatile u16 *)addr = v;
}
static inline u8 readb_relaxed(const volatile void *addr) { HOST_MMIO_READ(u8, 1, addr); }
static inline void writeb_relaxed(u8 v, volatile void *addr)
{
	HOST_MMIO_WRITE(1, v, addr);
	*(volatile u8 *)addr = v;
}

/* The raw forms: one access of the width named, no ordering. */
static inline u8 __raw_readb(const volatile void *addr) { return readb_relaxed(addr); }
static inline void __raw_writeb(u8 v, volatile void *addr) { writeb_relaxed(v, addr); }
static inline u64 __raw_readq(const volatile void *addr)
{
	struct host_mmio_trap *t = host_mmio_traps ? host_mmio_trap_find(addr) : NULL;
	if (t) {
		unsigned long off = (unsigned long)((const volatile char *)addr - (const volatile char *)t->base);
		if (t->read64)
			return t->read64(t, off);
		u64 lo = t->read(t, off, 4);
		return lo | (u64)t->read(t, off + 4, 4) << 32;
	}
	return *(const volatile u64 *)addr;
}
static inline void __raw_writeq(u64 v, volatile void *addr)
{
	struct host_mmio_trap *t = host_mmio_traps ? host_mmio_trap_find(addr) : NULL;
	if (t) {
		unsigned long off = (unsigned long)((volatile char *)addr - (volatile char *)t->base);
		if (t->write64) {
			t->write64(t, off, v);
		} else {
			t->write(t, off, (u32)v, 4);
			t->write(t, off + 4, (u32)(v >> 32), 4);
		}
		return;
	}
	*(volatile u64 *)addr = v;
}

#include <ombri/io_ordered.h>

#endif
