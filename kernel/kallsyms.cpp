// Kernel symbol lookup over the table the build writes into the image (a second link, see
// tools/gen-kallsyms), then over the loaded modules' tables. Names come out cut at their
// last '$': the compiler appends such suffixes to local names.
#include <ombri/capability.h>
#include <ombri/cred.h>
#include <ombri/errno.h>
#include <ombri/filter.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/perf_event.h>
#include <ombri/security.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>
#include <ombri/user_namespace.h>
#include <uapi/ombri/capability.h>

#include "kallsyms_internal.h"

#ifdef OMBRI_IMAGE
// The generated tables (empty in the first link) and the image's bounds.
extern "C" const unsigned long kallsyms_num_syms;
extern "C" const u32 kallsyms_offsets[];
extern "C" const u8 kallsyms_names[];
extern "C" const u32 kallsyms_markers[];
extern "C" char _text[], _etext[], _end[];

struct kallsyms_table kallsyms_kernel_table(void)
{
	return {kallsyms_num_syms, kallsyms_offsets, kallsyms_names, kallsyms_markers, (unsigned long)_text,
		(unsigned long)_etext, (unsigned long)_end};
}
#else
// Starts zeroed, and a num_syms of 0 makes is_ksym_addr refuse every address, so until a test
// fills it the lookups go on to the modules.
struct kallsyms_table host_kallsyms;

struct kallsyms_table kallsyms_kernel_table(void) { return host_kallsyms; }
#endif

// The marker gives the start of the symbol's block of 256 and the loop steps over the entries
// before it: for i = 600 it starts at markers[2], symbol 512, and skips 88. i must be below
// num_syms.
unsigned int kallsyms_name_offset(const struct kallsyms_table *t, unsigned long i)
{
	unsigned int off = t->markers[i >> 8];
	for (unsigned long n = i & 0xff; n; n--)
		off += 1u + t->names[off];
	return off;
}

// The length byte counts the type letter too: the entry 5 'T' "init" gives n = 4, the name "init"
// and a return of off + 6. maxlen must be at least 1, since maxlen - 1 would wrap at 0.
unsigned int kallsyms_expand_symbol(const struct kallsyms_table *t, unsigned int off, char *result, size_t maxlen,
				    char *type)
{
	unsigned int len = t->names[off];
	size_t n = len ? len - 1 : 0;
	if (n > maxlen - 1)
		n = maxlen - 1;
	if (type)
		*type = len ? (char)t->names[off + 1] : '?';
	memcpy(result, &t->names[off + 2], n);
	result[n] = 0;
	// Steps by the stored length, not by the bytes copied, so a name cut to fit still leads to the
	// right next entry.
	return off + 1 + len;
}

namespace {

unsigned int name_offset(const struct kallsyms_table &t, unsigned long i) { return kallsyms_name_offset(&t, i); }

unsigned int expand_name(const struct kallsyms_table &t, unsigned int off, char *result, size_t maxlen)
{
	return kallsyms_expand_symbol(&t, off, result, maxlen, nullptr);
}

unsigned long symbol_address(const struct kallsyms_table &t, unsigned long i) { return t.base + t.offsets[i]; }

void cleanup_symbol_name(char *s)
{
	// Only the last suffix goes: "foo$a$1" becomes "foo$a".
	char *res = strrchr(s, '$');
	if (res)
		*res = 0;
}

// Refusing an empty table here is what lets get_symbol_pos read symbol 0 without a check of its
// own.
bool is_ksym_addr(const struct kallsyms_table &t, unsigned long addr)
{
	return t.num_syms && addr >= t.base && addr < t.end;
}

// The first of the symbols at the highest address not above addr, or -1 when addr lies
// before the first symbol.
long get_symbol_pos(const struct kallsyms_table &t, unsigned long addr, unsigned long *symbolsize,
		    unsigned long *offset)
{
	if (addr < symbol_address(t, 0))
		return -1;
	// Symbol low is at or below addr throughout, and high is either above it or num_syms. With
	// offsets 0, 0x10, 0x10, 0x40 and addr at base + 0x18, the search ends at low = 2, the step
	// back over equal addresses gives 1, and the size is 0x30 with offset 8.
	unsigned long low = 0, high = t.num_syms;
	while (high - low > 1) {
		unsigned long mid = low + (high - low) / 2;
		if (symbol_address(t, mid) <= addr)
			low = mid;
		else
			high = mid;
	}
	while (low > 0 && symbol_address(t, low - 1) == symbol_address(t, low))
		low--;
	unsigned long start = symbol_address(t, low);
	unsigned long end = 0;
	// Symbols sharing the start address are passed over, as ending at one of them would give a
	// size of 0.
	for (unsigned long i = low + 1; i < t.num_syms; i++) {
		if (symbol_address(t, i) > start) {
			end = symbol_address(t, i);
			break;
		}
	}
	// No symbol lies higher, so the last one runs to the end of the text or of the image,
	// depending on which side of text_end addr falls.
	if (!end)
		end = addr < t.text_end ? t.text_end : t.end;
	if (symbolsize)
		*symbolsize = end - start;
	if (offset)
		*offset = addr - start;
	return (long)low;
}

} // namespace

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize, unsigned long *offset)
{
	struct kallsyms_table t = kallsyms_kernel_table();
	char namebuf[KSYM_NAME_LEN];
	if (is_ksym_addr(t, addr))
		return get_symbol_pos(t, addr, symbolsize, offset) >= 0;
	return module_address_lookup(addr, symbolsize, offset, nullptr, namebuf) != nullptr ||
	       __bpf_address_lookup(addr, symbolsize, offset, namebuf) != nullptr;
}

namespace {

// The kernel's answer for addr: 1 with the name (cut at its last '$') in name, 0 for an
// address of the image before its first symbol, -1 for an address outside the image.
int kernel_symbol_at(unsigned long addr, unsigned long *size, unsigned long *offset, char *name)
{
	struct kallsyms_table t = kallsyms_kernel_table();
	// Leaves an empty string for the caller when no symbol is found. The buffer must hold
	// KSYM_NAME_LEN bytes.
	name[0] = 0;
	name[KSYM_NAME_LEN - 1] = 0;
	if (!is_ksym_addr(t, addr))
		return -1;
	long pos = get_symbol_pos(t, addr, size, offset);
	if (pos < 0)
		return 0;
	expand_name(t, name_offset(t, (unsigned long)pos), name, KSYM_NAME_LEN);
	cleanup_symbol_name(name);
	return 1;
}

} // namespace

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset, char **modname,
			    char *namebuf)
{
	if (modname)
		*modname = nullptr;
	int found = kernel_symbol_at(addr, symbolsize, offset, namebuf);
	// An address inside the image but before its first symbol ends the search here; only -1 goes
	// on to the modules and BPF.
	if (found >= 0)
		return found ? namebuf : nullptr;
	const char *ret = module_address_lookup(addr, symbolsize, offset, modname, namebuf);
	if (ret) {
		cleanup_symbol_name(namebuf);
		return ret;
	}
	// JIT images of BPF programs, named "bpf_prog_<tag>_<name>".
	return __bpf_address_lookup(addr, symbolsize, offset, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	int found = kernel_symbol_at(addr, nullptr, nullptr, symname);
	if (found >= 0)
		return found ? 0 : -ERANGE;
	int ret = lookup_module_symbol_name(addr, symname);
	if (!ret)
		cleanup_symbol_name(symname);
	return ret;
}

int lookup_symbol_attrs(unsigned long addr, unsigned long *size, unsigned long *offset, char *modname, char *name)
{
	int found = kernel_symbol_at(addr, size, offset, name);
	if (found >= 0) {
		// An empty module name marks an address of the image; unlike the size and offset, modname
		// may not be null here.
		modname[0] = 0;
		return found ? 0 : -ERANGE;
	}
	int ret = lookup_module_symbol_attrs(addr, size, offset, modname, name);
	if (!ret)
		cleanup_symbol_name(name);
	return ret;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	struct kallsyms_table t = kallsyms_kernel_table();
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	for (unsigned long i = 0; i < t.num_syms; i++) {
		off = expand_name(t, off, namebuf, sizeof(namebuf));
		// The full name is tried before the cut one, so both "foo$1" and "foo" find the symbol.
		// Among several that match, the one at the lowest address wins.
		if (!strcmp(namebuf, name))
			return symbol_address(t, i);
		cleanup_symbol_name(namebuf);
		if (!strcmp(namebuf, name))
			return symbol_address(t, i);
	}
	return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, struct module *mod, unsigned long addr),
			    void *data)
{
	struct kallsyms_table t = kallsyms_kernel_table();
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;
	for (unsigned long i = 0; i < t.num_syms; i++) {
		// Entries lie in symbol order from offset 0, so each expansion yields the next offset and
		// the markers aren't needed.
		off = expand_name(t, off, namebuf, sizeof(namebuf));
		// The callback sees the name with its suffix, in a buffer the next symbol overwrites. A
		// nonzero return stops the walk and becomes the result.
		int ret = fn(data, namebuf, nullptr, symbol_address(t, i));
		if (ret)
			return ret;
	}
	return module_kallsyms_on_each_symbol(fn, data);
}

int symbol_to_text(char *buffer, unsigned long address, int symbol_offset, int add_offset)
{
	char *modname;
	unsigned long offset, size;
	// The cast through long sign-extends, so an offset of -1 wraps round to a subtraction of 1.
	address += (unsigned long)(long)symbol_offset;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	// Takes the shift back out, so the number printed is the address the caller passed.
	if (!name)
		return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address - (unsigned long)(long)symbol_offset);
	if (name != buffer)
		memmove(buffer, name, strlen(name) + 1);
	int len = (int)strlen(buffer);
	// Makes the offset relative to the caller's address again: with symbol_offset -1, a lookup
	// that landed at +0x1f prints as +0x20.
	offset -= (unsigned long)(long)symbol_offset;
	if (add_offset)
		len += snprintf(buffer + len, KSYM_SYMBOL_LEN - (size_t)len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += snprintf(buffer + len, KSYM_SYMBOL_LEN - (size_t)len, " [%s]", modname);
	return len;
}

int sprint_symbol(char *buffer, unsigned long address) { return symbol_to_text(buffer, address, 0, 1); }
int sprint_symbol_no_offset(char *buffer, unsigned long address) { return symbol_to_text(buffer, address, 0, 0); }
// A return address after a call that ends its function already belongs to the next symbol; looking
// up one byte earlier names the function that made the call.
int sprint_backtrace(char *buffer, unsigned long address) { return symbol_to_text(buffer, address, -1, 1); }

bool kallsyms_show_value(const struct cred *cred)
{
	// At 0 the values show to everyone while the perf setting is at most 1, and otherwise need
	// CAP_SYSLOG, as at 1. Any other value hides them even from holders of the capability.
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		if (READ_ONCE(sysctl_perf_event_paranoid) <= 1)
			return true;
		[[fallthrough]];
	case 1:
		return security_capable(cred, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT) == 0;
	default:
		return false;
	}
}
