// Probe event arguments: the value types, the parser that turns each "<name>=<fetcharg>"
// into a short fetch program (with the mistake's position in the error log), the record
// layout and format text of the arguments, running the programs, and the event objects
// probes of every kind live in.
#include "trace_probe.h"

#include <asm/ptrace.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/kasprintf.h>
#include <ombri/kstrtox.h>
#include <ombri/printk.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/string.h>

// Compiles the text of each probe argument into an array of small instructions, and later runs
// that array to fill the argument's slot in a trace record. Parsing goes from probe_parse_arg
// through parse_probe_arg_body to the recursive parse_probe_arg, with tp->size as the next free
// slot offset. Recording takes two passes over the same programs: probe_get_data_size adds up the
// string bytes, and probe_store_args gets that sum back as dsize. Parse errors use one static
// context, so probe_log_init comes before parsing and probe_log_clear after it. Probes of one
// event share a probe_event_shared, freed when its last probe is unlinked.
const char *const probe_error_texts[TP_ERR_COUNT + 1] = {
	"Failed to find the given file",
	"Not a regular file",
	"Invalid reference counter offset",
	"Reference counter brace is not closed",
	"Reference counter has wrong suffix",
	"Invalid uprobe offset",
	"Maxactive is not for kprobe",
	"Invalid maxactive number",
	"Maxactive is too big",
	"Invalid probed address or symbol",
	"Retprobe address must be an function entry",
	"Group name is not specified",
	"Group name is too long",
	"Group name must follow the same rules as C identifiers",
	"Event name is not specified",
	"Event name is too long",
	"Event name must follow the same rules as C identifiers",
	"Given group/event name is already used by another event",
	"$retval is not available on probe",
	"Invalid stack number",
	"Invalid argument number",
	"Invalid $-valiable specified",
	"Invalid register name",
	"Invalid memory address",
	"Invalid immediate value",
	"String is not closed with '\"'",
	"File offset is not available with kprobe",
	"Invalid file offset value",
	"Symbol is not available with uprobe",
	"Dereference is too much nested",
	"Dereference needs a brace",
	"Invalid dereference offset",
	"Dereference brace is not closed",
	"$comm can not be dereferenced",
	"Invalid fetch argument",
	"Array is not closed",
	"Array has wrong suffix",
	"Invalid array size",
	"Array number is too big",
	"Unknown type is specified",
	"String accepts only memory argument",
	"Invalid bitfield",
	"Argument name is too long",
	"Argument name is not specified",
	"Argument name must follow the same rules as C identifiers",
	"This argument name is already used",
	"Argument expression is too long",
	"No argument expression",
	"Probe point is not an instruction boundary",
	"Failed to register probe event",
	"Probe type is different from existing probe",
	"Argument type or name is different from existing probe",
	"There is already the exact same probe event",
	nullptr,
};

namespace {

// ---- Value types and their printers.

template <typename T> int print_value(struct trace_seq *s, void *data, const char *fmt)
{
	// Copied out rather than dereferenced because slots are packed without padding: a u64 that
	// follows a u8 sits at offset 1.
	T v;
	memcpy(&v, data, sizeof(v));
	trace_seq_printf(s, fmt, v);
	return !trace_seq_has_overflowed(s);
}

// The unnamed last parameter keeps these printers on the same signature as print_type_string,
// which does need the record, so one table column can hold them all.
#define PRINT_FN(name, T, fmt) \
	int print_type_##name(struct trace_seq *s, void *data, void *) { return print_value<T>(s, data, fmt); }
PRINT_FN(u8, u8, "%u")
PRINT_FN(u16, u16, "%u")
PRINT_FN(u32, u32, "%u")
PRINT_FN(u64, u64, "%Lu")
PRINT_FN(s8, s8, "%d")
PRINT_FN(s16, s16, "%d")
PRINT_FN(s32, s32, "%d")
PRINT_FN(s64, s64, "%Ld")
PRINT_FN(x8, u8, "0x%x")
PRINT_FN(x16, u16, "0x%x")
PRINT_FN(x32, u32, "0x%x")
PRINT_FN(x64, u64, "0x%Lx")
#undef PRINT_FN

int print_type_symbol(struct trace_seq *s, void *data, void *)
{
	unsigned long v;
	memcpy(&v, data, sizeof(v));
	trace_seq_printf(s, "%pS", (void *)v);
	return !trace_seq_has_overflowed(s);
}

// The slot holds a location word, not text. ent must be the address the stored offsets were
// counted from, or the string is read from the wrong place.
int print_type_string(struct trace_seq *s, void *data, void *ent)
{
	u32 loc;
	memcpy(&loc, data, sizeof(loc));
	// Length 0 marks a failed fetch. An empty immediate string still has length 1, since the
	// terminator is counted.
	if (!get_loc_len(loc))
		trace_seq_puts(s, "(fault)");
	else
		trace_seq_printf(s, "\"%s\"", (const char *)ent + get_loc_offs(loc));
	return !trace_seq_has_overflowed(s);
}

// This text lands inside the quoted format that build_print_fmt writes, so its own quotes have to
// arrive there with a backslash.
constexpr const char kStringFmt[] = "\\\"%s\\\"";

// String types take 4 bytes because the slot is a location word. The x types differ from the u
// types in how they print and are declared as the same u fields. Entries are compared by address
// in probe_compare_arg_types, so a type must be a pointer into this table and not a copy.
const struct probe_fetch_type probe_fetch_types[] = {
	{ "string", 4, 1, print_type_string, kStringFmt, "__data_loc char[]" },
	{ "ustring", 4, 1, print_type_string, kStringFmt, "__data_loc char[]" },
	{ "u8", 1, 0, print_type_u8, "%u", "u8" },
	{ "u16", 2, 0, print_type_u16, "%u", "u16" },
	{ "u32", 4, 0, print_type_u32, "%u", "u32" },
	{ "u64", 8, 0, print_type_u64, "%Lu", "u64" },
	{ "s8", 1, 1, print_type_s8, "%d", "s8" },
	{ "s16", 2, 1, print_type_s16, "%d", "s16" },
	{ "s32", 4, 1, print_type_s32, "%d", "s32" },
	{ "s64", 8, 1, print_type_s64, "%Ld", "s64" },
	{ "x8", 1, 0, print_type_x8, "0x%x", "u8" },
	{ "x16", 2, 0, print_type_x16, "0x%x", "u16" },
	{ "x32", 4, 0, print_type_x32, "0x%x", "u32" },
	{ "x64", 8, 0, print_type_x64, "0x%Lx", "u64" },
	{ "symbol", 8, 0, print_type_symbol, "%pS", "u64" },
};

// Testing the printer covers both "string" and "ustring".
bool is_string_type(const struct probe_fetch_type *t) { return t->print == print_type_string; }

// A null type means the argument had no ":type" part and is shown as 64-bit hex. An unknown name
// gives null, which the caller reports.
const struct probe_fetch_type *find_fetch_type(const char *type)
{
	if (!type)
		type = "x64";
	// A bitfield is held in the unsigned type of its container.
	if (*type == 'b') {
		// Only the container size after the slash matters here: "b4@2/16" gives u16. Width and
		// position are read later by parse_probe_bitfield.
		const char *slash = strchr(type, '/');
		unsigned long bits;
		if (!slash || kstrtoul(slash + 1, 0, &bits))
			return nullptr;
		switch (bits) {
		case 8: return find_fetch_type("u8");
		case 16: return find_fetch_type("u16");
		case 32: return find_fetch_type("u32");
		case 64: return find_fetch_type("u64");
		default: return nullptr;
		}
	}
	for (const auto &t : probe_fetch_types)
		if (!strcmp(type, t.name))
			return &t;
	return nullptr;
}

// ---- The error context of the command being parsed.

struct probe_log_ctx {
	const char *subsystem;
	// Borrowed from the caller and read again on every error, so the words must stay valid until
	// probe_log_clear.
	const char **argv;
	int argc;
	// The word being parsed; offsets given to probe_log_err count from the start of this word.
	int index;
} probe_log;

// A C identifier.
bool is_good_name(const char *name)
{
	// An empty name fails here too, as its terminator is neither a letter nor an underscore.
	if (!isalpha(*name) && *name != '_')
		return false;
	while (*++name)
		if (!isalpha(*name) && !isdigit(*name) && *name != '_')
			return false;
	return true;
}

// Arguments become record fields under their own names, so probe_parse_arg refuses these as
// already used.
const char *const reserved_field_names[] = {
	"common_type", "common_flags", "common_preempt_count", "common_pid", "common_tgid",
	"__probe_ip", "__probe_ret_ip", "__probe_func",
};

// A signed number in any base, with an optional sign.
int parse_signed(const char *s, long *res)
{
	bool neg = *s == '-';
	if (*s == '-' || *s == '+')
		s++;
	// Requiring a digit right after the sign refuses "+-5" and a lone sign before kstrtoul sees
	// them.
	if (!isdigit(*s))
		return -EINVAL;
	unsigned long v;
	int ret = kstrtoul(s, 0, &v);
	if (ret)
		return ret;
	// A negative number may be one larger in magnitude, so LONG_MIN is accepted. The negation is
	// done on the unsigned value, where it cannot overflow.
	if (v > (unsigned long)LONG_MAX + (neg ? 1 : 0))
		return -ERANGE;
	*res = neg ? (long)(0 - v) : (long)v;
	return 0;
}

// ---- The fetch grammar.

int parse_probe_vars(const char *arg, struct probe_fetch_insn *code, unsigned int flags, int offs)
{
	unsigned long param;
	if (!strcmp(arg, "retval")) {
		if (!(flags & TPARG_FL_RETURN)) {
			probe_log_err(offs, TP_ERR_RETVAL_ON_PROBE);
			return -EINVAL;
		}
		code->op = PROBE_OP_RETVAL;
		return 0;
	}
	// "$stack" alone is the pointer and "$stack3" is entry 3. Anything else after "stack", as in
	// "$stackx", drops through to the bad variable error at the end.
	if (!strncmp(arg, "stack", 5)) {
		if (arg[5] == '\0') {
			code->op = PROBE_OP_STACK_POINTER;
			return 0;
		}
		if (isdigit(arg[5])) {
			if (kstrtoul(arg + 5, 10, &param) || ((flags & TPARG_FL_KERNEL) && param > MAX_STACK_INDEX)) {
				probe_log_err(offs, TP_ERR_BAD_STACK_NUM);
				return -EINVAL;
			}
			code->op = PROBE_OP_STACK;
			code->param = (unsigned int)param;
			return 0;
		}
	} else if (!strcmp(arg, "comm") || !strcmp(arg, "COMM")) {
		code->op = PROBE_OP_COMM;
		return 0;
	} else if (!strncmp(arg, "arg", 3) && isdigit(arg[3])) {
		// Function arguments exist only at the entry of a kernel function.
		if (kstrtoul(arg + 3, 10, &param) || !param || param > MAX_STACK_INDEX ||
		    !(flags & TPARG_FL_KERNEL) || !(flags & TPARG_FL_FENTRY)) {
			probe_log_err(offs, TP_ERR_BAD_ARG_NUM);
			return -EINVAL;
		}
		code->op = PROBE_OP_ARG;
		// The user counts from 1 and the instruction from 0: "$arg1" is stored as 0.
		code->param = (unsigned int)param - 1;
		return 0;
	}
	probe_log_err(offs, TP_ERR_BAD_VAR);
	return -EINVAL;
}

// Unsigned digits go straight to kstrtoul and may use the full unsigned long range. A signed value
// must fit a long, and "-1" ends up with all bits set.
int parse_immediate(const char *str, unsigned long *imm)
{
	if (isdigit(*str))
		return kstrtoul(str, 0, imm);
	long v;
	if (*str == '-' || *str == '+') {
		int ret = parse_signed(str, &v);
		if (!ret)
			*imm = (unsigned long)v;
		return ret;
	}
	return -EINVAL;
}

// Compiles arg into *pcode onward, *pcode left at the last instruction used; end is the
// program's last slot, which stays the end.
int parse_probe_arg(char *arg, struct probe_fetch_insn **pcode, struct probe_fetch_insn *end, unsigned int flags,
		    int offs)
{
	// Work happens on a local copy. After an early error return, strings already hung on
	// instructions stay in the array, where parse_probe_arg_body finds and frees them.
	struct probe_fetch_insn *code = *pcode;
	unsigned long param;
	long offset;
	int ret = 0;
	switch (arg[0]) {
	case '$':
		ret = parse_probe_vars(arg + 1, code, flags, offs);
		break;
	case '%':
		ret = regs_query_register_offset(arg + 1);
		if (ret < 0) {
			probe_log_err(offs, TP_ERR_BAD_REG_NAME);
			return -EINVAL;
		}
		code->op = PROBE_OP_REG;
		code->param = (unsigned int)ret;
		ret = 0;
		break;
	// Each form puts an address in place and ends with a dereference at offset 0: "@0x1000"
	// becomes IMMEDIATE 0x1000, DEREF 0. Ending on a dereference lets the caller turn that last
	// step into the store.
	case '@':
		if (isdigit(arg[1])) {
			if (kstrtoul(arg + 1, 0, &param)) {
				probe_log_err(offs, TP_ERR_BAD_MEM_ADDR);
				return -EINVAL;
			}
			code->op = PROBE_OP_IMMEDIATE;
			code->immediate = param;
		} else if (arg[1] == '+') {
			if (flags & TPARG_FL_KERNEL) {
				probe_log_err(offs, TP_ERR_FILE_ON_KPROBE);
				return -EINVAL;
			}
			if (parse_signed(arg + 2, &offset)) {
				probe_log_err(offs, TP_ERR_BAD_FILE_OFFS);
				return -EINVAL;
			}
			code->op = PROBE_OP_FILE_OFFSET;
			code->immediate = (unsigned long)offset;
		} else {
			if (!(flags & TPARG_FL_KERNEL)) {
				probe_log_err(offs, TP_ERR_SYM_ON_UPROBE);
				return -EINVAL;
			}
			// Resolved once kernel symbols can be looked up; a 0 address until then.
			code->op = PROBE_OP_UNRESOLVED_SYMBOL;
			code->data = kstrdup(arg + 1, GFP_KERNEL);
			if (!code->data)
				return -ENOMEM;
			// The slot at end holds the PROBE_OP_END guard, and writing over it would leave the
			// program without a terminator.
			if (++code == end) {
				probe_log_err(offs, TP_ERR_TOO_MANY_OPS);
				return -EINVAL;
			}
			code->op = PROBE_OP_IMMEDIATE;
			code->immediate = 0;
		}
		if (++code == end) {
			probe_log_err(offs, TP_ERR_TOO_MANY_OPS);
			return -EINVAL;
		}
		*pcode = code;
		code->op = PROBE_OP_DEREF;
		code->offset = 0;
		break;
	// Compiled from the inside out, so the innermost source comes first. "+0(+8(%di))" gives REG,
	// DEREF 8, DEREF 0, which is the order in which they run.
	case '+':
	case '-': {
		enum probe_fetch_op deref = PROBE_OP_DEREF;
		char *num = arg;
		if (arg[1] == 'u') {
			deref = PROBE_OP_USER_DEREF;
			// Drop the "u" so the sign and the number meet.
			memmove(arg + 1, arg + 2, strlen(arg + 2) + 1);
			// The removed letter is still in what the user typed. In "+u8(%di)" the "%di" now
			// starts at index 3 but was typed at 4, and the error position must show 4.
			offs++;
		}
		char *open = strchr(arg, '(');
		if (!open) {
			probe_log_err(offs, TP_ERR_DEREF_NEED_BRACE);
			return -EINVAL;
		}
		*open = '\0';
		if (parse_signed(num, &offset)) {
			probe_log_err(offs, TP_ERR_BAD_DEREF_OFFS);
			return -EINVAL;
		}
		offs += (int)(open + 1 - arg);
		char *inner = open + 1;
		// The first opening brace pairs with the last closing one, so nested braces stay whole:
		// "+0(+8(%di))" leaves "+8(%di)" for the recursive call.
		char *close = strrchr(inner, ')');
		if (!close) {
			probe_log_err(offs + (int)strlen(inner), TP_ERR_DEREF_OPEN_BRACE);
			return -EINVAL;
		}
		*close = '\0';
		ret = parse_probe_arg(inner, &code, end, flags, offs);
		if (ret)
			break;
		// These two sources are text and not an address, so there is nothing to add the offset to.
		if (code->op == PROBE_OP_COMM || code->op == PROBE_OP_DATA) {
			probe_log_err(offs, TP_ERR_COMM_CANT_DEREF);
			return -EINVAL;
		}
		if (++code == end) {
			probe_log_err(offs, TP_ERR_TOO_MANY_OPS);
			return -EINVAL;
		}
		*pcode = code;
		code->op = deref;
		code->offset = (int)offset;
		break;
	}
	case '\\':
		if (arg[1] == '"') {
			// The closing quote must be the last character; searching from the end lets the text
			// hold quotes of its own.
			char *str = arg + 2, *quote = strrchr(str, '"');
			if (!quote || quote[1]) {
				probe_log_err(offs + (int)strlen(arg), TP_ERR_IMMSTR_NO_CLOSE);
				return -EINVAL;
			}
			code->op = PROBE_OP_DATA;
			// The instruction owns this copy, released by free_code_data while parsing or by
			// probe_arg_free afterwards.
			code->data = kstrndup(str, (size_t)(quote - str), GFP_KERNEL);
			if (!code->data)
				return -ENOMEM;
		} else {
			if (parse_immediate(arg + 1, &param)) {
				probe_log_err(offs + 1, TP_ERR_BAD_IMM);
				return -EINVAL;
			}
			code->op = PROBE_OP_IMMEDIATE;
			code->immediate = param;
		}
		break;
	default:
		break;
	}
	// An unknown first character, or an empty inner expression as in "+0()", leaves the
	// instruction untouched, which is how it is recognised here.
	if (!ret && code->op == PROBE_OP_NOP) {
		probe_log_err(offs, TP_ERR_BAD_FETCH_ARG);
		ret = -EINVAL;
	}
	*pcode = code;
	return ret;
}

// Reads "b<width>@<offset>/<container>". A type that does not start with 'b' returns 0 with *pcode
// unmoved; a bitfield leaves *pcode on the added instruction.
int parse_probe_bitfield(const char *bf, const struct probe_fetch_type *t, struct probe_fetch_insn **pcode)
{
	if (*bf != 'b')
		return 0;
	char *tail;
	unsigned long bw = simple_strtoul(bf + 1, &tail, 0);
	if (bw == 0 || *tail != '@')
		return -EINVAL;
	bf = tail + 1;
	unsigned long bo = simple_strtoul(bf, &tail, 0);
	if (tail == bf || *tail != '/')
		return -EINVAL;
	struct probe_fetch_insn *code = *pcode + 1;
	// A slot that is not free here is the end guard, meaning the program is full.
	if (code->op != PROBE_OP_NOP)
		return -EINVAL;
	unsigned long bits = 8 * t->size;
	if (bw + bo > bits)
		return -EINVAL;
	*pcode = code;
	code->op = PROBE_OP_BITFIELD;
	code->basesize = (unsigned char)t->size;
	// The left shift drops the bits above the field and the right shift brings it down to bit 0.
	// For "b3@2/8" the shifts are 8 - 5 = 3 and 8 - 3 = 5, so 0xB4 becomes 0xA0 and then 5, which
	// is bits 2 to 4.
	code->lshift = (unsigned char)(bits - (bw + bo));
	code->rshift = (unsigned char)(bits - bw);
	return 0;
}

// Frees the strings but not the array, and stops at n or at the first end instruction, whichever
// comes first.
void free_code_data(struct probe_fetch_insn *code, int n)
{
	for (int i = 0; i < n && code[i].op != PROBE_OP_END; i++)
		if (code[i].op == PROBE_OP_DATA || code[i].op == PROBE_OP_UNRESOLVED_SYMBOL)
			kfree(code[i].data);
}

bool is_string_store(enum probe_fetch_op op)
{
	return op == PROBE_OP_STORE_STRING || op == PROBE_OP_STORE_USER_STRING;
}

// Splits "<fetcharg>:<type>[<count>]", compiles into a scratch program of full length, then copies
// out the part used. What a failure leaves on parg (comm, fmt) is not freed here but by
// probe_arg_free, which works because the argument is already counted.
int parse_probe_arg_body(const char *argv, ssize_t *size, struct probe_arg_spec *parg, unsigned int flags,
			 int offset)
{
	size_t len = strlen(argv);
	if (len > MAX_ARGSTR_LEN) {
		probe_log_err(offset, TP_ERR_ARG_TOO_LONG);
		return -EINVAL;
	}
	if (len == 0) {
		probe_log_err(offset, TP_ERR_NO_ARG_BODY);
		return -EINVAL;
	}
	// The user's text is kept whole for probe_match_command_args, because parsing writes
	// terminators into the other copy.
	parg->comm = kstrdup(argv, GFP_KERNEL);
	char *arg = kstrdup(argv, GFP_KERNEL);
	if (!parg->comm || !arg) {
		kfree(arg);
		return -ENOMEM;
	}
	int ret = -EINVAL;
	struct probe_fetch_insn *tmp = nullptr, *code, *scode;
	char *t = strchr(arg, ':');
	if (t) {
		*t++ = '\0';
		// The count is cut off before the type is looked up, so find_fetch_type sees "u8" and not
		// "u8[4]".
		char *t2 = strchr(t, '[');
		if (t2) {
			*t2++ = '\0';
			char *t3 = strchr(t2, ']');
			if (!t3) {
				probe_log_err(offset + (int)(t2 - arg), TP_ERR_ARRAY_NO_CLOSE);
				goto out;
			}
			if (t3[1]) {
				probe_log_err(offset + (int)(t3 + 1 - arg), TP_ERR_BAD_ARRAY_SUFFIX);
				goto out;
			}
			*t3 = '\0';
			unsigned int count;
			if (kstrtouint(t2, 0, &count) || !count) {
				probe_log_err(offset + (int)(t2 - arg), TP_ERR_BAD_ARRAY_NUM);
				goto out;
			}
			if (count > MAX_ARRAY_LEN) {
				probe_log_err(offset + (int)(t2 - arg), TP_ERR_ARRAY_TOO_BIG);
				goto out;
			}
			parg->count = count;
		}
	}
	// The task's name and immediate strings are strings and nothing else.
	if (!strcmp(arg, "$comm") || !strcmp(arg, "$COMM") || !strncmp(arg, "\\\"", 2)) {
		if ((t && strcmp(t, "string")) || parg->count)
			goto out;
		parg->type = find_fetch_type("string");
	} else {
		parg->type = find_fetch_type(t);
	}
	if (!parg->type) {
		probe_log_err(offset + (t ? (int)(t - arg) : 0), TP_ERR_BAD_TYPE);
		goto out;
	}
	// Slots follow each other with no padding. Arguments of type u8, u64 and string[2] get offsets
	// 0, 1 and 9, and the area ends at 17.
	parg->offset = (unsigned int)*size;
	*size += (ssize_t)(parg->type->size * (parg->count ? parg->count : 1));
	ret = -ENOMEM;
	if (parg->count) {
		// The declared type of an array field, such as "u8[4]"; without a count fmt stays null and
		// the type's own text is used.
		parg->fmt = kasprintf(GFP_KERNEL, "%s[%d]", parg->type->fmttype, (int)parg->count);
		if (!parg->fmt)
			goto out;
	}
	tmp = (struct probe_fetch_insn *)kcalloc(FETCH_INSN_MAX, sizeof(*tmp), GFP_KERNEL);
	if (!tmp)
		goto out;
	// The zeroed slots read as PROBE_OP_NOP, meaning free. This guard is the one slot that does
	// not, so the later checks for NOP also catch a full program.
	tmp[FETCH_INSN_MAX - 1].op = PROBE_OP_END;
	code = tmp;
	ret = parse_probe_arg(arg, &code, &tmp[FETCH_INSN_MAX - 1], flags, offset);
	if (ret)
		goto fail;
	ret = -EINVAL;
	if (is_string_type(parg->type)) {
		// A string needs an address or ready text. "%di:string" is refused, as a register alone
		// names no memory to copy from; "+0(%di):string" is accepted.
		if (code->op != PROBE_OP_DEREF && code->op != PROBE_OP_USER_DEREF && code->op != PROBE_OP_IMMEDIATE &&
		    code->op != PROBE_OP_COMM && code->op != PROBE_OP_DATA) {
			probe_log_err(offset + (t ? (int)(t - arg) : 0), TP_ERR_BAD_STRING);
			goto fail;
		}
		bool user = !strcmp(parg->type->name, "ustring") || code->op == PROBE_OP_USER_DEREF;
		// A source that is an address itself, or an array of string pointers, keeps its
		// instruction: the store comes after it.
		if (code->op == PROBE_OP_IMMEDIATE || code->op == PROBE_OP_COMM || code->op == PROBE_OP_DATA ||
		    parg->count) {
			code++;
			if (code->op != PROBE_OP_NOP) {
				probe_log_err(offset, TP_ERR_TOO_MANY_OPS);
				goto fail;
			}
			code->offset = 0;
		}
		// Where the step above did not move on, this overwrites the final dereference and keeps
		// its offset: "+8(%di):string" becomes REG, STORE_STRING at offset 8.
		code->op = user ? PROBE_OP_STORE_USER_STRING : PROBE_OP_STORE_STRING;
		code->size = (unsigned int)parg->type->size;
		parg->dynamic = true;
	} else if (code->op == PROBE_OP_DEREF || code->op == PROBE_OP_USER_DEREF) {
		// The last dereference turns into the store itself, with its offset kept. "+8(%di):u32"
		// becomes REG, STORE_MEM offset 8 size 4, so exactly 4 bytes are read straight into the
		// slot.
		code->op = code->op == PROBE_OP_DEREF ? PROBE_OP_STORE_MEM : PROBE_OP_STORE_USER_MEM;
		code->size = (unsigned int)parg->type->size;
	} else {
		code++;
		if (code->op != PROBE_OP_NOP) {
			probe_log_err(offset, TP_ERR_TOO_MANY_OPS);
			goto fail;
		}
		// The value is already in hand and not behind an address, so the store needs an
		// instruction of its own.
		code->op = PROBE_OP_STORE_RAW;
		code->size = (unsigned int)parg->type->size;
	}
	// The bitfield step can move code forward, while the array check below needs the store
	// instruction.
	scode = code;
	if (t && parse_probe_bitfield(t, parg->type, &code)) {
		probe_log_err(offset + (int)(t - arg), TP_ERR_BAD_BITFIELD);
		goto fail;
	}
	if (parg->count) {
		// Elements are found by stepping through memory, which a raw register or immediate value
		// does not offer.
		if (scode->op != PROBE_OP_STORE_MEM && scode->op != PROBE_OP_STORE_USER_MEM &&
		    !is_string_store(scode->op)) {
			probe_log_err(offset + (t ? (int)(t - arg) : 0), TP_ERR_BAD_STRING);
			goto fail;
		}
		code++;
		if (code->op != PROBE_OP_NOP) {
			probe_log_err(offset, TP_ERR_TOO_MANY_OPS);
			goto fail;
		}
		// The tail order is store, then bitfield, then array. run_fetch_program looks for the
		// count in exactly those places.
		code->op = PROBE_OP_ARRAY;
		code->param = parg->count;
	}
	code++;
	// This may land on the guard slot but not past it, because each instruction placed so far was
	// checked to lie before it.
	code->op = PROBE_OP_END;
	ret = -ENOMEM;
	parg->code = (struct probe_fetch_insn *)kcalloc((size_t)(code - tmp + 1), sizeof(*code), GFP_KERNEL);
	if (!parg->code)
		goto fail;
	memcpy(parg->code, tmp, sizeof(*code) * (size_t)(code - tmp + 1));
	ret = 0;
	// The copied instructions now own the strings, so this jumps over the fail label; passing
	// through it would free strings that parg->code still uses.
	goto out;
fail:
	free_code_data(tmp, FETCH_INSN_MAX);
out:
	kfree(tmp);
	kfree(arg);
	return ret;
}

// ---- Running a program.

struct fetch_state {
	u8 *record;		/* data locations count from here */
	const struct probe_fetch_ops *ops;
	void *ctx;
};

// On entry the word at dest gives the place and the room; on success its length becomes the bytes
// written, terminator included. On failure the word is left for the caller to change.
long store_string(const struct fetch_state *st, enum probe_fetch_op src, unsigned long addr, void *dest)
{
	u32 loc;
	memcpy(&loc, dest, sizeof(loc));
	long max = get_loc_len(loc);
	char *dst = (char *)st->record + get_loc_offs(loc);
	if (!max)
		return -ENOMEM;
	long len;
	if (src == PROBE_OP_COMM || src == PROBE_OP_DATA) {
		const char *s = src == PROBE_OP_COMM ? current->comm : (const char *)addr;
		// One byte is held back for the terminator: with room 4, "hello" is stored as "hel" plus
		// the terminator, and 4 is returned.
		len = (long)strnlen(s, (size_t)max - 1);
		memcpy(dst, s, (size_t)len);
		dst[len++] = '\0';
	} else {
		len = st->ops->strcpy(dst, addr, max);
		if (len < 0)
			return len;
	}
	loc = make_data_loc(len, get_loc_offs(loc));
	memcpy(dest, &loc, sizeof(loc));
	return len;
}

// The counterpart of store_string for the size pass. The terminator is counted here as well, so
// the two passes agree on an unchanged string.
long string_size(const struct fetch_state *st, enum probe_fetch_op src, unsigned long addr)
{
	if (src == PROBE_OP_COMM || src == PROBE_OP_DATA) {
		const char *s = src == PROBE_OP_COMM ? current->comm : (const char *)addr;
		return (long)strlen(s) + 1;
	}
	return st->ops->strsize(addr);
}

// Narrowing through a typed variable keeps the low bytes on either byte order, and memcpy copes
// with unaligned slots.
void store_raw(void *dest, unsigned long val, unsigned int size)
{
	switch (size) {
	case 1: { u8 v = (u8)val; memcpy(dest, &v, 1); break; }
	case 2: { u16 v = (u16)val; memcpy(dest, &v, 2); break; }
	case 4: { u32 v = (u32)val; memcpy(dest, &v, 4); break; }
	default: { u64 v = val; memcpy(dest, &v, 8); break; }
	}
}

// The casts in the narrow cases matter, since shifts are done in int. 0xB4 << 3 is 0x5A0; cut to
// u8 it is 0xA0 and >> 5 gives 5, but uncut it would give 0x2D.
void apply_bitfield(const struct probe_fetch_insn *code, void *dest)
{
	switch (code->basesize) {
	case 1: { u8 v; memcpy(&v, dest, 1); v = (u8)((u8)(v << code->lshift) >> code->rshift); memcpy(dest, &v, 1); break; }
	case 2: { u16 v; memcpy(&v, dest, 2); v = (u16)((u16)(v << code->lshift) >> code->rshift); memcpy(dest, &v, 2); break; }
	case 4: { u32 v; memcpy(&v, dest, 4); v = (v << code->lshift) >> code->rshift; memcpy(dest, &v, 4); break; }
	default: { u64 v; memcpy(&v, dest, 8); v = (v << code->lshift) >> code->rshift; memcpy(dest, &v, 8); break; }
	}
}

// One argument: without dest the dynamic bytes it needs, else the dynamic bytes it stored
// (dest is its slot in the argument area); an error ends it.
long run_fetch_program(struct probe_fetch_insn *code, const struct fetch_state *st, void *dest)
{
	unsigned long val = 0, lval = 0;
	// Remembered because the task name and immediate text are copied directly, while other string
	// sources go through ops.
	enum probe_fetch_op src = code->op;
	int ret;
	switch (code->op) {
	case PROBE_OP_COMM:
		break;
	case PROBE_OP_DATA:
		val = (unsigned long)code->data;
		break;
	default:
		ret = st->ops->load(code, st->ctx, &val);
		if (ret)
			return ret;
	}
	code++;
	while (code->op == PROBE_OP_DEREF || code->op == PROBE_OP_USER_DEREF) {
		// lval keeps the address the value was read from; an array of strings steps on from there
		// to the next pointer.
		lval = val + (unsigned long)(long)code->offset;
		ret = st->ops->read(&val, lval, sizeof(val));
		if (ret)
			return ret;
		code++;
	}
	struct probe_fetch_insn *store = code;
	unsigned int count = 1;
	// Looks ahead for the element count, which sits behind the store or behind its bitfield.
	// Without one the loop runs once.
	if (store[1].op == PROBE_OP_ARRAY)
		count = store[1].param;
	else if (store[1].op == PROBE_OP_BITFIELD && store[2].op == PROBE_OP_ARRAY)
		count = store[2].param;
	long total = 0;
	u32 first = 0;
	// Saved before element 0 overwrites this word with its own length. With room 20 at offset 40
	// and a first string of 6 bytes, element 1 is given room 14 at offset 46.
	if (dest)
		memcpy(&first, dest, 4);
	for (unsigned int i = 0; i < count; i++) {
		if (i && is_string_store(store->op)) {
			// The next string pointer sits behind the previous one.
			lval += sizeof(unsigned long);
			ret = st->ops->read(&val, lval, sizeof(val));
			if (ret)
				return total ? total : ret;
		}
		unsigned long addr = val + (unsigned long)(long)store->offset;
		if (!dest) {
			// The size pass is meant for strings; other types have their fixed slots counted in
			// tp->size.
			if (!is_string_store(store->op))
				return -EILSEQ;
			long n = string_size(st, src, src == PROBE_OP_COMM || src == PROBE_OP_DATA ? val : addr);
			// An unreadable string adds nothing, and the remaining elements are still measured.
			if (n > 0)
				total += n;
			continue;
		}
		u8 *slot = (u8 *)dest + i * store->size;
		switch (store->op) {
		case PROBE_OP_STORE_RAW:
			store_raw(slot, val, store->size);
			break;
		case PROBE_OP_STORE_MEM:
		case PROBE_OP_STORE_USER_MEM:
			ret = st->ops->read(slot, addr + i * store->size, store->size);
			if (ret)
				return ret;
			break;
		case PROBE_OP_STORE_STRING:
		case PROBE_OP_STORE_USER_STRING: {
			if (i) {
				// This element's data starts where the last one's ended, with the room
				// the first was given less what was used.
				u32 next = make_data_loc((long)get_loc_len(first) - total, (long)get_loc_offs(first) + total);
				memcpy(slot, &next, 4);
			}
			long n = store_string(st, src, src == PROBE_OP_COMM || src == PROBE_OP_DATA ? val : addr, slot);
			// The failed element gets length 0, which prints as a fault, and the loop goes on
			// without using up any room.
			if (n < 0) {
				u32 loc;
				memcpy(&loc, slot, 4);
				loc = make_data_loc(0, get_loc_offs(loc));
				memcpy(slot, &loc, 4);
			} else {
				total += n;
			}
			break;
		}
		default:
			return -EILSEQ;
		}
		// Applied in place to each element, after its container has been stored.
		if (store[1].op == PROBE_OP_BITFIELD)
			apply_bitfield(&store[1], slot);
	}
	code = store + 1;
	if (code->op == PROBE_OP_BITFIELD)
		code++;
	if (code->op == PROBE_OP_ARRAY)
		code++;
	if (code->op != PROBE_OP_END)
		return -EILSEQ;
	return total;
}

} // namespace

// ---- The error log.

void probe_log_init(const char *subsystem, int argc, const char **argv)
{
	probe_log.subsystem = subsystem;
	probe_log.argc = argc;
	probe_log.argv = argv;
	probe_log.index = 0;
}

void probe_log_set_index(int index) { probe_log.index = index; }

void probe_log_clear(void) { memset(&probe_log, 0, sizeof(probe_log)); }

void probe_log_err(int offset, int err_type)
{
	// Without a command set by probe_log_init, or after probe_log_clear, errors are dropped
	// silently.
	if (!probe_log.argv)
		return;
	size_t len = 0;
	for (int i = 0; i < probe_log.argc; i++)
		len += strlen(probe_log.argv[i]) + 1;
	char *command = (char *)kzalloc(len + 1, GFP_KERNEL);
	if (!command)
		return;
	// The words are joined again with single spaces, and at finds the start of the current one.
	// For "p:ev", "do_x", "a=%zz" with index 2 and offset 2, at is 5 + 5 + 2 = 12, the "%".
	size_t pos = 0, at = 0;
	for (int i = 0; i < probe_log.argc; i++) {
		if (i == probe_log.index)
			at = pos;
		size_t n = strlen(probe_log.argv[i]);
		memcpy(command + pos, probe_log.argv[i], n);
		pos += n;
		command[pos++] = ' ';
	}
	// The space after the last word gives way to the terminator.
	if (pos)
		command[--pos] = '\0';
	// An index past the last word points at the end of the command, for something that is absent.
	if (probe_log.index >= probe_log.argc)
		at = pos;
	else
		at += (size_t)offset;
	// The position is passed as one byte, so a far one is held at 255 instead of wrapping to a
	// wrong early column.
	trace_log_error(nullptr, probe_log.subsystem, command, (const char **)probe_error_texts, (u8)err_type,
			(u8)(at > 255 ? 255 : at));
	kfree(command);
}

// ---- Names and arguments.

bool probe_is_reserved_name(const char *name)
{
	for (const char *r : reserved_field_names)
		if (!strcmp(r, name))
			return true;
	return false;
}

// Accepts "event" or "group/event". With a group, *pgroup points into buf, so buf must outlive its
// use and hold MAX_EVENT_NAME_LEN bytes. Without one *pgroup is untouched, and the caller's
// default stays.
int probe_parse_event_name(const char **pevent, const char **pgroup, char *buf, int offset)
{
	const char *event = *pevent;
	const char *slash = strchr(event, '/');
	if (slash) {
		if (slash == event) {
			probe_log_err(offset, TP_ERR_NO_GROUP_NAME);
			return -EINVAL;
		}
		if (slash - event + 1 > MAX_EVENT_NAME_LEN) {
			probe_log_err(offset, TP_ERR_GROUP_TOO_LONG);
			return -EINVAL;
		}
		memcpy(buf, event, (size_t)(slash - event));
		buf[slash - event] = '\0';
		if (!is_good_name(buf)) {
			probe_log_err(offset, TP_ERR_BAD_GROUP_NAME);
			return -EINVAL;
		}
		*pgroup = buf;
		*pevent = slash + 1;
		// Later errors concern the event part, so their position moves past the slash.
		offset += (int)(slash - event) + 1;
		event = *pevent;
	}
	size_t len = strlen(event);
	if (len == 0) {
		probe_log_err(offset, TP_ERR_NO_EVENT_NAME);
		return -EINVAL;
	}
	if (len > MAX_EVENT_NAME_LEN) {
		probe_log_err(offset, TP_ERR_EVENT_TOO_LONG);
		return -EINVAL;
	}
	if (!is_good_name(event)) {
		probe_log_err(offset, TP_ERR_BAD_EVENT_NAME);
		return -EINVAL;
	}
	return 0;
}

// Arguments must be parsed in order, with i equal to nr_args on entry: the duplicate check reads
// the names of all earlier ones, and each slot begins where the previous one ended.
int probe_parse_arg(struct probe_event_def *tp, int i, const char *arg, unsigned int flags)
{
	struct probe_arg_spec *parg = &tp->args[i];
	// Counted first, so that cleanup frees what a failure leaves.
	tp->nr_args++;
	const char *body = strchr(arg, '=');
	if (body) {
		if (body - arg > MAX_ARG_NAME_LEN) {
			probe_log_err(0, TP_ERR_ARG_NAME_TOO_LONG);
			return -EINVAL;
		}
		if (body == arg) {
			probe_log_err(0, TP_ERR_NO_ARG_NAME);
			return -EINVAL;
		}
		parg->name = kmemdup_nul(arg, (size_t)(body - arg), GFP_KERNEL);
		body++;
	} else {
		// An unnamed argument is named by its position, starting from "arg1".
		parg->name = kasprintf(GFP_KERNEL, "arg%d", i + 1);
		body = arg;
	}
	if (!parg->name)
		return -ENOMEM;
	if (!is_good_name(parg->name)) {
		probe_log_err(0, TP_ERR_BAD_ARG_NAME);
		return -EINVAL;
	}
	bool used = probe_is_reserved_name(parg->name);
	for (int j = 0; j < i && !used; j++)
		used = !strcmp(tp->args[j].name, parg->name);
	if (used) {
		probe_log_err(0, TP_ERR_USED_ARG_NAME);
		return -EINVAL;
	}
	// The offset passed on is where the expression starts in the word: 2 for "x=%di", 0 when no
	// name is given.
	return parse_probe_arg_body(body, &tp->size, parg, flags, (int)(body - arg));
}

// Works on a half-parsed argument too, as its unset pointers are null. The final memset makes a
// second call harmless.
void probe_arg_free(struct probe_arg_spec *arg)
{
	if (arg->code) {
		struct probe_fetch_insn *code = arg->code;
		while (code->op != PROBE_OP_END) {
			if (code->op == PROBE_OP_DATA || code->op == PROBE_OP_UNRESOLVED_SYMBOL)
				kfree(code->data);
			code++;
		}
	}
	kfree(arg->code);
	kfree(arg->name);
	kfree(arg->comm);
	kfree(arg->fmt);
	memset(arg, 0, sizeof(*arg));
}

// offset is where the argument area starts in the record; a->offset counts from there.
int probe_define_arg_fields(struct trace_event_call *event_call, size_t offset, struct probe_event_def *tp)
{
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg_spec *a = &tp->args[i];
		int size = (int)(a->type->size * (a->count ? a->count : 1));
		int ret = trace_define_field(event_call, a->fmt ? a->fmt : a->type->fmttype, a->name,
					     (int)(offset + a->offset), size, a->type->is_signed, FILTER_OTHER);
		if (ret)
			return ret;
	}
	return 0;
}

namespace {

__printf(4, 5) void fmt_put(char *buf, int len, int *pos, const char *fmt, ...)
{
	va_list args;
	// vsnprintf returns the length it would have needed, so pos grows the same way when measuring
	// with no buffer.
	va_start(args, fmt);
	*pos += vsnprintf(buf ? buf + *pos : nullptr, *pos < len ? (size_t)(len - *pos) : 0, fmt, args);
	va_end(args);
}

// The print format into buf (len bytes, 0 to measure): its length without the terminator.
int build_print_fmt(char *buf, int len, struct probe_event_def *tp, bool is_return)
{
	// Conversions are written first and their values in a second pass, and both must follow the
	// same order. One u32 argument n on an entry probe gives "(%lx) n=%u", REC->__probe_ip,
	// REC->n.
	int pos = 0;
#define put(...) fmt_put(buf, len, &pos, __VA_ARGS__)
	put("\"%s", is_return ? "(%lx <- %lx)" : "(%lx)");
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg_spec *a = &tp->args[i];
		put(" %s=", a->name);
		if (a->count) {
			put("{%s", a->type->fmt);
			for (unsigned int j = 1; j < a->count; j++)
				put(",%s", a->type->fmt);
			put("}");
		} else {
			put("%s", a->type->fmt);
		}
	}
	put("\", %s", is_return ? "REC->__probe_func, REC->__probe_ret_ip" : "REC->__probe_ip");
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg_spec *a = &tp->args[i];
		bool str = is_string_type(a->type);
		if (a->count) {
			for (unsigned int j = 0; j < a->count; j++)
				if (str)
					put(", __get_str(%s[%d])", a->name, (int)j);
				else
					put(", REC->%s[%d]", a->name, (int)j);
		} else if (str) {
			put(", __get_str(%s)", a->name);
		} else {
			put(", REC->%s", a->name);
		}
	}
#undef put
	return pos;
}

} // namespace

// One builder runs twice, first to measure and then to write, so the two lengths cannot drift
// apart.
int probe_set_print_fmt(struct probe_event_def *tp, bool is_return)
{
	int len = build_print_fmt(nullptr, 0, tp, is_return);
	char *fmt = (char *)kmalloc((size_t)len + 1, GFP_KERNEL);
	if (!fmt)
		return -ENOMEM;
	build_print_fmt(fmt, len + 1, tp, is_return);
	// The old format is released once the new one is complete; an allocation failure leaves the
	// event with the format it had.
	kfree(tp->event->call.print_fmt);
	tp->event->call.print_fmt = fmt;
	return 0;
}

// data is the argument area, while field is the base that string offsets count from. Returns -1 as
// soon as a value overflows the output.
int probe_print_args(struct trace_seq *s, struct probe_arg_spec *args, int nr_args, u8 *data, void *field)
{
	for (int i = 0; i < nr_args; i++) {
		struct probe_arg_spec *a = &args[i];
		trace_seq_printf(s, " %s=", a->name);
		if (!a->count) {
			if (!a->type->print(s, data + a->offset, field))
				return -1;
			continue;
		}
		trace_seq_putc(s, '{');
		u8 *p = data + a->offset;
		for (unsigned int j = 0; j < a->count; j++) {
			if (j)
				trace_seq_putc(s, ',');
			if (!a->type->print(s, p, field))
				return -1;
			p += a->type->size;
		}
		trace_seq_putc(s, '}');
	}
	return 0;
}

// Returns 0 for a match, else the 1-based position of the first difference. With 2 arguments
// against 3 the result is 3, the first one that has no partner.
int probe_compare_arg_types(struct probe_event_def *a, struct probe_event_def *b)
{
	if (a->nr_args < b->nr_args)
		return (int)a->nr_args + 1;
	if (a->nr_args > b->nr_args)
		return (int)b->nr_args + 1;
	for (unsigned int i = 0; i < a->nr_args; i++)
		if (a->args[i].type != b->args[i].type || a->args[i].count != b->args[i].count ||
		    strcmp(a->args[i].name, b->args[i].name))
			return (int)i + 1;
	return 0;
}

// Each word is compared with the full "name=text" form, so an argument created without a name
// matches as "arg1=%di". Fewer words than arguments match as a prefix, and no words match any
// probe.
bool probe_match_command_args(struct probe_event_def *tp, int argc, const char **argv)
{
	if ((int)tp->nr_args < argc)
		return false;
	// Sized for the longest name, the equals sign, the longest expression and the terminator.
	char buf[MAX_ARGSTR_LEN + MAX_ARG_NAME_LEN + 2];
	for (int i = 0; i < argc; i++) {
		snprintf(buf, sizeof(buf), "%s=%s", tp->args[i].name, tp->args[i].comm);
		if (strcmp(buf, argv[i]))
			return false;
	}
	return true;
}

// ---- Running the programs.

int probe_get_data_size(struct probe_event_def *tp, const struct probe_fetch_ops *ops, void *ctx)
{
	// No record exists yet. The null is not used, since a run without dest stores nothing.
	struct fetch_state st = { nullptr, ops, ctx };
	int total = 0;
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		if (!tp->args[i].dynamic)
			continue;
		long n = run_fetch_program(tp->args[i].code, &st, nullptr);
		if (n > 0)
			total += (int)n;
	}
	return total;
}

void probe_store_args(struct probe_event_def *tp, const struct probe_fetch_ops *ops, void *ctx, u8 *data, int base,
		      int dsize)
{
	// Stepping back by base gives the record start, which is what data locations are measured
	// from.
	struct fetch_state st = { data - base, ops, ctx };
	// The free dynamic area, as an offset from the record start, and the room left in it:
	// the bytes the size pass found (a string that grew since gets cut).
	int dyn = base + (int)tp->size;
	long room = dsize;
	for (unsigned int i = 0; i < tp->nr_args; i++) {
		struct probe_arg_spec *a = &tp->args[i];
		u8 *slot = data + a->offset;
		if (a->dynamic) {
			// Each argument is offered all the room that is left, and what it does not use goes to
			// the next. With base 16, size 8 and dsize 10, the first string starts at 24 with room
			// 10; if it takes 4, the next starts at 28 with 6.
			u32 loc = make_data_loc(room, dyn);
			memcpy(slot, &loc, 4);
		}
		long n = run_fetch_program(a->code, &st, slot);
		if (!a->dynamic)
			continue;
		if (n < 0) {
			// A failed program leaves a word of length 0 behind, so the offered room is not
			// mistaken for stored text.
			u32 loc = make_data_loc(0, dyn);
			memcpy(slot, &loc, 4);
		} else {
			dyn += (int)n;
			room -= n;
		}
	}
}

// ---- The event objects.

namespace {

// Frees the event with its field list, names and print format. It must run after the last probe
// has left, because probes hold plain pointers to it.
void probe_event_free(struct probe_event_shared *ev)
{
	struct list_head *head = &ev->class_.fields;
	while (!list_empty(head)) {
		struct ftrace_event_field *field = list_first_entry(head, struct ftrace_event_field, link);
		list_del(&field->link);
		kfree(field);
	}
	kfree(ev->call.name);
	kfree(ev->class_.system);
	kfree(ev->call.print_fmt);
	kfree(ev);
}

} // namespace

int probe_init(struct probe_event_def *tp, const char *event, const char *group, bool with_filter)
{
	if (!event || !group)
		return -EINVAL;
	size_t size = sizeof(struct probe_event_shared) + (with_filter ? 32 : 0);
	auto *ev = (struct probe_event_shared *)kzalloc(size, GFP_KERNEL);
	if (!ev)
		return -ENOMEM;
	INIT_LIST_HEAD(&ev->files);
	INIT_LIST_HEAD(&ev->probes);
	INIT_LIST_HEAD(&ev->class_.fields);
	INIT_LIST_HEAD(&tp->list);
	// The probe joins the list before the names are allocated, so that on failure probe_unlink
	// finds it as the last member and frees the whole event.
	list_add(&tp->list, &ev->probes);
	tp->event = ev;
	ev->call.class_ = &ev->class_;
	ev->call.name = kstrdup(event, GFP_KERNEL);
	ev->class_.system = kstrdup(group, GFP_KERNEL);
	if (!ev->call.name || !ev->class_.system) {
		probe_unlink(tp);
		return -ENOMEM;
	}
	return 0;
}

// Harmless when the probe has no event, so cleanup may follow a failed probe_init. Otherwise the
// last probe to leave frees the event.
void probe_unlink(struct probe_event_def *tp)
{
	struct probe_event_shared *ev = tp->event;
	if (!ev)
		return;
	list_del_init(&tp->list);
	if (list_empty(&ev->probes))
		probe_event_free(ev);
	tp->event = nullptr;
}

void probe_cleanup(struct probe_event_def *tp)
{
	for (unsigned int i = 0; i < tp->nr_args; i++)
		probe_arg_free(&tp->args[i]);
	tp->nr_args = 0;
	probe_unlink(tp);
}

// Moves a probe from its own event to that of another. It must be alone on its event, because
// unlinking then frees that event; with siblings the call gives -EBUSY.
int probe_append(struct probe_event_def *tp, struct probe_event_def *to)
{
	if (!list_is_singular(&tp->event->probes))
		return -EBUSY;
	probe_unlink(tp);
	tp->event = to->event;
	list_add_tail(&tp->list, &to->event->probes);
	return 0;
}

int probe_register_event_call(struct probe_event_def *tp)
{
	struct trace_event_call *call = probe_event_call(tp);
	struct trace_event_call *other;
	// The group and event name together must be unique; the same event name in another group is
	// accepted.
	list_for_each_entry(other, &event_call_list, list) {
		const char *name = trace_event_name(other);
		if (name && other->class_ && other->class_->system && !strcmp(name, call->name) &&
		    !strcmp(other->class_->system, probe_group_name(tp)))
			return -EEXIST;
	}
	call->event.funcs = &tp->event->funcs;
	if (!register_trace_event(&call->event))
		return -ENODEV;
	int ret = trace_add_event_call(call);
	// Undoes the first registration, so a failed call leaves nothing registered.
	if (ret)
		unregister_trace_event(&call->event);
	return ret;
}

int probe_add_file(struct probe_event_def *tp, struct trace_event_file *file)
{
	auto *link = (struct probe_file_link *)kmalloc(sizeof(struct probe_file_link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	link->file = file;
	INIT_LIST_HEAD(&link->list);
	// The link is filled in before it is published, since handlers may walk the list at the same
	// moment.
	list_add_tail_rcu(&link->list, &tp->event->files);
	tp->event->flags |= TP_FLAG_TRACE;
	return 0;
}

struct probe_file_link *probe_get_file_link(struct probe_event_def *tp, struct trace_event_file *file)
{
	struct probe_file_link *link;
	list_for_each_entry(link, &tp->event->files, list)
		if (link->file == file)
			return link;
	return nullptr;
}

int probe_remove_file(struct probe_event_def *tp, struct trace_event_file *file)
{
	struct probe_file_link *link = probe_get_file_link(tp, file);
	if (!link)
		return -ENOENT;
	// Unlinked first, then a wait for the handlers that may still hold it, then freed. Freeing
	// before the wait would pull the link from under a running handler.
	list_del_rcu(&link->list);
	// Handlers walk the list under RCU.
	synchronize_rcu();
	kfree(link);
	// The trace flag stays set while at least one other file is attached.
	if (list_empty(&tp->event->files))
		tp->event->flags &= ~TP_FLAG_TRACE;
	return 0;
}
