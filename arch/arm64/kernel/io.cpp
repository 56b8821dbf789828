// Block copies between normal memory and device memory, and fills of device memory. The
// device side takes only naturally aligned accesses of one or eight bytes: bytes until the
// device address is aligned, words while eight bytes remain, bytes for the tail. The
// normal-memory side may be unaligned; its words go through an 8-byte copy the compiler
// makes into one unaligned load or store, assuming no alignment.
#include <asm/io.h>

#include <ombri/export.h>
#include <ombri/kernel.h>
#include <ombri/string.h>

extern "C" void __memcpy_fromio(void *to, const volatile void *from, size_t count)
{
	unsigned char *dst = (unsigned char *)to;
	const volatile unsigned char *src = (const volatile unsigned char *)from;
	while (count && !IS_ALIGNED((unsigned long)src, 8)) {
		*dst++ = __raw_readb(src++);
		count--;
	}
	while (count >= 8) {
		u64 v = __raw_readq(src);
		__builtin_memcpy(dst, &v, 8);
		src += 8;
		dst += 8;
		count -= 8;
	}
	while (count) {
		*dst++ = __raw_readb(src++);
		count--;
	}
}
EXPORT_SYMBOL(__memcpy_fromio);

extern "C" void __memcpy_toio(volatile void *to, const void *from, size_t count)
{
	volatile unsigned char *dst = (volatile unsigned char *)to;
	const unsigned char *src = (const unsigned char *)from;
	while (count && !IS_ALIGNED((unsigned long)dst, 8)) {
		__raw_writeb(*src++, dst++);
		count--;
	}
	while (count >= 8) {
		u64 v;
		__builtin_memcpy(&v, src, 8);
		__raw_writeq(v, dst);
		src += 8;
		dst += 8;
		count -= 8;
	}
	while (count) {
		__raw_writeb(*src++, dst++);
		count--;
	}
}
EXPORT_SYMBOL(__memcpy_toio);

extern "C" void __memset_io(volatile void *dst, int c, size_t count)
{
	volatile unsigned char *d = (volatile unsigned char *)dst;
	u64 qc = (u8)c;
	qc |= qc << 8;
	qc |= qc << 16;
	qc |= qc << 32;
	while (count && !IS_ALIGNED((unsigned long)d, 8)) {
		__raw_writeb((u8)c, d++);
		count--;
	}
	while (count >= 8) {
		__raw_writeq(qc, d);
		d += 8;
		count -= 8;
	}
	while (count) {
		__raw_writeb((u8)c, d++);
		count--;
	}
}
EXPORT_SYMBOL(__memset_io);
