/* The kernel's printf and scanf family. Output is always bounded by the caller's size and
 * NUL-terminated when the size is not zero; %p takes extension letters that print kernel
 * objects, and a plain %p never shows an address. */
#ifndef OMBRI_SPRINTF_H
#define OMBRI_SPRINTF_H

#include <ombri/types.h>

/* A nested format for %pV. */
struct va_format {
	const char *fmt;
	va_list *va;
};

__BEGIN_DECLS
__printf(3, 4) int snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int scnprintf(char *buf, size_t size, const char *fmt, ...);
__printf(3, 0) int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(2, 3) int sprintf(char *buf, const char *fmt, ...);
__printf(2, 0) int vsprintf(char *buf, const char *fmt, va_list args);

int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args);
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf);
__printf(3, 4) int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...);

int num_to_str(char *buf, int size, unsigned long long num, unsigned int width);
int ptr_to_hashval(const void *ptr, unsigned long *hashval_out);

int vsscanf(const char *buf, const char *fmt, va_list args);
int sscanf(const char *buf, const char *fmt, ...);

/* 0: %pK hashes like %p; 1: raw only for privileged readers outside interrupts; 2: zeros. */
extern int kptr_restrict;
extern bool debug_boot_weak_hash;

/* Fills the pointer-hash key once randomness is available; run once during boot. */
int initialize_ptr_random(void);
__END_DECLS

#endif
