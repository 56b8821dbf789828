// LZ4 in its legacy frame for the boot-time unpackers: a magic, then chunks of at most
// 8 MiB of output, each preceded by its compressed length.
#include <ombri/decompress/generic.h>
#include <ombri/kernel.h>
#include <ombri/lz4.h>
#include <ombri/unaligned.h>
#include <ombri/vmalloc.h>

#include "decompress_report.h"

// Unpacks an archive chunk by chunk, taking input from memory or a fill callback and sending
// output to a buffer, a flush callback or both. After the magic, the loop reads a length, makes
// sure that many compressed bytes are at hand, decodes them and hands the result on. A buffer is
// allocated here for a side where the caller gave none, and the exit labels release what was
// allocated in reverse order. posp, when given, tracks the input consumed by magics and chunks.
#define LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE (8 << 20)
#define ARCHIVE_MAGICNUMBER 0x184C2102

int unlz4(unsigned char *input, long in_len, long (*fill)(void *, unsigned long),
	  long (*flush)(void *, unsigned long), unsigned char *output, long *posp, void (*error)(char *x))
{
	int ret = -1;
	const size_t uncomp_chunksize = LZ4_DEFAULT_UNCOMPRESSED_CHUNK_SIZE;
	const size_t bound = LZ4_COMPRESSBOUND(uncomp_chunksize);
	// inp_start and own_out remember the buffers allocated here, so that cleanup leaves the
	// caller's memory alone.
	unsigned char *inp = NULL, *inp_start = NULL, *outp, *own_out = NULL;
	long size = in_len;
	size_t chunksize;

	if (output) {
		outp = output;
	} else if (!flush) {
		decompress_report(error, "NULL output pointer and no flush function provided");
		goto exit_0;
	} else {
		outp = own_out = (unsigned char *)vmalloc(uncomp_chunksize);
		if (!outp) {
			decompress_report(error, "Could not allocate output buffer");
			goto exit_0;
		}
	}

	if (input && fill) {
		decompress_report(error, "Both input pointer and fill function provided,");
		goto exit_1;
	} else if (input) {
		inp = input;
	} else if (!fill) {
		decompress_report(error, "NULL input pointer and missing fill function");
		goto exit_1;
	} else {
		inp = inp_start = (unsigned char *)vmalloc(bound);
		if (!inp) {
			decompress_report(error, "Could not allocate input buffer");
			goto exit_1;
		}
	}

	if (posp)
		*posp = 0;

	if (fill) {
		size = fill(inp, 4);
		if (size < 4) {
			decompress_report(error, "data corrupted");
			goto exit_2;
		}
	} else if (size < 4) {
		decompress_report(error, "invalid header");
		goto exit_2;
	}

	chunksize = get_unaligned_le32(inp);
	if (chunksize != ARCHIVE_MAGICNUMBER) {
		decompress_report(error, "invalid header");
		goto exit_2;
	}
	// With fill, each read lands at the start of the same buffer, so only a memory input moves its
	// pointer.
	if (!fill) {
		inp += 4;
		size -= 4;
	}
	if (posp)
		*posp += 4;

	for (;;) {
		if (fill) {
			// Zero bytes here is a normal end between chunks; one to three bytes means a torn
			// length word.
			size = fill(inp, 4);
			if (size == 0)
				break;
			if (size < 4) {
				decompress_report(error, "data corrupted");
				goto exit_2;
			}
		} else if (size < 4) {
			// The end of the input, or padding too short to be a chunk header.
			break;
		}

		chunksize = get_unaligned_le32(inp);
		if (chunksize == ARCHIVE_MAGICNUMBER) {
			// Concatenated streams: the next one's magic is skipped.
			if (!fill) {
				inp += 4;
				size -= 4;
			}
			if (posp)
				*posp += 4;
			continue;
		}
		if (chunksize == 0)
			break;

		if (posp)
			*posp += 4;

		if (!fill) {
			inp += 4;
			size -= 4;
			// Checked before decoding, so a bad length never makes the decoder read past
			// the end of the input.
			if (chunksize > (size_t)size) {
				decompress_report(error, "data corrupted");
				goto exit_2;
			}
		} else {
			// fill would write past the input buffer if a length above bound were let through.
			if (chunksize > bound) {
				decompress_report(error, "chunk length is longer than allocated");
				goto exit_2;
			}
			size = fill(inp, chunksize);
			if (size < 0 || (size_t)size < chunksize) {
				decompress_report(error, "data corrupted");
				goto exit_2;
			}
		}

		int dest_len = LZ4_decompress_safe((const char *)inp, (char *)outp, (int)chunksize,
						   (int)uncomp_chunksize);
		if (dest_len < 0) {
			decompress_report(error, "Decoding failed");
			goto exit_2;
		}

		// A short flush returns -1 without calling error. A private buffer is refilled from its
		// start for the next chunk, while a caller's output keeps advancing.
		if (flush && flush(outp, (unsigned long)dest_len) != dest_len)
			goto exit_2;
		if (output)
			outp += dest_len;
		if (posp)
			*posp += (long)chunksize;

		if (!fill) {
			size -= (long)chunksize;
			inp += chunksize;
			if (size == 0)
				break;
		}
	}

	ret = 0;
exit_2:
	if (inp_start)
		vfree(inp_start);
exit_1:
	if (own_out)
		vfree(own_out);
exit_0:
	return ret;
}
