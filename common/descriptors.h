// descriptors.h - opening inputs when the descriptor table is full.
//
// Contract:
//  - openInput(path, flags) is open(2) (EINTR retried) for the inputs a
//    program reads on several threads at once. When the process's table of
//    descriptors is full (EMFILE, or the system's: ENFILE) and another
//    thread holds a descriptor that openInput gave it, the call waits until
//    some such descriptor is closed through closeInput() and tries again, so
//    that a batch on more threads than free descriptors waits for them
//    instead of failing inputs.
//  - It fails at once with EMFILE/ENFILE, as open(2) would, when no other
//    thread holds one (no descriptor can be had by waiting) or when the
//    calling thread holds one itself (two threads each holding one and
//    waiting for the other's would wait forever). lastOpenStarved() then
//    tells the calling thread that this, not the input, was the reason.
//  - closeInput(fd) closes a descriptor openInput gave and wakes the waiting
//    threads. Every such descriptor must be closed through it.
//  - Thread-safe; one lock, taken only around the count and a failed open.
#ifndef LITGRID_COMMON_DESCRIPTORS_H
#define LITGRID_COMMON_DESCRIPTORS_H

namespace litgrid {

int openInput(const char* path, int flags);
void closeInput(int fd);

// True when the calling thread's last openInput() failed because no
// descriptor could be had.
bool lastOpenStarved();

}  // namespace litgrid

#endif
