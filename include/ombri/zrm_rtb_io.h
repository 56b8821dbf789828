/* Register accessors that go past the register trace buffer: a logged access records the
 * register's address first and, when a record was written, is fenced so that the record is
 * in memory before the access reaches the device. The waypoint marks the spot for trace
 * hardware. The "_no_log" forms keep the waypoint and skip the record; the ordered forms
 * (logged_readl, logged_writel) add the read and write barriers of readl and writel. */
#ifndef OMBRI_ZRM_RTB_IO_H
#define OMBRI_ZRM_RTB_IO_H

#include <asm/barrier.h>
#include <asm/io.h>
#include <ombri/zrm_rtb.h>

#if defined(__aarch64__)
#define rtb_waypoint() __asm__ __volatile__("b 1f\n1:\tnop\n\tb 2f\n2:" ::: "memory")
#else
#define rtb_waypoint() __asm__ __volatile__("" ::: "memory")
#endif

/* A test may count these by defining its own before including this header. */
#ifndef rtb_log_barrier
#define rtb_log_barrier()                                                                          \
	do {                                                                                       \
		mb();                                                                              \
		isb();                                                                             \
	} while (0)
#endif

static inline u64 rtb_raw_readq(const volatile void *addr) { return __raw_readq(addr); }
static inline void rtb_raw_writeq(u64 v, volatile void *addr) { __raw_writeq(v, addr); }

#define RTB_ACCESSORS(sfx, type, raw_read, raw_write)                                              \
	static inline type read##sfx##_relaxed_no_log(const volatile void *addr)                  \
	{                                                                                          \
		rtb_waypoint();                                                                    \
		return raw_read(addr);                                                             \
	}                                                                                          \
	static inline void write##sfx##_relaxed_no_log(type v, volatile void *addr)               \
	{                                                                                          \
		rtb_waypoint();                                                                    \
		raw_write(v, addr);                                                                \
	}                                                                                          \
	static inline type logged_read##sfx##_relaxed(const volatile void *addr)                  \
	{                                                                                          \
		int logged = uncached_logk(LOGK_READL, (void *)addr);                              \
		rtb_waypoint();                                                                    \
		type v = raw_read(addr);                                                           \
		if (logged)                                                                        \
			rtb_log_barrier();                                                         \
		return v;                                                                          \
	}                                                                                          \
	static inline void logged_write##sfx##_relaxed(type v, volatile void *addr)               \
	{                                                                                          \
		int logged = uncached_logk(LOGK_WRITEL, (void *)addr);                             \
		rtb_waypoint();                                                                    \
		raw_write(v, addr);                                                                \
		if (logged)                                                                        \
			rtb_log_barrier();                                                         \
	}

RTB_ACCESSORS(b, u8, readb_relaxed, writeb_relaxed)
RTB_ACCESSORS(w, u16, readw_relaxed, writew_relaxed)
RTB_ACCESSORS(l, u32, readl_relaxed, writel_relaxed)
RTB_ACCESSORS(q, u64, rtb_raw_readq, rtb_raw_writeq)

#undef RTB_ACCESSORS

static inline u32 logged_readl(const volatile void *addr)
{
	u32 v = logged_readl_relaxed(addr);
	rmb();
	return v;
}

static inline void logged_writel(u32 v, volatile void *addr)
{
	wmb();
	logged_writel_relaxed(v, addr);
}

#endif
