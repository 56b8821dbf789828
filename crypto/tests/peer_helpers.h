// What the algorithm tests share: transforms held for a test, hex, random bytes and random
// cuts of a length into pieces (zero-length pieces among them).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto_fixture.h"

namespace crypto_peer {

using bytes = std::vector<u8>;
using crypto_test::run_task;

inline bytes hex(const std::string &s)
{
	bytes v;
	for (size_t i = 0; i + 1 < s.size();) {
		if (s[i] == ' ') {
			i++;
			continue;
		}
		v.push_back((u8)std::stoi(s.substr(i, 2), nullptr, 16));
		i += 2;
	}
	return v;
}

inline bytes random_bytes(std::mt19937 &rng, size_t n)
{
	bytes v(n);
	for (auto &b : v)
		b = (u8)rng();
	return v;
}

inline bytes pattern(size_t n, unsigned int seed)
{
	bytes v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (u8)(i * 31 + seed);
	return v;
}

// Piece sizes that add up to n, with a zero-length piece now and then.
inline std::vector<size_t> random_cuts(std::mt19937 &rng, size_t n)
{
	std::vector<size_t> cuts;
	size_t left = n;
	while (left) {
		size_t c = rng() % 4 == 0 ? 0 : 1 + rng() % (left < 200 ? left : 200);
		if (c > left)
			c = left;
		cuts.push_back(c);
		left -= c;
	}
	if (rng() % 2)
		cuts.push_back(0);
	return cuts;
}

struct shash_tfm {
	struct crypto_shash *tfm = nullptr;
	explicit shash_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_shash(name, 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name;
		if (IS_ERR(tfm))
			tfm = nullptr;
	}
	~shash_tfm()
	{
		if (tfm)
			run_task([&] { crypto_free_shash(tfm); });
	}
	shash_tfm(const shash_tfm &) = delete;
	shash_tfm &operator=(const shash_tfm &) = delete;
	int setkey(const bytes &key) { return crypto_shash_setkey(tfm, key.data(), (unsigned int)key.size()); }
	bytes digest(const bytes &data)
	{
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		bytes out(crypto_shash_digestsize(tfm));
		EXPECT_EQ(crypto_shash_digest(desc, data.data(), (unsigned int)data.size(), out.data()), 0);
		return out;
	}
	// Updates of the given sizes, then final.
	bytes in_pieces(const bytes &data, const std::vector<size_t> &cuts)
	{
		SHASH_DESC_ON_STACK(desc, tfm);
		desc->tfm = tfm;
		EXPECT_EQ(crypto_shash_init(desc), 0);
		size_t at = 0;
		for (size_t c : cuts) {
			EXPECT_EQ(crypto_shash_update(desc, data.data() + at, (unsigned int)c), 0);
			at += c;
		}
		EXPECT_EQ(at, data.size());
		bytes out(crypto_shash_digestsize(tfm));
		EXPECT_EQ(crypto_shash_final(desc, out.data()), 0);
		return out;
	}
};

} // namespace crypto_peer
