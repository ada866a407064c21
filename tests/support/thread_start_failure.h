// Makes thread starts of this process fail on request, as they do when the
// system has no room for another thread. Linking thread_start_failure.cpp
// into a binary puts its own pthread_create in front of the C library's.
#pragma once

#include <string>

namespace testing_support {

// While on, every pthread_create of the process fails with EAGAIN.
void FailThreadStarts(bool fail);

// The text of the exception that std::thread throws when its thread cannot
// start.
std::string ThreadStartFailureText();

}  // namespace testing_support
