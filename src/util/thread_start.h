#pragma once
// How a helper starts its own thread. Starting one can fail (the process
// or user has reached its limit of threads); helpers that take a
// ThreadStart let tests make that happen on demand.
#include <functional>
#include <thread>
#include <utility>

namespace util {

// Starts a thread running the body; throws std::system_error when no
// thread can start, as std::thread does. Empty: std::thread itself.
using ThreadStart = std::function<std::thread(std::function<void()>)>;

inline std::thread startThread(const ThreadStart& start, std::function<void()> body) {
    return start ? start(std::move(body)) : std::thread(std::move(body));
}

}  // namespace util
