// status.h - the one way the toolkit's internals say what went wrong.
//
// A Status is either success or a failure holding one line of words fit for a
// message ("line 7 has 5 cells, expected 8"). Library code returns one and
// prints nothing; each program turns a failure into its single stderr line and
// its exit status in one place. Nothing here throws.
#ifndef LITGRID_COMMON_STATUS_H
#define LITGRID_COMMON_STATUS_H

#include <string>
#include <utility>

namespace litgrid {

class Status {
 public:
  Status() = default;  // success
  static Status failure(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const std::string& message() const { return message_; }

 private:
  explicit Status(std::string message) : message_(std::move(message)), failed_(true) {}
  std::string message_;
  bool failed_ = false;
};

}  // namespace litgrid

#endif
