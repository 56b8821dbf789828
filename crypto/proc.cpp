// /proc/crypto: every descriptor of the registry, larvals included, one block each. A read
// of one buffer-full holds the registry's semaphore, so the list stays put under it.
#include "internal.h"

#include <ombri/module.h>
#include <ombri/proc_fs.h>
#include <ombri/seq_file.h>

namespace {

// Prints the algorithm registry as text through the seq_file interface. c_start takes the
// semaphore for reading and finds the entry at the saved position, c_next and c_show walk and
// print from there, and c_stop releases the semaphore. The lock is therefore held across
// callbacks, and c_stop has to release it even when c_start found no entry.
void *c_start(struct seq_file *m, loff_t *pos)
{
	down_read(&crypto_alg_sem);
	return seq_list_start(&crypto_alg_list, *pos);
}

void *c_next(struct seq_file *p, void *v, loff_t *pos) { return seq_list_next(v, &crypto_alg_list, pos); }

void c_stop(struct seq_file *m, void *p) { up_read(&crypto_alg_sem); }

int c_show(struct seq_file *m, void *p)
{
	// The iterator hands over the embedded list node, not the descriptor around it.
	struct crypto_alg *alg = list_entry((struct list_head *)p, struct crypto_alg, cra_list);

	seq_printf(m, "name         : %s\n", alg->cra_name);
	seq_printf(m, "driver       : %s\n", alg->cra_driver_name);
	seq_printf(m, "module       : %s\n", module_name(alg->cra_module));
	seq_printf(m, "priority     : %d\n", alg->cra_priority);
	seq_printf(m, "refcnt       : %u\n", refcount_read(&alg->cra_refcnt));
	seq_printf(m, "selftest     : %s\n", (alg->cra_flags & CRYPTO_ALG_TESTED) ? "passed" : "unknown");
	seq_printf(m, "internal     : %s\n", (alg->cra_flags & CRYPTO_ALG_INTERNAL) ? "yes" : "no");

	// Handled before the type hook, so a larval never reaches a show function that expects a full
	// algorithm around the descriptor.
	if (alg->cra_flags & CRYPTO_ALG_LARVAL) {
		seq_printf(m, "type         : larval\n");
		seq_printf(m, "flags        : 0x%x\n", alg->cra_flags);
		goto out;
	}
	if (alg->cra_type && alg->cra_type->show) {
		alg->cra_type->show(m, alg);
		goto out;
	}
	// Descriptors without a show hook end up here; larvals have already left, so that flag is 0.
	switch (alg->cra_flags & (CRYPTO_ALG_TYPE_MASK | CRYPTO_ALG_LARVAL)) {
	case CRYPTO_ALG_TYPE_CIPHER:
		seq_printf(m, "type         : cipher\n");
		seq_printf(m, "blocksize    : %u\n", alg->cra_blocksize);
		seq_printf(m, "min keysize  : %u\n", alg->cra_cipher.cia_min_keysize);
		seq_printf(m, "max keysize  : %u\n", alg->cra_cipher.cia_max_keysize);
		break;
	case CRYPTO_ALG_TYPE_COMPRESS:
		seq_printf(m, "type         : compression\n");
		break;
	default:
		seq_printf(m, "type         : unknown\n");
		break;
	}
out:
	// The blank line separates this entry from the next.
	seq_putc(m, '\n');
	return 0;
}

} // namespace

const struct seq_operations crypto_seq_ops = {
	.start = c_start,
	.stop = c_stop,
	.next = c_next,
	.show = c_show,
};

int crypto_proc_init(void)
{
	return proc_create_seq("crypto", 0, nullptr, &crypto_seq_ops) ? 0 : -ENOMEM;
}
