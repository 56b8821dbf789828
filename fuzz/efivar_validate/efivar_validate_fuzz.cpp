// The checks on writes to the boot variables: the data of a variable as user space or a
// firmware store hands it over, judged by the rule its name selects. The first input byte
// picks the name, the rest is the data, in a buffer of exactly its size so that a read past
// it is reported. The verdict must match an independent reading of the same rules.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_kernel.h"

#include <ombri/efi.h>
#include <ombri/efivar.h>

namespace {

const char *const names[] = {"BootNext", "BootOrder", "Boot0001", "Boot00aF", "Driver1234", "ConOut",
			     "ErrOutDev", "Lang",     "PlatformLang", "BootXYZW", "Boot00011", "OsIndications"};

bool ref_device_path(const u8 *p, size_t len)
{
	if (len < 4)
		return false;
	size_t off = 0;
	while (len - off >= 4) {
		size_t node = p[off + 2] | p[off + 3] << 8;
		if (node < 4 || node > len - off)
			return false;
		if ((p[off] | 0x80) == 0xff && p[off + 1] == 0xff)
			return true;
		off += node;
	}
	return false;
}

bool ref_load_option(const char *name, size_t prefix, const u8 *p, size_t len)
{
	size_t n = strlen(name);
	for (size_t i = prefix; i < prefix + 4; i++)
		if (i >= n || !strchr("0123456789abcdefABCDEF", name[i]))
			return true;
	if (n > prefix + 4 || len < 8)
		return false;
	size_t path = p[4] | p[5] << 8, desc = 0;
	for (;;) {
		if (6 + desc + 2 > len)
			return false;
		bool nul = !p[6 + desc] && !p[6 + desc + 1];
		desc += 2;
		if (nul)
			break;
	}
	if (6 + desc + path > len)
		return false;
	return ref_device_path(p + 6 + desc, path);
}

bool reference(const char *name, const u8 *p, size_t len)
{
	std::string n = name;
	if (n == "BootNext")
		return len == 2;
	if (n == "BootOrder")
		return len % 2 == 0;
	if (n.rfind("Boot", 0) == 0)
		return ref_load_option(name, 4, p, len);
	if (n.rfind("Driver", 0) == 0)
		return ref_load_option(name, 6, p, len);
	if (n == "ConOut" || n == "ErrOutDev")
		return ref_device_path(p, len);
	if (n == "Lang" || n == "PlatformLang") {
		for (size_t i = 0; i < len; i++) {
			if (p[i] > 127)
				return false;
			if (!p[i])
				return true;
		}
		return false;
	}
	return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size || size > 4096)
		return -1;
	const char *name = names[data[0] % (sizeof(names) / sizeof(names[0]))];
	size_t len = size - 1;
	u8 *buf = (u8 *)malloc(len ? len : 1);
	memcpy(buf, data + 1, len);
	std::vector<efi_char16_t> ucs(name, name + strlen(name));
	ucs.push_back(0);
	const efi_guid_t global = EFI_GLOBAL_VARIABLE_GUID;
	bool got = efivar_validate(global, ucs.data(), len ? buf : nullptr, len);
	bool want = reference(name, buf, len);
	FUZZ_CHECK_MSG(got == want, "%s of %zu bytes: %d, the rules say %d", name, len, got, want);
	free(buf);
	return 0;
}
