// Event filters: an expression over an event's fields, compiled once into a flat branch
// program that a record is run through without recursion, locks or allocation, so that it
// may be evaluated in any context a tracepoint fires in.
#include "trace_events_filter.h"

#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/errno.h>
#include <ombri/glob.h>
#include <ombri/kstrtox.h>
#include <ombri/rcupdate.h>
#include <ombri/sched.h>
#include <ombri/slab.h>
#include <ombri/smp.h>
#include <ombri/string.h>
#include <ombri/trace_seq.h>

// Turns a filter expression for one trace event into a flat array of steps and runs records
// through it. A first pass over the text checks quotes and parentheses and sizes the buffers; a
// second parses the comparisons, picks their evaluators and links the branches; the finished
// program is then published through RCU. Matching starts at step 0 and moves forward until a step
// without a term gives the verdict. The apply functions swap filters on one event or across a
// system, and wait for running probes before freeing event filters they replace.
extern "C" struct trace_event_call event_function;

// Indexed by the FILT_ERR_ values below, so both must keep the same order: code 9 picks "Field not
// found".
const char *const filter_error_texts[] = {
	"No error",
	"Invalid operator",
	"Too many '('",
	"Too few '('",
	"Missing matching quote",
	"Operand too long",
	"Expecting string field",
	"Expecting numeric field",
	"Illegal operation for field type",
	"Field not found",
	"Illegal integer value",
	"Couldn't find or set field in one of a subsystem's events",
	"Too many terms in predicate expression",
	"Meaningless filter expression",
	"Only 'ip' field is supported for function trace",
	"Invalid value (did you forget quotes)?",
	"Error",
	"No filter found",
	nullptr,
};

namespace {

// The parser takes the first operator whose text starts the input, so a longer one must precede
// its own prefix: with "<" ahead of "<=", the input "<=5" would leave "=5" as the operand.
enum filter_op { OP_GLOB, OP_NE, OP_EQ, OP_LE, OP_LT, OP_GE, OP_GT, OP_BAND, OP_COUNT };
const char *const op_texts[OP_COUNT] = { "~", "!=", "==", "<=", "<", ">=", ">", "&" };

enum {
	FILT_ERR_INVALID_OP = 1,
	FILT_ERR_TOO_MANY_OPEN = 2,
	FILT_ERR_TOO_MANY_CLOSE = 3,
	FILT_ERR_MISSING_QUOTE = 4,
	FILT_ERR_OPERAND_TOO_LONG = 5,
	FILT_ERR_EXPECT_STRING = 6,
	FILT_ERR_EXPECT_DIGIT = 7,
	FILT_ERR_ILLEGAL_FIELD_OP = 8,
	FILT_ERR_FIELD_NOT_FOUND = 9,
	FILT_ERR_ILLEGAL_INTVAL = 10,
	FILT_ERR_BAD_SUBSYS_FILTER = 11,
	FILT_ERR_TOO_MANY_PREDS = 12,
	FILT_ERR_MEANINGLESS = 13,
	FILT_ERR_IP_FIELD_ONLY = 14,
	FILT_ERR_INVALID_VALUE = 15,
	FILT_ERR_ERRNO = 16,
	FILT_ERR_NO_FILTER = 17,
};

void parse_error(struct filter_error *pe, int code, int pos)
{
	pe->code = code;
	pe->pos = pos;
}

// ---- Matching strings.

int pattern_match_whole(const char *str, struct filter_pattern *p, int len)
{
	if (len)
		return strncmp(str, p->text, (size_t)len) == 0;
	return strcmp(str, p->text) == 0;
}

int pattern_match_prefix(const char *str, struct filter_pattern *p, int len)
{
	// A field shorter than the prefix cannot hold it, and comparing p->len characters could run
	// past its end.
	if (len && len < p->len)
		return 0;
	return strncmp(str, p->text, (size_t)p->len) == 0;
}

int pattern_match_infix(const char *str, struct filter_pattern *p, int len)
{
	if (len)
		return strnstr(str, p->text, (size_t)len) != nullptr;
	return strstr(str, p->text) != nullptr;
}

// The end is where the string ends, not where its field does: a name shorter than its
// fixed-size field still ends in its own last characters.
int pattern_match_suffix(const char *str, struct filter_pattern *p, int len)
{
	int l = len ? (int)strnlen(str, (size_t)len) : (int)strlen(str);
	if (l < p->len)
		return 0;
	// For "*ker" on a 16-byte field holding "kworker", l is 7 and the three bytes from index 4 are
	// compared.
	return memcmp(str + l - p->len, p->text, (size_t)p->len) == 0;
}

int pattern_match_glob(const char *str, struct filter_pattern *p, int len) { return glob_match(p->text, str); }

// Chooses the matcher from where the wildcards stand, then strips the stars that matcher implies.
// Under ~, "abc*" becomes the prefix "abc", "*abc" a suffix and "*abc*" an infix; a star
// elsewhere, or one of [ ? \, leaves the text whole for glob_match. Needs op and text to be set
// already.
void filter_prepare_pattern(struct filter_term *term)
{
	struct filter_pattern *p = &term->pattern;
	p->len = (int)strlen(p->text);
	// == and != take the text literally, and negate must keep what the parser set for !=.
	if (term->op != OP_GLOB) {
		p->match = pattern_match_whole;
		return;
	}
	term->negate = 0;
	// A leading '!' inverts a glob. Moving p->len bytes brings the terminator along.
	if (p->text[0] == '!') {
		term->negate = 1;
		memmove(p->text, p->text + 1, (size_t)p->len);
		p->len--;
	}
	enum { WHOLE, PREFIX, SUFFIX, INFIX, GLOB } kind = WHOLE;
	// Text that starts with a digit is not scanned, so "1*" matches as those two characters.
	if (!isdigit((unsigned char)p->text[0])) {
		for (int i = 0; i < p->len; i++) {
			char c = p->text[i];
			if (c == '*') {
				if (i == 0) {
					kind = SUFFIX;
				} else if (i == p->len - 1) {
					p->text[i] = '\0';
					kind = kind == SUFFIX ? INFIX : PREFIX;
					break;
				} else {
					kind = GLOB;
					break;
				}
			} else if (strchr("[?\\", c)) {
				kind = GLOB;
				break;
			}
		}
	}
	// Only a leading star can be left, as a trailing one was cut in the loop. A lone "*" becomes
	// the empty suffix, which matches any string.
	if (kind != GLOB && p->text[0] == '*')
		memmove(p->text, p->text + 1, strlen(p->text));
	p->len = (int)strlen(p->text);
	switch (kind) {
	case WHOLE: p->match = pattern_match_whole; break;
	case PREFIX: p->match = pattern_match_prefix; break;
	case SUFFIX: p->match = pattern_match_suffix; break;
	case INFIX: p->match = pattern_match_infix; break;
	case GLOB: p->match = pattern_match_glob; break;
	}
}

// ---- Evaluators.

char *field_at(struct filter_term *t, void *rec) { return (char *)rec + t->offset; }

// Serves the function event, whose operand is stored but not compared; the result is 0 whatever
// the operator.
int term_never(struct filter_term *t, void *rec) { return 0; }

// Tests the name of the running task; nothing is read from rec.
int term_task_name(struct filter_term *t, void *rec)
{
	return t->pattern.match(current->comm, &t->pattern, TASK_COMM_LEN) ^ t->negate;
}

int term_fixed_string(struct filter_term *t, void *rec)
{
	return t->pattern.match(field_at(t, rec), &t->pattern, t->pattern.field_len) ^ t->negate;
}

int term_dynamic_string(struct filter_term *t, void *rec)
{
	// The field holds a descriptor: the low 16 bits are the string's offset from the start of the
	// record, the high 16 its length. 0x00080020 means 8 bytes at rec + 32.
	u32 loc = *(u32 *)field_at(t, rec);
	const char *str = (const char *)rec + (loc & 0xffff);
	return t->pattern.match(str, &t->pattern, (int)(loc >> 16)) ^ t->negate;
}

int term_string_pointer(struct filter_term *t, void *rec)
{
	const char *str = *(const char **)field_at(t, rec);
	// A null pointer matches no text, so == fails and != passes.
	if (!str)
		return t->negate;
	// The length includes the terminator, so that a recorded "ab" differs from the pattern "abc"
	// at its third byte.
	return t->pattern.match(str, &t->pattern, (int)strlen(str) + 1) ^ t->negate;
}

// Compares the CPU the probe runs on. Each ordering operator and != is handled outright, so negate
// is not used; & gives 0.
int term_cpu(struct filter_term *t, void *rec)
{
	int cpu = (int)raw_smp_processor_id(), v = (int)t->value;
	switch (t->op) {
	case OP_NE: return cpu != v;
	case OP_EQ: return cpu == v;
	case OP_LE: return cpu <= v;
	case OP_LT: return cpu < v;
	case OP_GE: return cpu >= v;
	case OP_GT: return cpu > v;
	default: return 0;
	}
}

// Unsigned types serve signed fields too, since equality depends only on the bits. For a one-byte
// field, -1 is held as 64 one bits, cut to 0xff here, and equals a recorded 0xff.
template <typename T> int term_equal(struct filter_term *t, void *rec)
{
	T v;
	memcpy(&v, field_at(t, rec), sizeof(v));
	return (v == (T)t->value) ^ t->negate;
}

// Signedness matters for order: the byte 0xff is below 1 as s8 but above it as u8.
template <typename T, int OP> int term_compare(struct filter_term *t, void *rec)
{
	T v, val = (T)t->value;
	memcpy(&v, field_at(t, rec), sizeof(v));
	switch (OP) {
	case OP_LE: return v <= val;
	case OP_LT: return v < val;
	case OP_GE: return v >= val;
	case OP_GT: return v > val;
	// Results must be exactly 0 or 1, because filter_match_preds compares them with branch_on. A
	// raw 6 & 4 gives 4, which would equal neither.
	default: return (v & val) != 0;
	}
}

template <typename T> filter_eval_fn compare_of(int op)
{
	switch (op) {
	case OP_LE: return term_compare<T, OP_LE>;
	case OP_LT: return term_compare<T, OP_LT>;
	case OP_GE: return term_compare<T, OP_GE>;
	case OP_GT: return term_compare<T, OP_GT>;
	case OP_BAND: return term_compare<T, OP_BAND>;
	default: return nullptr;
	}
}

// By operator, width and signedness; none for other widths.
filter_eval_fn filter_pick_comparison(int op, int size, int is_signed)
{
	if (op == OP_EQ || op == OP_NE) {
		switch (size) {
		case 8: return term_equal<u64>;
		case 4: return term_equal<u32>;
		case 2: return term_equal<u16>;
		case 1: return term_equal<u8>;
		default: return nullptr;
		}
	}
	switch (size) {
	case 8: return is_signed ? compare_of<s64>(op) : compare_of<u64>(op);
	case 4: return is_signed ? compare_of<s32>(op) : compare_of<u32>(op);
	case 2: return is_signed ? compare_of<s16>(op) : compare_of<u16>(op);
	case 1: return is_signed ? compare_of<s8>(op) : compare_of<u8>(op);
	default: return nullptr;
	}
}

bool is_string_field(struct ftrace_event_field *field)
{
	switch (field->filter_type) {
	case FILTER_STATIC_STRING:
	case FILTER_DYN_STRING:
	case FILTER_PTR_STRING:
	case FILTER_COMM:
		return true;
	default:
		return false;
	}
}

bool name_char(char c) { return isalnum((unsigned char)c) || c == '_'; }

// One comparison starting at str: the characters it takes, or a negative error with the
// position (pos + offset) in pe.
int filter_parse_term(const char *str, struct trace_event_call *call, int pos, struct filter_error *pe,
		      struct filter_term **out)
{
	int i = 0;
	while (isspace((unsigned char)str[i]))
		i++;
	int s = i;
	while (name_char(str[i]))
		i++;
	int len = i - s;
	// Nothing here can start a name, such as the ')' of the empty group in "a==1 && ()".
	if (!len)
		return -1;
	char name[128];
	if (len >= (int)sizeof(name)) {
		parse_error(pe, FILT_ERR_FIELD_NOT_FOUND, pos + i);
		return -EINVAL;
	}
	memcpy(name, str + s, (size_t)len);
	name[len] = '\0';
	struct ftrace_event_field *field = event_field_find(call, name);
	if (!field) {
		parse_error(pe, FILT_ERR_FIELD_NOT_FOUND, pos + i);
		return -EINVAL;
	}
	while (isspace((unsigned char)str[i]))
		i++;
	int op;
	for (op = 0; op < OP_COUNT; op++)
		if (!strncmp(str + i, op_texts[op], strlen(op_texts[op])))
			break;
	if (op == OP_COUNT) {
		parse_error(pe, FILT_ERR_INVALID_OP, pos + i);
		return -EINVAL;
	}
	i += (int)strlen(op_texts[op]);
	while (isspace((unsigned char)str[i]))
		i++;
	s = i;

	auto *term = (struct filter_term *)kzalloc(sizeof(struct filter_term), GFP_KERNEL);
	if (!term)
		return -ENOMEM;
	term->field = field;
	term->offset = field->offset;
	term->op = op;

	// The function event accepts only ip, and its operand may go unquoted: it then runs up to ')',
	// '&' or '|', trailing spaces included.
	if (call == &event_function) {
		if (strcmp(field->name, "ip")) {
			parse_error(pe, FILT_ERR_IP_FIELD_ONLY, pos + i);
			goto err;
		}
		term->evaluate = term_never;
		int end;
		if (str[i] == '\'' || str[i] == '"') {
			char q = str[i];
			s = ++i;
			while (str[i] && str[i] != q)
				i++;
			end = i;
			if (str[i])
				i++;
		} else {
			while (str[i] && !strchr(")&|", str[i]))
				i++;
			end = i;
		}
		if (end - s >= MAX_FILTER_STR_VAL) {
			parse_error(pe, FILT_ERR_OPERAND_TOO_LONG, pos + i);
			goto err;
		}
		memcpy(term->pattern.text, str + s, (size_t)(end - s));
		term->pattern.text[end - s] = '\0';
		term->pattern.len = end - s;
	} else if (str[i] == '\'' || str[i] == '"') {
		char q = str[i];
		// != on a string is == with the result flipped; ~ takes its negation from a leading '!' in
		// filter_prepare_pattern.
		if (op == OP_NE)
			term->negate = 1;
		else if (op != OP_GLOB && op != OP_EQ) {
			parse_error(pe, FILT_ERR_ILLEGAL_FIELD_OP, pos + i);
			goto err;
		}
		if (!is_string_field(field)) {
			parse_error(pe, FILT_ERR_EXPECT_DIGIT, pos + i);
			goto err;
		}
		s = ++i;
		while (str[i] && str[i] != q)
			i++;
		if (!str[i]) {
			parse_error(pe, FILT_ERR_MISSING_QUOTE, pos + i);
			goto err;
		}
		if (i - s >= MAX_FILTER_STR_VAL) {
			parse_error(pe, FILT_ERR_OPERAND_TOO_LONG, pos + i);
			goto err;
		}
		memcpy(term->pattern.text, str + s, (size_t)(i - s));
		term->pattern.text[i - s] = '\0';
		i++;
		// Must follow the copy, as the matcher is chosen from the text.
		filter_prepare_pattern(term);
		switch (field->filter_type) {
		case FILTER_STATIC_STRING:
			term->evaluate = term_fixed_string;
			// Only fixed-size fields need this; the other evaluators get their length when they
			// run.
			term->pattern.field_len = field->size;
			break;
		case FILTER_DYN_STRING: term->evaluate = term_dynamic_string; break;
		case FILTER_COMM: term->evaluate = term_task_name; break;
		default: term->evaluate = term_string_pointer; break;
		}
	} else if (isdigit((unsigned char)str[i]) || str[i] == '-') {
		if (is_string_field(field)) {
			parse_error(pe, FILT_ERR_EXPECT_STRING, pos + i);
			goto err;
		}
		if (op == OP_GLOB) {
			parse_error(pe, FILT_ERR_ILLEGAL_FIELD_OP, pos + i);
			goto err;
		}
		if (str[i] == '-')
			i++;
		// Letters are taken too, so "0x1f" is read whole, and "12ab" reaches the conversion as one
		// word and is refused.
		while (isalnum((unsigned char)str[i]))
			i++;
		char num[24];
		if (i - s >= (int)sizeof(num)) {
			parse_error(pe, FILT_ERR_OPERAND_TOO_LONG, pos + i);
			goto err;
		}
		memcpy(num, str + s, (size_t)(i - s));
		num[i - s] = '\0';
		int ret;
		// Base 0 accepts decimal, hexadecimal and octal. A negative value is stored as its 64-bit
		// pattern and cut back to the field's width by the evaluator; for an unsigned field,
		// kstrtoull refuses the minus sign.
		if (field->is_signed) {
			long long v;
			ret = kstrtoll(num, 0, &v);
			term->value = (u64)v;
		} else {
			unsigned long long v;
			ret = kstrtoull(num, 0, &v);
			term->value = v;
		}
		if (ret) {
			parse_error(pe, FILT_ERR_ILLEGAL_INTVAL, pos + s);
			goto err;
		}
		if (field->filter_type == FILTER_CPU) {
			term->evaluate = term_cpu;
		} else {
			term->evaluate = filter_pick_comparison(op, field->size, field->is_signed);
			// A field of another width has nothing to compare it with.
			if (!term->evaluate) {
				parse_error(pe, FILT_ERR_ILLEGAL_FIELD_OP, pos + s);
				goto err;
			}
			// term_equal serves both == and !=, and this flag tells them apart.
			if (op == OP_NE)
				term->negate = 1;
		}
	} else {
		parse_error(pe, FILT_ERR_INVALID_VALUE, pos + i);
		goto err;
	}
	*out = term;
	return i;
err:
	kfree(term);
	return -EINVAL;
}

// The counting pass: the deepest nesting and an upper bound of the terms, or an error.
int filter_count_terms(const char *str, int *max_open, int *terms, struct filter_error *pe)
{
	// open starts at 1 for the level outside all parentheses, so max is the stack depth
	// filter_compile needs: "((a==1))" gives 3.
	int open = 1, max = 1, n = 0, last_quote = 0;
	char quote = 0;
	bool is_term = false;
	int i;
	for (i = 0; str[i]; i++) {
		char c = str[i];
		if (isspace((unsigned char)c))
			continue;
		if (quote) {
			if (c == quote)
				quote = 0;
			continue;
		}
		switch (c) {
		case '\'':
		case '"':
			quote = c;
			last_quote = i;
			break;
		case '|':
		case '&':
			// The first character of a pair ends a term; the second, having no twin after it,
			// starts the next. A '(' then ends that one too, so "a==1 && (b==2)" counts 3 for its
			// two terms.
			if (str[i + 1] == c) {
				is_term = false;
				continue;
			}
			break;
		case '(':
			is_term = false;
			if (++open > max)
				max = open;
			continue;
		case ')':
			is_term = false;
			if (open == 1) {
				parse_error(pe, FILT_ERR_TOO_MANY_CLOSE, i);
				return -1;
			}
			open--;
			continue;
		}
		if (!is_term) {
			n++;
			is_term = true;
		}
	}
	if (quote) {
		parse_error(pe, FILT_ERR_MISSING_QUOTE, last_quote);
		return -3;
	}
	// Walks back to the last unmatched '('. Each ')' raises level and its partner lowers it, so a
	// '(' met at the starting level has no partner. In "(a==1) && (b==2" that is the one at
	// position 10.
	if (open != 1) {
		int level = open;
		quote = 0;
		for (i = (int)strlen(str) - 1; i > 0; i--) {
			char c = str[i];
			if (quote) {
				if (c == quote)
					quote = 0;
				continue;
			}
			switch (c) {
			case '\'':
			case '"':
				quote = c;
				break;
			case '(':
				if (level == open) {
					parse_error(pe, FILT_ERR_TOO_MANY_OPEN, i);
					return -2;
				}
				level--;
				break;
			case ')':
				level++;
				break;
			}
		}
		// The scan stops short of index 0, so the first character is the only candidate left.
		parse_error(pe, FILT_ERR_TOO_MANY_OPEN, 0);
		return -2;
	}
	if (!n)
		return -EINVAL;
	*max_open = max;
	*terms = n;
	return 0;
}

void program_free(struct filter_step *prog)
{
	if (!prog)
		return;
	// The first step without a term ends the list. The array is zeroed when allocated, so this
	// also frees a program abandoned halfway.
	for (int i = 0; prog[i].term; i++)
		kfree(prog[i].term);
	kfree(prog);
}

// State of one parenthesis level: whether it is inverted, and which operators still wait for their
// right side.
enum { STACK_INVERT = 1, STACK_AND = 2, STACK_OR = 4 };

// During the parse, the target of the newest term k links back to an earlier term t whose branch
// is still open. This closes that branch: t jumps past k when its result is v, and k inherits t's
// own link, so that an operator outside a group finds the term before the group.
void update_branch(struct filter_step *prog, int k, int v)
{
	int t = prog[k].target;
	int s = prog[t].target;
	prog[t].branch_on = v;
	prog[t].target = k;
	prog[k].target = s;
}

// The parse links the branches, a backward pass shortens jumps and a last pass applies negation.
// In "a && b || c", a gets branch_on 0 and target 1, so a false a goes on to c; b gets branch_on 1
// and target 2, so a true b skips c and lands on the accepting step 3. On failure the terms built
// so far are freed.
struct filter_step *filter_compile(const char *str, struct trace_event_call *call, int max_open, int terms,
				   struct filter_error *pe, int *result)
{
	int *stack = (int *)kmalloc_array((size_t)max_open, sizeof(int), GFP_KERNEL);
	if (!stack) {
		*result = -ENOMEM;
		return nullptr;
	}
	// The two extra steps hold the verdicts.
	auto *prog = (struct filter_step *)kcalloc((size_t)terms + 2, sizeof(struct filter_step), GFP_KERNEL);
	auto *inversion = (char *)kmalloc((size_t)terms + 2, GFP_KERNEL);
	int top = 0, invert = 0, n = 0, ret = -ENOMEM;
	// An "&&" or "||" with no term after it would leave a branch with no target.
	bool dangling = false;
	const char *p = str;
	stack[0] = 0;
	if (!prog || !inversion) {
		parse_error(pe, -ENOMEM, 0);
		goto fail;
	}
	for (;;) {
		while (isspace((unsigned char)*p))
			p++;
		if (!*p)
			break;
		if (*p == '(') {
			if (top + 1 >= max_open) {
				ret = -EINVAL;
				goto fail;
			}
			// The group inherits the negation in force, so each term inside "!( )" is marked as
			// inverted unless it has a '!' of its own.
			stack[++top] = invert;
			p++;
			continue;
		}
		if (*p == '!' && p[1] != '=' && p[1] != '~') {
			invert = !invert;
			p++;
			continue;
		}
		if (n >= terms + 2) {
			parse_error(pe, FILT_ERR_TOO_MANY_PREDS, (int)(p - str));
			ret = -EINVAL;
			goto fail;
		}
		inversion[n] = (char)invert;
		prog[n].target = n - 1;
		struct filter_term *term = nullptr;
		int len = filter_parse_term(p, call, (int)(p - str) + 1, pe, &term);
		if (len < 0) {
			ret = len;
			goto fail;
		}
		prog[n].term = term;
		p += len;
		n++;
		ret = -1;
		dangling = false;
		// Handles what follows a term. A pending && is closed at any token, but a pending || is
		// left waiting when another && comes, which gives && its higher precedence. A ')' drops
		// one level and loops again, so an operator waiting outside is then closed with the
		// group's last term.
		for (;;) {
			while (isspace((unsigned char)*p))
				p++;
			char c = *p;
			if (c == ')') {
				p++;
			} else if ((c == '&' || c == '|') && p[1] == c) {
				p += 2;
			} else if (c) {
				parse_error(pe, FILT_ERR_TOO_MANY_PREDS, (int)(p - str));
				ret = -EINVAL;
				goto fail;
			}
			// The '!' before a single term or group ends with it; what remains is the negation of
			// the enclosing level.
			invert = stack[top] & STACK_INVERT;
			// && leaves early when its left side is false, || when it is true. Inside an inverted
			// group the value is flipped here, and the last pass flips it back: for "!(a && b)" a
			// gets 1 here and ends up branching on 0, to the accepting step.
			if (stack[top] & STACK_AND) {
				update_branch(prog, n - 1, invert);
				stack[top] &= ~STACK_AND;
			}
			if (c == '&') {
				stack[top] |= STACK_AND;
				dangling = true;
				break;
			}
			if (stack[top] & STACK_OR) {
				update_branch(prog, n - 1, !invert);
				stack[top] &= ~STACK_OR;
			}
			if (c == '|') {
				stack[top] |= STACK_OR;
				dangling = true;
				break;
			}
			if (!c)
				goto done;
			if (top == 0) {
				parse_error(pe, FILT_ERR_TOO_MANY_CLOSE, (int)(p - str));
				ret = -1;
				goto fail;
			}
			top--;
		}
	}
	if (dangling) {
		parse_error(pe, FILT_ERR_MEANINGLESS, (int)(p - str));
		ret = -EINVAL;
		goto fail;
	}
done:
	if (top > 0) {
		parse_error(pe, FILT_ERR_TOO_MANY_OPEN, (int)(p - str));
		ret = -1;
		goto fail;
	}
	if (!n) {
		parse_error(pe, FILT_ERR_NO_FILTER, (int)(p - str));
		ret = -EINVAL;
		goto fail;
	}
	// When the last term holds, control falls through to step n, verdict 1; when it fails, it
	// branches past n to n + 1, verdict 0.
	prog[n].target = 1;
	prog[n + 1].target = 0;
	prog[n - 1].target = n;
	prog[n - 1].branch_on = 0;
	// If the target term would itself branch on the same value, its jump can be taken directly.
	// Going backwards means later targets are already final. In "a && b", a moves from target 1 to
	// 2, so a false a lands straight on step 3, verdict 0.
	for (int i = n - 2; i >= 0; i--) {
		int t = prog[i].target;
		if (prog[i].branch_on == prog[t].branch_on)
			prog[i].target = prog[t].target;
	}
	// Negation comes last because the pass above compares the values without it. Targets must lie
	// ahead, or matching could loop forever.
	for (int i = 0; i < n; i++) {
		prog[i].branch_on ^= inversion[i];
		if (WARN_ON(prog[i].target <= i)) {
			ret = -EINVAL;
			goto fail;
		}
	}
	kfree(stack);
	kfree(inversion);
	*result = 0;
	return prog;
fail:
	kfree(stack);
	kfree(inversion);
	program_free(prog);
	*result = ret;
	return nullptr;
}

// Replaces the kept text with the expression, a caret and the message, so that printing the filter
// shows the error. If memory runs out, the plain expression stays.
void filter_report_error(struct trace_array *tr, struct event_filter *filter, struct filter_error *pe)
{
	if (!filter->text)
		return;
	struct trace_seq *s = (struct trace_seq *)kmalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return;
	trace_seq_init(s);
	int len = (int)strlen(filter->text);
	trace_seq_puts(s, filter->text);
	if (pe->code > 0) {
		int w = pe->pos < len ? pe->pos : len;
		if (w)
			w++;
		trace_seq_printf(s, "\n%*s", w, "^");
		trace_seq_printf(s, "\nparse_error: %s\n", filter_error_texts[pe->code]);
	} else {
		trace_seq_printf(s, "\nError: (%d)\n", pe->code);
	}
	trace_seq_putc(s, '\0');
	char *text = kstrdup(s->buffer, GFP_KERNEL);
	if (text) {
		kfree(filter->text);
		filter->text = text;
	}
	kfree(s);
}

// The log takes an index into the texts, so a code that is not positive is logged as the general
// "Error" entry.
void filter_log_error(struct trace_array *tr, const char *expr, struct filter_error *pe)
{
	if (pe->code > 0)
		trace_log_error(tr, "event filter parse error", expr, (const char **)filter_error_texts, (u8)pe->code,
				(u8)pe->pos);
	else
		trace_log_error(tr, "event filter parse error", expr, (const char **)filter_error_texts,
				FILT_ERR_ERRNO, 0);
}

// Compiles text into filter (which has no program yet): 0 or the error, with pe set.
int filter_build(struct event_filter *filter, struct trace_event_call *call, const char *text,
		 struct filter_error *pe)
{
	int max_open, terms;
	int ret = filter_count_terms(text, &max_open, &terms, pe);
	if (ret)
		return ret;
	struct filter_step *prog = filter_compile(text, call, max_open, terms, pe, &ret);
	if (!prog)
		return ret;
	rcu_assign_pointer(filter->prog, prog);
	return 0;
}

// Acts only when the flag changes, which keeps get and put paired. The get comes before the flag
// is set and the put after it is cleared.
void set_filtered(struct trace_event_file *file, bool on)
{
	bool was = test_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
	if (on == was)
		return;
	if (on) {
		trace_buffered_events_get();
		set_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
	} else {
		clear_bit(EVENT_FILE_FL_FILTERED_BIT, &file->flags);
		trace_buffered_events_put();
	}
}

bool is_clear_text(const char *text) { return !strcmp(text, "0"); }

// Cuts trailing space in place and returns a pointer into s, which may not be the start of the
// caller's buffer.
char *trim(char *s)
{
	while (isspace((unsigned char)*s))
		s++;
	size_t n = strlen(s);
	while (n && isspace((unsigned char)s[n - 1]))
		s[--n] = '\0';
	return s;
}

} // namespace

// Returns 1 to let the record through. A missing filter, or one without a program as after a
// failed compile, passes everything. The caller must stay under RCU protection until this returns.
int filter_match_preds(struct event_filter *filter, void *rec)
{
	if (!filter)
		return 1;
	struct filter_step *prog = rcu_dereference(filter->prog);
	if (!prog)
		return 1;
	int i = 0;
	for (; prog[i].term; i++) {
		struct filter_term *t = prog[i].term;
		// The loop's i++ also runs after a branch, which is why targets name the step before the
		// landing place.
		if (t->evaluate(t, rec) == prog[i].branch_on)
			i = prog[i].target;
	}
	return prog[i].target;
}

// Frees at once: a filter that probes could reach must first be unhooked and waited out with
// tracepoint_synchronize_unregister.
void event_filter_free(struct event_filter *filter)
{
	if (!filter)
		return;
	program_free(filter->prog);
	kfree(filter->text);
	kfree(filter);
}

// With keep_text, a copy of the expression is kept, and a failure is written into it and logged;
// without it, only the return value tells.
int event_filter_create(struct trace_array *tr, struct trace_event_call *call, const char *text, bool keep_text,
			struct event_filter **out)
{
	if (WARN_ON(*out))
		*out = nullptr;
	auto *filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
	if (!filter)
		return -ENOMEM;
	*out = filter;
	if (keep_text) {
		filter->text = kstrdup(text, GFP_KERNEL);
		if (!filter->text)
			return -ENOMEM;
	}
	struct filter_error pe = {};
	int ret = filter_build(filter, call, text, &pe);
	if (ret && keep_text) {
		filter_report_error(tr, filter, &pe);
		filter_log_error(tr, text, &pe);
	}
	return ret;
}

// Trims text in place; "0" removes the filter. If not even the new filter structure can be
// allocated, the old one stays in force.
int event_filter_apply(struct trace_event_file *file, char *text)
{
	text = trim(text);
	struct event_filter *old = file->filter;
	if (is_clear_text(text)) {
		set_filtered(file, false);
		if (!old)
			return 0;
		rcu_assign_pointer(file->filter, nullptr);
		tracepoint_synchronize_unregister();
		event_filter_free(old);
		return 0;
	}
	struct event_filter *filter = nullptr;
	int ret = event_filter_create(file->tr, file->event_call, text, true, &filter);
	if (filter) {
		// A filter that did not compile stays attached for its report, but out of use.
		if (ret)
			set_filtered(file, false);
		rcu_assign_pointer(file->filter, filter);
		// The flag goes up after the pointer is published, so a file newly marked as filtered
		// already has its program.
		if (!ret)
			set_filtered(file, true);
		if (old) {
			tracepoint_synchronize_unregister();
			event_filter_free(old);
		}
	}
	return ret;
}

// Gives each event of the system its own compiled copy. An event the expression does not compile
// for gets a filter holding just the report and runs unfiltered, without failing the call. If
// memory runs out midway, events already handled keep the new filter and the rest their old one.
int subsystem_filter_apply(struct trace_subsystem_dir *dir, char *text)
{
	mutex_lock(&trace_event_mutex);
	struct trace_system_info *system = dir->subsystem;
	struct trace_array *tr = dir->tr;
	int ret = 0;
	if (!dir->nr_events) {
		ret = -ENODEV;
		goto out;
	}
	text = trim(text);
	if (is_clear_text(text)) {
		struct trace_event_file *file;
		list_for_each_entry(file, &tr->event_file_list, list) {
			if (file->system != dir)
				continue;
			set_filtered(file, false);
			if (file->filter) {
				// Matching reads only prog, so the text can go before the wait.
				kfree(file->filter->text);
				file->filter->text = nullptr;
			}
		}
		struct event_filter *old_system = system->filter;
		if (old_system) {
			kfree(old_system->text);
			old_system->text = nullptr;
		}
		system->filter = nullptr;
		// One wait serves the whole system instead of one per event.
		tracepoint_synchronize_unregister();
		list_for_each_entry(file, &tr->event_file_list, list) {
			if (file->system != dir || !file->filter)
				continue;
			struct event_filter *f = file->filter;
			rcu_assign_pointer(file->filter, nullptr);
			event_filter_free(f);
		}
		event_filter_free(old_system);
		goto out;
	}
	{
		auto *sys_filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
		if (!sys_filter) {
			ret = -ENOMEM;
			goto out;
		}
		sys_filter->text = kstrdup(text, GFP_KERNEL);
		// The filters replaced, freed once no probe can be walking them.
		struct event_filter **olds = (struct event_filter **)kcalloc((size_t)dir->nr_events + 1,
									      sizeof(*olds), GFP_KERNEL);
		int nr_old = 0;
		bool any = false;
		struct filter_error pe = {};
		if (!sys_filter->text || !olds) {
			ret = -ENOMEM;
			goto report;
		}
		{
			struct trace_event_file *file;
			list_for_each_entry(file, &tr->event_file_list, list) {
				if (file->system != dir)
					continue;
				any = true;
				auto *filter = (struct event_filter *)kzalloc(sizeof(struct event_filter), GFP_KERNEL);
				if (!filter) {
					ret = -ENOMEM;
					break;
				}
				filter->text = kstrdup(text, GFP_KERNEL);
				struct filter_error epe = {};
				if (filter_build(filter, file->event_call, text, &epe)) {
					set_filtered(file, false);
					struct filter_error bad = { FILT_ERR_BAD_SUBSYS_FILTER, 0 };
					filter_report_error(tr, filter, &bad);
				} else {
					set_filtered(file, true);
				}
				if (file->filter && nr_old < dir->nr_events)
					olds[nr_old++] = file->filter;
				rcu_assign_pointer(file->filter, filter);
			}
		}
		if (!ret && !any) {
			parse_error(&pe, FILT_ERR_BAD_SUBSYS_FILTER, 0);
			ret = -EINVAL;
		} else if (ret == -ENOMEM) {
			parse_error(&pe, -ENOMEM, 0);
		}
	report:
		if (nr_old)
			tracepoint_synchronize_unregister();
		for (int i = 0; i < nr_old; i++)
			event_filter_free(olds[i]);
		kfree(olds);
		if (ret) {
			if (!pe.code && ret == -ENOMEM)
				pe.code = -ENOMEM;
			filter_report_error(tr, sys_filter, &pe);
			filter_log_error(tr, text, &pe);
		} else {
			// With its text gone, a system whose filter was applied prints the help text; after a
			// failure it prints the expression and the report.
			kfree(sys_filter->text);
			sys_filter->text = nullptr;
		}
		// The system's own filter is given no program here and only carries text, so the old one
		// is freed without a wait.
		struct event_filter *old_system = system->filter;
		system->filter = sys_filter;
		event_filter_free(old_system);
	}
out:
	mutex_unlock(&trace_event_mutex);
	return ret;
}

void event_filter_print(struct trace_event_file *file, struct trace_seq *s)
{
	struct event_filter *filter = file->filter;
	if (filter && filter->text)
		trace_seq_printf(s, "%s\n", filter->text);
	else
		trace_seq_puts(s, "none\n");
}

// Takes trace_event_mutex itself, unlike event_filter_print, so the caller must not hold it.
void subsystem_filter_print(struct trace_system_info *system, struct trace_seq *s)
{
	mutex_lock(&trace_event_mutex);
	struct event_filter *filter = system->filter;
	if (filter && filter->text)
		trace_seq_printf(s, "%s\n", filter->text);
	else
		trace_seq_puts(s, "### global filter ###\n"
				  "# Use this to set filters for multiple events.\n"
				  "# Only events with the given fields will be affected.\n"
				  "# If no events are modified, an error message will be displayed here\n");
	mutex_unlock(&trace_event_mutex);
}
