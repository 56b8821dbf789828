// An inline-encryption engine for host tests: it records which key bytes sit in which slot
// and every call the key-slot manager makes, and can be told to fail programming or
// eviction with a chosen error.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <ombri/blk-crypto.h>
#include <ombri/keyslot-manager.h>
#include <ombri/panic.h>

namespace crypto_engine_test {

using bytes = std::vector<u8>;

struct test_engine {
	struct keyslot_manager *ksm = nullptr;
	// Key bytes per slot; empty: nothing programmed (as after a reset of the engine).
	std::vector<bytes> slots;
	// "program N", "evict N" in order (N -1 for a passthrough eviction).
	std::vector<std::string> calls;
	int fail_program = 0;
	int fail_evict = 0;

	static test_engine *of(struct keyslot_manager *ksm) { return (test_engine *)keyslot_manager_private(ksm); }
	static int program(struct keyslot_manager *ksm, const struct blk_crypto_key *key, unsigned int slot)
	{
		test_engine *e = of(ksm);
		e->calls.push_back("program " + std::to_string(slot));
		if (e->fail_program)
			return e->fail_program;
		e->slots.at(slot) = bytes(key->raw, key->raw + key->size);
		return 0;
	}
	static int evict(struct keyslot_manager *ksm, const struct blk_crypto_key *, unsigned int slot)
	{
		test_engine *e = of(ksm);
		e->calls.push_back("evict " + std::to_string((int)slot));
		if (e->fail_evict)
			return e->fail_evict;
		if (slot != -1U)
			e->slots.at(slot).clear();
		return 0;
	}
	static inline const struct keyslot_mgmt_ll_ops ops = {program, evict, nullptr};

	// All three modes with every data-unit size from 512 to 4096 bytes, standard keys.
	static inline const unsigned int all_modes[BLK_ENCRYPTION_MODE_MAX] = {0, 0x1e00, 0x1e00, 0x1e00};

	explicit test_engine(unsigned int num_slots, unsigned int features = BLK_CRYPTO_FEATURE_STANDARD_KEYS,
			     const unsigned int *modes = all_modes)
	{
		slots.resize(num_slots ? num_slots : 1);
		ksm = num_slots ? keyslot_manager_create(nullptr, num_slots, &ops, features, modes, this)
				: keyslot_manager_create_passthrough(nullptr, &ops, features, modes, this);
		EXPECT_NE(ksm, nullptr);
	}
	~test_engine() { keyslot_manager_destroy(ksm); }
	std::string last_call() const { return calls.empty() ? "" : calls.back(); }
};

// A standard key of a mode, its bytes made from seed.
inline struct blk_crypto_key make_key(unsigned int seed, unsigned int dun_bytes = 8,
				      enum blk_crypto_mode_num mode = BLK_ENCRYPTION_MODE_AES_256_XTS,
				      unsigned int data_unit_size = 4096)
{
	struct blk_crypto_key key;
	u8 raw[BLK_CRYPTO_MAX_KEY_SIZE];
	for (unsigned int i = 0; i < sizeof(raw); i++)
		raw[i] = (u8)(seed * 7 + i * 13 + (i >= 32 ? 1 : 0));
	EXPECT_EQ(blk_crypto_init_key(&key, raw, blk_crypto_mode_table[mode].key_size, false, mode, dun_bytes,
				      data_unit_size),
		  0);
	return key;
}

// Kernel warnings raised while fn ran.
template <typename F> int warnings_of(F fn)
{
	int before = atomic_read(&warn_count);
	fn();
	return atomic_read(&warn_count) - before;
}

} // namespace crypto_engine_test
