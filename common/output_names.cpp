#include "common/output_names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

namespace litgrid {
namespace {

// As many links as the kernel follows in one name.
constexpr int kMaxLinks = 40;

std::string joined(const std::string& dir, const std::string& base) {
  if (dir.empty()) return base;
  return dir.back() == '/' ? dir + base : dir + "/" + base;
}

// The directory part of path ("." when it has none) and its final component.
void split(const std::string& path, std::string& dir, std::string& base) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
    base = path;
  } else {
    dir = slash == 0 ? std::string("/") : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

}  // namespace

bool isStandardOutput(const std::string& value) { return value == "-"; }

// The name with its directory part resolved; a directory part that does not
// resolve (absent, unreadable) is kept as written, so that two spellings of
// it still compare as written.
std::string RunFiles::resolved(const std::string& path) {
  std::string dir, base;
  split(path, dir, base);
  if (base.empty() || base == "." || base == "..") {
    // The name is a directory's: resolve it whole.
    dir = path;
    base.clear();
  }
  if (dir != last_dir_ || last_resolved_.empty()) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.c_str(), nullptr), &std::free);
    last_dir_ = dir;
    last_resolved_ = real != nullptr ? std::string(real.get()) : dir;
  }
  return base.empty() ? last_resolved_ : joined(last_resolved_, base);
}

RunFiles::Output RunFiles::describe(const std::string& path, bool follow_dangling) {
  Output o;
  o.names.push_back(resolved(path));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    o.exists = true;
    o.dev = st.st_dev;
    o.ino = st.st_ino;
    return o;
  }
  // A dangling link creates the file it names: that name is the output's too.
  std::string at = path;
  for (int hop = 0; follow_dangling && hop < kMaxLinks; ++hop) {
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(at.c_str(), target, sizeof target - 1);
    if (n <= 0) break;
    const std::string to(target, static_cast<std::size_t>(n));
    std::string dir, base;
    split(at, dir, base);
    at = to[0] == '/' ? to : joined(dir, to);
    o.names.push_back(resolved(at));
  }
  return o;
}

const RunFiles::Output* RunFiles::sameAs(const Output& o) const {
  for (const Output& earlier : outputs_) {
    if (earlier.standard_output || o.standard_output) {
      if (earlier.standard_output && o.standard_output) return &earlier;
      continue;
    }
    if (o.exists && earlier.exists && o.dev == earlier.dev && o.ino == earlier.ino) return &earlier;
    for (const std::string& a : o.names) {
      for (const std::string& b : earlier.names) {
        if (a == b) return &earlier;
      }
    }
  }
  return nullptr;
}

void RunFiles::addOutput(const std::string& path, std::string name, std::string role) {
  Output o = describe(path, true);
  o.role = std::move(role);
  ++files_;
  if (clash_) {
    if (const Output* earlier = sameAs(o)) clash_ = Status::failure(name + " is also " + earlier->role);
  }
  outputs_.push_back(std::move(o));
}

void RunFiles::addStandardOutput(std::string name, std::string role) {
  Output o;
  o.standard_output = true;
  o.role = std::move(role);
  if (clash_) {
    if (const Output* earlier = sameAs(o)) clash_ = Status::failure(name + " is also " + earlier->role);
  }
  outputs_.push_back(std::move(o));
}

void RunFiles::addInput(const std::string& path, const std::string& name) {
  // Standard output is no file: with no other output, an input clashes with none.
  if (!clash_ || files_ == 0) return;
  const Output o = describe(path, false);
  if (const Output* earlier = sameAs(o)) clash_ = Status::failure(name + " is also " + earlier->role);
}

}  // namespace litgrid
