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

#include <ombri/crypto/aead.h>
#include <ombri/gfp.h>
#include <ombri/mm.h>
#include <ombri/scatterlist.h>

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

// The template's own answer for name, asked as the manager asks it: a lookup of a name
// whose instance cannot be built only says -ENOENT, the template says why.
inline int create_as_manager(const char *name, u32 type, u32 mask)
{
	auto *p = (struct cryptomgr_build_request *)kzalloc(sizeof(struct cryptomgr_build_request), GFP_KERNEL);
	int err = cryptomgr_parse_name(name, p);
	EXPECT_EQ(err, 0) << name;
	p->type_attr.attr.rta_len = sizeof(p->type_attr);
	p->type_attr.attr.rta_type = CRYPTOA_TYPE;
	p->type_attr.data.type = type;
	p->type_attr.data.mask = mask;
	p->tb[0] = &p->type_attr.attr;
	run_task([&] {
		struct crypto_template *tmpl = crypto_lookup_template(p->tmpl_name);
		EXPECT_TRUE(tmpl) << p->tmpl_name;
		if (!tmpl)
			return;
		err = tmpl->create(tmpl, p->tb);
		module_put(tmpl->module);
	});
	kfree(p);
	return err;
}

// A buffer of the page allocator scattered over entries of random sizes at odd offsets,
// with gaps between them, starting a few bytes before a page boundary so entries straddle
// pages. The gaps are filled with a pattern that must survive.
struct sg_buf {
	static constexpr unsigned int order = 3;
	u8 *region = nullptr;
	std::vector<struct scatterlist> sg;
	std::vector<std::pair<u8 *, size_t>> pieces;
	size_t len = 0;

	sg_buf(std::mt19937 &rng, size_t n, bool one_entry = false) : len(n)
	{
		struct page *p = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(p, nullptr);
		region = (u8 *)page_address(p);
		memset(region, 0xc3, PAGE_SIZE << order);
		size_t at = PAGE_SIZE - 1 - rng() % 40, left = n;
		while (left || pieces.empty()) {
			size_t c = one_entry ? left : 1 + rng() % (left < 700 ? (left ? left : 1) : 700);
			if (c > left)
				c = left;
			EXPECT_LT(at + c, (size_t)PAGE_SIZE << order);
			pieces.push_back({region + at, c});
			at += c + (one_entry ? 0 : rng() % 9);
			left -= c;
			if (!left)
				break;
		}
		sg.resize(pieces.size());
		sg_init_table(sg.data(), (unsigned int)sg.size());
		for (size_t i = 0; i < pieces.size(); i++)
			sg_set_buf(&sg[i], pieces[i].first, (unsigned int)pieces[i].second);
	}
	// Entries of the given sizes, back to back across a page boundary.
	sg_buf(std::mt19937 &rng, const std::vector<size_t> &sizes)
	{
		struct page *p = alloc_pages(GFP_KERNEL, order);
		EXPECT_NE(p, nullptr);
		region = (u8 *)page_address(p);
		memset(region, 0xc3, PAGE_SIZE << order);
		size_t at = PAGE_SIZE - 1 - rng() % 40;
		for (size_t c : sizes) {
			pieces.push_back({region + at, c});
			at += c + 1 + rng() % 8;
			len += c;
		}
		sg.resize(pieces.size());
		sg_init_table(sg.data(), (unsigned int)sg.size());
		for (size_t i = 0; i < pieces.size(); i++)
			sg_set_buf(&sg[i], pieces[i].first, (unsigned int)pieces[i].second);
	}
	~sg_buf() { free_pages((unsigned long)region, order); }
	sg_buf(const sg_buf &) = delete;
	sg_buf &operator=(const sg_buf &) = delete;

	struct scatterlist *list() { return sg.data(); }
	void fill(const bytes &data)
	{
		size_t at = 0;
		for (auto &p : pieces) {
			memcpy(p.first, data.data() + at, p.second);
			at += p.second;
		}
	}
	bytes read() const
	{
		bytes out;
		for (auto &p : pieces)
			out.insert(out.end(), p.first, p.first + p.second);
		return out;
	}
	// Every byte outside the pieces still holds the fill pattern.
	bool gaps_untouched() const
	{
		std::vector<bool> in(PAGE_SIZE << order);
		for (auto &p : pieces)
			for (size_t i = 0; i < p.second; i++)
				in[(size_t)(p.first - region) + i] = true;
		for (size_t i = 0; i < in.size(); i++)
			if (!in[i] && region[i] != 0xc3)
				return false;
		return true;
	}
};

// A request with its context, aligned as requests are.
template <typename R> struct request_mem {
	R *req;
	explicit request_mem(unsigned int reqsize)
	{
		req = (R *)aligned_alloc(CRYPTO_MINALIGN, (sizeof(R) + reqsize + CRYPTO_MINALIGN - 1) & ~(size_t)(CRYPTO_MINALIGN - 1));
		memset(req, 0, sizeof(R) + reqsize);
	}
	~request_mem() { free(req); }
	request_mem(const request_mem &) = delete;
	request_mem &operator=(const request_mem &) = delete;
};

enum layout { SEPARATE, IN_PLACE };

struct skcipher_tfm {
	struct crypto_skcipher *tfm = nullptr;
	int alloc_err = 0;
	explicit skcipher_tfm(const char *name, bool expect_ok = true)
	{
		run_task([&] { tfm = crypto_alloc_skcipher(name, 0, 0); });
		if (IS_ERR(tfm)) {
			alloc_err = (int)PTR_ERR(tfm);
			tfm = nullptr;
		}
		if (expect_ok)
			EXPECT_EQ(alloc_err, 0) << name;
	}
	~skcipher_tfm()
	{
		if (tfm)
			run_task([&] { crypto_free_skcipher(tfm); });
	}
	skcipher_tfm(const skcipher_tfm &) = delete;
	skcipher_tfm &operator=(const skcipher_tfm &) = delete;
	const char *driver() { return crypto_tfm_alg_driver_name(crypto_skcipher_tfm(tfm)); }
	int setkey(const bytes &key) { return crypto_skcipher_setkey(tfm, key.data(), (unsigned int)key.size()); }
	// One request over scattered buffers; iv is updated as the request leaves it. err gets
	// the request's result, the output is what the destination holds.
	bytes crypt(bool enc, const bytes &in, bytes &iv, std::mt19937 &rng, layout how, int *err = nullptr)
	{
		sg_buf src(rng, in.size());
		std::unique_ptr<sg_buf> dst;
		if (how == SEPARATE)
			dst = std::make_unique<sg_buf>(rng, in.size());
		src.fill(in);
		request_mem<struct skcipher_request> m(crypto_skcipher_reqsize(tfm));
		skcipher_request_set_tfm(m.req, tfm);
		skcipher_request_set_callback(m.req, 0, nullptr, nullptr);
		bytes ivbuf = iv;
		ivbuf.resize(iv.size() + 1);
		skcipher_request_set_crypt(m.req, src.list(), dst ? dst->list() : src.list(), (unsigned int)in.size(),
					   ivbuf.data());
		int r = enc ? crypto_skcipher_encrypt(m.req) : crypto_skcipher_decrypt(m.req);
		if (err)
			*err = r;
		else
			EXPECT_EQ(r, 0);
		EXPECT_TRUE(src.gaps_untouched());
		if (dst) {
			EXPECT_TRUE(dst->gaps_untouched());
			EXPECT_EQ(src.read(), in) << "the source stays as it was";
		}
		iv.assign(ivbuf.begin(), ivbuf.end() - 1);
		return dst ? dst->read() : src.read();
	}
};

struct block_tfm {
	struct crypto_cipher *tfm = nullptr;
	explicit block_tfm(const char *name)
	{
		run_task([&] { tfm = crypto_alloc_cipher(name, 0, 0); });
		EXPECT_FALSE(IS_ERR(tfm)) << name;
		if (IS_ERR(tfm))
			tfm = nullptr;
	}
	~block_tfm()
	{
		if (tfm)
			run_task([&] { crypto_free_cipher(tfm); });
	}
	block_tfm(const block_tfm &) = delete;
	block_tfm &operator=(const block_tfm &) = delete;
	int setkey(const bytes &key) { return crypto_cipher_setkey(tfm, key.data(), (unsigned int)key.size()); }
	bytes one(bool enc, const bytes &in)
	{
		bytes out(in.size());
		if (enc)
			crypto_cipher_encrypt_one(tfm, out.data(), in.data());
		else
			crypto_cipher_decrypt_one(tfm, out.data(), in.data());
		return out;
	}
};

} // namespace crypto_peer
