// Type-information blobs as the tests write them: types added one by one (each call returns
// the new type's id), names into the string section, and the header laid out last, with a
// hook to change any of its fields or bytes before the blob is handed over.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <uapi/ombri/btf.h>

namespace btf_test {

struct blob {
	std::string strs = std::string(1, '\0');
	std::vector<u32> words;
	u32 nr = 0;

	u32 str(const char *s)
	{
		if (!*s)
			return 0;
		u32 off = (u32)strs.size();
		strs += s;
		strs += '\0';
		return off;
	}
	u32 type(const char *name, u32 kind, u32 vlen, u32 size_or_type, bool kflag = false)
	{
		words.push_back(str(name));
		words.push_back(BTF_INFO_ENC(kind, kflag, vlen));
		words.push_back(size_or_type);
		return ++nr;
	}
	u32 int_(const char *name, u32 size, u32 bits, u32 enc = 0, u32 off = 0)
	{
		u32 id = type(name, BTF_KIND_INT, 0, size);
		words.push_back(BTF_INT_ENC(enc, off, bits));
		return id;
	}
	u32 ref(u32 kind, u32 to, const char *name = "") { return type(name, kind, 0, to); }
	u32 array(u32 elem, u32 index, u32 nelems)
	{
		u32 id = type("", BTF_KIND_ARRAY, 0, 0);
		words.insert(words.end(), {elem, index, nelems});
		return id;
	}
	struct member {
		const char *name;
		u32 type;
		u32 offset;
	};
	u32 struct_(const char *name, u32 size, std::vector<member> ms, bool kflag = false, u32 kind = BTF_KIND_STRUCT)
	{
		u32 id = type(name, kind, (u32)ms.size(), size, kflag);
		for (auto &m : ms)
			words.insert(words.end(), {str(m.name), m.type, m.offset});
		return id;
	}
	u32 enum_(const char *name, u32 size, std::vector<std::pair<const char *, s32>> es)
	{
		u32 id = type(name, BTF_KIND_ENUM, (u32)es.size(), size);
		for (auto &e : es)
			words.insert(words.end(), {str(e.first), (u32)e.second});
		return id;
	}
	u32 func_proto(u32 ret, std::vector<std::pair<const char *, u32>> args)
	{
		u32 id = type("", BTF_KIND_FUNC_PROTO, (u32)args.size(), ret);
		for (auto &a : args)
			words.insert(words.end(), {str(a.first), a.second});
		return id;
	}
	u32 var(const char *name, u32 t, u32 linkage = 1)
	{
		u32 id = type(name, BTF_KIND_VAR, 0, t);
		words.push_back(linkage);
		return id;
	}
	u32 datasec(const char *name, u32 size, std::vector<btf_var_secinfo> vs)
	{
		u32 id = type(name, BTF_KIND_DATASEC, (u32)vs.size(), size);
		for (auto &v : vs)
			words.insert(words.end(), {v.type, v.offset, v.size});
		return id;
	}
	// A raw word after the last record (for records the helpers cannot make).
	void raw(u32 w) { words.push_back(w); }

	std::vector<u8> build() const
	{
		struct btf_header h = {};
		h.magic = BTF_MAGIC;
		h.version = BTF_VERSION;
		h.hdr_len = sizeof(h);
		h.type_off = 0;
		h.type_len = (u32)(words.size() * 4);
		h.str_off = h.type_len;
		h.str_len = (u32)strs.size();
		std::vector<u8> out(sizeof(h) + h.type_len + h.str_len);
		memcpy(out.data(), &h, sizeof(h));
		memcpy(out.data() + sizeof(h), words.data(), h.type_len);
		memcpy(out.data() + sizeof(h) + h.type_len, strs.data(), h.str_len);
		return out;
	}
};

inline struct btf_header *header_of(std::vector<u8> &b) { return (struct btf_header *)b.data(); }

} // namespace btf_test
