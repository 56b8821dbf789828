// The boot command line: the early pass over the boot-option table, the pass over the
// parameters of built-in code, and the words no option claims, which become the first user
// program's arguments and environment.
#include <ombri/bug.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/kstrtox.h>
#include <ombri/memblock.h>
#include <ombri/moduleparam.h>
#include <ombri/panic.h>
#include <ombri/printk.h>
#include <ombri/string.h>

#define INIT_ARGS_MAX 32
#define INIT_ENVS_MAX 32

__BEGIN_DECLS
void parse_early_param(void);
void parse_early_options(char *cmdline);
void setup_command_line(char *command_line);
int boot_unknown_option(char *param, char *val, const char *doing, void *arg);
int boot_set_init_arg(char *param, char *val, const char *doing, void *arg);
bool boot_obsolete_setup(char *line);
int boot_restore_equals(char *param, char *val, const char *doing, void *arg);
/* The boot-option table: the linker's section in the image, a table the tests set on the host. */
extern const struct obs_kernel_param *boot_option_table, *boot_option_table_end;

extern const char *init_argv[INIT_ARGS_MAX + 2];
extern const char *init_envp[INIT_ENVS_MAX + 2];
extern const char *boot_overflow_kind, *boot_overflow_word;
extern char *init_command, *rdinit_command;
extern unsigned int reset_devices;
extern bool rodata_enabled;
extern bool g_Charger_mode;
extern int g_KWED_hwID;
extern char *saved_command_line, *initcall_param_line, *boot_parse_line;
__END_DECLS

#ifdef OMBRI_HOST
const struct obs_kernel_param *boot_option_table, *boot_option_table_end;
#else
extern "C" const struct obs_kernel_param __setup_start[], __setup_end[];
const struct obs_kernel_param *boot_option_table = __setup_start, *boot_option_table_end = __setup_end;
#endif

const char *init_argv[INIT_ARGS_MAX + 2] = {"init", nullptr};
const char *init_envp[INIT_ENVS_MAX + 2] = {"HOME=/", "TERM=ombri", nullptr};
const char *boot_overflow_kind, *boot_overflow_word;
char *init_command, *rdinit_command;
unsigned int reset_devices;
bool rodata_enabled = true;
bool g_Charger_mode;
int g_KWED_hwID;
char *saved_command_line, *initcall_param_line, *boot_parse_line;

namespace {

char early_cmdline[COMMAND_LINE_SIZE];
bool early_done;

int boot_early_param(char *param, char *val, const char *doing, void *arg)
{
	for (const struct obs_kernel_param *p = boot_option_table; p < boot_option_table_end; p++) {
		if ((p->early && parameq(param, p->str)) || (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

void clear_init_args(void)
{
	for (int i = 1; i < INIT_ARGS_MAX; i++)
		init_argv[i] = nullptr;
}

int init_setup(char *str)
{
	init_command = str;
	// Arguments given before "init=" were meant for another program.
	clear_init_args();
	return 1;
}

int rdinit_setup(char *str)
{
	rdinit_command = str;
	clear_init_args();
	return 1;
}

int set_reset_devices(char *str)
{
	reset_devices = 1;
	return 1;
}

int parse_rodata(char *arg)
{
	bool v;
	if (kstrtobool(arg, &v))
		pr_warn("Invalid option string for rodata: '%s'\n", arg);
	else
		rodata_enabled = v;
	return 1;
}

int charger_mode_setup(char *str)
{
	g_Charger_mode = str && !strcmp(str, "charger");
	pr_info("g_Charger_mode = %d\n", g_Charger_mode);
	return 0;
}

int hwid_setup(char *str)
{
	if (str && strlen(str) <= 1) {
		g_KWED_hwID = str[0] - '0';
		pr_info("g_Kwed_hwID = %d\n", g_KWED_hwID);
	}
	return 0;
}

// Stores word at the first free place of list (ending at index max); overflow is recorded,
// the word still taking index max so that the list keeps its terminator.
void store_word(const char **list, int max, const char *kind, char *word, bool replace_name, size_t name_len)
{
	int i;
	for (i = 0; list[i]; i++) {
		if (i == max) {
			boot_overflow_kind = kind;
			boot_overflow_word = word;
			break;
		}
		if (replace_name && !strncmp(word, list[i], name_len + 1))
			break;
	}
	if (i == max && !boot_overflow_kind) {
		boot_overflow_kind = kind;
		boot_overflow_word = word;
	}
	list[i] = word;
}

} // namespace

__setup("virelanboot.mode=", charger_mode_setup);
__setup("virelanboot.id.stage=", hwid_setup);
__setup("reset_devices", set_reset_devices);
__setup("init=", init_setup);
__setup("rdinit=", rdinit_setup);
__setup("rodata=", parse_rodata);

void parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, boot_early_param);
}

void parse_early_param(void)
{
	if (early_done)
		return;
	size_t n = strnlen(boot_command_line, COMMAND_LINE_SIZE - 1);
	memcpy(early_cmdline, boot_command_line, n);
	early_cmdline[n] = 0;
	parse_early_options(early_cmdline);
	early_done = true;
}

void setup_command_line(char *command_line)
{
	size_t len = strlen(boot_command_line) + 1;
	saved_command_line = (char *)memblock_alloc(len, SMP_CACHE_BYTES);
	initcall_param_line = (char *)memblock_alloc(len, SMP_CACHE_BYTES);
	boot_parse_line = (char *)memblock_alloc(len, SMP_CACHE_BYTES);
	if (!saved_command_line || !initcall_param_line || !boot_parse_line)
		panic("%s: Failed to allocate %zu bytes\n", "setup_command_line", len);
	memcpy(saved_command_line, boot_command_line, len);
	size_t clen = strnlen(command_line, len - 1);
	memcpy(boot_parse_line, command_line, clen);
	boot_parse_line[clen] = 0;
}

int boot_restore_equals(char *param, char *val, const char *doing, void *arg)
{
	if (!val)
		return 0;
	size_t n = strlen(param);
	if (val == param + n + 1) {
		val[-1] = '=';
	} else if (val == param + n + 2) {
		// The parser dropped the opening quote: close the gap it left.
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	} else {
		BUG();
	}
	return 0;
}

bool boot_obsolete_setup(char *line)
{
	bool had_early_param = false;
	for (const struct obs_kernel_param *p = boot_option_table; p < boot_option_table_end; p++) {
		size_t n = strlen(p->str);
		if (!parameqn(line, p->str, n))
			continue;
		if (p->early) {
			// Handled by the early pass already; only a whole word counts.
			if (line[n] == '\0' || line[n] == '=')
				had_early_param = true;
		} else if (!p->setup_func) {
			pr_warn("Parameter %s is obsolete, ignored\n", p->str);
			return true;
		} else if (p->setup_func(line + n)) {
			return true;
		}
	}
	return had_early_param;
}

int boot_unknown_option(char *param, char *val, const char *doing, void *arg)
{
	size_t name_len = val ? (size_t)(val - param) - 1 : strlen(param);
	boot_restore_equals(param, val, doing, arg);
	if (boot_obsolete_setup(param))
		return 0;
	// A module-style word whose module is not built in: nobody to give it to.
	const char *dot = strchr(param, '.');
	if (dot && (!val || dot < val))
		return 0;
	if (boot_overflow_kind)
		return 0;
	if (val)
		store_word(init_envp, INIT_ENVS_MAX, "env", param, true, name_len);
	else
		store_word(init_argv, INIT_ARGS_MAX, "init", param, false, 0);
	return 0;
}

int boot_set_init_arg(char *param, char *val, const char *doing, void *arg)
{
	if (boot_overflow_kind)
		return 0;
	boot_restore_equals(param, val, doing, arg);
	int i;
	for (i = 0; init_argv[i]; i++) {
		if (i == INIT_ARGS_MAX) {
			boot_overflow_kind = "init";
			boot_overflow_word = param;
			return 0;
		}
	}
	init_argv[i] = param;
	return 0;
}
