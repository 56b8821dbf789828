// The boot command line, through what boot does with it: the early pass over the
// boot-option table, the pass over the parameters of built-in code that hands the words no
// option claims to the first program, and the helpers options use on their values: integer
// lists (get_options), sizes (memparse), words in comma lists and argument vectors. The
// input is the command line.
//
// The table is the kernel's own, without "earlycon": its value names the UART to write to,
// and the earlycon target fuzzes its parser. Afterwards the first program's arguments and
// environment must be terminated lists of words from the line, and every pointer the
// parsers hand back must lie in the text they were given. The security-module words
// ("lsm=", "security=", "lsm.debug") then order a table of test modules: capability comes
// first, no module is started twice, every module is started or disabled, and at most one
// exclusive module is enabled.
#include <cstdlib>

#include "fuzz_kernel.h"

#include <ombri/cmdline.h>
#include <ombri/err.h>
#include <ombri/errno.h>
#include <ombri/init.h>
#include <ombri/kernel.h>
#include <ombri/lsm_hooks.h>
#include <ombri/moduleparam.h>
#include <ombri/slab.h>
#include <ombri/string.h>

extern "C" {
extern const struct obs_kernel_param __setup_start[], __setup_end[];
extern const struct obs_kernel_param *boot_option_table, *boot_option_table_end;
extern const char *init_argv[34];
extern const char *init_envp[34];
extern const char *boot_overflow_kind, *boot_overflow_word;
extern char *init_command, *rdinit_command;
extern char *saved_command_line, *initcall_param_line, *boot_parse_line;
void parse_early_options(char *cmdline);
void setup_command_line(char *command_line);
int boot_unknown_option(char *param, char *val, const char *doing, void *arg);
int boot_set_init_arg(char *param, char *val, const char *doing, void *arg);
void initcall_blacklist_reset_for_test(void);
}

namespace {

constexpr phys_addr_t ram_base = 0x40000000;
constexpr size_t ram_size = 4 << 20;
constexpr int init_max = 32;

struct obs_kernel_param *table;
size_t table_len;

void reset_boot_state()
{
	init_argv[0] = "init";
	for (int i = 1; i < init_max + 2; i++)
		init_argv[i] = nullptr;
	init_envp[0] = "HOME=/";
	init_envp[1] = "TERM=ombri";
	for (int i = 2; i < init_max + 2; i++)
		init_envp[i] = nullptr;
	boot_overflow_kind = boot_overflow_word = nullptr;
	init_command = rdinit_command = nullptr;
	initcall_blacklist_reset_for_test();
	// The order words of the last line are forgotten with the last modules.
	lsm_reset_for_test();
	fuzz::quiet_console();
}

// The modules the order words choose among: one that is always first, one without flags,
// two exclusive ones (one of them a legacy major), and one that needs blob space.
constexpr int lsm_count = 5;
int lsm_enable_cell = 1;
struct lsm_blob_sizes lsm_needs;
struct lsm_info lsm_modules[lsm_count];
struct lsm_info *lsm_table[lsm_count];
int lsm_started[lsm_count];
int lsm_start_order[lsm_count + 1];
int lsm_starts;

template <int I> int lsm_start()
{
	if (lsm_starts <= lsm_count)
		lsm_start_order[lsm_starts] = I;
	lsm_starts++;
	lsm_started[I]++;
	return 0;
}

void order_modules()
{
	static int (*const inits[lsm_count])(void) = {lsm_start<0>, lsm_start<1>, lsm_start<2>, lsm_start<3>,
						      lsm_start<4>};
	static const char *const names[lsm_count] = {"capability", "integrity", "seombri", "other", "blobs"};
	static const enum lsm_order orders[lsm_count] = {LSM_ORDER_FIRST, LSM_ORDER_MUTABLE, LSM_ORDER_MUTABLE,
							 LSM_ORDER_MUTABLE, LSM_ORDER_MUTABLE};
	static const unsigned long flags[lsm_count] = {0, 0, LSM_FLAG_LEGACY_MAJOR | LSM_FLAG_EXCLUSIVE,
						       LSM_FLAG_EXCLUSIVE, LSM_FLAG_LEGACY_MAJOR};
	lsm_needs = {8, 8, 8, 8, 8, 8};
	lsm_enable_cell = 1;
	for (int i = 0; i < lsm_count; i++) {
		lsm_modules[i] = {names[i], orders[i], flags[i], nullptr, inits[i], nullptr};
		lsm_table[i] = &lsm_modules[i];
		lsm_started[i] = 0;
	}
	// One module with a cell of its own, one with blob needs.
	lsm_modules[3].enabled = &lsm_enable_cell;
	lsm_modules[4].blobs = &lsm_needs;
	lsm_starts = 0;
	lsm_table_start = lsm_table;
	lsm_table_end = lsm_table + lsm_count;
	early_lsm_table_start = early_lsm_table_end = nullptr;
	early_security_init();
	security_init();
	fuzz::quiet_console();

	FUZZ_CHECK(lsm_starts >= 1 && lsm_start_order[0] == 0);
	int exclusive = 0;
	for (int i = 0; i < lsm_count; i++) {
		FUZZ_CHECK_MSG(lsm_started[i] <= 1, "a module started twice");
		bool enabled = lsm_modules[i].enabled && *lsm_modules[i].enabled;
		FUZZ_CHECK_MSG(enabled == (lsm_started[i] == 1), "a module neither started nor disabled");
		if (enabled && (lsm_modules[i].flags & LSM_FLAG_EXCLUSIVE))
			exclusive++;
	}
	FUZZ_CHECK(exclusive <= 1);
	// Blob space only for an enabled module, past the inode blob's head.
	FUZZ_CHECK(lsm_blob_totals.lbs_inode == (lsm_started[4] ? 24 : 0));
}

bool in_line(const char *p, const char *line) { return p >= line && p <= line + strlen(saved_command_line); }

void check_list(const char *const *list, const char *line, size_t fixed, bool env)
{
	int n = 0;
	while (list[n]) {
		FUZZ_CHECK_MSG(n <= init_max, "list runs past its end");
		if ((size_t)n >= fixed) {
			FUZZ_CHECK(in_line(list[n], line));
			if (env)
				FUZZ_CHECK(strchr(list[n], '='));
		}
		n++;
	}
	FUZZ_CHECK(n <= init_max + 1);
}

// The helpers on every word of the line.
void check_word_helpers(const char *line)
{
	size_t len = strlen(line);
	char *copy = (char *)malloc(len + 1);
	memcpy(copy, line, len + 1);
	char *args = copy;
	while (*args) {
		char *param, *val;
		char *next = next_arg(args, &param, &val);
		FUZZ_CHECK(next > args || !*args);
		FUZZ_CHECK(next >= copy && next <= copy + len);
		FUZZ_CHECK(param >= copy && param <= copy + len);
		FUZZ_CHECK(!val || (val > param && val <= copy + len));
		const char *word = val ? val : param;
		size_t wlen = strlen(word);

		constexpr int nints = 9;
		int *ints = (int *)malloc(nints * sizeof(int));
		const char *rest = get_options(word, nints, ints);
		FUZZ_CHECK(rest >= word && rest <= word + wlen);
		FUZZ_CHECK(ints[0] >= 0 && ints[0] < nints);
		free(ints);

		char *end = nullptr;
		memparse(word, &end);
		FUZZ_CHECK(end >= word && end <= word + wlen);
		parse_option_str(word, "on");
		args = next;
		while (*args == ' ')
			args++;
	}
	free(copy);

	int argc = -1;
	char **argv = argv_split(GFP_KERNEL, line, &argc);
	if (argv) {
		FUZZ_CHECK(argc >= 0);
		for (int i = 0; i < argc; i++)
			FUZZ_CHECK(argv[i] && strlen(argv[i]) <= len);
		FUZZ_CHECK(argv[argc] == nullptr);
		argv_free(argv);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	fuzz::quiet_console();
	// Every record but "earlycon".
	size_t n = (size_t)(__setup_end - __setup_start);
	table = (struct obs_kernel_param *)calloc(n + 1, sizeof(*table));
	for (size_t i = 0; i < n; i++)
		if (strcmp(__setup_start[i].str, "earlycon") != 0)
			table[table_len++] = __setup_start[i];
	boot_option_table = table;
	boot_option_table_end = table + table_len;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::text_input input(data, size, COMMAND_LINE_SIZE);
	reset_boot_state();
	fuzz::boot_memblock(ram_base, ram_size);

	// As setup_arch leaves it: the boot loader's line in boot_command_line, and the early
	// pass over a copy of it.
	memcpy(boot_command_line, input.str(), input.len() + 1);
	setup_command_line(boot_command_line);
	FUZZ_CHECK(!strcmp(saved_command_line, input.str()) && !strcmp(boot_parse_line, input.str()));
	fuzz::text_input early(data, size, COMMAND_LINE_SIZE);
	parse_early_options(early.str());
	fuzz::quiet_console();

	char *line = boot_parse_line;
	char *after = parse_args("Booting kernel", line, __start___param, (unsigned)(__stop___param - __start___param),
				 -1, -1, nullptr, boot_unknown_option);
	FUZZ_CHECK(!after || IS_ERR(after) || in_line(after, line));
	if (!IS_ERR_OR_NULL(after)) {
		char *rest = parse_args("Setting init args", after, nullptr, 0, -1, -1, nullptr, boot_set_init_arg);
		FUZZ_CHECK(!rest || IS_ERR(rest) || in_line(rest, line));
	}
	fuzz::quiet_console();

	FUZZ_CHECK(!strcmp(init_argv[0], "init"));
	check_list(init_argv, line, 1, false);
	check_list(init_envp, line, 2, true);
	FUZZ_CHECK(!init_command || in_line(init_command, line));
	FUZZ_CHECK(!rdinit_command || in_line(rdinit_command, line));
	FUZZ_CHECK(!boot_overflow_word || in_line(boot_overflow_word, line));

	order_modules();
	check_word_helpers(input.str());
	return 0;
}
