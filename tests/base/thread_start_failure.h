#pragma once
// While alive, every new thread of the process fails to start: the default stack size asked of
// pthread_create is larger than any address space. For tests of what a failed thread start
// leaves behind.

#include <pthread.h>

#include <cstddef>

namespace dp::test {

class ThreadStartFailure {
public:
    ThreadStartFailure() {
        pthread_getattr_default_np(&saved_);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t(1) << 50);
        pthread_setattr_default_np(&huge);
        pthread_attr_destroy(&huge);
    }
    ~ThreadStartFailure() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadStartFailure(const ThreadStartFailure&) = delete;
    ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

private:
    pthread_attr_t saved_;
};

}  // namespace dp::test
