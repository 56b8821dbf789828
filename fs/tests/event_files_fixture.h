// Event files in host tests (eventfd, epoll, timerfd, signalfd): pipes for targets, the
// anonymous-inode mount the event files live on, and a task of their own to run in.
#pragma once

#include "pipe_fixture.h"

#include <ombri/anon_inodes.h>
#include <ombri/eventpoll.h>

namespace event_files_test {

inline void run_with_event_files(std::function<void(cred_test::user_memory &)> fn)
{
	pipe_test::run_with_pipes([&](cred_test::user_memory &um) {
		static bool up;
		if (!up) {
			up = true;
			ASSERT_EQ(anon_inode_init(), 0);
			ASSERT_EQ(eventpoll_init(), 0);
		}
		fn(um);
	});
}

} // namespace event_files_test

namespace event_files_test {

// Runs a body in a task that shares the caller's descriptor table, as a thread would.
inline void with_files(struct files_struct *files, const std::function<void()> &fn)
{
	atomic_inc(&files->count);
	task_lock(current);
	struct files_struct *saved = current->files;
	current->files = files;
	task_unlock(current);
	fn();
	task_lock(current);
	current->files = saved;
	task_unlock(current);
	put_files_struct(files);
}

} // namespace event_files_test
