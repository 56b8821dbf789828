/* Newly allocated formatted strings. */
#ifndef OMBRI_KASPRINTF_H
#define OMBRI_KASPRINTF_H

#include <ombri/types.h>

__BEGIN_DECLS
__printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...);
__printf(2, 0) char *kvasprintf(gfp_t gfp, const char *fmt, va_list args);
/* May return fmt itself (or the "%s" argument) when it lives in read-only data: free the
 * result with kfree_const. */
__printf(2, 0) const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list args);
__END_DECLS

#endif
