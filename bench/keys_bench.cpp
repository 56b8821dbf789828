// KEYCTL_SEARCH for one "user" key among 1000 in a keyring nested three deep (a holds b, b
// holds c, c holds the keys), through our keyctl entry with its arguments in user memory,
// against the host's own keyctl search of the same layout made with the host's add_key in
// this process. Run: build/host/bench_keys.
#include "bench_table.h"
#include <cstring>
#include <mutex>

#include <asm/host.h>
#include <asm/host_mm.h>
#include <asm/uaccess.h>
#include <ombri/cred.h>
#include <ombri/err.h>
#include <ombri/key.h>
#include <ombri/slab.h>
#include <ombri/workqueue.h>
#include <uapi/ombri/keyctl.h>

bool host_keys_setup(int n);
long host_keys_search(const char *desc);
extern "C" long sys_keyctl(int, unsigned long, unsigned long, unsigned long, unsigned long);
extern "C" void cred_init(void);

namespace {

constexpr int kKeys = 1000;
constexpr unsigned long kUserBase = 0x100000;
std::once_flag booted;
char user_mem[4096];
key_serial_t top;
bool host_ready;

void boot_once()
{
	std::call_once(booted, [] {
		host_workqueue_early();
		host_mm_init(0x80000000, 256 << 20);
		kmem_cache_init();
		host_security_boot();
		cred_init();
		key_init();
		host_play_cpu(0);
		const key_perm_t perm = KEY_POS_ALL | KEY_USR_ALL;
		struct key *a = keyring_alloc("bench-a", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), perm,
					      KEY_ALLOC_NOT_IN_QUOTA, nullptr, nullptr);
		struct key *b = keyring_alloc("bench-b", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), perm,
					      KEY_ALLOC_NOT_IN_QUOTA, nullptr, a);
		struct key *c = keyring_alloc("bench-c", GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, current_cred(), perm,
					      KEY_ALLOC_NOT_IN_QUOTA, nullptr, b);
		for (int i = 0; i < kKeys; i++) {
			char desc[16];
			snprintf(desc, sizeof(desc), "k%d", i);
			key_ref_t k = key_create_or_update(make_key_ref(c, true), "user", desc, "v", 1, perm,
							   KEY_ALLOC_NOT_IN_QUOTA);
			if (!IS_ERR(k))
				key_put(key_ref_to_ptr(k));
		}
		top = a->serial;
		// The type and description the call copies in.
		host_user_window(kUserBase, user_mem, sizeof(user_mem));
		memcpy(user_mem, "user", 5);
		memcpy(user_mem + 16, "k777", 5);
		host_ready = host_keys_setup(kKeys);
	});
}

void BM_keyctl_search(benchmark::State &state)
{
	boot_once();
	for (auto _ : state) {
		long r = sys_keyctl(KEYCTL_SEARCH, top, kUserBase, kUserBase + 16, 0);
		if (r < 0) {
			state.SkipWithError("search failed");
			break;
		}
		benchmark::DoNotOptimize(r);
	}
}
BENCHMARK(BM_keyctl_search);

void BM_host_keyctl_search(benchmark::State &state)
{
	boot_once();
	if (!host_ready)
		state.SkipWithError("host set-up failed");
	for (auto _ : state) {
		long r = host_keys_search("k777");
		if (r < 0) {
			state.SkipWithError("host search failed");
			break;
		}
		benchmark::DoNotOptimize(r);
	}
}
BENCHMARK(BM_host_keyctl_search);

} // namespace

namespace {
const std::vector<bench_table::row> rows = {
	{"keyctl search, 1000 keys 3 keyrings deep (host keyctl)", "BM_keyctl_search", "BM_host_keyctl_search"},
};
} // namespace

int main(int argc, char **argv)
{
	return bench_table::run(argc, argv, rows);
}
