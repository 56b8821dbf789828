/* The kernel's interface to the LZO1X format. Compression with LZO1X-1 comes from the LZO
 * library; LZO-RLE is this kernel's own LZO1X-1 encoder, which codes runs of zero bytes as
 * distance-1 matches, so that both outputs are plain LZO1X streams that the one safe
 * decoder restores. */
#ifndef OMBRI_LZO_H
#define OMBRI_LZO_H

#include <ombri/types.h>

/* The library's LZO1X-1 dictionary: 16384 entries of a pointer each. */
#define LZO1X_1_MEM_COMPRESS (16384 * sizeof(void *))
/* The LZO-RLE encoder's hash table, a part of the same workspace. */
#define LZORLE1X_1_MEM_COMPRESS LZO1X_1_MEM_COMPRESS
/* The largest LZO1X-1 output of n input bytes. */
#define lzo1x_worst_compress(n) ((n) + ((n) / 16) + 64 + 3)

#define LZO_E_OK 0
#define LZO_E_ERROR (-1)
#define LZO_E_OUT_OF_MEMORY (-2)
#define LZO_E_NOT_COMPRESSIBLE (-3)
#define LZO_E_INPUT_OVERRUN (-4)
#define LZO_E_OUTPUT_OVERRUN (-5)
#define LZO_E_LOOKBEHIND_OVERRUN (-6)
#define LZO_E_EOF_NOT_FOUND (-7)
#define LZO_E_INPUT_NOT_CONSUMED (-8)

__BEGIN_DECLS
/* LZO1X-1 of src into dst, which must hold lzo1x_worst_compress(src_len) bytes: the encoder
 * takes no output limit. *dst_len receives the produced length. */
int lzo1x_1_compress_into(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem);
/* LZO-RLE of src into at most *dst_len bytes of dst; LZO_E_OUTPUT_OVERRUN, with nothing
 * written past the limit, when it does not fit. */
int lzorle1x_1_compress(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len, void *wrkmem);
/* Decodes into at most *dst_len bytes; never reads or writes outside the two buffers. */
int lzo1x_decompress_bounded(const u8 *src, size_t src_len, u8 *dst, size_t *dst_len);
__END_DECLS

#endif
