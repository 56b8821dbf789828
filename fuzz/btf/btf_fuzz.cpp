// Type-information blobs as a loader hands them over. The first byte chooses the log (none,
// or a user buffer of 128 bytes up to 16 KiB at level 1 or 2); the rest is the blob. A
// blob is accepted or refused with one of the errors of the load; the log always ends in a
// NUL inside its size; a refused blob leaves nothing allocated. Every type of an accepted
// blob has a size that fits 32 bits, and printing a value of it reads only that many bytes
// (the value sits alone in an allocation of exactly its size), whatever its bytes.
#include <cstdlib>
#include <cstring>

#include "../../fs/tests/event_files_fixture.h"
#include "../../kernel/locking/tests/sleepers.h"
#include "fuzz_kernel.h"

#include <ombri/btf.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/rcupdate.h>
#include <ombri/seq_file.h>

namespace {

constexpr size_t MAX_BLOB = 65536;
constexpr u32 MAX_SHOWN = 65536;

bool allowed(long err)
{
	switch (-err) {
	case 0:
	case EINVAL:
	case E2BIG:
	case ENOTSUPP:
	case ENOSPC:
		return true;
	}
	return false;
}

void show_all(const struct btf *btf, const uint8_t *fill, size_t fill_len)
{
	static char out[8192];
	for (u32 id = 1; id <= btf->nr_types; id++) {
		u32 sized = id, size = 0;
		if (!btf_type_id_size(btf, &sized, &size))
			continue;
		FUZZ_CHECK(btf_type_by_id(btf, sized) != nullptr);
		if (size > MAX_SHOWN)
			continue;
		auto *value = (uint8_t *)malloc(size ? size : 1);
		for (u32 i = 0; i < size; i++)
			value[i] = fill_len ? fill[i % fill_len] : (uint8_t)i;
		struct seq_file m = {};
		m.buf = out;
		m.size = sizeof(out);
		// A zero-sized value is handed over at the end of its allocation.
		btf_type_seq_show(btf, id, size ? value : value + 1, &m);
		FUZZ_CHECK(m.count <= m.size);
		free(value);
	}
	FUZZ_CHECK(btf_type_by_id(btf, btf->nr_types + 1) == nullptr);
}

void run(const uint8_t *data, size_t size, cred_test::user_memory &um)
{
	if (!size)
		return;
	u8 mode = data[0];
	data++;
	size--;
	auto ublob = um.alloc<char>(MAX_BLOB);
	auto ulog = um.alloc<char>(16384);
	memcpy(ublob.k, data, size);
	u32 log_size = 0, level = 0;
	if (mode & 1) {
		level = mode & 2 ? 2 : 1;
		log_size = 128 + (u32)(mode >> 2) * 257;
		memset(ulog.k, 0x5a, 16384);
	}
	fuzz::heap_watch watch;
	struct btf *btf = btf_parse(ublob.u, (u32)size, level, log_size ? ulog.u : nullptr, log_size);
	long err = IS_ERR(btf) ? PTR_ERR(btf) : 0;
	FUZZ_CHECK_MSG(allowed(err), "btf_parse gave %ld", err);
	if (log_size)
		FUZZ_CHECK(memchr(ulog.k, 0, log_size) != nullptr || !mode);
	if (!err) {
		FUZZ_CHECK(btf->data_size == size);
		show_all(btf, data, size);
		btf_put(btf);
		rcu_barrier();
	}
	watch.check();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	sleepers::machine_env->SetUp();
	fuzz::watch_allocations();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > MAX_BLOB + 1)
		return -1;
	event_files_test::run_with_event_files([&](cred_test::user_memory &um) { run(data, size, um); });
	return 0;
}
