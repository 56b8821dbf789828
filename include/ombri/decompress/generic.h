/* The boot-time decompressors: one calling convention for every method.
 *
 * Input comes from inbuf (len bytes) or, when inbuf is NULL, through fill; output goes to
 * outbuf or, with flush, through flush in pieces. outbuf has no stated size: a caller that
 * cannot bound the output must use flush. *posp, when given, receives the bytes of input
 * consumed. On failure error is called with a message and the result is -1. */
#ifndef OMBRI_DECOMPRESS_GENERIC_H
#define OMBRI_DECOMPRESS_GENERIC_H

#include <ombri/types.h>

typedef int decompress_fn(unsigned char *inbuf, long len, long (*fill)(void *, unsigned long),
			  long (*flush)(void *, unsigned long), unsigned char *outbuf, long *posp,
			  void (*error)(char *x));

__BEGIN_DECLS
/* The method for the first two bytes of inbuf, with its name in *name; NULL when the method
 * is not built in (name set) or unknown (name NULL). */
decompress_fn *decompress_method(const unsigned char *inbuf, long len, const char **name);
decompress_fn gunzip;
decompress_fn unlz4;
__END_DECLS

#endif
