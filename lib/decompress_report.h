/* Shared by the boot-time decompressors. */
#ifndef LIB_DECOMPRESS_REPORT_H
#define LIB_DECOMPRESS_REPORT_H

/* The callers' error callback takes a writable string and may be absent. */
static inline void decompress_report(void (*error)(char *x), const char *msg)
{
	if (error)
		error(const_cast<char *>(msg));
}

#endif
