// SysRq from keyboards: Alt+SysRq+key runs the key's operation, Alt+SysRq alone is given
// back to the system afterwards, and a sequence of keys held together for long enough
// reboots. The filter sees every event of every keyboard before anyone else does.
#define pr_fmt(fmt) "sysrq: " fmt

#include <ombri/bitops.h>
#include <ombri/errno.h>
#include <ombri/input.h>
#include <ombri/jiffies.h>
#include <ombri/kernel.h>
#include <ombri/moduleparam.h>
#include <ombri/of.h>
#include <ombri/printk.h>
#include <ombri/reboot.h>
#include <ombri/slab.h>
#include <ombri/sysrq.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>

#include "sysrq_keyboard.h"

#define SYSRQ_RESET_SEQ_MAX 20

extern "C" {

// Key codes in use are the first sysrq_reset_count entries. Each keyboard's filter works from its
// own bitmap copy, made by sysrq_parse_reset_sequence.
unsigned short sysrq_reset_seq[SYSRQ_RESET_SEQ_MAX];
unsigned int sysrq_reset_count;
// Each keyboard remembers the version it parsed and parses again at a key event outside SysRq mode
// when the two differ.
int sysrq_reset_version = 1;
// How long the full sequence must stay down, in milliseconds. Zero asks for the reset as soon as
// the last key goes down.
int sysrq_reset_hold_ms;
void (*sysrq_reset_action)(void) = orderly_reboot;
bool sysrq_input_registered;

} // extern "C"

namespace {

// A US layout: rows of sixteen key codes; 0 is no key.
constexpr unsigned char sysrq_keymap_head[0x58] = {
	0,    0x1b, '1',  '2',  '3',  '4',  '5', '6', '7', '8', '9', '0', '-', '=', 0x7f, '\t',
	'q',  'w',  'e',  'r',  't',  'y',  'u', 'i', 'o', 'p', '[', ']', '\r', 0, 'a', 's',
	'd',  'f',  'g',  'h',  'j',  'k',  'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',
	'b',  'n',  'm',  ',',  '.',  '/',  0,   '*', 0,   ' ', 0,   0x81, 0x82, 0x83, 0x84, 0x85,
	0x86, 0x87, 0x88, 0x89, 0x8a, 0,    0,   '7', '8', '9', '-', '4', '5', '6', '+', '1',
	'2',  '3',  '0',  0x7f, 0,    0,    0x8b, 0x8c,
};

// Codes past the table give 0, which has no slot in the operation table, so __handle_sysrq prints
// the help line for them.
int sysrq_keymap(unsigned int code) { return code < sizeof(sysrq_keymap_head) ? sysrq_keymap_head[code] : 0; }


// Zero is the reserved code, so it ends a sequence instead of joining it.
bool valid_key(unsigned int code) { return code > 0 && code <= KEY_MAX; }

// Keys of the sequence already down when it is read must be let go first.
void sysrq_parse_reset_sequence(struct sysrq_kbd_state *state)
{
	memset(state->reset_keys, 0, sizeof(state->reset_keys));
	state->reset_len = 0;
	state->reset_held = 0;
	for (unsigned int i = 0; i < sysrq_reset_count; i++) {
		unsigned int key = sysrq_reset_seq[i];
		if (!valid_key(key))
			break;
		__set_bit(key, state->reset_keys);
		state->reset_len++;
		if (test_bit(key, state->keys_down))
			state->reset_held++;
	}
	// With two sequence keys already down, reset_held starts at 2 and the sequence is cancelled
	// until both are released and the count is back at zero.
	state->reset_cancelled = state->reset_held != 0;
	state->reset_version = sysrq_reset_version;
}

// The pending mark is set before the action and stays set, so completing the sequence once more
// takes the immediate reboot path.
void sysrq_request_reset(struct sysrq_kbd_state *state)
{
	state->reset_pending = true;
	sysrq_reset_action();
}

void sysrq_do_reset(struct timer_list *t)
{
	struct sysrq_kbd_state *state = from_timer(state, t, reset_timer);
	sysrq_request_reset(state);
}

// Counts sequence keys that are down and acts when the count reaches reset_len. For a sequence of
// three keys, the third press starts the hold timer, and releasing one of them or pressing a
// foreign key stops it.
void sysrq_detect_reset_sequence(struct sysrq_kbd_state *state, unsigned int code, int value)
{
	if (!test_bit(code, state->reset_keys)) {
		// Another key while part of the sequence is down spoils it.
		if (value && state->reset_held) {
			state->reset_cancelled = true;
			del_timer(&state->reset_timer);
		}
		return;
	}
	if (value == 0) {
		del_timer(&state->reset_timer);
		// The zero test keeps the unsigned count from wrapping on a release whose press was not
		// counted. Cancellation lifts once the last sequence key is up.
		if (state->reset_held && --state->reset_held == 0)
			state->reset_cancelled = false;
		return;
	}
	// Autorepeat arrives as value 2 and must not count as another press.
	if (value != 1)
		return;
	if (++state->reset_held == state->reset_len && !state->reset_cancelled) {
		// Held again after the reboot was asked for and did not come: reboot now.
		if (state->reset_pending)
			__handle_sysrq('b', false);
		if (sysrq_reset_hold_ms)
			mod_timer(&state->reset_timer, jiffies + msecs_to_jiffies((unsigned int)sysrq_reset_hold_ms));
		else
			sysrq_request_reset(state);
	}
}

// Gives the system the Alt+SysRq press that the filter swallowed, when no other key followed it.
// Runs as work queued by sysrq_handle_keypress after SysRq mode ends.
void sysrq_reinject_alt_sysrq(struct work_struct *work)
{
	struct sysrq_kbd_state *state = container_of(work, struct sysrq_kbd_state, replay_work);
	struct input_handle *handle = &state->handle;
	unsigned int alt_code = state->alt_used;

	if (!state->replay_needed)
		return;
	// The injected events pass the filter untouched.
	state->replaying = true;
	// Orders the replaying flag before the injected events, which come back through sysrq_filter;
	// without it they could be taken for a new Alt+SysRq. The second barrier keeps the flag up
	// until the last event is through.
	smp_mb();
	input_inject_event(handle, EV_KEY, alt_code, 1);
	input_inject_event(handle, EV_KEY, KEY_SYSRQ, 1);
	input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
	input_inject_event(handle, EV_KEY, KEY_SYSRQ, 0);
	input_inject_event(handle, EV_KEY, alt_code, 0);
	input_inject_event(handle, EV_SYN, SYN_REPORT, 1);
	smp_mb();
	state->replaying = false;
}

// Returns true to swallow the event. Alt passes through, SysRq pressed with Alt down enters SysRq
// mode, and further presses run operations until the Alt that began it is released.
bool sysrq_handle_keypress(struct sysrq_kbd_state *state, unsigned int code, int value)
{
	bool was_active = state->active;

	switch (code) {
	case KEY_LEFTALT:
	case KEY_RIGHTALT:
		if (!value) {
			// Releasing the other Alt does not end the mode; alt_used remembers which one began
			// it.
			if (state->active && code == state->alt_used)
				state->active = false;
			state->alt = 0;
		} else if (value != 2) {
			state->alt = code;
			state->replay_needed = false;
		}
		break;
	case KEY_SYSRQ:
		if (value == 1 && state->alt) {
			state->active = true;
			state->alt_used = state->alt;
			state->replay_needed = true;
		}
		break;
	default:
		if (state->active && value == 1) {
			// A key was used with the combination, so the work queued at the end of the mode finds
			// nothing to replay.
			state->replay_needed = false;
			__handle_sysrq(sysrq_keymap(code), true);
		}
		break;
	}
	// No release of SysRq reaches the system for a press it never saw.
	if (state->active)
		__clear_bit(KEY_SYSRQ, state->handle.dev->key);

	bool suppress = state->active;
	if (!state->active) {
		if (state->reset_version != sysrq_reset_version)
			sysrq_parse_reset_sequence(state);
		if (value)
			__set_bit(code, state->keys_down);
		else
			__clear_bit(code, state->keys_down);
		// The mode has just ended. The work is queued even after an operation ran, and
		// replay_needed decides there whether anything is injected.
		if (was_active)
			schedule_work(&state->replay_work);
		sysrq_detect_reset_sequence(state, code, value);
	} else if (value == 0 && test_bit(code, state->keys_down)) {
		// A key pressed before SysRq mode is let go as the system saw it pressed.
		__clear_bit(code, state->keys_down);
		suppress = false;
	}
	return suppress;
}

// The return value tells the input core whether to drop the event. Synchronisation events pass
// even in SysRq mode, while other non-key events are held back during it.
bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	auto *state = (struct sysrq_kbd_state *)handle->private_;
	if (state->replaying)
		return false;
	switch (type) {
	case EV_SYN:
		return false;
	case EV_KEY:
		// The bound keeps the bit operations inside keys_down and reset_keys, which hold KEY_CNT
		// bits.
		return code < KEY_CNT && sysrq_handle_keypress(state, code, value);
	default:
		return state->active;
	}
}

int sysrq_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	// Zeroed memory is the starting state: no Alt held, no mode active, no keys down. The handle's
	// private pointer carries it until sysrq_disconnect frees it.
	auto *state = (struct sysrq_kbd_state *)kzalloc(sizeof(struct sysrq_kbd_state), GFP_KERNEL);
	if (!state)
		return -ENOMEM;
	state->handle.dev = dev;
	state->handle.handler = handler;
	state->handle.name = "sysrq";
	state->handle.private_ = state;
	INIT_WORK(&state->replay_work, sysrq_reinject_alt_sysrq);
	timer_setup(&state->reset_timer, sysrq_do_reset, 0);
	// The first key event reads the sequence.
	state->reset_version = sysrq_reset_version - 1;

	int error = input_register_handle(&state->handle);
	if (error) {
		pr_err("Failed to register input sysrq handler, error %d\n", error);
		kfree(state);
		return error;
	}
	error = input_open_device(&state->handle);
	if (error) {
		pr_err("Failed to open input device, error %d\n", error);
		input_unregister_handle(&state->handle);
		kfree(state);
		return error;
	}
	return 0;
}

void sysrq_disconnect(struct input_handle *handle)
{
	auto *state = (struct sysrq_kbd_state *)handle->private_;
	input_close_device(handle);
	// The work injects through the handle and the timer callback uses the state, so both are
	// stopped, waiting for a running one, before either goes away.
	cancel_work_sync(&state->replay_work);
	del_timer_sync(&state->reset_timer);
	input_unregister_handle(handle);
	kfree(state);
}

// Every keyboard-like device: key events, and an Alt key.
const struct input_device_id sysrq_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT,
	 .evbit = {BIT_MASK(EV_KEY)},
	 .keybit = {[BIT_WORD(KEY_LEFTALT)] = BIT_MASK(KEY_LEFTALT)}},
	{},
};

struct input_handler sysrq_handler = {
	.filter = sysrq_filter,
	.connect = sysrq_connect,
	.disconnect = sysrq_disconnect,
	.name = "sysrq",
	.id_table = sysrq_ids,
};

// The board may name a reset sequence in the tree's "/chosen".
void sysrq_of_get_keyreset_config(void)
{
	if (!of_root)
		return;
	struct device_node *np = of_find_node_by_path("/chosen/ombri,sysrq-reset-seq");
	if (!np)
		return;
	// The node replaces any earlier sequence, even when it has no keyset; the sequence is then
	// empty and no keys trigger a reset.
	sysrq_reset_count = 0;
	const struct property *prop = of_find_property(np, "keyset", nullptr);
	const __be32 *p = prop ? (const __be32 *)prop->value : nullptr;
	int n = prop ? prop->length / 4 : 0;
	for (int i = 0; i < n && sysrq_reset_count < SYSRQ_RESET_SEQ_MAX; i++) {
		u32 key = be32_to_cpu(p[i]);
		if (!valid_key(key))
			break;
		sysrq_reset_seq[sysrq_reset_count++] = (unsigned short)key;
	}
	u32 ms;
	// Without the property the hold time keeps its current value.
	if (of_property_read_u32(np, "timeout-ms", &ms) == 0)
		sysrq_reset_hold_ms = (int)ms;
	of_node_put(np);
}

// "sysrq.reset_seq": a list of key codes; each one taken is a new sequence version.
int sysrq_reset_seq_param_set(const char *buffer, const struct kernel_param *)
{
	unsigned int count = 0;
	const char *s = buffer;
	while (*s && count < SYSRQ_RESET_SEQ_MAX) {
		char *end;
		unsigned long val = simple_strtoul(s, &end, 0);
		if (end == s)
			return -EINVAL;
		if (val > KEY_MAX)
			return -EINVAL;
		sysrq_reset_seq[count++] = (unsigned short)val;
		sysrq_reset_version++;
		// For "30,48" the first round stores 30 and steps over the comma, the second stores 48 and
		// stops at the end. A trailing newline, as echo adds, ends the list too.
		s = *end == ',' ? end + 1 : end;
		if (*s == '\n')
			break;
	}
	sysrq_reset_count = count;
	return 0;
}

int sysrq_reset_seq_param_get(char *buffer, const struct kernel_param *)
{
	int n = 0;
	// At most 20 values of up to five digits with commas come to 120 bytes, well inside the 4096
	// limit.
	for (unsigned int i = 0; i < sysrq_reset_count; i++)
		n += snprintf(buffer + n, (size_t)(4096 - n), i ? ",%u" : "%u", sysrq_reset_seq[i]);
	n += snprintf(buffer + n, (size_t)(4096 - n), "\n");
	return n;
}

const struct kernel_param_ops param_ops_sysrq_reset_seq = {
	.set = sysrq_reset_seq_param_set,
	.get = sysrq_reset_seq_param_get,
};

} // namespace

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "sysrq."
module_param_cb(reset_seq, &param_ops_sysrq_reset_seq, nullptr, 0644);
module_param_named(sysrq_downtime_ms, sysrq_reset_hold_ms, int, 0644);

void sysrq_register_handler(void)
{
	// Comes before registration because it does not raise the version: a filter that had already
	// parsed a sequence would not notice the change.
	sysrq_of_get_keyreset_config();
	int error = input_register_handler(&sysrq_handler);
	if (error)
		pr_err("Failed to register input handler, error %d", error);
	else
		sysrq_input_registered = true;
}

void sysrq_unregister_handler(void)
{
	// After a failed registration the flag is still false, so there is nothing to undo.
	if (sysrq_input_registered) {
		input_unregister_handler(&sysrq_handler);
		sysrq_input_registered = false;
	}
}
