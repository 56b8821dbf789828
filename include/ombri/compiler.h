/* Compiler attributes and the small building blocks every kernel file uses. */
#ifndef OMBRI_COMPILER_H
#define OMBRI_COMPILER_H

#if defined(OMBRI_HOST) && !defined(OMBRI_HOST_PORT) && !defined(__ASSEMBLY__)
#include <asm/host_names.h>
#endif

#ifndef __ASSEMBLY__

#undef __always_inline
/* The name is undefined first because an earlier header may have given it other text; the
   attribute asks for inlining whatever the compiler's own cost estimate says. */
#define __always_inline inline __attribute__((__always_inline__))
#define noinline __attribute__((__noinline__))
#define __noreturn __attribute__((__noreturn__))
#define __packed __attribute__((__packed__))
#define __aligned(x) __attribute__((__aligned__(x)))
#define __section(s) __attribute__((__section__(s)))
#define __used __attribute__((__used__))
#define __maybe_unused __attribute__((__unused__))
#define __weak __attribute__((__weak__))
#define __cold __attribute__((__cold__))
#define __printf(a, b) __attribute__((__format__(__printf__, a, b)))
#define __must_check __attribute__((__warn_unused_result__))
#define __pure __attribute__((__pure__))
#define __noscs __attribute__((__no_sanitize__("shadow-call-stack")))
#define __nostackprotector __attribute__((__no_stack_protector__))

/* The double negation turns any nonzero value into 1, the value expected: for x = 8, !!8 is 1,
   whereas a bare 8 would never match. */
#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
/* Emits no instruction: it stops the compiler from keeping memory values in registers or moving
   accesses across it, but does not order the CPU's own accesses. */
#define barrier() __asm__ __volatile__("" ::: "memory")
#define unreachable() __builtin_unreachable()

#define __stringify_1(x) #x
/* The second level lets x expand before # quotes it: with N defined as 4, __stringify(N) gives "4"
   but __stringify_1(N) gives "N". */
#define __stringify(x) __stringify_1(x)
#define __PASTE_1(a, b) a##b
#define __PASTE(a, b) __PASTE_1(a, b)
#define __UNIQUE_ID(prefix) __PASTE(__PASTE(__UNIQUE_ID_, prefix), __COUNTER__)

/* One load or store of exactly the object's size, never torn, merged or re-read. */
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, val) (*(volatile __typeof__(x) *)&(x) = (val))

/* Needs a true array: for six 4-byte elements 24 / 4 is 6, while a pointer would compile and give
   the pointer's size divided by the element's. */
#define ARRAY_SIZE(arr) (sizeof(arr) / sizeof((arr)[0]))
#define BUILD_BUG_ON(cond) static_assert(!(cond), #cond)

#ifndef __BEGIN_DECLS
#ifdef __cplusplus
#define __BEGIN_DECLS extern "C" {
#define __END_DECLS }
#else
#define __BEGIN_DECLS
#define __END_DECLS
#endif
#endif

#endif /* __ASSEMBLY__ */
#endif
