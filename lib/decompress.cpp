// Choosing a boot-time decompressor by the magic at the start of the data.
#include <ombri/decompress/generic.h>
#include <ombri/kernel.h>

namespace {

struct compress_format {
	unsigned char magic[2];
	const char *name;
	decompress_fn *decompressor;
};

// Searched in order; methods that are not built in keep their names so that the caller can
// say which method is missing.
constexpr compress_format compressed_formats[] = {
	{ { 0x1f, 0x8b }, "gzip", gunzip },
	{ { 0x1f, 0x9e }, "gzip", gunzip },
	{ { 0x42, 0x5a }, "bzip2", nullptr },
	{ { 0x5d, 0x00 }, "lzma", nullptr },
	{ { 0xfd, 0x37 }, "xz", nullptr },
	{ { 0x89, 0x4c }, "lzo", nullptr },
	{ { 0x02, 0x21 }, "lz4", unlz4 },
};

} // namespace

decompress_fn *decompress_method(const unsigned char *inbuf, long len, const char **name)
{
	if (len < 2) {
		if (name)
			*name = NULL;
		return NULL;
	}
	for (const auto &cf : compressed_formats) {
		if (inbuf[0] == cf.magic[0] && inbuf[1] == cf.magic[1]) {
			if (name)
				*name = cf.name;
			return cf.decompressor;
		}
	}
	if (name)
		*name = NULL;
	return NULL;
}
