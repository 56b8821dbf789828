// Textual IPv4 and IPv6 addresses as drivers, boot options and proc writes hand them over.
// The first byte picks the parser and the delimiter, the second cuts the text short or
// leaves the length to be counted; the rest is the text, in a buffer of exactly its
// length, so that a read beyond srclen is caught. A parser writes its destination only on
// success and leaves *end within the text; the scope-aware parser answers 0 or -EINVAL and
// fills a family it was asked for. Scopes are looked up in a namespace without devices.
#include <cstring>

#include "fuzz_kernel.h"
#include "../../net/core/tests/dev_test_net.h"

#include <ombri/errno.h>
#include <ombri/net_utils.h>
#include <uapi/ombri/in.h>
#include <uapi/ombri/in6.h>

namespace {

constexpr int kDelims[] = {-1, 0, '\n', ':', '%', ' ', '.', '1'};
constexpr u8 kCanary = 0x5a;

void check_pton(const uint8_t *text, size_t size, int srclen, int delim, bool v6)
{
	// The buffer ends with the given bytes: any read past srclen runs off its end when
	// srclen is the full size, and past the NUL when the length is counted.
	size_t bufsize = srclen < 0 ? size + 1 : size;
	char *buf = new char[bufsize ? bufsize : 1];
	memcpy(buf, text, size);
	if (srclen < 0)
		buf[size] = '\0';
	size_t len = srclen < 0 ? strlen(buf) : (size_t)srclen;
	u8 dst[16];
	memset(dst, kCanary, sizeof(dst));
	const char *end = nullptr;
	int ok = v6 ? in6_pton(buf, srclen, dst, delim, &end) : in4_pton(buf, srclen, dst, delim, &end);
	FUZZ_CHECK(ok == 0 || ok == 1);
	FUZZ_CHECK_MSG(end >= buf && end <= buf + len, "end %td outside [0, %zu]", end - buf, len);
	if (!ok) {
		for (u8 b : dst)
			FUZZ_CHECK(b == kCanary);
	} else if (!v6) {
		for (size_t i = 4; i < sizeof(dst); i++)
			FUZZ_CHECK(dst[i] == kCanary);
	}
	delete[] buf;
}

void check_scope(const uint8_t *data, size_t size, unsigned short af)
{
	// A NUL splits the address from the port text.
	const uint8_t *nul = (const uint8_t *)memchr(data, 0, size);
	size_t alen = nul ? (size_t)(nul - data) : size;
	char *src = new char[alen + 1];
	memcpy(src, data, alen);
	src[alen] = '\0';
	char *port = nullptr;
	if (nul) {
		size_t plen = size - alen - 1;
		port = new char[plen + 1];
		memcpy(port, nul + 1, plen);
		port[plen] = '\0';
	}
	auto *ss = new struct sockaddr_storage;
	memset(ss, kCanary, sizeof(*ss));
	int err = inet_pton_with_scope(dev_test::tables_only_net(), af, src, port, ss);
	FUZZ_CHECK_MSG(err == 0 || err == -EINVAL, "answer %d", err);
	if (!err) {
		FUZZ_CHECK(ss->ss_family == AF_INET || ss->ss_family == AF_INET6);
		FUZZ_CHECK(af == AF_UNSPEC || ss->ss_family == af);
		if (ss->ss_family == AF_INET)
			FUZZ_CHECK(alen <= INET_ADDRSTRLEN);
		else
			FUZZ_CHECK(alen <= INET6_ADDRSTRLEN);
	}
	delete ss;
	delete[] port;
	delete[] src;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 2 || size > 128)
		return -1;
	u8 mode = data[0], cut = data[1];
	data += 2;
	size -= 2;
	switch (mode & 3) {
	case 0:
	case 1: {
		// Counted length, or a srclen at or below the size of the text.
		int srclen = cut & 0x80 ? -1 : (int)(size - (cut & 0x7f) % (size + 1));
		check_pton(data, size, srclen, kDelims[(mode >> 2) & 7], mode & 1);
		break;
	}
	case 2: {
		const unsigned short families[] = {AF_INET, AF_INET6, AF_UNSPEC, 3};
		check_scope(data, size, families[(mode >> 2) & 3]);
		break;
	}
	default:
		// The lenient parser must only stop at the string's end.
		{
			fuzz::text_input text(data, size);
			(void)in_aton(text.str());
		}
		break;
	}
	return 0;
}
