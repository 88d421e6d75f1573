// atomic_file.h - write an output file so that it is either complete or absent.
//
// Contract:
//  - open() prepares the new content beside the target, in the same directory
//    (so the final rename stays on one file system). Nothing at the target path
//    changes until commit() succeeds.
//  - On Linux the new content lives in an unnamed file (O_TMPFILE): a process
//    that dies in any way before commit(), SIGKILL included, leaves nothing
//    behind. Only for the instant of commit() between giving the file a short
//    hidden name and renaming that name onto the target does a second name
//    exist. Where the file system has no unnamed files, a hidden file named
//    ".PREFIX.XXXXXX" (PREFIX: at most 32 bytes of the target's name) is used
//    instead; it is removed on every failure and by the destructor, and on
//    SIGINT, SIGTERM and SIGHUP once the program has called
//    removeTemporaryFilesOnSignal(). After SIGKILL it stays.
//  - put()/write() go through an in-memory buffer of kBufferSize bytes, so
//    callers may emit one character at a time without a system call per byte.
//  - Once kSyncStep bytes are written, a thread of the file's own syncs the
//    data to disk (fdatasync) behind the writes, again each time kSyncStep
//    more are written, so that the disk flushes while the caller produces the
//    rest and the sync in commit() waits only for the last part. A failure it
//    meets fails commit(). No thread for smaller files, nor where none can be
//    started (the sync is then all in commit()).
//  - commit() flushes, syncs the data to disk, closes, renames the new file
//    over the target and syncs the directory, so that "whole or absent" also
//    holds after a power cut. After any failure before the rename (open,
//    write, sync, close, rename) no temporary file remains, an existing file at
//    the target is left untouched, and error() tells why in words fit for a
//    message ("cannot create output: No such file or directory", ...). A
//    failure to sync the directory after the rename is still reported; the new
//    content is then at the target.
//  - Destroying an uncommitted AtomicFile discards its new content.
//  - A write that the kernel refuses midway (disk full, RLIMIT_FSIZE with
//    SIGXFSZ ignored) is reported as a failure, never as success.
//  - Lack of memory is a failure of open() ("not enough memory"); nothing here
//    throws.
//  - The process is never changed: no umask() call, no signal disposition
//    (unless the program asks for removeTemporaryFilesOnSignal()).
//
// What the target may be:
//  - Absent: a new regular file is created with mode 0666 less the umask (or
//    as the directory's default ACL says).
//  - A regular file: the new file takes its permission bits and, where the
//    process may (root, or the owner moving to one of its groups), its owner
//    and group; where it may not, the new file belongs to the writer and
//    does not take the set-user-ID and set-group-ID bits.
//    The target's name is given a new inode: other hard links to the old file
//    keep the old content.
//  - A symbolic link (or a chain of them, up to 40): the file it finally names
//    is replaced as above, beside that file, and the links stay links. A
//    dangling link creates the file it names.
//  - Which links are followed, on the way to the final name as well as at
//    it, is the kernel's fs.protected_symlinks rule, applied here whatever
//    that setting says: a link in a sticky, world-writable directory (/tmp) is
//    followed only when it belongs to the caller (the effective user) or to
//    that directory's owner. Any other makes open() fail ("cannot follow
//    symbolic link 'NAME': another user's link in a sticky world-writable
//    directory", NAME the link as reached from target) with nothing created.
//    The path is walked one name at a time through directory descriptors,
//    each link opened as itself, judged and read through that descriptor, and
//    the new file is made and renamed in the directory so reached: a link or
//    directory swapped on the way, before or after it is judged, cannot turn
//    the write to another file.
//  - A directory, FIFO, device or socket: refused at open() ("cannot replace
//    output: Is a directory", "... not a regular file"), without opening it.
// Names up to NAME_MAX (255) bytes can be written; the temporary name never
// exceeds it. Not thread-safe; one object per output file.
#ifndef LITGRID_COMMON_ATOMIC_FILE_H
#define LITGRID_COMMON_ATOMIC_FILE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

namespace litgrid {

class AtomicFile {
 public:
  static constexpr std::size_t kBufferSize = 1 << 20;
  static constexpr std::uint64_t kSyncStep = std::uint64_t{4} << 20;

  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Prepares the new file. Returns false (see error()) when the target's
  // directory does not exist or is not writable, when the target cannot be
  // replaced, or when there is not enough memory.
  bool open();

  // Appends bytes. Returns false once any write has failed; later calls are
  // ignored so that a caller may check only at commit().
  bool write(const char* data, std::size_t n);
  // The same, but data goes to the file as it is, without a copy into the
  // buffer (what is buffered goes first): for callers that prepare large
  // blocks of their own.
  bool writeDirect(const char* data, std::size_t n);
  // Replaces n bytes already appended, from offset on (offset + n at most
  // the bytes appended so far). Returns false once any write has failed.
  bool rewrite(std::uint64_t offset, const char* data, std::size_t n);
  bool put(char c) {
    if (used_ == capacity_ && !flushBuffer()) return false;
    buffer_[used_++] = c;
    return ok_;
  }

  // Makes the file appear at the target path. Returns false on any failure,
  // including one from an earlier write.
  bool commit();

  const std::string& target() const { return target_; }
  const std::string& error() const;

 private:
  bool flushBuffer();
  bool writeAll(const char* data, std::size_t n);
  bool prepare();
  bool nameTemporary();
  void fail(const char* what, int err);
  void discard();
  void dropName();
  void askSync();
  bool stopSync();

  std::string target_;
  std::string base_;  // the name in dir_fd_ that the file finally replaces
  std::string error_;
  char temp_[NAME_MAX + 1] = {};  // the temporary name in dir_fd_, "" when none
  char* buffer_ = nullptr;        // kBufferSize bytes once open() has succeeded
  std::size_t capacity_ = 0;
  std::size_t used_ = 0;
  off_t written_ = 0;  // bytes in the file so far
  off_t started_ = 0;  // bytes whose write-back to disk has been started
  int fd_ = -1;
  int dir_fd_ = -1;
  int slot_ = -1;  // the signal-cleanup registry entry of temp_, -1 when none
  struct Syncer;
  std::unique_ptr<Syncer> syncer_;  // the sync behind the writes, once started
  off_t asked_ = 0;                 // bytes it has been asked to sync
  bool unnamed_ = false;
  bool ok_ = false;
  bool out_of_memory_ = false;
};

// The words open() would fail with because of a link on the way to target
// that the rule above forbids to follow, or "" when there is none (or the path
// fails for another reason, which open() then tells). Creates nothing. For a
// program with several outputs to ask of each before it writes any, so that a
// refused one leaves the others unwritten too; open() checks again, and only
// its answer holds against a link swapped in between.
std::string refusedOutputLink(const std::string& target);

// Makes SIGINT, SIGTERM and SIGHUP remove the named temporary files of every
// live AtomicFile before the signal takes its default effect (the signal is
// raised again). Only signals whose disposition is the default are taken over:
// an ignored SIGHUP (nohup) stays ignored, a program's own handler stays. Call
// it once at program start; a library never calls it. Returns false when a
// handler could not be installed.
bool removeTemporaryFilesOnSignal();

}  // namespace litgrid

#endif
