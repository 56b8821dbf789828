/* Cache geometry of the host port: a 64-byte line, the phone's DMA alignment. */
#ifndef ASM_HOST_CACHE_H
#define ASM_HOST_CACHE_H

#define ARCH_DMA_MINALIGN 128

static inline int cache_line_size(void) { return 64; }

/* Tell the address sanitizer which heap bytes are handed out and which are taken back. */
#if defined(__SANITIZE_ADDRESS__) || (defined(__has_feature) && __has_feature(address_sanitizer))
extern "C" void __asan_poison_memory_region(void const volatile *addr, unsigned long size);
extern "C" void __asan_unpoison_memory_region(void const volatile *addr, unsigned long size);
static inline void slab_poison(const void *p, unsigned long n) { __asan_poison_memory_region(p, n); }
static inline void slab_unpoison(const void *p, unsigned long n) { __asan_unpoison_memory_region(p, n); }
#define SLAB_NO_SANITIZE __attribute__((no_sanitize("address")))
#else
static inline void slab_poison(const void *, unsigned long) {}
static inline void slab_unpoison(const void *, unsigned long) {}
#define SLAB_NO_SANITIZE
#endif

#endif
