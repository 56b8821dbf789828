// A limit as user space writes it, parsed with each of the two unlimited words. Whatever
// the text, the answer is an error or a page count no larger than the largest limit, and a
// refused text leaves the result alone. A plain decimal count is held to the host's own
// conversion: its pages, or the largest limit where the count does not fit 64 bits.
#include <cerrno>
#include <cstdlib>
#include <initializer_list>

#include "fuzz_kernel.h"

#include <ombri/errno.h>
#include <ombri/page_counter.h>
#include <ombri/string.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::text_input text(data, size, 65);
	const char *s = text.str();
	for (const char *word : {"max", "-1"}) {
		unsigned long pages = 1234567;
		int err = page_counter_memparse(s, word, &pages);
		FUZZ_CHECK(err == 0 || err == -EINVAL);
		if (err) {
			FUZZ_CHECK(pages == 1234567);
			continue;
		}
		FUZZ_CHECK(pages <= PAGE_COUNTER_MAX);
		if (!strcmp(s, word))
			FUZZ_CHECK(pages == PAGE_COUNTER_MAX);
	}
	size_t n = strlen(s);
	bool decimal = n && s[0] != '0';
	for (size_t i = 0; i < n; i++)
		decimal = decimal && s[i] >= '0' && s[i] <= '9';
	if (decimal) {
		unsigned long pages = 0;
		FUZZ_CHECK(page_counter_memparse(s, "max", &pages) == 0);
		errno = 0;
		unsigned long long bytes = strtoull(s, nullptr, 10);
		unsigned long long want = errno == ERANGE ? PAGE_COUNTER_MAX : bytes / 4096;
		if (want > PAGE_COUNTER_MAX)
			want = PAGE_COUNTER_MAX;
		FUZZ_CHECK_MSG(pages == want, "\"%s\": %lu pages, not %llu", s, pages, want);
	}
	return 0;
}
