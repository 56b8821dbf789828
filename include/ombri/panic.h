/* Stopping the system on a fatal error. */
#ifndef OMBRI_PANIC_H
#define OMBRI_PANIC_H

#include <ombri/types.h>

__BEGIN_DECLS
__printf(1, 2) __noreturn __cold void panic(const char *fmt, ...);
__END_DECLS

#endif
