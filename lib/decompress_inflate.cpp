// gzip for the boot-time unpackers: one gzip member over the zlib inflate interface.
#include <ombri/decompress/generic.h>
#include <ombri/kernel.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/zlib.h>

#include "decompress_report.h"

#define GZIP_IOBUF_SIZE (16 * 1024)
#define GZIP_OUTBUF_SIZE 0x8000

namespace {

long nofill(void *buffer, unsigned long len)
{
	return -1;
}

} // namespace

int gunzip(unsigned char *buf, long len, long (*fill)(void *, unsigned long),
	   long (*flush)(void *, unsigned long), unsigned char *out_buf, long *pos, void (*error)(char *x))
{
	unsigned char *zbuf = NULL, *own_out = NULL;
	struct z_stream_s *strm = NULL;
	unsigned long out_len = 0;
	unsigned long header = 10;
	int rc = -1;

	if (!fill)
		fill = nofill;

	if (flush) {
		// Output is handed on in pieces: a buffer of our own holds one piece.
		out_len = GZIP_OUTBUF_SIZE;
		own_out = (unsigned char *)kmalloc(out_len, GFP_KERNEL);
		if (!own_out) {
			decompress_report(error, "Out of memory while allocating output buffer");
			goto gunzip_nomem1;
		}
		out_buf = own_out;
	} else if (!out_buf) {
		decompress_report(error, "NULL output pointer and no flush function provided");
		goto gunzip_nomem1;
	} else {
		// The caller vouches for the room behind out_buf.
		out_len = ((unsigned long)~0UL) - (unsigned long)out_buf;
	}

	if (buf) {
		zbuf = buf;
	} else {
		zbuf = (unsigned char *)kmalloc(GZIP_IOBUF_SIZE, GFP_KERNEL);
		len = 0;
	}
	if (!zbuf) {
		decompress_report(error, "Out of memory while allocating input buffer");
		goto gunzip_nomem2;
	}

	strm = (struct z_stream_s *)kzalloc(sizeof(*strm), GFP_KERNEL);
	if (!strm) {
		decompress_report(error, "Out of memory while allocating z_stream");
		goto gunzip_nomem3;
	}
	strm->workspace = kmalloc((size_t)zlib_inflate_workspacesize(), GFP_KERNEL);
	if (!strm->workspace) {
		decompress_report(error, "Out of memory while allocating workspace");
		goto gunzip_nomem4;
	}

	if (len == 0)
		len = fill(zbuf, GZIP_IOBUF_SIZE);

	// Deflate-compressed members only.
	if (len < 10 || zbuf[0] != 0x1f || zbuf[1] != 0x8b || zbuf[2] != 0x08) {
		if (pos)
			*pos = 0;
		decompress_report(error, "Not a gzip file");
		goto gunzip_5;
	}

	strm->next_in = zbuf + 10;
	strm->avail_in = (unsigned long)len - 10;
	// A file name may follow the fixed header; extra fields and comments are not handled.
	if (zbuf[3] & 0x8) {
		do {
			if (strm->avail_in == 0) {
				decompress_report(error, "header error");
				goto gunzip_5;
			}
			--strm->avail_in;
			header++;
		} while (*strm->next_in++);
	}

	strm->next_out = out_buf;
	strm->avail_out = out_len;

	rc = zlib_inflateInit2(strm, -MAX_WBITS);
	while (rc == Z_OK) {
		if (strm->avail_in == 0) {
			long got = fill(zbuf, GZIP_IOBUF_SIZE);
			if (got < 0) {
				rc = -1;
				decompress_report(error, "read error");
				break;
			}
			strm->next_in = zbuf;
			strm->avail_in = (unsigned long)got;
		}
		rc = zlib_inflate(strm, Z_NO_FLUSH);

		if (flush && strm->next_out > out_buf) {
			long l = strm->next_out - out_buf;
			if (l != flush(out_buf, (unsigned long)l)) {
				rc = -1;
				decompress_report(error, "write error");
				break;
			}
			strm->next_out = out_buf;
			strm->avail_out = out_len;
		}

		if (rc == Z_STREAM_END) {
			rc = 0;
			break;
		} else if (rc != Z_OK) {
			decompress_report(error, "uncompression error");
			rc = -1;
		}
	}

	zlib_inflateEnd(strm);
	// The trailer (CRC-32 and size) is skipped, not checked. Of a stream in memory only the
	// trailer bytes that are there count as read: a caller that steps over what was read
	// must not be sent past the end of its buffer by a cut-off trailer.
	if (pos) {
		unsigned long trailer = 8;
		if (buf && strm->avail_in < trailer)
			trailer = strm->avail_in;
		*pos = (long)(header + strm->total_in + trailer);
	}

gunzip_5:
	kfree(strm->workspace);
gunzip_nomem4:
	kfree(strm);
gunzip_nomem3:
	if (!buf)
		kfree(zbuf);
gunzip_nomem2:
	kfree(own_out);
gunzip_nomem1:
	return rc;
}
