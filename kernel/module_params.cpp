// A loaded module's argument string against its parameters: every level is set, a word that
// names no parameter is reported and loads anyway (a few are the loader's own), and what
// follows "--" is left alone.
#include <ombri/err.h>
#include <ombri/module.h>
#include <ombri/moduleparam.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#include "module_internal.h"

int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
	(void)val;
	auto *mod = (struct module *)arg;
	if (!strcmp(param, "async_probe")) {
		mod->async_probe_requested = true;
		return 0;
	}
	if (!strcmp(param, "dyndbg")) {
		pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
		return 0;
	}
	pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
	return 0;
}

int module_parse_args(struct module *mod, char *args)
{
	char *after = parse_args(mod->name, args, mod->kp, mod->num_kp, -32768, 32767, mod, unknown_module_param_cb);
	if (IS_ERR(after))
		return (int)PTR_ERR(after);
	if (after)
		pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
	return 0;
}
