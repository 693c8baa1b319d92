// Holds a POSIX mutex for a scope. The programs use plain POSIX threads where they use threads at
// all: libstdc++'s thread support, linked statically, would add to the start-up cost of every run.
#pragma once

#include <pthread.h>

namespace kvn3 {

class posix_mutex_guard {
  public:
    explicit posix_mutex_guard(pthread_mutex_t &mutex) : mutex_(mutex) {
        pthread_mutex_lock(&mutex_);
    }
    ~posix_mutex_guard() { pthread_mutex_unlock(&mutex_); }
    posix_mutex_guard(const posix_mutex_guard &) = delete;
    posix_mutex_guard &operator=(const posix_mutex_guard &) = delete;

  private:
    pthread_mutex_t &mutex_;
};

}  // namespace kvn3
