// Loading a module: the image is checked as an ELF relocatable object of this machine,
// its sections are laid out in a core image (kept) and an init image (freed after init),
// its undefined symbols are resolved against the exports, the architecture relocates it,
// and once formed it is published and its init function runs.
//
// The image comes from user space: every offset, size, index and string in it is checked
// before it is followed, and a bad one refuses the load with -ENOEXEC.
#include <ombri/async.h>
#include <ombri/bug.h>
#include <ombri/capability.h>
#include <ombri/err.h>
#include <ombri/export.h>
#include <ombri/extable.h>
#include <ombri/file.h>
#include <ombri/binfmts.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/list.h>
#include <ombri/module.h>
#include <ombri/moduleloader.h>
#include <ombri/moduleparam.h>
#include <ombri/mutex.h>
#include <ombri/notifier.h>
#include <ombri/panic.h>
#include <ombri/percpu.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>
#include <ombri/syscalls.h>
#include <ombri/uaccess.h>
#include <ombri/vmalloc.h>
#include <ombri/wait.h>
#include <ombri/workqueue.h>
#ifdef OMBRI_IMAGE
#include <asm/cacheflush.h>
#endif
#include <ombri/trace_events.h>
#include <trace/events/module.h>

#include "module_internal.h"

// Two system calls bring a module image into a kernel copy described by a load_info, and
// load_module takes it from there. Parsing works on the copy alone and notes in the section
// headers where each section shall go; move_module then allocates the images, copies the sections
// and points the headers at their new places, so that symbol resolution and relocation work on the
// final memory. The module's state runs from unformed through coming to live, or to going on
// failure, and waiters are woken on module_wq. The module list is changed under module_mutex, and
// entries are unlinked with RCU, so memory is freed only after a grace period. Failures before the
// init function unwind through load_module's labels; from then on do_init_module does its own
// teardown.
DEFINE_MUTEX(module_mutex);
LIST_HEAD(modules);
// Once this is nonzero, both system calls answer -EPERM, even to a caller with CAP_SYS_MODULE.
int modules_disabled;
const u32 module_layout_crc = module_layout_crc_value();
DECLARE_WAIT_QUEUE_HEAD(module_wq);
// Every state change of a module bumps this and wakes module_wq, so a waiter tells a change
// from a spurious wake-up without calling anything that sleeps in its wait condition.
atomic_t module_wq_gen = ATOMIC_INIT(0);

void module_wake_waiters(void)
{
	// The count goes up before the wake-up, so a woken waiter that compares generations already
	// sees a new value and does not go back to sleep.
	atomic_inc(&module_wq_gen);
	wake_up_all(&module_wq);
}

#ifndef OMBRI_IMAGE
// The host has no module area: module images are plain kernel mappings.
void *module_alloc(unsigned long size) { return vmalloc(size); }
#endif
void module_memfree(void *region) { vfree(region); }

namespace {

int run_init_plain(struct module *, int (*fn)(void)) { return do_one_initcall(fn); }
void run_exit_plain(struct module *, void (*fn)(void)) { fn(); }

} // namespace

// do_init_module starts a module's init function through this pointer and not directly, so another
// runner can be put in place. The default ignores the module and hands the function to
// do_one_initcall.
int (*module_run_init)(struct module *mod, int (*fn)(void)) = run_init_plain;
void (*module_run_exit)(struct module *mod, void (*fn)(void)) = run_exit_plain;

#ifdef OMBRI_IMAGE
extern "C" int set_memory_ro(unsigned long addr, int numpages);
extern "C" int set_memory_rw(unsigned long addr, int numpages);
extern "C" int set_memory_nx(unsigned long addr, int numpages);
extern "C" int set_memory_x(unsigned long addr, int numpages);
#endif

namespace {

constexpr unsigned long kPage = 4096;
// Larger than the whole module area: an image claiming more is refused before any allocation.
constexpr u64 kMaxImage = 128UL << 20;

// A comma-separated list of module names from the command line, empty by default. The copy is
// bounded by the array's size.
char module_blacklist[256];

int module_blacklist_setup(char *str)
{
	module_copy_name(module_blacklist, str, sizeof(module_blacklist));
	return 1;
}

// Compares whole list items, not prefixes. With the list "ab,abc" and the name "abc", the first
// item has length 2 and is passed over, and the second matches. An empty list ends the loop at
// once.
bool blacklisted(const char *name)
{
	size_t len = strlen(name);
	for (const char *p = module_blacklist; *p;) {
		const char *end = p;
		while (*end && *end != ',')
			end++;
		if ((size_t)(end - p) == len && !strncmp(p, name, len))
			return true;
		p = *end ? end + 1 : end;
	}
	return false;
}

// --- The ELF image -------------------------------------------------------------------

bool in_file(const struct load_info *info, u64 off, u64 size)
{
	// The offset is tested first so that the subtraction cannot wrap, and the two values are never
	// added, since a sum of untrusted 64-bit numbers could. With len 1000, off 900 and size 200,
	// the test is 200 <= 100 and fails.
	return off <= info->len && size <= info->len - off;
}

// On success info->sechdrs and info->secstrings are set, and later steps follow section offsets
// and names without checking them again. It must therefore run before anything else looks into the
// image.
int elf_validity_check(struct load_info *info)
{
	Elf64_Ehdr *hdr = info->hdr;
	if (info->len < sizeof(*hdr))
		return -ENOEXEC;
	if (memcmp(hdr->e_ident, ELFMAG, SELFMAG) || hdr->e_type != ET_REL || hdr->e_machine != EM_AARCH64 ||
	    hdr->e_shentsize != sizeof(Elf64_Shdr))
		return -ENOEXEC;
	// The headers are read in place as records, hence the alignment test. The section count is a
	// 16-bit field, so its product with the header size cannot overflow 64 bits.
	if (hdr->e_shoff % 8 || !in_file(info, hdr->e_shoff, (u64)hdr->e_shnum * sizeof(Elf64_Shdr)))
		return -ENOEXEC;
	// Index 0 is the null section, so it cannot hold the section names.
	if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum)
		return -ENOEXEC;
	info->sechdrs = (Elf64_Shdr *)((char *)hdr + hdr->e_shoff);
	Elf64_Shdr *sechdrs = info->sechdrs;
	// Index 0 serves as "not found" throughout the loader, and code often reads header 0 without
	// testing for it. That works because the header is known to have no type, no size and no
	// address.
	if (sechdrs[0].sh_type != SHT_NULL || sechdrs[0].sh_size != 0 || sechdrs[0].sh_addr != 0)
		goto bad;

	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		Elf64_Shdr *s = &sechdrs[i];
		switch (s->sh_type) {
		case SHT_NULL:
			// Nothing to place: an allocated one would be copied from nowhere.
			if (s->sh_flags & SHF_ALLOC)
				goto bad_section;
			break;
		// Such a section has no bytes in the file, so its offset and size are not compared with
		// the file's length. Later code must not read its contents from the copy.
		case SHT_NOBITS:
			break;
		case SHT_SYMTAB:
			// The link names the symbol table's string table. setup_load_info takes it as an index
			// without a further test.
			if (s->sh_link == 0 || s->sh_link >= hdr->e_shnum)
				goto bad_section;
			[[fallthrough]];
		default:
			if (!in_file(info, s->sh_offset, s->sh_size))
				goto bad_section;
			break;
		}
		// Tables read in place before layout are read as records: they must start on a
		// record boundary of the file. Alignment beyond a page cannot be kept by page-
		// aligned images.
		if ((s->sh_type == SHT_SYMTAB || s->sh_type == SHT_RELA || s->sh_type == SHT_REL) && s->sh_offset % 8)
			goto bad_section;
		// Zero and powers of two pass: 16 & 15 is 0, while 24 & 23 is 16 and is refused. The masks
		// in get_offset round correctly only for powers of two.
		if (s->sh_addralign > kPage || (s->sh_addralign & (s->sh_addralign - 1)))
			goto bad_section;
		// The file's length does not bound a section without file bytes, so the size needs a limit
		// of its own. This also keeps the sums made during layout far from overflow.
		if ((s->sh_flags & SHF_ALLOC) && s->sh_size > kMaxImage)
			goto bad_section;
		if (s->sh_flags & SHF_ALLOC) {
			if (s->sh_name >= sechdrs[hdr->e_shstrndx].sh_size) {
				pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s->sh_type);
				goto bad;
			}
		}
		continue;
	bad_section:
		pr_err("Invalid ELF section in module (section %u type %u)\n", i, s->sh_type);
		goto bad;
	}
	{
		// Section names are compared as strings: the table must end in a terminator.
		Elf64_Shdr *strsec = &sechdrs[hdr->e_shstrndx];
		// The last byte of the table must be zero, so that a name starting anywhere inside it ends
		// inside it. A table without file bytes is refused first, because its range was not
		// checked above and the last byte could lie outside the copy.
		if (strsec->sh_type == SHT_NOBITS || strsec->sh_type == SHT_NULL || strsec->sh_size == 0 ||
		    ((char *)hdr)[strsec->sh_offset + strsec->sh_size - 1])
			goto bad;
		info->secstrings = (char *)hdr + strsec->sh_offset;
		// Names of unallocated sections are read too (relocation and note sections).
		for (unsigned int i = 1; i < hdr->e_shnum; i++)
			if (sechdrs[i].sh_name >= strsec->sh_size) {
				pr_err("Invalid ELF section name in module (section %u type %u)\n", i, sechdrs[i].sh_type);
				goto bad;
			}
	}
	return 0;
bad:
	pr_err("Module has invalid ELF structures\n");
	return -ENOEXEC;
}

// Only allocated sections are found, and 0 means none. Clearing SHF_ALLOC on a section therefore
// hides it from later calls; that is why the version, information and per-CPU sections are reached
// through the indexes saved in info.
unsigned int find_sec(const struct load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *s = &info->sechdrs[i];
		if (s->sh_type != SHT_NULL && (s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name))
			return i;
	}
	return 0;
}

// The next "tag=value" of .modinfo after prev (NULL: the first), or NULL. Strings that run to
// the section's end without a terminator are not read.
char *next_modinfo(const struct load_info *info, const char *tag, char *prev)
{
	Elf64_Shdr *s = &info->sechdrs[info->index.info];
	if (!info->index.info)
		return nullptr;
	// The address is used here and not the file offset, so setup_load_info has to fill it in
	// before the first lookup.
	char *p = (char *)s->sh_addr, *end = p + s->sh_size;
	size_t taglen = strlen(tag);
	if (prev) {
		// prev points at a value: step over it and its terminator.
		p = prev + strnlen(prev, (size_t)(end - prev));
	}
	// Runs of zero bytes between strings are skipped. For the tag "name", the string "name=foo" is
	// longer than 4 and has '=' at position 4, so the result points at "foo", inside the image.
	// The increment after a mismatch steps over the terminator.
	for (; p < end; p++) {
		if (!*p)
			continue;
		size_t left = (size_t)(end - p);
		size_t len = strnlen(p, left);
		if (len == left)
			return nullptr;
		if (len > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
			return p + taglen + 1;
		p += len;
	}
	return nullptr;
}

char *get_modinfo(const struct load_info *info, const char *tag) { return next_modinfo(info, tag, nullptr); }

// Symbols are followed by index and name before anything else reads them.
int check_symbols(struct load_info *info)
{
	// Needs index.sym and index.str. Afterwards any symbol's name can be read as a string, and its
	// section index can be used on the header table unless it is one of the special values
	// accepted below.
	Elf64_Shdr *symsec = &info->sechdrs[info->index.sym];
	Elf64_Shdr *strsec = &info->sechdrs[info->index.str];
	if (strsec->sh_type == SHT_NOBITS || strsec->sh_type == SHT_NULL || strsec->sh_size == 0 ||
	    !in_file(info, strsec->sh_offset, strsec->sh_size) ||
	    ((char *)info->hdr)[strsec->sh_offset + strsec->sh_size - 1] || symsec->sh_size % sizeof(Elf64_Sym))
		return -ENOEXEC;
	info->strtab = (char *)info->hdr + strsec->sh_offset;
	auto *sym = (Elf64_Sym *)((char *)info->hdr + symsec->sh_offset);
	unsigned int n = (unsigned int)(symsec->sh_size / sizeof(Elf64_Sym));
	for (unsigned int i = 0; i < n; i++) {
		if (sym[i].st_name >= strsec->sh_size)
			return -ENOEXEC;
		unsigned int shndx = sym[i].st_shndx;
		// Other reserved indexes are refused because simplify_symbols would use them to index the
		// section headers, beyond the end of the table.
		if (shndx >= info->hdr->e_shnum && shndx != SHN_ABS && shndx != SHN_COMMON)
			return -ENOEXEC;
	}
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *s = &info->sechdrs[i];
		// Relocation sections must name an existing target and use the one symbol table the loader
		// resolves. Entries meant for another table would pick up the wrong symbols.
		if ((s->sh_type == SHT_RELA || s->sh_type == SHT_REL) &&
		    (s->sh_info >= info->hdr->e_shnum || s->sh_link != info->index.sym))
			return -ENOEXEC;
	}
	return 0;
}

int setup_load_info(struct load_info *info, int flags)
{
	// The module information and the version records are read from the image itself: a
	// section without bytes in the file holds none.
	info->index.info = find_sec(info, ".modinfo");
	if (info->sechdrs[info->index.info].sh_type == SHT_NOBITS)
		info->index.info = 0;
	// rewrite_section_headers sets all addresses only later, but the name is looked up right below
	// and is read through sh_addr.
	if (info->index.info)
		info->sechdrs[info->index.info].sh_addr = (u64)info->hdr + info->sechdrs[info->index.info].sh_offset;
	info->name = get_modinfo(info, "name");

	info->index.mod = find_sec(info, ".gnu.linkonce.this_module");
	if (!info->index.mod || info->sechdrs[info->index.mod].sh_type == SHT_NOBITS) {
		pr_warn("%s: No module found in object\n", info->name ? info->name : "(missing .modinfo section or name field)");
		return -ENOEXEC;
	}
	Elf64_Shdr *modsec = &info->sechdrs[info->index.mod];
	// The record is read where it lies until layout moves it: it must be whole and aligned.
	if (modsec->sh_size != sizeof(struct module) || modsec->sh_offset % 8) {
		pr_warn("%s: module record has the wrong size or place\n",
			info->name ? info->name : "(missing .modinfo section or name field)");
		return -ENOEXEC;
	}
	info->mod = (struct module *)((char *)info->hdr + modsec->sh_offset);
	// Only the name comes from the record's bytes; every other field is the loader's (the
	// start-up and exit routines arrive by relocation).
	{
		// The name is set aside because the memset clears the whole record. Its last byte is
		// forced to zero, so a name that fills the field is cut by one character and still ends as
		// a string.
		char name[MODULE_NAME_LEN];
		memcpy(name, info->mod->name, sizeof(name));
		name[sizeof(name) - 1] = 0;
		memset((void *)info->mod, 0, sizeof(struct module));
		memcpy(info->mod->name, name, sizeof(name));
	}
	if (!info->name)
		info->name = info->mod->name;

	// The first symbol table found is the one used, and its link gives the string table.
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++)
		if (info->sechdrs[i].sh_type == SHT_SYMTAB) {
			info->index.sym = i;
			info->index.str = info->sechdrs[i].sh_link;
			break;
		}
	if (!info->index.sym) {
		pr_warn("%s: module has no symbols (stripped?)\n", info->name);
		return -ENOEXEC;
	}
	if (check_symbols(info)) {
		pr_err("Module has invalid ELF structures\n");
		return -ENOEXEC;
	}
	// With the ignore flag, or without such a section, the index stays 0. check_modinfo takes that
	// as "no versions" and then compares the whole version magic.
	info->index.vers = (flags & MODULE_INIT_IGNORE_MODVERSIONS) ? 0 : find_sec(info, "__versions");
	if (info->sechdrs[info->index.vers].sh_type == SHT_NOBITS)
		info->index.vers = 0;
	info->index.pcpu = find_sec(info, ".data..percpu");
	return 0;
}

void rewrite_section_headers(struct load_info *info)
{
	// The addresses now point into the copy, and move_module later uses them as the source of its
	// copying. Clearing SHF_ALLOC on the two sections below keeps them out of the images; if
	// either index is 0, only the null header is touched.
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *s = &info->sechdrs[i];
		s->sh_addr = (u64)info->hdr + s->sh_offset;
	}
	// Version records and module information are read from the copied image only.
	info->sechdrs[info->index.vers].sh_flags &= ~(u64)SHF_ALLOC;
	info->sechdrs[info->index.info].sh_flags &= ~(u64)SHF_ALLOC;
}

// Only the part after the first space is compared when versions say the rest.
const char *vermagic_tail(const char *v, bool has_versions)
{
	// With versions, "1.0 SMP" and "1.1 SMP" both shrink to " SMP" and agree; without them the
	// full strings differ and the load is refused. A string without a space shrinks to the empty
	// string.
	if (!has_versions)
		return v;
	const char *sp = strchr(v, ' ');
	return sp ? sp : v + strlen(v);
}

int check_modinfo(struct module *mod, struct load_info *info, int flags)
{
	const char *modmagic = get_modinfo(info, "vermagic");
	// The flag drops the string, so such a load ends in the same refusal as an image that carries
	// no version magic.
	if (flags & MODULE_INIT_IGNORE_VERMAGIC)
		modmagic = nullptr;
	if (!modmagic) {
		pr_err("%s: no version magic, refusing\n", info->name);
		return -ENOEXEC;
	}
	bool has_versions = info->index.vers != 0;
	if (strcmp(vermagic_tail(modmagic, has_versions), vermagic_tail(VERMAGIC_STRING, has_versions))) {
		pr_err("%s: version magic '%s' should be '%s'\n", info->name, modmagic, VERMAGIC_STRING);
		return -ENOEXEC;
	}
	if (!get_modinfo(info, "intree")) {
		// The warning appears only for the first such module, while the taint is recorded for each
		// one, in the kernel and in the module.
		if (!test_taint(TAINT_OOT_MODULE))
			pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
		add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
		mod->taints |= 1UL << TAINT_OOT_MODULE;
	}
	if (get_modinfo(info, "staging")) {
		add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
		mod->taints |= 1UL << TAINT_CRAP;
		pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			mod->name);
	}
	if (get_modinfo(info, "livepatch")) {
		pr_err("%s: module is marked as livepatch module, but livepatch support is disabled", mod->name);
		return -ENOEXEC;
	}
	return 0;
}

// --- Layout ----------------------------------------------------------------------------

bool section_is_init(const char *name) { return !strncmp(name, ".init", 5); }

// Where the section goes: the current size rounded to its alignment. The sizes stay below
// kMaxImage (checked per section and in sum), so nothing here overflows.
long get_offset(u64 *size, Elf64_Shdr *sechdr)
{
	// Rounds up with a mask: a size of 0x105 and an alignment of 16 give offset 0x110, and the
	// size then grows from there by the section's length. An alignment of 0 counts as 1.
	u64 align = sechdr->sh_addralign ? sechdr->sh_addralign : 1;
	u64 ret = (*size + align - 1) & ~(align - 1);
	*size = ret + sechdr->sh_size;
	return (long)ret;
}

// Gives every allocated section an offset, without allocating memory. Sections are grouped by the
// protection they will get: code, read-only data, data read-only after init, then writable data.
// The first three sizes are cumulative ends, not lengths. With 0x1800 bytes of code and 0x400 of
// read-only data, text_size is 0x2000, the data starts there, and ro_size is 0x3000. The page
// rounding matters because permissions are set for whole pages.
int layout_sections(struct module *mod, struct load_info *info)
{
	static const unsigned long masks[][2] = {
		{SHF_EXECINSTR | SHF_ALLOC, 0},
		{SHF_ALLOC, SHF_WRITE},
		{SHF_RO_AFTER_INIT | SHF_ALLOC, 0},
		{SHF_WRITE | SHF_ALLOC, 0},
		{SHF_ALLOC, 0},
	};
	Elf64_Shdr *sechdrs = info->sechdrs;
	unsigned int n = info->hdr->e_shnum;
	// All ones marks a section as not yet placed. The mark keeps a section that fits several mask
	// rows from being placed twice, so the first matching row wins.
	for (unsigned int i = 0; i < n; i++)
		sechdrs[i].sh_entsize = ~0UL;

	// The first pass fills the core image and the second the init image, which takes the sections
	// whose names start with ".init". Each has its own offsets starting at 0.
	for (int pass = 0; pass < 2; pass++) {
		struct module_layout *l = pass ? &mod->init_layout : &mod->core_layout;
		u64 size = 0;
		for (unsigned int m = 0; m < ARRAY_SIZE(masks); m++) {
			for (unsigned int i = 0; i < n; i++) {
				Elf64_Shdr *s = &sechdrs[i];
				const char *sname = info->secstrings + s->sh_name;
				if ((s->sh_flags & masks[m][0]) != masks[m][0] || (s->sh_flags & masks[m][1]) ||
				    s->sh_entsize != ~0UL || section_is_init(sname) != (pass == 1))
					continue;
				// sh_entsize is reused to hold the offset, and the mask added to it tells
				// move_module and module_is_core_symbol that the section belongs to the init
				// image.
				s->sh_entsize = (u64)get_offset(&size, s) | (pass ? INIT_OFFSET_MASK : 0);
				if (size > kMaxImage)
					return -ENOMEM;
			}
			switch (m) {
			case 0:
				size = PAGE_ALIGN(size);
				l->text_size = (unsigned int)size;
				break;
			case 1:
				size = PAGE_ALIGN(size);
				l->ro_size = (unsigned int)size;
				break;
			case 2:
				if (pass == 0)
					size = PAGE_ALIGN(size);
				// The init image gets no region of this kind: its end equals ro_size, so the range
				// between the two is empty when permissions are set.
				l->ro_after_init_size = pass == 0 ? (unsigned int)size : l->ro_size;
				break;
			case 4:
				size = PAGE_ALIGN(size);
				break;
			}
		}
		l->size = (unsigned int)size;
	}
	return 0;
}

// Runs after layout_sections, since it appends to both images and needs the sections' places to
// tell core symbols from the rest. The core image gains three arrays in a row: the kept symbols,
// their names and one type byte for each. Ten kept symbols take 240 bytes, then their strings,
// then 10 bytes. Only room is reserved here; add_kallsyms comes after relocation.
int layout_symtab(struct module *mod, struct load_info *info)
{
	Elf64_Shdr *symsect = info->sechdrs + info->index.sym;
	Elf64_Shdr *strsect = info->sechdrs + info->index.str;
	u64 init_size = mod->init_layout.size, core_size = mod->core_layout.size;

	// The full table lives in the init image; what lookups need after init, in the core.
	symsect->sh_flags |= SHF_ALLOC;
	symsect->sh_entsize = (u64)get_offset(&init_size, symsect) | INIT_OFFSET_MASK;

	auto *src = (const Elf64_Sym *)((char *)info->hdr + symsect->sh_offset);
	unsigned int nsrc = (unsigned int)(symsect->sh_size / sizeof(*src));
	u64 strtab_size = 0, ndst = 0;
	// Entry 0, the null symbol, is counted whatever it contains. Names are counted once for each
	// symbol, even when several symbols share a string in the image's table.
	for (unsigned int i = 0; i < nsrc; i++)
		if (i == 0 || module_is_core_symbol(src + i, info)) {
			strtab_size += strlen(info->strtab + src[i].st_name) + 1;
			ndst++;
		}

	u64 align = symsect->sh_addralign ? symsect->sh_addralign : 1;
	core_size = (core_size + align - 1) & ~(align - 1);
	info->symoffs = core_size;
	core_size += ndst * sizeof(Elf64_Sym);
	info->stroffs = core_size;
	core_size += strtab_size;
	info->core_typeoffs = core_size;
	core_size += ndst;
	core_size = PAGE_ALIGN(core_size);

	strsect->sh_flags |= SHF_ALLOC;
	strsect->sh_entsize = (u64)get_offset(&init_size, strsect) | INIT_OFFSET_MASK;
	init_size = (init_size + 7) & ~7UL;
	u64 kallsyms_at = init_size;
	init_size += sizeof(struct mod_kallsyms);
	info->init_typeoffs = init_size;
	init_size += nsrc;
	init_size = PAGE_ALIGN(init_size);
	(void)kallsyms_at;
	// The tables are added after layout_sections made its own size check, so the sums are tested
	// again before they are narrowed to 32 bits.
	if (core_size > kMaxImage || init_size > kMaxImage)
		return -ENOMEM;
	mod->core_layout.size = (unsigned int)core_size;
	mod->init_layout.size = (unsigned int)init_size;
	return 0;
}

void module_memfree_both(struct module *mod)
{
	// The module record lies in the core image, so the init image is freed first; once the core is
	// gone, mod must not be touched.
	if (mod->init_layout.base)
		module_memfree(mod->init_layout.base);
	module_memfree(mod->core_layout.base);
}

int move_module(struct module *mod, struct load_info *info)
{
	void *core = module_alloc(mod->core_layout.size);
	if (!core)
		return -ENOMEM;
	memset(core, 0, mod->core_layout.size);
	// mod is still the record in the image copy here. Both base addresses must be stored before
	// the loop below, which carries the record with them into the core image.
	mod->core_layout.base = core;

	if (mod->init_layout.size) {
		void *init = module_alloc(mod->init_layout.size);
		if (!init) {
			module_memfree(core);
			return -ENOMEM;
		}
		memset(init, 0, mod->init_layout.size);
		mod->init_layout.base = init;
	} else {
		mod->init_layout.base = nullptr;
	}

	// Each allocated section is copied to its place, and its header then points there, so later
	// steps find the final memory through sh_addr. Sections without file bytes rely on the images
	// having been zeroed. The per-CPU template is no longer allocated and keeps its address in the
	// copy.
	for (unsigned int i = 0; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC))
			continue;
		char *dest = (s->sh_entsize & INIT_OFFSET_MASK)
				     ? (char *)mod->init_layout.base + (s->sh_entsize & ~INIT_OFFSET_MASK)
				     : (char *)mod->core_layout.base + s->sh_entsize;
		if (s->sh_type != SHT_NOBITS)
			memcpy(dest, (void *)s->sh_addr, s->sh_size);
		s->sh_addr = (u64)dest;
	}
	return 0;
}

} // namespace

// Tells whether a symbol stays available after init: it must be defined in a section and have a
// name, and the section must lie in the core image. Per-CPU symbols are accepted before the
// section test, because their template is not allocated and would fail it. The answer is valid
// only once layout_sections has filled in sh_entsize.
bool module_is_core_symbol(const Elf64_Sym *src, const struct load_info *info)
{
	unsigned int pcpundx = info->index.pcpu;
	if (src->st_shndx == SHN_UNDEF || src->st_shndx >= info->hdr->e_shnum || !src->st_name)
		return false;
	if (src->st_shndx == pcpundx && pcpundx)
		return true;
	const Elf64_Shdr *sec = info->sechdrs + src->st_shndx;
	return (sec->sh_flags & SHF_ALLOC) && !(sec->sh_entsize & INIT_OFFSET_MASK);
}

int module_parse_image(struct load_info *info, int flags)
{
	int err = elf_validity_check(info);
	if (!err)
		err = setup_load_info(info, flags);
	if (err)
		return err;
	// Tested once the name is known and before the version checks, so a listed module is refused
	// without its other properties being looked at.
	if (blacklisted(info->name))
		return -EPERM;
	rewrite_section_headers(info);
	err = check_modstruct_version(info, info->mod);
	if (err)
		return err;

	struct module *mod = info->mod;
	err = check_modinfo(mod, info, flags);
	if (err)
		return err;
	err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod);
	if (err < 0)
		return err;

	// Written once at init, read-only after it.
	unsigned int ndx = find_sec(info, ".data..ro_after_init");
	if (ndx)
		info->sechdrs[ndx].sh_flags |= SHF_RO_AFTER_INIT;
	ndx = find_sec(info, "__jump_table");
	if (ndx)
		info->sechdrs[ndx].sh_flags |= SHF_RO_AFTER_INIT;
	// The per-CPU template is copied to each CPU's area, never mapped itself.
	info->sechdrs[info->index.pcpu].sh_flags &= ~(u64)SHF_ALLOC;

	// The section flags must be final by now, since they decide the grouping. The symbol tables
	// follow because they extend the sizes computed here.
	err = layout_sections(mod, info);
	if (!err)
		err = layout_symtab(mod, info);
	return err;
}

namespace {

// --- The module list -----------------------------------------------------------------

struct module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	struct module *mod;
	list_for_each_entry(mod, &modules, list) {
		// Both callers here ask for unformed modules too, because a name is taken from the moment
		// its module joins the list. They hold module_mutex during the walk, so the list cannot
		// change under it.
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
			return mod;
	}
	return nullptr;
}

bool finished_loading(const char *name)
{
	mutex_lock(&module_mutex);
	struct module *mod = find_module_all(name, strlen(name), true);
	// A module that has vanished also counts as finished, as its load may have failed and been
	// unlinked. The caller must then look again, since the name may be free or taken.
	bool ret = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	return ret;
}

// Reserves the module's name. If a module of that name is still loading, it waits and searches
// anew: a failed load frees the name for this one, while a live or going module gives -EEXIST. A
// signal ends the wait with an error. The search and the insertion share one hold of the mutex, so
// two loads cannot both find the name free.
int add_unformed_module(struct module *mod)
{
	mod->state = MODULE_STATE_UNFORMED;
again:
	mutex_lock(&module_mutex);
	struct module *old = find_module_all(mod->name, strlen(mod->name), true);
	if (old) {
		if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
			// The mutex is released before waiting, because finished_loading takes it itself and
			// the other load needs it to make progress.
			mutex_unlock(&module_mutex);
			int err = wait_event_interruptible(module_wq, finished_loading(mod->name));
			if (err)
				return err;
			goto again;
		}
		mutex_unlock(&module_mutex);
		return -EEXIST;
	}
	mod_update_bounds(mod);
	list_add_rcu(&mod->list, &modules);
	mod_tree_insert(mod);
	mutex_unlock(&module_mutex);
	return 0;
}

int percpu_modalloc(struct module *mod, struct load_info *info)
{
	Elf64_Shdr *pcpusec = &info->sechdrs[info->index.pcpu];
	// A module without per-CPU data succeeds here with mod->percpu still null, which
	// post_relocation and the cleanup path test for.
	if (!info->index.pcpu || !pcpusec->sh_size)
		return 0;
	unsigned long align = pcpusec->sh_addralign;
	if (align > kPage) {
		pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)kPage);
		align = kPage;
	}
	mod->percpu = __alloc_reserved_percpu(pcpusec->sh_size, align ? align : 1);
	if (!mod->percpu) {
		pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name, (unsigned long)pcpusec->sh_size);
		return -ENOMEM;
	}
	mod->percpu_size = (unsigned int)pcpusec->sh_size;
	return 0;
}

void percpu_modcopy(struct module *mod, const void *from, unsigned long size)
{
	int cpu;
	for_each_possible_cpu(cpu)
		memcpy(per_cpu_ptr(mod->percpu, cpu), from, size);
}

void *section_objs(const struct load_info *info, const char *name, size_t object_size, unsigned int *num)
{
	// A missing section gives index 0, whose size is 0, so the count is 0 and the pointer null. A
	// trailing part of a record is not counted: 40 bytes of 16-byte objects give 2.
	unsigned int sec = find_sec(info, name);
	*num = (unsigned int)(info->sechdrs[sec].sh_size / object_size);
	return sec ? (void *)info->sechdrs[sec].sh_addr : nullptr;
}

template <typename T>
T *section_table(const struct load_info *info, const char *name, unsigned int *num)
{
	return (T *)section_objs(info, name, sizeof(T), num);
}

// The pointers stored here come from sh_addr after the move, so they lead into the module's own
// images and outlive the copy.
int find_module_sections(struct module *mod, struct load_info *info)
{
	mod->kp = section_table<struct kernel_param>(info, "__param", &mod->num_kp);
	mod->syms = section_table<const struct kernel_symbol>(info, "__ksymtab", &mod->num_syms);
	unsigned int ncrcs;
	mod->crcs = section_table<const s32>(info, "__kcrctab", &ncrcs);
	unsigned int ngpl_crcs;
	mod->gpl_syms = section_table<const struct kernel_symbol>(info, "__ksymtab_gpl", &mod->num_gpl_syms);
	mod->gpl_crcs = section_table<const s32>(info, "__kcrctab_gpl", &ngpl_crcs);
	unsigned int nfut_crcs;
	mod->gpl_future_syms =
		section_table<const struct kernel_symbol>(info, "__ksymtab_gpl_future", &mod->num_gpl_future_syms);
	mod->gpl_future_crcs = section_table<const s32>(info, "__kcrctab_gpl_future", &nfut_crcs);
	// A CRC table must cover its export table, entry for entry.
	if ((mod->crcs && ncrcs < mod->num_syms) || (mod->gpl_crcs && ngpl_crcs < mod->num_gpl_syms) ||
	    (mod->gpl_future_crcs && nfut_crcs < mod->num_gpl_future_syms))
		return -ENOEXEC;

	mod->tracepoints_ptrs = section_table<void *const>(info, "__tracepoints_ptrs", &mod->num_tracepoints);
	mod->srcu_struct_ptrs = section_table<void *>(info, "___srcu_struct_ptrs", &mod->num_srcu_structs);
	mod->bpf_raw_events = section_objs(info, "__bpf_raw_tp_map", sizeof(struct bpf_raw_event_map), &mod->num_bpf_raw_events);
	mod->jump_entries = (struct jump_entry *)section_objs(info, "__jump_table", 16, &mod->num_jump_entries);
	mod->trace_events = section_table<struct trace_event_call *>(info, "_ftrace_events", &mod->num_trace_events);
	mod->trace_evals = section_table<void *>(info, "_ftrace_eval_map", &mod->num_trace_evals);
	mod->trace_bprintk_fmt_start = section_table<const char *>(info, "__trace_printk_fmt", &mod->num_trace_bprintk_fmt);
	mod->extable = section_table<struct exception_table_entry>(info, "__ex_table", &mod->num_exentries);
	unsigned int nbugs;
	mod->bug_table = section_table<struct bug_entry>(info, "__bug_table", &nbugs);
	mod->num_bugs = nbugs;
	unsigned int nverbose;
	(void)section_objs(info, "__verbose", 8, &nverbose);
	if (find_sec(info, "__obsparm"))
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
	return 0;
}

int check_module_license_and_versions(struct module *mod)
{
	// Only the presence of the CRC tables is tested: a module that exports symbols must bring one
	// for each kind. Their lengths were compared in find_module_sections.
	if ((mod->num_syms && !mod->crcs) || (mod->num_gpl_syms && !mod->gpl_crcs) ||
	    (mod->num_gpl_future_syms && !mod->gpl_future_crcs))
		return -ENOEXEC;
	return 0;
}

// An owner still in its init function answers -EBUSY: wait (up to 30 s in all) until its
// answer is final.
const struct kernel_symbol *resolve_symbol_wait(struct module *mod, const struct load_info *info, const char *name,
						char *ownername)
{
	unsigned long deadline = jiffies + 30 * HZ;
	for (;;) {
		// The generation is read before the lookup. If the owner changes state between the lookup
		// and the wait, the condition is already true and the lookup is repeated at once, so no
		// change is missed.
		int gen = atomic_read(&module_wq_gen);
		const struct kernel_symbol *ksym = resolve_symbol(mod, info, name, ownername);
		if (!IS_ERR(ksym) || PTR_ERR(ksym) != -EBUSY)
			return ksym;
		long left = (long)(deadline - jiffies);
		if (left <= 0 ||
		    wait_event_interruptible_timeout(module_wq, atomic_read(&module_wq_gen) != gen, left) <= 0) {
			// A timeout or signal ends the loop only if nothing has changed since the lookup.
			// Otherwise one more lookup is made, even past the deadline, because the answer may
			// now be different.
			if (atomic_read(&module_wq_gen) == gen) {
				pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, ownername);
				return ksym;
			}
		}
	}
}

// Undefined symbols get their exports' addresses, defined ones their section's base.
int simplify_symbols(struct module *mod, const struct load_info *info)
{
	Elf64_Shdr *symsec = &info->sechdrs[info->index.sym];
	auto *sym = (Elf64_Sym *)symsec->sh_addr;
	unsigned int n = (unsigned int)(symsec->sh_size / sizeof(Elf64_Sym));
	int ret = 0;
	// Starts at 1, as entry 0 is the null symbol. An error does not stop the loop, so the log
	// names every symbol that failed; the last error is returned.
	for (unsigned int i = 1; i < n; i++) {
		const char *name = info->strtab + sym[i].st_name;
		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			if (!strncmp(name, "__gnu_lto", 9))
				break;
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			ret = -ENOEXEC;
			break;
		case SHN_ABS:
			break;
		case SHN_UNDEF: {
			char ownername[MODULE_NAME_LEN] = "";
			const struct kernel_symbol *ksym = resolve_symbol_wait(mod, info, name, ownername);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = ksym->value;
				break;
			}
			// A weak symbol without an export is no error and keeps the value it has in the image.
			if (!ksym && ELF64_ST_BIND(sym[i].st_info) == STB_WEAK)
				break;
			int err = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, err);
			ret = err;
			break;
		}
		default: {
			// A per-CPU symbol is based on the allocated per-CPU area and not on its template. In
			// both cases the symbol's value is an offset into its section: 0x40 becomes the base
			// plus 0x40.
			u64 secbase = sym[i].st_shndx == info->index.pcpu && info->index.pcpu
					      ? (u64)mod->percpu
					      : info->sechdrs[sym[i].st_shndx].sh_addr;
			sym[i].st_value += secbase;
			break;
		}
		}
	}
	return ret;
}

// Needs simplify_symbols to have run, since the relocations use the symbols' final values.
int apply_relocations(struct module *mod, const struct load_info *info)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		Elf64_Shdr *s = &info->sechdrs[i];
		unsigned int infosec = s->sh_info;
		// For other section types sh_info was not checked earlier, so it is bounded here before
		// use. Sections that were not placed in an image are not relocated.
		if (infosec >= info->hdr->e_shnum || !(info->sechdrs[infosec].sh_flags & SHF_ALLOC))
			continue;
		if (s->sh_flags & SHF_RELA_LIVEPATCH)
			continue;
		if (s->sh_type == SHT_REL) {
			pr_err("module %s: REL relocation unsupported\n", mod->name);
			return -ENOEXEC;
		}
		if (s->sh_type == SHT_RELA) {
			int err = apply_relocate_add(info->sechdrs, info->strtab, info->index.sym, i, mod);
			if (err < 0)
				return err;
		}
	}
	return 0;
}

int post_relocation(struct module *mod, const struct load_info *info)
{
	// Sorting waits until the relocations have filled in the entries. The per-CPU template is read
	// from the image copy, so this step must also come before the copy is freed.
	sort_extable(mod->extable, mod->extable + mod->num_exentries);
	if (mod->percpu)
		percpu_modcopy(mod, (void *)info->sechdrs[info->index.pcpu].sh_addr,
			       info->sechdrs[info->index.pcpu].sh_size);
	add_kallsyms(mod, info);
	// Indirect calls into the module are checked by its own check function, when it has one.
	for (unsigned int i = 0; i < mod->kallsyms->num_symtab; i++) {
		const Elf64_Sym *sym = &mod->kallsyms->symtab[i];
		if (sym->st_shndx != SHN_UNDEF && !strcmp(mod->kallsyms->strtab + sym->st_name, "__cfi_check")) {
			mod->cfi_check = (void (*)(u64, void *, void *))sym->st_value;
			break;
		}
	}
	return module_finalize(info->hdr, info->sechdrs, mod);
}

// Code was written as data, and on arm64 the instruction cache does not follow such writes by
// itself. The flush therefore comes after the last relocation and before any of the module's code
// runs.
void flush_module_icache(const struct module *mod)
{
#ifdef OMBRI_IMAGE
	if (mod->init_layout.base)
		__flush_icache_range((unsigned long)mod->init_layout.base,
				     (unsigned long)mod->init_layout.base + mod->init_layout.size);
	__flush_icache_range((unsigned long)mod->core_layout.base,
			     (unsigned long)mod->core_layout.base + mod->core_layout.size);
#else
	(void)mod;
#endif
}

// --- Page permissions ----------------------------------------------------------------

#ifdef OMBRI_IMAGE
void frob_range(const struct module_layout *l, unsigned int from, unsigned int to, int (*fn)(unsigned long, int))
{
	// The bounds come from layout_sections and are whole pages: 0x2000 to 0x5000 makes 3 pages.
	// Empty ranges are skipped.
	if (to > from)
		fn((unsigned long)l->base + from, (int)((to - from) / kPage));
}

void module_enable_ro(const struct module *mod, bool after_init)
{
	const struct module_layout *layouts[] = {&mod->core_layout, &mod->init_layout};
	for (const struct module_layout *l : layouts) {
		if (!l->base)
			continue;
		// ro_size includes the code, so text and read-only data are protected in one call. Data
		// that is read-only after init stays writable until the second call, made when init has
		// returned.
		frob_range(l, 0, l->ro_size, set_memory_ro);
		if (after_init)
			frob_range(l, l->ro_size, l->ro_after_init_size, set_memory_ro);
	}
}

void module_enable_nx_x(const struct module *mod)
{
	const struct module_layout *layouts[] = {&mod->core_layout, &mod->init_layout};
	for (const struct module_layout *l : layouts) {
		if (!l->base)
			continue;
		frob_range(l, l->text_size, l->size, set_memory_nx);
		frob_range(l, 0, l->text_size, set_memory_x);
	}
}
#else
// Host memory keeps its permissions: the tests read the layout instead.
void module_enable_ro(const struct module *, bool) {}
void module_enable_nx_x(const struct module *) {}
#endif

// --- Forming and starting -------------------------------------------------------------

int complete_formation(struct module *mod, struct load_info *)
{
	// The export check and the change of state happen under one hold of the mutex, so another load
	// cannot pass the same step in between. The code is already read-only when it is made
	// executable.
	mutex_lock(&module_mutex);
	int err = verify_exported_symbols(mod);
	if (err < 0) {
		mutex_unlock(&module_mutex);
		return err;
	}
	// The bug table joins the lookups with the module (list_add of its entries is the
	// module's presence in the list; report_bug walks modules' tables).
	module_enable_ro(mod, false);
	module_enable_nx_x(mod);
	mod->state = MODULE_STATE_COMING;
	mutex_unlock(&module_mutex);
	module_wake_waiters();
	return 0;
}

int prepare_coming_module(struct module *mod)
{
	// If a listener refuses, the whole chain is told that the module is going, so that those which
	// had accepted it can undo their work. load_module then enters its cleanup below the point
	// that sends this message, so it is not sent twice.
	int err = notifier_to_errno(blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_COMING, mod));
	if (err)
		blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	return err;
}

// Carries an init image's address to the worker that frees it, after the module's layout has
// forgotten the image.
struct mod_initfree {
	struct list_head node;
	void *module_init;
};
static_assert(sizeof(struct mod_initfree) == 24, "init-image free record");

LIST_HEAD(init_free_list);
DEFINE_SPINLOCK(init_free_lock);

// Takes the whole list under the lock and then waits without it, because synchronize_rcu sleeps.
// One grace period serves every image taken.
void do_free_init(struct work_struct *)
{
	LIST_HEAD(list);
	spin_lock(&init_free_lock);
	list_splice_init(&init_free_list, &list);
	spin_unlock(&init_free_lock);
	// Lookups may still walk the init image's symbols: free only after they have stopped.
	synchronize_rcu();
	struct mod_initfree *p, *n;
	list_for_each_entry_safe(p, n, &list, node) {
		module_memfree(p->module_init);
		kfree(p);
	}
}

DECLARE_WORK(init_free_wq, do_free_init);

int do_init_module(struct module *mod)
{
	int ret = 0;
	// Allocated before the init function runs, while failure can still be handled by dropping the
	// module. Once the module is live, nothing needed to free the init image can fail.
	auto *freeinit = (struct mod_initfree *)kmalloc(sizeof(struct mod_initfree), GFP_KERNEL);
	if (!freeinit) {
		ret = -ENOMEM;
		goto fail;
	}
	freeinit->module_init = mod->init_layout.base;

	if (mod->init)
		ret = module_run_init(mod, mod->init);
	if (ret < 0)
		goto fail_free_freeinit;
	if (ret > 0) {
		pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
			"%s: loading module anyway...\n",
			__func__, mod->name, ret, __func__);
		dump_stack();
	}

	mod->state = MODULE_STATE_LIVE;
	module_wake_waiters();
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_LIVE, mod);
	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);

	// Asynchronous work started by the init function may still use the init image, so it is waited
	// for before that image is given up, unless the module asked for asynchronous probing.
	if (!mod->async_probe_requested)
		async_synchronize_full();

	mutex_lock(&module_mutex);
	// Gives back the loading reference: the count set to 2 in load_module falls to 1.
	module_put(mod);
	// Init-text fix-ups go with the init image: only core entries stay.
	{
		unsigned int kept = 0;
		for (unsigned int i = 0; i < mod->num_exentries; i++)
			if (!within_module_init(ex_to_insn(&mod->extable[i]), mod)) {
				if (kept != i) {
					// Entries are self-relative: moving one moves its displacements.
					long delta = (long)((char *)&mod->extable[i] - (char *)&mod->extable[kept]);
					mod->extable[kept].insn = (s32)(mod->extable[i].insn + delta);
					mod->extable[kept].fixup = (s32)(mod->extable[i].fixup + delta);
				}
				kept++;
			}
		mod->num_exentries = kept;
	}
	// Symbol lookups switch to the core tables here. Readers that fetched the old pointer may
	// still be in the init image, which is why it is freed only after a grace period.
	rcu_assign_pointer(mod->kallsyms, &mod->core_kallsyms);
	module_enable_ro(mod, true);
	mod_tree_remove_init(mod);
	// From here freeinit carries the init image's address, and code that tests the layout sees no
	// init image.
	mod->init_layout.base = nullptr;
	mod->init_layout.size = 0;
	mod->init_layout.ro_size = 0;
	mod->init_layout.ro_after_init_size = 0;
	mod->init_layout.text_size = 0;
	if (freeinit->module_init) {
		// The spinlock is needed besides module_mutex because the worker takes only the spinlock.
		// If the work is already queued, that one run frees this image too.
		spin_lock(&init_free_lock);
		list_add(&freeinit->node, &init_free_list);
		spin_unlock(&init_free_lock);
		schedule_work(&init_free_wq);
	} else {
		kfree(freeinit);
	}
	mutex_unlock(&module_mutex);
	module_wake_waiters();
	return 0;

fail_free_freeinit:
	kfree(freeinit);
fail:
	// The image copy is already gone and load_module returns this result directly, so everything
	// is torn down here. free_module ends the life of mod; the wake-up after it uses only global
	// state.
	mod->state = MODULE_STATE_GOING;
	synchronize_rcu();
	module_put(mod);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
	free_module(mod);
	module_wake_waiters();
	return ret;
}

char *copy_args(const char *uargs, bool kernel)
{
	// Null stands for no arguments only for a kernel caller. A user string is copied with
	// practically no length limit, and failure may come back as an error pointer or as null, so
	// the caller tests for both.
	if (kernel)
		return kstrdup(uargs ? uargs : "", GFP_KERNEL);
	return strndup_user(uargs, ~0UL >> 1);
}

} // namespace

// Takes over info->hdr: the copy is freed on success and on failure, and callers must not use it
// afterwards. The labels at the end undo the steps in reverse order, each falling through to the
// next, so a new step needs its undo at the matching place.
int load_module(struct load_info *info, const char *uargs, bool uargs_kernel, int flags)
{
	struct module *mod;
	long err = module_parse_image(info, flags);
	if (err)
		goto free_copy;
	err = move_module(info->mod, info);
	if (err)
		goto free_copy;
	// The record has moved with its section. From here the one in the core image counts, and
	// changes to the one in the copy would be lost.
	mod = (struct module *)info->sechdrs[info->index.mod].sh_addr;
	info->mod = mod;

	err = add_unformed_module(mod);
	if (err)
		goto free_module_mem;

	err = percpu_modalloc(mod, info);
	if (err)
		goto unlink_mod;

	// The base reference and the one held while loading.
	atomic_set(&mod->refcnt, 2);
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	mutex_init(&mod->param_lock);
	mod->args = nullptr;
	mod->mkobj.kobj.state_initialized = 0;

	err = find_module_sections(mod, info);
	if (err)
		goto free_unload;
	err = check_module_license_and_versions(mod);
	if (err)
		goto free_unload;
	setup_modinfo(mod, info);

	err = simplify_symbols(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = apply_relocations(mod, info);
	if (err < 0)
		goto free_modinfo;
	err = post_relocation(mod, info);
	if (err < 0)
		goto free_modinfo;
	flush_module_icache(mod);

	mod->args = copy_args(uargs, uargs_kernel);
	if (IS_ERR_OR_NULL(mod->args)) {
		err = mod->args ? PTR_ERR(mod->args) : -ENOMEM;
		mod->args = nullptr;
		goto free_arch_cleanup;
	}
	// Done before complete_formation makes the read-only part of the image unwritable, as the
	// parameter table may lie there.
	for (unsigned int i = 0; i < mod->num_kp; i++)
		mod->kp[i].mod = mod;

	err = complete_formation(mod, info);
	if (err)
		goto ddebug_cleanup;
	err = prepare_coming_module(mod);
	if (err)
		goto bug_cleanup;

	err = module_parse_args(mod, mod->args);
	if (err < 0)
		goto coming_cleanup;
	err = mod_sysfs_setup(mod, info, mod->kp, mod->num_kp);
	if (err < 0)
		goto coming_cleanup;

	// The copy is done with; everything lives in the module's own images now.
	vfree(info->hdr);
	// The section headers, names and strings in info pointed into the copy, so only mod may be
	// used from here on. Parameter parsing and the sysfs setup, which still takes info, come
	// before this.
	info->hdr = nullptr;
	trace_module_load(mod);
	return do_init_module(mod);

coming_cleanup:
	mod->state = MODULE_STATE_GOING;
	// Parsing may have stored values that the parameter types allocated, so types with a free
	// routine get to release them.
	for (unsigned int i = 0; i < mod->num_kp; i++)
		if (mod->kp[i].ops->free)
			mod->kp[i].ops->free(mod->kp[i].arg);
	blocking_notifier_call_chain(&module_notify_list, MODULE_STATE_GOING, mod);
bug_cleanup:
	mod->state = MODULE_STATE_GOING;
ddebug_cleanup:
	synchronize_rcu();
	kfree(mod->args);
free_arch_cleanup:
free_modinfo:
	free_modinfo(mod);
free_unload:
	module_unload_free(mod);
// Waiters for this name may now find it free. The grace period after the unlink lets readers that
// walk the list without the mutex leave the record before its memory goes.
unlink_mod:
	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	module_wake_waiters();
	mutex_unlock(&module_mutex);
	synchronize_rcu();
	if (mod->percpu)
		free_percpu(mod->percpu);
free_module_mem:
	module_memfree_both(mod);
free_copy:
	if (info->hdr)
		vfree(info->hdr);
	info->hdr = nullptr;
	return (int)err;
}

namespace {

int may_init_module(void)
{
	if (!capable(CAP_SYS_MODULE) || modules_disabled)
		return -EPERM;
	return 0;
}

// In chunks, so that a long copy gives the scheduler its chances.
int copy_module_from_user(const void __user *umod, unsigned long len, struct load_info *info)
{
	// The length is checked before the allocation, so an absurd value costs nothing. On every
	// failure info->hdr is null or already released, so the system call can simply return.
	info->len = len;
	if (len < sizeof(Elf64_Ehdr))
		return -ENOEXEC;
	if (len > kMaxImage)
		return -EFBIG;
	info->hdr = (Elf64_Ehdr *)vmalloc(len);
	if (!info->hdr)
		return -ENOMEM;
	for (unsigned long done = 0; done < len;) {
		// An image of 150 KB is copied in pieces of 64, 64 and 22 KB.
		unsigned long n = min(len - done, 64UL * 1024);
		if (copy_from_user((char *)info->hdr + done, (const char __user *)umod + done, n)) {
			vfree(info->hdr);
			info->hdr = nullptr;
			return -EFAULT;
		}
		done += n;
		cond_resched();
	}
	return 0;
}

} // namespace

SYSCALL_DEFINE3(init_module, void __user *, umod, unsigned long, len, const char __user *, uargs)
{
	int err = may_init_module();
	if (err)
		return err;
	struct load_info info = {};
	err = copy_module_from_user(umod, len, &info);
	if (err)
		return err;
	return load_module(&info, uargs, false, 0);
}

SYSCALL_DEFINE3(finit_module, int, fd, const char __user *, uargs, int, flags)
{
	int err = may_init_module();
	if (err)
		return err;
	// Unknown flags are refused rather than ignored, so a caller learns that its request is not
	// supported.
	if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC))
		return -EINVAL;
	void *hdr = nullptr;
	loff_t size = 0;
	err = kernel_read_file_from_fd(fd, &hdr, &size, 0x7fffffff, READING_MODULE);
	if (err)
		return err;
	struct load_info info = {};
	info.hdr = (Elf64_Ehdr *)hdr;
	info.len = (unsigned long)size;
	// load_module has not taken over the buffer yet, so this path must free it itself.
	if (info.len < sizeof(Elf64_Ehdr)) {
		vfree(hdr);
		return -ENOEXEC;
	}
	return load_module(&info, uargs, false, flags);
}

__setup("module_blacklist=", module_blacklist_setup);
