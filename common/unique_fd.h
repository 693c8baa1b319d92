// Owning wrappers for file descriptors and stdio streams, shared by every program of the tree.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

/// Owns a file descriptor and closes it on destruction.
class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.fd_, -1));
        }
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Gives up ownership without closing.
    int release() { return std::exchange(fd_, -1); }
    /// Closes the held descriptor (if any) and takes `fd`; returns close's result.
    int reset(int fd = -1) {
        int rc = 0;
        if (fd_ >= 0) {
            rc = ::close(fd_);
        }
        fd_ = fd;
        return rc;
    }

  private:
    int fd_ = -1;
};

struct file_closer {
    void operator()(FILE *f) const { std::fclose(f); }
};

/// Owns a stdio stream and closes it on destruction.
using unique_file = std::unique_ptr<FILE, file_closer>;
