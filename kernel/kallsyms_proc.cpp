// /proc/kallsyms: every kernel symbol, then every module symbol, one a line. Whether the
// values show is decided once, for the opener's credentials.
#include <ombri/ctype.h>
#include <ombri/filter.h>
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kallsyms.h>
#include <ombri/kernel.h>
#include <ombri/module.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>
#include <ombri/string.h>

#include "kallsyms_internal.h"

namespace {

// Produces the listing through seq_file, with this record as both the cursor and the current
// line's contents. s_start and s_next hand a position to update_iter, which fills the record from
// the kernel table, the modules or BPF, and s_show prints it. Each section's end is the next one's
// base: with 1000 kernel and 50 module symbols, position 1000 is module symbol 0, and position
// 1050 fails there, sets pos_mod_end and becomes BPF symbol 0.
struct kallsym_iter {
	loff_t pos;
	loff_t pos_arch_end;
	loff_t pos_mod_end;
	loff_t pos_bpf_end;
	unsigned long value;
	unsigned int nameoff; /* the next kernel symbol's entry, for reading in order */
	char type;
	char name[KSYM_NAME_LEN];
	char module_name[MODULE_NAME_LEN];
	int exported;
	int show_value;
};
static_assert(sizeof(struct kallsym_iter) == 304, "the iterator's layout");

bool get_ksymbol_mod(struct kallsym_iter *iter)
{
	int ret = module_get_kallsym((unsigned int)(iter->pos - iter->pos_arch_end), &iter->value, &iter->type,
				     iter->name, iter->module_name, &iter->exported);
	if (ret < 0) {
		iter->pos_mod_end = iter->pos;
		return false;
	}
	return true;
}

// JIT-compiled BPF programs, after the module symbols.
bool get_ksymbol_bpf(struct kallsym_iter *iter)
{
	iter->module_name[0] = 0;
	iter->exported = 0;
	int ret = bpf_get_kallsym((unsigned int)(iter->pos - iter->pos_mod_end), &iter->value, &iter->type, iter->name);
	if (ret < 0) {
		iter->pos_bpf_end = iter->pos;
		return false;
	}
	return true;
}

// Kernel symbols: 1, past them: 0.
int get_ksymbol_core(struct kallsym_iter *iter, const struct kallsyms_table &t)
{
	if ((unsigned long)iter->pos >= t.num_syms)
		return 0;
	// Moves nameoff on to the following entry, which is right only if it stood at this position's
	// entry before.
	iter->nameoff = kallsyms_expand_symbol(&t, iter->nameoff, iter->name, KSYM_NAME_LEN, &iter->type);
	iter->module_name[0] = 0;
	iter->exported = 0;
	iter->value = t.base + t.offsets[iter->pos];
	return 1;
}

bool update_iter(struct kallsym_iter *iter, loff_t pos)
{
	struct kallsyms_table t = kallsyms_kernel_table();
	if ((unsigned long)pos >= t.num_syms) {
		iter->pos = pos;
		iter->pos_arch_end = (loff_t)t.num_syms;
		// A pos_mod_end of 0 means the modules' end isn't known yet. Once known, positions from
		// there on go straight to BPF, while a seek back below it asks the modules again.
		if ((!iter->pos_mod_end || iter->pos_mod_end > pos) && get_ksymbol_mod(iter))
			return true;
		return get_ksymbol_bpf(iter);
	}
	// Read in order, each name is expanded once; elsewhere it is found by index.
	if (pos != iter->pos + 1)
		iter->nameoff = kallsyms_name_offset(&t, (unsigned long)pos);
	// Stored only after the comparison with the previous position. Reading the same position twice
	// also goes by index, as nameoff has already moved past it.
	iter->pos = pos;
	get_ksymbol_core(iter, t);
	return true;
}

void *s_next(struct seq_file *m, void *p, loff_t *pos)
{
	(*pos)++;
	return update_iter((struct kallsym_iter *)m->private_, *pos) ? p : nullptr;
}

void *s_start(struct seq_file *m, loff_t *pos)
{
	auto *iter = (struct kallsym_iter *)m->private_;
	return update_iter(iter, *pos) ? m->private_ : nullptr;
}

void s_stop(struct seq_file *, void *) {}

int s_show(struct seq_file *m, void *p)
{
	auto *iter = (struct kallsym_iter *)m->private_;
	// An entry with an empty name takes up a position but prints no line.
	if (!iter->name[0])
		return 0;
	// Hidden values print as zeros, with the names and types still listed.
	void *value = iter->show_value ? (void *)iter->value : nullptr;
	if (iter->module_name[0]) {
		// For module symbols the letter's case tells whether the symbol is exported: 't' prints as
		// 'T' if it is. Kernel symbols keep the letter from the table.
		char type = iter->exported ? (char)toupper(iter->type) : (char)tolower(iter->type);
		seq_printf(m, "%px %c %s\t[%s]\n", value, type, iter->name, iter->module_name);
	} else {
		seq_printf(m, "%px %c %s\n", value, iter->type, iter->name);
	}
	return 0;
}

const struct seq_operations kallsyms_op = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

int kallsyms_open(struct inode *inode, struct file *file)
{
	// The iterator has to start zeroed: nameoff 0 is symbol 0's entry, used as it stands for the
	// first read, and pos_mod_end 0 means not yet found.
	auto *iter = (struct kallsym_iter *)__seq_open_private(file, &kallsyms_op, sizeof(struct kallsym_iter));
	if (!iter)
		return -ENOMEM;
	// As if position -1 had been read: position 0's entry is the first.
	iter->pos = -1;
	iter->show_value = kallsyms_show_value(file->f_cred);
	return 0;
}

const struct file_operations kallsyms_proc_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = kallsyms_open,
	.release = seq_release_private,
};

} // namespace

int kallsyms_proc_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_proc_ops);
	return 0;
}
device_initcall(kallsyms_proc_init);
