// What a loader takes from the objects clang-14 -g writes for BPF: the .BTF blob with the
// fix-ups this format needs (function linkage left out, data sections given their sizes
// and their variables' offsets from the object), and the function and line records of
// one program section from .BTF.ext, their offsets turned from bytes into instructions.
#pragma once

#include <string>
#include <vector>

#include "bpf_object.h"
#include "btf_blob.h"

#include <ombri/bpf.h>
#include <uapi/ombri/btf.h>

namespace btf_elf {

// The blobs clang writes for the corpus, after the loader's usual fix-ups (function linkage
// left out, data sections given their sizes and variable offsets from the object).
inline std::vector<u8> btf_of_object(const std::string &path, std::string *err)
{
	using namespace bpf_object;
	std::vector<unsigned char> f = read_file(path);
	ehdr eh;
	memcpy(&eh, f.data(), sizeof(eh));
	std::vector<shdr> sh(eh.shnum);
	memcpy(sh.data(), f.data() + eh.shoff, sizeof(shdr) * eh.shnum);
	auto sec_name = [&](u32 i) { return std::string((const char *)f.data() + sh[eh.shstrndx].offset + sh[i].name); };
	int btf_sec = -1, symtab = -1;
	for (u32 i = 0; i < eh.shnum; i++) {
		if (sec_name(i) == ".BTF")
			btf_sec = (int)i;
		if (sh[i].type == kSymtab)
			symtab = (int)i;
	}
	if (btf_sec < 0 || symtab < 0) {
		*err = "no .BTF in " + path;
		return {};
	}
	std::vector<u8> v(f.begin() + sh[btf_sec].offset, f.begin() + sh[btf_sec].offset + sh[btf_sec].size);
	auto *h = btf_test::header_of(v);
	u8 *types = v.data() + h->hdr_len + h->type_off;
	const char *strs = (const char *)v.data() + h->hdr_len + h->str_off;
	const char *symstr = (const char *)f.data() + sh[sh[symtab].link].offset;
	auto *syms = (const sym *)(f.data() + sh[symtab].offset);
	u32 nsyms = (u32)(sh[symtab].size / sizeof(sym));
	std::vector<u32> offs;
	for (u32 o = 0; o < h->type_len;) {
		offs.push_back(o);
		auto *t = (struct btf_type *)(types + o);
		u32 kind = BTF_INFO_KIND(t->info), vlen = BTF_INFO_VLEN(t->info);
		o += 12;
		if (kind == BTF_KIND_INT || kind == BTF_KIND_VAR)
			o += 4;
		else if (kind == BTF_KIND_ARRAY)
			o += 12;
		else if (kind == BTF_KIND_STRUCT || kind == BTF_KIND_UNION || kind == BTF_KIND_DATASEC)
			o += 12 * vlen;
		else if (kind == BTF_KIND_ENUM || kind == BTF_KIND_FUNC_PROTO)
			o += 8 * vlen;
		if (kind == BTF_KIND_FUNC)
			t->info = BTF_INFO_ENC(kind, 0, 0);
		if (kind == BTF_KIND_DATASEC) {
			// The section of that name, or (merged constants) the one its variables are in.
			std::string name = strs + t->name_off;
			for (u32 i = 0; i < eh.shnum; i++)
				if (sec_name(i) == name)
					t->size = (u32)sh[i].size;
			auto *vsi = (struct btf_var_secinfo *)(t + 1);
			for (u32 k = 0; k < vlen; k++) {
				auto *var = (struct btf_type *)(types + offs.at(vsi[k].type - 1));
				for (u32 s = 0; s < nsyms; s++)
					if (!strcmp(symstr + syms[s].name, strs + var->name_off)) {
						vsi[k].offset = (u32)syms[s].value;
						if (!t->size && syms[s].shndx < eh.shnum)
							t->size = (u32)sh[syms[s].shndx].size;
					}
			}
		}
	}
	return v;
}

// The contents of a named section.
inline std::vector<u8> section(const std::string &path, const char *name)
{
	using namespace bpf_object;
	std::vector<unsigned char> f = read_file(path);
	ehdr eh;
	memcpy(&eh, f.data(), sizeof(eh));
	std::vector<shdr> sh(eh.shnum);
	memcpy(sh.data(), f.data() + eh.shoff, sizeof(shdr) * eh.shnum);
	for (u32 i = 0; i < eh.shnum; i++)
		if (!strcmp((const char *)f.data() + sh[eh.shstrndx].offset + sh[i].name, name))
			return std::vector<u8>(f.begin() + sh[i].offset, f.begin() + sh[i].offset + sh[i].size);
	return {};
}

struct ext_records {
	std::vector<struct bpf_func_info> funcs;
	std::vector<struct bpf_line_info> lines;
};

// The records .BTF.ext holds for the section sec, named through the blob's strings.
inline ext_records ext_of(const std::vector<u8> &ext, const std::vector<u8> &btf, const char *sec)
{
	ext_records out;
	u32 hdr_len, func_off, func_len, line_off, line_len;
	memcpy(&hdr_len, ext.data() + 4, 4);
	memcpy(&func_off, ext.data() + 8, 4);
	memcpy(&func_len, ext.data() + 12, 4);
	memcpy(&line_off, ext.data() + 16, 4);
	memcpy(&line_len, ext.data() + 20, 4);
	auto *bh = (const struct btf_header *)btf.data();
	const char *strs = (const char *)btf.data() + bh->hdr_len + bh->str_off;
	auto walk = [&](u32 off, u32 len, auto &&take) {
		const u8 *p = ext.data() + hdr_len + off, *end = p + len;
		u32 rec_size;
		memcpy(&rec_size, p, 4);
		p += 4;
		while (p + 8 <= end) {
			u32 name_off, num;
			memcpy(&name_off, p, 4);
			memcpy(&num, p + 4, 4);
			p += 8;
			for (u32 i = 0; i < num; i++, p += rec_size)
				if (!strcmp(strs + name_off, sec))
					take(p);
		}
	};
	walk(func_off, func_len, [&](const u8 *p) {
		struct bpf_func_info r;
		memcpy(&r, p, sizeof(r));
		r.insn_off /= 8;
		out.funcs.push_back(r);
	});
	walk(line_off, line_len, [&](const u8 *p) {
		struct bpf_line_info r;
		memcpy(&r, p, sizeof(r));
		r.insn_off /= 8;
		out.lines.push_back(r);
	});
	return out;
}

} // namespace btf_elf
