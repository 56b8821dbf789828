/* Shell-style wildcard matching of a whole string. */
#ifndef OMBRI_GLOB_H
#define OMBRI_GLOB_H

#include <ombri/types.h>

__BEGIN_DECLS
bool __pure glob_match(const char *pat, const char *str);
__END_DECLS

#endif
