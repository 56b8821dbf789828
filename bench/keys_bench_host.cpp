// The host's side of the key benchmark: the host's own add_key and keyctl, by their x86-64
// call numbers, on keyrings of this process. Kept apart from the kernel's headers.
#include <cstdio>
#include <unistd.h>

namespace {
constexpr long host_nr_add_key = 248;
constexpr long host_nr_keyctl = 250;
constexpr long host_keyctl_search = 10;
constexpr long host_spec_process_keyring = -2;
long top = -1;
} // namespace

// keyring "a" in the process keyring, "b" in it, "c" in that, and keys user k0..k{n-1} in c.
bool host_keys_setup(int n)
{
	top = syscall(host_nr_add_key, "keyring", "bench-a", nullptr, 0, host_spec_process_keyring);
	long b = syscall(host_nr_add_key, "keyring", "bench-b", nullptr, 0, top);
	long c = syscall(host_nr_add_key, "keyring", "bench-c", nullptr, 0, b);
	if (top < 0 || b < 0 || c < 0)
		return false;
	for (int i = 0; i < n; i++) {
		char desc[16];
		std::snprintf(desc, sizeof(desc), "k%d", i);
		if (syscall(host_nr_add_key, "user", desc, "v", 1, c) < 0)
			return false;
	}
	return true;
}

long host_keys_search(const char *desc)
{
	return syscall(host_nr_keyctl, host_keyctl_search, top, "user", desc, 0);
}
