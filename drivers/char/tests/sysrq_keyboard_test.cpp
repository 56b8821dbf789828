// SysRq from a keyboard: a keyboard of the test joins the input core, the SysRq filter
// takes its events first and a recording handler sees what reaches the system after it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../base/tests/devmodel_fixture.h"
#include "../sysrq_keyboard.h"

#include <ombri/input.h>
#include <ombri/jiffies.h>
#include <ombri/sysrq.h>
#include <ombri/timer.h>
#include <ombri/workqueue.h>

namespace {

std::vector<std::string> seen;
void record(struct input_handle *, unsigned int type, unsigned int code, int value)
{
	seen.push_back(type == EV_SYN ? "syn" : std::to_string(code) + ":" + std::to_string(value));
}

struct input_handle recorder_handle;
int recorder_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	recorder_handle.dev = dev;
	recorder_handle.handler = handler;
	input_register_handle(&recorder_handle);
	return input_open_device(&recorder_handle);
}
void recorder_disconnect(struct input_handle *handle)
{
	input_close_device(handle);
	input_unregister_handle(handle);
}
const struct input_device_id any_keys[] = {{.flags = INPUT_DEVICE_ID_MATCH_EVBIT, .evbit = {BIT_MASK(EV_KEY)}}, {}};
struct input_handler recorder = {
	.event = record,
	.connect = recorder_connect,
	.disconnect = recorder_disconnect,
	.name = "recorder",
	.id_table = any_keys,
};

struct input_dev keyboard;
int reboots;
void count_reboot() { reboots++; }

constexpr unsigned int ALT = KEY_LEFTALT, SYSRQ = KEY_SYSRQ, H = KEY_H, K1 = 2, K2 = 3, K3 = 4, A = 30;

void key(unsigned int code, int value) { input_event(&keyboard, EV_KEY, code, value); }
void tap(unsigned int code)
{
	key(code, 1);
	key(code, 0);
}

// The keyboard and the recorder, once per process; SysRq on with the default mask.
void keyboard_up()
{
	static bool up;
	sysrq_toggle_support(0);
	sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
	sysrq_reset_action = count_reboot;
	if (!up) {
		up = true;
		keyboard.name = "test keyboard";
		__set_bit(EV_KEY, keyboard.evbit);
		for (unsigned int k : {ALT, SYSRQ, H, K1, K2, K3, A})
			__set_bit(k, keyboard.keybit);
		ASSERT_EQ(input_register_device(&keyboard), 0);
		ASSERT_EQ(input_register_handler(&recorder), 0);
	}
	seen.clear();
	reboots = 0;
}

TEST(SysrqKeyboard, AltSysrqKeyRunsTheKeyAndSwallowsIt)
{
	devmodel_test::run([] {
		keyboard_up();
		ASSERT_TRUE(sysrq_input_registered);
		std::string log = devmodel_test::captured([] {
			key(ALT, 1);
			key(SYSRQ, 1);
			tap(H);
			key(SYSRQ, 0);
			key(ALT, 0);
			flush_scheduled_work();
		});
		EXPECT_NE(log.find("sysrq: HELP : loglevel(0-9) "), std::string::npos) << log;
		// Alt went down before SysRq mode and comes up after it: the system sees both.
		EXPECT_EQ(seen, (std::vector<std::string>{"56:1", "56:0"}));
	});
}

TEST(SysrqKeyboard, AltSysrqAloneIsGivenBack)
{
	devmodel_test::run([] {
		keyboard_up();
		key(ALT, 1);
		key(SYSRQ, 1);
		key(SYSRQ, 0);
		key(ALT, 0);
		flush_scheduled_work();
		EXPECT_EQ(seen, (std::vector<std::string>{"56:1", "56:0", "56:1", "99:1", "syn", "99:0", "56:0", "syn"}));
	});
}

TEST(SysrqKeyboard, MaskZeroTakesTheFilterAway)
{
	devmodel_test::run([] {
		keyboard_up();
		sysrq_toggle_support(0);
		EXPECT_FALSE(sysrq_input_registered);
		std::string log = devmodel_test::captured([] {
			key(ALT, 1);
			tap(SYSRQ);
			tap(H);
			key(ALT, 0);
		});
		EXPECT_EQ(log.find("sysrq:"), std::string::npos) << log;
		EXPECT_EQ(seen.size(), 6u) << "every event reaches the system";
		sysrq_toggle_support(SYSRQ_DEFAULT_ENABLE);
	});
}

struct sequence {
	sequence(int hold_ms)
	{
		sysrq_reset_seq[0] = K1;
		sysrq_reset_seq[1] = K2;
		sysrq_reset_seq[2] = K3;
		sysrq_reset_count = 3;
		sysrq_reset_version++;
		sysrq_reset_hold_ms = hold_ms;
	}
	~sequence()
	{
		sysrq_reset_count = 0;
		sysrq_reset_version++;
		sysrq_reset_hold_ms = 0;
	}
};

struct sysrq_kbd_state *state_of_keyboard()
{
	struct input_handle *h = list_first_entry(&keyboard.h_list, struct input_handle, d_node);
	EXPECT_STREQ(h->name, "sysrq");
	return (struct sysrq_kbd_state *)h->private_;
}

// The filter's reset timer for this keyboard, when it is set.
struct timer_list *reset_timer_of_keyboard()
{
	struct sysrq_kbd_state *state = state_of_keyboard();
	return timer_pending(&state->reset_timer) ? &state->reset_timer : nullptr;
}

int b_runs;
void count_b(int) { b_runs++; }
const struct sysrq_key_op counted_b = {count_b, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

TEST(SysrqKeyboard, ResetSequenceHeldTwoSecondsRequestsOneReboot)
{
	devmodel_test::run([] {
		keyboard_up();
		sequence seq(2000);

		// Held together: the timer is set two seconds out; its expiry asks once.
		key(K1, 1);
		key(K2, 1);
		EXPECT_EQ(reset_timer_of_keyboard(), nullptr);
		unsigned long before = jiffies;
		key(K3, 1);
		struct timer_list *t = reset_timer_of_keyboard();
		ASSERT_NE(t, nullptr);
		EXPECT_EQ(t->expires - before, 500ul) << "2000 ms at 250 Hz";
		del_timer(t);
		t->function(t);
		EXPECT_EQ(reboots, 1);

		// Let go of one before the time: no timer.
		key(K3, 0);
		EXPECT_EQ(reset_timer_of_keyboard(), nullptr);
		key(K2, 0);
		key(K1, 0);

		// Another key while the sequence is partly down spoils it until all are up.
		key(K1, 1);
		key(K2, 1);
		tap(A);
		key(K3, 1);
		EXPECT_EQ(reset_timer_of_keyboard(), nullptr);
		for (unsigned int k : {K1, K2, K3})
			key(k, 0);
		// Held again after the reboot was asked for and has not come: 'b' at once, and
		// the timer again.
		const struct sysrq_key_op *reboot_op = __sysrq_get_key_op('b');
		ASSERT_NE(reboot_op, nullptr);
		ASSERT_EQ(unregister_sysrq_key('b', reboot_op), 0);
		ASSERT_EQ(register_sysrq_key('b', &counted_b), 0);
		key(K1, 1);
		key(K2, 1);
		key(K3, 1);
		EXPECT_EQ(b_runs, 1);
		t = reset_timer_of_keyboard();
		ASSERT_NE(t, nullptr);
		del_timer(t);
		for (unsigned int k : {K1, K2, K3})
			key(k, 0);
		ASSERT_EQ(unregister_sysrq_key('b', &counted_b), 0);
		ASSERT_EQ(register_sysrq_key('b', reboot_op), 0);
		EXPECT_EQ(reboots, 1);
		state_of_keyboard()->reset_pending = false;
	});
}

} // namespace
