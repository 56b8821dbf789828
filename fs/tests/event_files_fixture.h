// Event files in host tests (eventfd, epoll, timerfd, signalfd): pipes for targets, the
// anonymous-inode mount the event files live on, and a task of their own to run in.
#pragma once

#include "pipe_fixture.h"

#include <ombri/anon_inodes.h>

namespace event_files_test {

inline void run_with_event_files(std::function<void(cred_test::user_memory &)> fn)
{
	pipe_test::run_with_pipes([&](cred_test::user_memory &um) {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(anon_inode_init(), 0);
		}
		fn(um);
	});
}

} // namespace event_files_test
