// /proc/modules: one line per module with its size, references, users, state and address
// (zeros for readers who may not see kernel addresses, decided when the file was opened).
#include <ombri/fs.h>
#include <ombri/init.h>
#include <ombri/kallsyms.h>
#include <ombri/module.h>
#include <ombri/mutex.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>

#include "module_internal.h"

namespace {

void *m_start(struct seq_file *m, loff_t *pos)
{
	mutex_lock(&module_mutex);
	return seq_list_start(&modules, *pos);
}

void *m_next(struct seq_file *m, void *p, loff_t *pos) { return seq_list_next(p, &modules, pos); }

void m_stop(struct seq_file *, void *) { mutex_unlock(&module_mutex); }

int m_show(struct seq_file *m, void *p)
{
	struct module *mod = list_entry((struct list_head *)p, struct module, list);
	if (mod->state == MODULE_STATE_UNFORMED)
		return 0;
	seq_printf(m, "%s %u", mod->name, mod->init_layout.size + mod->core_layout.size);
	seq_printf(m, " %i ", module_refcount(mod));
	bool printed = false;
	struct module_use *use;
	list_for_each_entry(use, &mod->source_list, source_list) {
		printed = true;
		seq_printf(m, "%s,", use->source->name);
	}
	if (mod->init && !mod->exit) {
		printed = true;
		seq_puts(m, "[permanent],");
	}
	if (!printed)
		seq_puts(m, "-");
	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading"
			     : mod->state == MODULE_STATE_COMING ? "Loading"
								  : "Live");
	void *value = m->private_ ? mod->core_layout.base : nullptr;
	seq_printf(m, " 0x%px", value);
	if (mod->taints) {
		char buf[16];
		seq_printf(m, " %s", module_flags(mod, buf));
	}
	seq_puts(m, "\n");
	return 0;
}

const struct seq_operations modules_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

int modules_open(struct inode *, struct file *file)
{
	int err = seq_open(file, &modules_op);
	if (!err) {
		auto *m = (struct seq_file *)file->private_data;
		m->private_ = kallsyms_show_value(file->f_cred) ? file : nullptr;
	}
	return err;
}

const struct file_operations modules_proc_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = modules_open,
	.release = seq_release,
};

} // namespace

int proc_modules_init(void)
{
	proc_create("modules", 0444, nullptr, &modules_proc_ops);
	return 0;
}
module_init(proc_modules_init);
