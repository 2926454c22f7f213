// Large buffers that are written once: fresh memory costs one page fault per
// 4 KiB page on first touch, which dominates writing tens of megabytes. Backed
// by 2 MiB pages it costs one fault per 2 MiB.
#pragma once

#include <cstddef>

namespace dl {

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) by huge
// pages when they are first touched. A hint only: where it is refused or
// unknown, nothing changes. Any thread; the memory must be the caller's.
void advise_huge_pages(void* p, std::size_t n);

// Maps every page inside [p, p + n) in one system call instead of a fault per
// page when each is first written. A hint only: where it is refused or
// unknown, the pages are faulted in as they are written.
void prefault_pages(void* p, std::size_t n);

}  // namespace dl
