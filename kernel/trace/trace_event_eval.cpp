// Symbolic constants in print formats: user space cannot know the value of an enum or a
// sizeof the format names, so the names are replaced by their decimal values in place.
#include <ombri/trace_events.h>
#include <ombri/bug.h>
#include <ombri/ctype.h>
#include <ombri/sprintf.h>
#include <ombri/string.h>

namespace {

bool word_char(char c)
{
	return isalnum(c) || c == '_';
}

// The value is never longer than the name, so the format only shrinks.
char *eval_replace(char *ptr, struct trace_eval_map *map, size_t len)
{
	char value[24];
	size_t elen = (size_t)snprintf(value, sizeof(value), "%ld", (long)map->eval_value);
	if (WARN_ON_ONCE(elen > len))
		return NULL;
	memcpy(ptr, value, elen);
	memmove(ptr + elen, ptr + len, strlen(ptr + len) + 1);
	return ptr + elen;
}

void update_event_printk(struct trace_event_call *call, struct trace_eval_map *map)
{
	size_t len = strlen(map->eval_string);
	bool quote = false;
	for (char *ptr = call->print_fmt; *ptr; ptr++) {
		if (*ptr == '\\') {
			ptr++;
			if (!*ptr)
				break;
			continue;
		}
		if (*ptr == '"') {
			quote = !quote;
			continue;
		}
		if (quote)
			continue;
		if (isdigit(*ptr)) {
			// A number with its suffix, such as 10ULL.
			while (isalnum(ptr[1]))
				ptr++;
			continue;
		}
		if (!isalpha(*ptr) && *ptr != '_')
			continue;
		if (!strncmp(map->eval_string, ptr, len) && !word_char(ptr[len])) {
			ptr = eval_replace(ptr, map, len);
			if (!ptr)
				return;
			ptr--;
			continue;
		}
		// Skip the word, and member accesses after it: REC->x names a field, not a constant.
		for (;;) {
			while (word_char(ptr[1]))
				ptr++;
			if (ptr[1] == '.' && word_char(ptr[2]))
				ptr += 2;
			else if (ptr[1] == '-' && ptr[2] == '>' && word_char(ptr[3]))
				ptr += 3;
			else
				break;
		}
	}
}

} // namespace

void event_eval_maps_apply(struct trace_eval_map **map, int len)
{
	if (len <= 0)
		return;
	mutex_lock(&trace_event_rwsem);
	const char *prev_system = NULL;
	int prev_first = -1;
	struct trace_event_call *call;
	// Events of one system sit together, so the search resumes where that system's maps began.
	list_for_each_entry(call, &event_call_list, list) {
		const char *system = call->class_->system;
		int first = -1;
		for (int i = system == prev_system && prev_first >= 0 ? prev_first : 0; i < len; i++) {
			if (map[i]->system != system)
				continue;
			if (first < 0)
				first = i;
			update_event_printk(call, map[i]);
		}
		prev_system = system;
		prev_first = first;
	}
	mutex_unlock(&trace_event_rwsem);
}
