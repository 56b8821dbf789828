// A program file as the ELF loader reads it before it maps anything, for both word sizes:
// the header (from exec's zero-padded header buffer), the program-header table, the
// interpreter's name, the stack rule, the span of the loads and each load's bounds. Every
// step either refuses or gives what the file holds: a table of the record's exact size
// read whole from inside the file, a NUL-terminated name of 2 to PATH_MAX bytes taken from
// the first PT_INTERP, and bounds that agree with wide arithmetic that cannot wrap. Nothing
// allocated may stay behind.
#include <cstdlib>
#include <cstring>
#include <sys/time.h> // before the kernel headers, whose time types name its timer kinds

#include "fuzz_kernel.h"

#include "../../fs/binfmt_elf_parse.h"

#include <ombri/binfmts.h>
#include <ombri/errno.h>
#include <ombri/slab.h>

namespace {

// The file's bytes, read as kernel_read reads a file: short at its end, nothing past it.
struct file_bytes {
	const uint8_t *data;
	size_t size;
};

ssize_t read_bytes(void *source, void *buf, size_t len, loff_t pos)
{
	const file_bytes *f = static_cast<const file_bytes *>(source);
	if (pos < 0)
		return -EINVAL;
	if ((unsigned long long)pos >= f->size)
		return 0;
	size_t n = f->size - (size_t)pos < len ? f->size - (size_t)pos : len;
	memcpy(buf, f->data + pos, n);
	return (ssize_t)n;
}

bool within(const file_bytes &f, unsigned long long off, unsigned long long len)
{
	return off <= f.size && len <= f.size - off;
}

// The file offset of the first PT_INTERP's bytes.
template <typename phdr> unsigned long long interp_offset(const phdr *table, int count)
{
	for (int i = 0; i < count; i++)
		if (table[i].p_type == PT_INTERP)
			return table[i].p_offset;
	return 0;
}

template <typename ehdr, typename phdr> void check(const file_bytes &f, unsigned long task_size)
{
	using parse = elf_parse::parse<ehdr, phdr>;
	const elf_parse::image img = {read_bytes, const_cast<file_bytes *>(&f)};
	// exec reads the head of the file into a buffer of BINPRM_BUF_SIZE, zeros after it.
	static_assert(sizeof(ehdr) <= BINPRM_BUF_SIZE, "the header fits exec's buffer");
	u8 head[BINPRM_BUF_SIZE] = {};
	memcpy(head, f.data, f.size < sizeof(head) ? f.size : sizeof(head));
	ehdr h;
	memcpy(&h, head, sizeof(h));
	if (!parse::loadable_kind(&h))
		return;

	phdr *table = parse::read_phdrs(&h, img);
	unsigned long long bytes = (unsigned long long)h.e_phnum * sizeof(phdr);
	bool fits = h.e_phentsize == sizeof(phdr) && h.e_phnum && bytes <= elf_parse::ELF_PAGE && within(f, h.e_phoff, bytes);
	FUZZ_CHECK_MSG(!table == !fits, "table %p for %u entries of %u bytes at %llu in %zu", (void *)table,
		       (unsigned)h.e_phnum, (unsigned)h.e_phentsize, (unsigned long long)h.e_phoff, f.size);
	if (!table)
		return;
	FUZZ_CHECK(memcmp(table, f.data + h.e_phoff, bytes) == 0);
	int count = h.e_phnum;

	char *name = nullptr;
	int r = parse::read_interp_name(table, count, img, &name);
	// A short read is -EIO; a position beyond what a file offset holds is the read's -EINVAL.
	FUZZ_CHECK_MSG(r == 0 || r == -ENOEXEC || r == -EIO || (r == -EINVAL && (loff_t)interp_offset(table, count) < 0),
		       "interpreter name: %d", r);
	const phdr *interp = nullptr;
	for (int i = 0; i < count && !interp; i++)
		if (table[i].p_type == PT_INTERP)
			interp = &table[i];
	if (r == 0 && interp) {
		FUZZ_CHECK(name);
		unsigned long long len = interp->p_filesz;
		FUZZ_CHECK(len >= 2 && len <= PATH_MAX && within(f, interp->p_offset, len));
		FUZZ_CHECK(memcmp(name, f.data + interp->p_offset, len) == 0 && name[len - 1] == '\0');
	} else {
		FUZZ_CHECK(!name);
		FUZZ_CHECK(r == 0 || interp);
	}
	kfree(name);

	int stack = parse::exec_stack(table, count);
	FUZZ_CHECK(stack == EXSTACK_DEFAULT || stack == EXSTACK_ENABLE_X || stack == EXSTACK_DISABLE_X);
	(void)parse::span(table, count);
	for (int i = 0; i < count; i++) {
		const phdr *p = &table[i];
		if (p->p_type != PT_LOAD)
			continue;
		static const unsigned long biases[] = {0, 0x5555555000UL};
		for (unsigned long bias : biases) {
			// Addresses are taken modulo the word, as the loader places the segment; the
			// placed range must end below the task size in arithmetic that cannot wrap.
			unsigned long start = bias + p->p_vaddr;
			bool wide = start < task_size && p->p_filesz <= p->p_memsz &&
				    (unsigned __int128)start + p->p_memsz <= task_size;
			FUZZ_CHECK_MSG(parse::segment_fits(p, bias, task_size) == wide, "segment %d at bias %#lx", i, bias);
		}
	}
	kfree(table);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::boot_slab();
	fuzz::quiet_console();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 16384)
		return -1;
	// A copy of exactly the input's size, so a read past its end is caught.
	uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
	memcpy(copy, data, size);
	const file_bytes f = {copy, size};
	{
		fuzz::heap_watch watch;
		check<Elf64_Ehdr, Elf64_Phdr>(f, 1UL << 39);
		check<Elf32_Ehdr, Elf32_Phdr>(f, 0x100000000UL);
		watch.check();
	}
	free(copy);
	return 0;
}
