// output_names.h - one run never names one file twice.
//
// Contract:
//  - A program lists every file its run writes (its outputs, first) and
//    reads (its inputs, after them) before it opens any, then asks clash():
//    an output that is the same file as an earlier output, or an input that
//    is the same file as an output, is a usage error (kExitUsage) and the run
//    must stop there, having read and written nothing. Inputs never clash
//    with one another (a batch may name one file twice).
//  - The same file: the same name once the directory part is resolved as
//    realpath(3) does (symbolic links, ".", ".."; the final component as
//    named, "." and ".." resolved with the rest); or, where both exist, the
//    same device and inode, following symbolic links, so that a link to a
//    file or a second hard link of it is that file. An output that is a
//    dangling symbolic link is also the file the link would create (up to
//    40 links).
//  - Standard output (the name "-" of an option that takes an output file,
//    isStandardOutput) is no file: it never clashes with one, whatever the
//    shell has connected it to; two outputs that both go to standard output
//    clash.
//  - The message is "NAME is also ROLE": the later file's name and the
//    earlier file's role, as the program spells them ("--table out.txt is
//    also the tagged grid's output").
//  - Cost: one lstat/stat per file and one realpath per directory not met
//    before; nothing is opened. Memory: the outputs, and nothing per input.
//  - Nothing is printed; nothing throws but std::bad_alloc (which the
//    programs' entry turns into a message).
#ifndef LITGRID_COMMON_OUTPUT_NAMES_H
#define LITGRID_COMMON_OUTPUT_NAMES_H

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/status.h"

namespace litgrid {

// True when an output option's value means standard output: "-" (a file of
// that name is written as "./-").
bool isStandardOutput(const std::string& value);

class RunFiles {
 public:
  // An output file at path. name: how a message names it, role: how a
  // message names what it is for.
  void addOutput(const std::string& path, std::string name, std::string role);
  // An output on standard output.
  void addStandardOutput(std::string name, std::string role);
  // An input file at path, compared with the outputs added so far.
  void addInput(const std::string& path, const std::string& name);

  // The first clash met (in the order added), or success.
  const Status& clash() const { return clash_; }

 private:
  struct Output {
    std::vector<std::string> names;  // resolved names it may be written under
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    bool standard_output = false;
    std::string role;
  };
  Output describe(const std::string& path, bool follow_dangling);
  std::string resolved(const std::string& path);
  // The output that o is the same file as, or nullptr.
  const Output* sameAs(const Output& o) const;

  std::vector<Output> outputs_;
  std::size_t files_ = 0;  // outputs that are files
  std::string last_dir_, last_resolved_;  // the directory resolved last
  Status clash_;
};

}  // namespace litgrid

#endif
