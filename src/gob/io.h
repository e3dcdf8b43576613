// Where a decoder reads from and how an encoded stream reaches a socket. A source hands out
// exactly the bytes asked for, so a decoder never reads past the messages it decodes (the
// bytes after them stay in the socket for whoever reads next).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "runtime/result.h"

namespace flx::gob {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into p; 0 at the end of the input. Never more than n.
  virtual runtime::Result<size_t> Read(uint8_t* p, size_t n) = 0;
};

// Bytes in memory.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> data) : data_(data) {}
  explicit MemorySource(std::string_view data)
      : data_(reinterpret_cast<const uint8_t*>(data.data()), data.size()) {}
  runtime::Result<size_t> Read(uint8_t* p, size_t n) override;
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

using Deadline = std::chrono::steady_clock::time_point;

// A socket or pipe, read with a deadline for the whole exchange: each read waits at most until
// the deadline and then fails with "i/o timeout". The descriptor is not owned.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, Deadline deadline) : fd_(fd), deadline_(deadline) {}
  runtime::Result<size_t> Read(uint8_t* p, size_t n) override;

 private:
  int fd_;
  Deadline deadline_;
};

// Writes all of data to fd before the deadline ("i/o timeout" after it). Uses send() with
// MSG_NOSIGNAL on sockets, so a peer that went away gives an error and not SIGPIPE.
runtime::Error WriteAll(int fd, std::string_view data, Deadline deadline);

}  // namespace flx::gob
