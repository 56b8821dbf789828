/* Forced into every compilation of portable kernel code in the host build.
 *
 * The kernel defines some functions under the names of the C library (the string and
 * memory functions, the formatted printers, sort). In the image they are the only ones;
 * in the host build the host's C library, the sanitizer runtimes and GoogleTest need their
 * own. So in the host build the kernel's get a prefix; kernel code and tests call them by
 * their usual names and reach the kernel's versions. Add a name here when the kernel
 * defines a function that the host C library also has.
 *
 * Tests include their host headers (gtest, <cstring>, ...) before any kernel header. */
#ifndef OMBRI_HOST_NAMES_H
#define OMBRI_HOST_NAMES_H

#define memcpy ombri_memcpy
#define memmove ombri_memmove
#define memset ombri_memset
#define memcmp ombri_memcmp
#define memchr ombri_memchr
#define memscan ombri_memscan
#define strlen ombri_strlen
#define strnlen ombri_strnlen
#define strcmp ombri_strcmp
#define strncmp ombri_strncmp
#define strcasecmp ombri_strcasecmp
#define strncasecmp ombri_strncasecmp
#define strchr ombri_strchr
#define strstr ombri_strstr
#define strnstr ombri_strnstr
#define strrchr ombri_strrchr
#define strnchr ombri_strnchr
#define strchrnul ombri_strchrnul
#define strstr ombri_strstr
#define strnstr ombri_strnstr
#define strcpy ombri_strcpy
#define strncpy ombri_strncpy
#define strlcpy ombri_strlcpy
#define strcat ombri_strcat
#define strncat ombri_strncat
#define strlcat ombri_strlcat
#define strspn ombri_strspn
#define strcspn ombri_strcspn
#define strpbrk ombri_strpbrk
#define strsep ombri_strsep
#define strdup ombri_strdup
#define strndup ombri_strndup
#define sprintf ombri_sprintf
#define snprintf ombri_snprintf
#define vsprintf ombri_vsprintf
#define vsnprintf ombri_vsnprintf
#define sscanf ombri_sscanf
#define vsscanf ombri_vsscanf
#define sort ombri_sort
#define bsearch ombri_bsearch
#define crc32 ombri_crc32
#define isalnum ombri_isalnum
#define isalpha ombri_isalpha
#define iscntrl ombri_iscntrl
#define isdigit ombri_isdigit
#define isgraph ombri_isgraph
#define islower ombri_islower
#define isprint ombri_isprint
#define ispunct ombri_ispunct
#define isspace ombri_isspace
#define isupper ombri_isupper
#define isxdigit ombri_isxdigit
#define isascii ombri_isascii
#define tolower ombri_tolower
#define toupper ombri_toupper
#define abort ombri_abort
#define random ombri_random
#define getrusage ombri_getrusage
#define LZ4_decompress_safe ombri_LZ4_decompress_safe
#define LZ4_decompress_safe_partial ombri_LZ4_decompress_safe_partial
#define LZ4_compress_fast_extState ombri_LZ4_compress_fast_extState
/* A type, not a function: the kernel's broken-down time differs from the C library's. */
#define tm ombri_tm

/* The scheduling-policy calls of the kernel (the host's are in its C library). */
#define sched_setscheduler ombri_sched_setscheduler
#define sched_setattr ombri_sched_setattr
#define sched_getattr ombri_sched_getattr
#define sched_setaffinity ombri_sched_setaffinity
#define sched_getaffinity ombri_sched_getaffinity

#endif
