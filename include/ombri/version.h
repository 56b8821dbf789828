/* The release string and the build's identity, printed in the banner. */
#ifndef OMBRI_VERSION_H
#define OMBRI_VERSION_H

#include <ombri/compiler.h>

#define OMBRI_VERSION "5.4.233"
/* The release as one number: major * 65536 + minor * 256 + patch. */
#define OMBRI_VERSION_CODE ((5 << 16) + (4 << 8) + 233)
#ifndef OMBRI_RELEASE_SUFFIX
#define OMBRI_RELEASE_SUFFIX "-wnxt-perf"
#endif
#define OMBRI_RELEASE OMBRI_VERSION OMBRI_RELEASE_SUFFIX

#ifndef OMBRI_BUILD_USER
#define OMBRI_BUILD_USER "ombri"
#endif
#ifndef OMBRI_BUILD_HOST
#define OMBRI_BUILD_HOST "build"
#endif
#ifndef OMBRI_BUILD_DATE
#define OMBRI_BUILD_DATE __DATE__ " " __TIME__
#endif
#define OMBRI_COMPILER "clang version " __stringify(__clang_major__) "." __stringify(__clang_minor__) "." __stringify(__clang_patchlevel__)

#endif
