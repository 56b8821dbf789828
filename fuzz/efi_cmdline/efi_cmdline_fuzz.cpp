// The UEFI stub's load options: the UTF-16 text the firmware hands the loaded image,
// converted to the UTF-8 command line, and the words the stub itself obeys. The input is
// the options as the firmware stores them (any size, even an odd one). The conversion must
// match an independent one, write only the bytes it allocated for, read only the options
// the firmware gave, and give all firmware memory back when freed.
#include <sanitizer/asan_interface.h>

#include <string>

#include "../../drivers/firmware/efi/stub/tests/fake_firmware.h"
#include "fuzz_kernel.h"

using namespace fakefw;

namespace {

Firmware *firmware;
size_t expected_bytes;
efi_status_t (*firmware_allocate_pages)(int, int, unsigned long, u64 *);

// The firmware's allocator, with only the bytes the stub will fill made writable: the
// rest of its pages stay poisoned, so a byte written past the terminator is reported.
efi_status_t allocate_exactly(int type, int mem_type, unsigned long pages, u64 *addr)
{
	efi_status_t s = firmware_allocate_pages(type, mem_type, pages, addr);
	if (s == EFI_SUCCESS)
		ASAN_UNPOISON_MEMORY_REGION((void *)(uintptr_t)*addr, expected_bytes + 1);
	return s;
}

// UTF-16 to UTF-8 as the standard says, up to the first NUL or newline, an unpaired
// surrogate becoming U+FFFD.
std::string reference(const efi_char16_t *s, size_t units)
{
	std::string out;
	auto put = [&](u32 c) {
		if (c < 0x80) {
			out += (char)c;
		} else if (c < 0x800) {
			out += (char)(0xc0 | c >> 6);
			out += (char)(0x80 | (c & 0x3f));
		} else if (c < 0x10000) {
			out += (char)(0xe0 | c >> 12);
			out += (char)(0x80 | (c >> 6 & 0x3f));
			out += (char)(0x80 | (c & 0x3f));
		} else {
			out += (char)(0xf0 | c >> 18);
			out += (char)(0x80 | (c >> 12 & 0x3f));
			out += (char)(0x80 | (c >> 6 & 0x3f));
			out += (char)(0x80 | (c & 0x3f));
		}
	};
	size_t n = 0;
	while (n < units && s[n] && s[n] != '\n')
		n++;
	for (size_t i = 0; i < n; i++) {
		u32 c = s[i];
		if (c >= 0xd800 && c <= 0xdbff && i + 1 < n && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff) {
			put(0x10000 + ((c - 0xd800) << 10) + (s[i + 1] - 0xdc00));
			i++;
		} else if (c >= 0xd800 && c <= 0xdfff) {
			put(0xfffd);
		} else {
			put(c);
		}
	}
	return out;
}

bool word_starts(const std::string &line, const std::string &word)
{
	for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1))
		if (at == 0 || line[at - 1] == ' ')
			return true;
	return false;
}

void check_options(const char *line)
{
	stub_opt_nokaslr = stub_opt_quiet = stub_opt_novamap = 0;
	efi_parse_options(line);
	std::string l(line);
	FUZZ_CHECK(stub_opt_nokaslr == word_starts(l, "nokaslr"));
	FUZZ_CHECK(stub_opt_quiet == word_starts(l, "quiet"));
	if (stub_opt_novamap)
		FUZZ_CHECK(l.find("efi=") != std::string::npos && l.find("novamap") != std::string::npos);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	firmware = new Firmware;
	firmware_allocate_pages = firmware->bs.allocate_pages;
	firmware->bs.allocate_pages = allocate_exactly;
	ASAN_POISON_MEMORY_REGION(firmware->ram, kRamSize);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 8192)
		return -1;
	// The options in a buffer of exactly the size the firmware states.
	void *options = malloc(size ? size : 1);
	memcpy(options, data, size);
	firmware->loaded.load_options = size ? options : nullptr;
	firmware->loaded.load_options_size = (u32)size;

	efi_char16_t *units = (efi_char16_t *)calloc(size / 2 + 1, sizeof(efi_char16_t));
	memcpy(units, data, size / 2 * 2);
	std::string want = reference(units, size / 2);
	free(units);
	expected_bytes = want.size();

	int len = -1;
	char *line = efi_convert_cmdline(&firmware->st, &firmware->loaded, &len);
	FUZZ_CHECK(line != nullptr);
	FUZZ_CHECK_MSG(len == (int)want.size() && memcmp(line, want.data(), want.size()) == 0 && line[len] == 0,
		       "converted %d bytes, %zu expected", len, want.size());
	check_options(line);
	efi_free(&firmware->st, (unsigned long)len + 1, (unsigned long)line);
	ASAN_POISON_MEMORY_REGION(line, (size_t)len + 1);
	FUZZ_CHECK(firmware->allocated_page_ranges == 0);
	FUZZ_CHECK(firmware->pools.empty());
	free(options);

	// The stub also reads the command line the build or the tree gives it.
	fuzz::text_input text(data, size);
	check_options(text.str());
	return 0;
}
